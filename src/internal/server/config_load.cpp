/*
 * Reports an already resolved configuration to the log, reading it without changing it and
 * returning nothing for the caller to act on.
 */
#include "internal/server/config_load.hpp"

#include "pkg/logger/logger.hpp"

namespace kestrix::server {

void LogCommonConfig(const config::Resolved& resolved) {
  // Must come before the next test, which would call this same error a parse failure.
  if (resolved.fileError.IsUnavailable()) {
    logger::Errorf("Failed to read config file: {}", resolved.fileError);
    logger::Info("Use default config");
    return;
  }
  // fileError hides commonError, so at most one failure is logged.
  if (errors::Error err = resolved.fileError ? resolved.fileError : resolved.commonError) {
    logger::Errorf("Failed to parse config file: {}", err);
    logger::Info("Use default config");
    return;
  }
  logger::Infof("Loaded config file from: {}", resolved.configPath);
}

void LogConfigWarnings(const config::Resolved& resolved) {
  for (const std::string& warning : resolved.warnings) logger::Warnf("{}", warning);
}

}  // namespace kestrix::server
