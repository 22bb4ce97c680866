#include "internal/server/config_check.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "config/metric_settings.hpp"
#include "internal/metrics/cpu_window.hpp"
#include "internal/metrics/metrics.hpp"
#include "internal/server/collector_init.hpp"
#include "internal/server/host_check.hpp"
#include "pkg/bpftrace/diagnostics.hpp"
#include "pkg/bpftrace/prepared_script.hpp"
#include "pkg/bpftrace/version.hpp"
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

// The most of bpftrace's standard error that the check reads: its messages about one script,
// thousands of warnings of probes it cannot trace among them, come to far less.
constexpr size_t kMaxCheckMessageBytes = size_t{4} << 20;

}  // namespace

// Hands findings on and counts the errors among them.
class CheckReport {
 public:
  explicit CheckReport(FindingSink sink) : sink_(std::move(sink)) {}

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
  // An error that tells why of one that is counted on its own: shown as an error, not counted.
  template <typename... Args>
  void Reason(fmt::format_string<Args...> format, Args&&... args) {
    sink_(Finding{Finding::Kind::kError, fmt::format(format, std::forward<Args>(args)...)});
  }

  size_t errors() const { return errors_; }

 private:
  void add(Finding::Kind kind, std::string text) {
    if (kind == Finding::Kind::kError) ++errors_;
    sink_(Finding{kind, std::move(text)});
  }

  const FindingSink sink_;
  size_t errors_ = 0;
};

