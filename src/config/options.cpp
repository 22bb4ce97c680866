// The command-line options of the bpftrace settings. They come right after `help` in the help
// text, before the configuration file and rate limiting.
#include "config/config.hpp"
#include "pkg/flags/command_line.hpp"

namespace kestrix::config {
namespace {

constexpr int kBpftracePathPlace = 100;
constexpr int kScriptPathPlace = 101;
constexpr int kVarDefsPlace = 102;
constexpr int kInsecurePlace = 103;

TextOption& bpftracePath() {
  static TextOption option;
  return option;
}
TextOption& scriptPath() {
  static TextOption option;
  return option;
}
TextOption& varDefs() {
  static TextOption option;
  return option;
}
bool& insecure() {
  static bool on = false;
  return on;
}

const bool kRegistered = [] {
  flags::Parser& parser = flags::CommandLine();
  parser.AddText({.place = kBpftracePathPlace,
                  .name = "bpftrace.path",
                  .help = "Path to bpftrace executable",
                  .defaultText = "/usr/bin/bpftrace"},
                 bpftracePath().value, &bpftracePath().given);
  parser.AddText({.place = kScriptPathPlace,
                  .name = "script.path",
                  .help = "Path to bpftrace script",
                  .defaultText = ""},
                 scriptPath().value, &scriptPath().given);
  parser.AddText({.place = kVarDefsPlace,
                  .name = "var.defs",
                  .help = "Variable definitions (comma-separated, e.g. "
                          "\"http_latency:hist,error_count:counter\")",
                  .defaultText = ""},
                 varDefs().value, &varDefs().given);
  parser.AddSwitch({.place = kInsecurePlace,
                    .name = "insecure",
                    .help = "Ignore server certificate if using https, Default: false."},
                   insecure());
  return true;
}();

}  // namespace

const TextOption& BpftracePathOption() { return bpftracePath(); }
const TextOption& ScriptPathOption() { return scriptPath(); }
const TextOption& VarDefsOption() { return varDefs(); }
bool InsecureOption() { return insecure(); }

}  // namespace kestrix::config
