#include "pkg/prom/text_encoder.hpp"

#include <cmath>
#include <optional>
#include <vector>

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

// Appends `text` with backslash and line feed escaped, and the double quote as well when
// `quotes` is set (label values and quoted names).
void AppendEscaped(std::string& out, std::string_view text, bool quotes) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\' && c != '\n' && !(quotes && c == '"')) continue;
    out.append(text.data() + start, i - start);
    out.append(c == '\\' ? "\\\\" : c == '"' ? "\\\"" : "\\n");
    start = i + 1;
  }
  out.append(text.data() + start, text.size() - start);
}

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

std::string_view TypeText(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
  }
  return "untyped";
}

// What a family's series share, prepared once per family.
struct SeriesShape {
  std::string_view name;                // as sent, after escaping
  bool quotedName = false;              // the name goes inside the braces
  std::vector<std::string> labelHeads;  // `name="` for each label, in order
  std::vector<bool> escapeValue;        // the value is a metric name to escape
  EscapingScheme scheme = EscapingScheme::kUnderscores;
};

void AppendSeries(std::string& out, const SeriesShape& shape, std::string_view suffix,
                  const Gathering& g, const Sample& s, std::optional<double> le, double value,
                  std::string& scratch) {
  char separator = '{';
  bool open = false;
  if (shape.quotedName) {
    out.append("{\"");
    AppendEscaped(out, shape.name, true);
    out.append(suffix);
    out.push_back('"');
    separator = ',';
    open = true;
  } else {
    out.append(shape.name);
    out.append(suffix);
  }
  for (size_t i = 0; i < shape.labelHeads.size(); ++i) {
    out.push_back(separator);
    separator = ',';
    open = true;
    out.append(shape.labelHeads[i]);
    std::string_view v = g.LabelValue(s, i);
    if (shape.escapeValue[i]) v = EscapeName(v, shape.scheme, scratch);
    AppendEscaped(out, v, true);
    out.push_back('"');
  }
  if (le) {
    out.push_back(separator);
    open = true;
    out.append(kBucketLabel);
    out.append("=\"");
    AppendFloat(out, *le);
    out.push_back('"');
  }
  if (open) out.push_back('}');
  out.push_back(' ');
  AppendFloat(out, value);
  out.push_back('\n');
}

size_t EstimateSize(const Gathering& g) {
  size_t size = g.labelText.size();
  for (const Family& f : g.families) {
    size_t series = f.samplesEnd - f.samplesBegin;
    size_t perSeries = f.name.size() + kSeriesOverhead;
    for (const std::string& l : f.labelNames) perSeries += l.size() + kLabelOverhead;
    if (f.type == MetricType::kHistogram) {
      size_t buckets = 0;
      for (const Sample& s : g.Samples(f)) buckets += s.bucketsCount;
      series = series * 3 + buckets;
    }
    size += f.help.size() + 2 * f.name.size() + kSeriesOverhead + series * perSeries;
  }
  return size;
}

}  // namespace

void EncodeText(const Gathering& g, EscapingScheme scheme, std::string& out) {
  out.reserve(out.size() + EstimateSize(g));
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

    out.append("# HELP ");
    AppendName(out, shape.name);
    out.push_back(' ');
    AppendEscaped(out, family.help, false);
    out.append("\n# TYPE ");
    AppendName(out, shape.name);
    out.push_back(' ');
    out.append(TypeText(family.type));
    out.push_back('\n');

    for (const Sample& s : g.Samples(family)) {
      if (family.type != MetricType::kHistogram) {
        AppendSeries(out, shape, "", g, s, std::nullopt, s.value, valueScratch);
        continue;
      }
      for (const Bucket& b : g.Buckets(s)) {
        AppendSeries(out, shape, "_bucket", g, s, b.upperBound,
                     static_cast<double>(b.cumulativeCount), valueScratch);
      }
      AppendSeries(out, shape, "_bucket", g, s, INFINITY, static_cast<double>(s.count),
                   valueScratch);
      AppendSeries(out, shape, "_sum", g, s, std::nullopt, s.value, valueScratch);
      AppendSeries(out, shape, "_count", g, s, std::nullopt, static_cast<double>(s.count),
                   valueScratch);
    }
  }
}

}  // namespace kestrix::prom
