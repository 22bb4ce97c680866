// The copy of the user's script that the exporter runs: the script as it is, with a probe
// appended that marks the end of every dump of the variables, so that a collection ends when the
// dump does instead of waiting for variables that bpftrace does not print (empty maps are never
// printed).
//
//   errors::Result<std::unique_ptr<PreparedScript>> script =
//       PreparedScript::Write("/opt/scripts/tcp.bt", {"retrans", "lat"}, version);
//   NewProcess(bpftrace, script.value()->Path(), script.value()->IncludeDir());
//
// bpftrace 0.17 to 0.21 print every non-empty map on SIGUSR1, in the order of their names: an
// `interval` probe sets a scalar whose name sorts after every name in the script, whose line then
// ends each dump (until the probe first fires a dump has no end mark). bpftrace 0.22 and later
// print nothing on SIGUSR1 unless the script has a `self:signal:SIGUSR1` probe: one is appended
// that prints each wanted variable and then a marker line. bpftrace allows one such probe, so a
// script that has its own is refused for those versions.
//
// The copy lives in a private folder (mode 0700) under $RUNTIME_DIRECTORY when systemd sets it,
// else under the temporary folder, with the original's file name, so that the script name and
// bpftrace's messages read as before; the original's folder is passed with -I so that relative
// includes still resolve. The folder is removed with the object. Not safe for concurrent use;
// its accessors may be read from any thread once written.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/bpftrace/dump_end.hpp"
#include "pkg/bpftrace/version.hpp"
#include "pkg/errors/error.hpp"

namespace kestrix::bpftrace {

class PreparedScript {
  struct Key {};  // lets Write, and nothing else, make one

 public:
  // Writes the copy of `scriptPath` for bpftrace `version` (none when unknown: driven as 0.17 to
  // 0.21). `variables` are the names (without "@") the exporter reads; on 0.22 and later only
  // those the script uses are printed, since printing a map the script never names is an error.
  // Fails when the script cannot be read, the folder or the copy cannot be written, or the
  // script has its own SIGUSR1 probe where the exporter must add one.
  static errors::Result<std::unique_ptr<PreparedScript>> Write(
      const std::string& scriptPath, const std::vector<std::string>& variables,
      const std::optional<Version>& version);

  explicit PreparedScript(Key) {}
  // Removes the copy and its folder.
  ~PreparedScript();
  PreparedScript(const PreparedScript&) = delete;
  PreparedScript& operator=(const PreparedScript&) = delete;

  const std::string& Path() const { return path_; }              // the copy bpftrace runs
  const std::string& IncludeDir() const { return includeDir_; }  // the original's folder
  const DumpEnd& End() const { return end_; }                    // how a dump ends
  // For bpftrace 0.22 and later, the names (without "@") of `variables` that the script does
  // not use: the appended probe cannot print them, so they never have a value.
  const std::vector<std::string>& Unused() const { return unused_; }
  // Probes the appended code attaches, which bpftrace counts with the script's own.
  int AddedProbes() const { return 1; }

 private:
  std::string folder_;
  std::string path_;
  std::string includeDir_;
  DumpEnd end_;
  std::vector<std::string> unused_;
};

// The bpftrace variables a script names ("@name" written anywhere but in comments and strings),
// without "@", sorted and unique; and whether it has a `self:signal:SIGUSR1` probe.
struct ScriptNames {
  std::vector<std::string> variables;
  bool signalProbe = false;
};
ScriptNames ScanScript(std::string_view script);

}  // namespace kestrix::bpftrace
