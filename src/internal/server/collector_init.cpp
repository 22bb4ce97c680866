#include "internal/server/collector_init.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "pkg/logger/logger.hpp"
#include "pkg/sys/file_access.hpp"

namespace kestrix::server {
namespace {

// How the log names the bpftrace collector's type: its package and name.
constexpr const char* kCollectorTypeName = "*metrics.Kestrix";

}  // namespace

errors::Error CheckScriptExists(const std::string& path) {
  // Only a path that does not exist stops here; any other trouble (permission denied, ...) is
  // left for bpftrace to report.
  struct stat st {};
  if (sys::ConfiguredFiles().Stat(path, st) == ENOENT) {
    return errors::Errorf("script file does not exist: {}", path);
  }
  return {};
}

errors::Error InitializeKestrix(const exporter::Registry& collectors, metrics::Scripts& scripts,
                                const config::Resolved& resolved) {
  const config::Settings& settings = resolved.settings;
  logger::Infof("Checking bpftrace configuration - BpftracePath: {}, ScriptPath: {}",
                settings.BpftracePath, settings.ScriptPath);
  if (!resolved.scriptList && settings.ScriptPath.empty()) {
    logger::Warn("Script path is empty, checking config file...");
  }
  if (resolved.error.IsNotFound()) return resolved.error;
  if (resolved.error) return errors::Errorf("failed to initialize Kestrix: {}", resolved.error);

  // The collectors start only when they are among those that the metrics path serves; a
  // collector nobody gathers would start bpftrace for nothing.
  bool registered = false;
  for (const exporter::Metric* metric : collectors.GetMetrics()) {
    if (metric == &scripts) registered = true;
  }
  if (!registered) return errors::Errorf("no Kestrix found in registered metrics");
  logger::Infof("Found Kestrix metric: {}", kCollectorTypeName);
  for (const config::ScriptSettings& script : resolved.scripts) {
    logger::Infof("Initializing Kestrix with script: {}", script.path);
    if (errors::Error err = CheckScriptExists(script.path)) return err;
  }

  if (errors::Error err =
          scripts.Start(settings.BpftracePath, resolved.scripts, resolved.attachTimeout)) {
    return errors::Errorf("failed to initialize Kestrix: {}", err);
  }
  logger::Info("Kestrix initialized successfully");
  return {};
}

}  // namespace kestrix::server
