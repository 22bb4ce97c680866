// The variable definitions and the names of every metric of the exporter: the script name taken
// from the script path, the full names, help texts and label names, and the probes descriptor.
//
//   std::string script = ScriptName("/opt/scripts/tcp.lat.bt");          // "tcp"
//   errors::Result<VarDefs> vars = parseVarDefs(script, "hits:countermap,lat:hist");
//   // vars.value().at("hits").Desc.fqName() == "bpftrace_tcp_hits"
//
// The definitions string is a comma-separated list of NAME or NAME:KIND items, KIND one of
// counter, map, countermap, hist, histmap; nothing is trimmed.
// Everything here is computed once at set-up; the table is only read afterwards, from any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/bpftrace/variables.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/prom/collector.hpp"
#include "pkg/prom/desc.hpp"

namespace kestrix::metrics {

inline constexpr const char* kNamespace = "bpftrace";
inline constexpr const char* kProbesName = "probes_total";
inline constexpr const char* kProbesHelp = "number of attached probes";
inline constexpr const char* kLostEventsName = "lost_events_total";
inline constexpr const char* kLostEventsHelp = "number of events lost by bpftrace";
inline constexpr const char* kKeyLabel = "key";

// One defined variable.
struct VarDef {
  // How its value is read; a keyed map gives one sample per key, labelled "key".
  bpftrace::VarKind VarType = bpftrace::VarKind::kNumber;
  prom::Desc Desc;  // full name, help text, label names (none, or "key")
  prom::ValueType PromType = prom::ValueType::kGauge;  // counter or gauge; numbers only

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
// bpftrace runs must print, known before the definitions are checked.
std::vector<std::string> VariableNames(const std::string& varDefs);

// The script path's last element up to its first ".": "/opt/scripts/tcp.lat.bt" gives "tcp".
std::string ScriptName(std::string_view scriptPath);

// "bpftrace_SCRIPT_NAME", or "bpftrace_NAME" for an empty script name; empty for an empty name.
std::string FullName(const std::string& scriptName, const std::string& name);

// The descriptor of the gauge with the number of attached probes.
prom::Desc NewProbesDesc(const std::string& scriptName);

// The descriptor of the counter of the events bpftrace reported lost.
prom::Desc NewLostEventsDesc(const std::string& scriptName);

}  // namespace kestrix::metrics
