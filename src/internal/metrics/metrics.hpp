// The variable definitions and the names of every metric of the exporter: the script name taken
// from the script path, the full names, help texts and label names, and the probes descriptor;
// and the definitions read from a script itself, for a user who writes none.
//
//   std::string script = ScriptName("/opt/scripts/tcp.lat.bt");          // "tcp"
//   errors::Result<VarDefs> vars = parseVarDefs(script, "hits:countermap,lat:hist");
//   // vars.value().at("hits").Desc.fqName() == "bpftrace_tcp_hits"
//   errors::Result<Definitions> defs = ResolveDefinitions(script, "auto", analysis);
//
// The definitions string is a comma-separated list of NAME or NAME:KIND items, KIND one of
// counter, map, countermap, hist, histmap, stats, statsmap; nothing is trimmed. The name "@" is
// bpftrace's anonymous map, served as bpftrace_<script>. The item "auto" adds the script's own
// variables, with kinds read from the script (InferKind), to those defined.
// Everything here is computed once at set-up; the table is only read afterwards, from any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/metric_settings.hpp"
#include "pkg/bpftrace/key_fields.hpp"
#include "pkg/bpftrace/script_analysis.hpp"
#include "pkg/bpftrace/stack.hpp"
#include "pkg/bpftrace/variables.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/prom/collector.hpp"
#include "pkg/prom/desc.hpp"
#include "pkg/resolve/decoder.hpp"

namespace kestrix::metrics {

inline constexpr const char* kNamespace = "bpftrace";
inline constexpr const char* kProbesName = "probes_total";
inline constexpr const char* kProbesHelp = "number of attached probes";
inline constexpr const char* kLostEventsName = "lost_events_total";
inline constexpr const char* kLostEventsHelp = "number of events lost by bpftrace";
inline constexpr const char* kKeyLabel = "key";

// How a keyed map's key becomes its label values: as it is, in one label ("key" unless the
// configuration names it), or split into its fields (bpftrace::SplitKey), one label each; each
// label decoded by its decoder, a cgroup's adding the labels pod_uid and container_id.
struct KeyLabels {
  // The kind of each of the key's fields, one per label; empty: the whole key is one label.
  std::vector<bpftrace::KeyField> fields;
  // The decoder of each label; empty when none has one.
  std::vector<resolve::Decoder> decoders;
  // The label whose cgroup also gives pod_uid and container_id, the last two labels; none.
  std::optional<size_t> cgroup;

  // Whether the key is served as it is, in one label.
  bool Whole() const { return fields.empty() && decoders.empty(); }
};

// One defined variable.
struct VarDef {
  // How its value is read; a keyed map gives one sample per key, labelled "key".
  bpftrace::VarKind VarType = bpftrace::VarKind::kNumber;
  prom::Desc Desc;  // full name, help text, label names (none, or "key", or the configured ones)
  prom::ValueType PromType = prom::ValueType::kGauge;  // counter or gauge; numbers only
  std::string_view Kind;  // as written in a definition: "countermap"; empty for a gauge
  // Read from the script rather than defined: the form bpftrace prints wins over the kind.
  bool Inferred = false;
  KeyLabels Key;           // keyed maps
  uint64_t MaxSeries = 0;  // keyed maps: the most series served; 0 for no bound

  // A map keyed by stacks ("profile"): served as a pprof profile, never as metrics (no stack
  // becomes a label value). Each field of its key as the script writes it: its expression, and
  // whose stack it is, or what else it holds.
  struct ProfileField {
    std::string expression;                  // "comm", "kstack", "ustack(perf)"
    std::optional<bpftrace::StackOf> stack;  // a stack's
    bpftrace::KeyField kind = bpftrace::KeyField::kUnknown;
  };
  std::vector<ProfileField> ProfileKey;
  bool IsProfile() const { return Kind == "profile"; }

