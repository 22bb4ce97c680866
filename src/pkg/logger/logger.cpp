/*
 * Holds the process-wide logger behind the free logging functions, and its start-up configuration.
 * One mutex covers formatting, output and the replacement of either, so an entry is formatted and
 * written with one consistent set. The threshold is atomic instead and is tested by callers before
 * Write. A failed output write is reported on standard error and the entry is not retried.
 */
#include "pkg/logger/logger.hpp"

#include <unistd.h>

#include "pkg/logger/output.hpp"
#include "pkg/logger/text_format.hpp"

namespace kestrix::logger {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
  }
  return "unknown";
}

Logger::Logger()
    : threshold_(static_cast<int32_t>(Level::kInfo)),
      output_(std::make_unique<StderrOutput>()),
      formatter_(std::make_unique<TextFormatter>()) {}

void Logger::SetOutput(std::unique_ptr<Output> output) {
  sync::MutexLock lock(mu_);
  output_ = std::move(output);
}

void Logger::SetFormatter(std::unique_ptr<EntryFormatter> formatter) {
  sync::MutexLock lock(mu_);
  formatter_ = std::move(formatter);
}

void Logger::SetReportCaller(bool on) {
  sync::MutexLock lock(mu_);
  reportCaller_ = on;
}

void Logger::Write(Level level, std::string_view message, std::span<const Field> fields,
                   const std::source_location& where) {
  // The time is taken before the lock, so entries from competing threads can reach the output
  // slightly out of time order.
  Entry entry{.time = std::chrono::system_clock::now(),
              .level = level,
              .message = message,
              .fields = fields,
              .reportCaller = false,
              .caller = std::nullopt};
  sync::MutexLock lock(mu_);
  // The flag is guarded by the mutex, so the caller is filled in only once the lock is held.
  if (reportCaller_) {
    entry.reportCaller = true;
    entry.caller = Caller{where.file_name(), where.line()};
  }
  std::string bytes = formatter_->Format(entry);
  if (errors::Error err = output_->Write(bytes)) {
    // The entry is lost; say so on standard error in one write, and go on.
    (void)WriteAll(STDERR_FILENO, fmt::format("Failed to write to log, {}\n", err.message()));
  }
}

Logger& Default() {
  static Logger logger;
  return logger;
}

void InitDefaultLog() {
  Logger& log = Default();
  log.SetLevel(Level::kInfo);
  log.SetFormatter(std::make_unique<TextFormatter>());
}

void Init(std::unique_ptr<FileRotator> rotator, std::unique_ptr<EntryFormatter> lineFormat,
          std::string_view level) {
  Logger& log = Default();
  // A rotator needs a non-null `lineFormat` with it, since Write calls the formatter unchecked.
  if (rotator) {
    log.SetReportCaller(true);
    log.SetFormatter(std::move(lineFormat));
    log.SetOutput(std::move(rotator));
  }

  std::string name(level);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (name == "debug") {
    log.SetLevel(Level::kDebug);
  } else if (name == "info") {
    log.SetLevel(Level::kInfo);
  } else if (name == "warn") {
    log.SetLevel(Level::kWarning);
  } else {
    // The level is set before the warnings so that they pass the threshold; "warning" also lands
    // here, as only "warn" matches.
    log.SetLevel(Level::kWarning);
    Warnf("unknown log level: {}, use default level: warn", name);
    Warn("support level is [debug,info,warn]");
  }
}

}  // namespace kestrix::logger
