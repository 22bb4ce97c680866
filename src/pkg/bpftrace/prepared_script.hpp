// The copy of the user's script that the exporter runs: the script as it is, with the code that
// lets a collection ask bpftrace for the variables it serves and know where their dump begins
// and ends, instead of waiting for variables that bpftrace does not print (empty maps never are).
//
//   errors::Result<ScriptSource> source = ReadScript("/opt/scripts/tcp.bt");
//   errors::Result<std::unique_ptr<PreparedScript>> script =
//       PreparedScript::Write(source.value(), {"retrans", "lat"}, version, ::getpid());
//   NewProcess(bpftrace, script.value()->Path(), script.value()->IncludeDir());
//
// Two ways to ask, as each machine allows:
// - kestrix's own probe (dump_probe.hpp), added wherever the machine has its tracepoint: a
//   system call of the exporter's prints exactly the served variables between two marks
//   (ProbeMarks), on every version.
// - SIGUSR1, where that probe cannot fire (the exporter finds out once bpftrace runs). bpftrace
//   0.17 to 0.21 print every non-empty map on SIGUSR1, in the order of their names: a scalar whose
//   name sorts after every name in the script, set when the script begins, ends each dump. It is
//   set in the script's own BEGIN probe, or in one added when the script has none (these versions
//   allow one BEGIN probe). bpftrace 0.22 and later print nothing on SIGUSR1 unless the script has
//   a `self:signal:SIGUSR1` probe: one is appended that prints as kestrix's own probe does. They
//   allow only one such probe, so a script with its own can be read by kestrix's probe only.
// Only variables the script writes are printed: bpftrace refuses to print a map that nothing
// writes (Unwritten).
//
// The copy lives in a private folder (mode 0700) under $RUNTIME_DIRECTORY when systemd sets it,
// else under the temporary folder, with the original's file name, so that the script name and
// bpftrace's messages read as before (the added code keeps the script's line numbers); the
// original's folder is passed with -I so that relative includes still resolve. The folder is
// removed with the object. Not safe for concurrent use; its accessors may be read from any
// thread once written.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/bpftrace/dump_marks.hpp"
#include "pkg/bpftrace/script_analysis.hpp"
#include "pkg/bpftrace/version.hpp"
#include "pkg/errors/error.hpp"

namespace kestrix::bpftrace {

// A script as the exporter reads it: where it is, its text, and what the text does with its
// variables.
struct ScriptSource {
  std::string path;
  std::string text;
  ScriptAnalysis analysis;
};

// The largest script read: bpftrace's own tools are a few kilobytes.
inline constexpr size_t kMaxScriptBytes = size_t{4} << 20;

// Reads and analyses the script at `path`. Fails when it cannot be read: only a regular file of
// at most kMaxScriptBytes is, found without waiting on anything else (a named pipe).
errors::Result<ScriptSource> ReadScript(const std::string& path);

class PreparedScript {
  struct Key {};  // lets Write, and nothing else, make one

 public:
  // Writes the copy of `script` for bpftrace `version` (none when unknown: driven as 0.17 to
  // 0.21). `variables` are the names (without "@"; empty for the anonymous map) the exporter
  // reads. With `probeFor`, the copy gets kestrix's own probe for that process, where this
  // machine has its tracepoint. Fails when the folder or the copy cannot be written, or when
  // neither way to ask is possible (no probe, and a script of 0.22 or later with a SIGUSR1 probe
  // of its own).
  static errors::Result<std::unique_ptr<PreparedScript>> Write(
      const ScriptSource& script, const std::vector<std::string>& variables,
      const std::optional<Version>& version, std::optional<pid_t> probeFor = std::nullopt);

  explicit PreparedScript(Key) {}
  // Removes the copy and its folder.
  ~PreparedScript();
  PreparedScript(const PreparedScript&) = delete;
  PreparedScript& operator=(const PreparedScript&) = delete;

  const std::string& Path() const { return path_; }              // the copy bpftrace runs
  const std::string& IncludeDir() const { return includeDir_; }  // the original's folder
  // How a dump shows when kestrix's own probe prints it; none when the copy has no such probe.
  const std::optional<DumpMarks>& ProbeMarks() const { return probeMarks_; }
  // How a dump shows when SIGUSR1 asks for it; none when SIGUSR1 cannot (see above).
  const std::optional<DumpMarks>& SignalMarks() const { return signalMarks_; }
  // The names (without "@") of `variables` that the script never writes: nothing can print
  // them, so they never have a value.
  const std::vector<std::string>& Unwritten() const { return unwritten_; }
  // A line bpftrace wrote about the copy, about the user's script instead.
  std::string InUsersTerms(std::string_view message) const;
  // Probes the added code attaches, which bpftrace counts with the script's own.
  int AddedProbes() const { return addedProbes_; }

 private:
  std::string folder_;
  std::string path_;
  std::string userPath_;
  std::string includeDir_;
  std::optional<DumpMarks> probeMarks_;
  std::optional<DumpMarks> signalMarks_;
  std::vector<std::string> unwritten_;
  int addedProbes_ = 0;
};

}  // namespace kestrix::bpftrace
