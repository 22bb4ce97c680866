#include "real_bpftrace.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <simdjson.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "exporter_run.hpp"
#include "http_client.hpp"
#include "proc_stats.hpp"
#include "recordings.hpp"

extern char** environ;

namespace kestrix::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Where each version users run is found here, and how to have it when it is not.
struct KnownBpftrace {
  std::string_view version;
  std::array<std::string_view, 2> paths;  // the first that exists is taken
  std::string_view remedy;
};
constexpr std::array<KnownBpftrace, 3> kKnownBpftraces = {{
    {"0.17", {"/usr/bin/bpftrace", ""}, "apt-get install bpftrace"},
    {"0.23.5",
     {"../shared/bpftrace/bpftrace-0.23.5", "/work/shared/bpftrace/bpftrace-0.23.5"},
     "see ../shared/bpftrace/README.md"},
    {"0.27.1",
     {"/var/cache/kestrix/bpftrace-sid/bpftrace", ""},
     "../shared/bpftrace/debian-bpftrace sid makes it"},
}};
// The first version whose SIGUSR1 only runs the script's self:signal:SIGUSR1 probe.
constexpr int kSignalProbeMinor = 22;
constexpr auto kVersionTimeout = std::chrono::seconds(30);

// The filler thread's name, which the script's filter matches (at most 15 characters).
constexpr std::string_view kFillerName = "kxbench-fill";
// The script: one count per file name the filler asks to open. str() reads 64 bytes, enough
// for every key.
constexpr std::string_view kScript =
    "// The scrape benchmark's map: the file names that the driver's filler thread asks to open,\n"
    "// each counted once.\n"
    "tracepoint:syscalls:sys_enter_openat /comm == \"kxbench-fill\"/\n"
    "{\n"
    "  @bytes[str(args->filename)] = count();\n"
    "}\n";
// What the driver appends to its own copy to see where a dump ends, as kestrix does. bpftrace
// 0.17 to 0.21 print the maps in the order of their names, and this scalar's sorts last; later
// versions print what the signal probe prints, and then this line.
// The per-event state of the scenarios that have it: one entry per getppid the filler makes,
// which the script would delete (a second probe, never true, says so), as latency tools delete
// their start times.
constexpr std::string_view kLiveScript =
    "tracepoint:syscalls:sys_enter_getppid /comm == \"kxbench-fill\"/\n"
    "{\n"
    "  @live[@seq] = nsecs; @seq = @seq + 1;\n"
    "}\n"
    "tracepoint:syscalls:sys_enter_getppid /pid == 0 && comm == \"kxbench-none\"/\n"
    "{\n"
    "  delete(@live[0]);\n"
    "}\n";
constexpr std::string_view kEndScalar = "zzzzzzzz_bench_dump_end";
constexpr std::string_view kEndMarker = "bench-dump-end";
constexpr std::string_view kVarDefs = "bytes:countermap";
// Where bpftrace looks for the wake probe's tracepoint: tracefs, or its older place in debugfs.
constexpr std::array<std::string_view, 2> kWakeTracepoints = {
    "/sys/kernel/tracing/events/syscalls/sys_enter_getpgid",
    "/sys/kernel/debug/tracing/events/syscalls/sys_enter_getpgid"};
constexpr int kMinRounds = 3;
constexpr auto kAttachTimeout = std::chrono::seconds(60);
constexpr auto kDumpTimeout = std::chrono::seconds(30);
constexpr auto kFullTimeout = std::chrono::seconds(30);
constexpr auto kFullRetry = std::chrono::milliseconds(200);
constexpr auto kAttachRetry = std::chrono::milliseconds(500);
constexpr auto kStopTimeout = std::chrono::seconds(5);
constexpr auto kStopPoll = std::chrono::milliseconds(20);
// As kestrix enlarges its pipe from bpftrace, so that both read alike.
constexpr int kPipeBytes = 1 << 20;
constexpr size_t kReadChunk = size_t{1} << 20;

double SecondsSince(Clock::time_point started) {
  return std::chrono::duration<double>(Clock::now() - started).count();
}

int MillisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

std::string LastLine(const std::string& path) {
  std::ifstream in(path);
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  return last;
}

