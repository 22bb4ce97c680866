#include "pkg/prom/text_encoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "pkg/memory/huge_pages.hpp"
#include "pkg/prom/float_format.hpp"
#include "pkg/prom/names.hpp"

namespace kestrix::prom {

namespace {

constexpr std::string_view kNameLabel = "__name__";
constexpr std::string_view kBucketLabel = "le";
// Bytes per series beyond its name and label values: braces, the value, the line feed.
constexpr size_t kSeriesOverhead = 32;
// Bytes per label beyond its name and value: the separator, "=" and two quotes.
constexpr size_t kLabelOverhead = 4;
// Bytes of a histogram's bucket line beyond those of its _sum line: "_bucket", the le label and
// a bound such as 1.048576e+06.
constexpr size_t kBucketOverhead = 28;

// Which bytes need a backslash before them in the text form: always the backslash and the line
// feed (written "\\n"), and the double quote inside quotes.
bool NeedsEscape(char c, bool quotes) { return c == '\\' || c == '\n' || (quotes && c == '"'); }

// Writes `text` escaped at `out`, which has room for twice its size; returns the end.
char* WriteEscaped(char* out, std::string_view text, bool quotes) {
  for (char c : text) {
    if (NeedsEscape(c, quotes)) {
      *out++ = '\\';
      c = c == '\n' ? 'n' : c;
    }
    *out++ = c;
  }
  return out;
}

// Appends `text` with backslash and line feed escaped, and the double quote as well when
// `quotes` is set (label values and quoted names).
void AppendEscaped(std::string& out, std::string_view text, bool quotes) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!NeedsEscape(c, quotes)) continue;
    out.append(text.data() + start, i - start);
    out.append(c == '\\' ? "\\\\" : c == '"' ? "\\\"" : "\\n");
    start = i + 1;
  }
  out.append(text.data() + start, text.size() - start);
}

// Writes the exposition into `out` behind what it holds, through a position that runs ahead of
// the string's contents: the string is grown in large steps, and cut to what was written at the
// end, so that each piece of a series line costs a copy and no bookkeeping of its own.
class Cursor {
 public:
  // `expected`: about how much will be written, the size of the first step.
  Cursor(std::string& out, size_t expected)
      : out_(out), pos_(out.size()), firstStep_(out.size() + expected) {}
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // A place for `n` more bytes; Advance says how many were written there.
  char* Room(size_t n) {
    // Beyond the estimate, growing by half keeps what is touched and copied near the text's size.
    if (out_.size() - pos_ < n) {
      out_.resize(std::max({out_.size() + out_.size() / 2, pos_ + n, firstStep_}));
    }
    return out_.data() + pos_;
  }
  void Advance(char* end) { pos_ = static_cast<size_t>(end - out_.data()); }
  void Put(std::string_view text) {
    std::memcpy(Room(text.size()), text.data(), text.size());
    pos_ += text.size();
  }
  void Put(char c) {
    *Room(1) = c;
    ++pos_;
  }
  void PutEscaped(std::string_view text, bool quotes) {
    Advance(WriteEscaped(Room(2 * text.size()), text, quotes));
  }
  void PutFloat(double value) { Advance(WriteFloat(Room(kMaxFloatChars), value)); }
  // Cuts the string to what was written.
  void Finish() { out_.resize(pos_); }

 private:
  std::string& out_;
  size_t pos_;
  size_t firstStep_;
};

// A metric or label name: as it is when legacy, else quoted.
void AppendName(std::string& out, std::string_view name) {
  if (IsLegacyName(name)) {
    out.append(name);
    return;
  }
  out.push_back('"');
  AppendEscaped(out, name, true);
  out.push_back('"');
}

// What a family's series share, prepared once per family.
struct SeriesShape {
  std::string_view name;                // as sent, after escaping
  bool quotedName = false;              // the name goes inside the braces
  std::vector<std::string> labelHeads;  // `name="` for each label, in order
  std::vector<bool> escapeValue;        // the value is a metric name to escape
  EscapingScheme scheme = EscapingScheme::kUnderscores;
};

void WriteSeries(Cursor& out, const SeriesShape& shape, std::string_view suffix, const Gathering& g,
                 const Sample& s, std::optional<double> le, double value, std::string& scratch) {
  char separator = '{';
  bool open = false;
  if (shape.quotedName) {
    out.Put("{\"");
    out.PutEscaped(shape.name, true);
    out.Put(suffix);
    out.Put('"');
    separator = ',';
    open = true;
  } else {
    out.Put(shape.name);
    out.Put(suffix);
  }
  for (size_t i = 0; i < shape.labelHeads.size(); ++i) {
    out.Put(separator);
    separator = ',';
    open = true;
    out.Put(shape.labelHeads[i]);
    std::string_view v = g.LabelValue(s, i);
    if (shape.escapeValue[i]) v = EscapeName(v, shape.scheme, scratch);
    out.PutEscaped(v, true);
    out.Put('"');
  }
  if (le) {
    out.Put(separator);
    open = true;
    out.Put(kBucketLabel);
    out.Put("=\"");
    out.PutFloat(*le);
    out.Put('"');
  }
  if (open) out.Put('}');
  out.Put(' ');
  out.PutFloat(value);
  out.Put('\n');
}

