/*
 * Decodes the common settings from a parsed YAML document onto an existing configuration record.
 * DecodeCommon works on a copy and runs one decoder per top-level key; DecodeLogging uses the same
 * decoders again on the nested mapping. Each decoder goes through DecodeKey, which looks the key
 * up and hands a present value to a lambda that switches on the value's YAML kind. The first error
 * ends the run, and the copy replaces the caller's record only after every key has decoded.
 */
#include "config/common.hpp"

#include <cmath>
#include <optional>
#include <string>

#include "pkg/flags/duration.hpp"
#include "pkg/yaml/value.hpp"

namespace kestrix::config {
namespace {

using yaml::KindOf;
using yaml::YamlKind;

// 2^63, exact as a double: the first whole number past the signed 64-bit range.
constexpr double kTwoTo63 = 9223372036854775808.0;

// What stands in the file, for messages: its kind, and its text when it is a scalar.
std::string Found(const YAML::Node& value) {
  YamlKind kind = yaml::KindOf(value);
  // A sequence or mapping has no single text to quote, so the message gives its kind alone.
  if (kind == yaml::YamlKind::kSequence || kind == yaml::YamlKind::kMapping) {
    return std::string(yaml::KindName(kind));
  }
  return fmt::format("{} \"{}\"", yaml::KindName(kind), value.Scalar());
}

errors::Error KeyError(const YAML::Node& value, std::string_view key, std::string_view reason) {
  // The line is that of the value node, so for a key inside `log` the message points at the nested
  // value and not at `log` itself.
  return errors::Errorf("yaml: line {}: {}: {}", yaml::LineOf(value), key, reason);
}

errors::Error Mismatch(const YAML::Node& value, std::string_view key, std::string_view expected) {
  return KeyError(value, key, fmt::format("expected {}, found {}", expected, Found(value)));
}

// A float cut toward zero, when the result fits a signed 64-bit integer.
std::optional<int64_t> Truncate(double value) {
  // NaN compares false with both bounds below, so without this check it would reach the cast,
  // which is undefined for it.
  if (!std::isfinite(value)) return std::nullopt;
  value = std::trunc(value);
  // The range is half-open: -2^63 fits and is let through, 2^63 does not. The largest int64_t,
  // 2^63 - 1, has no exact double, so the upper test is against 2^63 with >=. The test must come
  // before the cast, because converting an out-of-range double is undefined behaviour.
  if (value >= kTwoTo63 || value < -kTwoTo63) return std::nullopt;
  return static_cast<int64_t>(value);
}

// Decodes the value of `key` in `mapping` with decode(value) -> errors::Error. A key that is
// absent changes nothing; one given twice is an error.
template <typename Decode>
errors::Error DecodeKey(const YAML::Node& mapping, std::string_view key, Decode&& decode) {
  errors::Result<std::optional<YAML::Node>> found = yaml::FindKey(mapping, key);
  if (!found.ok()) return found.error();
  // An absent key returns success without calling `decode`, which is how the field keeps its
  // earlier value. A key written with a null value is found, so it does reach `decode` and resets
  // the field there.
  if (!found.value()) return {};
  return decode(*found.value());
}

// A value of integer or float kind as a whole number: a float is cut toward zero, and the
// result must fit a signed 64-bit integer.
errors::Error WholeNumber(const YAML::Node& value, std::string_view key, int64_t& out) {
  // Integers are parsed from their text and not by way of a double, which holds only 53 bits
  // exactly: 9007199254740993 would come back as 9007199254740992. Whatever is not of integer kind
  // is read as a float below, so callers must pass only these two kinds.
  if (yaml::KindOf(value) == yaml::YamlKind::kInteger) {
    errors::Result<int64_t> n = yaml::YamlIntegerValue(value.Scalar());
    if (!n.ok()) return KeyError(value, key, n.error().message());
    out = n.value();
    return {};
  }
  // For example, 8080.9 gives 8080 and -0.5 gives 0. `out` is written only once the value is known
  // to fit.
  std::optional<int64_t> n = Truncate(yaml::YamlFloatValue(value.Scalar()));
  if (!n) return KeyError(value, key, "value out of range");
  out = *n;
  return {};
}

errors::Error DecodeText(const YAML::Node& mapping, std::string_view key, std::string& field) {
  return DecodeKey(mapping, key, [&](const YAML::Node& value) -> errors::Error {
    switch (yaml::KindOf(value)) {
      case yaml::YamlKind::kNull:
        field.clear();
        return {};
      case yaml::YamlKind::kSequence:
      case yaml::YamlKind::kMapping:
        return Mismatch(value, key, "a scalar");
      // Strings, booleans and numbers all land here and keep their spelling: an unquoted 1.50 is
      // stored as "1.50", not as a reformatted number.
      default:
        field = value.Scalar();
        return {};
    }
  });
}

errors::Error DecodeInteger(const YAML::Node& mapping, std::string_view key, int64_t& field) {
  return DecodeKey(mapping, key, [&](const YAML::Node& value) -> errors::Error {
    switch (yaml::KindOf(value)) {
      case yaml::YamlKind::kNull:
        field = 0;
        return {};
      case yaml::YamlKind::kInteger:
      case yaml::YamlKind::kFloat:
        return WholeNumber(value, key, field);
      // A quoted "8080" is of string kind, so it ends here even though its text is a number.
      default:
        return Mismatch(value, key, "an integer");
    }
  });
}

errors::Error DecodeDuration(const YAML::Node& mapping, std::string_view key,
                             std::chrono::nanoseconds& field) {
  return DecodeKey(mapping, key, [&](const YAML::Node& value) -> errors::Error {
    switch (yaml::KindOf(value)) {
      case yaml::YamlKind::kNull:
        field = std::chrono::nanoseconds(0);
        return {};
      case yaml::YamlKind::kInteger:
      case yaml::YamlKind::kFloat: {
        // A bare number counts nanoseconds.
        int64_t n = 0;
        // The number goes into a local first, so `field` stays as it was when the value is out of
        // range.
        if (errors::Error err = WholeNumber(value, key, n)) return err;
        field = std::chrono::nanoseconds(n);
        return {};
      }
      case yaml::YamlKind::kString: {
        // Quoting changes the meaning: max_age: 1500 is 1500 nanoseconds, while "1500" is of
        // string kind and is handed to ParseDuration as a duration text.
        errors::Result<std::chrono::nanoseconds> d = flags::ParseDuration(value.Scalar());
        if (!d.ok()) return KeyError(value, key, d.error().message());
        field = d.value();
        return {};
      }
      default:
        return Mismatch(value, key, "a duration");
    }
  });
}

errors::Error DecodeLogging(const YAML::Node& mapping, logger::Config& logging) {
  constexpr std::string_view kKey = kLogKey;
  return DecodeKey(mapping, kKey, [&](const YAML::Node& value) -> errors::Error {
    switch (yaml::KindOf(value)) {
      case yaml::YamlKind::kNull:
        logging.Level.clear();
        logging.LogPath.clear();
        logging.MaxSize.clear();
        logging.MaxAge = std::chrono::nanoseconds(0);
        return {};
      case yaml::YamlKind::kMapping:
        // The fields are written one after another, so an error at max_size leaves a new level and
        // log_path behind in `logging`. Callers need a copy they can throw away, as DecodeCommon
        // has. A key missing from the mapping keeps its earlier value.
        if (errors::Error err = DecodeText(value, "level", logging.Level)) return err;
        if (errors::Error err = DecodeText(value, "log_path", logging.LogPath)) return err;
        if (errors::Error err = DecodeText(value, "max_size", logging.MaxSize)) return err;
        return DecodeDuration(value, "max_age", logging.MaxAge);
      default:
        return Mismatch(value, kKey, "a mapping");
    }
  });
}

}  // namespace

errors::Error DecodeCommon(const YAML::Node& document, exporter::Config& out) {
  if (!document.IsMap()) return {};  // an empty document changes nothing

  // The copy starts from the caller's values, so keys the file leaves out carry over, and an early
  // return below drops any half-decoded state.
  exporter::Config working = out;
  if (errors::Error err = DecodeLogging(document, working.Logging)) return err;
  if (errors::Error err = DecodeText(document, "address", working.Address)) return err;
  if (errors::Error err = DecodeInteger(document, "port", working.Port)) return err;
  if (errors::Error err = DecodeText(document, "metricsPath", working.MetricsPath)) return err;
  out = std::move(working);
  return {};
}

}  // namespace kestrix::config
