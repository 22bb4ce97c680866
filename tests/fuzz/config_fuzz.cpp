// The two loaders of the configuration file on arbitrary file contents: the common half
// (logging, address, port, metrics path) decoded over the defaults, and the bpftrace settings
// picked out of the same file by the kind of each value.
//
// Promises checked: the common decoding is all or nothing (a failure leaves the record as it
// was); the settings loader reads the same text the same way twice.
#include <cstdint>
#include <string>

#include "config/common.hpp"
#include "config/config.hpp"
#include "config/config_file.hpp"
#include "config/resolve.hpp"
#include "discard_log.hpp"
#include "fuzz_input.hpp"
#include "internal/exporter/config.hpp"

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
  if (!err) err = config::DecodeCommon(file.document, config);
  if (err) {
    fuzz::Check(Same(config, before), "a failed decoding leaves the record as it was", text);
    fuzz::Check(!err.message().empty(), "a failed decoding says why", text);
  }

  const config::Resolved first = config::Resolve({}, file);
  const config::Resolved second =
      config::Resolve({}, config::ParseConfigFile("kestrix.yaml", text));
  fuzz::Check(first.fileSettingsError.message() == second.fileSettingsError.message() &&
                  first.error.message() == second.error.message(),
              "the settings resolve the same twice", text);
  fuzz::Check(Same(first.settings, second.settings), "the settings read the same twice", text);
  fuzz::Check(first.scripts == second.scripts, "the scripts read the same twice", text);
  return 0;
}
