#include "internal/metrics/metrics.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

namespace kestrix::metrics {
namespace {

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
};

const Kind* FindKind(std::string_view name) {
  for (const Kind& kind : kKinds) {
    if (kind.name == name) return &kind;
  }
  return nullptr;
}

// Splits at every `sep`, keeping empty parts.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

errors::Result<VarDefs> parseVarDefs(const std::string& scriptName, const std::string& varDefs) {
  VarDefs vars;
  for (std::string_view item : Split(varDefs, ',')) {
    if (item.empty()) continue;
    std::vector<std::string_view> parts = Split(item, ':');
    std::string name(parts[0]);
    std::string_view kindName = parts.size() > 1 ? parts[1] : std::string_view();
    const Kind* kind = FindKind(kindName);
    if (kind == nullptr) return errors::Errorf("unknown variable definition: \"{}\"", kindName);
    std::vector<std::string> labels;
    if (bpftrace::IsKeyed(kind->varType)) labels.emplace_back(kKeyLabel);
    prom::Desc desc(FullName(scriptName, name), fmt::format("{}{}", kind->helpPrefix, name),
                    std::move(labels));
    vars.insert_or_assign(name, VarDef{kind->varType, std::move(desc), kind->promType});
  }
  return vars;
}

std::vector<std::string> VariableNames(const std::string& varDefs) {
  std::vector<std::string> names;
  for (std::string_view item : Split(varDefs, ',')) {
    if (!item.empty()) names.emplace_back(Split(item, ':')[0]);
  }
  return names;
}

std::string ScriptName(std::string_view scriptPath) {
  size_t slash = scriptPath.rfind('/');
  std::string_view base =
      slash == std::string_view::npos ? scriptPath : scriptPath.substr(slash + 1);
  return std::string(base.substr(0, base.find('.')));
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
