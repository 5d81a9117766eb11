#pragma once
// What the parts of the storage manager share: clock, random names, path tests and the
// link-refusing directory opener. Internal to src/core/storage.

#include <dirent.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/foundation/handle.hpp"

namespace lumitra::storage_internal {

inline constexpr double kDay = 86400.0;

// Seconds since the epoch (UTC), as a real number.
double system_now();

// The hexadecimal digits of a random version-4 UUID (32 lower-case digits).
std::string uuid4_hex();

// The path made absolute against the working directory and tidied the way a path object
// compares ("." components and repeated or trailing separators dropped); ".." stays and nothing
// is resolved. SystemError when the working directory cannot be read.
std::filesystem::path absolute_path(const std::filesystem::path& path);

// Whether `child` is `parent` or lies below it, comparing whole components of two texts that
// are both absolute and tidy (resolved paths, or paths built from the same folder).
bool path_within(std::string_view child, std::string_view parent);

bool is_root(const std::filesystem::path& path);

// The fully resolved path: every link and ".." resolved. SystemError when it cannot be.
std::string resolved_path(const std::filesystem::path& path);

#ifdef _WIN32
// A directory junction: a reparse point of the mount-point kind.
bool is_junction(const std::filesystem::path& path);
#endif

bool is_missing_error(int error_number);

using Dir = Handle<DIR, ::closedir>;

// Opens the directory `name` relative to `at` (AT_FDCWD for a path) without following a link
// in its last component. Null with errno set when it cannot be opened.
Dir open_directory(int at, const char* name);

bool is_dot_entry(const char* name);

}  // namespace lumitra::storage_internal
