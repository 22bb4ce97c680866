// One collection of the bpftrace collector over a recorded bpftrace answer: a map of 100,000
// keys and a histogram map of 1,000 keys by 20 buckets, printed by the fake bpftrace through
// its pipe on every signal. Reports the time per exposed series (each bucket, +Inf, sum and
// count line of a histogram counts as one) and the bytes of bpftrace output consumed per
// second. Also the answer decoder alone on the same lines, in one pass and the general way.
//
//   collect_bench [--benchmark_filter=...]
//
// The fake bpftrace is tests/fake_bpftrace.py next to this folder, or the path in
// KESTRIX_FAKE_BPFTRACE.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/exporter/registry.hpp"
#include "internal/metrics/bpftrace.hpp"
#include "pkg/bpftrace/answer_decoder.hpp"
#include "pkg/prom/registry.hpp"

namespace kestrix {
namespace {

constexpr int kMapKeys = 100000;
constexpr int kHistKeys = 1000;
constexpr int kHistBuckets = 20;
// Exposed series of one collection: the map's, each histogram's buckets with +Inf, sum and
// count, the probes gauge and the lost-events counter.
constexpr int64_t kSeries = kMapKeys + kHistKeys * (kHistBuckets + 3) + 2;
// Families of one gathering: the map, the histogram map, the probes gauge and the lost-events
// counter.
constexpr size_t kFamilies = 4;

std::string FakeBpftrace() {
  if (const char* path = std::getenv("KESTRIX_FAKE_BPFTRACE")) return path;
  return (std::filesystem::path(__FILE__).parent_path().parent_path() / "tests" /
          "fake_bpftrace.py")
      .string();
}

// bpftrace's answer, as it prints it: one line per variable.
std::string RecordedAnswer() {
  std::string out = R"({"type": "map", "data": {"@m": {)";
  for (int i = 0; i < kMapKeys; ++i) {
    fmt::format_to(std::back_inserter(out), "{}\"pid{}\": {}", i ? ", " : "", 100000 + i,
                   i * 7919 % 1000003);
  }
  out += "}}}\n";
  out += R"({"type": "hist", "data": {"@h": {)";
  for (int k = 0; k < kHistKeys; ++k) {
    fmt::format_to(std::back_inserter(out), "{}\"comm-{}\": [", k ? ", " : "", k);
    for (int b = 0; b < kHistBuckets; ++b) {
      uint64_t min = b == 0 ? 0 : uint64_t{1} << (b - 1);
      fmt::format_to(std::back_inserter(out), R"({}{{"min": {}, "max": {}, "count": {}}})",
                     b ? ", " : "", min, (uint64_t{1} << b) - 1, (k + b) % 17);
    }
    out += "]";
  }
  out += "}}}\n";
  return out;
}

// Takes samples as a gathering would, and keeps only their number: in all, and per family, so
// that Forget can take a family's back.
class CountingSink : public prom::Sink {
 public:
  // A start time adds no line to the text exposition, so nothing to count.
  void SetCreated(Created) override {}
  errors::Error Emit(const prom::Desc& desc, prom::ValueType, double,
                     std::span<const std::string_view> labels) override {
    return Count(desc, 1, labels);
  }
  errors::Error EmitHistogram(const prom::Desc& desc, uint64_t, double,
                              std::span<const prom::Bucket> buckets,
                              std::span<const std::string_view> labels) override {
    return Count(desc, static_cast<int64_t>(buckets.size()) + 3, labels);
  }
  errors::Error EmitSummary(const prom::Desc& desc, uint64_t, double,
                            std::span<const std::string_view> labels) override {
    return Count(desc, 2, labels);  // the sum and count lines
  }
  void Forget(const prom::Desc& desc) override {
    auto it = byFamily_.find(desc.fqName());
    if (it == byFamily_.end()) return;
    series -= it->second;
    it->second = 0;
  }

  int64_t series = 0;
  size_t bytes = 0;

 private:
  errors::Error Count(const prom::Desc& desc, int64_t lines,
                      std::span<const std::string_view> labels) {
    if (desc.err()) return desc.err();
    // Collectors emit runs of one descriptor: the family's tally is looked up once a run.
    if (&desc != lastDesc_) {
      lastDesc_ = &desc;
      lastTally_ = &byFamily_[desc.fqName()];
    }
    *lastTally_ += lines;
    series += lines;
    bytes += labels.empty() ? 0 : labels[0].size();
    return {};
  }

