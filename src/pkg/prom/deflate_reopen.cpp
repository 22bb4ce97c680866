#include "pkg/prom/deflate_reopen.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>

namespace kestrix::prom {

namespace {

constexpr int kMaxCodeBits = 15;
constexpr size_t kTableEntries = size_t{1} << kMaxCodeBits;
constexpr int kEntryLengthBits = 4;  // an entry: symbol << kEntryLengthBits | code length
constexpr uint16_t kEntryLengthMask = (1u << kEntryLengthBits) - 1;

constexpr uint32_t kStoredBlock = 0;
constexpr uint32_t kFixedBlock = 1;
constexpr uint32_t kDynamicBlock = 2;

constexpr uint32_t kEndOfBlock = 256;
constexpr uint32_t kFirstLengthSymbol = 257;
constexpr size_t kLengthSymbols = 29;
constexpr size_t kDistanceSymbols = 30;
constexpr size_t kMaxLitLenCodes = 286;
constexpr size_t kFixedLitLenCodes = 288;
constexpr size_t kFixedDistanceCodes = 32;
constexpr size_t kCodeLengthCodes = 19;
constexpr int kCodeLengthBits = 3;
constexpr uint32_t kRepeatPrevious = 16;
constexpr uint32_t kRepeatZero = 17;
constexpr uint32_t kRepeatZeroLong = 18;

constexpr std::array<uint8_t, kCodeLengthCodes> kCodeLengthOrder = {
    16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
constexpr std::array<uint8_t, kLengthSymbols> kLengthExtraBits = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<uint8_t, kDistanceSymbols> kDistanceExtraBits = {
    0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// An empty stored block after its three header bits (all zero: not final, stored) and the
// padding to the next byte: a length of 0 and its complement.
constexpr std::array<uint8_t, 4> kEmptyStoredBlock = {0x00, 0x00, 0xff, 0xff};
constexpr size_t kBlockHeaderBits = 3;

// Reads the stream's bits least significant first, as deflate packs them. Past the end it reads
// zero bits; Overrun tells when any of them was consumed.
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> data) : data_(data) {}

  // The number of bits consumed so far.
  size_t Position() const { return (loaded_ + padding_) * 8 - count_; }
  bool Overrun() const { return Position() > data_.size() * 8; }
  // Whether bits past the end have been taken in (if not yet consumed): before that, no Overrun.
  bool PastEnd() const { return padding_ != 0; }

  // The next `n` bits (at most 32), not consumed.
  uint32_t Peek(int n) {
    if (count_ < 32) Refill();
    return static_cast<uint32_t>(bits_ & ((uint64_t{1} << n) - 1));
  }
  void Skip(int n) {
    bits_ >>= n;
    count_ -= n;
  }
  uint32_t Read(int n) {
    uint32_t v = Peek(n);
    Skip(n);
    return v;
  }
  void AlignToByte() { Skip(static_cast<int>((8 - Position() % 8) % 8)); }

  // Moves to the start of byte `byte`.
  void SeekToByte(size_t byte) {
    loaded_ = std::min(byte, data_.size());
    padding_ = byte - loaded_;
    bits_ = 0;
    count_ = 0;
  }

 private:
  void Refill() {
    if (loaded_ + sizeof(uint64_t) <= data_.size()) {
      // A whole word at once: bytes that were already in the buffer land on the same bits again.
      static_assert(std::endian::native == std::endian::little, "the word is read as is");
      uint64_t word;
      std::memcpy(&word, data_.data() + loaded_, sizeof word);
      bits_ |= word << count_;
      int whole = (63 - count_) / 8;
      loaded_ += static_cast<size_t>(whole);
      count_ += whole * 8;
      return;
    }
    while (count_ <= 56) {
      if (loaded_ < data_.size()) {
        bits_ |= uint64_t{data_[loaded_++]} << count_;
      } else {
        ++padding_;
      }
      count_ += 8;
    }
  }

  std::span<const uint8_t> data_;
  size_t loaded_ = 0;   // bytes of data_ taken into bits_
  size_t padding_ = 0;  // zero bytes taken into bits_ past the end
  uint64_t bits_ = 0;
  int count_ = 0;  // bits in bits_
};

// A Huffman code as a table indexed by the next `bits` bits of the stream (codes arrive bit
// reversed): each entry holds the symbol and its code length, or a length of 0 where no code
// fits (an incomplete code, as a distance code of one symbol is).
struct HuffmanTable {
  std::array<uint16_t, kTableEntries> entries;
  int bits = 0;

