#pragma once
// The one owner of POSIX file descriptors, and the guarded open used for files from outside.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include "core/foundation/handle.hpp"

namespace lumitra {

// An open file descriptor, closed on destruction unless closed earlier.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : handle_(Value(fd)) {}

  int get() const { return handle_.get().get(); }
  // Closes now and reports close()'s result, so that a late write error can surface.
  int close() { return ::close(handle_.release().get()); }

 private:
  using Value = HandleValue<int, -1>;
  ValueHandle<int, -1, ::close> handle_;
};

struct OpenedFile {
  FileDescriptor fd;
  struct stat status;
};

// Opens `path` for reading without blocking (a named pipe never waits for a writer) and reads
// its status. Missing file: MissingFile "No such file: <path>"; other failures: SystemError.
// The caller judges the kind of file, then calls make_blocking for a regular one.
OpenedFile open_for_reading(const std::filesystem::path& path);
// Clears O_NONBLOCK again. SystemError on failure.
void make_blocking(const FileDescriptor& fd, const std::filesystem::path& path);

}  // namespace lumitra
