// Every example script runs under kestrix on the real bpftrace, with the definitions it names and
// with none but "auto", and a scrape shows its variables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "e2e/harness.hpp"

namespace kestrix::e2e {
namespace {

struct Example {
  const char* script;
  std::vector<std::string> series;  // what a scrape must show, once the machine did some work
};

// The variable definitions an example names in its "Variables for kestrix:" comment.
std::string DefinitionsOf(const fs::path& script) {
  std::ifstream in(script);
  const std::string marker = "// Variables for kestrix: ";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(marker)) return line.substr(marker.size());
  }
  return "";
}

// How many times a test lets the machine do some work and scrapes, before it gives up on seeing
// the variables.
constexpr int kWorkRounds = 10;

class Examples : public ::testing::TestWithParam<Example> {};

TEST_P(Examples, AttachAndShowTheirVariables) {
  if (!RealBpftraceUsable()) GTEST_SKIP() << "bpftrace cannot attach on this machine";
  const Example& example = GetParam();
  fs::path script = SourceDir() / "examples" / example.script;
  std::string defs = DefinitionsOf(script);
  ASSERT_FALSE(defs.empty()) << script;

  for (const std::string& given : {defs, std::string("auto")}) {
    SCOPED_TRACE(given);
    TempDir dir;
    int port = FreePort();
    WriteFile(dir / "kestrix.yaml", "port: " + std::to_string(port) +
                                        "\nlog:\n  log_path: " + (dir / "kestrix.log") + "\n");
    KestrixProcess kestrix(
        {"-c", dir / "kestrix.yaml", "--script.path=" + script.string(), "--var.defs=" + given},
        dir.path());
    ASSERT_TRUE(kestrix.WaitForStderr("bpftrace started successfully", 60s)) << kestrix.Stderr();
    ASSERT_TRUE(WaitForHttp(port, "/healthz", 20s));
    // Some reads, writes and wake-ups for the probes to see, until they have seen them: on a
    // machine busy with other tests, the scheduler's events may take a few rounds to show.
    std::string body;
    auto shown = [&] {
      return std::all_of(
          example.series.begin(), example.series.end(),
          [&](const std::string& series) { return body.find(series) != std::string::npos; });
    };
    for (int round = 0; round < kWorkRounds && !shown(); ++round) {
      ASSERT_EQ(std::system("for i in 1 2 3; do cat /etc/hostname >/dev/null; sleep 0.05; done"),
                0);
      auto scrape = HttpRequest(port, "GET", "/metrics", {}, 30s);
      ASSERT_TRUE(scrape && scrape->status == 200);
      body = scrape->body;
    }
    for (const std::string& series : example.series) {
      EXPECT_NE(body.find(series), std::string::npos) << series << "\n" << body;
    }
    // Every scrape read a whole dump: none stopped waiting for bpftrace.
    const std::string log = ReadFile(dir / "kestrix.log");
    EXPECT_EQ(log.find("waiting for bpftrace output"), std::string::npos) << log;
  }
}

std::string ScriptName(const ::testing::TestParamInfo<Example>& info) {
  std::string name = info.param.script;
  return name.substr(0, name.find('.'));
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, Examples,
    ::testing::Values(Example{"syscalls.bt",
                              {"bpftrace_syscalls_syscalls{key=\"", "bpftrace_syscalls_total ",
                               "bpftrace_syscalls_read_bytes_bucket{le=\"+Inf\"} "}},
                      Example{"rw_sizes.bt",
                              {"bpftrace_rw_sizes_read_bytes_bucket{key=\"cat\",le=\"+Inf\"} ",
                               "bpftrace_rw_sizes_write_bytes_count{key=\""}},
                      Example{"runqlat.bt", {"bpftrace_runqlat_runq_usecs_count "}},
                      Example{"tcpretrans.bt", {"bpftrace_tcpretrans_retransmits_total "}}),
    ScriptName);

}  // namespace
}  // namespace kestrix::e2e
