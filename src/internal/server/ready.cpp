/*
 * Answers a readiness request from one snapshot of the scripts' states. The handler calls its
 * source anew for each GET or HEAD and hands the list to DescribeReadiness, which sets the verdict
 * and builds the body: a summary, then one line per script. The verdict then picks the status, so
 * code and text agree.
 */
#include "internal/server/ready.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "pkg/bpftrace/diagnostics.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/utf8/repair.hpp"

namespace kestrix::server {
namespace {

// One script's line: whether it serves, its probes, its restarts and why it last failed.
std::string ScriptLine(const metrics::ScriptReadiness& s) {
  std::string line = fmt::format("{}: {}, {} probes attached, {} left out", s.name,
                                 s.up ? "up" : "down", s.probesAttached, s.probesSkipped);
  if (!s.skippedProbes.empty()) {
    line.append(fmt::format(" ({})", bpftrace::SkippedText(s.skippedProbes, s.probesSkipped)));
  }
  line.append(fmt::format(", {} restarts", s.restarts));
  if (!s.lastError.empty()) line.append(fmt::format(", last error: {}", s.lastError));
  // Names and error text may hold bytes that are not valid UTF-8, while the reply declares
  // charset=utf-8, so the finished line is repaired as a whole.
  return utf8::Repaired(line) + "\n";
}

}  // namespace

ReadinessAnswer DescribeReadiness(const std::string& name,
                                  const std::vector<metrics::ScriptReadiness>& scripts) {
  const auto ready = static_cast<size_t>(std::count_if(
      scripts.begin(), scripts.end(), [](const metrics::ScriptReadiness& s) { return s.Ready(); }));
  // With no scripts the counts match as 0 == 0, so the empty list is ruled out first and is not
  // ready. One ready script of two gives 1 == 2, also not ready.
  ReadinessAnswer answer{.ready = !scripts.empty() && ready == scripts.size()};
  answer.body = fmt::format("{} is {}: {} of {} scripts serve with every probe attached.\n", name,
                            answer.ready ? "ready" : "not ready", ready, scripts.size());
  for (const metrics::ScriptReadiness& s : scripts) answer.body.append(ScriptLine(s));
  return answer;
}

http::Handler ReadyHandler(std::string name, ReadinessSource scripts) {
  return [name = std::move(name), scripts = std::move(scripts)](http::ResponseWriter& w,
                                                                const http::Request& r) {
    if (r.method != "GET" && r.method != "HEAD") {
      w.SetHeader("Allow", "GET, HEAD");
      http::PlainError(w, "Only GET or HEAD requests allowed", 405);
      return;
    }
    const ReadinessAnswer answer = DescribeReadiness(name, scripts());
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    // A cached answer could show a state that has since changed.
    w.SetHeader("Cache-Control", "no-store");
    w.WriteHeader(answer.ready ? 200 : 503);
    // The status is already given by now, so a failed write can only be logged.
    if (errors::Error err = w.Write(answer.body)) {
      logger::WithFields({{"method", r.method}, {"path", r.path}, {"error", err}})
          .Error("Failed to write readiness response to client");
    }
  };
}

}  // namespace kestrix::server
