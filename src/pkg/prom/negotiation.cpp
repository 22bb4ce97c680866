/*
 * Turns a scrape's Accept and Accept-Encoding headers into a reply form, an escaping scheme and a
 * coding. Both headers go through ForEachPiece, which cuts an entry list at commas and an entry's
 * parameters at semicolons. NegotiateFormat walks the entries ParseAccept has sorted and stops at
 * the first it can serve, while NegotiateEncoding keeps header order and compares weights.
 * ContentType then spells the chosen form and scheme back out for the reply.
 */
#include "pkg/prom/negotiation.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

namespace kestrix::prom {

namespace {

constexpr std::string_view kTextMediaType = "text/plain; version=0.0.4; charset=utf-8";
// Ends at "encoding=" because ContentType appends the name of the chosen protocol-buffer form.
constexpr std::string_view kProtoMediaType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=";
constexpr std::string_view kProtoType = "application";
constexpr std::string_view kProtoSubtype = "vnd.google.protobuf";
constexpr std::string_view kProtoMessage = "io.prometheus.client.MetricFamily";
constexpr std::string_view kTextVersion = "0.0.4";
constexpr std::string_view kOpenMetricsMediaType =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";
constexpr std::string_view kOpenMetricsType = "application";
constexpr std::string_view kOpenMetricsSubtype = "openmetrics-text";
// Prometheus asks for 0.0.1 too, after 1.0.0: the two differ in nothing we write.
constexpr std::string_view kOpenMetricsVersions[] = {"", "1.0.0", "0.0.1"};
constexpr std::string_view kWildcard = "*";
constexpr std::string_view kGzip = "gzip";
constexpr std::string_view kZstd = "zstd";
constexpr std::string_view kIdentity = "identity";
// Below 0, so that a coding listed with weight 0 still replaces it, and "refused" can be told from
// "nothing matched".
constexpr double kNoWeight = -1;

// The result is a view into `s`, so it lives no longer than the header text; a blank `s` gives an
// empty view.
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

// Changes ASCII letters only, whatever the locale; other bytes pass through as they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

// Calls `fn` with each non-empty, trimmed piece of `s` between `sep`s.
template <typename Fn>
void ForEachPiece(std::string_view s, char sep, Fn&& fn) {
  size_t start = 0;
  // At `start == s.size()` the piece is empty and skipped, and `start` then moves past the end,
  // which stops the loop. "a,,b," calls `fn` with "a" and "b" only.
  while (start <= s.size()) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view piece = Trim(s.substr(start, end - start));
    if (!piece.empty()) fn(piece);
    start = end + 1;
  }
}

// A weight as a number; none when it cannot be read. "nan" reads as a number but orders
// against nothing, which would leave the entries in no defined order: it cannot be read either.
std::optional<double> ParseQuality(std::string_view text) {
  text = Trim(text);
  double q = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), q);
  // The whole text must be consumed: "0.5" gives 0.5, but "0.5x" and an empty text give none.
  if (ec != std::errc() || end != text.data() + text.size() || std::isnan(q)) return std::nullopt;
  return q;
}

// Takes off one surrounding pair of quotes and leaves backslashes inside untouched. The size test
// keeps a lone quote from counting as both ends.
std::string_view Unquote(std::string_view s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// Specificity at equal quality: concrete type and subtype first, then type/*, then */*.
int Wildness(const MediaRange& m) {
  return (m.type == kWildcard ? 2 : 0) + (m.subtype == kWildcard ? 1 : 0);
}

std::optional<Format> ProtoFormOf(std::string_view encoding) {
  if (encoding == "delimited") return Format::kProtoDelimited;
  if (encoding == "text") return Format::kProtoText;
  if (encoding == "compact-text") return Format::kProtoCompactText;
  return std::nullopt;
}

}  // namespace

// `name` must be lower case, as the stored keys are. With duplicates the first one counts, and the
// view is valid only as long as this range and its `params`.
std::string_view MediaRange::Param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return {};
}

std::vector<MediaRange> ParseAccept(std::string_view header) {
  std::vector<MediaRange> out;
  ForEachPiece(header, ',', [&out](std::string_view entry) {
    size_t semi = entry.find(';');
    // Without a semicolon `semi` is npos, and substr then takes the whole entry.
    std::string_view range = Trim(entry.substr(0, semi));
    MediaRange m;
    size_t slash = range.find('/');
    if (slash == std::string_view::npos) {
      if (range != kWildcard) return;
      m.type = m.subtype = kWildcard;
    } else {
      m.type = Lower(Trim(range.substr(0, slash)));
      m.subtype = Lower(Trim(range.substr(slash + 1)));
      if (m.type.empty() || m.subtype.empty() || m.subtype.find('/') != std::string::npos) return;
    }
    if (semi != std::string_view::npos) {
      ForEachPiece(entry.substr(semi + 1), ';', [&m](std::string_view param) {
        size_t eq = param.find('=');
        // Leaves out this parameter only; the entry itself stays.
        if (eq == std::string_view::npos) return;
        std::string key = Lower(Trim(param.substr(0, eq)));
        std::string_view value = Unquote(Trim(param.substr(eq + 1)));
        if (key == "q") {
          // A weight that cannot be read counts as no preference for the entry at all.
          m.quality = ParseQuality(value).value_or(0);
        } else {
          m.params.emplace_back(std::move(key), std::string(value));
        }
      });
    }
    out.push_back(std::move(m));
  });
  std::stable_sort(out.begin(), out.end(), [](const MediaRange& a, const MediaRange& b) {
    if (a.quality != b.quality) return a.quality > b.quality;
    return Wildness(a) < Wildness(b);
  });
  return out;
}

