/*
 * Fills the options from the program's arguments and, once the settings are resolved, logs how the
 * bpftrace settings came about. Only parsing changes anything; the two log functions read what it
 * left in the options and what was resolved from them. They decide no override themselves.
 */
#include "internal/server/command_line.hpp"

#include "config/override.hpp"
#include "internal/exporter/config.hpp"
#include "pkg/logger/logger.hpp"

namespace kestrix::server {

std::optional<int> ParseCommandLine(flags::Parser& parser, std::span<const std::string> args,
                                    Options& options) {
  // Help and command-line errors end the program here, before anything else is set up.
  if (std::optional<int> status = parser.ParseOrReport(args)) return status;

  if (options.bpftrace.insecure) {
    logger::Warn("Insecure mode enabled, this is not recommended for production use.");
  }
  // A reference, so the default path is written back into `options` for later readers.
  std::string& path = options.file.configPath;
  if (path.empty()) {
    path = exporter::kDefaultConfigPath;
    logger::Warnf("Config file path is empty, using default: {}", path);
  }
  // None means set-up goes on. A status of 0 still ends the program, so callers test whether there
  // is a status, not its value.
  return std::nullopt;
}

void LogSettingsOfTheFile(const config::Resolved& resolved) {
  if (resolved.fileSettingsError) {
    logger::Warnf("Failed to load config file for BPFTrace settings: {}",
                  resolved.fileSettingsError);
    logger::Info("Using default or command-line settings");
    // Stops before the lines below, which would report a load that failed.
    return;
  }
  const config::Settings& file = resolved.file;
  logger::Infof("Loaded settings from config file: BpftracePath={}, ScriptPath={}, VarDefs={}",
                file.BpftracePath, file.ScriptPath, file.VarDefs);
  logger::Infof("Successfully loaded BPFTrace settings from config file: {}",
                config::FormatSettings(file));
}

void LogCommandLine(const config::Options& options, const config::Resolved& resolved) {
  const config::Settings& before = resolved.file;
  logger::Infof(
      "Current config before command line override - BpftracePath: {}, ScriptPath: {}, "
      "VarDefs: {}",
      before.BpftracePath, before.ScriptPath, before.VarDefs);
  // A value the command line gave wins over the file; a mere default only fills a gap.
  for (const std::string& name : resolved.overridden) {
    // Any name but the first two falls through to VarDefs: another overridable setting needs its
    // own branch, or its line would show the VarDefs value.
    const std::string& value = name == "BpftracePath" ? options.bpftracePath.value
                               : name == "ScriptPath" ? options.scriptPath.value
                                                      : options.varDefs.value;
    logger::Infof("Using command-line parameter to override {}: {}", name, value);
  }
  const config::Settings& after = resolved.settings;
  logger::Infof("Final config - BpftracePath: {}, ScriptPath: {}, VarDefs: {}", after.BpftracePath,
                after.ScriptPath, after.VarDefs);
}

}  // namespace kestrix::server
