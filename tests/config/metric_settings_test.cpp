// The configuration's settings of single variables: each entry of the `metrics` list decoded,
// and every entry of the wrong form refused with the line it is on.
#include "config/metric_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrix::config {
namespace {

// Decodes YAML that is expected to be good. It uses EXPECT because gtest's ASSERT macros only work
// in functions returning void; after a failure it returns an empty list, so callers must check the
// size before indexing. A test that expects an empty list still fails on an error, since the
// EXPECT has recorded it.
std::vector<MetricSetting> Decoded(const char* yaml) {
  errors::Result<std::vector<MetricSetting>> got =
      DecodeMetricSettings(ParseConfigFile("/etc/k.yaml", yaml));
  EXPECT_TRUE(got.ok()) << got.error().message();
  return got.ok() ? got.value() : std::vector<MetricSetting>();
}

TEST(MetricSettings, EveryKeyOfAnEntry) {
  // The names starting with @ are quoted because YAML reserves that character at the start of a
  // plain scalar; unquoted, the text would not parse.
  std::vector<MetricSetting> got = Decoded(
      "var_defs: auto\n"
      "metrics:\n"
      "  - variable: opens\n"
      "    kind: countermap\n"
      "    labels: [comm, pid]\n"
      "    decode: {pid: none, comm: none}\n"
      "    help: \"files opened, by command and process\"\n"
      "    max_series: 1000\n"
      "  - variable: \"@\"\n"
      "  - variable: \"@lat\"\n");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (MetricSetting{"opens",
                                   "countermap",
                                   {"comm", "pid"},
                                   {{"pid", "none"}, {"comm", "none"}},
                                   "files opened, by command and process",
                                   1000,
                                   3}));
  EXPECT_EQ(got[1].variable, "@");  // the anonymous map
  // The leading @ is dropped, so "@lat" and "lat" name the same variable. A lone "@" is kept, as
  // dropping it would leave no name.
  EXPECT_EQ(got[2].variable, "lat");
  EXPECT_TRUE(got[2].labels.empty());
  // maxSeries tests false when the key is absent. A written 0 is refused, so it cannot be confused
  // with having no limit set.
  EXPECT_FALSE(got[2].maxSeries);
}

// A missing key, a key without a value (null) and an empty document all give an empty list, not an
// error. So does an unreadable file, which is why value() can be called directly below.
TEST(MetricSettings, NoneWithoutTheKey) {
  EXPECT_TRUE(Decoded("var_defs: a\n").empty());
  EXPECT_TRUE(Decoded("metrics:\n").empty());
  EXPECT_TRUE(Decoded("").empty());
  // A file that cannot be read or parsed says so elsewhere.
  EXPECT_TRUE(DecodeMetricSettings(ReadConfigFile("/nonexistent/k.yaml")).value().empty());
}

TEST(MetricSettings, EntriesOfTheWrongFormAreRefusedWithTheirLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"metrics: opens\n", "metrics: line 1: expected a list of entries, not a string"},
      {"metrics:\n  - opens\n",
       "metrics: line 2: each entry must be a mapping (variable: ..., labels: ...), not a string"},
      {"metrics:\n  - labels: [a]\n", "metrics: line 2: an entry needs its variable"},
      {"metrics:\n  - variable: x\n    colour: red\n",
       "metrics: line 3: unknown key \"colour\"; an entry has variable, kind, labels, decode, "
       "help, max_series"},
      {"metrics:\n  - variable: 5\n", "metrics: line 2: variable must be a string, not an integer"},
      {"metrics:\n  - variable: x\n    labels: comm\n",
       "metrics: line 3: labels must be a list of names, not a string"},
      {"metrics:\n  - variable: x\n    labels: []\n",
       "metrics: line 3: labels is empty: name the key's fields"},
      {"metrics:\n  - variable: x\n    labels: [a, a]\n",
       "metrics: line 3: the label a is named twice"},
      {"metrics:\n  - variable: x\n    decode: [pid]\n",
       "metrics: line 3: decode must map labels to decoders, not a sequence"},
      {"metrics:\n  - variable: x\n    max_series: 0\n",
       "metrics: line 3: max_series must be a whole number above 0, not 0"},
      {"metrics:\n  - variable: x\n    max_series: many\n",
       "metrics: line 3: max_series must be a whole number above 0, not many"},
      {"metrics:\n  - variable: x\n  - variable: \"@x\"\n",
       "metrics: line 3: @x has an entry already, at line 2"},
      {"metrics:\n  - variable: x\nmetrics: []\n",
       "yaml: line 3: mapping key \"metrics\" already defined at line 1"},
  };
  for (const auto& [yaml, message] : cases) {
    errors::Result<std::vector<MetricSetting>> got =
        DecodeMetricSettings(ParseConfigFile("/etc/k.yaml", yaml));
    ASSERT_FALSE(got.ok()) << yaml;
    EXPECT_EQ(got.error().message(), message) << yaml;
  }
}

}  // namespace
}  // namespace kestrix::config
