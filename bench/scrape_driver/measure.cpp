#include "measure.hpp"

#include <fmt/format.h>
#include <libdeflate.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

#include "exporter_run.hpp"
#include "http_client.hpp"
#include "proc_stats.hpp"
#include "support/gunzip.hpp"

namespace kestrix::bench {

namespace {

constexpr int kWarmUpScrapes = 2;
constexpr int kMinScrapes = 3;
// /healthz is probed this often while scrapes run, and for at least this long.
constexpr auto kHealthzInterval = std::chrono::milliseconds(5);
constexpr auto kHealthzMinDuration = std::chrono::seconds(1);
// The idle exporter is watched this long for CPU it should not use.
constexpr auto kIdlePause = std::chrono::seconds(2);

size_t SeriesLines(const std::string& body) {
  size_t lines = 0;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find('\n', pos);
    if (end == std::string::npos) end = body.size();
    if (end > pos && body[pos] != '#') ++lines;
    pos = end + 1;
  }
  return lines;
}

// The compressor's own time on the text: libdeflate at level 6, as the exporter uses it.
double GzipAloneSeconds(const std::string& text) {
  constexpr int kRuns = 5;
  constexpr int kLevel = 6;
  libdeflate_compressor* c = libdeflate_alloc_compressor(kLevel);
  if (c == nullptr) return -1;
  std::string out(libdeflate_gzip_compress_bound(c, text.size()), '\0');
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    auto started = std::chrono::steady_clock::now();
    size_t n = libdeflate_gzip_compress(c, text.data(), text.size(), out.data(), out.size());
    times.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    if (n == 0) times.back() = -1;
  }
  libdeflate_free_compressor(c);
  return Quantile(times, 0.5);
}

// The first reply of each encoding, checked: every series there, and gzip giving the same text.
// `text` receives the uncompressed reply.
std::string CheckReplies(HttpClient& client, const Scenario& s, std::string& text) {
  HttpReply plain = client.Get("/metrics", false);
  if (!plain.error.empty()) return "scrape failed: " + plain.error;
  if (plain.status != 200) return fmt::format("scrape answered {}: {}", plain.status, plain.body);
  if (!plain.contentEncoding.empty()) return "an uncompressed scrape came back encoded";
  if (size_t lines = SeriesLines(plain.body); lines != s.series) {
    return fmt::format("{} series in the reply, want {}", lines, s.series);
  }
  HttpReply gzip = client.Get("/metrics", true);
  if (!gzip.error.empty()) return "gzip scrape failed: " + gzip.error;
  if (gzip.status != 200 || gzip.contentEncoding != "gzip") {
    return fmt::format("gzip scrape answered {} with encoding '{}'", gzip.status,
                       gzip.contentEncoding);
  }
  std::optional<std::string> inflated = kestrix::testing::Gunzip(gzip.body);
  if (!inflated) return "the gzip reply is not one whole gzip stream";
  if (*inflated != plain.body) return "the gzip reply does not inflate to the uncompressed one";
  text = std::move(plain.body);
  return {};
}

std::string TimeScrapes(HttpClient& client, pid_t pid, bool gzip, int count, ModeResult& out) {
  double before = CpuSeconds(pid);
  double faultsBefore = MinorFaults(pid);
  for (int i = 0; i < count; ++i) {
    HttpReply r = client.Get("/metrics", gzip);
    if (!r.error.empty() || r.status != 200) {
      return fmt::format("scrape {} failed: {} (status {})", i, r.error, r.status);
    }
    out.seconds.push_back(r.seconds);
    out.replyBytes = r.body.size();
  }
  out.cpuSeconds = CpuSeconds(pid) - before;
  out.minorFaults = MinorFaults(pid) - faultsBefore;
  return {};
}

// Gzip scrapes back to back while another connection probes /healthz.
std::string HealthzWhileScraping(HttpClient& client, uint16_t port, int minScrapes,
                                 Measurement& m) {
  std::atomic<bool> stop{false};
  std::string probeError;
  std::thread prober([&] {
    HttpClient health(port);
    while (!stop.load()) {
      HttpReply r = health.Get("/healthz", false);
      if (!r.error.empty() || r.status != 200) {
        probeError = fmt::format("/healthz failed: {} (status {})", r.error, r.status);
        return;
      }
      m.healthz.push_back(r.seconds);
      std::this_thread::sleep_for(kHealthzInterval);
    }
  });
  std::string error;
  auto until = std::chrono::steady_clock::now() + kHealthzMinDuration;
  for (int i = 0; error.empty() && (i < minScrapes || std::chrono::steady_clock::now() < until);
       ++i) {
    HttpReply r = client.Get("/metrics", true);
    if (!r.error.empty() || r.status != 200) error = "scrape failed: " + r.error;
    ++m.scrapesDuringHealthz;
  }
  stop.store(true);
  prober.join();
  return error.empty() ? probeError : error;
}

}  // namespace

int ScrapeCount(const Scenario& s, double scale) {
  constexpr size_t kSmall = 1000;
  constexpr size_t kLarge = 300000;
  int base = s.series <= kSmall ? 300 : s.series <= kLarge ? 30 : 7;
  return std::max(kMinScrapes, static_cast<int>(std::lround(base * scale)));
}

double Quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
  return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

Measurement MeasureScenario(const Options& options, const Scenario& s, const std::string& recording,
                            const std::string& kestrix, const std::string& dir) {
  Measurement m;
  ExporterRun run;
  m.error = run.Start(kestrix, options.replay, recording, s.varDefs, dir);
  if (!m.error.empty()) return m;
  HttpClient client(run.port());
  std::string text;
  m.error = CheckReplies(client, s, text);
  for (int i = 0; m.error.empty() && i < kWarmUpScrapes; ++i) {
    if (HttpReply r = client.Get("/metrics", i % 2 == 1); !r.error.empty()) m.error = r.error;
  }
  int count = ScrapeCount(s, options.scale);
  if (m.error.empty()) m.error = TimeScrapes(client, run.pid(), false, count, m.plain);
  if (m.error.empty()) m.error = TimeScrapes(client, run.pid(), true, count, m.gzip);
  if (m.error.empty()) m.error = HealthzWhileScraping(client, run.port(), kMinScrapes, m);
  if (m.error.empty()) {
    m.peakRss = PeakResidentBytes(run.pid());
    double before = CpuSeconds(run.pid());
    auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kIdlePause);
    m.idleCpuSeconds = CpuSeconds(run.pid()) - before;
    m.idleSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    m.idleRss = ResidentBytes(run.pid());
  }
  run.Stop();
  // Once the exporter has stopped, so that the compressor has the machine as the scrapes had.
  if (m.error.empty()) m.gzipAloneSeconds = GzipAloneSeconds(text);
  return m;
}

}  // namespace kestrix::bench
