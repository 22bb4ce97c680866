#include "pkg/bpftrace/prepared_script.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <regex>

#include "pkg/sys/fd.hpp"
#include "pkg/sys/read_file.hpp"
#include "pkg/sys/spawn.hpp"

namespace kestrix::bpftrace {
namespace {

// How often the probe of bpftrace 0.17 to 0.21 sets the scalar that ends a dump: it need only
// have fired once, soon after the start.
constexpr std::string_view kEndProbe = "interval:ms:100";
constexpr std::string_view kEndScalarSuffix = "_kestrix_dump_end";
constexpr std::string_view kMarkerPrefix = "kestrix-dump-end-";

bool IdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The script with comments and string literals blanked out, so that neither is taken for code.
std::string CodeOnly(std::string_view script) {
  std::string code(script);
  for (size_t i = 0; i < code.size();) {
    if (code.compare(i, 2, "//") == 0) {
      while (i < code.size() && code[i] != '\n') code[i++] = ' ';
    } else if (code.compare(i, 2, "/*") == 0) {
      size_t end = code.find("*/", i + 2);
      end = end == std::string::npos ? code.size() : end + 2;
      for (; i < end; ++i) {
        if (code[i] != '\n') code[i] = ' ';
      }
    } else if (code[i] == '"') {
      code[i++] = ' ';
      while (i < code.size() && code[i] != '"' && code[i] != '\n') {
        if (code[i] == '\\' && i + 1 < code.size()) code[i++] = ' ';
        code[i++] = ' ';
      }
      if (i < code.size() && code[i] == '"') code[i++] = ' ';
    } else {
      ++i;
    }
  }
  return code;
}

// Where the private folder goes: systemd's runtime directory for the service, else the
// temporary folder.
std::string FolderBase() {
  if (const char* runtime = std::getenv("RUNTIME_DIRECTORY"); runtime != nullptr && *runtime) {
    std::string_view first(runtime);
    return std::string(first.substr(0, first.find(':')));
  }
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp) return tmp;
  return "/tmp";
}

std::string RandomHex() {
  std::random_device random;
  return fmt::format("{:08x}{:08x}", random(), random());
}

// The code appended for bpftrace 0.17 to 0.21, and the name of the scalar it sets: one that
// sorts after every name in the script, as it starts with more "z" than the longest has
// characters, and "z" sorts after every character a name may hold.
std::string EndScalarCode(const ScriptNames& names, std::string& scalar) {
  size_t longest = 0;
  for (const std::string& name : names.variables) longest = std::max(longest, name.size());
  scalar = std::string(longest + 1, 'z') + std::string(kEndScalarSuffix);
  return fmt::format(
      "\n// Added by kestrix: a scalar whose name sorts after every other ends each dump of the "
      "maps.\n{} {{ @{} = 1; }}\n",
      kEndProbe, scalar);
}

// The code appended for bpftrace 0.22 and later: the wanted variables, then the marker.
std::string SignalProbeCode(const std::vector<std::string>& printed, const std::string& marker) {
  std::string code =
      "\n// Added by kestrix: prints the exporter's variables on SIGUSR1, then a line that ends "
      "the dump.\nself:signal:SIGUSR1\n{\n";
  for (const std::string& name : printed) code += fmt::format("  print(@{});\n", name);
  code += fmt::format("  printf(\"{}\\n\");\n}}\n", marker);
  return code;
}

errors::Error WriteWhole(const std::string& path, std::string_view text) {
  sys::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return errors::Errorf("open {}: {}", path, sys::ErrnoText(errno));
  while (!text.empty()) {
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Errorf("write {}: {}", path, sys::ErrnoText(errno));
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (int err = fd.close()) return errors::Errorf("close {}: {}", path, sys::ErrnoText(err));
  return {};
}

}  // namespace

ScriptNames ScanScript(std::string_view script) {
  ScriptNames names;
  const std::string code = CodeOnly(script);
  for (size_t at = code.find('@'); at != std::string::npos; at = code.find('@', at + 1)) {
    size_t end = at + 1;
    while (end < code.size() && IdentifierChar(code[end])) ++end;
    if (end > at + 1) names.variables.push_back(code.substr(at + 1, end - at - 1));
  }
  std::sort(names.variables.begin(), names.variables.end());
  names.variables.erase(std::unique(names.variables.begin(), names.variables.end()),
                        names.variables.end());
  static const std::regex kSignalProbe(R"((^|[^A-Za-z0-9_])self\s*:\s*signal\s*:\s*SIGUSR1\b)");
  names.signalProbe = std::regex_search(code, kSignalProbe);
  return names;
}

errors::Result<std::unique_ptr<PreparedScript>> PreparedScript::Write(
    const std::string& scriptPath, const std::vector<std::string>& variables,
    const std::optional<Version>& version) {
  errors::Result<std::string> script = sys::ReadFile(scriptPath);
  if (!script.ok()) return script.error();
  const ScriptNames names = ScanScript(script.value());

  auto prepared = std::make_unique<PreparedScript>(Key{});
  std::string appended;
  if (!version || DumpsMapsOnSignal(*version)) {
    appended = EndScalarCode(names, prepared->end_.lastScalar);
  } else {
    if (names.signalProbe) {
      return errors::Errorf(
          "{} has a self:signal:SIGUSR1 probe of its own: bpftrace {} allows only one, and "
          "kestrix adds one to have the variables printed on each scrape; remove it from the "
          "script",
          scriptPath, version->text);
    }
    std::vector<std::string> printed;
    for (const std::string& name : variables) {
      if (std::binary_search(names.variables.begin(), names.variables.end(), name)) {
        printed.push_back(name);
      } else {
        prepared->unused_.push_back(name);
      }
    }
    std::sort(printed.begin(), printed.end());
    printed.erase(std::unique(printed.begin(), printed.end()), printed.end());
    const std::string marker = std::string(kMarkerPrefix) + RandomHex();
    appended = SignalProbeCode(printed, marker);
    prepared->end_.printfMarker = marker + "\n";
  }

  std::string folder = FolderBase() + "/kestrix-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) {
    return errors::Errorf("cannot make a private folder for the script: mkdtemp {}: {}", folder,
                          sys::ErrnoText(errno));
  }
  prepared->folder_ = folder;
  const std::filesystem::path original(scriptPath);
  prepared->path_ = folder + "/" + original.filename().string();
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(original, ec);
  prepared->includeDir_ = (ec ? original : absolute).parent_path().string();
  if (prepared->includeDir_.empty()) prepared->includeDir_ = ".";

  std::string text = std::move(script).value();
  text += appended;
  if (errors::Error err = WriteWhole(prepared->path_, text)) return err;
  return prepared;
}

PreparedScript::~PreparedScript() {
  if (!path_.empty()) (void)::unlink(path_.c_str());
  if (!folder_.empty()) (void)::rmdir(folder_.c_str());
}

}  // namespace kestrix::bpftrace
