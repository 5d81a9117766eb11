#include "cli/secrets.hpp"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <iterator>
#include <optional>

#include "core/foundation/errors.hpp"
#include "core/foundation/file_descriptor.hpp"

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

namespace {

// The terminal a hidden prompt switched echo off on, and how it was before. A signal that ends
// the process while the prompt waits (Ctrl-C, a hang-up, kill) puts the terminal back first.
volatile sig_atomic_t g_quiet_tty = -1;
termios g_saved_mode{};
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restore_terminal_and_end(int signal_number) {
  const int tty = g_quiet_tty;
  if (tty >= 0) {
    ::tcsetattr(tty, TCSAFLUSH, &g_saved_mode);
    (void)!::write(tty, "\n", 1);
  }
  // Ended by the signal as it would have been without the prompt.
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// Echo off for its lifetime; the terminal's mode and the signal handlers are restored by the
// destructor on every way out, by the handler when a signal ends the process.
class QuietTerminal {
 public:
  explicit QuietTerminal(int tty) {
    if (::tcgetattr(tty, &g_saved_mode) != 0) return;
    struct sigaction action {};
    action.sa_handler = restore_terminal_and_end;
    ::sigemptyset(&action.sa_mask);
    for (int signal_number : kEndingSignals) ::sigaddset(&action.sa_mask, signal_number);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], &action, &previous_[i]);
    }
    g_quiet_tty = tty;
    termios quiet = g_saved_mode;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(tty, TCSAFLUSH, &quiet);
    tty_ = tty;
  }
  ~QuietTerminal() {
    if (tty_ < 0) return;
    ::tcsetattr(tty_, TCSAFLUSH, &g_saved_mode);
    (void)!::write(tty_, "\n", 1);
    g_quiet_tty = -1;
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
    }
  }
  QuietTerminal(const QuietTerminal&) = delete;
  QuietTerminal& operator=(const QuietTerminal&) = delete;

 private:
  int tty_ = -1;
  struct sigaction previous_[std::size(kEndingSignals)] {};
};

}  // namespace

std::string prompt_line(const std::string& prompt, bool hidden, const std::string& fd_option) {
  FileDescriptor tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (tty.get() < 0) {
    throw InvalidInput("No terminal to ask for it: " + prompt + " (use " + fd_option + ")");
  }
  (void)!::write(tty.get(), prompt.data(), prompt.size());
  std::optional<QuietTerminal> quiet;
  if (hidden) quiet.emplace(tty.get());
  return read_secret_line(tty.get(), "an answer");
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
