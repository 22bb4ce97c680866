#include "internal/metrics/metrics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "config/resolve.hpp"

namespace kestrix::metrics {
namespace {

// The item of a definitions string that asks for the script's own variables.
constexpr std::string_view kInfer = "auto";
// The name a definition gives bpftrace's anonymous map, "@".
constexpr std::string_view kAnonymous = "@";

// One way to serve a variable: the word a definition uses, the form bpftrace must print, and how
// the samples are typed. Define combines a row with a name to make a VarDef.
struct Kind {
  std::string_view name;  // as written after the ":"; empty for no kind
  bpftrace::VarKind varType;
  prom::ValueType promType;
  std::string_view helpPrefix;
};

constexpr Kind kKinds[] = {
    {"", bpftrace::VarKind::kNumber, prom::ValueType::kGauge, "bpftrace variable @"},
    {"counter", bpftrace::VarKind::kNumber, prom::ValueType::kCounter, "bpftrace variable @"},
    {"map", bpftrace::VarKind::kNumberMap, prom::ValueType::kGauge, "bpftrace map @"},
    {"countermap", bpftrace::VarKind::kNumberMap, prom::ValueType::kCounter, "bpftrace map @"},
    {"hist", bpftrace::VarKind::kHistogram, prom::ValueType::kGauge, "bpftrace histogram @"},
    {"histmap", bpftrace::VarKind::kHistogramMap, prom::ValueType::kGauge, "bpftrace histogram @"},
    {"stats", bpftrace::VarKind::kStats, prom::ValueType::kGauge, "bpftrace stats @"},
    {"statsmap", bpftrace::VarKind::kStatsMap, prom::ValueType::kGauge, "bpftrace stats @"},
    // Served at /debug/pprof/<script>/<variable>: how often each stack was met.
    {"profile", bpftrace::VarKind::kNumberMap, prom::ValueType::kCounter, "bpftrace profile @"},
};

// The match is exact and the result points into the constant table, so it stays valid for the
// whole run. An empty name finds the plain gauge row; nullptr means that the word is not a kind.
const Kind* FindKind(std::string_view name) {
  for (const Kind& kind : kKinds) {
    if (kind.name == name) return &kind;
  }
  return nullptr;
}

// Splits at every `sep`, keeping empty parts.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  // The result has at least one part, even for empty text, so callers may read parts[0] unchecked.
  // "a,,b" gives "a", "" and "b". The parts are views into the caller's text and must not outlive
  // it.
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The table's name of a definition's name: "@", the anonymous map, is the name bpftrace's "@"
// leaves once its prefix is dropped.
std::string TableName(std::string_view name) {
  return name == kAnonymous ? std::string() : std::string(name);
}

// The name a definition gives a variable of the table.
std::string_view DefinitionName(const std::string& name) {
  // The result may view the argument itself, so the string passed in has to outlive it.
  return name.empty() ? kAnonymous : std::string_view(name);
}

// What a scrape does with two keys of a map that give one label set: bpftrace prints keys that
// differ as the same text (the symbols of two addresses in one function), and kestrix's own
// labels can make two keys alike (decoded numbers, repaired text, cgroups of one path). Counts
// add up; of a gauge's values the last printed stands; a histogram's sum is not known, and stays
// the one every histogram has.
prom::Alike AlikeRule(const Kind& kind) {
  if (!bpftrace::IsKeyed(kind.varType)) return prom::Alike::kRefuse;  // one series: never alike
  if (bpftrace::IsHistogram(kind.varType)) return prom::Alike::kAddCounts;
  if (bpftrace::IsStats(kind.varType) || kind.promType == prom::ValueType::kCounter) {
    return prom::Alike::kAdd;
  }
  return prom::Alike::kKeepLast;
}

VarDef Define(const std::string& scriptName, std::string_view name, const Kind& kind,
              std::vector<std::string> labels = {}, const std::optional<std::string>& help = {}) {
  if (bpftrace::IsKeyed(kind.varType) && labels.empty()) labels.emplace_back(kKeyLabel);
  // The anonymous map is the script's own metric: bpftrace_<script>.
  std::string fullName;
  if (name != kAnonymous) {
    fullName = FullName(scriptName, std::string(name));
  } else if (scriptName.empty()) {
    fullName = kNamespace;
  } else {
    fullName = prom::BuildFQName(kNamespace, "", scriptName);
  }
  std::string_view helpName = name == kAnonymous ? std::string_view() : name;
  prom::Desc desc(std::move(fullName),
                  help ? *help : fmt::format("{}{}", kind.helpPrefix, helpName), std::move(labels),
                  AlikeRule(kind));
  return VarDef{kind.varType, std::move(desc), kind.promType, kind.name, false, {}, 0};
}

// "comm, pid", the key fields as the script writes them.
std::string JoinFields(const std::vector<std::string>& fields) {
  std::string text;
  for (const std::string& field : fields) {
    if (!text.empty()) text.append(", ");
    text.append(field);
  }
  return text;
}

// "metrics: line N: <what>".
template <typename... Args>
errors::Error SettingError(const config::MetricSetting& setting, fmt::format_string<Args...> format,
                           Args&&... args) {
  return errors::Errorf("metrics: line {}: {}", setting.line,
                        fmt::format(format, std::forward<Args>(args)...));
}

// The kind an entry serves its variable as: its own, the definitions string's, or the script's.
errors::Result<const Kind*> SettingKind(const config::MetricSetting& setting,
                                        const bpftrace::ScriptVariable& var, const VarDefs& given) {
  // An explicit kind is looked up first, so a misspelt word is an error here and never falls back
  // to what the script suggests.
  if (!setting.kind.empty()) {
    const Kind* kind = FindKind(setting.kind);
    if (kind == nullptr) {
      return SettingError(setting,
                          "unknown kind \"{}\"; the kinds are counter, map, countermap, hist, "
                          "histmap, stats, statsmap, or none for a gauge",
                          setting.kind);
    }
    return kind;
  }
  // The table also holds what earlier entries of the list defined, so a second entry for the same
  // variable without a kind keeps the first one's. Inferred definitions are passed over, and
  // InferKind below reads the script again.
  if (auto it = given.find(var.name); it != given.end() && !it->second.Inferred) {
    return FindKind(it->second.Kind);
  }
  std::string why;
  std::optional<std::string_view> inferred = InferKind(var, why);
  if (!inferred) {
    return SettingError(setting, "the kind of @{} cannot be read from the script ({}): give it",
                        var.name, why);
  }
  return FindKind(*inferred);
}

// Refuses a label name that Prometheus or kestrix has a use of its own for.
errors::Error CheckLabelNames(const config::MetricSetting& setting, const Kind& kind,
                              const std::vector<std::string>& labels) {
  for (const std::string& label : labels) {
    if (label.starts_with("__") || label == kPodUidLabel || label == kContainerIdLabel ||
        (label == "le" && bpftrace::IsHistogram(kind.varType)) ||
        (label == "quantile" && bpftrace::IsStats(kind.varType))) {
      return SettingError(setting, "the label name {} is taken (by Prometheus or kestrix)", label);
    }
  }
  return {};
}

// Sets in `key` the decoder an entry names (`name`) for one of its labels (`label`), after
// checking that the label is one of `labels` and holds a number.
errors::Error SettingDecoder(const config::MetricSetting& setting,
                             const bpftrace::ScriptVariable& var,
                             const std::vector<std::string>& labels, const std::string& label,
                             const std::string& name, KeyLabels& key) {
  const std::vector<std::string>& fields = var.keyFields;
  auto at = std::find(labels.begin(), labels.end(), label);
  if (at == labels.end()) {
    return SettingError(setting, "decode: {} is not a label of @{} (its labels: {})", label,
                        var.name, JoinFields(labels));
  }
  std::optional<resolve::Decoder> decoder = resolve::ParseDecoder(name);
  if (!decoder) {
    return SettingError(setting,
                        "decode: unknown decoder \"{}\" for {}; the decoders are "
                        "cgroup, errno, signal, syscall, uid and none",
                        name, label);
  }
  const size_t index = static_cast<size_t>(at - labels.begin());
  // A number's decoder on what is not one: text, or a whole key of several fields.
  const bool whole = labels.size() == 1;
  const std::string& field = whole ? JoinFields(fields) : fields[index];
  if (*decoder != resolve::Decoder::kNone &&
      ((whole && fields.size() > 1) ||
       bpftrace::KindOfKeyExpression(field) == bpftrace::KeyField::kText)) {
    return SettingError(setting,
                        "decode: {} of @{} holds {}, not a number: it cannot be "
                        "decoded as {}",
                        label, var.name, field, name);
  }
  if (*decoder == resolve::Decoder::kNone) return {};
  if (key.decoders.empty()) key.decoders.assign(labels.size(), resolve::Decoder::kNone);
  key.decoders[index] = *decoder;
  if (*decoder == resolve::Decoder::kCgroup) {
    if (key.cgroup) {
      return SettingError(setting, "decode: only one label of @{} can be a cgroup", var.name);
    }
    key.cgroup = index;
  }
  return {};
}

// The labels an entry gives its keyed map, and how its key becomes them.
errors::Error SettingLabels(const config::MetricSetting& setting,
                            const bpftrace::ScriptVariable& var, const Kind& kind,
                            std::vector<std::string>& labels, KeyLabels& key) {
  const bool keyed = bpftrace::IsKeyed(kind.varType);
  if (!keyed && (!setting.labels.empty() || !setting.decode.empty() || setting.maxSeries)) {
    return SettingError(setting,
                        "@{} is served as {}, which has no key: labels, decode and "
                        "max_series are for keyed maps",
                        var.name, kind.name.empty() ? "a gauge" : kind.name);
  }
  if (!keyed) return {};
  labels = setting.labels.empty() ? std::vector<std::string>{kKeyLabel} : setting.labels;
  const std::vector<std::string>& fields = var.keyFields;
  // One label holds the whole key; more split it, one per field.
  if (labels.size() > 1 && labels.size() != fields.size()) {
    return SettingError(setting, "{} labels for @{}, whose key has {} field{}: {}", labels.size(),
                        var.name, fields.size(), fields.size() == 1 ? "" : "s", JoinFields(fields));
  }
  if (errors::Error err = CheckLabelNames(setting, kind, labels)) return err;
  if (labels.size() > 1) {
    for (const std::string& field : fields)
      key.fields.push_back(bpftrace::KindOfKeyExpression(field));
  }
  for (const auto& [label, name] : setting.decode) {
    if (errors::Error err = SettingDecoder(setting, var, labels, label, name, key)) return err;
  }
  if (key.cgroup) {
    labels.emplace_back(kPodUidLabel);
    labels.emplace_back(kContainerIdLabel);
  }
  return {};
}

// Defines, in `defs`, the variable of one entry of the configuration's `metrics` list.
errors::Error ApplySetting(const std::string& scriptName, const config::MetricSetting& setting,
                           const bpftrace::ScriptAnalysis& script, Definitions& defs) {
  // The table's form of the name, empty for "@", is what the script lookup and the table's keys
  // use; only Define gets the other form.
  const std::string name = TableName(setting.variable);
  const bpftrace::ScriptVariable* var = script.Find(name);
  if (var == nullptr) {
    return SettingError(setting, "the script does not name @{}", name);
  }
  errors::Result<const Kind*> kind = SettingKind(setting, *var, defs.vars);
  if (!kind.ok()) return kind.error();
  std::vector<std::string> labels;
  KeyLabels key;
  if (errors::Error err = SettingLabels(setting, *var, *kind.value(), labels, key)) return err;
  VarDef def =
      Define(scriptName, DefinitionName(name), *kind.value(), std::move(labels), setting.help);
  def.Key = std::move(key);
  // Zero stands for no limit: exportKeys starts dropping or summing keys only when MaxSeries is
  // above zero.
  def.MaxSeries = setting.maxSeries.value_or(0);
  // The entry replaces the whole definition, labels and limit included; nothing of an earlier one
  // is merged in.
  defs.vars.insert_or_assign(name, std::move(def));
  // A variable the inference gave up on is now defined by hand, so it must not stay listed as left
  // out.
  std::erase_if(defs.leftOut, [&](const LeftOut& out) { return out.name == name; });
  return {};
}

// What a variable's values are, as the script fills it and as a kind reads them.
enum class Shape { kUnsettled, kNumber, kHistogram, kStats };

// Unsettled for a variable also given plain values, or filled by two aggregations or by one
// whose form kestrix does not read as one of these.
Shape ShapeOf(const bpftrace::ScriptVariable& var) {
  using bpftrace::Aggregation;
  if (var.assigned) return Shape::kUnsettled;
  switch (var.aggregation) {
    case Aggregation::kCount:
    case Aggregation::kSum:
    case Aggregation::kAvg:
    case Aggregation::kMin:
    case Aggregation::kMax:
      return Shape::kNumber;
    case Aggregation::kHist:
    case Aggregation::kLhist:
      return Shape::kHistogram;
    case Aggregation::kStats:
      return Shape::kStats;
    default:
      return Shape::kUnsettled;
  }
}

Shape ShapeOf(bpftrace::VarKind kind) {
  if (bpftrace::IsHistogram(kind)) return Shape::kHistogram;
  if (bpftrace::IsStats(kind)) return Shape::kStats;
  return Shape::kNumber;
}

std::string_view AggregationName(bpftrace::Aggregation aggregation) {
  using bpftrace::Aggregation;
  switch (aggregation) {
    case Aggregation::kCount:
      return "count()";
    case Aggregation::kSum:
      return "sum()";
    case Aggregation::kAvg:
      return "avg()";
    case Aggregation::kMin:
      return "min()";
    case Aggregation::kMax:
      return "max()";
    case Aggregation::kStats:
      return "stats()";
    case Aggregation::kHist:
      return "hist()";
    case Aggregation::kLhist:
      return "lhist()";
    default:
      return "";
  }
}

// What the script does with `var` that a definition of `def`'s kind cannot read: "fills it with
// count() and always keys it"; empty when nothing contradicts it, or the text does not tell.
std::string Contradiction(const VarDef& def, const bpftrace::ScriptVariable& var) {
  if (!var.Written()) return "";  // said apart: the variable never has a value at all
  std::string text;
  const Shape filled = ShapeOf(var);
  if (filled != Shape::kUnsettled && filled != ShapeOf(def.VarType)) {
    text = fmt::format("fills it with {}", AggregationName(var.aggregation));
  }
  const bool keyedKind = bpftrace::IsKeyed(def.VarType);
  std::string_view keys;
  if (keyedKind && !var.keyed) keys = "never keys it";
  if (!keyedKind && var.keyed && !var.writtenWithoutKey) keys = "always keys it";
  if (!keys.empty()) text.append(text.empty() ? "" : " and ").append(keys);
  return text;
}

// "metrics: line N: " for a variable an entry of the `metrics` list defines; empty for one of
// the definitions string.
std::string DefinedAt(std::span<const config::MetricSetting> settings, const std::string& name) {
  for (const config::MetricSetting& setting : settings) {
    if (TableName(setting.variable) == name) return fmt::format("metrics: line {}: ", setting.line);
  }
  return "";
}

// The definitions of `defs` that the script contradicts, in the order `names` gives.
std::vector<std::string> Contradicted(const std::vector<std::string>& names, const VarDefs& defs,
                                      const bpftrace::ScriptAnalysis& script,
                                      std::span<const config::MetricSetting> settings) {
  std::vector<std::string> warnings;
  for (const std::string& name : names) {
    auto def = defs.find(name);
    const bpftrace::ScriptVariable* var = script.Find(name);
    // What is read from the script fits it by its making.
    if (def == defs.end() || def->second.Inferred || var == nullptr) continue;
    std::string facts = Contradiction(def->second, *var);
    if (facts.empty()) continue;
    const std::string_view kind = def->second.Kind.empty() ? "a gauge" : def->second.Kind;
    warnings.push_back(
        fmt::format("{}@{} is defined as {}, but the script {}: the metric never "
                    "appears",
                    DefinedAt(settings, name), name, kind, facts));
  }
  return warnings;
}

}  // namespace

// Reads items such as "reqs:counter,lat:hist,@:map"; an item without a colon is a gauge. Of two
// items with the same name the last one counts. Only the bare word "auto" is skipped here, so
// "auto:counter" defines a variable called auto.
errors::Result<VarDefs> parseVarDefs(const std::string& scriptName, const std::string& varDefs) {
  VarDefs vars;
  for (std::string_view item : Split(varDefs, ',')) {
    if (item.empty() || item == kInfer) continue;
    std::vector<std::string_view> parts = Split(item, ':');
    std::string_view kindName = parts.size() > 1 ? parts[1] : std::string_view();
    const Kind* kind = FindKind(kindName);
    if (kind == nullptr) return errors::Errorf("unknown variable definition: \"{}\"", kindName);
    vars.insert_or_assign(TableName(parts[0]), Define(scriptName, parts[0], *kind));
  }
  return vars;
}

// Kinds are not checked, so this also works on a string that parseVarDefs would refuse. Names keep
// their order, and a name written twice is returned twice.
std::vector<std::string> VariableNames(const std::string& varDefs) {
  std::vector<std::string> names;
  for (std::string_view item : Split(varDefs, ',')) {
    if (!item.empty() && item != kInfer) names.push_back(TableName(Split(item, ':')[0]));
  }
  return names;
}

bool InfersVariables(const std::string& varDefs) {
  for (std::string_view item : Split(varDefs, ',')) {
    if (item == kInfer) return true;
  }
  return false;
}

// The fields of a profile's key, as the script writes them; one stack field when the script
// does not say.
std::vector<VarDef::ProfileField> ProfileKeyOf(const bpftrace::ScriptVariable* var) {
  std::vector<VarDef::ProfileField> fields;
  if (var != nullptr) {
    for (const std::string& expression : var->keyFields) {
      fields.push_back({.expression = expression,
                        .stack = bpftrace::StackExpression(expression),
                        .kind = bpftrace::KindOfKeyExpression(expression)});
    }
  }
  if (fields.empty())
    fields.push_back({.expression = "kstack", .stack = bpftrace::StackOf::kKernel});
  return fields;
}

// How bpftrace prints the values of a profile filled with `aggregation`.
bpftrace::VarKind ProfileValues(bpftrace::Aggregation aggregation) {
  switch (aggregation) {
    case bpftrace::Aggregation::kHist:
    case bpftrace::Aggregation::kLhist:
      return bpftrace::VarKind::kHistogramMap;
    case bpftrace::Aggregation::kStats:
      return bpftrace::VarKind::kStatsMap;
    default:
      return bpftrace::VarKind::kNumberMap;
  }
}

std::optional<std::string_view> InferKind(const bpftrace::ScriptVariable& var, std::string& why) {
  using bpftrace::Aggregation;
  if (var.textValue) {
    why = "its values are text";
    return std::nullopt;
  }
  // A map keyed by stacks is a profile, whatever counts its stacks: a stack is no label value.
  if (var.keyed &&
      std::any_of(var.keyFields.begin(), var.keyFields.end(),
                  [](const std::string& f) { return bpftrace::StackExpression(f).has_value(); })) {
    return "profile";
  }
  if (var.keyed && var.deleted) {
    why = "the script deletes its keys: state kept per event, not a measure";
    return std::nullopt;
  }
  std::string_view scalar, keyed;
  switch (var.aggregation) {
    case Aggregation::kCount:
    case Aggregation::kSum:
      // A count that the script sets back is not a counter: it would read as resets.
      if (var.reset || var.assigned) {
        scalar = "", keyed = "map";
      } else {
        scalar = "counter", keyed = "countermap";
      }
      break;
    case Aggregation::kHist:
    case Aggregation::kLhist:
      scalar = "hist", keyed = "histmap";
      break;
    case Aggregation::kStats:
      scalar = "stats", keyed = "statsmap";
      break;
    case Aggregation::kNone:
      if (!var.assigned) {
        why = "the script never assigns it";
        return std::nullopt;
      }
      [[fallthrough]];
    default:
      scalar = "", keyed = "map";
      break;
  }
  return var.keyed ? keyed : scalar;
}

errors::Result<Definitions> ResolveDefinitions(const std::string& scriptName,
                                               const std::string& varDefs,
                                               const bpftrace::ScriptAnalysis& script,
                                               std::span<const config::MetricSetting> settings) {
  errors::Result<VarDefs> given = parseVarDefs(scriptName, varDefs);
  if (!given.ok()) return given.error();
  Definitions defs;
  defs.vars = std::move(given).value();
  defs.inferred = InfersVariables(varDefs);
  if (defs.inferred) {
    for (const bpftrace::ScriptVariable& var : script.variables) {
      if (defs.vars.contains(var.name)) continue;  // defined: the definition wins
      std::string why;
      std::optional<std::string_view> kind = InferKind(var, why);
      if (!kind) {
        defs.leftOut.push_back({var.name, std::move(why)});
        continue;
      }
      VarDef def = Define(scriptName, DefinitionName(var.name), *FindKind(*kind));
      def.Inferred = true;
      defs.vars.emplace(var.name, std::move(def));
    }
  }
  for (const config::MetricSetting& setting : settings) {
    if (errors::Error err = ApplySetting(scriptName, setting, script, defs)) return err;
  }
  for (auto& [name, def] : defs.vars) {
    if (!def.IsProfile()) continue;
    const bpftrace::ScriptVariable* var = script.Find(name);
    def.ProfileKey = ProfileKeyOf(var);
    // Its values are read in the form what fills them prints: a stack's histogram or stats().
    if (var != nullptr) def.VarType = ProfileValues(var->aggregation);
  }
  defs.warnings =
      Contradicted(DefinedNames(varDefs, script, settings), defs.vars, script, settings);
  return defs;
}

// Lists the names ResolveDefinitions would try to define, but reports no errors: an entry whose
// variable the script lacks is still listed. Script and entry names are added only if absent,
// after those of the definitions string.
std::vector<std::string> DefinedNames(const std::string& varDefs,
                                      const bpftrace::ScriptAnalysis& script,
                                      std::span<const config::MetricSetting> settings) {
  std::vector<std::string> names = VariableNames(varDefs);
  auto add = [&names](const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  if (InfersVariables(varDefs)) {
    for (const bpftrace::ScriptVariable& var : script.variables) {
      std::string why;
      if (InferKind(var, why)) add(var.name);
    }
  }
  for (const config::MetricSetting& setting : settings) add(TableName(setting.variable));
  return names;
}

// Sorting makes the text independent of the table's own order. A gauge lat, a counter reqs and an
// anonymous map come out as "@:map,lat,reqs:counter". Labels, decoders and limits are not part of
// it.
std::string FormatDefinitions(const VarDefs& vars) {
  std::vector<std::pair<std::string_view, std::string_view>> items;
  for (const auto& [name, def] : vars) items.emplace_back(DefinitionName(name), def.Kind);
  std::sort(items.begin(), items.end());
  std::string text;
  for (const auto& [name, kind] : items) {
    if (!text.empty()) text.push_back(',');
    text.append(name);
    if (!kind.empty()) text.append(":").append(kind);
  }
  return text;
}

// Unlike parseVarDefs it takes the table's form of the name, where empty means the anonymous map.
// An unknown kind gives nullopt.
std::optional<VarDef> MakeDefinition(const std::string& scriptName, const std::string& name,
                                     std::string_view kind) {
  const Kind* found = FindKind(kind);
  if (found == nullptr) return std::nullopt;
  return Define(scriptName, DefinitionName(name), *found);
}

// Counters are passed over, so kNumberMap gives "map" and not "countermap". The empty result is
// itself the gauge's kind, which means that MakeDefinition accepts whatever this returns.
std::string_view GaugeKindOf(bpftrace::VarKind kind) {
  for (const Kind& k : kKinds) {
    if (k.varType == kind && k.promType == prom::ValueType::kGauge) return k.name;
  }
  return "";
}

std::string PrefixedNames(std::vector<std::string_view> names) {
  std::sort(names.begin(), names.end());
  std::string text;
  for (std::string_view name : names) {
    if (!text.empty()) text.append(", ");
    text.append("@").append(name);
  }
  return text;
}

std::string ScriptName(std::string_view scriptPath) {
  return config::ScriptNameOf(std::string(scriptPath));
}

std::string FullName(const std::string& scriptName, const std::string& name) {
  return prom::BuildFQName(kNamespace, scriptName, name);
}

prom::Desc NewProbesDesc(const std::string& scriptName) {
  return prom::Desc(FullName(scriptName, kProbesName), kProbesHelp, {});
}

prom::Desc NewLostEventsDesc(const std::string& scriptName) {
  return prom::Desc(FullName(scriptName, kLostEventsName), kLostEventsHelp, {});
}

}  // namespace kestrix::metrics