  // From the code lengths of symbols 0, 1, ...; false when they over-subscribe the code space.
  bool Build(std::span<const uint8_t> lengths) {
    std::array<uint32_t, kMaxCodeBits + 1> count{};
    for (uint8_t len : lengths) ++count[len];
    count[0] = 0;
    int64_t left = 1;
    bits = 1;
    for (int len = 1; len <= kMaxCodeBits; ++len) {
      left = left * 2 - count[len];
      if (left < 0) return false;
      if (count[len] != 0) bits = len;
    }
    std::array<uint32_t, kMaxCodeBits + 1> next{};
    uint32_t code = 0;
    for (int len = 1; len <= kMaxCodeBits; ++len) {
      code = (code + count[len - 1]) << 1;
      next[len] = code;
    }
    size_t size = size_t{1} << bits;
    std::fill_n(entries.begin(), size, uint16_t{0});
    for (size_t sym = 0; sym < lengths.size(); ++sym) {
      int len = lengths[sym];
      if (len == 0) continue;
      uint32_t reversed = Reverse(next[len]++, len);
      auto entry = static_cast<uint16_t>(sym << kEntryLengthBits | static_cast<uint32_t>(len));
      for (size_t i = reversed; i < size; i += size_t{1} << len) entries[i] = entry;
    }
    return true;
  }

  // The next symbol, consumed; false when the bits are no code.
  bool Decode(BitReader& in, uint32_t& symbol) const {
    uint16_t entry = entries[in.Peek(bits)];
    int len = entry & kEntryLengthMask;
    if (len == 0) return false;
    in.Skip(len);
    symbol = entry >> kEntryLengthBits;
    return true;
  }

