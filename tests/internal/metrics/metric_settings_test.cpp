// The configuration's settings of single variables against the script they are for: the labels
// and decoders a map gets, and every setting the script cannot honour refused in words that say
// why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/metrics/metrics.hpp"

namespace kestrix::metrics {
namespace {

using ::testing::ElementsAre;

// Every case below leans on this script: @opens has a two-field key that it counts, @lat is a
// histogram without a key, @errs and @who have one-field keys, the nameless @ is keyed by a cgroup
// first, @names holds text, and @start is deleted again. Changing a key or a function here changes
// the kinds, labels and messages expected further down.
constexpr const char* kSettingsScript =
    "tracepoint:syscalls:sys_enter_openat { @opens[comm, pid] = count(); @lat = hist(1); "
    "@errs[args->ret] = count(); @who[uid] = count(); @[cgroup, comm] = count(); "
    "@names[pid] = comm; @start[tid] = nsecs; delete(@start[tid]); }";

// The YAML must decode without error, since the tests are about what ResolveDefinitions makes of
// the settings, not about decoding them.
std::vector<config::MetricSetting> Settings(const char* yaml) {
  errors::Result<std::vector<config::MetricSetting>> settings =
      config::DecodeMetricSettings(config::ParseConfigFile("/etc/k.yaml", yaml));
  // EXPECT rather than ASSERT, because gtest's fatal assertions work only in functions that return
  // void. The empty list returned below then lets the test go on without reading a value that is
  // not there.
  EXPECT_TRUE(settings.ok()) << settings.error().message();
  return settings.ok() ? settings.value() : std::vector<config::MetricSetting>();
}

// Resolves `varDefs`, as given on the command line form "name:kind", together with the entries of
// `yaml` against kSettingsScript. The script name "t" is where the prefix bpftrace_t of the
// expected names comes from.
errors::Result<Definitions> Resolve(const std::string& varDefs, const char* yaml) {
  return ResolveDefinitions("t", varDefs, bpftrace::AnalyzeScript(kSettingsScript), Settings(yaml));
}

TEST(MetricSettings, GiveAMapItsLabelsDecodersHelpAndBound) {
  errors::Result<Definitions> got = Resolve("",
                                            "metrics:\n"
                                            "  - variable: opens\n"
                                            "    labels: [comm, pid]\n"
                                            "    help: files opened\n"
                                            "    max_series: 100\n"
                                            "  - variable: \"@\"\n"
                                            "    labels: [cgroup, comm]\n"
                                            "    decode: {cgroup: cgroup}\n"
                                            "  - variable: errs\n"
                                            "    labels: [error]\n"
                                            "    decode: {error: errno}\n"
                                            "  - variable: start\n"
                                            "    kind: map\n");
  ASSERT_TRUE(got.ok()) << got.error().message();
  const VarDefs& vars = got.value().vars;
  // The kind is read from the script where the entry gives none: @opens counts.
  const VarDef& opens = vars.at("opens");
  // The script has @opens[comm, pid] = count(), so a counted map with a key reads as countermap.
  EXPECT_EQ(opens.Kind, "countermap");
  EXPECT_EQ(opens.Desc.fqName(), "bpftrace_t_opens");
  EXPECT_EQ(opens.Desc.help(), "files opened");
  EXPECT_THAT(opens.Desc.variableLabels(), ElementsAre("comm", "pid"));
  // One form per key field, in the script's order: comm is text, pid a number.
  EXPECT_THAT(opens.Key.fields,
              ElementsAre(bpftrace::KeyField::kText, bpftrace::KeyField::kNumber));
  EXPECT_EQ(opens.MaxSeries, 100u);
  // A cgroup adds the pod's and the container's labels.
  const VarDef& anonymous = vars.at("");
  // The nameless map is found under "" and its full name is the bare prefix, without a trailing
  // underscore.
  EXPECT_EQ(anonymous.Desc.fqName(), "bpftrace_t");
  EXPECT_THAT(anonymous.Desc.variableLabels(),
              ElementsAre("cgroup", "comm", "pod_uid", "container_id"));
  // The cgroup is the first field of @[cgroup, comm], so its position is 0; the two added labels
  // come after the configured ones and do not shift it.
  EXPECT_EQ(anonymous.Key.cgroup, 0u);
  // One label holds the whole key, decoded.
  const VarDef& errs = vars.at("errs");
  EXPECT_THAT(errs.Desc.variableLabels(), ElementsAre("error"));
  // With a single label there is nothing to split, so no field forms are kept and the decoder
  // applies to the whole key.
  EXPECT_TRUE(errs.Key.fields.empty());
  EXPECT_THAT(errs.Key.decoders, ElementsAre(resolve::Decoder::kErrno));
  // An entry serves even what the script's reading leaves out, with the kind it gives.
  EXPECT_EQ(vars.at("start").Kind, "map");
  EXPECT_EQ(vars.size(), 4u);  // without "auto", the entries alone
}

TEST(MetricSettings, WhatTheScriptCannotHonourIsRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {"metrics:\n  - variable: opens\n    labels: [comm, pid, fd]\n",
       "metrics: line 2: 3 labels for @opens, whose key has 2 fields: comm, pid"},
      {"metrics:\n  - variable: opens\n    labels: [comm, pid]\n    decode: {comm: uid}\n",
       "metrics: line 2: decode: comm of @opens holds comm, not a number: it cannot be decoded as "
       "uid"},
      {"metrics:\n  - variable: opens\n    decode: {key: signal}\n",
       "metrics: line 2: decode: key of @opens holds comm, pid, not a number: it cannot be "
       "decoded as signal"},
      {"metrics:\n  - variable: opens\n    labels: [comm, pid]\n    decode: {fd: none}\n",
       "metrics: line 2: decode: fd is not a label of @opens (its labels: comm, pid)"},
      {"metrics:\n  - variable: who\n    decode: {key: usr}\n",
       "metrics: line 2: decode: unknown decoder \"usr\" for key; the decoders are cgroup, errno, "
       "signal, syscall, uid and none"},
      {"metrics:\n  - variable: lat\n    labels: [x]\n",
       "metrics: line 2: @lat is served as hist, which has no key: labels, decode and max_series "
       "are for keyed maps"},
      {"metrics:\n  - variable: nope\n", "metrics: line 2: the script does not name @nope"},
      {"metrics:\n  - variable: names\n",
       "metrics: line 2: the kind of @names cannot be read from the script (its values are text): "
       "give it"},
      {"metrics:\n  - variable: opens\n    kind: gauge\n",
       "metrics: line 2: unknown kind \"gauge\"; the kinds are counter, map, countermap, hist, "
       "histmap, stats, statsmap, or none for a gauge"},
      {"metrics:\n  - variable: opens\n    labels: [__comm, pid]\n",
       "metrics: line 2: the label name __comm is taken (by Prometheus or kestrix)"},
      {"metrics:\n  - variable: \"@\"\n    labels: [pod_uid, comm]\n",
       "metrics: line 2: the label name pod_uid is taken (by Prometheus or kestrix)"},
  };
  for (const auto& [yaml, message] : cases) {
    // "auto" also takes in the script's own variables, and an entry that does not fit is refused
    // all the same.
    errors::Result<Definitions> got = Resolve("auto", yaml);
    // Fatal, as error() is read next; a message that merely differs lets the remaining cases run.
    // The YAML is printed to tell which case failed.
    ASSERT_FALSE(got.ok()) << yaml;
    EXPECT_EQ(got.error().message(), message) << yaml;
  }
}

// The entry gives labels but no kind, and count() alone would suggest countermap, so the "map"
// below can only come from the definition.
TEST(MetricSettings, TheKindOfADefinitionStands) {
  errors::Result<Definitions> got =
      Resolve("opens:map", "metrics:\n  - variable: opens\n    labels: [comm, pid]\n");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value().vars.at("opens").Kind, "map");
  // The order counts: names from the definitions come first, then those of the entries as listed,
  // with "@" turned into the empty name.
  EXPECT_EQ(DefinedNames("opens:map", bpftrace::AnalyzeScript(kSettingsScript),
                         Settings("metrics:\n  - variable: lat\n  - variable: \"@\"\n")),
            (std::vector<std::string>{"opens", "lat", ""}));
}

}  // namespace
}  // namespace kestrix::metrics
