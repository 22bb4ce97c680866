#include "pkg/prom/exposition_lines.hpp"

namespace kestrix::prom::detail {

namespace {

constexpr std::string_view kNameLabel = "__name__";
// Bytes per series beyond its name and label values: braces, the value, the line feed.
constexpr size_t kSeriesOverhead = 32;
// Bytes per label beyond its name and value: the separator, "=" and two quotes.
constexpr size_t kLabelOverhead = 4;
// Bytes of a histogram's bucket line beyond those of its _sum line: "_bucket", the le label and
// a bound such as 1.048576e+06.
constexpr size_t kBucketOverhead = 28;

}  // namespace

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

void AppendName(std::string& out, std::string_view name) {
  if (IsLegacyName(name)) {
    out.append(name);
    return;
  }
  out.push_back('"');
  AppendEscaped(out, name, true);
  out.push_back('"');
}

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

SeriesShape ShapeOf(const Family& family, EscapingScheme scheme, std::string& nameScratch,
                    std::string& labelScratch) {
  SeriesShape shape;
  shape.scheme = scheme;
  shape.name = EscapeName(family.name, scheme, nameScratch);
  shape.quotedName = !IsLegacyName(shape.name);
  // The name (quoted: escaped, with its quotes and brace), a separator and a quote per label,
  // the le label's separator and name, or the closing brace and the space.
  shape.headBytes = (shape.quotedName ? 2 * shape.name.size() + 3 : shape.name.size()) + 8;
  for (const std::string& label : family.labelNames) {
    std::string labelHead;
    AppendName(labelHead, EscapeName(label, scheme, labelScratch));
    labelHead.append("=\"");
    shape.headBytes += labelHead.size() + 2;
    shape.labelHeads.push_back(std::move(labelHead));
    shape.escapeValue.push_back(label == kNameLabel);
  }
  return shape;
}

std::string FamilyHeader(const Family& family, const SeriesShape& shape, bool helpQuotes) {
  std::string header = "# HELP ";
  AppendName(header, shape.name);
  header.push_back(' ');
  AppendEscaped(header, family.help, helpQuotes);
  header.append("\n# TYPE ");
  AppendName(header, shape.name);
  header.push_back(' ');
  header.append(MetricTypeName(family.type));
  header.push_back('\n');
  return header;
}

}  // namespace kestrix::prom::detail
