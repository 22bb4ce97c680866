/*
 * Checks how the Accept and Accept-Encoding headers of a request decide the form, name escaping
 * and compression of the reply. ParseAccept sorts the entries by preference, NegotiateFormat picks
 * a format and escaping from an Accept header, and ContentType writes that pair out as the reply's
 * header. NegotiateEncoding works separately, on the lines of Accept-Encoding. OpenMetrics and
 * zstd are chosen only when the caller offers them, so their tables give the expected result both
 * with and without the offer.
 */
#include "pkg/prom/negotiation.hpp"

#include <gtest/gtest.h>

namespace kestrix::prom {
namespace {

using S = EscapingScheme;

// Has no encoding parameter, so that each case can append its own; the encoding decides which of
// the three protocol-buffer forms is chosen.
constexpr const char* kProto =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily";

TEST(NegotiationTest, ChoosesTheFormAndEscapingFromAccept) {
  struct Case {
    std::string accept;
    Format format;
    S scheme;
  };
  const Case cases[] = {
      {"", Format::kText, S::kUnderscores},
      {"*/*", Format::kText, S::kUnderscores},
      {"text/plain", Format::kText, S::kUnderscores},
      {"text/plain;version=0.0.4", Format::kText, S::kUnderscores},
      {"application/openmetrics-text;version=1.0.0", Format::kText, S::kUnderscores},
      {"application/openmetrics-text; version=1.0.0; escaping=allow-utf-8", Format::kText,
       S::kAllowUtf8},
      {std::string(kProto) + ";encoding=delimited", Format::kProtoDelimited, S::kUnderscores},
      {std::string(kProto) + ";encoding=text", Format::kProtoText, S::kUnderscores},
      {std::string(kProto) + ";encoding=compact-text", Format::kProtoCompactText, S::kUnderscores},
      {std::string(kProto) + ";encoding=bogus", Format::kText, S::kUnderscores},
      {"application/vnd.google.protobuf;proto=other.Message;encoding=delimited", Format::kText,
       S::kUnderscores},
      // The version 1.0.0 text is not ours; its escaping still holds for the next entry.
      {"text/plain;version=1.0.0;escaping=allow-utf-8,text/plain;version=0.0.4;q=0.5",
       Format::kText, S::kAllowUtf8},
      {"text/plain;version=0.0.4;q=0.5,text/plain;version=1.0.0;escaping=allow-utf-8",
       Format::kText, S::kAllowUtf8},
      // Highest quality first, whatever the order written.
      {"text/plain;q=0.2," + std::string(kProto) + ";encoding=delimited;q=0.8",
       Format::kProtoDelimited, S::kUnderscores},
      {std::string(kProto) + ";encoding=delimited;q=0.3;escaping=dots,text/plain;q=0.5",
       Format::kText, S::kUnderscores},
      {std::string(kProto) + ";encoding=delimited;escaping=values", Format::kProtoDelimited,
       S::kValues},
      {"text/plain;escaping=dots", Format::kText, S::kDots},
      {"text/plain;escaping=unknown", Format::kText, S::kUnderscores},
      {"text/plain;escaping=Dots", Format::kText, S::kUnderscores},
      // Concrete before wildcard at equal quality; the wildcard's escaping never comes into play.
      {"*/*;escaping=dots," + std::string(kProto) + ";encoding=text", Format::kProtoText,
       S::kUnderscores},
      {"text/*;escaping=values, text/plain", Format::kText, S::kUnderscores},
      // At equal quality and specificity the written order stays.
      {std::string(kProto) + ";encoding=text," + kProto + ";encoding=delimited", Format::kProtoText,
       S::kUnderscores},
      {" TEXT/Plain ; Version=0.0.4 ", Format::kText, S::kUnderscores},
      {"garbage, ,;;,", Format::kText, S::kUnderscores},
  };
  for (const Case& c : cases) {
    Negotiated n = NegotiateFormat(c.accept);
    EXPECT_EQ(n.format, c.format) << c.accept;
    // Comparing the names lets a failure show the schemes in words.
    EXPECT_EQ(EscapingSchemeName(n.scheme), EscapingSchemeName(c.scheme)) << c.accept;
  }
}

// Prometheus's own Accept headers: 2.x by default, 3.x by default, and with native histograms on.
constexpr const char* kPrometheus2 =
    "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
    "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1";
// With OpenMetrics offered, the entry at 0.5 wins at once. Without it, the entries at 0.5, 0.4 and
// 0.3 are all passed over and the text at 0.2 is taken, still with the allow-utf-8 picked up on
// the way.
constexpr const char* kPrometheus3 =
    "application/openmetrics-text;version=1.0.0;escaping=allow-utf-8;q=0.5,"
    "application/openmetrics-text;version=0.0.1;q=0.4,"
    "text/plain;version=1.0.0;escaping=allow-utf-8;q=0.3,text/plain;version=0.0.4;q=0.2,*/*;q=0.1";
// Protocol buffers at 0.6 outweigh OpenMetrics at 0.5, so offering OpenMetrics must not change the
// choice.
constexpr const char* kPrometheusNative =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;"
    "q=0.6,application/openmetrics-text;version=1.0.0;q=0.5,text/plain;version=0.0.4;q=0.3";

TEST(NegotiationTest, OpenMetricsOnlyWhenOffered) {
  struct Case {
    std::string accept;
    Negotiated offered;  // with OpenMetrics offered; without, every one of them gets the text form
    // Only the scheme needs stating. It can differ from the default although the OpenMetrics entry
    // is not served: "escaping=dots" on that entry still applies to the text sent in its place.
    S without;
  };
  const Case cases[] = {
      {"application/openmetrics-text;version=1.0.0",
       {Format::kOpenMetrics, S::kUnderscores},
       S::kUnderscores},
      {"application/openmetrics-text; version=0.0.1",
       {Format::kOpenMetrics, S::kUnderscores},
       S::kUnderscores},
      {"Application/OpenMetrics-Text", {Format::kOpenMetrics, S::kUnderscores}, S::kUnderscores},
      {"application/openmetrics-text;version=1.0.0;escaping=dots",
       {Format::kOpenMetrics, S::kDots},
       S::kDots},
      // A version we do not write is passed over, its escaping kept for what comes next.
      {"application/openmetrics-text;version=2.0.0;escaping=values,text/plain;q=0.5",
       {Format::kText, S::kValues},
       S::kValues},
      {kPrometheus2, {Format::kOpenMetrics, S::kUnderscores}, S::kUnderscores},
      {kPrometheus3, {Format::kOpenMetrics, S::kAllowUtf8}, S::kAllowUtf8},
      {"application/openmetrics-text;q=0.3,text/plain;q=0.5",
       {Format::kText, S::kUnderscores},
       S::kUnderscores},
      {"*/*", {Format::kText, S::kUnderscores}, S::kUnderscores},
      {"application/*", {Format::kText, S::kUnderscores}, S::kUnderscores},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NegotiateFormat(c.accept, {.openMetrics = true}), c.offered) << c.accept;
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(NegotiateFormat(c.accept), (Negotiated{Format::kText, c.without})) << c.accept;
  }
  // The protocol-buffer form stays first where it is asked for first, offered or not.
  for (bool offered : {false, true}) {
    EXPECT_EQ(NegotiateFormat(kPrometheusNative, {.openMetrics = offered}).format,
              Format::kProtoDelimited);
  }
}

TEST(NegotiationTest, ParsesAcceptEntriesInOrderOfPreference) {
  std::vector<MediaRange> got =
      ParseAccept("*/*;q=0.9, text/*, a/b;q=0.9;x=\"y\", c/d, *;q=1, bad, e/f;q=nonsense");
  // Seven entries are written and six remain: "bad" has no slash and is dropped, while e/f, whose
  // weight cannot be read, stays with quality 0. The check is fatal because the lines below index
  // up to 5.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].type + "/" + got[0].subtype, "c/d");
  EXPECT_EQ(got[1].type + "/" + got[1].subtype, "text/*");
  EXPECT_EQ(got[2].type + "/" + got[2].subtype, "*/*");
  EXPECT_EQ(got[2].quality, 1);
  EXPECT_EQ(got[3].type + "/" + got[3].subtype, "a/b");
  // The quotes around a parameter's value are not part of it.
  EXPECT_EQ(got[3].Param("x"), "y");
  EXPECT_EQ(got[4].type + "/" + got[4].subtype, "*/*");
  EXPECT_EQ(got[4].quality, 0.9);
  EXPECT_EQ(got[5].type + "/" + got[5].subtype, "e/f");
  EXPECT_EQ(got[5].quality, 0);
}

// A weight of "nan" would order against nothing; it reads as a weight that cannot be read.
TEST(NegotiationTest, AWeightThatIsNotANumberCountsAsZero) {
  // A sort needs a consistent order, and every comparison with a NaN is false. Counted as 0, both
  // such entries go after the 0.1 and keep their written order, a/b before e/f. The wildcard has
  // no weight, which means 1, so it leads here despite being the least specific.
  std::vector<MediaRange> got = ParseAccept("a/b;q=nan, c/d;q=0.5, e/f;q=NaN, g/h;q=0.1, */*");
  ASSERT_EQ(got.size(), 5u);
  const char* want[] = {"*/*", "c/d", "g/h", "a/b", "e/f"};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].type + "/" + got[i].subtype, want[i]) << i;
    if (i > 0) {
      // This also fails if a NaN gets through, since no comparison with one holds.
      EXPECT_GE(got[i - 1].quality, got[i].quality) << i;
    }
  }
  // Gzip's weight becomes 0 here too, which is not enough to beat sending the body as it is.
  const std::string_view lines[] = {"gzip;q=nan"};
  EXPECT_EQ(NegotiateEncoding(lines), ContentEncoding::kIdentity);
}

