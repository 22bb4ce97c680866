// A scrape of one bpftrace map with 100,000 keys: gathering the samples into families, then
// writing the text exposition (and, apart, OpenMetrics and the protocol buffers). Reports the time
// and the heap allocations per series.
//
//   build-*/bench/prom_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "pkg/prom/collector.hpp"
#include "pkg/prom/encoder.hpp"
#include "pkg/prom/registry.hpp"

namespace {

std::atomic<uint64_t> gAllocations{0};

}  // namespace

// GCC pairs the library's inlined deletes with the replaced operator new below and warns of a
// mismatch that is not one: both sides use malloc and free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Counts every heap allocation of the process, so that a benchmark can show its own per series.
void* operator new(size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace kestrix::prom {
namespace {

constexpr size_t kSeries = 100000;

// Emits one labelled counter per key, as the bpftrace collector does for a keyed map.
class MapCollector : public Collector {
 public:
  MapCollector() : desc_("bpftrace_tcp_bytes_by_comm", "bpftrace map @bytes_by_comm", {"key"}) {
    keys_.reserve(kSeries);
    for (size_t i = 0; i < kSeries; ++i) {
      // Keys arrive in no particular order, as a hash map prints them.
      keys_.push_back("comm_" + std::to_string((i * 7919) % 1000003) + ":" + std::to_string(i));
    }
  }
  void Describe(const DescSink&) const override {}
  void Collect(Sink& sink) override {
    double value = 1;
    for (const std::string& key : keys_) {
      std::string_view v = key;
      benchmark::DoNotOptimize(sink.Emit(desc_, ValueType::kCounter, value, {&v, 1}));
      value += 1234.5;
    }
  }

 private:
  Desc desc_;
  std::vector<std::string> keys_;
};

void SetCounters(benchmark::State& state, uint64_t allocations) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSeries));
  state.counters["per_series"] = benchmark::Counter(
      static_cast<double>(kSeries),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_series"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations() * kSeries);
}

void BM_GatherAndEncodeText(benchmark::State& state) {
  MapCollector collector;
  Registry registry;
  (void)registry.Register(collector);
  std::string body;
  uint64_t allocations = 0;
  for (auto _ : state) {
    uint64_t before = gAllocations.load();
    Gathering g = registry.Gather();
    body.clear();
    (void)Encode(g, Format::kText, EscapingScheme::kUnderscores, body);
    allocations += gAllocations.load() - before;
    benchmark::DoNotOptimize(body.data());
  }
  SetCounters(state, allocations);
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_GatherAndEncodeText)->Unit(benchmark::kMillisecond);

void BM_Gather(benchmark::State& state) {
  MapCollector collector;
  Registry registry;
  (void)registry.Register(collector);
  uint64_t allocations = 0;
  for (auto _ : state) {
    uint64_t before = gAllocations.load();
    Gathering g = registry.Gather();
    allocations += gAllocations.load() - before;
    benchmark::DoNotOptimize(g.samples.data());
  }
  SetCounters(state, allocations);
}
BENCHMARK(BM_Gather)->Unit(benchmark::kMillisecond);

// Encodes one gathering of the map in `format` over and over.
void EncodeBench(benchmark::State& state, Format format) {
  MapCollector collector;
  Registry registry;
  (void)registry.Register(collector);
  Gathering g = registry.Gather();
  std::string body;
  uint64_t allocations = 0;
  for (auto _ : state) {
    uint64_t before = gAllocations.load();
    body.clear();
    (void)Encode(g, format, EscapingScheme::kUnderscores, body);
    allocations += gAllocations.load() - before;
    benchmark::DoNotOptimize(body.data());
  }
  SetCounters(state, allocations);
}

void BM_EncodeText(benchmark::State& state) { EncodeBench(state, Format::kText); }
BENCHMARK(BM_EncodeText)->Unit(benchmark::kMillisecond);

void BM_EncodeOpenMetrics(benchmark::State& state) { EncodeBench(state, Format::kOpenMetrics); }
BENCHMARK(BM_EncodeOpenMetrics)->Unit(benchmark::kMillisecond);

void BM_EncodeProtoDelimited(benchmark::State& state) {
  EncodeBench(state, Format::kProtoDelimited);
}
BENCHMARK(BM_EncodeProtoDelimited)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrix::prom

BENCHMARK_MAIN();
