// A stand-in for bpftrace 0.17 that replays one recording, fast enough for recordings of a
// million keys: the scrape benchmark (bench/scrape) starts kestrix on it.
//
//   replay_bpftrace -f json [-I DIR] SCRIPT
//   replay_bpftrace --version                      # bpftrace v0.17.0
//
// SCRIPT is the copy of the script kestrix hands over: a line "// replay: PATH" names the file
// of bpftrace JSON lines to replay (without one, the script's own text before the added code
// is replayed), and the probe kestrix appends for bpftrace 0.17 (from its "// Added by kestrix"
// comment on) sets the scalar whose line ends every answer, as it does for bpftrace. The
// recording's first line is written at once, as bpftrace writes its probe report ({"type":
// "attached_probes", ...}); the rest is written, whole and unchanged, in answer to every SIGUSR1.
// SIGINT and SIGTERM end the program, and so does the end of its parent or a reader that has gone.
//
// When REPLAY_BPFTRACE_SIGNALS names a file, the number of SIGUSR1 taken so far is kept in it
// (a decimal number, right-aligned in 20 characters, and a line feed, rewritten in place before
// each answer, so that it already counts a signal when its answer arrives): the benchmark reads
// how often kestrix asked.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

constexpr int kUsageStatus = 2;
constexpr std::string_view kAppended = "// Added by kestrix";
constexpr std::string_view kReplayFrom = "// replay: ";
constexpr std::string_view kEndScalarAt = "{ @";
// How often the wait for a signal looks whether the parent is still there.
constexpr time_t kParentCheckSeconds = 1;
constexpr const char* kSignalsFileVariable = "REPLAY_BPFTRACE_SIGNALS";
// Wide enough for any count, so that each rewrite covers the one before.
constexpr int kCountDigits = 20;

// Writes all of `data`; false once the reader has gone.
bool WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The count of signals taken, in the file REPLAY_BPFTRACE_SIGNALS names; does nothing without.
class SignalCount {
 public:
  SignalCount() = default;
  ~SignalCount() {
    if (fd_ >= 0) ::close(fd_);
  }
  SignalCount(const SignalCount&) = delete;
  SignalCount& operator=(const SignalCount&) = delete;

  // False when the variable names a file that cannot be written.
  bool Open() {
    const char* path = std::getenv(kSignalsFileVariable);
    if (path == nullptr || *path == '\0') return true;
    fd_ = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      std::fprintf(stderr, "replay_bpftrace: cannot write %s: %s\n", path, std::strerror(errno));
      return false;
    }
    return Store();
  }

  // Counts one more signal; false when the file cannot be written.
  bool Add() {
    ++count_;
    return Store();
  }

 private:
  bool Store() {
    if (fd_ < 0) return true;
    char text[kCountDigits + 2];
    int n = std::snprintf(text, sizeof text, "%*" PRIu64 "\n", kCountDigits, count_);
    return ::pwrite(fd_, text, static_cast<size_t>(n), 0) == n;
  }

  int fd_ = -1;
  uint64_t count_ = 0;
};

// The line that ends every answer: the scalar that the appended probe sets.
std::string EndLine(std::string_view appended) {
  size_t at = appended.find(kEndScalarAt);
  if (at == std::string_view::npos) return {};
  std::string_view name = appended.substr(at + kEndScalarAt.size());
  name = name.substr(0, name.find(' '));
  return "{\"type\": \"map\", \"data\": {\"@" + std::string(name) + "\": 1}}\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("bpftrace v0.17.0\n");
    return 0;
  }
  if ((argc != 4 && argc != 6) || std::string_view(argv[1]) != "-f" ||
      std::string_view(argv[2]) != "json" || (argc == 6 && std::string_view(argv[3]) != "-I")) {
    std::fprintf(stderr, "usage: replay_bpftrace -f json [-I DIR] SCRIPT\n");
    return kUsageStatus;
  }
  const char* path = argv[argc - 1];
  std::ifstream in(path, std::ios::binary);
  std::string recording((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "replay_bpftrace: cannot read %s\n", path);
    return 1;
  }
  std::string end;
  if (size_t at = recording.find(kAppended); at != std::string::npos) {
    end = EndLine(std::string_view(recording).substr(at));
    recording.resize(at);
    // The added code starts on a line of its own: the blank line before it is not the
    // recording's.
    while (recording.ends_with("\n\n")) recording.pop_back();
  }
  if (size_t at = recording.find(kReplayFrom); at != std::string::npos) {
    const size_t from = at + kReplayFrom.size();
    const std::string named = recording.substr(from, recording.find('\n', from) - from);
    std::ifstream file(named, std::ios::binary);
    recording.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (!file.good() && !file.eof()) {
      std::fprintf(stderr, "replay_bpftrace: cannot read %s\n", named.c_str());
      return 1;
    }
  }
  size_t firstLine = recording.find('\n');
  firstLine = firstLine == std::string::npos ? recording.size() : firstLine + 1;
  std::string_view start(recording.data(), firstLine);
  std::string_view answer(recording.data() + firstLine, recording.size() - firstLine);

  // Signals are taken one at a time by the loop below, never in the middle of a write.
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGUSR1);
  sigaddset(&wanted, SIGINT);
  sigaddset(&wanted, SIGTERM);
  sigprocmask(SIG_BLOCK, &wanted, nullptr);
  signal(SIGPIPE, SIG_IGN);
  pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) return 0;

  SignalCount signals;
  if (!signals.Open()) return 1;
  if (!WriteAll(start)) return 0;
  const timespec wait{kParentCheckSeconds, 0};
  for (;;) {
    int signo = sigtimedwait(&wanted, nullptr, &wait);
    if (signo < 0) {
      if (getppid() != parent) return 0;
      continue;
    }
    if (signo != SIGUSR1) return 0;
    if (!signals.Add()) {
      std::fprintf(stderr, "replay_bpftrace: cannot count a signal: %s\n", std::strerror(errno));
      return 1;
    }
    if (!WriteAll(answer) || !WriteAll(end)) return 0;
  }
}
