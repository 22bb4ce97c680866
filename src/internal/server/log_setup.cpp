#include "internal/server/log_setup.hpp"

#include <memory>

#include "formatter/formatter.hpp"
#include "pkg/logger/filerotator.hpp"
#include "pkg/logger/logger.hpp"

namespace kestrix::server {

errors::Error SetupLog(const config::Resolved& resolved) {
  const logger::Config& logging = resolved.common.Logging;
  const errors::Result<int64_t>& maxSize = resolved.logMaxBytes;
  if (!maxSize.ok()) {
    // Logging is still in its early state, so this goes to standard error.
    logger::Errorf("Parsing log size failed: {}", maxSize.error());
    return maxSize.error();
  }
  // A named pipe or a socket at the log path would otherwise be found out by the first entry,
  // and every entry after it would be lost to standard error.
  if (errors::Error err = logger::CheckLogPath(logging.LogPath)) {
    logger::Errorf("Log file refused: {}", err);
    return err;
  }
  logger::Init(logger::NewFileRotator(logging.LogPath, maxSize.value(), logging.MaxAge),
               std::make_unique<formatter::Formatter>(), logging.Level);
  return {};
}

}  // namespace kestrix::server
