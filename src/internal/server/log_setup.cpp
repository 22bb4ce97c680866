// The set-up step that moves the levelled logger from standard error to the rotating log file.
#include "formatter/formatter.hpp"
#include "internal/server/server.hpp"
#include "pkg/logger/bytesize.hpp"
#include "pkg/logger/filerotator.hpp"
#include "pkg/logger/logger.hpp"

namespace kestrix::server {

errors::Error Server::setupLog() {
  const logger::Config& logging = CommonConfig.Logging;
  errors::Result<int64_t> maxSize = logger::ParseByteSize(logging.MaxSize);
  if (!maxSize.ok()) {
    // Logging is still in its early state, so this goes to standard error.
    logger::Errorf("Parsing log size failed: {}", maxSize.error());
    return maxSize.error();
  }
  // A path that cannot be written is not found out here but at the first entry.
  logger::Init(logger::NewFileRotator(logging.LogPath, maxSize.value(), logging.MaxAge),
               std::make_unique<formatter::Formatter>(), logging.Level);
  return {};
}

}  // namespace kestrix::server
