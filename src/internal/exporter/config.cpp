/*
 * Supplies the common defaults as one shared constant and binds the configuration-file option to a
 * caller's field.
 */
#include "internal/exporter/config.hpp"

namespace kestrix::exporter {

const Config& DefaultConfig() {
  // Built on the first call, once even with several threads.
  static const Config config;
  return config;
}

void AddOptions(flags::Parser& parser, Options& options) {
  parser.AddText({.name = "config",
                  .alias = 'c',
                  .help = "Configuration file",
                  .defaultText = kDefaultConfigPath},
                 options.configPath);
  parser.Alias("help", 'h');
}

}  // namespace kestrix::exporter
