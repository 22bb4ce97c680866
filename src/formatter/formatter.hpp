// The log line format of the log file: each entry of the levelled logger becomes one line by
// filling a line template.
//
//   [INFO] 2024-05-06T12:34:56.5+08:00  [src/internal/server/server.cpp:120]:  Setup completed
//   [ERROR] 2024-05-06T12:34:56.5+08:00  [FILE:88]: method=GET path=/healthz  Failed to encode
//
//   logger::Default().SetFormatter(std::make_unique<formatter::Formatter>());
//
// The template is filled by successive substitutions, each replacing only the first occurrence
// of its placeholder in the text built so far, in this order: %time%, %message%, %levelname%,
// %lineno% and %filename% (or the removal of "[%filename%:%lineno%]" when no caller is
// reported), one %extends% per shown field, and finally the removal of %extends%. Because the
// template's own placeholders come before the message in the default template, a message that
// contains placeholder texts keeps them. Field values are written verbatim, never quoted.
//
// Not safe for concurrent use on its own; the levelled logger calls it under its mutex. A
// `Formatter` holds no state besides its two formats, so distinct instances are independent.
#pragma once

#include <string>

#include "pkg/logger/entry.hpp"

namespace kestrix::formatter {

// The line template used when `LogFormat` is empty.
inline constexpr const char* kDefaultLogFormat =
    "[%levelname%] %time%  [%filename%:%lineno%]: %extends% %message%\n";

class Formatter : public logger::EntryFormatter {
 public:
  // The layout of the entry's time. Empty selects RFC 3339 with fractional seconds and the local
  // offset ("2024-05-06T12:34:56.5+08:00", "Z" for a zero offset). Otherwise it is a strftime(3)
  // format applied to the entry's local time ("%Y-%m-%d %H:%M:%S"); that notation has no
  // sub-second digits.
  std::string TimestampFormat;
  // The line template. Empty selects kDefaultLogFormat. The placeholders are %levelname%, %time%,
  // %filename%, %lineno%, %extends% and %message%.
  std::string LogFormat;

  // Returns the bytes of the formatted line. Never fails.
  std::string Format(const logger::Entry& entry) override;
};

// The entry time in the default layout: RFC 3339 with up to nine sub-second digits, trailing
// zeros (and the full stop, for a whole second) dropped, and the local offset or "Z".
std::string FormatRFC3339Nano(logger::TimePoint time);

}  // namespace kestrix::formatter
