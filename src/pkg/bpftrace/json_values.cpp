/*
 * Turns pieces of bpftrace's JSON output into doubles, counts, text and histogram buckets. A
 * scalar's token is first trimmed of the white space after it, because the number decoders accept
 * a text only if they match it to its last character. They write their result only on success, so
 * a caller can try one and fall back on another way with its variable unchanged. DecodeBucket
 * combines these steps: it walks an object through ForEachField, picks a decoder by the value's
 * JSON type and words the error. No state is kept between calls.
 */
#include "pkg/bpftrace/json_values.hpp"

#include <charconv>
#include <cstdint>

namespace kestrix::bpftrace::detail {

namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;

// Integers of up to this many digits are below 2^53, so a double holds them exactly.
constexpr size_t kExactIntegerDigits = 15;

errors::Error JsonError(error_code code) { return errors::Error(simdjson::error_message(code)); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The digits of an integer string token, with their sign; empty when the token is not one.
std::string_view IntegerDigits(std::string_view token) {
  // Three characters are the least that can hold two quotes and a digit, so the empty string ""
  // and a lone quote stop here.
  if (token.size() < 3 || token.front() != '"' || token.back() != '"') return {};
  std::string_view text = token.substr(1, token.size() - 2);
  size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
  // Refuses a lone minus sign and leading zeros: "007" fails, while "0" and "-0" pass. The sign
  // stays in the returned text, where the unsigned overload looks for it.
  if (i == text.size() || (text[i] == '0' && i + 1 != text.size())) return {};
  for (size_t k = i; k < text.size(); ++k) {
    if (!IsDigit(text[k])) return {};
  }
  return text;
}

// The value of hex digit `c`, or -1.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the four hex digits of a \u escape at `p`; false when they are not four hex digits.
bool ReadHex4(const char* p, const char* end, uint32_t& out) {
  if (end - p < 4) return false;
  out = 0;
  for (int i = 0; i < 4; ++i) {
    int v = HexValue(p[i]);
    if (v < 0) return false;
    // Each digit shifts the earlier ones up by four bits: 20AC grows as 0x2, 0x20, 0x20A, 0x20AC.
    out = (out << 4) | static_cast<uint32_t>(v);
  }
  return true;
}

// Callers must pass no surrogate, since one would be written as three bytes that are not valid
// UTF-8. Example: U+20AC takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr uint32_t kReplacementCharacter = 0xFFFD;

}  // namespace

std::string_view TrimTrailingSpace(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  return TrimTrailingSpace(text);
}

error_code RawValue(od::value& value, std::string_view& raw) {
  od::json_type type;
  if (error_code e = value.type().get(type)) return e;
  if (type == od::json_type::array) {
    od::array array;
    if (error_code e = value.get_array().get(array)) return e;
    // An array or object spans many tokens, so the reader has to walk to its closing bracket to
    // know where the text ends.
    return array.raw_json().get(raw);
  }
  if (type == od::json_type::object) {
    od::object object;
    if (error_code e = value.get_object().get(object)) return e;
    return object.raw_json().get(raw);
  }
  raw = TrimTrailingSpace(value.raw_json_token());
  return simdjson::SUCCESS;
}

bool DecodePlainNumber(std::string_view text, double& out) {
  size_t i = 0, n = text.size();
  bool negative = i < n && text[i] == '-';
  if (negative) ++i;
  if (i == n || !IsDigit(text[i])) return false;
  // Taken after the sign, so that the limit on exact digits counts digits only.
  size_t digitsFrom = i;
  // A leading zero must stand alone: for "012" the scan stops at the 1, no later branch takes it,
  // and the end check refuses the text.
  if (text[i] == '0') {
    ++i;
  } else {
    while (i < n && IsDigit(text[i])) ++i;
  }
  // Most values bpftrace prints are counts: short integers are converted exactly, without the
  // general conversion below (which gives the same double).
  if (i == n && n - digitsFrom <= kExactIntegerDigits) {
    uint64_t whole = 0;
    for (size_t k = digitsFrom; k < n; ++k) {
      whole = whole * 10 + static_cast<uint64_t>(text[k] - '0');
    }
    double value = static_cast<double>(whole);
    // The sign is applied to the double, not to the integer, so "-0" gives negative zero as the
    // general conversion does.
    out = negative ? -value : value;
    return true;
  }
  if (i < n && text[i] == '.') {
    if (++i == n || !IsDigit(text[i])) return false;
    while (i < n && IsDigit(text[i])) ++i;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (i == n || !IsDigit(text[i])) return false;
    while (i < n && IsDigit(text[i])) ++i;
  }
  if (i != n) return false;
  double value = 0;
  // The grammar is checked by hand above because from_chars alone is laxer: it would take "012" or
  // "1.".
  auto [end, ec] = std::from_chars(text.data(), text.data() + n, value);
  if (ec != std::errc() || end != text.data() + n) return false;
  out = value;
  return true;
}

bool DecodeIntegerString(std::string_view token, double& out) {
  std::string_view digits = IntegerDigits(token);
  if (digits.empty()) return false;
  double value = 0;
  // Rounds to the nearest double: 18446744073709551615 becomes 18446744073709551616, which is
  // 2^64.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  out = value;
  return true;
}

bool DecodeIntegerString(std::string_view token, uint64_t& out) {
  std::string_view digits = IntegerDigits(token);
  if (digits.empty() || digits[0] == '-') return false;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A value above the 64-bit range, such as 18446744073709551616, sets ec and is refused rather
  // than wrapped.
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  out = value;
  return true;
}

bool UnescapeRepairing(const char* raw, const char* end, std::string& out) {
  out.clear();
  const char* p = raw;
  while (p < end) {
    char c = *p++;
    // Only an unescaped quote gets here, since the one in \" is consumed together with its
    // backslash below. Whatever follows the closing quote is not read.
    if (c == '"') return true;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (p == end) return false;
    char e = *p++;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out.push_back(e);
        continue;
      case 'b':
        out.push_back('\b');
        continue;
      case 'f':
        out.push_back('\f');
        continue;
      case 'n':
        out.push_back('\n');
        continue;
      case 'r':
        out.push_back('\r');
        continue;
      case 't':
        out.push_back('\t');
        continue;
      case 'u':
        break;
      default:
        return false;
    }
    uint32_t unit = 0;
    if (!ReadHex4(p, end, unit)) return false;
    p += 4;
    uint32_t cp = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate counts only with the low one that must follow it.
      uint32_t low = 0;
      // The low half needs six more characters, a backslash, a u and four hex digits; the length
      // test comes first so that nothing past `end` is read.
      if (end - p >= 6 && p[0] == '\\' && p[1] == 'u' && ReadHex4(p + 2, end, low) &&
          low >= 0xDC00 && low <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        p += 6;
      } else {
        cp = kReplacementCharacter;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      cp = kReplacementCharacter;
    }
    AppendUtf8(cp, out);
  }
  return false;
}

