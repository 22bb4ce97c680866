// The common half of the configuration file: each key's accepted kinds, the zero values of
// empty keys, and the rule that one bad value leaves every default in place.
#include "config/common.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "config/config_file.hpp"

namespace kestrix::config {
namespace {

using namespace std::chrono_literals;

// Compares the same seven fields that Show prints, so a mismatch found here can be seen in the
// failure message. A field added to the record has to be added to both.
bool Same(const exporter::Config& a, const exporter::Config& b) {
  return a.Logging.Level == b.Logging.Level && a.Logging.LogPath == b.Logging.LogPath &&
         a.Logging.MaxSize == b.Logging.MaxSize && a.Logging.MaxAge == b.Logging.MaxAge &&
         a.Address == b.Address && a.Port == b.Port && a.MetricsPath == b.MetricsPath;
}

// Doubled braces print as single ones. The age is printed as its bare count, so an age of 3600ns
// reads MaxAge:3600ns.
std::string Show(const exporter::Config& c) {
  return fmt::format(
      "{{Level:{} LogPath:{} MaxSize:{} MaxAge:{}ns Address:{} Port:{} "
      "MetricsPath:{}}}",
      c.Logging.Level, c.Logging.LogPath, c.Logging.MaxSize, c.Logging.MaxAge.count(), c.Address,
      c.Port, c.MetricsPath);
}

// The defaults with one change.
exporter::Config Defaults(const std::function<void(exporter::Config&)>& change = {}) {
  // A copy, so a change made for one case cannot reach another. The test for an empty function
  // matters, since calling one would throw.
  exporter::Config c = exporter::DefaultConfig();
  if (change) change(c);
  return c;
}

// Decodes `yaml` as the contents of a configuration file.
errors::Error Decode(std::string_view yaml, exporter::Config& out) {
  // An error found while parsing is returned before DecodeCommon runs, which leaves `out`
  // untouched; the tests can then check both stages through one call.
  config::ConfigFile file = config::ParseConfigFile("k.yaml", yaml);
  if (file.error.IsInvalid()) return file.error;
  return DecodeCommon(file.document, out);
}

// `want` is the whole record rather than the one key under test, so a key that disturbs another
// field fails its case too.
struct Accepted {
  const char* name;
  const char* yaml;
  exporter::Config want;
};

// An absent key keeps its default, while a key present with an empty or null value sets zero or
// the empty text. Floats are cut toward zero, so -1.5 gives -1 where rounding down would give -2,
// and 0x1F90 is 4096 + 3840 + 144 = 8080. Text fields keep the scalar as written: 010 stays "010"
// and is not read as a number.
TEST(DecodeCommon, TakesEachKeyInItsAcceptedKinds) {
  const Accepted cases[] = {
      {"empty file", "", Defaults()},
      {"only a comment", "# nothing\n", Defaults()},
      {"only the port", "port: 9100\n", Defaults([](exporter::Config& c) { c.Port = 9100; })},
      {"a float port is cut", "port: 8080.9\n",
       Defaults([](exporter::Config& c) { c.Port = 8080; })},
      {"a negative float port is cut toward zero", "port: -1.5\n",
       Defaults([](exporter::Config& c) { c.Port = -1; })},
      {"a hex port", "port: 0x1F90\n", Defaults([](exporter::Config& c) { c.Port = 8080; })},
      {"an empty port is 0", "port:\n", Defaults([](exporter::Config& c) { c.Port = 0; })},
      {"a null port is 0", "port: ~\n", Defaults([](exporter::Config& c) { c.Port = 0; })},
      {"address as written", "address: 0.0.0.0\n",
       Defaults([](exporter::Config& c) { c.Address = "0.0.0.0"; })},
      {"address quoted", "address: '::1'\n",
       Defaults([](exporter::Config& c) { c.Address = "::1"; })},
      {"a number address keeps its text", "address: 010\n",
       Defaults([](exporter::Config& c) { c.Address = "010"; })},
      {"a boolean address keeps its text", "address: true\n",
       Defaults([](exporter::Config& c) { c.Address = "true"; })},
      {"an empty address", "address:\n", Defaults([](exporter::Config& c) { c.Address = ""; })},
      {"metrics path", "metricsPath: /m\n",
       Defaults([](exporter::Config& c) { c.MetricsPath = "/m"; })},
      {"keys match case", "metricspath: /m\nPort: 1\n", Defaults()},
      {"logging keys", "log:\n  level: info\n  log_path: /tmp/k.log\n  max_size: 10\n",
       Defaults([](exporter::Config& c) {
         // The log keys are taken one by one: max_age is missing from this text, so its default
         // stays, and the plain number 10 is kept as the text "10".
         c.Logging.Level = "info";
         c.Logging.LogPath = "/tmp/k.log";
         c.Logging.MaxSize = "10";
       })},
      {"max_age as a duration", "log:\n  max_age: 24h\n",
       Defaults([](exporter::Config& c) { c.Logging.MaxAge = 24h; })},
      {"max_age as a quoted duration", "log:\n  max_age: '1h30m'\n",
       Defaults([](exporter::Config& c) { c.Logging.MaxAge = 90min; })},
      {"max_age as a number counts nanoseconds", "log:\n  max_age: 3600\n",
       Defaults([](exporter::Config& c) { c.Logging.MaxAge = 3600ns; })},
      {"max_age as a float is cut", "log:\n  max_age: 1.9\n",
       Defaults([](exporter::Config& c) { c.Logging.MaxAge = 1ns; })},
      {"max_age quoted zero", "log:\n  max_age: \"0\"\n",
       Defaults([](exporter::Config& c) { c.Logging.MaxAge = 0ns; })},
      {"max_age empty", "log:\n  max_age:\n",
       Defaults([](exporter::Config& c) { c.Logging.MaxAge = 0ns; })},
      {"an empty log zeroes all four", "log:\nport: 1\n", Defaults([](exporter::Config& c) {
         // `log:` with nothing after it is a null and clears the whole group, whereas `log: {}` in
         // the next case is a mapping without keys and changes nothing.
         c.Logging = {.Level = "", .LogPath = "", .MaxSize = "", .MaxAge = 0ns};
         c.Port = 1;
       })},
      {"an empty log mapping keeps them", "log: {}\n", Defaults()},
      {"other keys anywhere are ignored",
       "bpftrace_path: /bt\nscript_path: 5\nextra: [1, {a: b}]\nlog:\n  colour: blue\n"
       "  level: warn\n",
       Defaults([](exporter::Config& c) { c.Logging.Level = "warn"; })},
      {"the whole record",
       "log:\n  level: error\n  log_path: /l\n  max_size: 1MB\n  max_age: 1m\n"
       "address: 10.0.0.1\nport: 1\nmetricsPath: /x\n",
       exporter::Config{{"error", "/l", "1MB", 1min}, "10.0.0.1", 1, "/x"}},
  };
  for (const Accepted& c : cases) {
    // Each case starts from a fresh record, so values decoded for one cannot hide a fault in the
    // next. The checks do not stop the loop, and the name tells which case failed.
    exporter::Config got = exporter::DefaultConfig();
    errors::Error err = Decode(c.yaml, got);
    EXPECT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_TRUE(Same(got, c.want))
        << c.name << "\n got: " << Show(got) << "\nwant: " << Show(c.want);
  }
}

// `error` is the complete message, so the line number and the wording are both part of what is
// expected.
struct Refused {
  const char* name;
  const char* yaml;
  const char* error;
};

TEST(DecodeCommon, RefusesTheWholeFileForOneValueOfTheWrongKind) {
  const Refused cases[] = {
      {"a quoted port", "address: 0.0.0.0\nport: \"9100\"\n",
       "yaml: line 2: port: expected an integer, found a string \"9100\""},
      {"a boolean port", "port: true\n",
       "yaml: line 1: port: expected an integer, found a boolean \"true\""},
      {"a port list", "port: [1]\n", "yaml: line 1: port: expected an integer, found a sequence"},
      {"a huge port", "port: 99999999999999999999\n", "yaml: line 1: port: value out of range"},
      {"an infinite port", "port: .inf\n", "yaml: line 1: port: value out of range"},
      {"a text port", "port: http\n",
       "yaml: line 1: port: expected an integer, found a string \"http\""},
      {"an address list", "address: [a, b]\n",
       "yaml: line 1: address: expected a scalar, found a sequence"},
      {"a level mapping", "log:\n  level: {a: 1}\n",
       "yaml: line 2: level: expected a scalar, found a mapping"},
      {"a scalar log", "log: info\n",
       "yaml: line 1: log: expected a mapping, found a string \"info\""},
      {"a log list", "log:\n  - level\n",
       "yaml: line 2: log: expected a mapping, found a sequence"},
      {"a bad duration", "log:\n  max_age: 10x\n",
       "yaml: line 2: max_age: time: unknown unit \"x\" in duration \"10x\""},
      {"a quoted number is a text, not nanoseconds", "log:\n  max_age: '3600'\n",
       "yaml: line 2: max_age: time: missing unit in duration \"3600\""},
      {"a boolean age", "log:\n  max_age: true\n",
       "yaml: line 2: max_age: expected a duration, found a boolean \"true\""},
      {"a key twice", "port: 1\nport: 2\n",
       "yaml: line 2: mapping key \"port\" already defined at line 1"},
      {"a top-level list", "- port: 1\n",
       "yaml: line 1: expected a mapping at the top level, found a sequence"},
      {"a top-level text", "kestrix\n",
       "yaml: line 1: expected a mapping at the top level, found a string"},
      {"not YAML", "port: 1\naddress: [a\n", "yaml: line 3: end of sequence flow not found"},
  };
  for (const Refused& c : cases) {
    exporter::Config got = exporter::DefaultConfig();
    errors::Error err = Decode(c.yaml, got);
    EXPECT_EQ(err.message(), c.error) << c.name;
    // Checked apart from the message, because a decoder could report the right error and still
    // have changed the record.
    EXPECT_TRUE(Same(got, exporter::DefaultConfig())) << c.name << ": changed to " << Show(got);
  }
}

TEST(DecodeCommon, DecodesOverTheRecordItIsGiven) {
  exporter::Config got = exporter::DefaultConfig();
  got.Address = "192.0.2.1";
  got.Port = 1;
  // Stops the test on a failed decode, since the two checks below mean nothing without a
  // successful one.
  ASSERT_FALSE(Decode("port: 2\n", got));
  EXPECT_EQ(got.Address, "192.0.2.1");
  EXPECT_EQ(got.Port, 2);
}

// The other tests build what they expect from DefaultConfig itself and would follow a changed
// default without failing; the literals here pin the values.
TEST(DefaultConfig, HoldsTheDefaults) {
  const exporter::Config& c = exporter::DefaultConfig();
  EXPECT_EQ(c.Logging.Level, "debug");
  EXPECT_EQ(c.Logging.LogPath, "/var/log/orv-exporter/kestrix.log");
  EXPECT_EQ(c.Logging.MaxSize, "10MB");
  // Seven days: 7 * 86400 seconds is 604800 seconds, times 1000000000 nanoseconds.
  EXPECT_EQ(c.Logging.MaxAge, 604800000000000ns);
  EXPECT_EQ(c.Address, "127.0.0.1");
  EXPECT_EQ(c.Port, 8080);
  EXPECT_EQ(c.MetricsPath, "/metrics");
}

}  // namespace
}  // namespace kestrix::config