namespace {

void CheckWebConfig(const std::string& path, CheckReport& report) {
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
std::optional<bpftrace::ScriptSource> CheckScript(const std::string& scriptPath,
                                                  CheckReport& report) {
  if (errors::Error err = CheckScriptExists(scriptPath)) {
    report.Error("{}", err);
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
                      const std::optional<bpftrace::ScriptSource>& script, CheckReport& report) {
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
  for (const std::string& warning : defs.warnings) report.Warning("{}", warning);
}

std::optional<bpftrace::Version> CheckBpftrace(const std::string& bpftracePath,
                                               CheckReport& report) {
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

// What the host offers bpftrace, one line each. Only a host where bpftrace cannot run at all (no
// tracefs where it looks, no capability to load BPF programs) fails the check; the rest concerns
// some scripts, or may, and is a warning, as at start.
void CheckTheHost(const std::optional<bpftrace::Version>& version, CheckReport& report) {
  for (const hostcheck::Finding& f : CheckHost(version)) {
    if (f.status == hostcheck::Status::kOk) {
      report.Found("host: {}", f.Line());
    } else if (f.blocking) {
      report.Error("host: {}", f.Line());
    } else {
      report.Warning("host: {}", f.Line());
    }
  }
}

// Each error and warning of bpftrace's on the copy as a finding, in the user's terms: the
// warnings as warnings; the errors as errors, which count when bpftrace ended well all the same,
// and otherwise only tell why of the refusal, which counts.
void ReportMessages(const bpftrace::PreparedScript& copy, std::string_view messages, bool endedWell,
                    CheckReport& report) {
  while (!messages.empty()) {
    const size_t newline = messages.find('\n');
    std::string_view line = messages.substr(0, newline);
    messages.remove_prefix(newline == std::string_view::npos ? messages.size() : newline + 1);
    switch (bpftrace::ReadDiagnostic(line).kind) {
      case bpftrace::Diagnostic::Kind::kError:
        if (endedWell) {
          report.Error("script: {}", copy.InUsersTerms(line));
        } else {
          report.Reason("script: {}", copy.InUsersTerms(line));
        }
        break;
      case bpftrace::Diagnostic::Kind::kWarning:
        report.Warning("script: {}", copy.InUsersTerms(line));
        break;
      case bpftrace::Diagnostic::Kind::kNoise:
      case bpftrace::Diagnostic::Kind::kOther:
        break;
    }
  }
}

// The command of bpftrace's own check of the copy: a dry run where the version has one, else the
// ELF file written beside the copy, in its private folder, at `elf`.
std::vector<std::string> CheckCommand(const std::string& bpftracePath,
                                      const bpftrace::PreparedScript& copy, bool dryRun,
                                      const std::string& elf) {
  std::vector<std::string> args = {bpftracePath, "-f", "json"};
  if (!copy.IncludeDir().empty()) args.insert(args.end(), {"-I", copy.IncludeDir()});
  if (dryRun) {
    args.emplace_back(kDryRun);
  } else {
    args.insert(args.end(), {kEmitElf, elf});
  }
  args.push_back(copy.Path());
  return args;
}

// What bpftrace's check of `copy` says of the script at `scriptPath`: its messages, passed on to
// standard error as it wrote them (the source lines it shows and its words about the copy with
// them) between the findings before and those it gives, each of its errors and warnings as a
// finding, then whether it compiles.
void ReportCheck(const sys::BoundedRun& ran, const bpftrace::PreparedScript& copy,
                 const std::string& scriptPath, const char* how, CheckReport& report) {
  std::fflush(stdout);
  (void)std::fwrite(ran.output.data(), 1, ran.output.size(), stderr);
  std::fflush(stderr);
  const std::string end = ran.end ? sys::EndText(*ran.end) : std::string();
  ReportMessages(copy, ran.output, ran.end && end.empty(), report);
  if (ran.tooMuch) {
    report.Warning(
        "script: bpftrace wrote more than {} MiB on standard error; the rest is left out",
        kMaxCheckMessageBytes >> 20);
  }
  if (!ran.end) {
    report.Error("script: bpftrace {} did not finish checking {} within {}s", how, scriptPath,
                 kCheckScriptWait.count());
    return;
  }
  if (!end.empty()) {
    report.Error("script: bpftrace {} refuses {} ({}); its messages are on standard error", how,
                 scriptPath, end);
    return;
  }
  report.Found("script: {} compiles (bpftrace {})", scriptPath, how);
}

// Has bpftrace check the copy of the script it would run, as set-up would write it.
void CheckCompiles(const std::string& bpftracePath, const bpftrace::ScriptSource& script,
                   const std::string& varDefs, const std::vector<config::MetricSetting>& settings,
                   const bpftrace::Version& version, CheckReport& report) {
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
  // bpftrace's messages come on its standard error, which is read, all of it, so that bpftrace
  // never blocks on it; what it prints on standard output while checking (a dry run's probe
  // report) says nothing the exit status does not. Tied to the main thread, so that a check that
  // is itself killed leaves no bpftrace behind.
  errors::Result<sys::BoundedRun> ran =
      sys::RunBounded({.path = bpftracePath,
                       .args = CheckCommand(bpftracePath, copy, dryRun, elf),
                       .captured = sys::Captured::kStderr,
                       .maxBytes = kMaxCheckMessageBytes,
                       .excess = sys::Excess::kDrop,
                       .killWithParent = true},
                      kCheckScriptWait);
  if (!dryRun) (void)::unlink(elf.c_str());
  const char* how = dryRun ? kDryRun : kEmitElf;
  if (!ran.ok()) {
    report.Error("script: cannot run bpftrace {} on it: {}", how, ran.error());
    return;
  }
  ReportCheck(ran.value(), copy, script.path, how, report);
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

ConfigCheck::ConfigCheck(const Options& options, FindingSink sink)
    : options_(options), report_(std::make_unique<CheckReport>(std::move(sink))) {}

ConfigCheck::~ConfigCheck() = default;

size_t ConfigCheck::Errors() const { return report_->errors(); }

// A file that cannot be read is only a warning, since set-up goes on without it too; one that
// does not decode is an error, since set-up would quietly drop what it says.
errors::Error ConfigCheck::Configuration(const config::Resolved& resolved) {
  CheckReport& report = *report_;
  const std::string& path = resolved.configPath;
  if (resolved.fileError.IsUnavailable()) {
    report.Warning("config: {}; the defaults and the command line apply", resolved.fileError);
    return {};
  }
  if (resolved.fileError) {
    report.Error("config: {}: {}", path, resolved.fileError);
    return {};
  }
  bool good = true;
  if (resolved.commonError) {
    report.Error("config: {}: {}", path, resolved.commonError);
    good = false;
  } else if (!resolved.logMaxBytes.ok()) {
    report.Error("config: {}: log.max_size: {}", path, resolved.logMaxBytes.error());
    good = false;
  }
  if (resolved.fileSettingsError) {
    report.Error("config: {}: {}", path, resolved.fileSettingsError);
  } else if (good) {
    report.Found("config: {}", path);
  }
  // Set-up goes on past what the file says in vain, and so does the check.
  for (const std::string& warning : resolved.warnings) report.Warning("{}", warning);
  return {};
}

errors::Error ConfigCheck::HttpServer(const config::Resolved&) {
  CheckWebConfig(options_.web.configFile, *report_);
  return {};
}

// Each script as set-up would start it: that it exists and reads, what its definitions serve,
// then the bpftrace that would run them and its own check of each.
errors::Error ConfigCheck::Scripts(const config::Resolved& resolved) {
  CheckReport& report = *report_;
  // A missing script is told where the script is.
  if (resolved.error && !resolved.error.IsNotFound()) {
    report.Error("config: {}: {}", resolved.configPath, resolved.error);
  }
  std::vector<std::optional<bpftrace::ScriptSource>> sources;
  for (const config::ScriptSettings& script : resolved.scripts) {
    if (script.path.empty()) {
      report.Error("{}", resolved.error);
      sources.emplace_back();
    } else {
      sources.push_back(CheckScript(script.path, report));
    }
    CheckDefinitions(script.path, script.varDefs, script.metrics, sources.back(), report);
    if (script.maxCpu) {
      report.Found("max_cpu: {} of one CPU, measured over {}s", script.maxCpu->written,
                   metrics::kCeilingWindow.count());
    }
  }
  const std::string& bpftracePath = resolved.settings.BpftracePath;
  const std::optional<bpftrace::Version> version = CheckBpftrace(bpftracePath, report);
  CheckTheHost(version, report);
  for (size_t i = 0; i < resolved.scripts.size() && version; ++i) {
    if (!sources[i]) continue;
    const config::ScriptSettings& script = resolved.scripts[i];
    CheckCompiles(bpftracePath, *sources[i], script.varDefs, script.metrics, *version, report);
  }
  return {};
}

}  // namespace kestrix::server
