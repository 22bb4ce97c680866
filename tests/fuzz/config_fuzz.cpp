// The two loaders of the configuration file on arbitrary file contents: the common half
// (logging, address, port, metrics path) decoded over the defaults, and the bpftrace settings
// picked out of the same file by the kind of each value.
//
// Promises checked: the common decoding is all or nothing (a failure leaves the record as it
// was); the settings loader reads the same text the same way twice.
#include <cstdint>
#include <string>

#include "config/config.hpp"
#include "config/config_file.hpp"
#include "discard_log.hpp"
#include "fuzz_input.hpp"
#include "internal/exporter/config.hpp"
#include "internal/exporter/config_decode.hpp"

namespace {

using namespace kestrix;

bool Same(const exporter::Config& a, const exporter::Config& b) {
  return a.Logging.Level == b.Logging.Level && a.Logging.LogPath == b.Logging.LogPath &&
         a.Logging.MaxSize == b.Logging.MaxSize && a.Logging.MaxAge == b.Logging.MaxAge &&
         a.Address == b.Address && a.Port == b.Port && a.MetricsPath == b.MetricsPath;
}

bool Same(const config::Settings& a, const config::Settings& b) {
  return config::FormatSettings(a) == config::FormatSettings(b);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::DiscardLevelledLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);

  const config::ConfigFile file = config::ParseConfigFile("kestrix.yaml", text);
  exporter::Config config = exporter::DefaultConfig();
  config.Port = 12345;  // a value the text may or may not replace
  const exporter::Config before = config;
  errors::Error err = file.error.IsInvalid() ? file.error : errors::Error();
  if (!err) err = exporter::DecodeConfig(file.document, config);
  if (err) {
    fuzz::Check(Same(config, before), "a failed decoding leaves the record as it was", text);
    fuzz::Check(!err.message().empty(), "a failed decoding says why", text);
  }

  errors::Result<config::Settings> first = config::LoadConfigFile(file);
  errors::Result<config::Settings> second =
      config::LoadConfigFile(config::ParseConfigFile("kestrix.yaml", text));
  fuzz::Check(first.ok() == second.ok(), "the settings load the same twice", text);
  if (first.ok()) {
    fuzz::Check(Same(first.value(), second.value()), "the settings read the same twice", text);
  } else {
    fuzz::Check(first.error().message() == second.error().message(),
                "the settings fail the same twice", text);
  }
  return 0;
}
