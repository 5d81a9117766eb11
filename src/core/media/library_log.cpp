/*
 * Diverts the image library's GLib messages into a log file. Routing stores the target path and,
 * the first time, installs a handler that formats each message and appends it to whatever path is
 * stored at that moment. One mutex guards both the path and the writing, so lines from several
 * threads do not mix.
 */
#include "core/media/library_log.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>

namespace lumitra {
namespace fs = std::filesystem;

namespace {

std::mutex& log_mutex() {
  static std::mutex mutex;
  return mutex;
}

fs::path& log_target() {
  static fs::path path;
  return path;
}

// The level may carry flag bits too, so bits are tested, gravest first: a warning flagged fatal
// still gives "warning".
const char* level_word(GLogLevelFlags level) {
  if (level & G_LOG_LEVEL_ERROR) return "error";
  if (level & G_LOG_LEVEL_CRITICAL) return "critical";
  if (level & G_LOG_LEVEL_WARNING) return "warning";
  if (level & G_LOG_LEVEL_MESSAGE) return "message";
  if (level & G_LOG_LEVEL_INFO) return "info";
  return "debug";
}

void append_line(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if (level & G_LOG_LEVEL_DEBUG) return;
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string line = std::string(stamp) + " " + (domain ? domain : "library") + " " +
                     level_word(level) + ": " + (message ? message : "") + "\n";

  const std::lock_guard<std::mutex> hold(log_mutex());
  const fs::path& path = log_target();
  if (path.empty()) return;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // Reopened for each message, so a deleted log file is created again; a symlink at the final name
  // is refused.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;  // the message is not worth failing the work it came from
  const char* data = line.data();
  std::size_t left = line.size();
  // A write may be partial: 60 of 100 bytes written leaves 40 to send.
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written <= 0) break;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  ::close(fd);
}

}  // namespace

fs::path program_log_path(const fs::path& data_dir) { return data_dir / "logs" / "lumitra.log"; }

void route_library_messages(const fs::path& log_file) {
  {
    // Stored before the handlers exist, so the first message has a target.
    const std::lock_guard<std::mutex> hold(log_mutex());
    log_target() = log_file;
  }
  static std::once_flag once;
  std::call_once(once, [] {
    // GLib skips a handler whose mask lacks a bit the message carries, hence both flags.
    const auto levels = static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL |
                                                    G_LOG_FLAG_RECURSION);
    // libvips logs under "VIPS"; GLib's object system, which it uses, under "GLib-GObject".
    for (const char* domain : {"VIPS", "GLib-GObject"}) {
      g_log_set_handler(domain, levels, append_line, nullptr);
    }
  });
}

}  // namespace lumitra
