// gzip at level 6 of a ~5 MB text exposition: libdeflate against zlib. The metrics handler
// uses whichever is faster (prom::Gzip).
//
//   build-*/bench/gzip_bench
#include <benchmark/benchmark.h>

#include <string>

#include "gzip_zlib.hpp"
#include "pkg/prom/collector.hpp"
#include "pkg/prom/encoder.hpp"
#include "pkg/prom/gzip.hpp"
#include "pkg/prom/registry.hpp"

namespace kestrix::prom {
namespace {

// Keys per map: with the histograms, a text exposition of about 5 MB.
constexpr int kKeys = 24000;

// A scrape of a busy script: a keyed counter, a keyed gauge and keyed histograms, about 5 MB.
class ScriptCollector : public Collector {
 public:
  void Describe(const DescSink&) const override {}
  void Collect(Sink& sink) override {
    for (int i = 0; i < kKeys; ++i) {
      std::string key = "comm_" + std::to_string((i * 7919) % 100003) + "/" + std::to_string(i);
      std::string_view k = key;
      (void)sink.Emit(bytes_, ValueType::kCounter, 4096.0 * ((i * 31) % 977), {&k, 1});
      (void)sink.Emit(conns_, ValueType::kGauge, (i * 13) % 57, {&k, 1});
      if (i % 10 == 0) {
        Bucket b[12];
        uint64_t total = 0;
        for (int j = 0; j < 12; ++j) {
          total += static_cast<uint64_t>((i + j * 7) % 50);
          b[j] = {static_cast<double>(1u << (2 * j)), total};
        }
        (void)sink.EmitHistogram(lat_, total, -1, b, {&k, 1});
      }
    }
  }

 private:
  Desc bytes_{"bpftrace_tcplife_tx_bytes", "bpftrace map @tx_bytes", {"key"}};
  Desc conns_{"bpftrace_tcplife_conns", "bpftrace map @conns", {"key"}};
  Desc lat_{"bpftrace_tcplife_lat_us", "bpftrace histogram @lat_us", {"key"}};
};

const std::string& Exposition() {
  static const std::string body = [] {
    ScriptCollector collector;
    Registry registry;
    (void)registry.Register(collector);
    std::string out;
    (void)Encode(registry.Gather(), Format::kText, EscapingScheme::kUnderscores, out);
    return out;
  }();
  return body;
}

template <errors::Error (*Compress)(std::string_view, std::string&)>
void BM_Gzip(benchmark::State& state) {
  const std::string& in = Exposition();
  std::string out;
  for (auto _ : state) {
    if (auto err = Compress(in, out)) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.counters["input_bytes"] = static_cast<double>(in.size());
  state.counters["ratio"] = static_cast<double>(in.size()) / static_cast<double>(out.size());
}
BENCHMARK_TEMPLATE(BM_Gzip, Gzip)->Name("BM_GzipLibdeflate")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Gzip, bench::GzipZlib)->Name("BM_GzipZlib")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrix::prom

BENCHMARK_MAIN();