TEST(NegotiationTest, ContentTypeCarriesTheEscapingScheme) {
  EXPECT_EQ(ContentType({Format::kText, S::kUnderscores}),
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_EQ(ContentType({Format::kText, S::kAllowUtf8}),
            "text/plain; version=0.0.4; charset=utf-8; escaping=allow-utf-8");
  EXPECT_EQ(ContentType({Format::kProtoDelimited, S::kUnderscores}),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited; escaping=underscores");
  EXPECT_EQ(ContentType({Format::kProtoText, S::kDots}),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=text; escaping=dots");
  EXPECT_EQ(ContentType({Format::kProtoCompactText, S::kValues}),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=compact-text; escaping=values");
  // ContentType sees only the chosen format, not the request, so the reply says version 1.0.0 even
  // to a client that asked for 0.0.1.
  EXPECT_EQ(ContentType({Format::kOpenMetrics, S::kUnderscores}),
            "application/openmetrics-text; version=1.0.0; charset=utf-8; escaping=underscores");
}

// Identity is weighed like any other coding and wins ties. An offer takes the weight of its own
// entry, else that of "*", else 0. So "gzip" alone gives gzip 1 against identity 0, while
// "gzip;q=0.5, *;q=0.9" gives identity 0.9 and gzip loses.
TEST(NegotiationTest, ChoosesGzipOnlyWhenItWeighsMore) {
  using E = ContentEncoding;
  struct Case {
    // One element for each header line, as the header may be sent more than once; "deflate" and
    // "gzip" on two lines count as one list.
    std::vector<std::string_view> lines;
    E want;
  };
  const Case cases[] = {
      {{}, E::kIdentity},
      {{""}, E::kIdentity},
      {{"gzip"}, E::kGzip},
      {{"GZIP"}, E::kGzip},
      {{"gzip, deflate, br"}, E::kGzip},
      {{"zstd"}, E::kIdentity},
      {{"zstd, gzip;q=0.5"}, E::kGzip},
      {{"*"}, E::kIdentity},
      {{"gzip;q=0"}, E::kIdentity},
      {{"gzip, identity"}, E::kIdentity},
      {{"identity;q=0.5, gzip;q=0.6"}, E::kGzip},
      {{"identity;q=0.6, gzip;q=0.5"}, E::kIdentity},
      {{"*;q=0.5, gzip"}, E::kGzip},
      {{"gzip;q=0.5, *;q=0.9"}, E::kIdentity},
      {{"identity;q=0", "gzip;q=0"}, E::kIdentity},
      {{"deflate", "gzip"}, E::kGzip},
      {{"gzip;q=bad"}, E::kIdentity},
      {{"gzip ; q=1.0"}, E::kGzip},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (auto l : c.lines) shown += std::string(l) + " | ";
    EXPECT_EQ(NegotiateEncoding(c.lines), c.want) << shown;
    // Saying outright that zstd is not offered must give the same as the default.
    EXPECT_EQ(NegotiateEncoding(c.lines, {.zstd = false}), c.want) << shown;
  }
}

// The offers are weighed in the order identity, gzip, zstd, and a later one must weigh strictly
// more to win. For "zstd;q=0.5, *" the wildcard gives identity and gzip 1 each while zstd keeps
// its own 0.5, so identity stays. For "*;q=0.5, zstd" it is 0.5, 0.5 and 1, so zstd wins if
// offered; otherwise the tie at 0.5 goes to identity.
TEST(NegotiationTest, ChoosesZstdOnlyWhenOfferedAndItWeighsMore) {
  using E = ContentEncoding;
  struct Case {
    std::vector<std::string_view> lines;
    E offered;     // zstd offered
    E notOffered;  // the default
  };
  const Case cases[] = {
      {{}, E::kIdentity, E::kIdentity},
      {{"zstd"}, E::kZstd, E::kIdentity},
      {{"ZSTD"}, E::kZstd, E::kIdentity},
      {{"br, zstd"}, E::kZstd, E::kIdentity},
      // At equal weight the earlier offer stays: gzip.
      {{"gzip, zstd"}, E::kGzip, E::kGzip},
      {{"zstd, gzip"}, E::kGzip, E::kGzip},
      {{"gzip;q=0.5, zstd;q=0.5"}, E::kGzip, E::kGzip},
      {{"zstd;q=1, gzip;q=0.5"}, E::kZstd, E::kGzip},
      {{"gzip;q=0.5", "zstd;q=0.6"}, E::kZstd, E::kGzip},
      {{"zstd;q=0.5, gzip;q=0.6"}, E::kGzip, E::kGzip},
      // "*" alone names every offer equally: the first, identity, keeps it.
      {{"*"}, E::kIdentity, E::kIdentity},
      {{"*;q=0.5, zstd"}, E::kZstd, E::kIdentity},
      {{"zstd;q=0.5, *"}, E::kIdentity, E::kIdentity},
      {{"identity;q=0.5, zstd"}, E::kZstd, E::kIdentity},
      {{"identity, zstd"}, E::kIdentity, E::kIdentity},
      // A best weight of 0: nothing is acceptable, and the reply goes uncompressed.
      {{"zstd;q=0"}, E::kIdentity, E::kIdentity},
      {{"zstd;q=0, gzip;q=0"}, E::kIdentity, E::kIdentity},
      {{"zstd;q=0, gzip;q=0.1"}, E::kGzip, E::kGzip},
      {{"zstd;q=bad"}, E::kIdentity, E::kIdentity},
      {{"zstd;q=bad, gzip"}, E::kGzip, E::kGzip},
      {{"zstd ; q=1.0"}, E::kZstd, E::kIdentity},
      {{"zstd-ish, xzstd"}, E::kIdentity, E::kIdentity},
  };
  for (const Case& c : cases) {
    std::string shown;
    // The bar marks where one header line ends, so a failure shows whether the codings came on one
    // line or several.
    for (auto l : c.lines) shown += std::string(l) + " | ";
    EXPECT_EQ(NegotiateEncoding(c.lines, {.zstd = true}), c.offered) << shown;
    EXPECT_EQ(NegotiateEncoding(c.lines), c.notOffered) << shown;
  }
}

}  // namespace
}  // namespace kestrix::prom
