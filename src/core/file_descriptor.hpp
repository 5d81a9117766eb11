#pragma once
// The one owner of POSIX file descriptors, and the guarded open used for files from outside.

#include <sys/stat.h>

#include <filesystem>
#include <utility>

namespace lumitra {

// An open file descriptor, closed on destruction unless closed earlier.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  // Closes now and reports close()'s result, so that a late write error can surface.
  int close();

 private:
  void reset();
  int fd_;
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
