#include "internal/server/options.hpp"

namespace kestrix::server {

void AddOptions(flags::Parser& parser, Options& options) {
  config::AddOptions(parser, options.bpftrace);
  exporter::AddOptions(parser, options.file);
  AddRateLimitOptions(parser, options.rateLimit);
  AddWebOptions(parser, options.web);
}

}  // namespace kestrix::server
