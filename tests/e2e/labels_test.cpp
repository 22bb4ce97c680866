// Labels a fleet queries by. On the real bpftrace, a map keyed by cgroup and command, decoded:
// the test makes a cgroup tree shaped like a kubelet's and runs a workload of its own in a
// container's cgroup; the series carry the cgroup's path, the pod's UID and the container's id,
// and a real Prometheus sums them by command and by pod. On the fake bpftrace, a map whose keys
// never stop changing stays within its bound on series, in what it serves and in memory.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "e2e/harness.hpp"

namespace kestrix::e2e {
namespace {

// The cgroup2 hierarchy: where it is mounted alone, or beside the v1 controllers on a hybrid host.
std::optional<fs::path> Cgroup2Root() {
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    size_t dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint;
    fields >> id >> parent >> device >> root >> mountPoint;
    return fs::path(mountPoint);
  }
  return std::nullopt;
}

// A cgroup tree shaped like a kubelet's with the systemd driver, removed (deepest first) with the
// object, once what runs in it has been moved out.
class KubeletTree {
 public:
  explicit KubeletTree(const fs::path& root) : root_(root) {
    std::random_device random;
    auto hex = [&](size_t n) {
      std::string text;
      while (text.size() < n) text += fmt::format("{:08x}", random());
      return text.substr(0, n);
    };
    podUid_ = hex(8) + "-" + hex(4) + "-" + hex(4) + "-" + hex(4) + "-" + hex(12);
    std::string podDir = podUid_;
    std::replace(podDir.begin(), podDir.end(), '-', '_');
    containerId_ = hex(64);
    // A top slice of the test's own, so that a run never meets another's.
    top_ = "kestrix-e2e-" + hex(8) + ".slice";
    dirs_ = {top_, top_ + "/kubepods.slice", top_ + "/kubepods.slice/kubepods-burstable.slice",
             top_ + "/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod" + podDir +
                 ".slice"};
    dirs_.push_back(dirs_.back() + "/cri-containerd-" + containerId_ + ".scope");
    for (const std::string& dir : dirs_) {
      std::error_code ec;
      if (!fs::create_directory(root_ / dir, ec)) {
        made_ = false;
        return;
      }
    }
    made_ = true;
  }
  ~KubeletTree() {
    // Whatever still runs in the container goes back to the root first.
    std::string procs = ReadFile(root_ / dirs_.back() / "cgroup.procs");
    std::istringstream pids(procs);
    for (std::string pid; pids >> pid;) WriteFile(root_ / "cgroup.procs", pid + "\n");
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) ::rmdir((root_ / *it).c_str());
  }
  KubeletTree(const KubeletTree&) = delete;
  KubeletTree& operator=(const KubeletTree&) = delete;

  bool made() const { return made_; }
  // The container's cgroup, as kestrix serves its path: from the hierarchy's root.
  std::string ContainerPath() const { return "/" + dirs_.back(); }
  fs::path ContainerDir() const { return root_ / dirs_.back(); }
  const std::string& podUid() const { return podUid_; }
  const std::string& containerId() const { return containerId_; }

 private:
  fs::path root_;
  std::string top_;
  std::vector<std::string> dirs_;
  std::string podUid_;
  std::string containerId_;
  bool made_ = false;
};

