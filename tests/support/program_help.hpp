// The program's help text, as `kestrix --help` prints it on standard error: the one copy the
// tests of the option parser, of the option table and of the running program compare against.
#pragma once

namespace kestrix::testing {

// Every help text starts in one column, two spaces after the widest entry.
inline constexpr const char* kProgramHelp =
    "usage: kestrix [<flags>]\n"
    "\n"
    "Flags:\n"
    "  -h, --help                                     Show context-sensitive help (also try "
    "--help-long and --help-man).\n"
    "      --bpftrace.path=\"/usr/bin/bpftrace\"        Path to bpftrace executable\n"
    "      --script.path=\"\"                           Path to bpftrace script\n"
    "      --var.defs=\"\"                              Variable definitions (comma-separated, "
    "e.g. \"http_latency:hist,error_count:counter\")\n"
    "      --insecure                                 Ignore server certificate if using https, "
    "Default: false.\n"
    "  -c, --config=\"/etc/orv-exporter/kestrix.yaml\"  Configuration file\n"
    "      --rate_limit_interval=1s                   rate limit interval\n"
    "      --rate_limit_size=100                      rate limit size\n"
    "      --use_ratelimit                            use rate limit\n";

}  // namespace kestrix::testing
