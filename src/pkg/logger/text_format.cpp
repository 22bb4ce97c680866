/*
 * Turns a log entry into one line of text, coloured or plain. Format sorts the fields by name,
 * then asks UseColour which form to build; both forms render a field through FieldValueText and
 * then AppendQuotedValue, which adds quotes only where needed. The terminal test behind the
 * automatic choice is remembered in the formatter, so calls on one formatter must not overlap.
 */
#include "pkg/logger/text_format.hpp"

#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "pkg/utf8/quote.hpp"

namespace kestrix::logger {
namespace {

constexpr int kMessageWidth = 44;

bool IsBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

bool NeedsQuoting(std::string_view text) {
  // An empty text passes all_of and so stays bare: a field with an empty value is written as its
  // name and "=" alone.
  return !std::all_of(text.begin(), text.end(), [](char c) { return IsBareChar(c); });
}

// Go's quoted form: a letter for each control character that has one, \x for the others and
// for each byte that is not UTF-8, \u or \U for the characters that do not print.
constexpr utf8::QuoteStyle kValueQuoting{.allLetterEscapes = true,
                                         .control = utf8::ControlEscape::kHex,
                                         .runes = utf8::RuneEscape::kUnprintable,
                                         .badByte = utf8::BadByte::kHex,
                                         .html = false};

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", bytes C3 A9, counts
// as one and padding follows characters, not bytes.
size_t CodePoints(std::string_view s) {
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

struct LevelStyle {
  int colour;
  std::string_view shortName;
};

LevelStyle StyleOf(Level level) {
  switch (level) {
    case Level::kError:
      return {31, "ERRO"};
    case Level::kWarning:
      return {33, "WARN"};
    case Level::kInfo:
      return {36, "INFO"};
    case Level::kDebug:
      return {37, "DEBU"};
  }
  return {37, "UNKN"};
}

// The pointers refer into the caller's span, which must outlive the result. Fields of equal name
// come out in no fixed order, as std::sort is not stable.
std::vector<const Field*> SortedFields(std::span<const Field> fields) {
  std::vector<const Field*> sorted;
  sorted.reserve(fields.size());
  for (const Field& f : fields) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Field* a, const Field* b) { return a->name < b->name; });
  return sorted;
}

}  // namespace

void AppendQuotedValue(std::string& out, std::string_view value) {
  if (NeedsQuoting(value)) {
    utf8::AppendQuoted(out, value, kValueQuoting);
  } else {
    out.append(value);
  }
}

std::string FieldValueText(const FieldValue& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const TimePoint& t) const {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
      time_t secs = static_cast<time_t>(ns / 1'000'000'000);
      long frac = static_cast<long>(ns % 1'000'000'000);
      // Division truncates toward zero, so a time before 1970 can leave a negative remainder. For
      // -1,500,000,000 ns, secs is -1 and frac -500,000,000; the adjustment gives -2 and
      // 500,000,000, the same instant with a fraction that can be printed.
      if (frac < 0) {
        frac += 1'000'000'000;
        --secs;
      }
      std::tm tm{};
      localtime_r(&secs, &tm);
      std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900,
                                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
      if (frac != 0) {
        // Padding to nine digits keeps the leading zeros: 5,000,000 ns becomes "005000000", then
        // ".005" once trimmed. As frac is not zero, a digit to stop at is always found.
        std::string digits = fmt::format("{:09}", frac);
        digits.erase(digits.find_last_not_of('0') + 1);
        out += "." + digits;
      }
      // The sign is printed apart and the parts are taken from the absolute value, so -12,600
      // seconds, or -210 minutes, gives "-0330".
      long off = tm.tm_gmtoff / 60;
      fmt::format_to(std::back_inserter(out), " {}{:02}{:02} {}", off < 0 ? '-' : '+',
                     std::abs(off) / 60, std::abs(off) % 60, tm.tm_zone ? tm.tm_zone : "");
      return out;
    }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t v) const { return fmt::format("{}", v); }
    std::string operator()(int32_t v) const { return fmt::format("{}", v); }
    std::string operator()(uint64_t v) const { return fmt::format("{}", v); }
    std::string operator()(double v) const { return fmt::format("{}", v); }
    std::string operator()(const errors::Error& e) const { return e.message(); }
  };
  return std::visit(Visitor{}, value);
}

bool TextFormatter::UseColour() {
  if (colour_ != Colour::kAuto) return colour_ == Colour::kAlways;
  if (!decided_) {
    // tcgetattr succeeds only on a terminal, so its result serves as the test.
    termios attrs{};
    decided_ = tcgetattr(STDERR_FILENO, &attrs) == 0;
  }
  return *decided_;
}

std::string TextFormatter::Format(const Entry& entry) {
  std::string out;
  out.reserve(64 + entry.message.size());
  std::vector<const Field*> fields = SortedFields(entry.fields);

  if (UseColour()) {
    LevelStyle style = StyleOf(entry.level);
    std::string_view message = entry.message;
    // The entry gets its own line feed at the end; one already closing the message would split the
    // line before the fields.
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    fmt::format_to(std::back_inserter(out), "\x1b[{}m{}\x1b[0m ", style.colour, style.shortName);
    out.append(message);
    // Pads short messages so that fields line up: 21 characters get 23 spaces, 44 or more get
    // none.
    for (size_t n = CodePoints(message); n < kMessageWidth; ++n) out.push_back(' ');
    out.push_back(' ');
    for (const Field* f : fields) {
      fmt::format_to(std::back_inserter(out), " \x1b[{}m{}\x1b[0m=", style.colour, f->name);
      AppendQuotedValue(out, FieldValueText(f->value));
    }
    out.push_back('\n');
    return out;
  }

  out += "level=";
  out += LevelName(entry.level);
  if (!entry.message.empty()) {
    out += " msg=";
    AppendQuotedValue(out, entry.message);
  }
  for (const Field* f : fields) {
    out.push_back(' ');
    // A field named like one of these keys gets a prefix, so that it cannot be mistaken for the
    // entry's own: "level" becomes "fields.level". Sorting has already happened, under the
    // unprefixed name.
    if (f->name == "time" || f->name == "level" || f->name == "msg") out += "fields.";
    out += f->name;
    out.push_back('=');
    AppendQuotedValue(out, FieldValueText(f->value));
  }
  out.push_back('\n');
  return out;
}

}  // namespace kestrix::logger