  std::unordered_map<std::string_view, int64_t> byFamily_;  // names live in the descriptors
  const prom::Desc* lastDesc_ = nullptr;
  int64_t* lastTally_ = nullptr;  // elements of an unordered_map stay where they are
};

// The fake bpftrace with its recorded answer, and a collector started on it.
struct Setup {
  Setup() {
    char pattern[] = "/tmp/kestrix-bench-XXXXXX";
    dir = ::mkdtemp(pattern) ? pattern : "/tmp";
    std::string answer = RecordedAnswer();
    answerBytes = answer.size();
    std::string answerPath = dir + "/answer.jsonl";
    std::ofstream(answerPath, std::ios::binary) << answer;
    std::string scenario = dir + "/bench.bt";
    std::ofstream(scenario) << R"({"type": "attached_probes", "data": {"probes": 2}})"
                            << "\n@signal\n%file " << answerPath << "\n";
    err = kestrix.Initialize(FakeBpftrace(), scenario, "m:map,h:histmap");
    list.Register(kestrix);
    if (!err) err = promRegistry.Register(list);
  }
  ~Setup() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::string dir;
  size_t answerBytes = 0;
  metrics::Kestrix kestrix;
  exporter::Registry list;
  prom::Registry promRegistry;
  errors::Error err;
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

void Report(benchmark::State& state, int64_t seriesPerCollection) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(Shared().answerBytes));
  state.counters["series"] = static_cast<double>(seriesPerCollection);
  state.counters["time_per_series"] = benchmark::Counter(
      static_cast<double>(seriesPerCollection),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The collector alone: signal, read, decode, build samples.
void BM_CollectIntoSink(benchmark::State& state) {
  Setup& setup = Shared();
  if (setup.err) {
    state.SkipWithError(setup.err.message().c_str());
    return;
  }
  int64_t series = 0;
  for (auto _ : state) {
    CountingSink sink;
    setup.kestrix.Collect(sink);
    series = sink.series;
    benchmark::DoNotOptimize(sink.bytes);
  }
  if (series != kSeries)
    state.SkipWithError(fmt::format("{} series, want {}", series, kSeries).c_str());
  Report(state, series);
}
BENCHMARK(BM_CollectIntoSink)->Unit(benchmark::kMillisecond)->UseRealTime();

// A whole gathering of the metrics registry, as a scrape makes it.
void BM_CollectThroughGather(benchmark::State& state) {
  Setup& setup = Shared();
  if (setup.err) {
    state.SkipWithError(setup.err.message().c_str());
    return;
  }
  size_t families = 0;
  for (auto _ : state) {
    prom::Gathering g = setup.promRegistry.Gather();
    families = g.families.size();
    benchmark::DoNotOptimize(g.samples.data());
  }
  if (families != kFamilies) {
    state.SkipWithError(fmt::format("{} families, want {}", families, kFamilies).c_str());
  }
  Report(state, kSeries);
}
BENCHMARK(BM_CollectThroughGather)->Unit(benchmark::kMillisecond)->UseRealTime();

// The answer decoder alone over the recorded lines, held in memory with the padding the line
// reader leaves: argument 0 tries each line in one pass first, 1 decodes it the general way.
void BM_DecodeAnswer(benchmark::State& state) {
  std::string answer = RecordedAnswer();
  size_t answerBytes = answer.size();
  answer.append(64, ' ');  // the padding after the last line
  std::vector<std::string_view> lines;
  for (size_t start = 0, end; (end = answer.find('\n', start)) < answerBytes; start = end + 1) {
    lines.emplace_back(answer.data() + start, end - start);
  }
  const bpftrace::WantedVar wanted[] = {{"m", bpftrace::VarKind::kNumberMap},
                                        {"h", bpftrace::VarKind::kHistogramMap}};
  bpftrace::AnswerDecoder decoder(wanted, bpftrace::DumpMarks{},
                                  state.range(0) == 0
                                      ? bpftrace::AnswerDecoder::Paths::kOnePassFirst
                                      : bpftrace::AnswerDecoder::Paths::kGeneralOnly);
  size_t values = 0;
  for (auto _ : state) {
    decoder.Begin();
    values = 0;
    for (std::string_view line : lines) {
      decoder.ReleaseLine();
      const bpftrace::AnswerLine& decoded = decoder.Decode(line, 64);
      for (const bpftrace::Variable& var : decoded.variables) values += decoded.Values(var).size();
    }
    decoder.End(size_t{16} << 20);
    benchmark::DoNotOptimize(values);
  }
  if (values != kMapKeys + kHistKeys) {
    state.SkipWithError(fmt::format("{} values, want {}", values, kMapKeys + kHistKeys).c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(answerBytes));
}
BENCHMARK(BM_DecodeAnswer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kestrix

BENCHMARK_MAIN();