// Asks for the memory of the label text of the series a few places ahead: a gathering's samples
// are in sorted order, their label text in the order collected.
void PrefetchLabels(const Gathering& g, std::span<const Sample> samples, size_t i) {
  constexpr size_t kAhead = 8;
  if (i + kAhead >= samples.size() || g.labels.empty()) return;
  const LabelRef& ref = g.labels[samples[i + kAhead].labelsBegin];
  __builtin_prefetch(g.labelText.data() + ref.offset);
  if (i + 2 * kAhead < samples.size()) {
    __builtin_prefetch(&g.labels[samples[i + 2 * kAhead].labelsBegin]);
  }
}

// About how long the text of `g` is, so that its buffer is reserved once: growing a reply of
// megabytes by doubling touches twice its size and copies it.
size_t EstimateSize(const Gathering& g) {
  // The label values of every series once; the lines of a histogram or summary repeat them.
  size_t size = g.labelText.size();
  for (const Family& f : g.families) {
    size_t series = f.samplesEnd - f.samplesBegin;
    size_t perSeries = f.name.size() + kSeriesOverhead;
    for (const std::string& l : f.labelNames) perSeries += l.size() + kLabelOverhead;
    if (f.type == MetricType::kHistogram || f.type == MetricType::kSummary) {
      size_t lines = 0;
      for (const Sample& s : g.Samples(f)) {
        // A histogram: its buckets, +Inf, _sum and _count; a summary: _sum and _count.
        size_t n = f.type == MetricType::kHistogram ? s.bucketsCount + 3 : 2;
        lines += n;
        size_t labelBytes = 0;
        for (size_t i = 0; i < f.labelNames.size(); ++i) labelBytes += g.LabelValue(s, i).size();
        size += (n - 1) * labelBytes;
        // A bucket's line also has "_bucket", its le label and its bound.
        if (f.type == MetricType::kHistogram) size += (n - 2) * kBucketOverhead;
      }
      series = lines;
    }
    size += f.help.size() + 2 * f.name.size() + kSeriesOverhead + series * perSeries;
  }
  return size;
}

}  // namespace

void EncodeText(const Gathering& g, EscapingScheme scheme, std::string& out) {
  size_t expected = EstimateSize(g);
  if (out.capacity() < out.size() + expected) {
    out.reserve(out.size() + expected);
    memory::AdviseHugePages(out.data(), out.capacity());
  }
  Cursor cursor(out, expected);
  std::string nameScratch;
  std::string labelScratch;
  std::string valueScratch;
  for (const Family& family : g.families) {
    SeriesShape shape;
    shape.scheme = scheme;
    shape.name = EscapeName(family.name, scheme, nameScratch);
    shape.quotedName = !IsLegacyName(shape.name);
    for (const std::string& label : family.labelNames) {
      std::string head;
      AppendName(head, EscapeName(label, scheme, labelScratch));
      head.append("=\"");
      shape.labelHeads.push_back(std::move(head));
      shape.escapeValue.push_back(label == kNameLabel);
    }

    std::string header = "# HELP ";
    AppendName(header, shape.name);
    header.push_back(' ');
    AppendEscaped(header, family.help, false);
    header.append("\n# TYPE ");
    AppendName(header, shape.name);
    header.push_back(' ');
    header.append(MetricTypeName(family.type));
    header.push_back('\n');
    cursor.Put(header);

    std::span<const Sample> samples = g.Samples(family);
    for (size_t i = 0; i < samples.size(); ++i) {
      const Sample& s = samples[i];
      PrefetchLabels(g, samples, i);
      switch (family.type) {
        case MetricType::kCounter:
        case MetricType::kGauge:
          WriteSeries(cursor, shape, "", g, s, std::nullopt, s.value, valueScratch);
          break;
        case MetricType::kHistogram:
          for (const Bucket& b : g.Buckets(s)) {
            WriteSeries(cursor, shape, "_bucket", g, s, b.upperBound,
                        static_cast<double>(b.cumulativeCount), valueScratch);
          }
          WriteSeries(cursor, shape, "_bucket", g, s, INFINITY, static_cast<double>(s.count),
                      valueScratch);
          [[fallthrough]];
        case MetricType::kSummary:
          // A summary without quantiles is the last two lines of a histogram, as client_golang
          // writes it.
          WriteSeries(cursor, shape, "_sum", g, s, std::nullopt, s.value, valueScratch);
          WriteSeries(cursor, shape, "_count", g, s, std::nullopt, static_cast<double>(s.count),
                      valueScratch);
          break;
      }
    }
  }
  cursor.Finish();
}

}  // namespace kestrix::prom
