// The set-up step that moves the levelled logger from standard error to the rotating log file.
//
//   if (errors::Error err = SetupLog(common.Logging)) return err;
//
// Runs once, on the main thread, before any other thread exists.
#pragma once

#include "pkg/errors/error.hpp"
#include "pkg/logger/config.hpp"

namespace kestrix::server {

// Parses the size limit (failing, after "Parsing log size failed: ..." at error, when it does
// not parse), refuses a log path where something other than a log file can be found (failing,
// after "Log file refused: log file <path>: is a named pipe, not a regular file or a character
// device" at error; see logger::CheckLogPath), then switches the levelled logger to a rotating
// file at the configured path with the log line format, at the configured level. A path that
// cannot be written is not found out here but at the first entry.
errors::Error SetupLog(const logger::Config& logging);

}  // namespace kestrix::server