TEST(Labels, ACgroupKeyBecomesItsPathPodAndContainerAndPrometheusSumsByThem) {
  if (!RealBpftraceUsable()) GTEST_SKIP() << "bpftrace cannot attach on this machine";
  if (!fs::exists("/usr/bin/prometheus")) GTEST_SKIP() << "no prometheus";
  std::optional<fs::path> root = Cgroup2Root();
  if (!root) GTEST_SKIP() << "no cgroup2 hierarchy mounted here";
  KubeletTree tree(*root);
  if (!tree.made()) GTEST_SKIP() << "cannot make cgroups under " << *root;

  TempDir dir;
  // The workload: a command of a name of its own, in the container's cgroup.
  fs::copy_file("/bin/cat", dir / "kxcat");
  WriteFile(dir / "work.sh", "echo $$ > " + (tree.ContainerDir() / "cgroup.procs").string() + "\n" +
                                 "while :; do " + (dir / "kxcat") +
                                 " /etc/hostname >/dev/null; "
                                 "sleep 0.05; done\n");
  WriteFile(dir / "labels.bt",
            "tracepoint:raw_syscalls:sys_enter { @x[cgroup, comm] = count(); }\n");
  const int port = FreePort();
  WriteFile(dir / "kestrix.yaml", "port: " + std::to_string(port) +
                                      "\nlog:\n  log_path: " + (dir / "kestrix.log") +
                                      "\nscript_path: " + (dir / "labels.bt") +
                                      "\nmetrics:\n  - variable: x\n    labels: [cgroup, comm]\n"
                                      "    decode: {cgroup: cgroup}\n");
  KestrixProcess kestrix({"-c", dir / "kestrix.yaml"}, dir.path());
  ASSERT_TRUE(kestrix.WaitForStderr("bpftrace started successfully", 60s)) << kestrix.Stderr();
  ASSERT_TRUE(WaitForHttp(port, "/healthz", 20s));
  PrometheusServer prometheus(dir / "prom", port);
  ASSERT_TRUE(prometheus.Ready()) << prometheus.Stderr();

  {
    fs::create_directories(dir / "work");
    KestrixProcess work({dir / "work.sh"}, dir / "work", "/bin/sh");
    std::this_thread::sleep_for(1500ms);
  }  // the workload ends here: its counts stay as they are

  const std::string series = "bpftrace_labels_x{cgroup=\"" + tree.ContainerPath() +
                             "\",comm=\"kxcat\",container_id=\"" + tree.containerId() +
                             "\",pod_uid=\"" + tree.podUid() + "\"}";
  std::optional<HttpReply> scrape = HttpRequest(port, "GET", "/metrics");
  ASSERT_TRUE(scrape && scrape->status == 200);
  std::optional<double> kxcat = SeriesValue(scrape->body, series);
  ASSERT_TRUE(kxcat) << series << "\n" << scrape->body;
  EXPECT_GT(*kxcat, 0);
  // The pod's total: every command that ran in its container.
  double podTotal = 0;
  std::istringstream lines(scrape->body);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("bpftrace_labels_x{") &&
        line.find("pod_uid=\"" + tree.podUid() + "\"") != std::string::npos) {
      podTotal += std::stod(line.substr(line.rfind(' ') + 1));
    }
  }
  EXPECT_GT(podTotal, *kxcat);  // the shell's own calls too
  EXPECT_EQ(Count(scrape->body, "comm=\"kxcat\""), 1u) << scrape->body;

  // Prometheus, once it has scraped since the workload ended, answers with the same totals.
  const std::string byComm = "sum by (comm) (bpftrace_labels_x{comm=\"kxcat\"})";
  const std::string byPod =
      "sum by (pod_uid) (bpftrace_labels_x{pod_uid=\"" + tree.podUid() + "\"})";
  std::optional<double> storedComm, storedPod;
  for (int i = 0; i < 50; ++i) {
    storedComm = prometheus.Query(byComm);
    storedPod = prometheus.Query(byPod);
    if (storedComm == kxcat && storedPod == podTotal) break;
    std::this_thread::sleep_for(200ms);
  }
  // Each series Prometheus holds of the command, with its labels, says where a total went wrong.
  const std::string each = "bpftrace_labels_x{comm=\"kxcat\"}";
  EXPECT_EQ(storedComm, kxcat) << prometheus.QueryJson(byComm) << "\n"
                               << prometheus.QueryJson(each) << "\n"
                               << scrape->body;
  EXPECT_EQ(storedPod, podTotal) << prometheus.QueryJson(byPod) << "\n"
                                 << prometheus.QueryJson(each);
}

