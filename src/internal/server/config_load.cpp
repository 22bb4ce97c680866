#include "internal/server/config_load.hpp"

#include "internal/exporter/config_decode.hpp"
#include "pkg/logger/logger.hpp"

namespace kestrix::server {

exporter::Config LoadCommonConfig(const config::ConfigFile& file) {
  // A missing or malformed file is not fatal: the program runs on its defaults.
  exporter::Config common = exporter::DefaultConfig();
  if (file.error.IsUnavailable()) {
    logger::Errorf("Failed to read config file: {}", file.error);
    logger::Info("Use default config");
    return common;
  }
  errors::Error err = file.error;
  if (!err) err = exporter::DecodeConfig(file.document, common);
  if (err) {
    logger::Errorf("Failed to parse config file: {}", err);
    logger::Info("Use default config");
    return exporter::DefaultConfig();
  }
  logger::Infof("Loaded config file from: {}", file.path);
  return common;
}

}  // namespace kestrix::server
