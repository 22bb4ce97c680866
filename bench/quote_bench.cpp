// The quoting of texts in double quotes with escapes: of names and label values in the
// gathering's error messages (prom::Quote) and of values in log lines (the early text format).
// Each runs over 10,000 texts like those a scrape meets: label values of a map (commands, cgroup
// paths, kernel stacks) as they are (argument 0), or with a quote, a line feed, a character
// beyond ASCII and a byte that is not UTF-8 in every one (argument 1). Reports bytes quoted per
// second.
//
//   build/bench/quote_bench [--benchmark_filter=Quote]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/logger/text_format.hpp"
#include "pkg/prom/names.hpp"

namespace kestrix {
namespace {

constexpr size_t kTexts = 10000;

std::vector<std::string> Texts(bool escapes) {
  std::vector<std::string> texts;
  texts.reserve(kTexts);
  for (size_t i = 0; i < kTexts; ++i) {
    std::string text;
    switch (i % 3) {
      case 0:
        text = "comm_" + std::to_string((i * 7919) % 1000003) + ":" + std::to_string(i);
        break;
      case 1:
        text = "/sys/fs/cgroup/kubepods.slice/kubepods-burstable.slice/pod" + std::to_string(i) +
               "/cri-containerd-" + std::to_string(i * 31) + ".scope";
        break;
      default:
        text = "tcp_sendmsg+" + std::to_string(i % 97) + " inet_sendmsg+" + std::to_string(i % 13) +
               " sock_sendmsg+" + std::to_string(i % 7);
        break;
    }
    if (escapes) text += " \"q\"\n\xc3\xa9\xff";
    texts.push_back(std::move(text));
  }
  return texts;
}

void SetBytes(benchmark::State& state, const std::vector<std::string>& texts) {
  int64_t bytes = 0;
  for (const std::string& t : texts) bytes += static_cast<int64_t>(t.size());
  state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_QuoteMessageText(benchmark::State& state) {
  const std::vector<std::string> texts = Texts(state.range(0) != 0);
  for (auto _ : state) {
    for (const std::string& t : texts) {
      std::string q = prom::Quote(t);
      benchmark::DoNotOptimize(q.data());
    }
  }
  SetBytes(state, texts);
}
BENCHMARK(BM_QuoteMessageText)->Arg(0)->Arg(1);

void BM_QuoteLogValueText(benchmark::State& state) {
  const std::vector<std::string> texts = Texts(state.range(0) != 0);
  std::string line;
  for (auto _ : state) {
    for (const std::string& t : texts) {
      line.clear();
      logger::AppendQuotedValue(line, t);
      benchmark::DoNotOptimize(line.data());
    }
  }
  SetBytes(state, texts);
}
BENCHMARK(BM_QuoteLogValueText)->Arg(0)->Arg(1);

}  // namespace
}  // namespace kestrix

BENCHMARK_MAIN();
