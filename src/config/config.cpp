/*
 * Picks the bpftrace settings out of an already parsed configuration file and formats them as
 * text. DecodeSettings passes on the file's own error first, then fills a default record key by
 * key through TakeString and TakeBool, stopping at the first lookup error.
 */
#include "config/config.hpp"

#include <fmt/format.h>

#include <optional>

#include "pkg/yaml/value.hpp"

namespace kestrix::config {
namespace {

// Takes a key's value when it is a YAML string; any other kind is passed over in silence.
errors::Error TakeString(const YAML::Node& document, std::string_view key, std::string& field) {
  errors::Result<std::optional<YAML::Node>> value = yaml::FindKey(document, key);
  if (!value.ok()) return value.error();
  // The lookup error is returned before the kind is tested, so a key given twice fails even where
  // its values would be passed over. With script_path: 42 the field stays empty.
  if (value.value() && yaml::KindOf(*value.value()) == yaml::YamlKind::kString) {
    field = value.value()->Scalar();
  }
  return {};
}

// Takes a key's value when it is a YAML boolean.
errors::Error TakeBool(const YAML::Node& document, std::string_view key, bool& field) {
  errors::Result<std::optional<YAML::Node>> value = yaml::FindKey(document, key);
  if (!value.ok()) return value.error();
  if (value.value() && yaml::KindOf(*value.value()) == yaml::YamlKind::kBool) {
    field = yaml::YamlBoolValue(value.value()->Scalar());
  }
  return {};
}

}  // namespace

std::string FormatSettings(const Settings& settings) {
  // Doubled braces are fmt's escape for a literal brace.
  return fmt::format("{{BpftracePath:{} ScriptPath:{} VarDefs:{} Insecure:{}}}",
                     settings.BpftracePath, settings.ScriptPath, settings.VarDefs,
                     settings.Insecure);
}

errors::Result<Settings> DecodeSettings(const ConfigFile& file) {
  if (file.error) return file.error;
  Settings settings;
  const YAML::Node& doc = file.document;
  // An empty file has a null document and yields the defaults: empty strings and Insecure false.
  if (doc.IsMap()) {
    if (errors::Error err = TakeString(doc, "bpftrace_path", settings.BpftracePath)) return err;
    if (errors::Error err = TakeString(doc, "script_path", settings.ScriptPath)) return err;
    if (errors::Error err = TakeString(doc, "var_defs", settings.VarDefs)) return err;
    if (errors::Error err = TakeBool(doc, "insecure", settings.Insecure)) return err;
  }
  return settings;
}

}  // namespace kestrix::config
