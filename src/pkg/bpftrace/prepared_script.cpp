#include "pkg/bpftrace/prepared_script.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <random>

#include "pkg/bpftrace/dump_probe.hpp"
#include "pkg/sys/fd.hpp"
#include "pkg/sys/read_file.hpp"
#include "pkg/sys/spawn.hpp"

namespace kestrix::bpftrace {
namespace {

constexpr std::string_view kEndScalarSuffix = "_kestrix_dump_end";
constexpr std::string_view kBeginMarkerPrefix = "kestrix-dump-begin-";
constexpr std::string_view kEndMarkerPrefix = "kestrix-dump-end-";

// Where the private folder goes: systemd's runtime directory for the service, else the
// temporary folder.
std::string FolderBase() {
  if (const char* runtime = std::getenv("RUNTIME_DIRECTORY"); runtime != nullptr && *runtime) {
    // The variable may hold several folders separated by colons: "/run/a:/run/b" gives "/run/a".
    // Without a colon, find returns npos and substr keeps the whole value.
    std::string_view first(runtime);
    return std::string(first.substr(0, first.find(':')));
  }
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp) return tmp;
  return "/tmp";
}

std::string RandomHex() {
  std::random_device random;
  // Each draw is padded with zeros to eight digits, so the tag keeps its length when a draw is
  // small.
  return fmt::format("{:08x}{:08x}", random(), random());
}

// The name of the scalar that ends each dump of bpftrace 0.17 to 0.21: one that sorts after
// every name in the script, as it starts with more "z" than the longest has characters, and "z"
// sorts after every character a name may hold.
std::string EndScalar(const ScriptAnalysis& analysis) {
  size_t longest = 0;
  for (const ScriptVariable& var : analysis.variables) longest = std::max(longest, var.name.size());
  // With "lat" as the longest name, the scalar starts with four "z": even a script variable "zzz"
  // is a mere prefix of it and sorts before it. A script without variables gets a single "z".
  return std::string(longest + 1, 'z') + std::string(kEndScalarSuffix);
}

// The script `text` with the scalar set when it begins: in its own BEGIN probe, on the line where
// the probe's body opens (so that every line keeps its number), or in a BEGIN probe appended.
// `added` says how many probes that adds.
std::string WithEndScalar(const std::string& text, const ScriptAnalysis& analysis,
                          const std::string& scalar, int& added) {
  const std::string set = fmt::format(" @{} = 1;", scalar);
  std::string out = text;
  if (analysis.beginBody) {
    out.insert(*analysis.beginBody, set);
    added = 0;
    return out;
  }
  out += fmt::format(
      "\n// Added by kestrix: a scalar whose name sorts after every other ends each dump of the "
      "maps on SIGUSR1.\nBEGIN {{{} }}\n",
      set);
  added = 1;
  return out;
}

// The code appended for bpftrace 0.22 and later: on SIGUSR1, what kestrix's own probe prints.
std::string SignalProbeCode(const std::vector<std::string>& printed, const DumpMarks& marks) {
  auto printfOf = [](const std::string& marker) {
    // The marker ends in a real line feed, which is cut off here and written as the two characters
    // \n, for bpftrace to expand inside its string literal. A marker without that line feed would
    // lose its last character.
    return fmt::format("  printf(\"{}\\n\");\n", marker.substr(0, marker.size() - 1));
  };
  std::string code =
      "\n// Added by kestrix: prints the exporter's variables on SIGUSR1, between two lines that "
      "mark the dump.\nself:signal:SIGUSR1\n{\n";
  code += printfOf(marks.beginMarker);
  // The anonymous map has an empty name, which gives print(@).
  for (const std::string& name : printed) code += fmt::format("  print(@{});\n", name);
  code += printfOf(marks.endMarker);
  code += "}\n";
  return code;
}

// The names of `variables` the script writes, sorted and each once; the others go to
// `unwritten`.
std::vector<std::string> Printable(const ScriptAnalysis& analysis,
                                   const std::vector<std::string>& variables,
                                   std::vector<std::string>& unwritten) {
  std::vector<std::string> printed;
  for (const std::string& name : variables) {
    const ScriptVariable* var = analysis.Find(name);
    if (var != nullptr && var->Written()) {
      printed.push_back(name);
    } else if (std::find(unwritten.begin(), unwritten.end(), name) == unwritten.end()) {
      unwritten.push_back(name);
    }
  }
  std::sort(printed.begin(), printed.end());
  printed.erase(std::unique(printed.begin(), printed.end()), printed.end());
  return printed;
}

// The lines of `text`: the last counts without its newline too.
size_t CountLines(std::string_view text) {
  size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') ++lines;
  return lines;
}

// Whether `c` may stand in a file's path beside the characters around it: a path found in a
// message is whole only where what comes before and after it is not one of these.
bool InPath(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         std::string_view("/._-+~@%#=").find(c) != std::string_view::npos;
}

// Whether a path found in a message ends where `rest` begins: at the end, or before a character
// that no path goes on with (a full stop ends it when nothing of a name follows).
bool PathEndsBefore(std::string_view rest) {
  if (rest.empty()) return true;
  if (rest[0] == '.') return rest.size() == 1 || !InPath(rest[1]);
  return !InPath(rest[0]);
}

// Reads the digits at the start of `text` into `number`, and drops them; false when none.
bool TakeNumber(std::string_view& text, size_t& number) {
  size_t digits = 0;
  number = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits])) != 0) {
    number = number * 10 + static_cast<size_t>(text[digits] - '0');
    ++digits;
  }
  text.remove_prefix(digits);
  return digits > 0;
}

