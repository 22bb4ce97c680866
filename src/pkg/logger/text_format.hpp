// The early text format of the levelled logger: key=value lines on standard error, in a plain
// form, or coloured when standard error is a terminal.
//
//   level=info msg="Setting up logging..."
//   \x1b[36mINFO\x1b[0m Setting up logging...                         (coloured)
//
// Not safe for concurrent use on its own; the logger calls it under its mutex.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/logger/entry.hpp"

namespace kestrix::logger {

class TextFormatter : public EntryFormatter {
 public:
  enum class Colour { kAuto, kAlways, kNever };

  // kAuto decides once, at the first entry, by whether standard error is a terminal.
  explicit TextFormatter(Colour colour = Colour::kAuto) : colour_(colour) {}

  std::string Format(const Entry& entry) override;

 private:
  bool UseColour();

  Colour colour_;
  std::optional<bool> decided_;
};

// Appends `value` as the early text format writes a value: bare when it is made only of
// ASCII letters, digits and -._/@^+, otherwise double-quoted with Go-style escapes.
void AppendQuotedValue(std::string& out, std::string_view value);

// A field value in its natural text form: a text as it is, an error as its message, a number
// in decimal, a time as "2006-01-02 15:04:05.999999999 -0700 MST".
std::string FieldValueText(const FieldValue& value);

}  // namespace kestrix::logger
