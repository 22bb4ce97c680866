// A stand-in for bpftrace that replays one recording, fast enough for recordings of a million
// keys: the scrape benchmark (bench/scrape) starts kestrix on it.
//
//   replay_bpftrace -f json RECORDING
//
// RECORDING is a file of bpftrace JSON lines. Its first line is written at once, as bpftrace
// writes its probe report ({"type": "attached_probes", ...}); the rest of the file is written,
// whole and unchanged, in answer to every SIGUSR1. SIGINT and SIGTERM end the program, and so
// does the end of its parent (kestrix never stops its bpftrace) or a reader that has gone.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

constexpr int kUsageStatus = 2;
// How often the wait for a signal looks whether the parent is still there.
constexpr time_t kParentCheckSeconds = 1;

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string_view(argv[1]) != "-f" || std::string_view(argv[2]) != "json") {
    std::fprintf(stderr, "usage: replay_bpftrace -f json RECORDING\n");
    return kUsageStatus;
  }
  std::ifstream in(argv[3], std::ios::binary);
  std::string recording((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "replay_bpftrace: cannot read %s\n", argv[3]);
    return 1;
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

  if (!WriteAll(start)) return 0;
  const timespec wait{kParentCheckSeconds, 0};
  for (;;) {
    int signo = sigtimedwait(&wanted, nullptr, &wait);
    if (signo < 0) {
      if (getppid() != parent) return 0;
      continue;
    }
    if (signo != SIGUSR1) return 0;
    if (!WriteAll(answer)) return 0;
  }
}