// What any local user can put into keys, met on the real bpftrace beside other scripts, never
// blanks a scrape: an unprivileged process whose successful open returns descriptor 2 beside a
// failed one (-2, ENOENT), a process named "__overflow__" kept by a map with a bound on series,
// and a profile keyed by symbol, which bpftrace prints alike for two addresses of one function.
TEST(Labels, WhatAnyUserPutsIntoKeysNeverBlanksAScrape) {
  if (!RealBpftraceUsable()) GTEST_SKIP() << "bpftrace cannot attach on this machine";
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  fs::copy_file("/bin/cat", dir / "__overflow__");
  WriteFile(dir / "ret.bt",
            "tracepoint:syscalls:sys_exit_openat /uid == 64999/ { @ret[args->ret] = count(); }\n");
  WriteFile(dir / "names.bt",
            "tracepoint:syscalls:sys_enter_openat /uid == 64999/ { @c[comm] = count(); }\n");
  WriteFile(dir / "sym.bt", "profile:hz:499 { @[ksym(reg(\"ip\"))] = count(); }\n");
  const int port = FreePort();
  WriteFile(
      dir / "kestrix.yaml",
      fmt::format("port: {}\nlog:\n  log_path: {}\nscripts:\n"
                  "  - path: {}\n    metrics:\n      - variable: ret\n"
                  "        labels: [errno]\n        decode: {{errno: errno}}\n"
                  "  - path: {}\n    metrics:\n      - variable: c\n        max_series: 1\n"
                  "  - path: {}\n",
                  port, dir / "kestrix.log", dir / "ret.bt", dir / "names.bt", dir / "sym.bt"));
  KestrixProcess kestrix({"-c", dir / "kestrix.yaml", "--web.enable-exporter-metrics"}, dir.path());
  ASSERT_TRUE(WaitForHttp(port, "/healthz", 60s)) << kestrix.Stderr();
  // Runs `command` (words for the shell) as an unprivileged user that nothing else runs as
  // (kestrix's own serving side runs as nobody).
  auto asLocalUser = [&](const std::string& command) {
    ShellOutcome run =
        RunInShell("/usr/bin/setpriv --reuid=64999 --regid=64999 --clear-groups " + command);
    EXPECT_EQ(run.exitCode, 0) << command << ": " << run.output;
  };
  auto scrape = [&] {
    std::optional<HttpReply> reply = HttpRequest(port, "GET", "/metrics");
    EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "no reply");
    return reply ? reply->body : std::string();
  };
  // The first key @c sees, and so the one it keeps: a process named "__overflow__", started
  // straight from setpriv so that it is the only one of that user to open a file. bpftrace 0.17
  // reports its probes before it has attached them all: run until the script has seen it.
  std::string body;
  EXPECT_TRUE(
      PollUntil(10s,
                [&] {
                  asLocalUser(ShellQuote(dir / "__overflow__") + " /etc/hostname >/dev/null");
                  body = scrape();
                  return SeriesValue(body, "bpftrace_names_c{key=\"___overflow__\"}").has_value();
                }))
      << body << ReadFile(dir / "kestrix.log");
  // Descriptor 2 from a successful open, then a file that is not there; and other commands,
  // beyond @c's bound.
  asLocalUser("/bin/sh -c " +
              ShellQuote(std::string(
                  "exec 2>&-; cat /etc/hostname >/dev/null; cat /nonexistent >/dev/null; true")));
  const std::string merged = "kestrix_series_merged_total{script=\"sym\",variable=\"\"}";
  EXPECT_TRUE(PollUntil(20s, [&] {
    body = scrape();
    return SeriesValue(body, "bpftrace_ret_ret{errno=\"2\"}") &&
           SeriesValue(body, "bpftrace_ret_ret{errno=\"ENOENT\"}") &&
           SeriesValue(body, "bpftrace_names_c{key=\"__overflow__\"}") &&
           SeriesValue(body, merged).value_or(0) > 0;
  })) << body;
  EXPECT_TRUE(SeriesValue(body, "bpftrace_names_c{key=\"___overflow__\"}"));
  EXPECT_EQ(SeriesValue(body, "kestrix_series_merged_total{script=\"ret\",variable=\"ret\"}"), 0);
  for (const char* script : {"ret", "names", "sym"}) {
    EXPECT_EQ(SeriesValue(body, fmt::format("kestrix_scrape_success{{script=\"{}\"}}", script)), 1)
        << script;
  }
  const std::string log = ReadFile(dir / "kestrix.log");
  EXPECT_EQ(Count(log, "Keys of @ give one label set"), 1u) << log;
  EXPECT_EQ(Count(log, "left out of this scrape"), 0u) << log;
}

