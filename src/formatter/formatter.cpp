#include "formatter/formatter.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <iterator>
#include <string_view>
#include <variant>

#include "pkg/logger/text_format.hpp"

namespace kestrix::formatter {
namespace {

constexpr std::string_view kTime = "%time%";
constexpr std::string_view kMessage = "%message%";
constexpr std::string_view kLevelName = "%levelname%";
constexpr std::string_view kLineNo = "%lineno%";
constexpr std::string_view kFileName = "%filename%";
constexpr std::string_view kCallerPart = "[%filename%:%lineno%]";
constexpr std::string_view kExtends = "%extends%";

constexpr int64_t kNanosPerSecond = 1'000'000'000;
// strftime reports an overflowing buffer and an empty result alike; past this size an empty
// result is taken as what the format produced.
constexpr size_t kMaxTimeText = 4096;

// Replaces the first occurrence of `placeholder` in `text`; does nothing when there is none.
void ReplaceFirst(std::string& text, std::string_view placeholder, std::string_view value) {
  size_t at = text.find(placeholder);
  if (at != std::string::npos) text.replace(at, placeholder.size(), value);
}

std::string_view UpperLevelName(logger::Level level) {
  switch (level) {
    case logger::Level::kError:
      return "ERROR";
    case logger::Level::kWarning:
      return "WARNING";
    case logger::Level::kInfo:
      return "INFO";
    case logger::Level::kDebug:
      return "DEBUG";
  }
  return "UNKNOWN";
}

// Whole seconds since the epoch (rounded down) and the nanoseconds within that second.
struct SplitTime {
  time_t seconds;
  int64_t nanos;
};

SplitTime Split(logger::TimePoint time) {
  int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  int64_t secs = ns / kNanosPerSecond;
  int64_t frac = ns % kNanosPerSecond;
  if (frac < 0) {
    frac += kNanosPerSecond;
    --secs;
  }
  return {static_cast<time_t>(secs), frac};
}

std::string StrftimeText(const std::string& format, logger::TimePoint time) {
  SplitTime split = Split(time);
  std::tm tm{};
  localtime_r(&split.seconds, &tm);
  std::string out(format.size() * 4 + 64, '\0');
  while (true) {
    size_t n = std::strftime(out.data(), out.size(), format.c_str(), &tm);
    if (n > 0 || out.size() >= kMaxTimeText) {
      out.resize(n);
      return out;
    }
    out.resize(out.size() * 2);
  }
}

// Appends the text of a field value of a shown kind; returns false for a kind that is skipped.
bool AppendShownValue(std::string& out, const logger::FieldValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    out += *text;
    return true;
  }
  if (std::holds_alternative<logger::TimePoint>(value)) {
    out += logger::FieldValueText(value);
    return true;
  }
  if (const auto* b = std::get_if<bool>(&value)) {
    out += *b ? "true" : "false";
    return true;
  }
  if (const auto* n = std::get_if<int64_t>(&value)) {
    fmt::format_to(std::back_inserter(out), "{}", *n);
    return true;
  }
  // Errors, floating-point numbers, unsigned and other sized integers, and fields without a
  // value do not show in the line.
  return false;
}

}  // namespace

std::string FormatRFC3339Nano(logger::TimePoint time) {
  SplitTime split = Split(time);
  std::tm tm{};
  localtime_r(&split.seconds, &tm);
  std::string out;
  out.reserve(36);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (split.nanos != 0) {
    int64_t digits = split.nanos;
    int width = 9;
    while (digits % 10 == 0) {
      digits /= 10;
      --width;
    }
    fmt::format_to(std::back_inserter(out), ".{:0{}}", digits, width);
  }
  long offsetMinutes = tm.tm_gmtoff / 60;
  if (offsetMinutes == 0) {
    out.push_back('Z');
  } else {
    long magnitude = std::labs(offsetMinutes);
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", offsetMinutes < 0 ? '-' : '+',
                   magnitude / 60, magnitude % 60);
  }
  return out;
}

std::string Formatter::Format(const logger::Entry& entry) {
  std::string out = LogFormat.empty() ? std::string(kDefaultLogFormat) : LogFormat;
  out.reserve(out.size() + entry.message.size() + 96);

  ReplaceFirst(out, kTime,
               TimestampFormat.empty() ? FormatRFC3339Nano(entry.time)
                                       : StrftimeText(TimestampFormat, entry.time));
  ReplaceFirst(out, kMessage, entry.message);
  ReplaceFirst(out, kLevelName, UpperLevelName(entry.level));

  if (entry.reportCaller && entry.caller) {
    ReplaceFirst(out, kLineNo, fmt::format("{}", entry.caller->line));
    ReplaceFirst(out, kFileName, entry.caller->file);
  } else {
    ReplaceFirst(out, kCallerPart, "");
  }

  std::string field;
  for (const logger::Field& f : entry.fields) {
    field.assign(f.name);
    field.push_back('=');
    if (!AppendShownValue(field, f.value)) continue;
    field.push_back(' ');
    field.append(kExtends);  // the next field lands behind this one
    ReplaceFirst(out, kExtends, field);
  }
  ReplaceFirst(out, kExtends, "");
  return out;
}

}  // namespace kestrix::formatter
