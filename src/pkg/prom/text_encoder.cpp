/*
 * Writes a gathering family by family: a header, then each sample's lines, all through one cursor
 * over the caller's buffer, which is sized up front from an estimate and finished after the last
 * family.
 */
#include "pkg/prom/text_encoder.hpp"

#include <span>

#include "pkg/prom/exposition_lines.hpp"

namespace kestrix::prom {

namespace {

using detail::AppendEscaped;
using detail::AppendName;
using detail::BoundTexts;
using detail::Cursor;
using detail::FamilyHeader;
using detail::SeriesShape;

}  // namespace

void EncodeText(const Gathering& g, EscapingScheme scheme, std::string& out,
                const TextPieces* pieces) {
  Cursor cursor(out, detail::EstimateSize(g), pieces);
  // Declared outside the loops so that their memory can serve again from family to family and
  // sample to sample.
  std::string nameScratch;
  std::string labelScratch;
  std::string valueScratch;
  std::string head;
  for (const Family& family : g.families) {
    const SeriesShape shape = detail::ShapeOf(family, scheme, nameScratch, labelScratch);
    // Lives for one family: its histograms share it, and the next family starts with a fresh one.
    BoundTexts bounds;
    cursor.Put(FamilyHeader(family, shape, /*helpQuotes=*/false));
    std::span<const Sample> samples = g.Samples(family);
    for (size_t i = 0; i < samples.size(); ++i) {
      const Sample& s = samples[i];
      detail::PrefetchLabels(g, samples, i);
      switch (family.type) {
        case MetricType::kCounter:
        case MetricType::kGauge:
          detail::WriteLine(cursor, shape, "", g, s, s.value, valueScratch);
          break;
        case MetricType::kHistogram:
          detail::WriteHistogram(cursor, shape, g, s, bounds, head, valueScratch);
          // Goes on to the sum and count lines, which a histogram would otherwise lack.
          [[fallthrough]];
        case MetricType::kSummary:
          // A summary without quantiles is the last two lines of a histogram, as client_golang
          // writes it.
          detail::WriteLine(cursor, shape, "_sum", g, s, s.value, valueScratch);
          // A double holds counts exactly up to 2^53.
          detail::WriteLine(cursor, shape, "_count", g, s, static_cast<double>(s.count),
                            valueScratch);
          break;
      }
      // Comes after a sample's last line, so never between a histogram's buckets and its sum.
      cursor.Break();
    }
  }
  cursor.Finish();
}

}  // namespace kestrix::prom
