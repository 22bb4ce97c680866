// What compressing a large scrape costs, by compressor, level and thread count, next to what
// writing its text costs: the figures behind prom::ParallelGzip's choice (see its header).
//
//   build-*/bench/gzip_bench                       # every row, about a minute
//   build-*/bench/gzip_bench --benchmark_filter=histmap
//
// Two expositions, made in-process by the library's gatherer and text encoder, shaped like the
// scrape benchmark's two large scenarios (bench/scrape): a counter map of 100,000 keys
// ("kworker/u4:2/1012345", counts up to 10^9), and a histogram map of 10,000 keys by 20
// buckets. Each row reports its time, its output in bytes and that size relative to libdeflate
// at level 6 in one call (vs_ld6), the size clients have always been sent. Time is wall-clock
// time; CPU time is the whole process's, every thread's. On a machine whose cores are busy
// with other work, the parallel rows take about as long as one thread would.
//
// Rows per exposition:
//   identity               writing the text itself (prom::Encode), the cost of an
//                          uncompressed reply
//   libdeflate/L           one call at level L, on one thread (prom::Gzip)
//   igzip/L                ISA-L's igzip at its levels, one call, on one thread
//   zlib/6                 zlib at level 6, for reference
//   parallel-libdeflate/L  prom::ParallelGzip at level L on every core: pieces joined into one
//                          gzip member
//   parallel-igzip/L       the same with igzip, whose pieces end in a sync flush of their own
//                          (threads started per call here: their cost is tens of microseconds)
//   zstd/L                 one call, for clients offered the zstd coding
// and, on leading parts of the map's text, one call against ParallelGzip ("threshold/BYTES"),
// which is where ParallelGzip::kMinParallelBytes comes from.
#include <benchmark/benchmark.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gzip_zlib.hpp"
#include "pkg/prom/collector.hpp"
#include "pkg/prom/encoder.hpp"
#include "pkg/prom/gzip.hpp"
#include "pkg/prom/parallel_gzip.hpp"
#include "pkg/prom/registry.hpp"
#include "pkg/prom/zstd.hpp"

namespace kestrix::prom {
namespace {

constexpr size_t kMapKeys = 100000;
constexpr size_t kHistMapKeys = 10000;
constexpr size_t kHistBuckets = 20;
constexpr uint64_t kPidBase = 1000000;
constexpr uint64_t kSpread = 7919;  // coprime with the key counts: keys unique, in no order
constexpr uint64_t kValueHash = 2654435761;
constexpr uint64_t kValueRange = 1000000007;
constexpr double kHistogramSum = -1;  // bpftrace's histograms carry no sum

constexpr std::array<std::string_view, 16> kComms = {
    "bash",    "sshd",       "kworker/u4:2", "systemd-journal", "containerd",   "node",
    "python3", "java",       "postgres",     "nginx",           "redis-server", "dockerd",
    "chronyd", "prometheus", "kubelet",      "rsyslogd"};

std::string Key(uint64_t i, uint64_t n) {
  return std::string(kComms[(i * 7) % kComms.size()]) + "/" +
         std::to_string(kPidBase + (i * kSpread) % n);
}

// A counter map, as the exporter emits a "countermap" variable.
class MapCollector : public Collector {
 public:
  void Describe(const DescSink&) const override {}
  void Collect(Sink& sink) override {
    for (uint64_t i = 0; i < kMapKeys; ++i) {
      std::string key = Key(i, kMapKeys);
      std::string_view k = key;
      double value = static_cast<double>((i * kValueHash) % kValueRange);
      (void)sink.Emit(desc_, ValueType::kCounter, value, {&k, 1});
    }
  }

 private:
  Desc desc_{"bpftrace_map100k_bytes", "bpftrace map @bytes", {"key"}};
};

// A histogram map of power-of-two buckets, as the exporter emits a "histmap" variable.
class HistMapCollector : public Collector {
 public:
  void Describe(const DescSink&) const override {}
  void Collect(Sink& sink) override {
    std::array<Bucket, kHistBuckets> buckets;
    for (uint64_t i = 0; i < kHistMapKeys; ++i) {
      uint64_t total = 0;
      for (size_t b = 0; b < kHistBuckets; ++b) {
        total += (i * 31 + b * 17) % 97;
        buckets[b] = {static_cast<double>((uint64_t{1} << b) - 1), total};
      }
      std::string key = Key(i, kHistMapKeys);
      std::string_view k = key;
      (void)sink.EmitHistogram(desc_, total, kHistogramSum, buckets, {&k, 1});
    }
  }

