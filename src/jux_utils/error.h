#pragma once

#include <expected>
#include <string>
#include <utility>

namespace jux {

// The one error type of the library: a message meant for the user, plus the
// errno value when the error came from the operating system (0 otherwise), so
// callers can tell "does not exist" apart from other failures without parsing
// text.
class Error {
 public:
  explicit Error(std::string message, int code = 0) : message_(std::move(message)), code_(code) {}

  const std::string& message() const { return message_; }
  int code() const { return code_; }
  bool isNotFound() const;

 private:
  std::string message_;
  int code_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, int code = 0) {
  return std::unexpected(Error(std::move(message), code));
}

inline std::unexpected<Error> fail(Error error) {
  return std::unexpected(std::move(error));
}

}  // namespace jux