bool WriteFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// What `path --version` prints, its standard error included; empty when it cannot be started.
// A program that does not end in time is killed.
std::string VersionOutput(const std::string& path) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  std::string program = path;
  std::string flag = "--version";
  char* argv[] = {program.data(), flag.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  if (rc == 0) {
    auto deadline = Clock::now() + kVersionTimeout;
    char chunk[256];
    for (;;) {
      pollfd p{fds[0], POLLIN, 0};
      int ready = ::poll(&p, 1, MillisecondsUntil(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        ::kill(pid, SIGKILL);
        break;
      }
      ssize_t n = ::read(fds[0], chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(chunk, static_cast<size_t>(n));
    }
    ::waitpid(pid, nullptr, 0);
  }
  ::close(fds[0]);
  return out;
}

// Reads `bpftrace v0.23.5` into b.version and b.signalProbe; false when the text has no
// version.
bool ParseVersion(std::string_view out, RealBpftrace& b) {
  constexpr std::string_view kPrefix = "bpftrace v";
  size_t at = out.find(kPrefix);
  if (at == std::string_view::npos) return false;
  std::string_view rest = out.substr(at + kPrefix.size());
  std::string_view text = rest.substr(0, rest.find_first_not_of("0123456789."));
  int major = 0;
  int minor = 0;
  const char* end = text.data() + text.size();
  auto [dot, err] = std::from_chars(text.data(), end, major);
  if (err != std::errc() || dot == end || *dot != '.') return false;
  if (std::from_chars(dot + 1, end, minor).ec != std::errc()) return false;
  b.version = std::string(text);
  b.signalProbe = major > 0 || minor >= kSignalProbeMinor;
  return true;
}

// Whether this machine has the tracepoint of the wake probe.
bool HasWakeTracepoint() {
  std::error_code ec;
  return std::any_of(kWakeTracepoints.begin(), kWakeTracepoints.end(),
                     [&](std::string_view path) { return std::filesystem::exists(path, ec); });
}

// The driver's own copy of the script: the way it sees where a dump ends, and with `wake` the
// wake probe, as kestrix adds them to its copy.
std::string AloneScript(const RealBpftrace& b, bool wake, bool live) {
  std::string text(kScript);
  if (live) text += kLiveScript;
  if (b.signalProbe) {
    text += fmt::format(
        "\n// This bpftrace prints maps on SIGUSR1 only when told to; then a line ends the dump.\n"
        "self:signal:SIGUSR1 {{ print(@bytes); printf(\"{}\\n\"); }}\n",
        kEndMarker);
  } else {
    text += fmt::format(
        "\n// This bpftrace prints every map on SIGUSR1, by name: this one's sorts last.\n"
        "interval:ms:100 {{ @{} = 1; }}\n",
        kEndScalar);
  }
  if (wake) {
    // bpftrace looks at a signal only when its poll of the probes' output returns, which a line
    // printed right after the signal makes it do at once; unwoken it would wait up to 100 ms.
    text += fmt::format(
        "\n// A line when the driver asks for a dump, so that bpftrace looks at its signal now.\n"
        "tracepoint:syscalls:sys_enter_getpgid /pid == {}/ {{ printf(\"bench-wake\\n\"); }}\n",
        ::getpid());
  }
  return text;
}

// What the line that ends a dump holds: the end scalar's name, or the end marker's printf (in
// JSON, whose "\n" is a backslash and an n).
std::string EndText(const RealBpftrace& b) {
  return b.signalProbe ? fmt::format("\"{}\\n\"", kEndMarker) : fmt::format("\"@{}\"", kEndScalar);
}

struct AloneConfig {
  std::string bpftrace;          // the binary
  std::string script;            // the driver's own copy of the script
  std::string endText;           // what the line that ends a dump holds
  bool wake = false;             // the script has the wake probe
  std::vector<std::string> env;  // "NAME=value" added to the driver's environment
  std::string errPath;           // its standard error goes here
};

// A bpftrace the driver runs itself, reading its standard output through a pipe. Ended with
// SIGINT (SIGKILL if it lingers) and reaped with the object.
class BpftraceAlone {
 public:
  BpftraceAlone() = default;
  ~BpftraceAlone() { Stop(); }
  BpftraceAlone(const BpftraceAlone&) = delete;
  BpftraceAlone& operator=(const BpftraceAlone&) = delete;

  // Starts bpftrace and waits until it reports its probes attached; returns why it could not,
  // or an empty text.
  std::string Start(AloneConfig config) {
    config_ = std::move(config);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "cannot make a pipe";
    read_ = fds[0];
    ::fcntl(fds[1], F_SETPIPE_SZ, kPipeBytes);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, config_.errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args = {config_.bpftrace, "-f", "json", config_.script};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = config_.env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc =
        ::posix_spawn(&pid_, config_.bpftrace.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      return fmt::format("cannot start {}: error {}", config_.bpftrace, rc);
    }
    std::string head;
    if (!ReadUntil("\"attached_probes\"", Clock::now() + kAttachTimeout, head)) {
      Stop();
      std::string why = LastLine(config_.errPath);
      return why.empty() ? "it reported no probes attached" : why;
    }
    return {};
  }

  // Signals bpftrace, wakes it, and reads its dump up to the line that ends it, which `dump`
  // receives; false when it does not come within `timeout`.
  bool Dump(double& seconds, std::string& dump, Clock::duration timeout = kDumpTimeout) {
    Discard();
    dump.clear();
    auto started = Clock::now();
    if (::kill(pid_, SIGUSR1) != 0) return false;
    // getpgid(0) asks for the driver's own process group: harmless, and never made otherwise.
    if (config_.wake) (void)::syscall(SYS_getpgid, 0);
    if (!ReadUntil(config_.endText, started + timeout, dump)) return false;
    seconds = SecondsSince(started);
    return true;
  }

  pid_t pid() const { return pid_; }

  void Stop() {
    if (read_ >= 0) ::close(read_);
    read_ = -1;
    if (pid_ < 0) return;
    ::kill(pid_, SIGINT);
    int status = 0;
    auto deadline = Clock::now() + kStopTimeout;
    while (::waitpid(pid_, &status, WNOHANG) != pid_) {
      if (Clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(kStopPoll);
    }
    pid_ = -1;
  }

 private:
  // Drops what an earlier dump that ran out of time printed since, so that the next dump's text
  // (and its end) is its own.
  void Discard() {
    for (;;) {
      pollfd p{read_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return;
      if (::read(read_, chunk_.data(), chunk_.size()) <= 0) return;
    }
  }

  // Reads into `out` until it holds `text` and the end of that line; false at the deadline or
  // at the end of the output.
  bool ReadUntil(std::string_view text, Clock::time_point deadline, std::string& out) {
    size_t searchFrom = out.size();
    size_t found = std::string::npos;
    for (;;) {
      if (found == std::string::npos) {
        found = out.find(text, searchFrom > text.size() ? searchFrom - text.size() : 0);
      }
      if (found != std::string::npos && out.find('\n', found) != std::string::npos) return true;
      searchFrom = out.size();
      pollfd p{read_, POLLIN, 0};
      int ready = ::poll(&p, 1, MillisecondsUntil(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      ssize_t n = ::read(read_, chunk_.data(), chunk_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      out.append(chunk_.data(), static_cast<size_t>(n));
    }
  }

  AloneConfig config_;
  pid_t pid_ = -1;
  int read_ = -1;
  std::vector<char> chunk_ = std::vector<char>(kReadChunk);
};

// Opens the names of keys [from, to) of `keys`, relative to a descriptor that is not one, from
// a thread named so that the script counts its calls; each call fails at once, after its
// tracepoint.
// Makes `entries` getppid calls from a thread named as the filler: one per-event entry each.
void FillLive(size_t entries) {
  std::thread filler([=] {
    ::pthread_setname_np(::pthread_self(), std::string(kFillerName).c_str());
    for (size_t i = 0; i < entries; ++i) (void)::syscall(SYS_getppid);
  });
  filler.join();
}

void Fill(size_t from, size_t to, size_t keys) {
  std::thread filler([=] {
    ::pthread_setname_np(::pthread_self(), std::string(kFillerName).c_str());
    for (size_t i = from; i < to; ++i) {
      std::string name = KeyText(i, keys);
      int fd = ::openat(-1, name.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  });
  filler.join();
}

// Waits until both bpftrace count the filler's calls: bpftrace reports its probes before it
// has attached them all, so the first key is opened again and again until kestrix serves it
// and the driver's bpftrace dumps it. That key's count then exceeds one; the set of keys stays
// exact.
std::string WaitAttached(HttpClient& client, BpftraceAlone& alone, const RealResult& r) {
  const std::string first = fmt::format("\"{}\"", KeyText(0, r.keys));
  auto deadline = Clock::now() + kAttachTimeout;
  bool served = false;
  bool dumped = false;
  std::string dump;
  double seconds = 0;
  while (!served || !dumped) {
    if (Clock::now() >= deadline) {
      return fmt::format(
          "the filler's calls were not counted in time (kestrix: {}, bpftrace "
          "alone: {})",
          served ? "yes" : "no", dumped ? "yes" : "no");
    }
    Fill(0, 1, r.keys);
    HttpReply reply = client.Get("/metrics", Coding::kIdentity);
    if (!reply.error.empty() || reply.status != 200) {
      return fmt::format("scrape failed: {} (status {})", reply.error, reply.status);
    }
    served = served || reply.body.find(first) != std::string::npos;
    // Until 0.17's interval probe has first fired, a dump has no end.
    if (alone.Dump(seconds, dump, kAttachRetry)) {
      dumped = dumped || dump.find(first) != std::string::npos;
    }
  }
  return {};
}

// The keys of the map in bpftrace's dump; 0 when its line is not there or does not parse.
size_t DumpedKeys(const std::string& dump) {
  size_t at = dump.find("\"@bytes\"");
  if (at == std::string::npos) return 0;
  size_t begin = dump.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  size_t end = dump.find('\n', at);
  simdjson::padded_string line(std::string_view(dump).substr(begin, end - begin));
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  if (parser.iterate(line).get(doc)) return 0;
  simdjson::ondemand::object map;
  if (doc["data"]["@bytes"].get_object().get(map)) return 0;
  size_t count = 0;
  if (map.count_fields().get(count)) return 0;
  return count;
}

// Scrapes kestrix until its reply holds every key, and checks that it then holds exactly them.
std::string WaitFull(HttpClient& client, std::string_view script, RealResult& r) {
  const size_t series = r.keys + 1;  // the keys and the probes gauge
  auto deadline = Clock::now() + kFullTimeout;
  for (;;) {
    HttpReply reply = client.Get("/metrics", Coding::kIdentity);
    if (!reply.error.empty() || reply.status != 200) {
      return fmt::format("scrape failed: {} (status {})", reply.error, reply.status);
    }
    r.series = SeriesLines(reply.body);
    size_t want = ExpectedSeries(reply.body, script, series);
    if (r.series == want) return {};
    if (r.series > want || Clock::now() >= deadline) {
      return fmt::format("{} series in the reply, want {}", r.series, want);
    }
    std::this_thread::sleep_for(kFullRetry);
  }
}

// Fills both maps and checks that each holds every key: kestrix's reply, and a dump of the
// driver's bpftrace (which a map too small for them would show). Then warms the gzip path.
std::string FillAndCheck(HttpClient& client, BpftraceAlone& alone, std::string_view script,
                         RealResult& r) {
  if (std::string err = WaitAttached(client, alone, r); !err.empty()) return err;
  Fill(0, r.keys, r.keys);
  FillLive(r.liveEntries);
  if (std::string err = WaitFull(client, script, r); !err.empty()) return err;
  std::string dump;
  double seconds = 0;
  if (!alone.Dump(seconds, dump)) return "bpftrace's dump did not end";
  if (size_t keys = DumpedKeys(dump); keys != r.keys) {
    return fmt::format("bpftrace dumped {} keys, want {}", keys, r.keys);
  }
  HttpReply warm = client.Get("/metrics", Coding::kGzip);
  if (!warm.error.empty() || warm.status != 200) return "gzip scrape failed: " + warm.error;
  return {};
}

std::string TimeScrape(HttpClient& client, pid_t pid, Coding coding, ModeResult& out) {
  double before = CpuSeconds(pid);
  HttpReply reply = client.Get("/metrics", coding);
  if (!reply.error.empty() || reply.status != 200) {
    return fmt::format("{} scrape failed: {} (status {})", CodingName(coding), reply.error,
                       reply.status);
  }
  out.cpuSeconds += CpuSeconds(pid) - before;
  out.seconds.push_back(reply.seconds);
  out.replyBytes = reply.body.size();
  return {};
}

// The timed rounds, alternately: one dump of the driver's bpftrace, one scrape of kestrix
// uncompressed and one with gzip.
std::string TimeRounds(int rounds, HttpClient& client, pid_t kestrix, BpftraceAlone& alone,
                       RealResult& r) {
  std::string dump;
  for (int i = 0; i < rounds; ++i) {
    double before = CpuSeconds(alone.pid());
    double seconds = 0;
    if (!alone.Dump(seconds, dump)) return "bpftrace's dump did not end";
    r.dumpCpuSeconds += CpuSeconds(alone.pid()) - before;
    r.dumpSeconds.push_back(seconds);
    if (std::string err = TimeScrape(client, kestrix, Coding::kIdentity, r.plain); !err.empty()) {
      return err;
    }
    if (std::string err = TimeScrape(client, kestrix, Coding::kGzip, r.gzip); !err.empty()) {
      return err;
    }
  }
  return {};
}

}  // namespace

std::vector<RealBpftrace> FindRealBpftraces() {
  const bool root = ::geteuid() == 0;
  std::vector<RealBpftrace> found;
  for (const KnownBpftrace& known : kKnownBpftraces) {
    RealBpftrace& b = found.emplace_back();
    b.version = known.version;
    std::error_code ec;
    for (std::string_view path : known.paths) {
      if (path.empty() || !b.path.empty() || ::access(std::string(path).c_str(), X_OK) != 0) {
        continue;
      }
      // Absolute, so that it holds whatever folder kestrix and the driver's bpftrace run in.
      std::filesystem::path absolute = std::filesystem::absolute(path, ec);
      b.path = ec ? std::string(path) : absolute.lexically_normal().string();
    }
    if (b.path.empty()) {
      b.missing = fmt::format("there is no {}{}{} ({})", known.paths[0],
                              known.paths[1].empty() ? "" : " nor ", known.paths[1], known.remedy);
      continue;
    }
    std::string out = VersionOutput(b.path);
    if (!ParseVersion(out, b)) {
      std::string_view said = out;
      while (!said.empty() && said.back() == '\n') said.remove_suffix(1);
      b.missing = fmt::format("`{} --version` names no version: {}", b.path,
                              said.empty() ? "it printed nothing" : said);
    } else if (!root) {
      b.missing = "the driver does not run as root";
    }
  }
  return found;
}

RealResult MeasureRealBpftrace(const Options& options, const RealBpftrace& bpftrace,
                               const RealMap& map, const std::string& kestrix,
                               const std::string& dir) {
  RealResult r;
  r.version = bpftrace.version;
  r.keys = map.keys;
  r.liveEntries = map.liveEntries;
  r.woken = HasWakeTracepoint();
  const std::string script = fmt::format("{}/{}.bt", dir, map.script);
  const std::string own = fmt::format("{}/{}-alone.bt", dir, map.script);
  const std::string text =
      std::string(kScript) + (map.liveEntries > 0 ? std::string(kLiveScript) : std::string());
  if (!WriteFile(script, text) ||
      !WriteFile(own, AloneScript(bpftrace, r.woken, map.liveEntries > 0))) {
    r.error = "cannot write the scripts in " + dir;
    return r;
  }
  // bpftrace makes maps of 4,096 entries unless told otherwise: 0.17 reads the first name,
  // later versions the second (and only warn about the first). Both bpftrace read them from
  // their environment: kestrix passes its own on.
  const size_t maxKeys = 2 * map.keys;
  const std::vector<std::string> env = {fmt::format("BPFTRACE_MAP_KEYS_MAX={}", maxKeys),
                                        fmt::format("BPFTRACE_MAX_MAP_KEYS={}", maxKeys)};
  BpftraceAlone alone;
  std::string err = alone.Start({.bpftrace = bpftrace.path,
                                 .script = own,
                                 .endText = EndText(bpftrace),
                                 .wake = r.woken,
                                 .env = env,
                                 .errPath = dir + "/bpftrace-alone.err"});
  if (!err.empty()) {
    r.skipped = fmt::format("{} cannot attach its probes: {}", bpftrace.path, err);
    return r;
  }
  ExporterRun run;
  r.error = run.Start({.kestrix = kestrix,
                       .bpftrace = bpftrace.path,
                       .script = script,
                       .varDefs = std::string(kVarDefs),
                       .dir = dir,
                       .args = {},
                       .env = env});
  if (!r.error.empty()) return r;

  HttpClient client(run.port());
  r.error = FillAndCheck(client, alone, map.script, r);
  if (r.error.empty()) {
    const int rounds =
        std::max(kMinRounds, static_cast<int>(std::lround(map.rounds * options.scale)));
    r.error = TimeRounds(rounds, client, run.pid(), alone, r);
  }
  run.Stop();
  alone.Stop();
  return r;
}

}  // namespace kestrix::bench
