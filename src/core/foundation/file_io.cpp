#include "core/foundation/file_io.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "core/foundation/errors.hpp"

namespace lumitra {

namespace fs = std::filesystem;

namespace {

// "<path>.partial-<16 hex digits>": the exclusive create refuses a name that is taken, so a
// clash only costs another draw.
fs::path unique_temporary(const fs::path& path) {
  static std::atomic<std::uint64_t> counter{0};
  std::uint8_t random[8] = {};
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    // No entropy to be had: the process id and a counter are unique enough beside one file.
    const std::uint64_t fallback =
        (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1);
    for (std::size_t i = 0; i < sizeof random; ++i) {
      random[i] = static_cast<std::uint8_t>(fallback >> (8 * i));
    }
  }
  fs::path temporary = path;
  temporary += ".partial-" + to_hex(ByteView(random, sizeof random));
  return temporary;
}

// The exclusive open itself; an empty descriptor and `error` set when it fails.
FileDescriptor open_exclusive(const fs::path& path, FileMode mode, int& error) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                           static_cast<mode_t>(mode.bits())));
  error = fd.get() < 0 ? errno : 0;
  if (fd.get() < 0 || !mode.exact()) return fd;
  // The umask can only narrow the creation mode; the exact one is set on the open file.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode.bits())) != 0) {
    error = errno;
    fd = FileDescriptor();
    ::unlink(path.c_str());
  }
  return fd;
}

bool link_unsupported(int error) {
  switch (error) {
    case EPERM:
    case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
    case EOPNOTSUPP:
#endif
    case ENOSYS:
    case EMLINK:
      return true;
    default:
      return false;
  }
}

// Moves `from` onto the free name `to`; false when `to` is taken. File systems that cannot
// refuse a replacement in the rename itself get a hard link, which can; failing that, the
// content is written to `to` exclusively.
bool move_without_replacing(const fs::path& from, const fs::path& to, std::string_view content,
                            FileMode mode) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  int error = errno;
  if (error == EEXIST) return false;
  if (error != EINVAL && error != ENOSYS && error != ENOTSUP) {
    throw SystemError::from_errno(error, "move a new file to", to);
  }
  if (::link(from.c_str(), to.c_str()) == 0) return true;
  error = errno;
  if (error == EEXIST) return false;
  if (link_unsupported(error)) return write_new_file(to, content, mode);
  throw SystemError::from_errno(error, "move a new file to", to);
}

// Writes, syncs and closes an open new file; on failure removes it and raises.
void fill_new_file(FileDescriptor& fd, const fs::path& path, ByteView content) {
  try {
    write_all(fd.get(), content, path);
    sync_file(fd.get(), path);
    close_file(fd, path);
  } catch (...) {
    fd = FileDescriptor();
    ::unlink(path.c_str());
    throw;
  }
}

}  // namespace

void write_all(int fd, ByteView data, const fs::path& for_message) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SystemError::from_errno(errno, "write", for_message);
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
}

ssize_t read_retrying(int fd, std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0 || errno != EINTR) return n;
  }
}

ssize_t read_at(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

std::size_t read_some(int fd, std::span<std::uint8_t> buffer, const fs::path& for_message) {
  const ssize_t n = read_retrying(fd, buffer);
  if (n < 0) throw SystemError::from_errno(errno, "read", for_message);
  return static_cast<std::size_t>(n);
}

std::optional<std::string> read_to_end(int fd, const fs::path& for_message, std::size_t limit) {
  std::string text;
  Bytes chunk(std::size_t{1} << 16);
  for (;;) {
    const std::size_t got = read_some(fd, chunk, for_message);
    if (got == 0) return text;
    text.append(reinterpret_cast<const char*>(chunk.data()), got);
    if (text.size() > limit) return std::nullopt;
  }
}

void write_all(int fd, std::string_view data, const fs::path& for_message) {
  write_all(fd, as_bytes(data), for_message);
}

void sync_file(int fd, const fs::path& for_message) {
  if (::fsync(fd) != 0) throw SystemError::from_errno(errno, "sync", for_message);
}

void close_file(FileDescriptor& fd, const fs::path& for_message) {
  if (fd.close() != 0 && errno != EINTR) {
    throw SystemError::from_errno(errno, "write", for_message);
  }
}

void sync_directory(const fs::path& directory) noexcept {
  FileDescriptor fd(::open(directory.empty() ? "." : directory.c_str(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) (void)::fsync(fd.get());
}

FileDescriptor create_exclusive(const fs::path& path, FileMode mode) {
  int error = 0;
  FileDescriptor fd = open_exclusive(path, mode, error);
  if (fd.get() < 0) throw SystemError::from_errno(error, "create", path);
  return fd;
}

bool write_new_file(const fs::path& path, std::string_view content, FileMode mode) {
  int error = 0;
  FileDescriptor fd = open_exclusive(path, mode, error);
  if (fd.get() < 0) {
    if (error == EEXIST) return false;
    throw SystemError::from_errno(error, "create", path);
  }
  fill_new_file(fd, path, as_bytes(content));
  sync_directory(path.parent_path());
  return true;
}

bool publish_new_file(const fs::path& path, std::string_view content, FileMode mode,
                      const fs::path& temporary) {
  fs::path scratch = temporary;
  if (scratch.empty()) {
    do {
      scratch = unique_temporary(path);
    } while (!write_new_file(scratch, content, mode));
  } else if (!write_new_file(scratch, content, mode)) {
    throw SystemError::from_errno(EEXIST, "create", scratch);
  }
  RemoveOnExit remove_scratch(scratch);
  if (!move_without_replacing(scratch, path, content, mode)) return false;
  sync_directory(path.parent_path());
  return true;
}

void replace_file_atomically(const fs::path& target, std::string_view content, FileMode mode,
                             const fs::path& temporary) {
  // Armed before the create, so that a stale temporary that refuses it goes away too.
  RemoveOnExit remove_temporary(temporary);
  FileDescriptor fd = create_exclusive(temporary, mode);
  fill_new_file(fd, temporary, as_bytes(content));
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    throw SystemError::from_errno(errno, "replace", target);
  }
  remove_temporary.release();
  sync_directory(target.parent_path());
}

void write_file_in_place(const fs::path& path, std::string_view content, FileMode mode) {
  write_file_in_place(path, as_bytes(content), mode);
}

void write_file_in_place(const fs::path& path, ByteView content, FileMode mode) {
  // O_NONBLOCK: a named pipe at the path is refused (ENXIO) instead of waited on.
  FileDescriptor fd(::open(path.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                           static_cast<mode_t>(mode.bits())));
  if (fd.get() < 0) throw SystemError::from_errno(errno, "create", path);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) throw SystemError::from_errno(errno, "write", path);
  // Only a regular file is ours to fill, and to remove again on failure.
  if (!S_ISREG(status.st_mode)) {
    throw SystemError(EINVAL, "Could not write " + path.string() + ": not a regular file");
  }
  if (mode.exact() && ::fchmod(fd.get(), static_cast<mode_t>(mode.bits())) != 0) {
    const int error = errno;
    fd = FileDescriptor();
    ::unlink(path.c_str());
    throw SystemError::from_errno(error, "set the permissions of", path);
  }
  fill_new_file(fd, path, content);
  sync_directory(path.parent_path());
}

RemoveOnExit::~RemoveOnExit() {
  if (armed_) ::unlink(path_.c_str());
}

}  // namespace lumitra
