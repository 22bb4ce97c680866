// The files the serving side may reach through the privileged side: those that the privileged
// side's own reading of the configuration names, and no other.
//
//   Permitted allowed = PermittedBy(resolved, "/etc/kestrix/web.yml", webFiles);
//   allowed.MayRead("/etc/kestrix/tls.key");           // named by the web configuration
//   allowed.MayWriteLog("/var/log/kestrix.log.3");     // a rotation of the log
//
// A value; not safe for concurrent change.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "config/resolve.hpp"

namespace kestrix::privsep {

class Permitted {
 public:
  // Contents and status: the configuration file, the scripts, the web configuration and the
  // files it names.
  bool MayRead(const std::string& path) const;
  // Open for writing, status, rename and removal: the log file and its rotations (the log's
  // path with ".1" to ".99").
  bool MayWriteLog(const std::string& path) const;
  // The log's folder and each folder above it, which the log makes when they are missing.
  bool MayMakeFolder(const std::string& path) const;
  // Copies are written of these scripts only.
  bool MayRun(const std::string& script) const { return scripts_.contains(script); }

  // The web configuration's files as its last load read them.
  void SetWebFiles(const std::vector<std::string>& paths);
  // The log of `first`: the log is opened at start, and a reload does not move it.
  void KeepLogOf(const Permitted& first);

 private:
  friend Permitted PermittedBy(const config::Resolved&, const std::string&,
                               const std::vector<std::string>&);
  std::set<std::string> read_;
  std::set<std::string> scripts_;
  std::set<std::string> web_;
  std::string log_;
  std::set<std::string> folders_;
};

// What `resolved` and the web configuration at `webConfigPath` (empty for none), whose load
// read `webFiles`, name.
Permitted PermittedBy(const config::Resolved& resolved, const std::string& webConfigPath,
                      const std::vector<std::string>& webFiles);

}  // namespace kestrix::privsep