  static uint32_t Reverse(uint32_t code, int len) {
    uint32_t out = 0;
    for (int i = 0; i < len; ++i) {
      out = (out << 1) | (code & 1);
      code >>= 1;
    }
    return out;
  }
};

struct BlockCodes {
  HuffmanTable litLen;
  HuffmanTable distance;
};

bool BuildFixedCodes(BlockCodes& codes) {
  std::array<uint8_t, kFixedLitLenCodes> litLen{};
  std::fill(litLen.begin(), litLen.begin() + 144, 8);
  std::fill(litLen.begin() + 144, litLen.begin() + 256, 9);
  std::fill(litLen.begin() + 256, litLen.begin() + 280, 7);
  std::fill(litLen.begin() + 280, litLen.end(), 8);
  std::array<uint8_t, kFixedDistanceCodes> distance;
  distance.fill(5);
  return codes.litLen.Build(litLen) && codes.distance.Build(distance);
}

bool ReadDynamicCodes(BitReader& in, BlockCodes& codes) {
  size_t litLenCount = in.Read(5) + kFirstLengthSymbol;
  size_t distanceCount = in.Read(5) + 1;
  size_t codeLengthCount = in.Read(4) + 4;
  if (litLenCount > kMaxLitLenCodes || distanceCount > kDistanceSymbols) return false;

  std::array<uint8_t, kCodeLengthCodes> codeLengthLengths{};
  for (size_t i = 0; i < codeLengthCount; ++i) {
    codeLengthLengths[kCodeLengthOrder[i]] = static_cast<uint8_t>(in.Read(kCodeLengthBits));
  }
  // The code-length code is small; the litLen table serves for it until the real one is built.
  HuffmanTable& codeLengthCode = codes.litLen;
  if (!codeLengthCode.Build(codeLengthLengths)) return false;

  std::array<uint8_t, kMaxLitLenCodes + kDistanceSymbols> lengths{};
  size_t total = litLenCount + distanceCount;
  for (size_t i = 0; i < total;) {
    uint32_t sym = 0;
    if (!codeLengthCode.Decode(in, sym)) return false;
    if (sym < kRepeatPrevious) {
      lengths[i++] = static_cast<uint8_t>(sym);
      continue;
    }
    uint8_t value = 0;
    size_t repeat = 0;
    if (sym == kRepeatPrevious) {
      if (i == 0) return false;
      value = lengths[i - 1];
      repeat = 3 + in.Read(2);
    } else if (sym == kRepeatZero) {
      repeat = 3 + in.Read(3);
    } else if (sym == kRepeatZeroLong) {
      repeat = 11 + in.Read(7);
    } else {
      return false;
    }
    if (i + repeat > total) return false;
    std::fill_n(lengths.begin() + static_cast<std::ptrdiff_t>(i), repeat, value);
    i += repeat;
  }
  if (lengths[kEndOfBlock] == 0) return false;
  return codes.litLen.Build(std::span(lengths).first(litLenCount)) &&
         codes.distance.Build(std::span(lengths).subspan(litLenCount, distanceCount));
}

// Consumes the symbols of a compressed block up to its end-of-block code.
bool SkipSymbols(BitReader& in, const BlockCodes& codes) {
  for (;;) {
    uint32_t sym = 0;
    if (!codes.litLen.Decode(in, sym) || (in.PastEnd() && in.Overrun())) return false;
    if (sym < kEndOfBlock) continue;
    if (sym == kEndOfBlock) return true;
    sym -= kFirstLengthSymbol;
    if (sym >= kLengthSymbols) return false;
    in.Skip(kLengthExtraBits[sym]);
    uint32_t dist = 0;
    if (!codes.distance.Decode(in, dist) || dist >= kDistanceSymbols) return false;
    in.Skip(kDistanceExtraBits[dist]);
  }
}

struct FinalBlock {
  size_t headerBit = 0;  // where its final mark is
  size_t endBit = 0;     // just past its end-of-block code
};

// Walks the stream's blocks to the final one; none when the bytes are not one valid stream.
std::optional<FinalBlock> FindFinalBlock(std::span<const uint8_t> stream) {
  // Two tables of 2^15 entries: too large for a thread's stack.
  auto codes = std::make_unique_for_overwrite<BlockCodes>();
  BitReader in(stream);
  for (;;) {
    size_t header = in.Position();
    bool final = in.Read(1) != 0;
    uint32_t type = in.Read(2);
    if (type == kStoredBlock) {
      in.AlignToByte();
      uint32_t len = in.Read(16);
      uint32_t complement = in.Read(16);
      if (len != (~complement & 0xffff)) return std::nullopt;
      in.SeekToByte(in.Position() / 8 + len);
    } else if (type == kFixedBlock) {
      if (!BuildFixedCodes(*codes) || !SkipSymbols(in, *codes)) return std::nullopt;
    } else if (type == kDynamicBlock) {
      if (!ReadDynamicCodes(in, *codes) || !SkipSymbols(in, *codes)) return std::nullopt;
    } else {
      return std::nullopt;
    }
    if (in.Overrun()) return std::nullopt;
    if (final) {
      FinalBlock block{header, in.Position()};
      // Nothing but padding may follow.
      if ((block.endBit + 7) / 8 != stream.size()) return std::nullopt;
      return block;
    }
  }
}

}  // namespace

errors::Result<size_t> ReopenDeflateEnd(std::span<uint8_t> buffer, size_t size) {
  if (size > buffer.size() || buffer.size() - size < kReopenSlackBytes) {
    return errors::Error("cannot reopen a deflate stream: no room");
  }
  std::optional<FinalBlock> last = FindFinalBlock(buffer.first(size));
  if (!last) return errors::Error("cannot reopen a deflate stream: not a valid stream");

  buffer[last->headerBit / 8] &= static_cast<uint8_t>(~(1u << (last->headerBit % 8)));
  // The bits after the end-of-block code become the empty block's header: all zero.
  size_t tail = last->endBit % 8;
  if (tail != 0) buffer[last->endBit / 8] &= static_cast<uint8_t>((1u << tail) - 1);
  size_t n = (last->endBit + kBlockHeaderBits + 7) / 8;
  std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(size),
            buffer.begin() + static_cast<std::ptrdiff_t>(n), uint8_t{0});
  std::copy(kEmptyStoredBlock.begin(), kEmptyStoredBlock.end(),
            buffer.begin() + static_cast<std::ptrdiff_t>(n));
  return n + kEmptyStoredBlock.size();
}

}  // namespace kestrix::prom
