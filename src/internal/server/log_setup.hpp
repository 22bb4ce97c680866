// The set-up step that moves the levelled logger from standard error to the rotating log file.
//
//   if (errors::Error err = SetupLog(resolved)) return err;
//
// Runs once, on the main thread, before any other thread exists.
#pragma once

#include "config/resolve.hpp"
#include "pkg/errors/error.hpp"

namespace kestrix::server {

// Fails, after "Parsing log size failed: ..." at error, when the size limit is not a size;
// refuses a log path where something other than a log file can be found (failing, after "Log
// file refused: log file <path>: is a named pipe, not a regular file or a character device" at
// error; see logger::CheckLogPath); then switches the levelled logger to a rotating file at the
// configured path with the log line format, at the configured level. A path that cannot be
// written is not found out here but at the first entry.
errors::Error SetupLog(const config::Resolved& resolved);

}  // namespace kestrix::server
