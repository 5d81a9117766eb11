/*
 * Opens files without waiting and takes their status from the descriptor, so the status belongs to
 * the very file that was opened.
 */
#include "core/foundation/file_descriptor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/foundation/errors.hpp"

namespace lumitra {

OpenedFile open_for_reading(const std::filesystem::path& path) {
  OpenedFile opened{FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)), {}};
  if (opened.fd.get() < 0) {
    // Saved first, because building the message may change errno.
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) throw MissingFile("No such file: " + path.string());
    throw SystemError::from_errno(err, "open", path);
  }
  if (::fstat(opened.fd.get(), &opened.status) != 0) {
    throw SystemError::from_errno(errno, "read", path);
  }
  return opened;
}

void make_blocking(const FileDescriptor& fd, const std::filesystem::path& path) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // Only the one flag is cleared; the others read by F_GETFL are written back.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    throw SystemError::from_errno(errno, "read", path);
  }
}

}  // namespace lumitra
