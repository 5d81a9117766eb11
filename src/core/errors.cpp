/*
 * Builds the texts that the exception types carry, from a field name, an errno value or a stored
 * cause.
 */
#include "core/errors.hpp"

#include <cstring>

namespace lumitra {

MissingFile MissingFile::field(std::string_view name) {
  return MissingFile("Missing required field \"" + std::string(name) + "\"");
}

SystemError SystemError::from_errno(int error_number, const std::filesystem::path& path) {
  // For errno 2 and a.txt, POSIX gives "[Errno 2] No such file or directory: 'a.txt'".
  return from_errno_text(error_number, "'" + path.string() + "'");
}

SystemError SystemError::from_errno_text(int error_number, std::string_view what) {
  std::string message = "[Errno " + std::to_string(error_number) + "] " +
                        std::strerror(error_number);
  if (!what.empty()) {
    message += ": ";
    message += what;
  }
  return SystemError(error_number, message);
}

std::string CloudError::cause_message() const {
  if (!cause_) return {};
  try {
    // An exception_ptr can only be inspected by rethrowing it; non-standard exceptions get the
    // fixed text.
    std::rethrow_exception(cause_);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace lumitra
