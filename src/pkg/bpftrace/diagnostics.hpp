// What bpftrace says on its standard error: its errors and warnings, the probes it left out, and
// what is worth keeping of it for the operator once the child has ended.
//
//   Diagnostic d = ReadDiagnostic("WARNING: could not attach probe kprobe:vfs_read, skipping.");
//   // d.kind == kWarning, d.skippedProbe == "kprobe:vfs_read", d.countedInReport == true
//
//   Diagnostics diagnostics({.rewrite = inUsersTerms, .hook = logIt});
//   diagnostics.Feed(bytesRead);      // by the one thread that reads the pipe
//   diagnostics.Finish();             // the stream has ended: a last line without a line feed
//   diagnostics.LastErrors();         // {"syntax.bt:4:1-6: ERROR: syntax error, ..."}
//
// Versions differ in when they say a probe was left out. 0.17 to 0.23 report every probe of the
// script as attached, then attach them and say "WARNING: could not attach probe kprobe:f,
// skipping." for each that fails; 0.24 and later, where the script allows it (`config = {
// missing_probes = "warn" }`), say "WARNING: No matches for kprobe f. Skipping." before their
// report, which then leaves it out.
//
// Feed and Finish run on one thread; the readers are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/sync/mutex.hpp"

namespace kestrix::bpftrace {

struct Diagnostic {
  enum class Kind {
    kError,    // "ERROR: ...", with or without the script's place before it
    kWarning,  // "WARNING: ..."
    kNoise,    // said at every start where it does not matter (RLIMIT_MEMLOCK on a kernel that
               // charges BPF memory to the cgroup)
    kOther,    // the excerpt of the script under a message, and every other line
  };
  Kind kind = Kind::kOther;
  std::string_view line;  // without its line feed
  // The probe bpftrace left out, as the message names it ("kprobe:vfs_read").
  std::optional<std::string_view> skippedProbe{};
  // Whether bpftrace counted the left-out probe in its report of attached probes.
  bool countedInReport = false;
};

// What one line says; `line` points into `text`.
Diagnostic ReadDiagnostic(std::string_view text);

// The longest line kept; the rest of a longer line is dropped (bpftrace's lines are short).
inline constexpr size_t kMaxDiagnosticBytes = 4096;
// How many of the last error lines are kept for the account of a child's end.
inline constexpr size_t kKeptErrors = 3;
// How many left-out probes are kept by name (a wildcard may leave out thousands).
inline constexpr size_t kKeptSkipped = 100;

class Diagnostics {
 public:
  struct Options {
    // Turns a line about the copy of the script into one about the user's script; none: as is.
    std::function<std::string(std::string_view)> rewrite{};
    // Hears each line, rewritten, on the reading thread; it must not wait for the child.
    std::function<void(const Diagnostic&)> hook{};
  };

  explicit Diagnostics(Options options) : options_(std::move(options)) {}

  // Takes the next bytes of the stream; each whole line goes to the hook and is written on the
  // exporter's standard error, rewritten.
  void Feed(std::string_view bytes);
  // The stream has ended: a last line without a line feed is taken as a line.
  void Finish();

  // How many probes bpftrace left out so far, the first kKeptSkipped of them by name in the
  // order said, and how many of them it counted in its report of attached probes.
  int64_t SkippedCount() const;
  std::vector<std::string> Skipped() const;
  int64_t SkippedInReport() const;
  // The last kKeptErrors error lines, oldest first, rewritten.
  std::vector<std::string> LastErrors() const;

 private:
  void line(std::string_view text);

  const Options options_;
  std::string partial_;     // a line not ended yet; only the reading thread touches it
  bool overlong_ = false;   // the line under way is past kMaxDiagnosticBytes
  mutable sync::Mutex mu_;  // what the readers see
  int64_t skippedCount_ KESTRIX_GUARDED_BY(mu_) = 0;
  std::vector<std::string> skipped_ KESTRIX_GUARDED_BY(mu_);
  int64_t skippedInReport_ KESTRIX_GUARDED_BY(mu_) = 0;
  std::vector<std::string> lastErrors_ KESTRIX_GUARDED_BY(mu_);
};

// The probes left out by name, "kprobe:a, kprobe:b", with ", ..." when `count` is more than
// the names kept.
std::string SkippedText(const std::vector<std::string>& names, int64_t count);

// The last error lines as a sentence's end: ": l1; l2", or "" when there are none.
std::string ErrorsText(const std::vector<std::string>& errors);

}  // namespace kestrix::bpftrace
