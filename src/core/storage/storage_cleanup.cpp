#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/foundation/errors.hpp"
#include "core/foundation/file_descriptor.hpp"
#include "core/foundation/text.hpp"
#include "core/storage/storage_internal.hpp"
#include "core/storage/storage_manager.hpp"

namespace lumitra {

namespace fs = std::filesystem;
using namespace storage_internal;

// ---- Cleanup rules ---------------------------------------------------------------------

namespace {

struct CleanupPolicy {
  const fs::path* folder;
  int days;
  bool logs;  // ".log" only; otherwise CACHE_EXTENSIONS
};

// The lower-cased text from the last dot, when that dot is neither the first nor the last
// character of the name; empty otherwise.
std::string file_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return ascii_lower(name.substr(dot));
}

bool extension_allowed(std::string_view name, bool logs) {
  const std::string extension = file_extension(name);
  if (extension.empty()) return false;
  if (logs) return extension == ".log";
  return std::find(CACHE_EXTENSIONS.begin(), CACHE_EXTENSIONS.end(), extension) !=
         CACHE_EXTENSIONS.end();
}

double modification_time(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

// Whether a file's own status and name pass a policy at `now`.
bool file_eligible(const struct stat& st, std::string_view name, const CleanupPolicy& policy,
                   double now) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && extension_allowed(name, policy.logs) &&
         now - modification_time(st) >= policy.days * kDay;
}

struct Listed {
  std::string name;
  unsigned char type;
};

std::vector<Listed> list_entries(DIR* dir) {
  std::vector<Listed> entries;
  while (const dirent* entry = ::readdir(dir)) {
    if (!is_dot_entry(entry->d_name)) entries.push_back({entry->d_name, entry->d_type});
  }
  return entries;
}

// Entries a top-down walk would list as files rather than folders: everything but a directory
// or a link to one.
std::int64_t count_non_directories(int fd, const std::vector<Listed>& entries) {
  std::int64_t count = 0;
  for (const Listed& entry : entries) {
    if (entry.type == DT_DIR) continue;
    if (entry.type == DT_LNK || entry.type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, entry.name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) continue;
    }
    ++count;
  }
  return count;
}

// The eligibility walk of one folder, top-down, never following a link: the files of each
// directory in listing order, then its subdirectories in listing order.
void walk_for_cleanup(const fs::path& path, DIR* dir, const std::string& scope_resolved,
                      const CleanupPolicy& policy, double now, CleanupPreview& out) {
  const int fd = ::dirfd(dir);
  const std::vector<Listed> entries = list_entries(dir);
  // A directory whose resolved path has left the folder is not cleaned below.
  std::string resolved;
  try {
    resolved = resolved_path(path);
  } catch (const SystemError&) {
    resolved.clear();
  }
  if (resolved.empty() || !path_within(resolved, scope_resolved)) {
    out.skipped += count_non_directories(fd, entries);
    return;
  }
  std::vector<std::string> subdirectories;
  for (const Listed& entry : entries) {
    switch (entry.type) {
      case DT_DIR:
        subdirectories.push_back(entry.name);
        continue;
      case DT_REG:
      case DT_UNKNOWN:
        break;
      default:  // a link (to a folder or not), a pipe, a socket, a device
        ++out.skipped;
        continue;
    }
    struct stat st {};
    if (::fstatat(fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ++out.skipped;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      subdirectories.push_back(entry.name);
      continue;
    }
    if (!file_eligible(st, entry.name, policy, now)) {
      ++out.skipped;
      continue;
    }
    out.files.push_back(path / entry.name);
    out.bytes_total += st.st_size;
  }
  for (const std::string& name : subdirectories) {
    Dir sub = open_directory(fd, name.c_str());
    if (!sub) {
      // Turned into a link since it was listed: refused like a linked folder. Anything else
      // that cannot be opened is passed over.
      struct stat st {};
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        ++out.skipped;
      }
      continue;
    }
    walk_for_cleanup(path / name, sub.get(), scope_resolved, policy, now, out);
  }
}

}  // namespace

// ---- Safe cleanup ----------------------------------------------------------------------

bool StorageManager::_safe_scope(const fs::path& folder) const {
  return safe_scope_resolved(folder).has_value();
}

std::optional<std::string> StorageManager::safe_scope_resolved(const fs::path& folder) const {
  if (_is_linklike(base_) || _is_linklike(folder)) return std::nullopt;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    if (is_missing_error(errno) || errno == ELOOP) return std::nullopt;
    throw SystemError::from_errno(errno, "read the status of", folder);
  }
  if (!S_ISDIR(st.st_mode)) return std::nullopt;
  if (folder.parent_path() != base_) return std::nullopt;
  std::string resolved = resolved_path(folder);
  if (_is_linklike(resolved)) return std::nullopt;
  return resolved;
}

