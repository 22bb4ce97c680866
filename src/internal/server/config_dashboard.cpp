#include "internal/server/config_dashboard.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "internal/metrics/metrics.hpp"
#include "internal/server/collector_init.hpp"
#include "pkg/bpftrace/prepared_script.hpp"

namespace kestrix::server {
namespace {

// The check's findings that are warnings or errors; what it only found is no news here.
FindingSink ProblemsOnly(const FindingSink& sink) {
  return [sink](const Finding& finding) {
    if (finding.kind != Finding::Kind::kFound) sink(finding);
  };
}

// Why the script is not at hand, in the check's words; none when it is.
std::optional<std::string> Unreadable(const std::string& path,
                                      std::optional<bpftrace::ScriptSource>& source) {
  if (errors::Error err = CheckScriptExists(path)) return err.message();
  errors::Result<bpftrace::ScriptSource> read = bpftrace::ReadScript(path);
  if (!read.ok()) return fmt::format("script: {}", read.error());
  source = std::move(read).value();
  return std::nullopt;
}

}  // namespace

ConfigDashboard::ConfigDashboard(const Options& options, FindingSink sink)
    : sink_(std::move(sink)), check_(options, ProblemsOnly(sink_)) {}

ConfigDashboard::~ConfigDashboard() = default;

size_t ConfigDashboard::Errors() const { return errors_ + check_.Errors(); }

std::string ConfigDashboard::Json() const { return MakeDashboard(scripts_); }

void ConfigDashboard::warn(std::string text) {
  sink_(Finding{Finding::Kind::kWarning, std::move(text)});
}

void ConfigDashboard::fail(std::string text) {
  ++errors_;
  sink_(Finding{Finding::Kind::kError, std::move(text)});
}

errors::Error ConfigDashboard::Configuration(const config::Resolved& resolved) {
  return check_.Configuration(resolved);
}

errors::Error ConfigDashboard::HttpServer(const config::Resolved&) { return {}; }

errors::Error ConfigDashboard::Scripts(const config::Resolved& resolved) {
  // A missing script is told where the script is.
  if (resolved.error && !resolved.error.IsNotFound()) {
    fail(fmt::format("config: {}: {}", resolved.configPath, resolved.error));
  }
  for (const config::ScriptSettings& script : resolved.scripts) gather(script, resolved.error);
  return {};
}

void ConfigDashboard::gather(const config::ScriptSettings& script, const errors::Error& listError) {
  if (script.path.empty()) {
    fail(listError.message());
    return;
  }
  std::optional<bpftrace::ScriptSource> source;
  if (std::optional<std::string> why = Unreadable(script.path, source)) {
    // Definitions read from the script cannot be made without it.
    if (metrics::InfersVariables(script.varDefs) || !script.metrics.empty()) {
      fail(fmt::format("{} (its variables are read from the script)", *why));
      return;
    }
    warn(fmt::format("{}; its panels are made from var_defs alone", *why));
  }
  const bpftrace::ScriptAnalysis analysis = source ? source->analysis : bpftrace::ScriptAnalysis();
  const std::string name = metrics::ScriptName(script.path);
  errors::Result<metrics::Definitions> defs =
      metrics::ResolveDefinitions(name, script.varDefs, analysis, script.metrics);
  if (!defs.ok()) {
    fail(fmt::format("variables: {}", defs.error()));
    return;
  }
  // A panel whose metric never appears: said as the check says it.
  for (const std::string& warning : defs.value().warnings) warn(warning);
  const std::vector<std::string> order =
      metrics::DefinedNames(script.varDefs, analysis, script.metrics);
  scripts_.push_back(DashboardScriptOf(name, defs.value(), order));
}

}  // namespace kestrix::server
