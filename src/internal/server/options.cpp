/*
 * Gathers the command-line options of several packages into one Options value by calling each
 * package's own registration function, with the server's own three options placed among them.
 */
#include "internal/server/options.hpp"

namespace kestrix::server {

void AddOptions(flags::Parser& parser, Options& options) {
  config::AddOptions(parser, options.bpftrace);
  exporter::AddOptions(parser, options.file);
  // Beside --config, whose file it checks.
  parser.AddSwitch({.name = "config.check",
                    .help = "Check the configuration and the script, print what was found, and "
                            "exit without serving."},
                   options.configCheck);
  // Only sets a flag here, as --config.check does; acting on it is left to whoever reads Options
  // after the parse.
  parser.AddSwitch({.name = "config.dashboard",
                    .help = "Print a Grafana dashboard (JSON) for the configuration and its "
                            "scripts, and exit without serving."},
                   options.configDashboard);
  AddRateLimitOptions(parser, options.rateLimit);
  AddWebOptions(parser, options.web);
  // Bound to a string that starts out empty, so leaving the option out means the same as giving an
  // empty user.
  parser.AddText({.name = "bpftrace.user",
                  .help = "User that bpftrace runs as, with only the capabilities it needs "
                          "(bpftrace 0.25 and later). Empty runs it as root."},
                 options.bpftraceUser);
}

}  // namespace kestrix::server