CleanupPreview StorageManager::_entries(double now) const {
  const std::array<CleanupPolicy, 3> policies = {CleanupPolicy{&cache_dirs_[0], CACHE_DAYS, false},
                                                 CleanupPolicy{&cache_dirs_[1], CACHE_DAYS, false},
                                                 CleanupPolicy{&logs_, LOG_DAYS, true}};
  CleanupPreview preview;
  for (const CleanupPolicy& policy : policies) {
    const fs::path& folder = *policy.folder;
    const std::optional<std::string> scope_resolved = safe_scope_resolved(folder);
    if (!scope_resolved) {
      ++preview.skipped;
      continue;
    }
    Dir dir = open_directory(AT_FDCWD, folder.c_str());
    if (!dir) continue;  // a folder that cannot be listed is passed over
    walk_for_cleanup(folder, dir.get(), *scope_resolved, policy, now, preview);
  }
  return preview;
}

CleanupPreview StorageManager::preview_cleanup(std::optional<double> now) const {
  return _entries(now ? *now : this->now());
}

JsonObject StorageManager::safe_cleanup(std::optional<double> now) const {
  const double moment = now ? *now : this->now();
  return _remove_previewed(_entries(moment), moment);
}

JsonObject StorageManager::_remove_previewed(const CleanupPreview& preview, double now) const {
  std::int64_t removed = 0;
  std::int64_t bytes_freed = 0;
  std::int64_t skipped = preview.skipped;
  for (const fs::path& file : preview.files) {
    try {
      if (remove_if_still_eligible(file, now, bytes_freed)) {
        ++removed;
      } else {
        ++skipped;
      }
    } catch (const Error&) {
      ++skipped;
    } catch (const std::system_error&) {
      ++skipped;
    }
  }
  JsonObject result;
  result.set("removed", removed);
  result.set("bytes_freed", bytes_freed);
  result.set("skipped", skipped);
  return result;
}

bool StorageManager::remove_if_still_eligible(const fs::path& file, double now,
                                              std::int64_t& bytes_freed) const {
  // a. The folder the file belongs to, by its path as written.
  const std::array<CleanupPolicy, 3> policies = {CleanupPolicy{&cache_dirs_[0], CACHE_DAYS, false},
                                                 CleanupPolicy{&cache_dirs_[1], CACHE_DAYS, false},
                                                 CleanupPolicy{&logs_, LOG_DAYS, true}};
  const CleanupPolicy* policy = nullptr;
  for (const CleanupPolicy& candidate : policies) {
    if (file != *candidate.folder && path_within(file.string(), candidate.folder->string())) {
      policy = &candidate;
      break;
    }
  }
  if (policy == nullptr) return false;
  const fs::path& scope = *policy->folder;
  // b. The folder is still one that may be cleaned.
  const std::optional<std::string> scope_resolved = safe_scope_resolved(scope);
  if (!scope_resolved) return false;
  // c. No link anywhere on the way to the file, except the data directory's own parent (the
  // data directory itself was just tested with the folder).
  const fs::path base_parent = base_.parent_path();
  for (fs::path path = file;; path = path.parent_path()) {
    if (path != base_ && path != base_parent && _is_linklike(path)) return false;
    if (is_root(path)) break;
  }
  // d. The file really lies inside the folder (as resolved by the scope test just made).
  if (!path_within(resolved_path(file), *scope_resolved)) return false;
  // e-g act on the directory holding the file, reached from the data directory without
  // following any link, so that a folder swapped for a link after the checks above cannot
  // redirect the removal elsewhere.
  const fs::path relative = file.parent_path().lexically_relative(base_);
  FileDescriptor dir(::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) throw SystemError::from_errno(errno, "open", base_);
  fs::path reached = base_;
  for (const fs::path& part : relative) {
    if (part.empty() || part == "." || part == "..") return false;
    reached /= part;
    FileDescriptor next(
        ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) throw SystemError::from_errno(errno, "open", reached);
    dir = std::move(next);
  }
  const std::string name = file.filename().string();
  // e. A fresh status: a regular file with no second link.
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    throw SystemError::from_errno(errno, "read the status of", file);
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  // f. Still within the folder's policy at the same moment.
  if (!file_eligible(st, name, *policy, now)) return false;
  // g. One unlink of that single file.
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0) throw SystemError::from_errno(errno, "remove", file);
  bytes_freed += st.st_size;
  return true;
}

}  // namespace lumitra
