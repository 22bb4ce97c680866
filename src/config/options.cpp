/*
 * Binds the bpftrace flags to an Options, so that parsing stores each value and, for all but the
 * switch, whether it was given, which Resolve needs to rank the command line against the
 * configuration file.
 */
#include "config/options.hpp"

#include <fmt/format.h>

namespace kestrix::config {

void AddOptions(flags::Parser& parser, Options& options) {
  parser.AddText({.name = "bpftrace.path",
                  .help = "Path to bpftrace executable",
                  .defaultText = "/usr/bin/bpftrace"},
                 options.bpftracePath.value, &options.bpftracePath.given);
  // Built from the constant, the text "60s" stays equal to the initial values in Options and
  // Resolved. Resolve later refuses 0 or less and rounds 1500us up to 2ms.
  parser.AddDuration({.name = "bpftrace.attach-timeout",
                      .help = "Maximum time bpftrace may take to report its attached probes when "
                              "it starts; a bpftrace that takes longer is ended.",
                      .defaultText = fmt::format("{}s", kDefaultAttachTimeout.count())},
                     options.attachTimeout.value, &options.attachTimeout.given);
  parser.AddText({.name = "script.path", .help = "Path to bpftrace script", .defaultText = ""},
                 options.scriptPath.value, &options.scriptPath.given);
  parser.AddText({.name = "var.defs",
                  .help = "Variable definitions (comma-separated, e.g. "
                          "\"http_latency:hist,error_count:counter\")",
                  .defaultText = ""},
                 options.varDefs.value, &options.varDefs.given);
  // No given mark is kept, so an explicit false looks the same as an absent switch.
  parser.AddSwitch(
      {.name = "insecure", .help = "Ignore server certificate if using https, Default: false."},
      options.insecure);
}

}  // namespace kestrix::config
