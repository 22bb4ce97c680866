#include "pkg/prom/radix_sort.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace kestrix::prom {
namespace {

// A sample as the sort sees it: its family's rank and its label values (none for a family
// without labels).
struct SortSample {
  uint32_t rank;
  std::vector<std::string> labels;
};

// The order SortKeys promises: by rank, then the label values byte by byte, then the order
// collected.
std::vector<uint32_t> ExpectedOrder(const std::vector<SortSample>& samples) {
  std::vector<uint32_t> order(samples.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (samples[a].rank != samples[b].rank) return samples[a].rank < samples[b].rank;
    return samples[a].labels < samples[b].labels;
  });
  return order;
}

// The keys made as the gatherer makes them, sorted; the samples in the order of the keys.
std::vector<uint32_t> SortedOrder(const std::vector<SortSample>& samples) {
  std::vector<SortKey> keys(samples.size());
  for (uint32_t i = 0; i < keys.size(); ++i) {
    keys[i] = {{0, 0}, samples[i].rank, i};
    if (!samples[i].labels.empty()) {
      keys[i].prefix[0] = KeyWord(samples[i].labels[0], 0);
      keys[i].prefix[1] = KeyWord(samples[i].labels[0], sizeof(uint64_t));
    }
  }
  SortKeys(
      keys,
      [&](uint32_t a, uint32_t b) {
        const auto& x = samples[a].labels;
        const auto& y = samples[b].labels;
        for (size_t i = 0; i < x.size(); ++i) {
          if (int c = x[i].compare(y[i]); c != 0) return c;
        }
        return 0;
      },
      [&](uint32_t s) { return std::string_view(samples[s].labels[0]); },
      [&](uint32_t s) { return !samples[s].labels.empty(); });
  std::vector<uint32_t> order;
  order.reserve(keys.size());
  for (const SortKey& k : keys) {
    EXPECT_EQ(k.rank, samples[k.sample].rank) << "the rank field is the family's again";
    order.push_back(k.sample);
  }
  return order;
}

std::string RandomBytes(std::mt19937& rng, size_t maxLength, std::string_view alphabet) {
  std::uniform_int_distribution<size_t> length(0, maxLength);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string s(length(rng), ' ');
  for (char& c : s) c = alphabet[pick(rng)];
  return s;
}

// Bytes that put zero, high-bit and ordinary bytes side by side: a zero byte must not pass for
// the end of a value, and bytes from 0x80 on sort after the ASCII ones.
constexpr std::string_view kTrickyBytes(
    "\x00\x01"
    "ab\x7f\x80\xff",
    7);

// `n` samples of `families` families with one label each, `prefix` followed by a random tail of
// up to `tail` bytes.
std::vector<SortSample> OneLabelSamples(size_t n, uint32_t families, const std::string& prefix,
                                        size_t tail, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<SortSample> samples;
  for (size_t i = 0; i < n; ++i) {
    samples.push_back(
        {static_cast<uint32_t>(rng() % families), {prefix + RandomBytes(rng, tail, kTrickyBytes)}});
  }
  return samples;
}

TEST(RadixSortTest, OrdersByRankLabelValuesAndOrderCollected) {
  struct Case {
    const char* name;
    std::function<std::vector<SortSample>()> samples;
  };
  const Case cases[] = {
      {"no keys", [] { return std::vector<SortSample>{}; }},
      {"one key",
       [] {
         return std::vector<SortSample>{{3, {"x"}}};
       }},
      {"two families without labels, interleaved",
       [] {
         std::vector<SortSample> s;
         for (uint32_t i = 0; i < 3000; ++i) s.push_back({i % 2, {}});
         return s;
       }},
      {"equal keys keep the order collected, past the radix cutoff",
       [] {
         return std::vector<SortSample>(5000, SortSample{0, {"same"}});
       }},
      {"equal keys keep the order collected, below it",
       [] {
         return std::vector<SortSample>(10, SortSample{1, {"same"}});
       }},
      {"short values below the radix cutoff", [] { return OneLabelSamples(500, 3, "", 6, 1); }},
      {"short values past the radix cutoff", [] { return OneLabelSamples(20000, 5, "", 6, 2); }},
      {"values that end where others go on",
       [] {
         std::vector<SortSample> s;
         for (int round = 0; round < 100; ++round) {
           for (size_t n = 0; n <= 40; ++n) s.push_back({0, {std::string(n, 'a')}});
           for (size_t n = 0; n <= 40; ++n) s.push_back({0, {std::string(n, 'a') + '\0'}});
         }
         std::shuffle(s.begin(), s.end(), std::mt19937(3));
         return s;
       }},
      {"a common prefix of 40 bytes",
       [] { return OneLabelSamples(6000, 2, std::string(40, 'p'), 8, 4); }},
      {"a common prefix past the deepest round",
       [] { return OneLabelSamples(3000, 1, std::string(5000, '/'), 4, 5); }},
      {"a first label alike, the second apart",
       [] {
         std::mt19937 rng(6);
         std::vector<SortSample> s;
         for (int i = 0; i < 4000; ++i) {
           s.push_back({static_cast<uint32_t>(rng() % 2),
                        {"comm_" + RandomBytes(rng, 1, "ab"), RandomBytes(rng, 3, kTrickyBytes)}});
         }
         return s;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<SortSample> samples = c.samples();
    EXPECT_EQ(SortedOrder(samples), ExpectedOrder(samples));
  }
}

TEST(RadixSortTest, KeyWordsCompareAsTheirBytes) {
  struct Case {
    std::string_view value;
    size_t from;
    uint64_t want;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"a", 0, 0x6100000000000000},
      {"abcdefghij", 0, 0x6162636465666768},
      {"abcdefghij", 8, 0x696a000000000000},
      {"abcdefghij", 16, 0},
      {"\xff\x80", 0, 0xff80000000000000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeyWord(c.value, c.from), c.want) << c.value << " from " << c.from;
  }
}

}  // namespace
}  // namespace kestrix::prom
