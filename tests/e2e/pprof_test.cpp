// Maps keyed by stacks, served as pprof profiles on the real bpftrace: `go tool pprof` reads
// them from the URL, with the reading thread's name as a label and the kernel's frames of a
// read; the metrics path carries no stack; a window gives what the map gained in it, while a
// script without stacks keeps its scrapes.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include "e2e/harness.hpp"

namespace kestrix::e2e {
namespace {

// A thread of this test that reads one byte at a time from /dev/zero under a name of its own
// (which bpftrace's comm is: other tests may read at the same time), counting its reads, until
// stopped.
class Reader {
 public:
  Reader() : name_(fmt::format("kxread{}", ::getpid() % 100000)) {
    thread_ = std::thread([this] {
      (void)pthread_setname_np(pthread_self(), name_.c_str());
      int fd = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
      char byte = 0;
      while (running_) {
        if (::read(fd, &byte, 1) == 1) reads_.fetch_add(1);
        // A few thousand reads a second: plenty to count, little for the probe.
        if (reads_.load() % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ::close(fd);
    });
  }
  ~Reader() {
    running_ = false;
    thread_.join();
  }
  uint64_t Reads() const { return reads_.load(); }
  const std::string& Name() const { return name_; }

 private:
  const std::string name_;
  std::atomic<bool> running_ = true;
  std::atomic<uint64_t> reads_ = 0;
  std::thread thread_;
};

// The values of the samples labelled comm:[`comm`] in `go tool pprof -raw`'s text, summed (the
// thread's reads may come by more than one stack); none when there is none.
std::optional<double> SampleOf(const std::string& raw, const std::string& comm) {
  const std::regex sample("\\s+([0-9]+): [0-9 ]+\\n\\s+comm:\\[" + comm + "\\]");
  std::optional<double> sum;
  for (auto it = std::sregex_iterator(raw.begin(), raw.end(), sample); it != std::sregex_iterator();
       ++it) {
    sum = sum.value_or(0) + std::stod((*it)[1]);
  }
  return sum;
}

class Profiles : public ::testing::TestWithParam<BpftraceLine> {
 protected:
  void SetUp() override {
    if (!RealBpftraceUsable()) GTEST_SKIP() << "bpftrace cannot attach on this machine";
    if (RunInShell("go version").exitCode != 0) GTEST_SKIP() << "no go (Debian's golang-go)";
    std::string why;
    bpftrace_ = FindRealBpftrace(GetParam(), why);
    if (!bpftrace_) GTEST_SKIP() << why;
    port_ = FreePort();
    const fs::path stacks = dir_ / "stacks.bt";
    const fs::path ticks = dir_ / "ticks.bt";
    WriteFile(stacks, "tracepoint:syscalls:sys_enter_read { @[comm, kstack] = count(); }\n");
    WriteFile(ticks, "interval:ms:100 { @ticks = count(); }\n");
    WriteFile(dir_ / "kestrix.yaml",
              fmt::format("port: {}\nlog:\n  log_path: {}\nbpftrace_path: {}\nscripts:\n"
                          "  - path: {}\n  - path: {}\n",
                          port_, dir_ / "kestrix.log", bpftrace_->program.string(), stacks.string(),
                          ticks.string()));
    kestrix_ = std::make_unique<KestrixProcess>(
        std::vector<std::string>{"-c", dir_ / "kestrix.yaml"}, dir_.path());
    ASSERT_TRUE(PollUntil(60s, [&] {
      return Count(kestrix_->Stderr(), "bpftrace started successfully") >= 2 ||
             !kestrix_->Running();
    })) << kestrix_->Stderr();
    ASSERT_TRUE(WaitForHttp(port_, "/healthz", 20s)) << kestrix_->Stderr();
  }

  // `go tool pprof -raw` of the profile at `target`.
  ShellOutcome Pprof(const std::string& target) {
    return RunInShell(
        fmt::format("HOME={} go tool pprof -raw -symbolize=none "
                    "http://127.0.0.1:{}{}",
                    ShellQuote(dir_.path()), port_, target));
  }

  TempDir dir_;
  int port_ = 0;
  std::optional<RealBpftraceBinary> bpftrace_;
  std::unique_ptr<KestrixProcess> kestrix_;
};

TEST_P(Profiles, GoToolPprofReadsTheStacksAndTheMetricsCarryNone) {
  Reader reader;
  ASSERT_TRUE(PollUntil(10s, [&] { return reader.Reads() > 1000; }));
  std::optional<HttpReply> list = HttpRequest(port_, "GET", "/debug/pprof/");
  ASSERT_TRUE(list && list->status == 200);
  EXPECT_NE(list->body.find("href=\"stacks/_\""), std::string::npos) << list->body;

  ShellOutcome raw;
  ASSERT_TRUE(PollUntil(20s, [&] {
    raw = Pprof("/debug/pprof/stacks/_");
    return raw.exitCode == 0 && SampleOf(raw.output, reader.Name()).value_or(0) > 100;
  })) << raw.output;
  // A read's stack at this tracepoint, as the kernel has it here.
  for (const char* frame : {"do_syscall_64", "entry_SYSCALL_64_after_hwframe"}) {
    EXPECT_NE(raw.output.find(frame), std::string::npos) << frame << "\n" << raw.output;
  }
  EXPECT_NE(raw.output.find("[kernel.kallsyms]"), std::string::npos) << raw.output;

  std::optional<HttpReply> metrics = HttpRequest(port_, "GET", "/metrics");
  ASSERT_TRUE(metrics && metrics->status == 200);
  EXPECT_EQ(metrics->body.find("do_syscall_64"), std::string::npos) << metrics->body;
  EXPECT_EQ(metrics->body.find("bpftrace_stacks{"), std::string::npos) << metrics->body;
  EXPECT_TRUE(SeriesValue(metrics->body, "bpftrace_ticks_ticks")) << metrics->body;
  // No such profile.
  std::optional<HttpReply> missing = HttpRequest(port_, "GET", "/debug/pprof/ticks/ticks");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST_P(Profiles, AWindowCountsWhatTheMapGainedInIt) {
  Reader reader;
  ASSERT_TRUE(PollUntil(10s, [&] { return reader.Reads() > 1000; }));
  // The other script serves its scrapes meanwhile.
  std::atomic<bool> scraping = true;
  std::atomic<int> scrapes = 0, failed = 0;
  std::thread scraper([&] {
    while (scraping) {
      std::optional<HttpReply> r = HttpRequest(port_, "GET", "/metrics");
      ++scrapes;
      if (!r || r->status != 200 || !SeriesValue(r->body, "bpftrace_ticks_ticks")) ++failed;
      std::this_thread::sleep_for(100ms);
    }
  });
  const uint64_t before = reader.Reads();
  const auto began = std::chrono::steady_clock::now();
  std::optional<HttpReply> window =
      HttpRequest(port_, "GET", "/debug/pprof/stacks/_?seconds=2", {}, 30s);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const uint64_t after = reader.Reads();
  scraping = false;
  scraper.join();
  ASSERT_TRUE(window && window->status == 200) << (window ? window->body : "no reply");
  EXPECT_GE(took, 2.0);
  WriteFile(dir_ / "window.pb.gz", window->body);
  ShellOutcome raw = RunInShell(fmt::format(
      "HOME={} go tool pprof -raw {}", ShellQuote(dir_.path()), ShellQuote(dir_ / "window.pb.gz")));
  ASSERT_EQ(raw.exitCode, 0) << raw.output;
  EXPECT_NE(raw.output.find("Duration: 2s"), std::string::npos) << raw.output;
  // The reads of the two seconds, at the rate the reader kept over the whole request (which
  // also took the two collections at the window's ends), and never more than it made in all.
  std::optional<double> counted = SampleOf(raw.output, reader.Name());
  ASSERT_TRUE(counted) << raw.output;
  const double inWindow = static_cast<double>(after - before) * 2.0 / took;
  EXPECT_GT(*counted, 0.5 * inWindow) << raw.output;
  EXPECT_LE(*counted, static_cast<double>(after - before)) << raw.output;
  EXPECT_GT(scrapes.load(), 5);
  EXPECT_EQ(failed.load(), 0);
  std::optional<HttpReply> bad = HttpRequest(port_, "GET", "/debug/pprof/stacks/_?seconds=x");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

INSTANTIATE_TEST_SUITE_P(Lines, Profiles,
                         ::testing::Values(BpftraceLine::kDebian017, BpftraceLine::kSid),
                         [](const auto& info) {
                           return info.param == BpftraceLine::kSid ? "Sid" : "Debian_0_17";
                         });

}  // namespace
}  // namespace kestrix::e2e
