#include "pkg/prom/radix_sort.hpp"

namespace kestrix::prom::detail {

namespace {

// Orders keys by family and first sixteen bytes. A type rather than a function, so that the
// sort inlines it.
struct ByWords {
  bool operator()(const SortKey& a, const SortKey& b) const {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.prefix[0] != b.prefix[0]) return a.prefix[0] < b.prefix[0];
    return a.prefix[1] < b.prefix[1];
  }
};

// Orders keys by their two words, then by the length their rank field carries in SortTies.
struct ByWordsThenLength {
  bool operator()(const SortKey& a, const SortKey& b) const {
    if (a.prefix[0] != b.prefix[0]) return a.prefix[0] < b.prefix[0];
    if (a.prefix[1] != b.prefix[1]) return a.prefix[1] < b.prefix[1];
    return a.rank < b.rank;
  }
};

// A sort key's bytes in the order its fields are compared, most significant first: the family's
// rank (4 bytes), then the two words of the label value (`RankFirst`, the gathering's order); or,
// within SortTies's rounds, the two words, then the length the rank field carries there.
// Byte(key, i) is the i-th of its kBytes bytes in that order; FirstDifference the first of them on
// which some of the keys [first, last) differ (kBytes when they are alike), found in one pass.
size_t FirstSetByte(uint64_t diff, size_t bits) {
  return static_cast<size_t>(std::countl_zero(diff) - (64 - static_cast<int>(bits))) / 8;
}
template <bool RankFirst>
struct KeyBytes {
  static constexpr size_t kBytes = 20;
  static constexpr size_t kRankAt = RankFirst ? 0 : 16;  // where the rank's 4 bytes are
  static constexpr size_t kWordsAt = RankFirst ? 4 : 0;  // where the words' 16 bytes are
  static unsigned Byte(const SortKey& k, size_t i) {
    if (i - kRankAt < 4) return (k.rank >> (24 - 8 * (i - kRankAt))) & 0xff;
    const size_t w = i - kWordsAt;
    return static_cast<unsigned>(k.prefix[w / 8] >> (56 - 8 * (w % 8))) & 0xff;
  }
  static size_t FirstDifference(const SortKey* first, const SortKey* last) {
    uint64_t rank = 0, word0 = 0, word1 = 0;
    for (const SortKey* k = first; k != last; ++k) {
      rank |= k->rank ^ first->rank;
      word0 |= k->prefix[0] ^ first->prefix[0];
      word1 |= k->prefix[1] ^ first->prefix[1];
    }
    size_t at = kBytes;
    if (rank != 0) at = std::min(at, kRankAt + FirstSetByte(rank, 32));
    if (word1 != 0) at = std::min(at, kWordsAt + 8 + FirstSetByte(word1, 64));
    if (word0 != 0) at = std::min(at, kWordsAt + FirstSetByte(word0, 64));
    return at;
  }
};
using FamilyOrder = KeyBytes<true>;
using TieOrder = KeyBytes<false>;

// Below this many keys a run is sorted by comparisons, which is as fast there.
constexpr size_t kRadixCutoff = 1024;

// Sorts the keys [first, last) by their bytes in the order of `Bytes`, as an American flag sort
// does: each key is moved once into the run of the value of its first byte on which the keys
// differ, and each run is sorted so in turn. The keys come unordered (a map in hash order, or
// sorted by value), where a sort by comparisons mispredicts about every other branch. Runs
// shorter than kRadixCutoff are sorted by `less`, which orders by every byte. Keys that agree on
// every byte stay in no particular order.
template <typename Bytes, typename Less>
void RadixSort(SortKey* first, SortKey* last, const Less& less) {
  constexpr unsigned kValues = 256;
  const size_t n = static_cast<size_t>(last - first);
  if (n < kRadixCutoff) {
    std::sort(first, last, less);
    return;
  }
  // Long shared prefixes (commands, stacks) are stepped over at once.
  const size_t at = Bytes::FirstDifference(first, last);
  if (at == Bytes::kBytes) return;
  uint32_t count[kValues] = {};
  for (const SortKey* k = first; k != last; ++k) ++count[Bytes::Byte(*k, at)];
  SortKey* next[kValues];
  SortKey* end[kValues];
  SortKey* place = first;
  for (unsigned b = 0; b < kValues; ++b) {
    next[b] = place;
    place += count[b];
    end[b] = place;
  }
  for (unsigned b = 0; b < kValues; ++b) {
    while (next[b] != end[b]) {
      SortKey key = *next[b];
      for (unsigned d = Bytes::Byte(key, at); d != b; d = Bytes::Byte(key, at)) {
        std::swap(key, *next[d]++);
      }
      *next[b]++ = key;
    }
  }
  SortKey* run = first;
  for (unsigned b = 0; b < kValues; ++b) {
    if (count[b] > 1) RadixSort<Bytes>(run, run + count[b], less);
    run += count[b];
  }
}

}  // namespace

void SortByRankAndWords(SortKey* first, SortKey* last) {
  RadixSort<FamilyOrder>(first, last, ByWords());
}

void SortByWordsAndRank(SortKey* first, SortKey* last) {
  RadixSort<TieOrder>(first, last, ByWordsThenLength());
}

}  // namespace kestrix::prom::detail