errors::Error DecodeBucket(od::value& element, HistBucket& bucket) {
  od::object object;
  if (error_code e = element.get_object().get(object)) return JsonError(e);
  return ForEachField(object, [&bucket](std::string_view key, od::value& value) -> errors::Error {
    // An empty error tells ForEachField to go on, so other members are ignored.
    if (key != "min" && key != "max" && key != "count") return {};
    od::json_type type;
    if (error_code e = value.type().get(type)) return JsonError(e);
    if (type == od::json_type::null) return {};
    // Taken before the value is decoded, as both the integer string decoder and the error messages
    // need the text.
    std::string_view token = TrimTrailingSpace(value.raw_json_token());
    // Counts and bounds too large for a double may come as integer strings.
    if (key == "count") {
      if (type == od::json_type::string) {
        if (DecodeIntegerString(token, bucket.Count)) return {};
      } else if (value.get_uint64().get(bucket.Count) == simdjson::SUCCESS) {
        return {};
      }
      return errors::Errorf("bucket count {} is not a non-negative integer", token);
    }
    const bool min = key == "min";
    double& bound = min ? bucket.Min : bucket.Max;
    if (type == od::json_type::string ? DecodeIntegerString(token, bound)
                                      : value.get_double().get(bound) == simdjson::SUCCESS) {
      (min ? bucket.HasMin : bucket.HasMax) = true;
      return {};
    }
    return errors::Errorf("bucket \"{}\" {} is not a number in range", key, token);
  });
}

}  // namespace kestrix::bpftrace::detail
