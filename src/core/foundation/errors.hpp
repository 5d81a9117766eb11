#pragma once
// The error categories of the system. Every failure raised to a caller is one of these; its
// what() is the text shown to the user. Checks that judge evidence return values instead.

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lumitra {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bad input from the user, a file, or a peer.
class InvalidInput : public Error {
 public:
  using Error::Error;
};

class OperationError : public Error {
 public:
  using Error::Error;
};

// A missing file, and also a required JSON member that is absent.
class MissingFile : public Error {
 public:
  using Error::Error;
  static MissingFile field(std::string_view name);
};

// An operating-system failure (file creation, reading, renaming, ...).
class SystemError : public Error {
 public:
  SystemError(int error_number, const std::string& message)
      : Error(message), error_number_(error_number) {}
  explicit SystemError(const std::string& message) : Error(message) {}
  int error_number() const noexcept { return error_number_; }

  // "Could not <action> <path>: <the system's reason>", e.g. "Could not write /x: Permission
  // denied".
  static SystemError from_errno(int error_number, std::string_view action,
                                const std::filesystem::path& path);
  // "<path>: <the system's reason>", where no single action describes the failure.
  static SystemError from_errno(int error_number, const std::filesystem::path& path);

 private:
  int error_number_ = 0;
};

class TypeError : public Error {
 public:
  using Error::Error;
};

// Reported by SQLite; carries SQLite's own message.
class DatabaseError : public Error {
 public:
  using Error::Error;
};

// An AES-GCM tag that does not verify. Deliberately carries no text of its own.
class AuthenticationFailure : public Error {
 public:
  AuthenticationFailure() : Error("") {}
};

// Base of every cloud-service failure. Keeps the underlying failure, if any, as its cause.
class CloudError : public OperationError {
 public:
  explicit CloudError(const std::string& message, std::exception_ptr cause = nullptr)
      : OperationError(message), cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const noexcept { return cause_; }
  // The cause's own message, or empty when there is none.
  std::string cause_message() const;

 private:
  std::exception_ptr cause_;
};

class CloudTransportError : public CloudError {
 public:
  using CloudError::CloudError;
};

class CloudHTTPError : public CloudError {
 public:
  CloudHTTPError(int status_code, const std::string& detail, std::exception_ptr cause = nullptr)
      : CloudError("Lumitra server HTTP " + std::to_string(status_code) + ": " + detail,
                   std::move(cause)),
        status_code_(status_code) {}
  int status_code() const noexcept { return status_code_; }

 private:
  int status_code_;
};

class UnsafeURL : public InvalidInput {
 public:
  using InvalidInput::InvalidInput;
};

}  // namespace lumitra
