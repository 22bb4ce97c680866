#include "measure.hpp"

#include <fmt/format.h>
#include <libdeflate.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <latch>
#include <memory>
#include <optional>
#include <thread>

#include "exporter_run.hpp"
#include "http_client.hpp"
#include "peer.hpp"
#include "proc_stats.hpp"
#include "support/gunzip.hpp"
#include "support/unzstd.hpp"

namespace kestrix::bench {

namespace {

constexpr int kWarmUpScrapes = 2;
constexpr int kMinScrapes = 3;
// /healthz is probed this often while scrapes run, and for at least this long.
constexpr auto kHealthzInterval = std::chrono::milliseconds(5);
constexpr auto kHealthzMinDuration = std::chrono::seconds(1);
// The idle exporter is watched this long for CPU it should not use.
constexpr auto kIdlePause = std::chrono::seconds(2);
// The concurrent rows: one client for reference, then a pair and two pairs, as Prometheus
// servers in a high-availability pair or two scrape one target; free-running, then in step.
struct ConcurrentRow {
  int clients;
  bool inStep;
};
constexpr ConcurrentRow kConcurrentRows[] = {
    {1, false}, {2, false}, {4, false}, {2, true}, {4, true}};
// The option that has kestrix offer zstd, and the level it compresses at.
constexpr std::string_view kOfferZstd = "--web.offer-zstd";
constexpr int kZstdLevel = 1;
// The replaying bpftrace counts the signals it takes in the file this variable names.
constexpr std::string_view kSignalsVariable = "REPLAY_BPFTRACE_SIGNALS";
constexpr int kCompressorRuns = 5;
constexpr double kMedian = 0.5;

double SecondsSince(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// The compressor's own time on the text: libdeflate at level 6, as the exporter uses it, on one
// thread.
double GzipAloneSeconds(const std::string& text) {
  constexpr int kLevel = 6;
  libdeflate_compressor* c = libdeflate_alloc_compressor(kLevel);
  if (c == nullptr) return -1;
  std::string out(libdeflate_gzip_compress_bound(c, text.size()), '\0');
  std::vector<double> times;
  for (int i = 0; i < kCompressorRuns; ++i) {
    auto started = std::chrono::steady_clock::now();
    size_t n = libdeflate_gzip_compress(c, text.data(), text.size(), out.data(), out.size());
    times.push_back(n == 0 ? -1 : SecondsSince(started));
  }
  libdeflate_free_compressor(c);
  return Quantile(times, kMedian);
}

// zstd's own time on the text, at the exporter's level, in one call.
double ZstdAloneSeconds(const std::string& text) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  if (c == nullptr) return -1;
  std::string out(ZSTD_compressBound(text.size()), '\0');
  std::vector<double> times;
  for (int i = 0; i < kCompressorRuns; ++i) {
    auto started = std::chrono::steady_clock::now();
    size_t n = ZSTD_compressCCtx(c, out.data(), out.size(), text.data(), text.size(), kZstdLevel);
    times.push_back(ZSTD_isError(n) ? -1 : SecondsSince(started));
  }
  ZSTD_freeCCtx(c);
  return Quantile(times, kMedian);
}

// The SIGUSR1 the replaying bpftrace has taken, from the file it keeps them in; 0 before it
// has written it.
uint64_t SignalsTaken(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t from = text.find_first_not_of(' ');
  uint64_t count = 0;
  if (from != std::string::npos)
    std::from_chars(text.data() + from, text.data() + text.size(), count);
  return count;
}

// libdeflate's gzip of `text` at level 6 in one call, as the exporter compresses a reply when
// its compression threads are busy with another; empty on failure.
std::string GzipOneCall(const std::string& text) {
  constexpr int kLevel = 6;
  libdeflate_compressor* c = libdeflate_alloc_compressor(kLevel);
  if (c == nullptr) return {};
  std::string out(libdeflate_gzip_compress_bound(c, text.size()), '\0');
  out.resize(libdeflate_gzip_compress(c, text.data(), text.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

// What the first replies of each encoding showed, for the scrapes that follow.
struct Checked {
  std::string text;  // the uncompressed reply
  std::string gzip;  // the gzip reply
  // A gzip reply may also come compressed in one call, when the compression threads are taken.
  std::string gzipOneCall;

  // Whether a gzip reply holds the checked text: it is one of the two forms, or inflates to it.
  bool GzipHolds(const std::string& body) const {
    if (body == gzip || body == gzipOneCall) return true;
    std::optional<std::string> inflated = kestrix::testing::Gunzip(body);
    return inflated && *inflated == text;
  }
};

std::string CheckCoded(HttpClient& client, Coding coding, const std::string& text,
                       std::string* body) {
  std::string_view name = CodingName(coding);
  HttpReply r = client.Get("/metrics", coding);
  if (!r.error.empty()) return fmt::format("{} scrape failed: {}", name, r.error);
  if (r.status != 200 || r.contentEncoding != name) {
    return fmt::format("{} scrape answered {} with encoding '{}'", name, r.status,
                       r.contentEncoding);
  }
  std::optional<std::string> decoded =
      coding == Coding::kGzip ? kestrix::testing::Gunzip(r.body) : kestrix::testing::Unzstd(r.body);
  if (!decoded) return fmt::format("the {} reply is not one whole {} stream", name, name);
  if (*decoded != text) {
    return fmt::format("the {} reply does not decode to the uncompressed one", name);
  }
  if (body != nullptr) *body = std::move(r.body);
  return {};
}

// The first reply of each encoding, checked: every series there (unless the series are only
// counted, as of the peer), and each coding giving the same text.
std::string CheckReplies(HttpClient& client, const Scenario& s, bool zstd, bool exactSeries,
                         Checked& checked, size_t& series) {
  HttpReply plain = client.Get("/metrics", Coding::kIdentity);
  if (!plain.error.empty()) return "scrape failed: " + plain.error;
  if (plain.status != 200) return fmt::format("scrape answered {}: {}", plain.status, plain.body);
  if (!plain.contentEncoding.empty()) return "an uncompressed scrape came back encoded";
  series = SeriesLines(plain.body);
  if (size_t want = ExpectedSeries(plain.body, s.script, s.series); exactSeries && series != want) {
    return fmt::format("{} series in the reply, want {}", series, want);
  }
  checked.text = std::move(plain.body);
  if (std::string err = CheckCoded(client, Coding::kGzip, checked.text, &checked.gzip);
      !err.empty()) {
    return err;
  }
  return zstd ? CheckCoded(client, Coding::kZstd, checked.text, nullptr) : std::string();
}

std::string TimeScrapes(HttpClient& client, pid_t pid, Coding coding, int count, ModeResult& out) {
  double before = CpuSeconds(pid);
  double faultsBefore = MinorFaults(pid);
  for (int i = 0; i < count; ++i) {
    HttpReply r = client.Get("/metrics", coding);
    if (!r.error.empty() || r.status != 200) {
      return fmt::format("{} scrape {} failed: {} (status {})", CodingName(coding), i, r.error,
                         r.status);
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
      HttpReply r = health.Get("/healthz", Coding::kIdentity);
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
    HttpReply r = client.Get("/metrics", Coding::kGzip);
    if (!r.error.empty() || r.status != 200) error = "scrape failed: " + r.error;
    ++m.scrapesDuringHealthz;
  }
  stop.store(true);
  prober.join();
  return error.empty() ? probeError : error;
}

// `clients` clients, each on its own connection (opened beforehand), scrape with gzip as
// Prometheus does, `scrapes` times each, back to back, all starting at once; in step, each
// round of scrapes also starts together, as servers that scrape at the same instants do. Every
// reply must hold the checked text.
std::string ScrapeConcurrently(const ExporterRun& run, const std::string& signalsFile,
                               const Checked& checked, int clients, bool inStep, int scrapes,
                               ConcurrentResult& out) {
  out.clients = clients;
  out.inStep = inStep;
  std::vector<std::unique_ptr<HttpClient>> connections;
  for (int c = 0; c < clients; ++c) {
    connections.push_back(std::make_unique<HttpClient>(run.port()));
    HttpReply r = connections.back()->Get("/metrics", Coding::kGzip);
    if (!r.error.empty() || r.status != 200) return "scrape failed: " + r.error;
  }
  std::vector<std::vector<double>> seconds(clients);
  std::vector<std::string> errors(clients);
  std::latch ready(clients + 1);
  std::barrier round(clients);
  out.peakOwn = ResetPeakResident(run.pid());
  uint64_t signalsBefore = SignalsTaken(signalsFile);
  double cpuBefore = CpuSeconds(run.pid());
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        ready.arrive_and_wait();
        for (int i = 0; i < scrapes; ++i) {
          // A client that failed keeps coming to the rounds, so that the others do not wait
          // for it for ever.
          if (inStep) round.arrive_and_wait();
          if (!errors[c].empty()) continue;
          HttpReply r = connections[c]->Get("/metrics", Coding::kGzip);
          if (!r.error.empty() || r.status != 200) {
            errors[c] =
                fmt::format("client {}: scrape failed: {} (status {})", c, r.error, r.status);
          } else if (!checked.GzipHolds(r.body)) {
            errors[c] = fmt::format("client {}: a reply does not inflate to the checked text", c);
          }
          seconds[c].push_back(r.seconds);
        }
      });
    }
    ready.arrive_and_wait();
  }  // the clients are joined here
  out.cpuSeconds = CpuSeconds(run.pid()) - cpuBefore;
  out.signals = SignalsTaken(signalsFile) - signalsBefore;
  out.peakRss = PeakResidentBytes(run.pid());
  for (int c = 0; c < clients; ++c) {
    if (!errors[c].empty()) return errors[c];
    out.seconds.insert(out.seconds.end(), seconds[c].begin(), seconds[c].end());
  }
  return {};
}

// Starts kestrix on the scenario, offering zstd when the scenario has zstd rows. A kestrix that
// does not start with the option is started again without it, and the rows are skipped.
std::string StartExporter(ExporterRun& run, ExporterConfig config, const Scenario& s,
                          Measurement& m) {
  if (!s.zstd) return run.Start(config);
  config.args.emplace_back(kOfferZstd);
  std::string err = run.Start(config);
  if (err.empty()) return err;
  config.args.pop_back();
  if (run.Start(config).empty()) {
    m.zstdNote =
        fmt::format("{} does not start with {}: zstd not measured", config.kestrix, kOfferZstd);
    return {};
  }
  return err;
}

// What is measured of an exporter that serves: zstd and concurrent rows only where asked for
// (kestrix's; the peer's replies are also not held to the scenario's series).
struct Rows {
  bool zstd = false;
  bool concurrent = false;
  bool exactSeries = true;
  std::string signalsFile;  // where the replaying bpftrace counts its signals
};

// Measures the started exporter `run` and stops it.
void MeasureServing(const Options& options, const Scenario& s, ExporterRun& run, const Rows& rows,
                    Measurement& m) {
  const bool zstd = rows.zstd;
  const std::string& signalsFile = rows.signalsFile;
  HttpClient client(run.port());
  Checked checked;
  m.error = CheckReplies(client, s, zstd, rows.exactSeries, checked, m.series);
  for (int i = 0; m.error.empty() && i < kWarmUpScrapes; ++i) {
    HttpReply r = client.Get("/metrics", i % 2 == 1 ? Coding::kGzip : Coding::kIdentity);
    if (!r.error.empty()) m.error = r.error;
  }
  int count = ScrapeCount(s, options.scale);
  if (m.error.empty()) m.error = TimeScrapes(client, run.pid(), Coding::kIdentity, count, m.plain);
  if (m.error.empty()) m.error = TimeScrapes(client, run.pid(), Coding::kGzip, count, m.gzip);
  if (m.error.empty() && zstd) {
    m.error = TimeScrapes(client, run.pid(), Coding::kZstd, count, m.zstd);
  }
  if (m.error.empty()) m.error = HealthzWhileScraping(client, run.port(), kMinScrapes, m);
  // The memory figures are those of one client: before the concurrent scrapes, whose replies
  // are in memory at once.
  if (m.error.empty()) {
    m.peakRss = PeakResidentBytes(run.pid());
    double before = CpuSeconds(run.pid());
    auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kIdlePause);
    m.idleCpuSeconds = CpuSeconds(run.pid()) - before;
    m.idleSeconds = SecondsSince(started);
    m.idleRss = ResidentBytes(run.pid());
  }
  if (m.error.empty() && rows.concurrent) checked.gzipOneCall = GzipOneCall(checked.text);
  for (const ConcurrentRow& row : kConcurrentRows) {
    if (!m.error.empty() || !rows.concurrent) break;
    m.concurrent.emplace_back();
    m.error = ScrapeConcurrently(run, signalsFile, checked, row.clients, row.inStep, count,
                                 m.concurrent.back());
  }
  run.Stop();
  // Once the exporter has stopped, so that the compressors have the machine as the scrapes had.
  if (m.error.empty()) m.gzipAloneSeconds = GzipAloneSeconds(checked.text);
  if (m.error.empty() && zstd) m.zstdAloneSeconds = ZstdAloneSeconds(checked.text);
}

}  // namespace