// Keys that only repair makes alike (bytes that are not UTF-8, which any process name may hold),
// beside another script: one series, summed; the other script untouched.
TEST(Labels, KeysThatRepairMakesAlikeAreOneSeries) {
  TempDir dir;
  const std::string report = R"({"type": "attached_probes", "data": {"probes": 1}})";
  WriteFile(dir / "names.bt",
            "tracepoint:syscalls:sys_enter_openat { @c[comm] = count(); }\n" + report +
                "\n@signal\n" +
                "{\"type\": \"map\", \"data\": {\"@c\": {\"x\xff\": 2, \"x\xfe\": 3, "
                "\"y\": 1}}}\n");
  WriteFile(dir / "other.bt", "tracepoint:syscalls:sys_enter_openat { @n = count(); }\n" + report +
                                  "\n@signal\n%count n\n");
  const int port = FreePort();
  WriteFile(dir / "kestrix.yaml",
            fmt::format("port: {}\nbpftrace_path: {}\nlog:\n  log_path: {}\nscripts:\n"
                        "  - path: {}\n  - path: {}\n",
                        port, FakeBpftrace().string(), dir / "kestrix.log", dir / "names.bt",
                        dir / "other.bt"));
  KestrixProcess kestrix({"-c", dir / "kestrix.yaml", "--web.enable-exporter-metrics"}, dir.path());
  ASSERT_TRUE(WaitForHttp(port, "/healthz", 30s)) << kestrix.Stderr();
  for (int i = 1; i <= 2; ++i) {
    std::optional<HttpReply> reply = HttpRequest(port, "GET", "/metrics");
    ASSERT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "no reply");
    EXPECT_EQ(SeriesValue(reply->body, "bpftrace_names_c{key=\"x\xef\xbf\xbd\"}"), 5)
        << reply->body;
    EXPECT_EQ(SeriesValue(reply->body, "bpftrace_names_c{key=\"y\"}"), 1);
    EXPECT_EQ(SeriesValue(reply->body, "bpftrace_other_n"), i);
  }
  std::optional<HttpReply> reply = HttpRequest(port, "GET", "/metrics");
  ASSERT_TRUE(reply && reply->status == 200);
  EXPECT_EQ(
      SeriesValue(reply->body, "kestrix_series_merged_total{script=\"names\",variable=\"c\"}"), 2);
}

// A cgroup named with bytes that are not UTF-8 (anyone with a delegated subtree may make one) is
// served by its path, repaired, like everything that runs in it.
TEST(Labels, ACgroupNamedWithBytesThatAreNotUtf8IsServedRepaired) {
  if (!RealBpftraceUsable()) GTEST_SKIP() << "bpftrace cannot attach on this machine";
  std::optional<fs::path> root = Cgroup2Root();
  if (!root) GTEST_SKIP() << "no cgroup2 hierarchy mounted here";
  const std::string name = fmt::format("kestrix-e2e-{}-x\xff\xfe", ::getpid());
  const fs::path cgroup = *root / name;
  std::error_code ec;
  if (!fs::create_directory(cgroup, ec)) GTEST_SKIP() << "cannot make a cgroup under " << *root;
  TempDir dir;
  fs::copy_file("/bin/cat", dir / "kxbadcg");
  WriteFile(dir / "work.sh", "echo $$ > " + ShellQuote(cgroup / "cgroup.procs") + "\n" +
                                 "while :; do " + (dir / "kxbadcg") +
                                 " /etc/hostname >/dev/null; sleep 0.05; done\n");
  WriteFile(
      dir / "cg.bt",
      "tracepoint:syscalls:sys_enter_openat /comm == \"kxbadcg\"/ { @x[cgroup] = count(); }\n");
  const int port = FreePort();
  WriteFile(dir / "kestrix.yaml", "port: " + std::to_string(port) + "\nlog:\n  log_path: " +
                                      (dir / "kestrix.log") + "\nscript_path: " + (dir / "cg.bt") +
                                      "\nmetrics:\n  - variable: x\n    labels: [cgroup]\n"
                                      "    decode: {cgroup: cgroup}\n");
  KestrixProcess kestrix({"-c", dir / "kestrix.yaml"}, dir.path());
  ASSERT_TRUE(WaitForHttp(port, "/healthz", 60s)) << kestrix.Stderr();
  std::string body;
  {
    fs::create_directories(dir / "work");
    KestrixProcess work({dir / "work.sh"}, dir / "work", "/bin/sh");
    const std::string series = "bpftrace_cg_x{cgroup=\"/kestrix-e2e-" + std::to_string(::getpid()) +
                               "-x\xef\xbf\xbd\xef\xbf\xbd\",container_id=\"\",pod_uid=\"\"}";
    EXPECT_TRUE(PollUntil(10s, [&] {
      std::optional<HttpReply> reply = HttpRequest(port, "GET", "/metrics");
      body = reply && reply->status == 200 ? reply->body : std::string();
      return SeriesValue(body, series).value_or(0) > 0;
    })) << body;
  }
  // What still runs in the cgroup went with the workload's process group.
  PollUntil(5s, [&] { return ReadFile(cgroup / "cgroup.procs").empty(); });
  ::rmdir(cgroup.c_str());
  EXPECT_EQ(Count(ReadFile(dir / "kestrix.log"), "not valid UTF-8"), 0u);
}

