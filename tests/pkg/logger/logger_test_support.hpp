// Helpers shared by the logging tests: capture of standard output or standard error at the
// descriptor level, an in-memory output, a guard that puts the process-wide logger back into its
// default state, and a guard for the time zone. Their files go in a TempDir (support/temp_dir.hpp).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/logger/logger.hpp"
#include "pkg/logger/output.hpp"
#include "pkg/logger/text_format.hpp"

namespace kestrix::logger::testing {

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Sends everything written to `fd` into a temporary file until Finish() (or destruction)
// puts the descriptor back.
class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd) {
    std::fflush(nullptr);
    file_ = std::tmpfile();
    saved_ = ::dup(fd_);
    ::dup2(::fileno(file_), fd_);
  }
  ~FdCapture() { (void)Finish(); }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  // Restores the descriptor and returns what was written to it.
  std::string Finish() {
    if (saved_ < 0) return text_;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text_.append(buf, n);
    std::fclose(file_);
    return text_;
  }

 private:
  int fd_;
  int saved_ = -1;
  std::FILE* file_ = nullptr;
  std::string text_;
};

// An output that keeps each write; the test holds the record, the logger the output.
struct Writes {
  std::vector<std::string> calls;
  std::optional<errors::Error> fail;  // when set, every write fails with it
};

class MemoryOutput : public Output {
 public:
  explicit MemoryOutput(std::shared_ptr<Writes> writes) : writes_(std::move(writes)) {}
  errors::Error Write(std::string_view bytes) override {
    if (writes_->fail) return *writes_->fail;
    writes_->calls.emplace_back(bytes);
    return {};
  }

 private:
  std::shared_ptr<Writes> writes_;
};

// Sends the process-wide logger's entries into memory in the early plain text format, and
// puts the logger back into its default state (early format, standard error, no caller) at
// the end of the test.
class LoggerGuard {
 public:
  LoggerGuard() { Reset(); }
  ~LoggerGuard() { Reset(); }
  LoggerGuard(const LoggerGuard&) = delete;
  LoggerGuard& operator=(const LoggerGuard&) = delete;

  // Replaces the output with memory and the formatter with the plain early form.
  std::shared_ptr<Writes> CaptureInMemory() {
    auto writes = std::make_shared<Writes>();
    Default().SetOutput(std::make_unique<MemoryOutput>(writes));
    Default().SetFormatter(std::make_unique<TextFormatter>(TextFormatter::Colour::kNever));
    return writes;
  }

 private:
  static void Reset() {
    InitDefaultLog();
    Default().SetOutput(std::make_unique<StderrOutput>());
    Default().SetReportCaller(false);
  }
};

// Sets the time zone for the test and restores the previous one at the end.
class TimeZoneGuard {
 public:
  explicit TimeZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZoneGuard() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  TimeZoneGuard(const TimeZoneGuard&) = delete;
  TimeZoneGuard& operator=(const TimeZoneGuard&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace kestrix::logger::testing
