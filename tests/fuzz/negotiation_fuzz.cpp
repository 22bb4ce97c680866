// Content negotiation on arbitrary request headers: the first input line is the Accept header,
// every further line one Accept-Encoding line.
//
// Promises checked: Accept entries come out with a type and a subtype in lower case, ordered by
// decreasing quality and, at equal quality, concrete types ahead of wildcards; the reply's
// Content-Type always names a form we write and its escaping; gzip (or zstd, when offered) is
// chosen only when some Accept-Encoding entry names it or "*", and offering zstd changes the
// choice only to zstd.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "pkg/prom/negotiation.hpp"

namespace {

using namespace kestrix;

bool Lower(const std::string& s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

int Wildness(const prom::MediaRange& m) {
  return (m.type == "*" ? 2 : 0) + (m.subtype == "*" ? 1 : 0);
}

std::string LowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kMaxLines = 8;
  std::string_view input = fuzz::Text(data, size);
  std::vector<std::string_view> lines = fuzz::Split(input, '\n', kMaxLines);
  std::string_view accept = lines.front();

  std::vector<prom::MediaRange> ranges = prom::ParseAccept(accept);
  for (size_t i = 0; i < ranges.size(); ++i) {
    const prom::MediaRange& m = ranges[i];
    fuzz::Check(!m.type.empty() && !m.subtype.empty(), "a media range has type and subtype", input);
    fuzz::Check(Lower(m.type) && Lower(m.subtype), "types are in lower case", input);
    fuzz::Check(!std::isnan(m.quality), "a quality is a number", input);
    for (const auto& [name, value] : m.params) {
      fuzz::Check(Lower(name) && name != "q", "parameter names are lower case, q apart", input);
    }
    if (i > 0) {
      const prom::MediaRange& prev = ranges[i - 1];
      fuzz::Check(prev.quality >= m.quality, "entries come by decreasing quality", input);
      fuzz::Check(prev.quality != m.quality || Wildness(prev) <= Wildness(m),
                  "concrete types come ahead of wildcards", input);
    }
  }

  prom::Negotiated n = prom::NegotiateFormat(accept);
  std::string type = prom::ContentType(n);
  fuzz::Check(type.starts_with(n.format == prom::Format::kText
                                   ? "text/plain; version=0.0.4; charset=utf-8; escaping="
                                   : "application/vnd.google.protobuf; "
                                     "proto=io.prometheus.client.MetricFamily; encoding="),
              "Content-Type names the form", input);
  fuzz::Check(
      type.ends_with(std::string("; escaping=") + std::string(prom::EscapingSchemeName(n.scheme))),
      "Content-Type names the escaping", input);

  std::vector<std::string_view> encodings(lines.begin() + 1, lines.end());
  auto named = [&encodings](std::string_view coding) {
    bool found = false;
    for (std::string_view line : encodings) {
      std::string lower = LowerCopy(line);
      found =
          found || lower.find(coding) != std::string::npos || lower.find('*') != std::string::npos;
    }
    return found;
  };
  prom::ContentEncoding plain = prom::NegotiateEncoding(encodings);
  prom::ContentEncoding withZstd = prom::NegotiateEncoding(encodings, {.zstd = true});
  fuzz::Check(plain != prom::ContentEncoding::kZstd, "zstd only when offered", input);
  if (plain == prom::ContentEncoding::kGzip || withZstd == prom::ContentEncoding::kGzip) {
    fuzz::Check(named("gzip"), "gzip only when asked for", input);
  }
  if (withZstd == prom::ContentEncoding::kZstd) {
    fuzz::Check(named("zstd"), "zstd only when asked for", input);
  }
  // Offering zstd as well changes the answer only to zstd.
  fuzz::Check(withZstd == plain || withZstd == prom::ContentEncoding::kZstd,
              "offering zstd takes nothing else away", input);
  return 0;
}
