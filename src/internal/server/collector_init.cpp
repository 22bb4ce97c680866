#include "internal/server/collector_init.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "config/metric_settings.hpp"
#include "pkg/logger/logger.hpp"

namespace kestrix::server {
namespace {

// How the log names the bpftrace collector's type: its package and name.
constexpr const char* kCollectorTypeName = "*metrics.Kestrix";

}  // namespace

errors::Error InitializeKestrix(const exporter::Registry& collectors, metrics::Kestrix& kestrix,
                                config::Settings& settings, const config::ConfigFile& file) {
  logger::Infof("Checking bpftrace configuration - BpftracePath: {}, ScriptPath: {}",
                settings.BpftracePath, settings.ScriptPath);
  if (settings.ScriptPath.empty()) {
    logger::Warn("Script path is empty, checking config file...");
    // The same reading of the file as the settings' own; a file that cannot be read or decoded,
    // and a script path that is absent, not a string or empty, are passed over in silence.
    errors::Result<config::Settings> fromFile = config::DecodeSettings(file);
    if (fromFile.ok() && !fromFile.value().ScriptPath.empty()) {
      settings.ScriptPath = fromFile.value().ScriptPath;
      logger::Infof("Found script_path in config file: {}", settings.ScriptPath);
    }
  }
  if (settings.ScriptPath.empty()) {
    return errors::Errorf(
        "script path is required, provide it via --script.path flag or script_path in config "
        "file");
  }

  // The collector is initialised only when it is one of the collectors that the metrics path
  // serves; a collector nobody gathers would start bpftrace for nothing.
  bool registered = false;
  for (const exporter::Metric* metric : collectors.GetMetrics()) {
    if (metric == &kestrix) registered = true;
  }
  if (!registered) return errors::Errorf("no Kestrix found in registered metrics");
  logger::Infof("Found Kestrix metric: {}", kCollectorTypeName);
  logger::Infof("Initializing Kestrix with script: {}", settings.ScriptPath);

  // Only a path that does not exist stops here; any other trouble (permission denied, ...) is
  // left for bpftrace to report.
  struct stat st {};
  if (::stat(settings.ScriptPath.c_str(), &st) != 0 && errno == ENOENT) {
    return errors::Errorf("script file does not exist: {}", settings.ScriptPath);
  }

  errors::Result<std::vector<config::MetricSetting>> metrics = config::DecodeMetricSettings(file);
  if (!metrics.ok()) return errors::Errorf("failed to initialize Kestrix: {}", metrics.error());
  if (errors::Error err = kestrix.Initialize(settings.BpftracePath, settings.ScriptPath,
                                             settings.VarDefs, metrics.value())) {
    return errors::Errorf("failed to initialize Kestrix: {}", err);
  }
  logger::Info("Kestrix initialized successfully");
  return {};
}

}  // namespace kestrix::server
