// The sort of a gathering's samples into the order the exposition wants: by family, then by
// label values, then by the order collected. It sorts compact keys, each the family's rank, the
// first sixteen bytes of the first label value and the sample's index, by their bytes (an American
// flag sort, which does not mispredict on keys that come in hash order as a sort by comparisons
// does), and looks at the label text only for keys that tie on those bytes.
//
//   std::vector<prom::SortKey> keys;
//   for (uint32_t i = 0; i < n; ++i) {
//     keys.push_back({{prom::KeyWord(first[i], 0), prom::KeyWord(first[i], 8)}, rank[i], i});
//   }
//   prom::SortKeys(keys, compareLabels, firstLabel, labelled);
//
// Pure functions over the caller's keys; safe from any thread on distinct ones.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace kestrix::prom {

// What the sort orders: most comparisons are settled by the family's rank and the first sixteen
// bytes of the first label value (two KeyWords); `sample` says which sample the key stands for.
struct SortKey {
  uint64_t prefix[2];
  uint32_t rank;
  uint32_t sample;
};

// Eight bytes of a label value from `from` on, big-endian and zero-padded, so that comparing
// two such words as numbers orders them as their bytes (ties are settled on the whole text).
inline uint64_t KeyWord(std::string_view value, size_t from) {
  if (from + sizeof(uint64_t) <= value.size()) {
    uint64_t word;
    std::memcpy(&word, value.data() + from, sizeof word);
    static_assert(std::endian::native == std::endian::little);
    return __builtin_bswap64(word);  // the first byte the most significant
  }
  uint64_t word = 0;
  for (size_t i = from; i < from + sizeof word; ++i) {
    word <<= 8;
    if (i < value.size()) word |= static_cast<unsigned char>(value[i]);
  }
  return word;
}

// Whether two keys agree on their family's rank and both prefix words.
inline bool SamePrefix(const SortKey& a, const SortKey& b) {
  return a.rank == b.rank && a.prefix[0] == b.prefix[0] && a.prefix[1] == b.prefix[1];
}

namespace detail {

// Bytes of a label value that one round of SortTies orders by, and how deep its rounds go.
constexpr size_t kChunkBytes = 2 * sizeof(uint64_t);
constexpr size_t kMaxTieDepth = 4096;

// Sorts [first, last) by rank, then the two prefix words; keys alike on all three stay in no
// particular order.
void SortByRankAndWords(SortKey* first, SortKey* last);
// Sorts [first, last) by the two prefix words, then the rank field (which SortTies fills with
// how far a label value goes on); keys alike on all three stay in no particular order.
void SortByWordsAndRank(SortKey* first, SortKey* last);

// Orders the keys [first, last) of one family, whose first label values agree on their first
// `depth` bytes, by the rest of those values, sixteen bytes a round: each round sorts by two
// words of the values and by how far they go on (so that a value that ends comes before the
// longer ones it begins), and goes on with each run still tied. Runs whose first label values
// are equal (or alike beyond kMaxTieDepth) are left to `rest`, which orders by the whole label
// values and then the sample. firstLabel(sample) gives a sample's first label value. The
// rank field carries the length in the rounds; it is the family's rank again at the end.
template <typename FirstLabel, typename Rest>
void SortTies(SortKey* first, SortKey* last, size_t depth, const FirstLabel& firstLabel,
              const Rest& rest) {
  const uint32_t rank = first->rank;
  for (SortKey* k = first; k != last; ++k) {
    std::string_view value = firstLabel(k->sample);
    size_t left = value.size() > depth ? value.size() - depth : 0;
    k->prefix[0] = KeyWord(value, depth);
    k->prefix[1] = KeyWord(value, depth + sizeof(uint64_t));
    k->rank = static_cast<uint32_t>(std::min(left, kChunkBytes + 1));
  }
  SortByWordsAndRank(first, last);
  for (SortKey* i = first; i != last;) {
    SortKey* j = i + 1;
    while (j != last && SamePrefix(*i, *j)) ++j;
    if (j - i > 1) {
      // Values that go on past a few kilobytes alike are compared whole instead, which keeps
      // the recursion shallow.
      if (i->rank > kChunkBytes && depth < kMaxTieDepth) {
        SortTies(i, j, depth + kChunkBytes, firstLabel, rest);
      } else {
        rest(i, j);
      }
    }
    i = j;
  }
  for (SortKey* k = first; k != last; ++k) k->rank = rank;
}

}  // namespace detail

// Sorts `keys` by family rank, label values and sample index: the keys alone first, so that the
// work stays in cache; then each run of keys that tie there by the rest of the first label
// value, sixteen bytes at a time, and last by the other label values and the sample index, so
// that of two samples alike the one collected first comes first. Each key's prefix must hold
// KeyWord(first label value, 0) and KeyWord(first label value, 8), or zeros for a sample
// without labels. compareLabels(a, b) orders two samples of one family by all their label
// values (negative, zero or positive), firstLabel(sample) gives a sample's first label value,
// and labelled(sample) says whether its family has labels at all. Afterwards the prefix of a key
// whose first label value ties with another's may hold words of a later part of that value; two
// keys of one rank whose first label values are equal still have equal prefixes.
template <typename CompareLabels, typename FirstLabel, typename Labelled>
void SortKeys(std::vector<SortKey>& keys, const CompareLabels& compareLabels,
              const FirstLabel& firstLabel, const Labelled& labelled) {
  detail::SortByRankAndWords(keys.data(), keys.data() + keys.size());
  auto rest = [&](SortKey* first, SortKey* last) {
    std::sort(first, last, [&](const SortKey& a, const SortKey& b) {
      int c = compareLabels(a.sample, b.sample);
      if (c != 0) return c < 0;
      return a.sample < b.sample;
    });
  };
  for (size_t i = 0; i < keys.size();) {
    size_t j = i + 1;
    while (j < keys.size() && SamePrefix(keys[i], keys[j])) ++j;
    if (j - i > 1) {
      if (labelled(keys[i].sample)) {
        detail::SortTies(keys.data() + i, keys.data() + j, 0, firstLabel, rest);
      } else {
        rest(keys.data() + i, keys.data() + j);  // alike but for the order collected
      }
    }
    i = j;
  }
}

}  // namespace kestrix::prom