// The lines a message's place spans, as bpftrace writes it after the path: ":<line>:" or
// ":<line>:<col>[-<col>]:" within one line, ":<line>-<line>:" across several; none when `rest`
// does not begin with one.
struct Lines {
  size_t first = 0;
  size_t last = 0;
};
std::optional<Lines> PlaceOf(std::string_view rest) {
  Lines lines;
  if (rest.empty() || rest[0] != ':') return std::nullopt;
  rest.remove_prefix(1);
  if (!TakeNumber(rest, lines.first)) return std::nullopt;
  lines.last = lines.first;
  size_t column = 0;
  if (rest.starts_with("-")) {
    rest.remove_prefix(1);
    if (!TakeNumber(rest, lines.last)) return std::nullopt;
  } else if (rest.size() > 1 && rest[0] == ':' &&
             std::isdigit(static_cast<unsigned char>(rest[1])) != 0) {
    rest.remove_prefix(1);
    if (!TakeNumber(rest, column)) return std::nullopt;
    if (rest.starts_with("-")) {
      rest.remove_prefix(1);
      if (!TakeNumber(rest, column)) return std::nullopt;
    }
  }
  if (!rest.starts_with(":")) return std::nullopt;
  return lines;
}

errors::Error WriteWhole(const std::string& path, std::string_view text) {
  sys::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return errors::Errorf("open {}: {}", path, sys::ErrnoText(errno));
  // One write may take only part of the text; what it took is cut from the front and the loop goes
  // on with the rest.
  while (!text.empty()) {
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Errorf("write {}: {}", path, sys::ErrnoText(errno));
    text.remove_prefix(static_cast<size_t>(n));
  }
  // Closed by hand because close can still report a failed write, which the descriptor's
  // destructor could not return.
  if (int err = fd.close()) return errors::Errorf("close {}: {}", path, sys::ErrnoText(err));
  return {};
}

}  // namespace

errors::Result<ScriptSource> ReadScript(const std::string& path) {
  errors::Result<std::string> text = sys::ReadRegularFile(path, kMaxScriptBytes);
  if (!text.ok()) return text.error();
  ScriptSource source{path, std::move(text).value(), {}};
  source.analysis = AnalyzeScript(source.text);
  return source;
}

