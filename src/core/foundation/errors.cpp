/*
 * Builds the messages of errors that name a field or a path, and reads the text of a stored cause.
 */
#include "core/foundation/errors.hpp"

#include <cstring>

namespace lumitra {

MissingFile MissingFile::field(std::string_view name) {
  return MissingFile("Missing required field \"" + std::string(name) + "\"");
}

SystemError SystemError::from_errno(int error_number, std::string_view action,
                                    const std::filesystem::path& path) {
  return SystemError(error_number, "Could not " + std::string(action) + " " + path.string() +
                                       ": " + std::strerror(error_number));
}

SystemError SystemError::from_errno(int error_number, const std::filesystem::path& path) {
  return SystemError(error_number, path.string() + ": " + std::strerror(error_number));
}

std::string CloudError::cause_message() const {
  if (!cause_) return {};
  // An exception_ptr gives no direct access to what it holds, so the cause is rethrown and caught
  // right here, and types outside std::exception get a fixed text.
  try {
    std::rethrow_exception(cause_);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace lumitra
