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
    "      --bpftrace.attach-timeout=60s              Maximum time bpftrace may take to report its "
    "attached probes when it starts; a bpftrace that takes longer is ended.\n"
    "      --script.path=\"\"                           Path to bpftrace script\n"
    "      --var.defs=\"\"                              Variable definitions (comma-separated, "
    "e.g. \"http_latency:hist,error_count:counter\")\n"
    "      --insecure                                 Ignore server certificate if using https, "
    "Default: false.\n"
    "  -c, --config=\"/etc/orv-exporter/kestrix.yaml\"  Configuration file\n"
    "      --config.check                             Check the configuration and the script, "
    "print "
    "what was found, and exit without serving.\n"
    "      --config.dashboard                         Print a Grafana dashboard (JSON) for the "
    "configuration and its scripts, and exit without serving.\n"
    "      --rate_limit_interval=1s                   rate limit interval\n"
    "      --rate_limit_size=100                      rate limit size\n"
    "      --use_ratelimit                            use rate limit\n"
    "      --web.config.file=\"\"                       Path to a web configuration file that "
    "enables TLS or basic authentication\n"
    "      --web.max-requests=40                      Maximum number of parallel scrape requests. "
    "Use 0 to disable.\n"
    "      --web.max-connections=2048                 Maximum number of open connections; more are "
    "closed at once. Use 0 to disable.\n"
    "      --web.read-timeout=10s                     Maximum time to read one whole request. Use "
    "0 to disable.\n"
    "      --web.idle-timeout=2m                      Maximum time a kept-alive connection waits "
    "for its next request. Use 0 to disable.\n"
    "      --web.write-timeout=30s                    Maximum time a reply may make no progress "
    "before its connection is dropped. Use 0 to disable.\n"
    "      --web.timeout-offset=0.5s                  Offset to subtract from the timeout a "
    "Prometheus scrape gives, to leave time for the reply.\n"
    "      --web.offer-zstd                           Answer with zstd compression when the "
    "scraper prefers it.\n"
    "      --web.enable-openmetrics                   Serve OpenMetrics 1.0.0 to scrapers that ask "
    "for it, with the start time of counters and histograms.\n"
    "      --web.enable-exporter-metrics              Also serve kestrix's own metrics: its "
    "process, its bpftrace child and its collections.\n"
    "      --web.enable-lifecycle                     Enable reloading the configuration via "
    "HTTP (POST or PUT /-/reload).\n"
    "      --web.user=\"nobody\"                        User that serves HTTP when kestrix "
    "starts as root: it runs apart from bpftrace, without privileges. Empty keeps one root "
    "process.\n"
    "      --bpftrace.user=\"\"                         User that bpftrace runs as, with only the "
    "capabilities it needs (bpftrace 0.25 and later). Empty runs it as root.\n";

}  // namespace kestrix::testing
