// The writing of lines that the two text forms share, the Prometheus text exposition and
// OpenMetrics: the cursor that writes a reply into one reused buffer (and hands it on in pieces),
// what the series of a family share, the head of a series' line, one line of a value, a
// histogram's bucket lines, and how long a gathering's text is about to be. For this package's
// encoders only (see text_encoder.hpp, openmetrics_encoder.hpp).
//
//   detail::Cursor cursor(out, detail::EstimateSize(g), pieces);
//   const detail::SeriesShape shape = detail::ShapeOf(family, scheme, nameScratch, labelScratch);
//   detail::WriteLine(cursor, shape, "_sum", g, sample, sample.value, valueScratch);
//   cursor.Finish();
//
// The functions are pure; a Cursor or BoundTexts is used by one encoding at a time.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/memory/huge_pages.hpp"
#include "pkg/prom/escaping.hpp"
#include "pkg/prom/float_format.hpp"
#include "pkg/prom/gathering.hpp"
#include "pkg/prom/names.hpp"
#include "pkg/prom/text_encoder.hpp"

namespace kestrix::prom::detail {

// Which bytes need a backslash before them in the text form: always the backslash and the line
// feed (written "\\n"), and the double quote inside quotes.
inline bool NeedsEscape(char c, bool quotes) {
  return c == '\\' || c == '\n' || (quotes && c == '"');
}

// Whether any byte of `word` is `byte`.
constexpr uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;
inline bool HasByte(uint64_t word, unsigned char byte) {
  uint64_t x = word ^ (kEveryByte * byte);
  return ((x - kEveryByte) & ~x & kHighBits) != 0;
}

// Writes `c` at `out`, with a backslash before it when it needs one; returns the end.
inline char* WriteEscapedByte(char* out, char c, bool quotes) {
  if (NeedsEscape(c, quotes)) {
    *out++ = '\\';
    c = c == '\n' ? 'n' : c;
  }
  *out++ = c;
  return out;
}

// Writes `text` escaped at `out`, which has room for twice its size; returns the end. Label
// values seldom hold anything to escape: eight bytes at a time are checked for the bytes that
// need a backslash, and copied as they are when none is there.
inline char* WriteEscaped(char* out, std::string_view text, bool quotes) {
  const char* p = text.data();
  const char* end = p + text.size();
  for (; end - p >= 8; p += 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if (!HasByte(word, '\\') && !HasByte(word, '\n') && !(quotes && HasByte(word, '"'))) {
      std::memcpy(out, p, sizeof word);
      out += sizeof word;
      continue;
    }
    for (const char* q = p; q < p + 8; ++q) out = WriteEscapedByte(out, *q, quotes);
  }
  for (; p < end; ++p) out = WriteEscapedByte(out, *p, quotes);
  return out;
}

// Writes the exposition into `out` behind what it holds, through a position that runs ahead of
// the string's contents: the string's room is reserved for the whole text at once, its size
// (which zero-fills) grown a step ahead of what is written, and cut to what was written at the
// end, so that each line costs a copy or two and no bookkeeping of its own, and only what is
// written is touched. With pieces, the text is handed on whenever a piece's worth has been
// written (see Break).
class Cursor {
 public:
  // `expected`: about how much will be written, the room first reserved.
  Cursor(std::string& out, size_t expected, const TextPieces* pieces)
      : out_(out), pieces_(pieces != nullptr && pieces->take ? pieces : nullptr), pos_(out.size()) {
    Reserve(out.size() + (pieces_ ? std::min(expected, PieceRoom()) : expected));
  }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // A place for `n` more bytes; Advance says how many were written there.
  char* Room(size_t n) {
    if (out_.size() - pos_ < n) Grow(pos_ + n);
    return out_.data() + pos_;
  }
  void Advance(char* end) { pos_ = static_cast<size_t>(end - out_.data()); }
  void Put(std::string_view text) {
    std::memcpy(Room(text.size()), text.data(), text.size());
    pos_ += text.size();
  }
  // Where a piece may end, after a whole series: hands the text on once a piece's worth is there.
  void Break() {
    if (pieces_ == nullptr || pos_ < pieces_->bytes) return;
    out_.resize(pos_);
    pieces_->take(out_);
    out_.clear();
    pos_ = 0;
    Reserve(PieceRoom());
  }
  // Cuts the string to what was written.
  void Finish() { out_.resize(pos_); }

