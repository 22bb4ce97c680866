#include "real_bpftrace.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <simdjson.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <thread>

#include "exporter_run.hpp"
#include "http_client.hpp"
#include "proc_stats.hpp"
#include "recordings.hpp"

extern char** environ;

namespace kestrix::bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kBpftrace = "/usr/bin/bpftrace";
constexpr size_t kKeys = 100000;
// bpftrace 0.17 makes maps of 4,096 entries unless told otherwise.
constexpr size_t kMapKeysMax = 2 * kKeys;
// The filler thread's name, which the script's filter matches (at most 15 characters).
constexpr std::string_view kFillerName = "kxbench-fill";
// The script: one count per file name the filler asks to open. str() reads 64 bytes, enough
// for every key.
constexpr std::string_view kScript =
    "// The scrape benchmark's map of 100,000 keys: the file names that the driver's filler\n"
    "// thread asks to open, each counted once.\n"
    "tracepoint:syscalls:sys_enter_openat /comm == \"kxbench-fill\"/\n"
    "{\n"
    "  @bytes[str(args->filename)] = count();\n"
    "}\n";
// What the driver appends to its own copy to see where a dump ends, as kestrix does for
// bpftrace 0.17: bpftrace prints the maps in the order of their names, and this scalar's sorts
// last.
constexpr std::string_view kEndScalar = "zzzzzzzz_bench_dump_end";
constexpr std::string_view kVarDefs = "bytes:countermap";
// Timed rounds (one dump alone, one scrape of each encoding) before scaling.
constexpr int kRounds = 10;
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

// A bpftrace the driver runs itself, reading its standard output through a pipe. Ended with
// SIGINT (SIGKILL if it lingers) and reaped with the object.
class BpftraceAlone {
 public:
  BpftraceAlone() = default;
  ~BpftraceAlone() { Stop(); }
  BpftraceAlone(const BpftraceAlone&) = delete;
  BpftraceAlone& operator=(const BpftraceAlone&) = delete;

  // Starts bpftrace on `script`, with `env` ("NAME=value") added to the driver's environment,
  // and waits until it reports its probes attached; returns why it could not, or an empty
  // text. Its standard error goes to `errPath`.
  std::string Start(const std::string& script, std::vector<std::string> env,
                    const std::string& errPath) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "cannot make a pipe";
    read_ = fds[0];
    ::fcntl(fds[1], F_SETPIPE_SZ, kPipeBytes);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args = {kBpftrace, "-f", "json", script};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, kBpftrace, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      return fmt::format("cannot start {}: error {}", kBpftrace, rc);
    }
    std::string head;
    if (!ReadUntil("\"attached_probes\"", Clock::now() + kAttachTimeout, head)) {
      Stop();
      std::string why = LastLine(errPath);
      return why.empty() ? "it reported no probes attached" : why;
    }
    return {};
  }

  // Signals bpftrace and reads its dump up to the line of the end scalar, which `dump`
  // receives; false when it does not come within `timeout`.
  bool Dump(double& seconds, std::string& dump, Clock::duration timeout = kDumpTimeout) {
    dump.clear();
    auto started = Clock::now();
    if (::kill(pid_, SIGUSR1) != 0) return false;
    std::string marker = fmt::format("\"@{}\"", kEndScalar);
    if (!ReadUntil(marker, started + timeout, dump)) return false;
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

  pid_t pid_ = -1;
  int read_ = -1;
  std::vector<char> chunk_ = std::vector<char>(kReadChunk);
};