size_t SeriesLines(std::string_view body) {
  size_t lines = 0;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find('\n', pos);
    if (end == std::string_view::npos) end = body.size();
    if (end > pos && body[pos] != '#') ++lines;
    pos = end + 1;
  }
  return lines;
}

size_t ExpectedSeries(std::string_view body, std::string_view script, size_t series) {
  // Series that some builds serve and others do not, counted where the body has them.
  for (const std::string& line :
       {fmt::format("\nbpftrace_{}_lost_events_total ", script),
        fmt::format("\nkestrix_bpftrace_probes_skipped{{script=\"{}\"}} ", script)}) {
    if (body.find(line) != std::string_view::npos) ++series;
  }
  return series;
}

int ScrapeCount(const Scenario& s, double scale) {
  constexpr size_t kSmall = 1000;
  constexpr size_t kLarge = 300000;
  int base = s.scrapes > 0 ? s.scrapes : s.series <= kSmall ? 300 : s.series <= kLarge ? 30 : 7;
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
  const std::string signalsFile = dir + "/signals";
  m.error = StartExporter(run,
                          {.kestrix = kestrix,
                           .bpftrace = options.replay,
                           .script = ReplayScriptOf(recording),
                           .varDefs = s.varDefs,
                           .dir = dir,
                           .args = {},
                           .env = {fmt::format("{}={}", kSignalsVariable, signalsFile)}},
                          s, m);
  if (!m.error.empty()) return m;
  MeasureServing(options, s, run,
                 {.zstd = s.zstd && m.zstdNote.empty(),
                  .concurrent = s.concurrent,
                  .exactSeries = true,
                  .signalsFile = signalsFile},
                 m);
  return m;
}

Measurement MeasurePeer(const Options& options, const Scenario& s, const std::string& recording,
                        const std::string& dir) {
  Measurement m;
  ExporterRun run;
  m.error = StartPeer(run, options.peer, s, recording, dir);
  if (!m.error.empty()) return m;
  MeasureServing(options, s, run,
                 {.zstd = false, .concurrent = false, .exactSeries = false, .signalsFile = {}}, m);
  return m;
}

}  // namespace kestrix::bench