 private:
  // How far ahead of what is written the string's size runs.
  static constexpr size_t kStepBytes = size_t{256} * 1024;

  // A piece and the series that ends it: the room a piece's buffer is given.
  size_t PieceRoom() const { return pieces_->bytes + pieces_->bytes / 8; }

  void Reserve(size_t bytes) {
    if (out_.capacity() >= bytes) return;
    out_.reserve(bytes);
    memory::AdviseHugePages(out_.data(), out_.capacity());
  }

  // Makes the string hold at least `size` bytes.
  void Grow(size_t size) {
    // Beyond the room reserved, growing by half keeps what is copied near the text's size.
    if (size > out_.capacity()) Reserve(std::max(size, out_.capacity() + out_.capacity() / 2));
    out_.resize(std::min(out_.capacity(), std::max(size, out_.size() + kStepBytes)));
  }

  std::string& out_;
  const TextPieces* pieces_;
  size_t pos_;
};

inline char* Copy(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// What a family's series share, prepared once per family.
struct SeriesShape {
  std::string_view name;                // as sent, after escaping
  bool quotedName = false;              // the name goes inside the braces
  std::vector<std::string> labelHeads;  // `name="` for each label, in order
  std::vector<bool> escapeValue;        // the value is a metric name to escape
  EscapingScheme scheme = EscapingScheme::kUnderscores;
  size_t headBytes = 0;  // of a head beyond its label values and suffix
};

// How much longer a metric name may grow by escaping (kDots writes "." as "_dot_"), beyond a
// prefix such as "U__".
constexpr size_t kNameGrowth = 6;
constexpr size_t kNamePrefixBytes = 4;

// The most bytes the head of a line of `s` takes (see WriteHead), its suffix not counted.
inline size_t HeadBound(const SeriesShape& shape, const Gathering& g, const Sample& s) {
  size_t n = shape.headBytes;
  for (size_t i = 0; i < shape.labelHeads.size(); ++i) {
    size_t value = g.LabelValue(s, i).size();
    if (shape.escapeValue[i]) value = kNameGrowth * value + kNamePrefixBytes;
    n += 2 * value;  // each byte escaped, at most
  }
  return n;
}

// Writes the head of a line of `s`, `suffix` after the family's name: the name and the labels,
// then, for a bucket line, the separator and `le="`, where the bound goes; otherwise the brace
// that closes the labels (if any) and the space before the value.
inline char* WriteHead(char* out, const SeriesShape& shape, std::string_view suffix,
                       const Gathering& g, const Sample& s, bool le, std::string& scratch) {
  char separator = '{';
  bool open = false;
  if (shape.quotedName) {
    out = Copy(out, "{\"");
    out = WriteEscaped(out, shape.name, true);
    out = Copy(out, suffix);
    *out++ = '"';
    separator = ',';
    open = true;
  } else {
    out = Copy(Copy(out, shape.name), suffix);
  }
  for (size_t i = 0; i < shape.labelHeads.size(); ++i) {
    *out++ = separator;
    separator = ',';
    open = true;
    out = Copy(out, shape.labelHeads[i]);
    std::string_view v = g.LabelValue(s, i);
    if (shape.escapeValue[i]) v = EscapeName(v, shape.scheme, scratch);
    out = WriteEscaped(out, v, true);
    *out++ = '"';
  }
  if (le) {
    *out++ = separator;
    return Copy(out, "le=\"");
  }
  if (open) *out++ = '}';
  *out++ = ' ';
  return out;
}

// One line of a counter, gauge, or a histogram's or summary's _sum or _count.
inline void WriteLine(Cursor& out, const SeriesShape& shape, std::string_view suffix,
                      const Gathering& g, const Sample& s, double value, std::string& scratch) {
  char* p = out.Room(HeadBound(shape, g, s) + suffix.size() + kMaxFloatChars + 1);
  p = WriteHead(p, shape, suffix, g, s, /*le=*/false, scratch);
  p = WriteFloat(p, value);
  *p++ = '\n';
  out.Advance(p);
}

// The text of each bucket's upper bound, by the bucket's place: the series of a histogram map
// mostly share their bounds, so each is formatted once per family rather than once per line.
class BoundTexts {
 public:
  std::string_view For(size_t i, double bound) {
    if (i >= texts_.size()) texts_.resize(i + 1);
    Text& t = texts_[i];
    if (t.size == 0 || t.bound != bound) {
      t.bound = bound;
      t.size = static_cast<uint8_t>(WriteFloat(t.text, bound) - t.text);
    }
    return {t.text, t.size};
  }

 private:
  struct Text {
    double bound = 0;
    uint8_t size = 0;  // none yet
    char text[kMaxFloatChars];
  };
  std::vector<Text> texts_;
};

// A bucket's count, as WriteFloat writes it: below 10^6 its digits, which is most of them.
constexpr uint64_t kPlainCounts = 1000000;
inline char* WriteCount(char* out, uint64_t count) {
  if (count < kPlainCounts) return std::to_chars(out, out + kMaxFloatChars, count).ptr;
  return WriteFloat(out, static_cast<double>(count));
}

constexpr std::string_view kBucketSuffix = "_bucket";
constexpr std::string_view kBucketEnd = "\"} ";
constexpr std::string_view kInfBound = "+Inf";

// A histogram's lines: the head of its bucket lines is written once, and each bucket line copies
// it. `head` is scratch room for it.
inline void WriteHistogram(Cursor& out, const SeriesShape& shape, const Gathering& g,
                           const Sample& s, BoundTexts& bounds, std::string& head,
                           std::string& scratch) {
  head.resize(HeadBound(shape, g, s) + kBucketSuffix.size());
  head.resize(static_cast<size_t>(
      WriteHead(head.data(), shape, kBucketSuffix, g, s, /*le=*/true, scratch) - head.data()));
  std::span<const Bucket> buckets = g.Buckets(s);
  const size_t line = head.size() + 2 * kMaxFloatChars + kBucketEnd.size() + 1;
  char* p = out.Room((buckets.size() + 1) * line);
  for (size_t i = 0; i < buckets.size(); ++i) {
    p = Copy(Copy(Copy(p, head), bounds.For(i, buckets[i].upperBound)), kBucketEnd);
    p = WriteCount(p, buckets[i].cumulativeCount);
    *p++ = '\n';
  }
  p = Copy(Copy(Copy(p, head), kInfBound), kBucketEnd);
  p = WriteCount(p, s.count);
  *p++ = '\n';
  out.Advance(p);
}

// Asks for the memory of the label text of the series a few places ahead: a gathering's samples
// are in sorted order, their label text in the order collected.
inline void PrefetchLabels(const Gathering& g, std::span<const Sample> samples, size_t i) {
  constexpr size_t kAhead = 8;
  if (i + kAhead >= samples.size() || g.labels.empty()) return;
  const LabelRef& ref = g.labels[samples[i + kAhead].labelsBegin];
  __builtin_prefetch(g.labelText.data() + ref.offset);
  if (i + 2 * kAhead < samples.size()) {
    __builtin_prefetch(&g.labels[samples[i + 2 * kAhead].labelsBegin]);
  }
}

// Appends `text` with backslash and line feed escaped, and the double quote as well when
// `quotes` is set (label values and quoted names).
void AppendEscaped(std::string& out, std::string_view text, bool quotes);

// A metric or label name: as it is when legacy, else quoted.
void AppendName(std::string& out, std::string_view name);

// The family's HELP and TYPE lines under the name its shape gives, the help text escaped as
// AppendEscaped does with `helpQuotes` (OpenMetrics escapes its double quotes, text does not).
std::string FamilyHeader(const Family& family, const SeriesShape& shape, bool helpQuotes);

// About how long the text of `g` is, so that its buffer is reserved once: growing a reply of
// megabytes by doubling touches twice its size and copies it.
size_t EstimateSize(const Gathering& g);

// What the series of `family` share under `scheme`. The name may be a view of `nameScratch`,
// which must stay unchanged while the shape is used; `labelScratch` is only worked in.
SeriesShape ShapeOf(const Family& family, EscapingScheme scheme, std::string& nameScratch,
                    std::string& labelScratch);

}  // namespace kestrix::prom::detail
