/*
 * Decides by plain string comparison whether a path is one that the configuration names.
 * PermittedBy fills the sets once from the resolved configuration, the May methods only look
 * things up, and SetWebFiles and KeepLogOf replace single parts later. The file system is not
 * consulted, so a path must be spelled just as it was stored.
 */
#include "internal/privsep/permitted.hpp"

#include <charconv>
#include <filesystem>

namespace kestrix::privsep {
namespace {

// The most rotations of a log kept: far more than any configuration keeps.
constexpr int kMaxRotation = 99;

// The folder the log sits in, as the log's writer names it: cleaned of repeated slashes and
// "." and ".." elements.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/var//log/./k.log" this gives "/var/log/", and the loop below trims it to "/var/log". The
  // root folder keeps its only slash.
  std::string dir = std::filesystem::path(path.substr(0, slash + 1)).lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "." : dir;
}

}  // namespace

bool Permitted::MayRead(const std::string& path) const {
  return read_.contains(path) || web_.contains(path);
}

bool Permitted::MayWriteLog(const std::string& path) const {
  if (log_.empty()) return false;
  if (path == log_) return true;
  // At least a dot and one more character must follow the log's path, which also makes reading
  // *first below valid.
  if (!path.starts_with(log_) || path.size() < log_.size() + 2 || path[log_.size()] != '.') {
    return false;
  }
  const char* first = path.data() + log_.size() + 1;
  const char* last = path.data() + path.size();
  // Each rotation has one spelling: ".3" passes, ".03" and ".0" do not.
  if (*first == '0') return false;
  int n = 0;
  auto [end, ec] = std::from_chars(first, last, n);
  // The whole suffix must be the number, so ".3.gz" fails, as does ".100".
  return ec == std::errc() && end == last && n >= 1 && n <= kMaxRotation;
}

bool Permitted::MayMakeFolder(const std::string& path) const { return folders_.contains(path); }

void Permitted::SetWebFiles(const std::vector<std::string>& paths) {
  web_ = std::set<std::string>(paths.begin(), paths.end());
}

void Permitted::KeepLogOf(const Permitted& first) {
  // The folders derive from the log's path, so both are taken together.
  log_ = first.log_;
  folders_ = first.folders_;
}

Permitted PermittedBy(const config::Resolved& resolved, const std::string& webConfigPath,
                      const std::vector<std::string>& webFiles) {
  Permitted p;
  p.read_.insert(resolved.configPath);
  for (const config::ScriptSettings& script : resolved.scripts) {
    p.read_.insert(script.path);
    p.scripts_.insert(script.path);
  }
  if (!webConfigPath.empty()) p.read_.insert(webConfigPath);
  p.SetWebFiles(webFiles);
  p.log_ = resolved.common.Logging.LogPath;
  if (!p.log_.empty()) {
    const std::string folder = FolderOf(p.log_);
    // The search starts at 1 to pass over a leading slash: "/var/log/k" adds "/var" and "/var/log"
    // here, then itself below.
    for (size_t slash = folder.find('/', 1); slash != std::string::npos;
         slash = folder.find('/', slash + 1)) {
      p.folders_.insert(folder.substr(0, slash));
    }
    p.folders_.insert(folder);
  }
  return p;
}

}  // namespace kestrix::privsep
