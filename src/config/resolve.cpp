#include "config/resolve.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>

#include "config/common.hpp"
#include "config/override.hpp"
#include "pkg/flags/duration.hpp"
#include "pkg/logger/bytesize.hpp"
#include "pkg/yaml/value.hpp"

namespace kestrix::config {
namespace {

constexpr std::string_view kScriptsKey = "scripts";
constexpr std::string_view kAttachTimeoutKey = "attach_timeout";
constexpr std::string_view kMaxCpuKey = "max_cpu";
constexpr std::array<std::string_view, 4> kScriptKeys = {"path", "var_defs", "metrics", kMaxCpuKey};
// What an entry of the `scripts` list serves when it gives no definitions.
constexpr std::string_view kInferred = "auto";

// "scripts: line N: <what>".
template <typename... Args>
errors::Error ListAt(const YAML::Node& node, fmt::format_string<Args...> format, Args&&... args) {
  return errors::Errorf("{}: line {}: {}", kScriptsKey, yaml::LineOf(node),
                        fmt::format(format, std::forward<Args>(args)...));
}

// A `max_cpu` value: a share of one CPU in percent, or a null for none. The reason it is not one
// is told without the key.
errors::Result<std::optional<CpuCeiling>> CeilingOf(const YAML::Node& node) {
  const yaml::YamlKind kind = yaml::KindOf(node);
  if (kind == yaml::YamlKind::kNull) return std::optional<CpuCeiling>();
  if (kind == yaml::YamlKind::kSequence || kind == yaml::YamlKind::kMapping) {
    return errors::Errorf("expected a share of one CPU such as 2% or 0.5%, not {}",
                          yaml::KindName(kind));
  }
  errors::Result<CpuCeiling> ceiling = ParseCpuCeiling(node.Scalar(), HostCpus());
  if (!ceiling.ok()) return ceiling.error();
  return std::optional<CpuCeiling>(std::move(ceiling).value());
}

// An entry of the `scripts` list; `maxCpu` is the top level's ceiling, which the entry's own
// replaces (a null lifts it).
errors::Result<ScriptSettings> ScriptEntry(const YAML::Node& node,
                                           const std::optional<CpuCeiling>& maxCpu) {
  if (yaml::KindOf(node) != yaml::YamlKind::kMapping) {
    return ListAt(node, "each entry must be a mapping (path: ...), not {}",
                  yaml::KindName(yaml::KindOf(node)));
  }
  ScriptSettings script;
  script.varDefs = kInferred;
  script.maxCpu = maxCpu;
  for (const auto& pair : node) {
    const std::string key = pair.first.Scalar();
    if (std::find(kScriptKeys.begin(), kScriptKeys.end(), key) == kScriptKeys.end()) {
      return ListAt(pair.first, "unknown key \"{}\"; an entry has path, var_defs, metrics, max_cpu",
                    key);
    }
    if (key == kMaxCpuKey) {
      errors::Result<std::optional<CpuCeiling>> ceiling = CeilingOf(pair.second);
      if (!ceiling.ok()) return ListAt(pair.second, "{}: {}", kMaxCpuKey, ceiling.error());
      script.maxCpu = std::move(ceiling).value();
      continue;
    }
    if (key == "metrics") {
      // The same form as the top level's list, read by the same decoder.
      YAML::Node document(YAML::NodeType::Map);
      document["metrics"] = pair.second;
      ConfigFile entry{.path = "", .error = {}, .document = document};
      errors::Result<std::vector<MetricSetting>> metrics = DecodeMetricSettings(entry);
      if (!metrics.ok()) return metrics.error();
      script.metrics = std::move(metrics).value();
      continue;
    }
    if (yaml::KindOf(pair.second) != yaml::YamlKind::kString) {
      return ListAt(pair.second, "{} must be a string, not {}", key,
                    yaml::KindName(yaml::KindOf(pair.second)));
    }
    (key == "path" ? script.path : script.varDefs) = pair.second.Scalar();
  }
  if (script.path.empty()) return ListAt(node, "an entry needs its path");
  return script;
}

// The file's `scripts` list, each entry with the top level's ceiling unless it gives its own; none
// when it has none.
errors::Result<std::vector<ScriptSettings>> ScriptList(const ConfigFile& file,
                                                       const std::optional<CpuCeiling>& maxCpu) {
  std::vector<ScriptSettings> scripts;
  if (file.error || !file.document.IsMap()) return scripts;
  errors::Result<std::optional<YAML::Node>> found = yaml::FindKey(file.document, kScriptsKey);
  if (!found.ok()) return found.error();
  if (!found.value() || yaml::KindOf(*found.value()) == yaml::YamlKind::kNull) return scripts;
  const YAML::Node& list = *found.value();
  if (yaml::KindOf(list) != yaml::YamlKind::kSequence) {
    return ListAt(list, "expected a list of scripts, not {}", yaml::KindName(yaml::KindOf(list)));
  }
  for (const YAML::Node& node : list) {
    errors::Result<ScriptSettings> entry = ScriptEntry(node, maxCpu);
    if (!entry.ok()) return entry.error();
    for (const ScriptSettings& earlier : scripts) {
      if (ScriptNameOf(earlier.path) == ScriptNameOf(entry.value().path)) {
        return ListAt(node, "{} and {} are both named {}: their metrics would mix; rename one",
                      earlier.path, entry.value().path, ScriptNameOf(earlier.path));
      }
    }
    scripts.push_back(std::move(entry).value());
  }
  return scripts;
}

// Whether the file names the one script's settings at its top level.
bool HasSingleScript(const ConfigFile& file) {
  if (file.error || !file.document.IsMap()) return false;
  for (std::string_view key : {"script_path", "var_defs", "metrics"}) {
    errors::Result<std::optional<YAML::Node>> found = yaml::FindKey(file.document, key);
    if (found.ok() && found.value()) return true;
  }
  return false;
}

// A bound that is not above 0 would end every child before it could report.
errors::Error CheckAttachTimeout(std::string_view where, std::chrono::nanoseconds value) {
  if (value > std::chrono::nanoseconds(0)) return {};
  return errors::Errorf("{}: must be a duration above 0, not {}", where,
                        std::chrono::duration<double>(value));
}

// The bound on the wait for a child's probe report: the command line's when it gave one, else
// the file's, else the option's default. A bound shorter than a millisecond is one.
errors::Result<std::chrono::milliseconds> AttachTimeout(const Options& given,
                                                        const ConfigFile& file) {
  std::chrono::nanoseconds value = given.attachTimeout.value;
  std::string_view where = "--bpftrace.attach-timeout";
  if (!given.attachTimeout.given && !file.error && file.document.IsMap()) {
    errors::Result<std::optional<YAML::Node>> found =
        yaml::FindKey(file.document, kAttachTimeoutKey);
    if (!found.ok()) return found.error();
    if (found.value()) {
      const YAML::Node& node = *found.value();
      where = kAttachTimeoutKey;
      if (yaml::KindOf(node) != yaml::YamlKind::kString) {
        return errors::Errorf("{}: expected a duration such as 30s, not {}", kAttachTimeoutKey,
                              yaml::KindName(yaml::KindOf(node)));
      }
      errors::Result<std::chrono::nanoseconds> parsed = flags::ParseDuration(node.Scalar());
      if (!parsed.ok()) return errors::Errorf("{}: {}", kAttachTimeoutKey, parsed.error());
      value = parsed.value();
    }
  }
  if (errors::Error err = CheckAttachTimeout(where, value)) return err;
  return std::chrono::ceil<std::chrono::milliseconds>(value);
}

// The ceiling of the scripts that give none: the top level's `max_cpu`; none when the file gives
// none.
errors::Result<std::optional<CpuCeiling>> DefaultCeiling(const ConfigFile& file) {
  if (file.error || !file.document.IsMap()) return std::optional<CpuCeiling>();
  errors::Result<std::optional<YAML::Node>> found = yaml::FindKey(file.document, kMaxCpuKey);
  if (!found.ok()) return found.error();
  if (!found.value()) return std::optional<CpuCeiling>();
  errors::Result<std::optional<CpuCeiling>> ceiling = CeilingOf(*found.value());
  if (!ceiling.ok()) return errors::Errorf("{}: {}", kMaxCpuKey, ceiling.error());
  return ceiling;
}

// The common half of the file over the defaults, all or nothing, and the log's size limit read
// from it.
void ResolveCommon(const ConfigFile& file, Resolved& r) {
  r.fileError = file.error;
  r.common = exporter::DefaultConfig();
  if (!file.error) {
    exporter::Config decoded = exporter::DefaultConfig();
    r.commonError = DecodeCommon(file.document, decoded);
    if (!r.commonError) r.common = decoded;
  }
  r.logMaxBytes = logger::ParseByteSize(r.common.Logging.MaxSize);
}

// The file's bpftrace settings, then the command line over them: a value it gave wins over the
// file; a mere default only fills a gap.
void ResolveBpftraceSettings(const Options& given, const ConfigFile& file, Resolved& r) {
  errors::Result<Settings> fromFile = DecodeSettings(file);
  if (fromFile.ok()) {
    r.file = fromFile.value();
  } else {
    r.fileSettingsError = fromFile.error();
  }
  r.settings = r.file;
  const struct {
    const char* name;
    const TextOption& option;
    std::string& setting;
  } overrides[] = {{"BpftracePath", given.bpftracePath, r.settings.BpftracePath},
                   {"ScriptPath", given.scriptPath, r.settings.ScriptPath},
                   {"VarDefs", given.varDefs, r.settings.VarDefs}};
  for (const auto& o : overrides) {
    if (!Overrides(o.option, o.setting)) continue;
    o.setting = o.option.value;
    r.overridden.emplace_back(o.name);
  }
}

// The one script of the top level: its path and definitions from the settings, its `metrics`
// list from the file. Made even when it cannot run, with `error` saying why.
void ResolveOneScript(const ConfigFile& file, Resolved& r) {
  ScriptSettings one{r.settings.ScriptPath, r.settings.VarDefs, {}, r.maxCpu};
  errors::Result<std::vector<MetricSetting>> metrics = DecodeMetricSettings(file);
  if (metrics.ok()) {
    one.metrics = std::move(metrics).value();
  } else {
    r.error = metrics.error();
  }
  if (one.path.empty()) {
    r.error = errors::Errorf(
        errors::Code::kNotFound,
        "script path is required, provide it via --script.path flag or script_path in config "
        "file");
  }
  r.scripts.push_back(std::move(one));
}

// The scripts to run: the file's `scripts` list when it gives one, else the one script.
void ResolveScripts(const Options& given, const ConfigFile& file, Resolved& r) {
  errors::Result<std::vector<ScriptSettings>> list = ScriptList(file, r.maxCpu);
  if (!list.ok()) {
    r.scriptList = true;
    r.error = list.error();
    return;
  }
  if (list.value().empty()) {
    ResolveOneScript(file, r);
    return;
  }
  r.scriptList = true;
  if (given.scriptPath.given || given.varDefs.given || HasSingleScript(file)) {
    r.error = errors::Errorf(
        "scripts: give either the one script (script_path, var_defs, metrics, --script.path, "
        "--var.defs) or the list of scripts, not both");
    return;
  }
  r.scripts = std::move(list).value();
}

// A key as the file writes it: a name as it is, a list or a mapping (which YAML allows as a key)
// in its flow form.
std::string KeyText(const YAML::Node& key) {
  if (key.IsScalar()) return key.Scalar();
  YAML::Emitter out;
  out.SetSeqFormat(YAML::Flow);
  out.SetMapFormat(YAML::Flow);
  out << key;
  return out.good() ? std::string(out.c_str()) : std::string();
}

using KeyLists = std::span<const std::span<const std::string_view>>;

bool Known(const YAML::Node& key, KeyLists known) {
  if (!key.IsScalar()) return false;
  return std::any_of(known.begin(), known.end(), [&](std::span<const std::string_view> keys) {
    return std::find(keys.begin(), keys.end(), key.Scalar()) != keys.end();
  });
}

// "config: <path>:<line>: unknown key "<key>" <where>", `where` naming the mapping it is in.
std::string UnknownKey(const std::string& path, const YAML::Node& key, std::string_view where) {
  return fmt::format("config: {}:{}: unknown key \"{}\" {}", path, yaml::LineOf(key), KeyText(key),
                     where);
}

// The keys of the file that no decoder reads, in the order of the file: they change nothing, so
// a misspelt key would otherwise leave its setting at its default without a word. The keys of
// an entry of `scripts` or `metrics` are checked by their own decoders, which refuse those they
// do not know.
void ResolveWarnings(const ConfigFile& file, Resolved& r) {
  if (file.error || !file.document.IsMap()) return;
  constexpr std::array<std::string_view, 4> kResolvedKeys = {kMetricsKey, kScriptsKey,
                                                             kAttachTimeoutKey, kMaxCpuKey};
  const std::array<std::span<const std::string_view>, 3> topLevel = {kCommonKeys, kSettingsKeys,
                                                                     kResolvedKeys};
  const std::array<std::span<const std::string_view>, 1> logKeys = {kLogKeys};
  const std::string inLog = fmt::format("in {}", kLogKey);
  for (const auto& top : file.document) {
    if (!Known(top.first, topLevel)) {
      r.warnings.push_back(UnknownKey(file.path, top.first, "at the top level"));
    } else if (top.first.Scalar() == kLogKey && top.second.IsMap()) {
      for (const auto& entry : top.second) {
        if (!Known(entry.first, logKeys)) {
          r.warnings.push_back(UnknownKey(file.path, entry.first, inLog));
        }
      }
    }
  }
}

}  // namespace

std::string ScriptNameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string::npos ? std::string_view(path)
                                                     : std::string_view(path).substr(slash + 1);
  // Cuts at the first dot, not the last: "/etc/bt/opens.v2.bt" gives "opens". Without a dot, find
  // returns npos and the whole base name stays.
  return std::string(base.substr(0, base.find('.')));
}

Resolved Resolve(const Options& given, const ConfigFile& file) {
  Resolved r;
  r.configPath = file.path;
  ResolveCommon(file, r);
  ResolveBpftraceSettings(given, file, r);
  // The scripts take the top level's ceiling, so it comes first; its error comes after theirs.
  errors::Result<std::optional<CpuCeiling>> maxCpu = DefaultCeiling(file);
  if (maxCpu.ok()) r.maxCpu = maxCpu.value();
  ResolveScripts(given, file, r);
  errors::Result<std::chrono::milliseconds> timeout = AttachTimeout(given, file);
  if (timeout.ok()) {
    r.attachTimeout = timeout.value();
  } else if (!r.error) {
    r.error = timeout.error();
  }
  if (!maxCpu.ok() && !r.error) r.error = maxCpu.error();
  ResolveWarnings(file, r);
  return r;
}

}  // namespace kestrix::config
