// The levelled logger: one process-wide logger with a threshold, a formatter and an output.
//
//   logger::Infof("Loading BPFTrace configuration from {}...", path);
//   logger::Warn("Script path is empty, checking config file...");
//   logger::WithFields({{"method", method}, {"path", path}, {"error", err}})
//       .Error("Failed to encode healthz response");
//
// An entry below the threshold is dropped before its message is built. Formatting and writing
// happen under one mutex, so entries never interleave and the output sees one write at a time.
// Safe to use from any thread.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/logger/entry.hpp"
#include "pkg/logger/filerotator.hpp"
#include "pkg/sync/mutex.hpp"

namespace kestrix::logger {

class Logger {
 public:
  Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetOutput(std::unique_ptr<Output> output);
  void SetFormatter(std::unique_ptr<EntryFormatter> formatter);
  void SetReportCaller(bool on);
  void SetLevel(Level level) { threshold_.store(static_cast<int32_t>(level)); }
  Level GetLevel() const { return static_cast<Level>(threshold_.load()); }
  bool Enabled(Level level) const {
    return static_cast<int32_t>(level) <= threshold_.load(std::memory_order_relaxed);
  }

  // Formats and writes one entry; the caller has checked Enabled(level).
  void Write(Level level, std::string_view message, std::span<const Field> fields,
             const std::source_location& where);

 private:
  std::atomic<int32_t> threshold_;
  sync::Mutex mu_;
  std::unique_ptr<Output> output_ KESTRIX_GUARDED_BY(mu_);
  std::unique_ptr<EntryFormatter> formatter_ KESTRIX_GUARDED_BY(mu_);
  bool reportCaller_ KESTRIX_GUARDED_BY(mu_) = false;
};

// The process-wide levelled logger.
Logger& Default();

// Puts the levelled logger into its early state: standard error, the early text format
// without timestamps, threshold info, no caller.
void InitDefaultLog();

// Configures the levelled logger. With a rotator: caller reporting on, `lineFormat` (the log
// file's line format) as the formatter, and the rotator as the only output (nothing goes to
// standard error any more). Without one, the output, the formatter and caller reporting stay as
// they are. Then the threshold from `level`, compared in lower case: "debug", "info" or "warn".
// Any other text sets warning and logs, at warning, "unknown log level: <level>, use default
// level: warn" and "support level is [debug,info,warn]". Called once, on the main thread, during
// start-up.
void Init(std::unique_ptr<FileRotator> rotator, std::unique_ptr<EntryFormatter> lineFormat,
          std::string_view level);

// A format text together with the position of the statement that logs it.
template <typename... Args>
struct FormatAt {
  fmt::format_string<Args...> text;
  std::source_location where;

  template <typename S>
  consteval FormatAt(const S& s, std::source_location w = std::source_location::current())
      : text(s), where(w) {}
};

template <typename... Args>
using Fmt = FormatAt<std::type_identity_t<Args>...>;

namespace detail {
template <typename... Args>
void Logf(Level level, const Fmt<Args...>& f, Args&&... args) {
  Logger& log = Default();
  if (!log.Enabled(level)) return;
  std::string message = fmt::format(f.text, std::forward<Args>(args)...);
  log.Write(level, message, {}, f.where);
}
inline void Log(Level level, std::string_view message, const std::source_location& where) {
  Logger& log = Default();
  if (log.Enabled(level)) log.Write(level, message, {}, where);
}
}  // namespace detail

template <typename... Args>
void Errorf(Fmt<Args...> f, Args&&... args) {
  detail::Logf(Level::kError, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Warnf(Fmt<Args...> f, Args&&... args) {
  detail::Logf(Level::kWarning, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Infof(Fmt<Args...> f, Args&&... args) {
  detail::Logf(Level::kInfo, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Debugf(Fmt<Args...> f, Args&&... args) {
  detail::Logf(Level::kDebug, f, std::forward<Args>(args)...);
}
// Printing is logging at info.
template <typename... Args>
void Printf(Fmt<Args...> f, Args&&... args) {
  detail::Logf(Level::kInfo, f, std::forward<Args>(args)...);
}

inline void Error(std::string_view m, std::source_location w = std::source_location::current()) {
  detail::Log(Level::kError, m, w);
}
inline void Warn(std::string_view m, std::source_location w = std::source_location::current()) {
  detail::Log(Level::kWarning, m, w);
}
inline void Info(std::string_view m, std::source_location w = std::source_location::current()) {
  detail::Log(Level::kInfo, m, w);
}
inline void Debug(std::string_view m, std::source_location w = std::source_location::current()) {
  detail::Log(Level::kDebug, m, w);
}

// An entry with fields, logged by one of its level operations.
class FieldEntry {
 public:
  explicit FieldEntry(std::vector<Field> fields) : fields_(std::move(fields)) {}
  void Error(std::string_view m, std::source_location w = std::source_location::current()) const {
    Log(Level::kError, m, w);
  }
  void Warn(std::string_view m, std::source_location w = std::source_location::current()) const {
    Log(Level::kWarning, m, w);
  }
  void Info(std::string_view m, std::source_location w = std::source_location::current()) const {
    Log(Level::kInfo, m, w);
  }
  void Debug(std::string_view m, std::source_location w = std::source_location::current()) const {
    Log(Level::kDebug, m, w);
  }

 private:
  void Log(Level level, std::string_view message, const std::source_location& where) const {
    Logger& log = Default();
    if (log.Enabled(level)) log.Write(level, message, fields_, where);
  }
  std::vector<Field> fields_;
};

inline FieldEntry WithFields(std::vector<Field> fields) { return FieldEntry(std::move(fields)); }

}  // namespace kestrix::logger
