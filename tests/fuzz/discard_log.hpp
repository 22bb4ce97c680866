// Points the levelled logger, at debug level and in the log file's line format, at an output
// that drops every entry: the code under test logs as it does in the program (so the formatter
// is fuzzed along with it), and nothing is written anywhere.
//
// Called once, from LLVMFuzzerInitialize.
#pragma once

#include <memory>
#include <string_view>

#include "formatter/formatter.hpp"
#include "pkg/logger/logger.hpp"

namespace kestrix::fuzz {

class DiscardOutput : public logger::Output {
 public:
  errors::Error Write(std::string_view bytes) override {
    // Every entry is one line in the file: it ends with a line feed.
    if (bytes.empty() || bytes.back() != '\n') __builtin_trap();
    return {};
  }
};

inline void DiscardLevelledLog() {
  logger::Logger& log = logger::Default();
  log.SetFormatter(std::make_unique<formatter::Formatter>());
  log.SetReportCaller(true);
  log.SetOutput(std::make_unique<DiscardOutput>());
  log.SetLevel(logger::Level::kDebug);
}

}  // namespace kestrix::fuzz
