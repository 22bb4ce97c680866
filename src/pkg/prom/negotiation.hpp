// Content negotiation for a scrape: which exposition form and name escaping the Accept header
// asks for, and whether Accept-Encoding lets the reply be compressed (gzip, or zstd if offered).
//
//   prom::Negotiated n = prom::NegotiateFormat(request.Header("Accept"), {.openMetrics = true});
//   w.SetHeader("Content-Type", prom::ContentType(n));
//   prom::ContentEncoding coding = prom::NegotiateEncoding(
//       request.HeaderValues("Accept-Encoding"), {.zstd = offerZstd});
//
// Pure functions; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/prom/escaping.hpp"

namespace kestrix::prom {

enum class Format { kText, kProtoDelimited, kProtoText, kProtoCompactText, kOpenMetrics };

struct Negotiated {
  Format format = Format::kText;
  EscapingScheme scheme = EscapingScheme::kUnderscores;
  bool operator==(const Negotiated&) const = default;
};

// One entry of an Accept header.
struct MediaRange {
  std::string type;                                         // lower case; "*" for a wildcard
  std::string subtype;                                      // lower case; "*" for a wildcard
  std::vector<std::pair<std::string, std::string>> params;  // names lower case, "q" left out
  double quality = 1;

  // The value of a parameter; empty when absent.
  std::string_view Param(std::string_view name) const;
};

// The entries of an Accept header, by decreasing quality, concrete types ahead of wildcards at
// equal quality, otherwise in the order given. Malformed entries are left out.
std::vector<MediaRange> ParseAccept(std::string_view header);

// The forms a reply may be written in, beyond the text and protocol-buffer ones, which are always
// offered.
struct FormatOffers {
  // OpenMetrics (version 1.0.0, asked for as 1.0.0, 0.0.1 or without a version) only on request:
  // off, an OpenMetrics entry names no form we write, and the reply stays as it always was.
  bool openMetrics = false;
};

// The form and escaping scheme for an Accept header: the first entry, in the order above, that
// names a form we write (OpenMetrics only when `offers` says so); the text form when none does.
// An "escaping" parameter with a known scheme holds for its entry and every later one.
Negotiated NegotiateFormat(std::string_view accept, const FormatOffers& offers = {});

// The reply's Content-Type: the form's media type, "; escaping=" and the scheme.
std::string ContentType(const Negotiated& n);

enum class ContentEncoding { kIdentity, kGzip, kZstd };

// The codings a reply may be sent in, beyond "identity" and "gzip", which are always offered.
struct EncodingOffers {
  // "zstd" is offered only on request: clients that list it are few and newer than the
  // exposition formats, and a deployment turns it on when its clients are known to read it.
  bool zstd = false;
};

// The coding of the reply from every line of Accept-Encoding. We offer "identity", then
// "gzip", then "zstd" when `offers` says so; an offer wins when a coding naming it (or "*")
// weighs strictly more than the best so far, so at equal weight the earlier offer stays: "*"
// alone means identity, and gzip keeps ahead of zstd. When nothing weighs more than 0 the reply
// goes uncompressed all the same.
ContentEncoding NegotiateEncoding(std::span<const std::string_view> acceptEncoding,
                                  const EncodingOffers& offers = {});

}  // namespace kestrix::prom
