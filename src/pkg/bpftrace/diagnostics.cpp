#include "pkg/bpftrace/diagnostics.hpp"

#include <unistd.h>

#include <cerrno>

namespace kestrix::bpftrace {
namespace {

// After the place in the script that some messages start with ("tcp.bt:4:1-6: ").
constexpr std::string_view kError = "ERROR: ";
constexpr std::string_view kWarning = "WARNING: ";
// 0.17 to 0.23, after their report: the probe is between the two.
constexpr std::string_view kCouldNotAttach = "WARNING: could not attach probe ";
constexpr std::string_view kCouldNotAttachEnd = ", skipping.";
// 0.24 and later with missing_probes = "warn", before their report: "No matches for kprobe f.
// Skipping." names the probe's type and its attach point apart.
constexpr std::string_view kNoMatches = "WARNING: No matches for ";
constexpr std::string_view kNoMatchesEnd = ". Skipping.";
constexpr std::string_view kMemlock = "couldn't set RLIMIT_MEMLOCK";

// Whether `text` ends with a place in a script, as bpftrace puts it before a message:
// "<path>:<line>:<column>[-<column>]" or "<path>:<line>-<line>" (a path may hold spaces).
bool EndsWithPlace(std::string_view text) {
  auto takeDigits = [&text] {
    size_t digits = 0;
    while (!text.empty() && text.back() >= '0' && text.back() <= '9') {
      text.remove_suffix(1);
      ++digits;
    }
    return digits > 0;
  };
  if (!takeDigits()) return false;
  if (text.ends_with('-')) {
    text.remove_suffix(1);
    if (!takeDigits()) return false;
  }
  if (!text.ends_with(':')) return false;
  text.remove_suffix(1);
  return !text.empty();
}

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Writes the whole of `bytes` on the exporter's standard error; a failed write loses them, as
// it would lose the exporter's own.
void WriteStderr(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Diagnostic ReadDiagnostic(std::string_view text) {
  Diagnostic d;
  d.line = text;
  size_t at = text.find(kError);
  size_t warningAt = text.find(kWarning);
  if (warningAt != std::string_view::npos && (at == std::string_view::npos || warningAt < at)) {
    at = warningAt;
    d.kind = Diagnostic::Kind::kWarning;
  } else if (at != std::string_view::npos) {
    d.kind = Diagnostic::Kind::kError;
  } else {
    return d;
  }
  // The message proper starts at its word, or after the place in the script before it
  // ("tcp.bt:4:1-6: "); anything else before the word is a line of another kind.
  const std::string_view before = text.substr(0, at);
  if (!before.empty() &&
      (!before.ends_with(": ") || !EndsWithPlace(before.substr(0, before.size() - 2)))) {
    d.kind = Diagnostic::Kind::kOther;
    return d;
  }
  const std::string_view message = text.substr(at);
  if (message.find(kMemlock) != std::string_view::npos) {
    d.kind = Diagnostic::Kind::kNoise;
  } else if (message.starts_with(kCouldNotAttach) && EndsWith(message, kCouldNotAttachEnd)) {
    d.skippedProbe =
        message.substr(kCouldNotAttach.size(),
                       message.size() - kCouldNotAttach.size() - kCouldNotAttachEnd.size());
    d.countedInReport = true;
  } else if (message.starts_with(kNoMatches) && EndsWith(message, kNoMatchesEnd)) {
    d.skippedProbe = message.substr(kNoMatches.size(),
                                    message.size() - kNoMatches.size() - kNoMatchesEnd.size());
  }
  if (d.skippedProbe && d.skippedProbe->empty()) d.skippedProbe.reset();
  return d;
}

void Diagnostics::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    if (!overlong_) {
      const size_t room = kMaxDiagnosticBytes - partial_.size();
      partial_.append(piece.substr(0, room));
      overlong_ = piece.size() > room;
    }
    if (end == std::string_view::npos) return;
    line(partial_);
    partial_.clear();
    overlong_ = false;
    bytes.remove_prefix(end + 1);
  }
}

void Diagnostics::Finish() {
  if (!partial_.empty()) line(partial_);
  partial_.clear();
  overlong_ = false;
}

void Diagnostics::line(std::string_view text) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  std::string rewritten = options_.rewrite ? options_.rewrite(text) : std::string(text);
  rewritten.push_back('\n');
  WriteStderr(rewritten);
  rewritten.pop_back();
  const Diagnostic d = ReadDiagnostic(rewritten);
  {
    sync::MutexLock lock(mu_);
    if (d.skippedProbe) {
      ++skippedCount_;
      if (d.countedInReport) ++skippedInReport_;
      if (skipped_.size() < kKeptSkipped) skipped_.emplace_back(*d.skippedProbe);
    }
    if (d.kind == Diagnostic::Kind::kError) {
      if (lastErrors_.size() == kKeptErrors) lastErrors_.erase(lastErrors_.begin());
      lastErrors_.emplace_back(rewritten);
    }
  }
  if (options_.hook) options_.hook(d);
}

int64_t Diagnostics::SkippedCount() const {
  sync::MutexLock lock(mu_);
  return skippedCount_;
}

std::vector<std::string> Diagnostics::Skipped() const {
  sync::MutexLock lock(mu_);
  return skipped_;
}

int64_t Diagnostics::SkippedInReport() const {
  sync::MutexLock lock(mu_);
  return skippedInReport_;
}

std::vector<std::string> Diagnostics::LastErrors() const {
  sync::MutexLock lock(mu_);
  return lastErrors_;
}

std::string SkippedText(const std::vector<std::string>& names, int64_t count) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text.append(", ");
    text.append(name);
  }
  if (count > static_cast<int64_t>(names.size())) text.append(", ...");
  return text;
}

std::string ErrorsText(const std::vector<std::string>& errors) {
  std::string text;
  for (const std::string& error : errors) {
    text.append(text.empty() ? ": " : "; ");
    text.append(error);
  }
  return text;
}

}  // namespace kestrix::bpftrace
