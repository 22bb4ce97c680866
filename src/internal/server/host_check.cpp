/*
 * Passes an optional bpftrace version to the host check as an option, and separately logs a list
 * of findings by status.
 */
#include "internal/server/host_check.hpp"

#include "pkg/logger/logger.hpp"

namespace kestrix::server {

std::vector<hostcheck::Finding> CheckHost(const std::optional<bpftrace::Version>& version) {
  hostcheck::Options options;
  // Without a version, options.bpftrace keeps its default and the check still runs.
  if (version) {
    options.bpftrace = hostcheck::BpftraceVersion{version->major, version->minor, version->text};
  }
  return hostcheck::Check(options);
}

void LogHost(const std::vector<hostcheck::Finding>& found) {
  // An empty list logs nothing.
  for (const hostcheck::Finding& f : found) {
    if (f.status == hostcheck::Status::kOk) {
      logger::Infof("Host: {}", f.Line());
    } else {
      logger::Warnf("Host: {}", f.Line());
    }
  }
}

}  // namespace kestrix::server
