#pragma once
// Every write of a file that must not be lost or half-written goes through here: write all of
// it, sync it and its directory entry, create exclusively with an exact mode, publish without
// replacing, replace atomically. Reads of an opened file go through here too: in chunks, or the
// whole of it under a size cap. Failures are SystemError in the form
// "Could not <do what> <path>: <the system's reason>", with error_number() set.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/foundation/bytes.hpp"
#include "core/foundation/file_descriptor.hpp"

namespace lumitra {

// The permissions a new file gets: exactly the given bits whatever the umask (a plain number
// converts to this), or the system default, 0666 narrowed by the umask as any program's files.
class FileMode {
 public:
  constexpr FileMode(unsigned bits) : bits_(bits), exact_(true) {}  // NOLINT: 0600 reads well
  static constexpr FileMode system_default() { return FileMode(0666, false); }
  constexpr unsigned bits() const { return bits_; }
  constexpr bool exact() const { return exact_; }

 private:
  constexpr FileMode(unsigned bits, bool exact) : bits_(bits), exact_(exact) {}
  unsigned bits_;
  bool exact_;
};

// Writes all of `data`, retrying short and interrupted writes. `for_message` names the file
// in the error: "Could not write <path>: <reason>".
void write_all(int fd, ByteView data, const std::filesystem::path& for_message);
void write_all(int fd, std::string_view data, const std::filesystem::path& for_message);

// One read into `buffer`, retried when interrupted: how many bytes came, 0 at the end of the
// file, or -1 with errno set. For callers that report a failure in their own words.
ssize_t read_retrying(int fd, std::span<std::uint8_t> buffer);
// The same at `offset` (pread), leaving the descriptor's own offset where it is.
ssize_t read_at(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset);

// One read into `buffer`, retried when interrupted: how many bytes came, 0 at the end of the
// file. "Could not read <path>: <reason>".
std::size_t read_some(int fd, std::span<std::uint8_t> buffer,
                      const std::filesystem::path& for_message);

// Reads from the descriptor's offset to the end of the file, handing each piece (at most
// `chunk_size` bytes, never empty) to take(ByteView) as it comes. A failure of `take` stops the
// reading and is passed on.
template <typename Take>
void read_chunks(int fd, std::size_t chunk_size, const std::filesystem::path& for_message,
                 Take&& take) {
  Bytes chunk(chunk_size);
  for (;;) {
    const std::size_t got = read_some(fd, chunk, for_message);
    if (got == 0) return;
    take(ByteView(chunk.data(), got));
  }
}

// The rest of the file as text. Nothing when it holds more than `limit` bytes: the reading
// stops as soon as that is known, so a file still growing cannot make it read without end.
std::optional<std::string> read_to_end(
    int fd, const std::filesystem::path& for_message,
    std::size_t limit = std::numeric_limits<std::size_t>::max());

// fsync: the file's content reaches the disk. "Could not sync <path>: <reason>".
void sync_file(int fd, const std::filesystem::path& for_message);

// Closes and reports close()'s result, where a late write error can still surface
// ("Could not write <path>: <reason>").
void close_file(FileDescriptor& fd, const std::filesystem::path& for_message);

// Makes the entries of `directory` (a new or renamed file) durable. Best effort: some file
// systems cannot sync a directory, and what was written is not lost by that. An empty path is
// the working directory.
void sync_directory(const std::filesystem::path& directory) noexcept;

// Creates `path` for writing, exclusively (never through a link, never over anything), with
// the given permissions. Something already there: SystemError with error_number() EEXIST
// ("Could not create <path>: File exists"); other failures SystemError. When the mode cannot
// be set, the new file is removed before the error is raised.
FileDescriptor create_exclusive(const std::filesystem::path& path, FileMode mode);

// Exclusive create, write, sync, close, directory sync. False when something already exists at
// `path` (it is left untouched). Any other failure is a SystemError, and the file this call
// created is removed first: a half-written file never stays behind.
bool write_new_file(const std::filesystem::path& path, std::string_view content, FileMode mode);

// Puts a new, complete file at `path` without ever replacing anything: the content is written
// and synced under a temporary name beside it (exclusive; unique unless `temporary` is given),
// then moved into place only if `path` is still free. A reader never sees the file empty or
// half-written. False when something exists at `path`, before or at the move. The temporary is
// removed whatever happens; a given `temporary` that already exists belongs to someone else:
// SystemError (EEXIST) and it is left alone.
bool publish_new_file(const std::filesystem::path& path, std::string_view content, FileMode mode,
                      const std::filesystem::path& temporary = {});

// Replaces `target` (or creates it) in one step: `temporary` is created exclusively, written,
// synced and renamed over `target`; the directory is then synced. `temporary` is removed
// whatever happens (a stale one too, after the exclusive create refused it). The target stays
// as it was unless the rename happened.
void replace_file_atomically(const std::filesystem::path& target, std::string_view content,
                             FileMode mode, const std::filesystem::path& temporary);

// Writes `content` at `path` itself, creating or truncating it (for files that are written at
// their final name), then syncs it and its directory. On failure the partly written file is
// removed, so no file ever holds less than it should.
void write_file_in_place(const std::filesystem::path& path, std::string_view content,
                         FileMode mode);
void write_file_in_place(const std::filesystem::path& path, ByteView content, FileMode mode);

// Removes one directory entry when it goes out of scope unless released: for temporary names
// that must not outlive a failed write. Never follows a link (the link itself is removed).
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::filesystem::path path) : path_(std::move(path)) {}
  ~RemoveOnExit();
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  void release() { armed_ = false; }

 private:
  std::filesystem::path path_;
  bool armed_ = true;
};

}  // namespace lumitra
