// One log entry as the levelled logger hands it to a formatter: time, level, message, fields
// and, when caller reporting is on, the source position of the logging statement.
//
// Field values keep their kind, because formatters decide by kind what to show.
// An Entry only refers to its fields; it lives for the duration of one logging call.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "pkg/errors/error.hpp"

namespace kestrix::logger {

// Levels from most to least severe; the number is the level's rank.
enum class Level : int32_t {
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
};

// "error", "warning", "info", "debug"; "unknown" for any other number.
std::string_view LevelName(Level level);

using TimePoint = std::chrono::system_clock::time_point;

// A field's value, with its kind. `std::monostate` is a field without a value.
using FieldValue = std::variant<std::monostate, std::string, TimePoint, bool, int64_t, int32_t,
                                uint64_t, double, errors::Error>;

struct Field {
  std::string name;
  FieldValue value;
};

// The source position of a logging statement.
struct Caller {
  std::string_view file;
  uint32_t line = 0;
};

struct Entry {
  TimePoint time;
  Level level = Level::kInfo;
  std::string_view message;
  std::span<const Field> fields;
  bool reportCaller = false;     // the logger's caller-reporting flag
  std::optional<Caller> caller;  // present when reportCaller is on
};

// Turns an entry into the bytes of one line. Called under the logger's mutex.
class EntryFormatter {
 public:
  virtual ~EntryFormatter() = default;
  virtual std::string Format(const Entry& entry) = 0;
};

// Receives each formatted entry in one call.
class Output {
 public:
  virtual ~Output() = default;
  virtual errors::Error Write(std::string_view bytes) = 0;
};

}  // namespace kestrix::logger
