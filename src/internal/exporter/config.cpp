#include "internal/exporter/config.hpp"

#include "pkg/flags/command_line.hpp"

namespace kestrix::exporter {
namespace {

// The configuration file comes after the bpftrace settings in the help text.
constexpr int kConfigPlace = 200;

const bool kRegistered = [] {
  flags::Parser& parser = flags::CommandLine();
  parser.AddText({.place = kConfigPlace,
                  .name = "config",
                  .alias = 'c',
                  .help = "Configuration file",
                  .defaultText = kDefaultConfigPath},
                 ConfigFilePath());
  parser.Alias("help", 'h');
  return true;
}();

}  // namespace

const Config& DefaultConfig() {
  static const Config config;
  return config;
}

std::string& ConfigFilePath() {
  static std::string path;
  return path;
}

}  // namespace kestrix::exporter
