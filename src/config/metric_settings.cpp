/*
 * Reads the `metrics` list of the configuration file into MetricSetting records, checking form
 * only. DecodeMetricSettings finds the list and passes each item to Entry, which dispatches on the
 * key to String, Labels, Decode or MaxSeries. Errors raised here are built by At, which adds the
 * list's key and the line of the offending node. The first error ends the decoding, and no partial
 * list is returned.
 */
#include "config/metric_settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "pkg/yaml/value.hpp"

namespace kestrix::config {
namespace {

constexpr std::array<std::string_view, 6> kEntryKeys = {"variable", "kind", "labels",
                                                        "decode",   "help", "max_series"};

// "metrics: line N: <what>".
template <typename... Args>
errors::Error At(const YAML::Node& node, fmt::format_string<Args...> format, Args&&... args) {
  return errors::Errorf("{}: line {}: {}", kMetricsKey, yaml::LineOf(node),
                        fmt::format(format, std::forward<Args>(args)...));
}

errors::Result<std::string> String(const YAML::Node& node, std::string_view key) {
  yaml::YamlKind kind = yaml::KindOf(node);
  // Kinds are strict: an unquoted number is refused as a label, decoder, variable or help text,
  // and has to be quoted to count as a string.
  if (kind != yaml::YamlKind::kString) {
    return At(node, "{} must be a string, not {}", key, yaml::KindName(kind));
  }
  return node.Scalar();
}

errors::Error Labels(const YAML::Node& node, MetricSetting& out) {
  if (yaml::KindOf(node) != yaml::YamlKind::kSequence) {
    return At(node, "labels must be a list of names, not {}", yaml::KindName(yaml::KindOf(node)));
  }
  for (const YAML::Node& item : node) {
    errors::Result<std::string> name = String(item, "a label");
    if (!name.ok()) return name.error();
    if (name.value().empty()) return At(item, "a label's name is empty");
    // Label order is kept because it matches the order of the key's fields, so duplicates are
    // looked for by a scan of the vector and not by sorting or a set.
    if (std::find(out.labels.begin(), out.labels.end(), name.value()) != out.labels.end()) {
      return At(item, "the label {} is named twice", name.value());
    }
    out.labels.push_back(std::move(name).value());
  }
  // An empty vector in the record means that no labels were given, so a written `labels: []` is
  // refused here; it would otherwise look the same as leaving the key out.
  if (out.labels.empty()) return At(node, "labels is empty: name the key's fields");
  return {};
}

errors::Error Decode(const YAML::Node& node, MetricSetting& out) {
  if (yaml::KindOf(node) != yaml::YamlKind::kMapping) {
    return At(node, "decode must map labels to decoders, not {}",
              yaml::KindName(yaml::KindOf(node)));
  }
  for (const auto& pair : node) {
    errors::Result<std::string> label = String(pair.first, "a label");
    if (!label.ok()) return label.error();
    errors::Result<std::string> decoder = String(pair.second, "a decoder");
    if (!decoder.ok()) return decoder.error();
    // The pairs are walked directly and not looked up with FindKey, so a repeated label has to be
    // caught here. An empty mapping passes and leaves `decode` empty.
    for (const auto& [seen, _] : out.decode) {
      if (seen == label.value()) return At(pair.first, "decode names {} twice", seen);
    }
    out.decode.emplace_back(std::move(label).value(), std::move(decoder).value());
  }
  return {};
}

errors::Error MaxSeries(const YAML::Node& node, MetricSetting& out) {
  // Zero, negative numbers, fractions such as 10.5, a quoted "1000" and integers that
  // YamlIntegerValue refuses all fall through to the one message below. The cast to unsigned is
  // reached only with a value above 0.
  if (yaml::KindOf(node) == yaml::YamlKind::kInteger) {
    errors::Result<int64_t> value = yaml::YamlIntegerValue(node.Scalar());
    if (value.ok() && value.value() > 0) {
      out.maxSeries = static_cast<uint64_t>(value.value());
      return {};
    }
  }
  return At(node, "max_series must be a whole number above 0, not {}", node.Scalar());
}

errors::Result<MetricSetting> Entry(const YAML::Node& node) {
  if (yaml::KindOf(node) != yaml::YamlKind::kMapping) {
    return At(node, "each entry must be a mapping (variable: ..., labels: ...), not {}",
              yaml::KindName(yaml::KindOf(node)));
  }
  MetricSetting entry;
  // Kept so that a later entry for the same variable can name the line of this one.
  entry.line = yaml::LineOf(node);
  bool named = false;
  for (const auto& pair : node) {
    const std::string key = pair.first.Scalar();
    const YAML::Node& value = pair.second;
    // Unknown keys are refused before the dispatch, so the last else below can only mean
    // max_series. A key added to kEntryKeys needs its own branch, or its value would be read as
    // max_series.
    if (std::find(kEntryKeys.begin(), kEntryKeys.end(), key) == kEntryKeys.end()) {
      return At(pair.first,
                "unknown key \"{}\"; an entry has variable, kind, labels, decode, "
                "help, max_series",
                key);
    }
    errors::Error err;
    if (key == "variable" || key == "kind" || key == "help") {
      errors::Result<std::string> text = String(value, key);
      if (!text.ok()) return text.error();
      if (key == "variable") {
        entry.variable = std::move(text).value();
        named = true;
      } else if (key == "kind") {
        entry.kind = std::move(text).value();
      } else {
        entry.help = std::move(text).value();
      }
    } else if (key == "labels") {
      err = Labels(value, entry);
    } else if (key == "decode") {
      err = Decode(value, entry);
    } else {
      err = MaxSeries(value, entry);
    }
    if (err) return err;
  }
  // This has to wait until the loop ends, since the keys of an entry may come in any order. An
  // empty text is refused like a missing key.
  if (!named || entry.variable.empty()) return At(node, "an entry needs its variable");
  // "@name" and "name" are the same variable; "@" alone is the anonymous map.
  if (entry.variable.size() > 1 && entry.variable.front() == '@') entry.variable.erase(0, 1);
  return entry;
}

}  // namespace

errors::Result<std::vector<MetricSetting>> DecodeMetricSettings(const ConfigFile& file) {
  std::vector<MetricSetting> entries;
  // A file that could not be read gives an empty list and no error, so success here does not show
  // that the file was good; file.error has to be checked separately.
  if (file.error || !file.document.IsMap()) return entries;
  errors::Result<std::optional<YAML::Node>> found = yaml::FindKey(file.document, kMetricsKey);
  if (!found.ok()) return found.error();
  // A bare `metrics:` has a null value and counts as no entries, while any other value that is not
  // a sequence is an error.
  if (!found.value() || yaml::KindOf(*found.value()) == yaml::YamlKind::kNull) return entries;
  const YAML::Node& list = *found.value();
  if (yaml::KindOf(list) != yaml::YamlKind::kSequence) {
    return At(list, "expected a list of entries, not {}", yaml::KindName(yaml::KindOf(list)));
  }
  for (const YAML::Node& node : list) {
    errors::Result<MetricSetting> entry = Entry(node);
    if (!entry.ok()) return entry.error();
    // Entry has already stripped the leading "@", so "@opens" and "opens" collide here as they
    // should.
    for (const MetricSetting& earlier : entries) {
      if (earlier.variable == entry.value().variable) {
        // The format supplies the "@" itself, so the anonymous map passes an empty name and is
        // shown as "@", not "@@".
        return At(node, "@{} has an entry already, at line {}",
                  entry.value().variable == "@" ? "" : entry.value().variable, earlier.line);
      }
    }
    entries.push_back(std::move(entry).value());
  }
  return entries;
}

}  // namespace kestrix::config
