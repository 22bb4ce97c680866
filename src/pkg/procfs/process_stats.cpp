/*
 * Turns the text of proc files into one set of process figures, stopping at the first file that
 * cannot be read or parsed. Read drives the work: it loads one file at a time into the shared
 * buffer, and a pure parser takes plain numbers out of it before the next load overwrites the
 * text. The parsers share small helpers that cut views out of the text without copying it. The
 * boot time is kept between calls, since the start time is built from it; everything else is read
 * afresh.
 */
#include "pkg/procfs/process_stats.hpp"

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>

#include "pkg/sys/read_file.hpp"

namespace kestrix::procfs {
namespace {

// /proc files say they are empty: they are read until the end, this much at a time.
// Where the fields the figures need lie in /proc/<pid>/stat, counted from 1 as proc(5) counts
// them; the command name is field 2.
constexpr size_t kUserTimeField = 14;
constexpr size_t kSystemTimeField = 15;
constexpr size_t kThreadsField = 20;
constexpr size_t kStartTimeField = 22;
constexpr size_t kVirtualSizeField = 23;
constexpr size_t kResidentField = 24;
// The first field after the command name.
constexpr size_t kFirstFieldAfterName = 3;

// The trailing space is part of the key, so a line whose name merely begins with these letters
// does not match.
constexpr std::string_view kBootTimeKey = "btime ";
constexpr std::string_view kOpenFilesKey = "Max open files";
constexpr std::string_view kUnlimited = "unlimited";

// Closes a folder opened for listing.
struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

errors::Error SystemError(std::string_view op, const std::string& path, int err) {
  return errors::Errorf("{} {}: {}", op, path, std::strerror(err));
}

// Accepts only unsigned decimal digits that fill the whole text. An empty text, a sign, a space, a
// trailing unit ("12kB") or a value beyond 64 bits gives none, so callers need no separate checks.
std::optional<uint64_t> Number(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The next space-separated word of `text`, consumed.
std::string_view TakeWord(std::string_view& text) {
  // Tabs and newlines separate words too. An empty result means that nothing but separators was
  // left, which ParseStat relies on to notice a short line.
  size_t begin = text.find_first_not_of(" \t\n");
  if (begin == std::string_view::npos) {
    text = {};
    return {};
  }
  text.remove_prefix(begin);
  size_t end = text.find_first_of(" \t\n");
  std::string_view word = text.substr(0, end);
  // The last word may have no separator after it; npos is then replaced by the remaining size,
  // because remove_prefix must not go past the end.
  text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  return word;
}

// The line of `text` that starts with `key`, without the key; none when there is none.
std::optional<std::string_view> LineAfter(std::string_view text, std::string_view key) {
  // The key counts only at the start of a line, and the first such line wins. A last line without
  // a newline is still looked at, and the result never reaches into the following line.
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.starts_with(key)) return line.substr(key.size());
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

errors::Result<StatFields> ParseStat(std::string_view text) {
  // With "7 (a) b) S 1" the last parenthesis is the one before " S 1", so S is taken as field 3
  // whatever the name holds.
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return errors::Error("no command name");
  std::string_view rest = text.substr(close + 1);
  // Fields 3 to 24, of which only the numbers below are wanted.
  std::array<std::string_view, kResidentField + 1> fields{};
  // Each word is stored under its proc field number, so the constants index the array directly;
  // slots 0 to 2 stay empty.
  for (size_t field = kFirstFieldAfterName; field <= kResidentField; ++field) {
    fields[field] = TakeWord(rest);
    if (fields[field].empty()) return errors::Errorf("ends before field {}", field);
  }
  auto number = [&fields](size_t field) -> errors::Result<uint64_t> {
    std::optional<uint64_t> value = Number(fields[field]);
    if (!value) return errors::Errorf("field {} is not a number: \"{}\"", field, fields[field]);
    return *value;
  };
  StatFields out;
  // Pairs each field number with the member it fills. A new figure needs a row here, and a field
  // beyond kResidentField also needs the array and the loop above extended.
  const struct {
    size_t field;
    uint64_t* into;
  } wanted[] = {{kUserTimeField, &out.userTicks},       {kSystemTimeField, &out.systemTicks},
                {kThreadsField, &out.threads},          {kStartTimeField, &out.startTicks},
                {kVirtualSizeField, &out.virtualBytes}, {kResidentField, &out.residentPages}};
  for (const auto& want : wanted) {
    errors::Result<uint64_t> value = number(want.field);
    if (!value.ok()) return value.error();
    *want.into = value.value();
  }
  return out;
}

errors::Result<int64_t> ParseBootTime(std::string_view text) {
  std::optional<std::string_view> rest = LineAfter(text, kBootTimeKey);
  if (!rest) return errors::Error("no btime line");
  std::string_view word = TakeWord(*rest);
  std::optional<uint64_t> value = Number(word);
  // The upper bound keeps the cast below from turning a huge value into a negative time.
  if (!value || *value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return errors::Errorf("btime is not a number: \"{}\"", word);
  }
  return static_cast<int64_t>(*value);
}

errors::Result<double> ParseMaxOpenFiles(std::string_view text) {
  std::optional<std::string_view> rest = LineAfter(text, kOpenFilesKey);
  if (!rest) return errors::Error("no \"Max open files\" line");
  // "Max open files            1024                 524288               files"
  std::string_view soft = TakeWord(*rest);
  // Infinity lets "unlimited" travel in the same double as a real limit.
  if (soft == kUnlimited) return std::numeric_limits<double>::infinity();
  std::optional<uint64_t> value = Number(soft);
  if (!value) return errors::Errorf("the soft limit of open files is not a number: \"{}\"", soft);
  return static_cast<double>(*value);
}

// sysconf returns -1 when it fails; the constructor this delegates to replaces that with 1.
ProcessReader::ProcessReader(std::string root, std::string pid)
    : ProcessReader(std::move(root), std::move(pid), ::sysconf(_SC_CLK_TCK),
                    ::sysconf(_SC_PAGESIZE)) {}

// process_ is built from the member root_, as the parameter has already been moved from; this
// depends on root_ being declared before process_. Units of zero or less become 1, so Read never
// divides by zero.
ProcessReader::ProcessReader(std::string root, std::string pid, int64_t ticksPerSecond,
                             int64_t pageBytes)
    : root_(std::move(root)),
      process_(root_ + "/" + pid),
      ticksPerSecond_(ticksPerSecond > 0 ? ticksPerSecond : 1),
      pageBytes_(pageBytes > 0 ? pageBytes : 1) {}

errors::Error ProcessReader::readFile(const std::string& path) {
  return sys::ReadFileInto(path, buf_);
}

// Opening the folder takes a descriptor itself, so when a process reads its own folder the count
// is one higher than before the call.
errors::Result<uint64_t> ProcessReader::countEntries(const std::string& path) const {
  std::unique_ptr<DIR, CloseDir> dir(::opendir(path.c_str()));
  if (!dir) return SystemError("open", path, errno);
  uint64_t count = 0;
  // The folder's own descriptor is counted, as the client libraries count it.
  while (const dirent* entry = ::readdir(dir.get())) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
  }
  return count;
}

errors::Result<ProcessStats> ProcessReader::Read() {
  // The value is stored as soon as it parses, so a later failure in the same call does not cause
  // another read; a failure here leaves it unset and the next call tries again.
  if (!bootTime_) {
    const std::string path = root_ + "/stat";
    if (errors::Error err = readFile(path)) return err;
    errors::Result<int64_t> boot = ParseBootTime(buf_);
    if (!boot.ok()) return errors::Errorf("parse {}: {}", path, boot.error());
    bootTime_ = boot.value();
  }

  ProcessStats stats;
  std::string path = process_ + "/stat";
  if (errors::Error err = readFile(path)) return err;
  errors::Result<StatFields> fields = ParseStat(buf_);
  if (!fields.ok()) return errors::Errorf("parse {}: {}", path, fields.error());
  // Refers to the parsed numbers, not to the buffer, so it stays valid when the limits file is
  // loaded below.
  const StatFields& f = fields.value();
  const auto ticks = static_cast<double>(ticksPerSecond_);
  // At 100 ticks per second, 250 user and 50 system ticks give 3.0 seconds.
  stats.cpuSeconds = static_cast<double>(f.userTicks + f.systemTicks) / ticks;
  stats.residentBytes = f.residentPages * static_cast<uint64_t>(pageBytes_);
  stats.virtualBytes = f.virtualBytes;
  stats.threads = f.threads;
  // Start ticks count from boot: a boot time of 1700000000 and 12345 ticks at 100 per second give
  // 1700000123.45.
  stats.startTimeSeconds =
      static_cast<double>(*bootTime_) + static_cast<double>(f.startTicks) / ticks;

  path = process_ + "/limits";
  if (errors::Error err = readFile(path)) return err;
  errors::Result<double> maxFds = ParseMaxOpenFiles(buf_);
  if (!maxFds.ok()) return errors::Errorf("parse {}: {}", path, maxFds.error());
  stats.maxFds = maxFds.value();

  errors::Result<uint64_t> openFds = countEntries(process_ + "/fd");
  if (!openFds.ok()) return openFds.error();
  stats.openFds = openFds.value();
  return stats;
}

}  // namespace kestrix::procfs
