#include "pkg/prom/openmetrics_encoder.hpp"

#include <chrono>
#include <span>
#include <vector>

#include "pkg/prom/exposition_lines.hpp"

namespace kestrix::prom {

namespace {

using detail::AppendEscaped;
using detail::AppendName;
using detail::BoundTexts;
using detail::Cursor;
using detail::FamilyHeader;
using detail::SeriesShape;

constexpr std::string_view kTotalSuffix = "_total";
constexpr std::string_view kCreatedSuffix = "_created";
constexpr std::string_view kEof = "# EOF\n";
// Bytes of a _created line beyond its name and label values: the suffix, braces, separators and
// quotes, the time and the line feed.
constexpr size_t kCreatedLineOverhead = 48;
constexpr size_t kLabelOverhead = 4;

// The text of each start time a gathering's samples refer to, by its place in createdTimes: a
// handful per gathering, each formatted once rather than once per series.
class CreatedTexts {
 public:
  explicit CreatedTexts(const Gathering& g) : texts_(g.createdTimes.size()) {
    for (size_t i = 0; i < g.createdTimes.size(); ++i) {
      const double seconds =
          std::chrono::duration<double>(g.createdTimes[i].time_since_epoch()).count();
      texts_[i].size = static_cast<uint8_t>(WriteFloat(texts_[i].text, seconds) - texts_[i].text);
    }
  }

  // The start time of `s` as written; empty when it has none.
  std::string_view For(const Sample& s) const {
    if (s.created == 0) return {};
    const Text& t = texts_[s.created - 1];
    return {t.text, t.size};
  }

 private:
  struct Text {
    uint8_t size = 0;
    char text[kMaxFloatChars];
  };
  std::vector<Text> texts_;
};

// One line of `s` whose value is already text.
void WriteTextLine(Cursor& out, const SeriesShape& shape, std::string_view suffix,
                   const Gathering& g, const Sample& s, std::string_view value,
                   std::string& scratch) {
  char* p = out.Room(detail::HeadBound(shape, g, s) + suffix.size() + value.size() + 1);
  p = detail::WriteHead(p, shape, suffix, g, s, /*le=*/false, scratch);
  p = detail::Copy(p, value);
  *p++ = '\n';
  out.Advance(p);
}

// Whether `s`'s sum can be written: OpenMetrics takes a sum for a counter of what was observed,
// so never negative (nor NaN), and none for a histogram whose buckets reach below zero.
bool SumFits(const Gathering& g, const Sample& s, MetricType type) {
  if (!(s.value >= 0)) return false;
  if (type != MetricType::kHistogram) return true;
  std::span<const Bucket> buckets = g.Buckets(s);
  return buckets.empty() || buckets.front().upperBound >= 0;
}

// What the series of `family` share; a counter's family goes by its name without "_total", which
// each of its samples then carries.
SeriesShape OpenMetricsShape(const Family& family, EscapingScheme scheme, std::string& nameScratch,
                             std::string& labelScratch) {
  SeriesShape shape = detail::ShapeOf(family, scheme, nameScratch, labelScratch);
  if (family.type == MetricType::kCounter && shape.name.size() > kTotalSuffix.size() &&
      shape.name.ends_with(kTotalSuffix)) {
    // What is left of a name of the classic set is of it too, so the quoting stays as it was.
    shape.name.remove_suffix(kTotalSuffix.size());
  }
  return shape;
}

// What the _created lines add to the text form's size.
size_t CreatedLinesSize(const Gathering& g) {
  if (g.createdTimes.empty()) return 0;
  size_t size = 0;
  for (const Family& f : g.families) {
    if (f.type == MetricType::kGauge) continue;
    size_t perLine = f.name.size() + kCreatedLineOverhead;
    for (const std::string& l : f.labelNames) perLine += l.size() + kLabelOverhead;
    for (const Sample& s : g.Samples(f)) {
      if (s.created == 0) continue;
      size += perLine;
      for (size_t i = 0; i < f.labelNames.size(); ++i) size += g.LabelValue(s, i).size();
    }
  }
  return size;
}

}  // namespace

void EncodeOpenMetrics(const Gathering& g, EscapingScheme scheme, std::string& out,
                       const TextPieces* pieces) {
  Cursor cursor(out, detail::EstimateSize(g) + CreatedLinesSize(g) + kEof.size(), pieces);
  const CreatedTexts created(g);
  std::string nameScratch;
  std::string labelScratch;
  std::string valueScratch;
  std::string head;
  for (const Family& family : g.families) {
    const SeriesShape shape = OpenMetricsShape(family, scheme, nameScratch, labelScratch);
    BoundTexts bounds;
    cursor.Put(FamilyHeader(family, shape, /*helpQuotes=*/true));
    std::span<const Sample> samples = g.Samples(family);
    for (size_t i = 0; i < samples.size(); ++i) {
      const Sample& s = samples[i];
      detail::PrefetchLabels(g, samples, i);
      switch (family.type) {
        case MetricType::kCounter:
          detail::WriteLine(cursor, shape, kTotalSuffix, g, s, s.value, valueScratch);
          break;
        case MetricType::kGauge:
          detail::WriteLine(cursor, shape, "", g, s, s.value, valueScratch);
          break;
        case MetricType::kHistogram:
          detail::WriteHistogram(cursor, shape, g, s, bounds, head, valueScratch);
          // A histogram's count goes with its sum only.
          if (SumFits(g, s, family.type)) {
            detail::WriteLine(cursor, shape, "_count", g, s, static_cast<double>(s.count),
                              valueScratch);
            detail::WriteLine(cursor, shape, "_sum", g, s, s.value, valueScratch);
          }
          break;
        case MetricType::kSummary:
          detail::WriteLine(cursor, shape, "_count", g, s, static_cast<double>(s.count),
                            valueScratch);
          if (SumFits(g, s, family.type)) {
            detail::WriteLine(cursor, shape, "_sum", g, s, s.value, valueScratch);
          }
          break;
      }
      if (family.type != MetricType::kGauge) {
        if (std::string_view start = created.For(s); !start.empty()) {
          WriteTextLine(cursor, shape, kCreatedSuffix, g, s, start, valueScratch);
        }
      }
      cursor.Break();
    }
  }
  cursor.Put(kEof);
  cursor.Finish();
}

}  // namespace kestrix::prom