 private:
  Desc desc_{"bpftrace_histmap10k_lat", "bpftrace histogram @lat", {"key"}};
};

// An exposition: the registry it is gathered from, and its text.
struct Input {
  std::string name;
  std::unique_ptr<Collector> collector;
  std::unique_ptr<Registry> registry;
  std::string text;
  size_t libdeflate6Bytes = 0;
};

std::unique_ptr<Input> MakeInput(std::string name, std::unique_ptr<Collector> collector) {
  auto in = std::make_unique<Input>();
  in->name = std::move(name);
  in->collector = std::move(collector);
  in->registry = std::make_unique<Registry>();
  (void)in->registry->Register(*in->collector);
  Gathering g = in->registry->Gather();
  (void)Encode(g, Format::kText, EscapingScheme::kUnderscores, in->text);
  in->registry->Recycle(std::move(g));
  std::string out;
  (void)Gzip(in->text, out, kGzipLevel);
  in->libdeflate6Bytes = out.size();
  return in;
}

void Report(benchmark::State& state, const std::string& in, size_t outBytes, size_t reference) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.counters["input_bytes"] = static_cast<double>(in.size());
  state.counters["out_bytes"] = static_cast<double>(outBytes);
  state.counters["vs_ld6"] = static_cast<double>(outBytes) / static_cast<double>(reference);
}

// --- ISA-L's igzip ---

size_t IgzipLevelBufferBytes(int level) {
  switch (level) {
    case 1:
      return ISAL_DEF_LVL1_DEFAULT;
    case 2:
      return ISAL_DEF_LVL2_DEFAULT;
    case 3:
      return ISAL_DEF_LVL3_DEFAULT;
    default:
      return 0;
  }
}

// Room for any igzip output: incompressible data goes into stored blocks.
size_t IgzipBound(size_t n) { return n + n / 16 + 1024; }

// Compresses `in` at `level` into `out` (room for IgzipBound) as a gzip member (`gzip`) or raw
// deflate; a raw piece that is not `last` ends in a sync flush, not final. The size, or 0.
size_t Igzip(std::string_view in, uint8_t* out, size_t room, int level, bool gzip, bool last) {
  std::vector<uint8_t> levelBuffer(IgzipLevelBufferBytes(level));
  isal_zstream s;
  isal_deflate_init(&s);
  s.gzip_flag = gzip ? IGZIP_GZIP : IGZIP_DEFLATE;
  s.level = static_cast<uint32_t>(level);
  s.level_buf = levelBuffer.data();
  s.level_buf_size = static_cast<uint32_t>(levelBuffer.size());
  s.end_of_stream = last ? 1 : 0;
  s.flush = last ? NO_FLUSH : SYNC_FLUSH;
  s.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uint32_t>(in.size());
  s.next_out = out;
  s.avail_out = static_cast<uint32_t>(room);
  if (isal_deflate(&s) != COMP_OK || s.avail_in != 0) return 0;
  if (last && s.internal_state.state != ZSTATE_END) return 0;
  return s.total_out;
}

void IgzipOneCall(std::string_view in, std::string& out, int level) {
  out.resize(IgzipBound(in.size()));
  out.resize(Igzip(in, reinterpret_cast<uint8_t*>(out.data()), out.size(), level, true, true));
}

constexpr std::array<char, 10> kGzipHeader = {'\x1f', '\x8b', '\x08', '\x00', '\x00',
                                              '\x00', '\x00', '\x00', '\x00', '\xff'};

void AppendLittleEndian32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// pigz's way with igzip: one piece per thread, raw deflate each, one header, one CRC.
void IgzipParallel(std::string_view in, std::string& out, int level, unsigned threads) {
  struct Piece {
    std::string_view in;
    std::vector<uint8_t> out;
    size_t size = 0;
    uint32_t crc = 0;
  };
  std::vector<Piece> pieces(threads);
  for (unsigned i = 0; i < threads; ++i) {
    size_t begin = in.size() * i / threads, end = in.size() * (i + 1) / threads;
    pieces[i].in = in.substr(begin, end - begin);
  }
  auto run = [&](unsigned i) {
    Piece& p = pieces[i];
    p.out.resize(IgzipBound(p.in.size()));
    p.size = Igzip(p.in, p.out.data(), p.out.size(), level, false, i + 1 == threads);
    p.crc = crc32_gzip_refl(0, reinterpret_cast<const uint8_t*>(p.in.data()), p.in.size());
  };
  std::vector<std::thread> started;
  for (unsigned i = 0; i + 1 < threads; ++i) started.emplace_back(run, i);
  run(threads - 1);
  for (std::thread& t : started) t.join();

  out.clear();
  out.append(kGzipHeader.data(), kGzipHeader.size());
  uLong crc = 0;
  for (const Piece& p : pieces) {
    out.append(reinterpret_cast<const char*>(p.out.data()), p.size);
    crc = crc32_combine(crc, p.crc, static_cast<z_off_t>(p.in.size()));
  }
  AppendLittleEndian32(out, static_cast<uint32_t>(crc));
  AppendLittleEndian32(out, static_cast<uint32_t>(in.size()));
}

// --- Rows ---

unsigned Cores() { return ParallelGzip::DefaultThreads(); }

template <typename Compress>
void Row(benchmark::State& state, const Input& in, std::string_view text, Compress compress) {
  std::string out;
  for (auto _ : state) {
    compress(text, out);
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, std::string(text), out.size(), in.libdeflate6Bytes);
}

void RegisterRows(const Input& in) {
  const std::string prefix = in.name + "/";
  auto add = [&](const std::string& name, auto fn) {
    benchmark::RegisterBenchmark((prefix + name).c_str(), fn)
        ->Unit(benchmark::kMillisecond)
        ->MeasureProcessCPUTime()
        ->UseRealTime();
  };

  add("identity", [&in](benchmark::State& state) {
    std::string out;
    for (auto _ : state) {
      Gathering g = in.registry->Gather();
      out.clear();
      (void)Encode(g, Format::kText, EscapingScheme::kUnderscores, out);
      in.registry->Recycle(std::move(g));
      benchmark::DoNotOptimize(out.data());
    }
    Report(state, in.text, out.size(), in.libdeflate6Bytes);
  });
  for (int level = 1; level <= kGzipLevel; ++level) {
    add("libdeflate/" + std::to_string(level), [&in, level](benchmark::State& state) {
      Row(state, in, in.text, [&](std::string_view t, std::string& out) {
        if (auto err = Gzip(t, out, level)) state.SkipWithError(err.message().c_str());
      });
    });
  }
  for (int level = 0; level <= ISAL_DEF_MAX_LEVEL; ++level) {
    add("igzip/" + std::to_string(level), [&in, level](benchmark::State& state) {
      Row(state, in, in.text,
          [&](std::string_view t, std::string& out) { IgzipOneCall(t, out, level); });
    });
  }
  add("zlib/6", [&in](benchmark::State& state) {
    Row(state, in, in.text, [&](std::string_view t, std::string& out) {
      if (auto err = bench::GzipZlib(t, out)) state.SkipWithError(err.message().c_str());
    });
  });
  for (int level = 1; level <= kGzipLevel; ++level) {
    add("parallel-libdeflate/" + std::to_string(level), [&in, level](benchmark::State& state) {
      ParallelGzip gzip(Cores(), level);
      Row(state, in, in.text, [&](std::string_view t, std::string& out) {
        if (auto err = gzip.Compress(t, out)) state.SkipWithError(err.message().c_str());
      });
    });
  }
  for (int level = 0; level <= ISAL_DEF_MAX_LEVEL; ++level) {
    add("parallel-igzip/" + std::to_string(level), [&in, level](benchmark::State& state) {
      Row(state, in, in.text,
          [&](std::string_view t, std::string& out) { IgzipParallel(t, out, level, Cores()); });
    });
  }
  for (int level : {1, 3}) {
    add("zstd/" + std::to_string(level), [&in, level](benchmark::State& state) {
      Row(state, in, in.text, [&](std::string_view t, std::string& out) {
        if (auto err = Zstd(t, out, level)) state.SkipWithError(err.message().c_str());
      });
    });
  }
}

// One call against the pieces on leading parts of the map's text: where the pieces start to pay.
void RegisterThresholdRows(const Input& in) {
  for (size_t kib : {32, 64, 128, 256, 512, 1024}) {
    size_t bytes = kib * 1024;
    std::string name = "threshold/" + std::to_string(bytes) + "/";
    benchmark::RegisterBenchmark((name + "one-call").c_str(),
                                 [&in, bytes](benchmark::State& state) {
                                   std::string_view part =
                                       std::string_view(in.text).substr(0, bytes);
                                   Row(state, in, part, [&](std::string_view t, std::string& out) {
                                     if (auto err = Gzip(t, out))
                                       state.SkipWithError(err.message().c_str());
                                   });
                                 })
        ->Unit(benchmark::kMicrosecond)
        ->MeasureProcessCPUTime()
        ->UseRealTime();
    // The pieces whatever the size: no threshold.
    benchmark::RegisterBenchmark((name + "pieces").c_str(),
                                 [&in, bytes](benchmark::State& state) {
                                   std::string_view part =
                                       std::string_view(in.text).substr(0, bytes);
                                   ParallelGzip gzip(Cores(), kGzipLevel, 0);
                                   Row(state, in, part, [&](std::string_view t, std::string& out) {
                                     if (auto err = gzip.Compress(t, out))
                                       state.SkipWithError(err.message().c_str());
                                   });
                                 })
        ->Unit(benchmark::kMicrosecond)
        ->MeasureProcessCPUTime()
        ->UseRealTime();
  }
}

}  // namespace
}  // namespace kestrix::prom

int main(int argc, char** argv) {
  using namespace kestrix::prom;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::unique_ptr<Input> map = MakeInput("map100k", std::make_unique<MapCollector>());
  std::unique_ptr<Input> histmap = MakeInput("histmap10k", std::make_unique<HistMapCollector>());
  RegisterRows(*map);
  RegisterRows(*histmap);
  RegisterThresholdRows(*map);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