errors::Result<std::unique_ptr<PreparedScript>> PreparedScript::Write(
    const ScriptSource& script, const std::vector<std::string>& variables,
    const std::optional<Version>& version, std::optional<pid_t> probeFor) {
  const ScriptAnalysis& analysis = script.analysis;
  auto prepared = std::make_unique<PreparedScript>(Key{});
  const std::vector<std::string> printed = Printable(analysis, variables, prepared->unwritten_);
  const std::string tag = RandomHex();
  const DumpMarks marks{.beginMarker = fmt::format("{}{}\n", kBeginMarkerPrefix, tag),
                        .endMarker = fmt::format("{}{}\n", kEndMarkerPrefix, tag),
                        .lastScalar = ""};
  std::string text = script.text;
  // The way of asking that needs no signal, where the machine can have it.
  if (probeFor && DumpProbeTracepointExists()) {
    text += DumpProbeCode(*probeFor, printed, marks);
    prepared->probeMarks_ = marks;
    ++prepared->addedProbes_;
  }
  // The way by SIGUSR1, for where that probe turns out not to fire.
  if (!version || DumpsMapsOnSignal(*version)) {
    const std::string scalar = EndScalar(analysis);
    int added = 0;
    text = WithEndScalar(script.text, analysis, scalar, added) + text.substr(script.text.size());
    prepared->addedProbes_ += added;
    prepared->signalMarks_ = DumpMarks{.beginMarker = "", .endMarker = "", .lastScalar = scalar};
  } else if (!analysis.signalProbe) {
    text += SignalProbeCode(printed, marks);
    ++prepared->addedProbes_;
    prepared->signalMarks_ = marks;
  } else if (!prepared->probeMarks_) {
    return errors::Errorf(
        "{} has a self:signal:SIGUSR1 probe of its own, and this machine has no "
        "syscalls:sys_enter_getpgid tracepoint for kestrix's own probe: bpftrace {} allows only "
        "one SIGUSR1 probe, and kestrix would add one to have the variables printed on each "
        "scrape; remove it from the script, or mount tracefs",
        script.path, version->text);
  }

  std::string folder = FolderBase() + "/kestrix-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) {
    return errors::Errorf("cannot make a private folder for the script: mkdtemp {}: {}", folder,
                          sys::ErrnoText(errno));
  }
  prepared->folder_ = folder;
  prepared->scriptPath_ = script.path;
  prepared->scriptLines_ = CountLines(script.text);
  const std::filesystem::path original(script.path);
  prepared->path_ = folder + "/" + original.filename().string();
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(original, ec);
  prepared->includeDir_ = (ec ? original : absolute).parent_path().string();
  if (prepared->includeDir_.empty()) prepared->includeDir_ = ".";

  if (errors::Error err = WriteWhole(prepared->path_, text)) return err;
  return prepared;
}

std::string PreparedScript::InUsersTerms(std::string_view message) const {
  if (path_.empty()) return std::string(message);
  std::string out;
  std::optional<Lines> place;
  size_t done = 0;
  for (size_t at = message.find(path_); at != std::string_view::npos;) {
    const size_t end = at + path_.size();
    if ((at > 0 && InPath(message[at - 1])) || !PathEndsBefore(message.substr(end))) {
      at = message.find(path_, at + 1);
      continue;
    }
    if (at == 0) place = PlaceOf(message.substr(end));
    out.append(message.substr(done, at - done));
    out.append(scriptPath_);
    done = end;
    at = message.find(path_, end);
  }
  if (done == 0) return std::string(message);
  std::string_view rest = message.substr(done);
  // The note goes at the end of the message, before the line's own end.
  size_t newline = rest.size();
  while (newline > 0 && (rest[newline - 1] == '\n' || rest[newline - 1] == '\r')) --newline;
  out.append(rest.substr(0, newline));
  if (place && place->last > scriptLines_) {
    const char* where = place->first > scriptLines_ ? "in" : "running into";
    if (scriptLines_ == 0) {
      fmt::format_to(std::back_inserter(out), " ({} the code kestrix adds: the script is empty)",
                     where);
    } else {
      fmt::format_to(std::back_inserter(out),
                     " ({} the code kestrix adds after the script's last line, {}: the script may "
                     "be unfinished)",
                     where, scriptLines_);
    }
  }
  out.append(rest.substr(newline));
  return out;
}

PreparedScript::Facts PreparedScript::Describe() const {
  return {.path = path_,
          .includeDir = includeDir_,
          .scriptPath = scriptPath_,
          .scriptLines = scriptLines_,
          .probeMarks = probeMarks_,
          .signalMarks = signalMarks_,
          .unwritten = unwritten_,
          .addedProbes = addedProbes_};
}

std::unique_ptr<PreparedScript> PreparedScript::Described(Facts facts, uint64_t id,
                                                          std::function<void()> release) {
  auto script = std::make_unique<PreparedScript>(Key{});
  script->path_ = std::move(facts.path);
  script->includeDir_ = std::move(facts.includeDir);
  script->scriptPath_ = std::move(facts.scriptPath);
  script->scriptLines_ = facts.scriptLines;
  script->probeMarks_ = std::move(facts.probeMarks);
  script->signalMarks_ = std::move(facts.signalMarks);
  script->unwritten_ = std::move(facts.unwritten);
  script->addedProbes_ = facts.addedProbes;
  script->id_ = id;
  script->release_ = std::move(release);
  return script;
}

PreparedScript::~PreparedScript() {
  if (release_) {
    release_();
    return;
  }
  if (!path_.empty()) (void)::unlink(path_.c_str());
  if (!folder_.empty()) (void)::rmdir(folder_.c_str());
}

}  // namespace kestrix::bpftrace
