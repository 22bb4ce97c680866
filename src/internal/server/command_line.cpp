#include "internal/server/command_line.hpp"

#include "config/override.hpp"
#include "internal/exporter/config.hpp"
#include "pkg/logger/logger.hpp"

namespace kestrix::server {

void ParseCommandLine(flags::Parser& parser, std::span<const std::string> args, Options& options) {
  // Help and command-line errors end the process here, before anything else is set up.
  parser.ParseOrExit(args);

  if (options.bpftrace.insecure) {
    logger::Warn("Insecure mode enabled, this is not recommended for production use.");
  }
  std::string& path = options.file.configPath;
  if (path.empty()) {
    path = exporter::kDefaultConfigPath;
    logger::Warnf("Config file path is empty, using default: {}", path);
  }
}

void ApplyCommandLine(const config::Options& options, config::Settings& settings) {
  logger::Infof(
      "Current config before command line override - BpftracePath: {}, ScriptPath: {}, "
      "VarDefs: {}",
      settings.BpftracePath, settings.ScriptPath, settings.VarDefs);

  // A value the command line gave wins over the file; a mere default only fills a gap.
  if (config::Overrides(options.bpftracePath, settings.BpftracePath)) {
    logger::Infof("Using command-line parameter to override BpftracePath: {}",
                  options.bpftracePath.value);
    settings.BpftracePath = options.bpftracePath.value;
  }
  if (config::Overrides(options.scriptPath, settings.ScriptPath)) {
    logger::Infof("Using command-line parameter to override ScriptPath: {}",
                  options.scriptPath.value);
    settings.ScriptPath = options.scriptPath.value;
  }
  if (config::Overrides(options.varDefs, settings.VarDefs)) {
    logger::Infof("Using command-line parameter to override VarDefs: {}", options.varDefs.value);
    settings.VarDefs = options.varDefs.value;
  }

  logger::Infof("Final config - BpftracePath: {}, ScriptPath: {}, VarDefs: {}",
                settings.BpftracePath, settings.ScriptPath, settings.VarDefs);
}

}  // namespace kestrix::server
