#include "cli/secrets.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "core/errors.hpp"
#include "core/file_descriptor.hpp"

namespace lumitra::cli {

std::string read_secret_line(int fd, const std::string& what) {
  std::string line;
  bool any = false;
  for (;;) {
    char c = 0;
    const ssize_t got = ::read(fd, &c, 1);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw SystemError(errno, "Could not read " + what + " from descriptor " + std::to_string(fd));
    }
    if (got == 0) break;
    any = true;
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!any) throw InvalidInput("No " + what + " on descriptor " + std::to_string(fd));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string prompt_line(const std::string& prompt, bool hidden, const std::string& fd_option) {
  FileDescriptor tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (tty.get() < 0) {
    throw InvalidInput("No terminal to ask for it: " + prompt + " (use " + fd_option + ")");
  }
  (void)!::write(tty.get(), prompt.data(), prompt.size());
  termios saved{};
  const bool restore = hidden && ::tcgetattr(tty.get(), &saved) == 0;
  if (restore) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(tty.get(), TCSAFLUSH, &quiet);
  }
  std::string line;
  try {
    line = read_secret_line(tty.get(), "an answer");
  } catch (...) {
    if (restore) ::tcsetattr(tty.get(), TCSAFLUSH, &saved);
    throw;
  }
  if (restore) {
    ::tcsetattr(tty.get(), TCSAFLUSH, &saved);
    (void)!::write(tty.get(), "\n", 1);
  }
  return line;
}

int parse_fd(const std::string& text, const std::string& option) {
  int fd = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (ec != std::errc() || end != text.data() + text.size() || fd < 0) {
    throw InvalidInput(option + " needs a file descriptor number, not \"" + text + "\"");
  }
  return fd;
}

}  // namespace lumitra::cli
