// Errors as values: an operation that can fail returns an `Error` (none, or the message text
// as the program prints it, with a code that says what kind of failure it is), and one that
// yields a value returns a `Result<T>`. A caller that branches on a failure branches on its code,
// never on its text.
//
//   errors::Error err = rotator.Write(line);
//   if (err) fmt::print(stderr, "Failed to write to log, {}\n", err.message());
//   if (err.IsNotFound()) ...;                         // errors::Errorf(Code::kNotFound, ...)
//
//   errors::Result<int64_t> size = ParseByteSize("10MB");
//   if (!size.ok()) return size.error();
//
// Both are plain values: safe to copy and to hand between threads.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kestrix::errors {

// What kind of failure an error is, for a caller that acts on it.
enum class Code {
  kOk,           // no error
  kUnknown,      // nothing more is said: the message tells
  kInvalid,      // the input is wrong (a value, a file's text, a command line)
  kNotFound,     // what was asked for is not there
  kUnavailable,  // it cannot be had now (a file that cannot be read, a child that is gone)
  kClosed,       // it has been shut down as asked
  kDeadline,     // the time allowed ran out
};

// An error, or none. Converts to true when it holds an error.
class [[nodiscard]] Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string message) : Error(Code::kUnknown, std::move(message)) {}
  Error(Code code, std::string message) : code_(code), message_(std::move(message)) {}

  explicit operator bool() const { return code_ != Code::kOk; }
  const std::string& message() const { return message_; }
  Code code() const { return code_; }

  bool IsInvalid() const { return code_ == Code::kInvalid; }
  bool IsNotFound() const { return code_ == Code::kNotFound; }
  bool IsUnavailable() const { return code_ == Code::kUnavailable; }
  bool IsClosed() const { return code_ == Code::kClosed; }
  bool IsDeadline() const { return code_ == Code::kDeadline; }

  // The same message under another code.
  Error WithCode(Code code) const { return *this ? Error(code, message_) : Error(); }

  bool operator==(const Error&) const = default;

 private:
  Code code_ = Code::kOk;
  std::string message_;
};

// Builds an error from a fmt format and its arguments.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// The same with a code.
template <typename... Args>
Error Errorf(Code code, fmt::format_string<Args...> format, Args&&... args) {
  return Error(code, fmt::format(format, std::forward<Args>(args)...));
}

// A value, or the error that kept it from being made.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}      // NOLINT: implicit on purpose
  Result(Error error) : state_(std::move(error)) {}  // NOLINT: implicit on purpose

  bool ok() const { return std::holds_alternative<T>(state_); }
  // Precondition: ok().
  T& value() & { return std::get<T>(state_); }
  const T& value() const& { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  // The error; none when ok().
  Error error() const { return ok() ? Error() : std::get<Error>(state_); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace kestrix::errors

// Errors print as their message, so that "{}" in a log format shows the text.
template <>
struct fmt::formatter<kestrix::errors::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const kestrix::errors::Error& err, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(err.message(), ctx);
  }
};