  bool IsMap() const { return bpftrace::IsKeyed(VarType); }
};

// Lets the table be searched with a string_view, without building a string per lookup.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

// Variable name (without bpftrace's "@") to its definition.
using VarDefs = std::unordered_map<std::string, VarDef, NameHash, std::equal_to<>>;

// Parses the definitions string. An unknown kind fails the whole parse with
// `unknown variable definition: "KIND"`. A name defined again replaces the earlier definition.
errors::Result<VarDefs> parseVarDefs(const std::string& scriptName, const std::string& varDefs);

// The variable names of the definitions string, in order, whatever their kinds: what the script
// bpftrace runs must print, known before the definitions are checked. "@" gives "", the
// anonymous map's name; the item "auto" gives nothing.
std::vector<std::string> VariableNames(const std::string& varDefs);

// Whether the definitions string asks for the script's own variables (an item "auto").
bool InfersVariables(const std::string& varDefs);

// The kind a script's variable is served as, by what the script does with it: count() and sum()
// a counter, unless the script also clears, zeroes or assigns it (then a gauge); hist() and
// lhist() a histogram; stats() a summary of count and total; avg(), min(), max(), tseries() and
// plain numbers a gauge; each keyed when the script keys it ("countermap", ...). None, with why,
// for a variable that is not served: one whose values are text, a keyed map whose keys the
// script deletes (state kept per event, such as start times by thread), one never assigned.
std::optional<std::string_view> InferKind(const bpftrace::ScriptVariable& var, std::string& why);

// A variable of the script that is not served, and why.
struct LeftOut {
  std::string name;  // without "@"
  std::string reason;
};

// What the exporter serves of one script.
struct Definitions {
  VarDefs vars;
  std::vector<LeftOut> leftOut;  // read from the script and not served (with "auto" only)
  bool inferred = false;         // the definitions asked for the script's own variables
  // The definitions the script contradicts, in the order they are written, each a sentence that
  // the configuration check prints and the start logs: "@syscall is defined as hist, but the
  // script fills it with count() and always keys it: the metric never appears".
  std::vector<std::string> warnings;
};

// The definitions string's definitions, and with "auto" every variable of the script that it
// does not define, as InferKind reads it: a definition given always wins. Then each entry of
// the configuration's `metrics` list defines its variable (its kind: the entry's, else the
// definitions string's, else the script's) with its labels, decoders, help text and bound on
// series. Fails as parseVarDefs does, and on an entry that does not fit its script
// ("metrics: line 7: 3 labels for @opens, whose key has 2 fields: comm, pid").
// A definition whose kind the script contradicts, so that bpftrace's values of it never fit, is
// kept and warned of (Definitions::warnings; an entry's warning starts "metrics: line N: "):
// what the script fills it with is not what its kind reads (count(), sum(), avg(), min() and
// max() give numbers, hist() and lhist() histograms, stats() stats; hist and histmap read
// histograms, stats and statsmap stats, the others numbers); a keyed kind for a variable the
// script never keys, one without a key for a map it writes only with a key. Where the text does
// not settle it (two aggregations, an aggregation and plain values, plain values only, keyed and
// unkeyed writes, a variable never written), there is no warning.
errors::Result<Definitions> ResolveDefinitions(
    const std::string& scriptName, const std::string& varDefs,
    const bpftrace::ScriptAnalysis& script, std::span<const config::MetricSetting> settings = {});

// The names ResolveDefinitions gives, without checking the definitions: what the script bpftrace
// runs must print.
std::vector<std::string> DefinedNames(const std::string& varDefs,
                                      const bpftrace::ScriptAnalysis& script,
                                      std::span<const config::MetricSetting> settings = {});

// The labels a cgroup decoder adds after a map's own.
inline constexpr const char* kPodUidLabel = "pod_uid";
inline constexpr const char* kContainerIdLabel = "container_id";
// The value of every label of the series that sums what a bound on series leaves out.
inline constexpr const char* kOverflowValue = "__overflow__";

// The definitions as a definitions string that gives them, sorted by name
// ("@:countermap,lat:hist").
std::string FormatDefinitions(const VarDefs& vars);

// A definition of the variable `name` of the kind `kind` ("" for a gauge, "countermap", ...);
// none for a kind that is not one.
std::optional<VarDef> MakeDefinition(const std::string& scriptName, const std::string& name,
                                     std::string_view kind);

// The kind of definition that reads values of `kind` ("hist" for VarKind::kHistogram), numbers
// as gauges.
std::string_view GaugeKindOf(bpftrace::VarKind kind);

// "@a, @b": the variable names (without "@") sorted, each with bpftrace's prefix, for the log.
std::string PrefixedNames(std::vector<std::string_view> names);

// The script path's last element up to its first ".": "/opt/scripts/tcp.lat.bt" gives "tcp".
std::string ScriptName(std::string_view scriptPath);

// "bpftrace_SCRIPT_NAME", or "bpftrace_NAME" for an empty script name; empty for an empty name.
std::string FullName(const std::string& scriptName, const std::string& name);

// The descriptor of the gauge with the number of attached probes.
prom::Desc NewProbesDesc(const std::string& scriptName);

// The descriptor of the counter of the events bpftrace reported lost.
prom::Desc NewLostEventsDesc(const std::string& scriptName);

}  // namespace kestrix::metrics
