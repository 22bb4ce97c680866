// The collector against the real bpftrace, where the machine lets it trace (root, tracefs).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "internal/exporter/registry.hpp"
#include "internal/metrics/bpftrace.hpp"
#include "pkg/prom/registry.hpp"
#include "pkg/prom/text_encoder.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kestrix::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr const char* kScript =
    "tracepoint:raw_syscalls:sys_enter {\n"
    "  @c = count();\n"
    "  @m[comm] = count();\n"
    "  @h = hist(args->id);\n"
    "}\n";

// The value of the unlabelled series `name` in an exposition; -1 when absent.
double ValueOf(const std::string& text, const std::string& name) {
  size_t at = text.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + name.size() + 2));
}

TEST(RealBpftrace, CounterRisesBetweenCollections) {
  if (::geteuid() != 0) GTEST_SKIP() << "tracing needs root";
  // bpftrace must be able to attach this very probe: a bpftrace that fails would end this
  // whole test program through its exit watcher.
  if (std::system("timeout 60 bpftrace -e 'tracepoint:raw_syscalls:sys_enter { exit(); }' "
                  ">/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "bpftrace cannot trace here (is tracefs mounted on /sys/kernel/tracing?)";
  }
  testing::TempDir dir;
  std::string script = dir.Write("sys.bt", kScript);
  testing::LogCapture log;
  Kestrix kestrix;
  ASSERT_FALSE(kestrix.Initialize("bpftrace", script, "c:counter,m:countermap,h:hist"));
  exporter::Registry list;
  list.Register(kestrix);
  prom::Registry reg;
  ASSERT_FALSE(reg.Register(list));

  auto scrape = [&] {
    prom::Gathering g = reg.Gather();
    EXPECT_EQ(g.err.message(), "");
    std::string text;
    prom::EncodeText(g, prom::EscapingScheme::kAllowUtf8, text);
    return text;
  };
  std::string first = scrape();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::string second = scrape();

  EXPECT_THAT(first, HasSubstr("\nbpftrace_sys_probes_total 1\n"));
  EXPECT_THAT(first, HasSubstr("# TYPE bpftrace_sys_c counter\n"));
  double before = ValueOf(first, "bpftrace_sys_c");
  double after = ValueOf(second, "bpftrace_sys_c");
  EXPECT_GT(before, 0);
  EXPECT_GT(after, before);
  // A keyed map by command name, and a histogram with its closing series.
  EXPECT_THAT(second, HasSubstr("bpftrace_sys_m{key=\""));
  EXPECT_THAT(second, HasSubstr("bpftrace_sys_h_bucket{le=\"+Inf\"} "));
  EXPECT_THAT(second, HasSubstr("\nbpftrace_sys_h_sum -1\n"));
  EXPECT_TRUE(log.At(logger::Level::kWarning).empty());
  EXPECT_TRUE(log.At(logger::Level::kError).empty());
}

}  // namespace
}  // namespace kestrix::metrics
