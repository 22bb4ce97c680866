/*
 * Stamps a message with the local time and writes it to standard error as one line, under a mutex
 * that concurrent callers share.
 */
#include "pkg/logger/plain.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "pkg/logger/output.hpp"
#include "pkg/sync/mutex.hpp"

namespace kestrix::logger {
namespace {

sync::Mutex& PlainMutex() {
  static sync::Mutex mu;
  return mu;
}

std::string PlainText(std::string_view message) {
  time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line.append(message);
  // The timestamp keeps `line` from being empty, so back() is valid even for an empty message.
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

}  // namespace

void PlainLine(std::string_view message) {
  std::string line = PlainText(message);
  sync::MutexLock lock(PlainMutex());
  (void)WriteAll(STDERR_FILENO, line);
}

}  // namespace kestrix::logger
