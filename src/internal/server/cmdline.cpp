// The command-line steps of set-up: reading the options, and letting their values override
// the bpftrace settings that the configuration file gave.
#include "config/config.hpp"
#include "config/override.hpp"
#include "internal/exporter/config.hpp"
#include "internal/server/server.hpp"
#include "pkg/flags/command_line.hpp"
#include "pkg/logger/logger.hpp"

namespace kestrix::server {

errors::Error Server::parse() {
  // Help and command-line errors end the process here, before anything else is set up.
  flags::CommandLine().ParseOrExit(flags::ProcessArguments());

  if (config::InsecureOption()) {
    logger::Warn("Insecure mode enabled, this is not recommended for production use.");
  }
  std::string& path = exporter::ConfigFilePath();
  if (path.empty()) {
    path = exporter::kDefaultConfigPath;
    logger::Warnf("Config file path is empty, using default: {}", path);
  }
  return {};
}

void Server::setupCmdArg() {
  logger::Infof(
      "Current config before command line override - BpftracePath: {}, ScriptPath: {}, "
      "VarDefs: {}",
      ExporterConfig.BpftracePath, ExporterConfig.ScriptPath, ExporterConfig.VarDefs);

  // A value the command line gave wins over the file; a mere default only fills a gap.
  if (const config::TextOption& option = config::BpftracePathOption();
      config::Overrides(option, ExporterConfig.BpftracePath)) {
    logger::Infof("Using command-line parameter to override BpftracePath: {}", option.value);
    ExporterConfig.BpftracePath = option.value;
  }
  if (const config::TextOption& option = config::ScriptPathOption();
      config::Overrides(option, ExporterConfig.ScriptPath)) {
    logger::Infof("Using command-line parameter to override ScriptPath: {}", option.value);
    ExporterConfig.ScriptPath = option.value;
  }
  if (const config::TextOption& option = config::VarDefsOption();
      config::Overrides(option, ExporterConfig.VarDefs)) {
    logger::Infof("Using command-line parameter to override VarDefs: {}", option.value);
    ExporterConfig.VarDefs = option.value;
  }

  logger::Infof("Final config - BpftracePath: {}, ScriptPath: {}, VarDefs: {}",
                ExporterConfig.BpftracePath, ExporterConfig.ScriptPath, ExporterConfig.VarDefs);
}

}  // namespace kestrix::server
