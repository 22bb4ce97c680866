// Loading the common configuration from the configuration file over the defaults.
#include "config/read_file.hpp"
#include "internal/exporter/config.hpp"
#include "internal/exporter/config_decode.hpp"
#include "internal/server/server.hpp"
#include "pkg/logger/logger.hpp"

namespace kestrix::server {

errors::Error Server::loadConfig() {
  // A missing or malformed file is not fatal: the program runs on its defaults.
  const std::string& path = exporter::ConfigFilePath();
  errors::Result<std::string> contents = config::ReadFile(path);
  if (!contents.ok()) {
    logger::Errorf("Failed to read config file: {}", contents.error());
    logger::Info("Use default config");
    return {};
  }
  if (errors::Error err = exporter::DecodeConfig(contents.value(), CommonConfig)) {
    logger::Errorf("Failed to parse config file: {}", err);
    logger::Info("Use default config");
    return {};
  }
  logger::Infof("Loaded config file from: {}", path);
  return {};
}

}  // namespace kestrix::server
