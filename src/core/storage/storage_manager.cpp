/*
 * Provides the path, link, clock and random-name helpers that the storage code builds on. Paths
 * are tidied as text and never resolved, except by resolved_path, and the status checks look at
 * the path itself rather than at a link's target. System failures mostly become SystemError, but
 * open_directory returns null with errno set and _regular_file_size returns 0, so their callers
 * can pass over an entry.
 */
#include "core/storage/storage_manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "core/foundation/bytes.hpp"
#include "core/foundation/errors.hpp"
#include "core/foundation/handle.hpp"
#include "core/storage/storage_internal.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

// The parts of the storage manager each have a file of their own: storage_walks (the usage
// report's directory walks), storage_cleanup (removal of aged cache and log files),
// storage_drives (volume usage and the drive preference) and storage_database (backup,
// compaction and the history archive). This file holds what they share.

namespace lumitra {

namespace fs = std::filesystem;

namespace {

// A path tidied the way a path object compares: "." components and repeated or trailing
// separators dropped. ".." stays; nothing is resolved.
fs::path tidy(const fs::path& path) {
  fs::path out;
  for (const fs::path& part : path) {
    // A trailing separator shows up as an empty last component. "/srv//data/./x/" becomes
    // "/srv/data/x", while "." alone becomes an empty path.
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out;
}

}  // namespace

namespace storage_internal {

double system_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string uuid4_hex() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) throw SystemError("Secure random source failed");
  // The version and variant bits of the UUID are fixed here and the rest stays random: 0xff
  // becomes 0x4f in byte 6 and 0xbf in byte 8.
  raw[6] = static_cast<unsigned char>((raw[6] & 0x0f) | 0x40);
  raw[8] = static_cast<unsigned char>((raw[8] & 0x3f) | 0x80);
  return to_hex(ByteView(raw, sizeof raw));
}

fs::path absolute_path(const fs::path& path) {
  if (path.is_absolute()) return tidy(path);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) throw SystemError(ec.value(), "Could not read the working directory: " + ec.message());
  return tidy(cwd / path);
}

bool path_within(std::string_view child, std::string_view parent) {
  if (child == parent) return true;
  // "/" already ends in the separator, so the general test below would look for a second one and
  // reject "/data".
  if (parent == "/") return child.size() > 1 && child[0] == '/';
  // The character after the prefix must be a separator; otherwise "/data2" would count as lying
  // below "/data".
  return child.size() > parent.size() && child.compare(0, parent.size(), parent) == 0 &&
         child[parent.size()] == '/';
}

// Also true for an empty path, which is its own parent, so a loop climbing by parent_path ends for
// relative paths too.
bool is_root(const fs::path& path) { return path == path.parent_path(); }

std::string resolved_path(const fs::path& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence std::free as the
  // releaser.
  const Handle<char, std::free> resolved(::realpath(path.c_str(), nullptr));
  if (!resolved) throw SystemError::from_errno(errno, "resolve", path);
  return std::string(resolved.get());
}

#ifdef _WIN32
bool is_junction(const fs::path& path) {
  WIN32_FIND_DATAW data;
  HANDLE found = ::FindFirstFileW(path.c_str(), &data);
  if (found == INVALID_HANDLE_VALUE) return false;
  ::FindClose(found);
  // dwReserved0 holds the reparse tag only when the reparse attribute is set, so the attribute is
  // tested first.
  return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT;
}
#endif

bool is_missing_error(int error_number) {
  // ENOTDIR means that a parent component is not a directory, so nothing can exist at the path
  // either.
  return error_number == ENOENT || error_number == ENOTDIR;
}

Dir open_directory(int at, const char* name) {
  const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    // On success the stream owns the descriptor and closedir closes it. On failure it must be
    // closed here, and close may change the errno the caller is to see.
    const int error_number = errno;
    ::close(fd);
    errno = error_number;
  }
  return Dir(dir);
}

bool is_dot_entry(const char* name) {
  // Each character is read only after the one before it matched, so a short name is never read
  // past its terminator. "..." and ".git" are not dot entries.
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace storage_internal

using namespace storage_internal;

std::string pretty_size(std::int64_t count) {
  static constexpr std::array<const char*, 5> kUnits = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(std::max<std::int64_t>(count, 0));
  for (std::size_t i = 0; i < kUnits.size(); ++i) {
    // The last unit is accepted at any size, so 5120 TB prints as "5120.0 TB". A count of 1536 is
    // divided once and prints as "1.5 KB".
    if (value < 1024 || i + 1 == kUnits.size()) {
      char buffer[64];
      if (i == 0) {
        std::snprintf(buffer, sizeof buffer, "%.0f B", value);
      } else {
        std::snprintf(buffer, sizeof buffer, "%.1f %s", value, kUnits[i]);
      }
      return buffer;
    }
    value /= 1024;
  }
  return {};  // not reached
}

bool StorageManager::_is_linklike(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing path is no link, which lets set_monitor_drive go on before the folder or the
    // preference file exists. Any other failure throws, because the answer is then unknown.
    if (is_missing_error(errno)) return false;
    throw SystemError::from_errno(errno, "read the status of", path);
  }
  if (S_ISLNK(st.st_mode)) return true;
#ifdef _WIN32
  if (is_junction(path)) return true;
#endif
  return false;
}

std::int64_t StorageManager::_regular_file_size(const fs::path& path) {
  struct stat st {};
  // lstat makes a link count as 0 whatever its target's size. Absent files give 0 as well, so
  // database_and_journals can add up companions without checking that they exist.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return st.st_size;
}

}  // namespace lumitra
