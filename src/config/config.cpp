#include "config/config.hpp"

#include <fmt/format.h>

#include <optional>

#include "config/read_file.hpp"
#include "config/yaml_value.hpp"
#include "pkg/logger/logger.hpp"

namespace kestrix::config {
namespace {

// Takes a key's value when it is a YAML string; any other kind is passed over in silence.
errors::Error TakeString(const YAML::Node& document, std::string_view key, std::string& field) {
  errors::Result<std::optional<YAML::Node>> value = FindKey(document, key);
  if (!value.ok()) return value.error();
  if (value.value() && KindOf(*value.value()) == YamlKind::kString) {
    field = value.value()->Scalar();
  }
  return {};
}

// Takes a key's value when it is a YAML boolean.
errors::Error TakeBool(const YAML::Node& document, std::string_view key, bool& field) {
  errors::Result<std::optional<YAML::Node>> value = FindKey(document, key);
  if (!value.ok()) return value.error();
  if (value.value() && KindOf(*value.value()) == YamlKind::kBool) {
    field = YamlBoolValue(value.value()->Scalar());
  }
  return {};
}

}  // namespace

std::string FormatSettings(const Settings& settings) {
  return fmt::format("{{BpftracePath:{} ScriptPath:{} VarDefs:{} Insecure:{}}}",
                     settings.BpftracePath, settings.ScriptPath, settings.VarDefs,
                     settings.Insecure);
}

errors::Result<Settings> LoadConfigFile(const std::string& path) {
  Settings settings;
  errors::Result<std::string> contents = ReadFile(path);
  if (!contents.ok()) return contents.error();
  errors::Result<YAML::Node> document = ParseYaml(contents.value());
  if (!document.ok()) return document.error();
  if (errors::Error err = ExpectTopLevelMapping(document.value())) return err;

  const YAML::Node& doc = document.value();
  if (doc.IsMap()) {
    if (errors::Error err = TakeString(doc, "bpftrace_path", settings.BpftracePath)) return err;
    if (errors::Error err = TakeString(doc, "script_path", settings.ScriptPath)) return err;
    if (errors::Error err = TakeString(doc, "var_defs", settings.VarDefs)) return err;
    if (errors::Error err = TakeBool(doc, "insecure", settings.Insecure)) return err;
  }

  logger::Infof("Loaded settings from config file: BpftracePath={}, ScriptPath={}, VarDefs={}",
                settings.BpftracePath, settings.ScriptPath, settings.VarDefs);
  return settings;
}

}  // namespace kestrix::config