// Opens the names of keys [from, to) of `keys`, relative to a descriptor that is not one, from
// a thread named so that the script counts its calls; each call fails at once, after its
// tracepoint.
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
    // Until its interval probe has first fired, a dump has no end.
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
std::string WaitFull(HttpClient& client, RealResult& r) {
  const size_t series = r.keys + 1;  // the keys and the probes gauge
  auto deadline = Clock::now() + kFullTimeout;
  for (;;) {
    HttpReply reply = client.Get("/metrics", Coding::kIdentity);
    if (!reply.error.empty() || reply.status != 200) {
      return fmt::format("scrape failed: {} (status {})", reply.error, reply.status);
    }
    r.series = SeriesLines(reply.body);
    size_t want = ExpectedSeries(reply.body, kRealBpftraceScript, series);
    if (r.series == want) return {};
    if (r.series > want || Clock::now() >= deadline) {
      return fmt::format("{} series in the reply, want {}", r.series, want);
    }
    std::this_thread::sleep_for(kFullRetry);
  }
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

}  // namespace

RealResult MeasureRealBpftrace(const Options& options, const std::string& kestrix,
                               const std::string& dir) {
  RealResult r;
  r.keys = kKeys;
  if (::geteuid() != 0) {
    r.skipped = "the driver does not run as root";
    return r;
  }
  if (::access(kBpftrace, X_OK) != 0) {
    r.skipped = fmt::format("there is no {}", kBpftrace);
    return r;
  }
  const std::string script = fmt::format("{}/{}.bt", dir, kRealBpftraceScript);
  const std::string own = fmt::format("{}/{}-alone.bt", dir, kRealBpftraceScript);
  if (!WriteFile(script, kScript) ||
      !WriteFile(own, fmt::format("{}\ninterval:ms:100 {{ @{} = 1; }}\n", kScript, kEndScalar))) {
    r.error = "cannot write the scripts in " + dir;
    return r;
  }
  // Both bpftrace read this from their environment: kestrix passes its own on.
  const std::string mapKeys = fmt::format("BPFTRACE_MAP_KEYS_MAX={}", kMapKeysMax);
  BpftraceAlone alone;
  std::string err = alone.Start(own, {mapKeys}, dir + "/bpftrace-alone.err");
  if (!err.empty()) {
    r.skipped = fmt::format("{} cannot attach its probe: {}", kBpftrace, err);
    return r;
  }
  ExporterRun run;
  r.error = run.Start({.kestrix = kestrix,
                       .bpftrace = kBpftrace,
                       .script = script,
                       .varDefs = std::string(kVarDefs),
                       .dir = dir,
                       .args = {},
                       .env = {mapKeys}});
  if (!r.error.empty()) return r;

  HttpClient client(run.port());
  r.error = WaitAttached(client, alone, r);
  if (r.error.empty()) {
    Fill(0, r.keys, r.keys);
    r.error = WaitFull(client, r);
  }
  std::string dump;
  double seconds = 0;
  if (r.error.empty() && !alone.Dump(seconds, dump)) r.error = "bpftrace's dump did not end";
  if (r.error.empty()) {
    if (size_t keys = DumpedKeys(dump); keys != r.keys) {
      r.error = fmt::format("bpftrace dumped {} keys, want {}", keys, r.keys);
    }
  }
  if (r.error.empty()) {
    HttpReply warm = client.Get("/metrics", Coding::kGzip);
    if (!warm.error.empty() || warm.status != 200) r.error = "gzip scrape failed: " + warm.error;
  }
  const int rounds = std::max(kMinRounds, static_cast<int>(std::lround(kRounds * options.scale)));
  for (int i = 0; r.error.empty() && i < rounds; ++i) {
    double before = CpuSeconds(alone.pid());
    if (!alone.Dump(seconds, dump)) {
      r.error = "bpftrace's dump did not end";
      break;
    }
    r.dumpCpuSeconds += CpuSeconds(alone.pid()) - before;
    r.dumpSeconds.push_back(seconds);
    r.error = TimeScrape(client, run.pid(), Coding::kIdentity, r.plain);
    if (r.error.empty()) r.error = TimeScrape(client, run.pid(), Coding::kGzip, r.gzip);
  }
  run.Stop();
  alone.Stop();
  return r;
}

}  // namespace kestrix::bench
