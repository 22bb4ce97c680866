// Errors as values: an operation that can fail returns an `Error` (none, or the message text
// as the program prints it), and one that yields a value returns a `Result<T>`.
//
//   errors::Error err = rotator.Write(line);
//   if (err) fmt::print(stderr, "Failed to write to log, {}\n", err.message());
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

// An error, or none. Converts to true when it holds an error.
class [[nodiscard]] Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string message) : failed_(true), message_(std::move(message)) {}

  explicit operator bool() const { return failed_; }
  const std::string& message() const { return message_; }

  bool operator==(const Error&) const = default;

 private:
  bool failed_ = false;
  std::string message_;
};

// Builds an error from a fmt format and its arguments.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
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