TEST(Labels, ABoundOnSeriesKeepsTheFirstKeysAndSumsTheRest) {
  TempDir dir;
  // 10,000 keys: 5,000 that stay, and 5,000 others every time.
  WriteFile(dir / "churn.bt",
            "tracepoint:syscalls:sys_enter_openat { @hits[comm] = count(); }\n" +
                std::string(R"({"type": "attached_probes", "data": {"probes": 1}})") +
                "\n@signal\n%churnmap hits 5000\n");
  const int port = FreePort();
  WriteFile(dir / "kestrix.yaml", "port: " + std::to_string(port) +
                                      "\nlog:\n  log_path: " + (dir / "kestrix.log") +
                                      "\nbpftrace_path: " + FakeBpftrace().string() +
                                      "\nscript_path: " + (dir / "churn.bt") +
                                      "\nvar_defs: hits:countermap\nmetrics:\n  - variable: hits\n"
                                      "    max_series: 100\n");
  KestrixProcess kestrix(
      {"-c", dir / "kestrix.yaml", "--bpftrace.path=", "--web.enable-exporter-metrics"},
      dir.path());
  ASSERT_TRUE(WaitForHttp(port, "/healthz", 30s)) << kestrix.Stderr();

  std::string first;
  size_t settledKiB = 0;
  constexpr int kScrapes = 30;
  for (int i = 1; i <= kScrapes; ++i) {
    std::optional<HttpReply> reply = HttpRequest(port, "GET", "/metrics", {}, 30s);
    ASSERT_TRUE(reply && reply->status == 200) << i;
    const std::string& body = reply->body;
    // The same 100 keys, scrape after scrape (the first seen), and the overflow series with the
    // rest: every key is valued 1, so the family's sum is 10,000 however the keys change.
    std::vector<std::string> keys;
    static const std::regex kKept(R"re(bpftrace_churn_hits\{key="(k\d+)"\} 1\n)re");
    for (std::sregex_iterator it(body.begin(), body.end(), kKept), end; it != end; ++it) {
      keys.push_back((*it)[1]);
    }
    ASSERT_EQ(keys.size(), 100u) << i;
    std::string kept = fmt::format("{}", fmt::join(keys, ","));
    if (first.empty()) first = kept;
    EXPECT_EQ(kept, first) << i;
    EXPECT_EQ(SeriesValue(body, "bpftrace_churn_hits{key=\"__overflow__\"}"), 9900) << i;
    EXPECT_EQ(SeriesValue(body, "kestrix_series_dropped_total{script=\"churn\",variable=\"hits\"}"),
              9900.0 * i)
        << i;
    if (i == 5) settledKiB = MeasureProcess(kestrix.ServingPid()).rssKiB;
  }
  // 155,000 keys seen, 100 kept: memory does not grow with the keys seen.
  if (!kSanitized) {
    EXPECT_LT(MeasureProcess(kestrix.ServingPid()).rssKiB, settledKiB + 8 * 1024);
  }
  EXPECT_EQ(Count(ReadFile(dir / "kestrix.log"), "has more keys than its max_series"), 1u);
}

}  // namespace
}  // namespace kestrix::e2e
