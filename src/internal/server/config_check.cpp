#include "internal/server/config_check.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "config/config.hpp"
#include "config/config_file.hpp"
#include "config/metric_settings.hpp"
#include "config/override.hpp"
#include "config/resolve.hpp"
#include "internal/exporter/config_decode.hpp"
#include "internal/metrics/metrics.hpp"
#include "pkg/bpftrace/prepared_script.hpp"
#include "pkg/bpftrace/version.hpp"
#include "pkg/logger/bytesize.hpp"
#include "pkg/sys/read_file.hpp"
#include "pkg/sys/run_bounded.hpp"
#include "pkg/sys/spawn.hpp"
#include "pkg/webconfig/load.hpp"

namespace kestrix::server {
namespace {

// bpftrace's own check of a script: from 0.22 on a dry run, which builds the programs and
// attaches the probes without running them; before, writing the programs to an ELF file, which
// needs the same compilation and probe lookup but attaches nothing.
constexpr int kDryRunMinor = 22;
constexpr const char* kDryRun = "--dry-run";
constexpr const char* kEmitElf = "--emit-elf";

// Hands findings on and counts the errors among them.
class Report {
 public:
  explicit Report(const FindingSink& sink) : sink_(sink) {}

  template <typename... Args>
  void Found(fmt::format_string<Args...> format, Args&&... args) {
    add(Finding::Kind::kFound, fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Warning(fmt::format_string<Args...> format, Args&&... args) {
    add(Finding::Kind::kWarning, fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Error(fmt::format_string<Args...> format, Args&&... args) {
    add(Finding::Kind::kError, fmt::format(format, std::forward<Args>(args)...));
  }

  size_t errors() const { return errors_; }

 private:
  void add(Finding::Kind kind, std::string text) {
    if (kind == Finding::Kind::kError) ++errors_;
    sink_(Finding{kind, std::move(text)});
  }

  const FindingSink& sink_;
  size_t errors_ = 0;
};

// The configuration file: its bpftrace settings, when it gave any. A file that cannot be read
// is only a warning, since set-up goes on without it too; one that does not decode is an
// error, since set-up would quietly drop what it says.
config::Settings CheckConfigFile(const std::string& path, const config::ConfigFile& file,
                                 Report& report) {
  if (file.error.IsUnavailable()) {
    report.Warning("config: {}; the defaults and the command line apply", file.error);
    return {};
  }
  if (file.error.IsInvalid()) {
    report.Error("config: {}: {}", path, file.error);
    return {};
  }
  exporter::Config common = exporter::DefaultConfig();
  bool good = true;
  if (errors::Error err = exporter::DecodeConfig(file.document, common)) {
    report.Error("config: {}: {}", path, err);
    good = false;
  } else if (errors::Result<int64_t> size = logger::ParseByteSize(common.Logging.MaxSize);
             !size.ok()) {
    report.Error("config: {}: log.max_size: {}", path, size.error());
    good = false;
  }
  errors::Result<config::Settings> settings = config::DecodeSettings(file);
  if (!settings.ok()) {
    report.Error("config: {}: {}", path, settings.error());
    return {};
  }
  if (good) report.Found("config: {}", path);
  return settings.value();
}

void CheckWebConfig(const std::string& path, Report& report) {
  if (path.empty()) return;
  errors::Result<webconfig::Loaded> web = webconfig::Load(path);
  if (!web.ok()) {
    report.Error("web configuration: {}", web.error());
    return;
  }
  const webconfig::Config& config = web.value().config;
  report.Found("web configuration: {} ({}, {})", path, config.tls ? "TLS" : "plain HTTP",
               config.users.empty() ? "no basic auth"
                                    : fmt::format("basic auth for {} users", config.users.size()));
}

// The script, once it is known to exist and has been read; none after an error.
std::optional<bpftrace::ScriptSource> CheckScript(const std::string& scriptPath, Report& report) {
  if (scriptPath.empty()) {
    report.Error(
        "script path is required, provide it via --script.path flag or script_path in config "
        "file");
    return std::nullopt;
  }
  struct stat st {};
  if (::stat(scriptPath.c_str(), &st) != 0 && errno == ENOENT) {
    report.Error("script file does not exist: {}", scriptPath);
    return std::nullopt;
  }
  errors::Result<bpftrace::ScriptSource> source = bpftrace::ReadScript(scriptPath);
  if (!source.ok()) {
    report.Error("script: {}", source.error());
    return std::nullopt;
  }
  report.Found("script: {}", scriptPath);
  return std::move(source).value();
}

void CheckDefinitions(const std::string& scriptPath, const std::string& varDefs,
                      const std::vector<config::MetricSetting>& settings,
                      const std::optional<bpftrace::ScriptSource>& script, Report& report) {
  const bpftrace::ScriptAnalysis analysis = script ? script->analysis : bpftrace::ScriptAnalysis();
  errors::Result<metrics::Definitions> resolved =
      metrics::ResolveDefinitions(metrics::ScriptName(scriptPath), varDefs, analysis, settings);
  if (!resolved.ok()) {
    report.Error("variables: {}", resolved.error());
    return;
  }
  const metrics::Definitions& defs = resolved.value();
  // In the order written, each name once (a name defined again keeps its last definition), then
  // those read from the script.
  std::vector<std::string> names = metrics::DefinedNames(varDefs, analysis, settings);
  std::string list;
  for (const std::string& name : names) {
    auto def = defs.vars.find(name);
    if (def == defs.vars.end()) continue;
    if (!list.empty()) list.append(", ");
    list.append(fmt::format("@{} as {}", name, def->second.Desc.fqName()));
  }
  if (list.empty()) {
    report.Warning("variables: none defined; only the probes and lost-events metrics are served");
  } else {
    report.Found("variables: {}", list);
  }
  if (defs.inferred) {
    // What "auto" stands for, written as definitions that can be copied and adjusted.
    report.Found("definitions read from the script: var_defs: \"{}\"",
                 metrics::FormatDefinitions(defs.vars));
    for (const metrics::LeftOut& out : defs.leftOut) {
      report.Found("left out: @{}: {}", out.name, out.reason);
    }
  }
  if (!script) return;
  // What bpftrace cannot print: a variable the script never names, or never writes.
  for (const std::string& name : metrics::VariableNames(varDefs)) {
    const bpftrace::ScriptVariable* var = analysis.Find(name);
    if (var == nullptr) {
      report.Warning("the script does not name @{}: the variable never has a value", name);
    } else if (!var->Written()) {
      report.Warning("the script never writes @{}: the variable never has a value", name);
    }
  }
}

std::optional<bpftrace::Version> CheckBpftrace(const std::string& bpftracePath, Report& report) {
  errors::Result<bpftrace::Version> version = bpftrace::AskVersion(bpftracePath, kCheckVersionWait);
  if (!version.ok()) {
    report.Error("bpftrace: {}", version.error());
    return std::nullopt;
  }
  std::string where = bpftracePath;
  if (where.find('/') == std::string::npos) where = sys::LookPath(where).value_or(where);
  report.Found("bpftrace: v{} at {}", version.value().text, where);
  return version.value();
}

// Has bpftrace check the copy of the script it would run, as set-up would write it.
void CheckCompiles(const std::string& bpftracePath, const bpftrace::ScriptSource& script,
                   const std::string& varDefs, const std::vector<config::MetricSetting>& settings,
                   const bpftrace::Version& version, Report& report) {
  const std::string& scriptPath = script.path;
  errors::Result<std::unique_ptr<bpftrace::PreparedScript>> prepared =
      bpftrace::PreparedScript::Write(
          script, metrics::DefinedNames(varDefs, script.analysis, settings), version, ::getpid());
  if (!prepared.ok()) {
    report.Error("script: {}", prepared.error());
    return;
  }
  const bpftrace::PreparedScript& copy = *prepared.value();
  const bool dryRun = version.major > 0 || version.minor >= kDryRunMinor;
  // The ELF file goes beside the copy, in its private folder, and before the folder.
  const std::string elf = copy.Path() + ".elf";
  std::vector<std::string> args = {bpftracePath, "-f", "json"};
  if (!copy.IncludeDir().empty()) args.insert(args.end(), {"-I", copy.IncludeDir()});
  if (dryRun) {
    args.emplace_back(kDryRun);
  } else {
    args.insert(args.end(), {kEmitElf, elf});
  }
  args.push_back(copy.Path());

  // What bpftrace prints on standard output while checking (a dry run's probe report) says
  // nothing the exit status does not; it is read only so that bpftrace never blocks on it. Tied
  // to the main thread, so that a check that is itself killed leaves no bpftrace behind.
  errors::Result<sys::BoundedRun> ran = sys::RunBounded(
      {.path = bpftracePath, .args = args, .excess = sys::Excess::kDrop, .killWithParent = true},
      kCheckScriptWait);
  if (!dryRun) (void)::unlink(elf.c_str());
  const char* how = dryRun ? kDryRun : kEmitElf;
  if (!ran.ok()) {
    report.Error("script: cannot run bpftrace {} on it: {}", how, ran.error());
    return;
  }
  if (!ran.value().end) {
    report.Error("script: bpftrace {} did not finish checking {} within {}s", how, scriptPath,
                 kCheckScriptWait.count());
    return;
  }
  std::string end = sys::EndText(*ran.value().end);
  if (!end.empty()) {
    report.Error("script: bpftrace {} refuses {} ({}); its messages are on standard error", how,
                 scriptPath, end);
    return;
  }
  report.Found("script: {} compiles (bpftrace {})", scriptPath, how);
}

}  // namespace

std::string Finding::Line() const {
  switch (kind) {
    case Kind::kFound:
      return text;
    case Kind::kWarning:
      return "warning: " + text;
    case Kind::kError:
      return "error: " + text;
  }
  return text;
}

size_t CheckConfiguration(const Options& options, const FindingSink& sink) {
  Report report(sink);
  const std::string& path = options.file.configPath;
  const config::ConfigFile file = config::ReadConfigFile(path);
  (void)CheckConfigFile(path, file, report);
  CheckWebConfig(options.web.configFile, report);

  // The settings resolved as set-up resolves them.
  const config::ResolvedSettings resolved = config::ResolveSettings(options.bpftrace, file);
  if (resolved.error && !resolved.error.IsNotFound())
    report.Error("config: {}: {}", path, resolved.error);
  std::vector<config::ScriptSettings> scripts = resolved.scripts;
  if (scripts.empty() && !resolved.scriptList) {
    // What set-up would make of the one script, even without a path: its definitions say
    // something all the same.
    config::ScriptSettings one{resolved.settings.ScriptPath, resolved.settings.VarDefs, {}};
    errors::Result<std::vector<config::MetricSetting>> metrics = config::DecodeMetricSettings(file);
    if (metrics.ok()) one.metrics = std::move(metrics).value();
    scripts.push_back(std::move(one));
  }

  std::vector<std::optional<bpftrace::ScriptSource>> sources;
  for (const config::ScriptSettings& script : scripts) {
    sources.push_back(CheckScript(script.path, report));
    CheckDefinitions(script.path, script.varDefs, script.metrics, sources.back(), report);
  }
  const std::optional<bpftrace::Version> version =
      CheckBpftrace(resolved.settings.BpftracePath, report);
  for (size_t i = 0; i < scripts.size() && version; ++i) {
    if (!sources[i]) continue;
    CheckCompiles(resolved.settings.BpftracePath, *sources[i], scripts[i].varDefs,
                  scripts[i].metrics, *version, report);
  }
  return report.errors();
}

}  // namespace kestrix::server
