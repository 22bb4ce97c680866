// Where the levelled logger's entries go before logging is configured (standard error), and
// `LogOutput`, which prints a text both to standard output and to the levelled logger.
// Safe to use from any thread.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "pkg/logger/entry.hpp"
#include "pkg/logger/logger.hpp"

namespace kestrix::logger {

// Writes each entry to standard error in one write call.
class StderrOutput : public Output {
 public:
  errors::Error Write(std::string_view bytes) override;
};

// Writes `bytes` to a descriptor in full, retrying short writes and interrupted calls.
errors::Error WriteAll(int fd, std::string_view bytes);

// Writes the formatted text to standard output exactly as it is (no line feed is added, a
// failed write is ignored), then logs the same text at info.
template <typename... Args>
void LogOutput(Fmt<Args...> f, Args&&... args) {
  std::string text = fmt::format(f.text, std::forward<Args>(args)...);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  Logger& log = Default();
  if (log.Enabled(Level::kInfo)) log.Write(Level::kInfo, text, {}, f.where);
}

}  // namespace kestrix::logger
