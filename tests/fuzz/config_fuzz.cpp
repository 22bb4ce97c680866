// The two loaders of the configuration file on arbitrary file contents: the common half
// (logging, address, port, metrics path) decoded over the defaults, and the bpftrace settings
// picked out of the same file by the kind of each value.
//
// Promises checked: the common decoding is all or nothing (a failure leaves the record as it
// was); the settings loader reads the same text the same way twice.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "config/config.hpp"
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

// The settings loader reads a file by its path: the input goes into an in-memory file.
int g_file = -1;
std::string g_path;

errors::Result<config::Settings> LoadSettings(std::string_view text) {
  if (::ftruncate(g_file, 0) != 0 ||
      ::pwrite(g_file, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    __builtin_trap();
  }
  return config::LoadConfigFile(g_path);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::DiscardLevelledLog();
  g_file = ::memfd_create("kestrix.yaml", MFD_CLOEXEC);
  if (g_file < 0) __builtin_trap();
  g_path = "/proc/self/fd/" + std::to_string(g_file);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);

  exporter::Config config = exporter::DefaultConfig();
  config.Port = 12345;  // a value the text may or may not replace
  const exporter::Config before = config;
  if (errors::Error err = exporter::DecodeConfig(text, config)) {
    fuzz::Check(Same(config, before), "a failed decoding leaves the record as it was", text);
    fuzz::Check(!err.message().empty(), "a failed decoding says why", text);
  }

  errors::Result<config::Settings> first = LoadSettings(text);
  errors::Result<config::Settings> second = LoadSettings(text);
  fuzz::Check(first.ok() == second.ok(), "the settings load the same twice", text);
  if (first.ok()) {
    fuzz::Check(Same(first.value(), second.value()), "the settings read the same twice", text);
  } else {
    fuzz::Check(first.error().message() == second.error().message(),
                "the settings fail the same twice", text);
  }
  return 0;
}
