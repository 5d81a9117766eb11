#pragma once
// Passwords for the command line: typed at the terminal without echo, or read from a file
// descriptor a script hands over. Never from an argument, where other users of the machine
// could read them in the process list.

#include <optional>
#include <string>

namespace lumitra::cli {

// One line from descriptor `fd` (without its line break), read a byte at a time so that a
// second secret on the next line stays for the next call. InvalidInput when nothing at all can
// be read (end of input before any byte); SystemError when reading fails.
std::string read_secret_line(int fd, const std::string& what);

// Asks on the controlling terminal with `prompt`; echo is off when `hidden`. InvalidInput when
// there is no terminal (a script must then use a descriptor).
std::string prompt_line(const std::string& prompt, bool hidden, const std::string& fd_option);

// "--password-fd 3" and the like: a non-negative descriptor number, else InvalidInput.
int parse_fd(const std::string& text, const std::string& option);

}  // namespace lumitra::cli
