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
// Every line of the script keeps its number in the copy: the added code comes after the script's
// last line, but for the scalar of 0.17 to 0.21 set in the script's own BEGIN probe, which goes on
// the line where that probe's body opens, right after its "{" (the columns past it on that one
// line move by the length of what is set). bpftrace's messages name the copy, and a script cut
// short (a "}" missing) has bpftrace point into the added code: InUsersTerms tells them in the
// user's terms.
//
// The copy lives in a private folder (mode 0700) under $RUNTIME_DIRECTORY when systemd sets it,
// else under the temporary folder, with the original's file name, so that the script name reads
// as before; the original's folder is passed with -I so that relative includes still resolve.
// The folder is removed with the object, which its owner holds for as long as a bpftrace may run
// on the copy. Not safe for concurrent use; its accessors, and InUsersTerms, may be used from any
// thread once written.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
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

  // What another process needs to know of a copy made by a process that runs bpftrace for it
  // (child_host.hpp): everything but the copy itself.
  struct Facts {
    std::string path;
    std::string includeDir;
    std::string scriptPath;
    size_t scriptLines = 0;
    std::optional<DumpMarks> probeMarks;
    std::optional<DumpMarks> signalMarks;
    std::vector<std::string> unwritten;
    int addedProbes = 0;
  };
  Facts Describe() const;
  // The copy `facts` describe, made and owned by another process: `release`, run when this one
  // goes, tells it the copy may go; `id` is the copy's name there.
  static std::unique_ptr<PreparedScript> Described(Facts facts, uint64_t id,
                                                   std::function<void()> release);

  explicit PreparedScript(Key) {}
  // Removes the copy and its folder (or lets the process that made them remove them).
  ~PreparedScript();

  // Where the copy was made: 0 here, else its name in the process that made it.
  uint64_t Id() const { return id_; }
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
  // Probes the added code attaches, which bpftrace counts with the script's own.
  int AddedProbes() const { return addedProbes_; }

  // One line that bpftrace wrote (on standard error) about the copy, in the user's terms: the
  // copy's path becomes the script's own wherever it stands as a whole path (not where a longer
  // one only starts like it: the ELF file beside the copy); a message whose place
  // ("<path>:<line>:<columns>: ..." or "<path>:<line>-<line>: ...") lies past the script's last
  // line says that it lies in the code kestrix adds, where bpftrace meets a script cut short:
  //   "/run/kestrix-ab12Cd/tcp.bt:4:1-6: ERROR: syntax error, unexpected BEGIN" becomes
  //   "/opt/tcp.bt:4:1-6: ERROR: syntax error, unexpected BEGIN (in the code kestrix adds after
  //   the script's last line, 3: the script may be unfinished)".
  // The lines of the source that bpftrace shows under such a message (the added code, a "~~~"
  // marker), and every other line that names no copy, come back as they are.
  std::string InUsersTerms(std::string_view message) const;

 private:
  std::string folder_;
  std::string path_;
  std::string includeDir_;
  std::string scriptPath_;  // the user's script, as it was named
  size_t scriptLines_ = 0;  // its lines: the added code begins on the next
  std::optional<DumpMarks> probeMarks_;
  std::optional<DumpMarks> signalMarks_;
  std::vector<std::string> unwritten_;
  int addedProbes_ = 0;
  uint64_t id_ = 0;
  std::function<void()> release_;
};

}  // namespace kestrix::bpftrace
