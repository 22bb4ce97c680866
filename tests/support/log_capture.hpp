// Records what the levelled logger writes while the object lives, one "level: message" line per
// entry, so that tests can check each message with its level.
//
//   LogCapture log;   // threshold debug
//   ...
//   EXPECT_THAT(log.Lines(), Contains("warning: Kestrix not initialized, skipping collection"));
//
// Entries may come from any thread; Lines() may be read at any time from the test's thread.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/logger/logger.hpp"
#include "pkg/logger/output.hpp"
#include "pkg/logger/text_format.hpp"

namespace kestrix::testing {

class LogCapture {
 public:
  LogCapture() : state_(std::make_shared<State>()) {
    logger::Logger& log = logger::Default();
    log.SetFormatter(std::make_unique<Formatter>());
    log.SetOutput(std::make_unique<Recorder>(state_));
    log.SetLevel(logger::Level::kDebug);
  }
  ~LogCapture() {
    logger::Logger& log = logger::Default();
    log.SetOutput(std::make_unique<logger::StderrOutput>());
    log.SetFormatter(std::make_unique<logger::TextFormatter>());
    log.SetLevel(logger::Level::kInfo);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::scoped_lock lock(state_->mu);
    return state_->lines;
  }

  // Lines of one level, without the level.
  std::vector<std::string> At(logger::Level level) const {
    std::string prefix = fmt::format("{}: ", logger::LevelName(level));
    std::vector<std::string> out;
    for (const std::string& line : Lines()) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    }
    return out;
  }

  void Clear() {
    std::scoped_lock lock(state_->mu);
    state_->lines.clear();
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> lines;  // guarded by mu
  };
  class Formatter : public logger::EntryFormatter {
   public:
    std::string Format(const logger::Entry& entry) override {
      return fmt::format("{}: {}", logger::LevelName(entry.level), entry.message);
    }
  };
  class Recorder : public logger::Output {
   public:
    explicit Recorder(std::shared_ptr<State> state) : state_(std::move(state)) {}
    errors::Error Write(std::string_view bytes) override {
      std::scoped_lock lock(state_->mu);
      state_->lines.emplace_back(bytes);
      return {};
    }

   private:
    std::shared_ptr<State> state_;
  };

  std::shared_ptr<State> state_;
};

}  // namespace kestrix::testing