Negotiated NegotiateFormat(std::string_view accept, const FormatOffers& offers) {
  Negotiated n;
  for (const MediaRange& m : ParseAccept(accept)) {
    // Read before the form is tested, so an entry that names no form we write still sets the
    // scheme for those after it.
    if (auto scheme = ParseEscapingScheme(m.Param("escaping"))) n.scheme = *scheme;
    if (m.type == kProtoType && m.subtype == kProtoSubtype && m.Param("proto") == kProtoMessage) {
      // An absent or unknown encoding does not end the search; the next entry gets its turn.
      if (auto form = ProtoFormOf(m.Param("encoding"))) {
        n.format = *form;
        return n;
      }
    }
    if (offers.openMetrics && m.type == kOpenMetricsType && m.subtype == kOpenMetricsSubtype &&
        std::ranges::find(kOpenMetricsVersions, m.Param("version")) !=
            std::end(kOpenMetricsVersions)) {
      n.format = Format::kOpenMetrics;
      return n;
    }
    if (m.type == "text" && m.subtype == "plain") {
      std::string_view version = m.Param("version");
      if (version.empty() || version == kTextVersion) {
        n.format = Format::kText;
        return n;
      }
    }
  }
  n.format = Format::kText;
  return n;
}

std::string ContentType(const Negotiated& n) {
  std::string out;
  switch (n.format) {
    case Format::kText:
      out = kTextMediaType;
      break;
    case Format::kProtoDelimited:
      // The encoding names appended here must stay the ones ProtoFormOf accepts.
      out = std::string(kProtoMediaType) + "delimited";
      break;
    case Format::kProtoText:
      out = std::string(kProtoMediaType) + "text";
      break;
    case Format::kProtoCompactText:
      out = std::string(kProtoMediaType) + "compact-text";
      break;
    case Format::kOpenMetrics:
      out = kOpenMetricsMediaType;
      break;
  }
  out.append("; escaping=");
  out.append(EscapingSchemeName(n.scheme));
  return out;
}

ContentEncoding NegotiateEncoding(std::span<const std::string_view> acceptEncoding,
                                  const EncodingOffers& offers) {
  struct Coding {
    std::string name;
    double weight;
  };
  std::vector<Coding> codings;
  // Several header lines count as one list, in the order given.
  for (std::string_view line : acceptEncoding) {
    ForEachPiece(line, ',', [&codings](std::string_view entry) {
      size_t semi = entry.find(';');
      // A coding without a "q" weighs 1.
      Coding c{Lower(Trim(entry.substr(0, semi))), 1};
      if (c.name.empty()) return;
      bool readable = true;
      if (semi != std::string_view::npos) {
        ForEachPiece(entry.substr(semi + 1), ';', [&](std::string_view param) {
          size_t eq = param.find('=');
          if (eq == std::string_view::npos || Lower(Trim(param.substr(0, eq))) != "q") return;
          auto q = ParseQuality(param.substr(eq + 1));
          if (q) {
            c.weight = *q;
          } else {
            // Drops the whole coding, where ParseAccept would keep the entry at weight 0:
            // "gzip;q=x" alone leaves the list empty, and the reply is identity.
            readable = false;
          }
        });
      }
      if (readable) codings.push_back(std::move(c));
    });
  }

  struct Offer {
    std::string_view name;
    ContentEncoding coding;
  };
  // The order decides ties, since a later offer must weigh strictly more. For "gzip,
  // identity;q=0.5" identity sets the best to 0.5 and gzip then beats it with 1; for "gzip,
  // identity" identity stays.
  const Offer all[] = {{kIdentity, ContentEncoding::kIdentity},
                       {kGzip, ContentEncoding::kGzip},
                       {kZstd, ContentEncoding::kZstd}};

  ContentEncoding best = ContentEncoding::kIdentity;
  double bestWeight = kNoWeight;
  for (const Offer& offer : all) {
    if (offer.coding == ContentEncoding::kZstd && !offers.zstd) continue;
    for (const Coding& c : codings) {
      if (c.weight > bestWeight && (c.name == offer.name || c.name == kWildcard)) {
        best = offer.coding;
        bestWeight = c.weight;
      }
    }
  }
  // A best weight of 0 means no coding is acceptable; the reply goes uncompressed anyway.
  if (bestWeight == 0) return ContentEncoding::kIdentity;
  // With no matching coding, as for an absent header, this is still the initial identity.
  return best;
}

}  // namespace kestrix::prom
