/*
 * Checks the path from a comma-separated definition text to a table of metric descriptors, and the
 * naming rules that path uses. The first tests parse the text alone, with a script name that only
 * goes into the metric names. The later ones add an analysis of bpftrace source, from which "auto"
 * takes the kinds, which shows the fields of a stack-keyed map, and against which given
 * definitions are compared to produce warnings. The tests share no state, start no bpftrace child,
 * and take their cases from tables, so a new rule usually means a new row.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/metrics/metrics.hpp"

namespace kestrix::metrics {
namespace {

// One expected definition, written compactly.
struct Def {
  // How the printed value is read, which is separate from promType: "c:counter" and "g" are both
  // kNumber and differ only in the Prometheus type.
  bpftrace::VarKind varType;
  // Empty when the descriptor could not be given a name, as for ":hist"; such a row also sets
  // refused.
  std::string fqName;
  std::string help;
  std::vector<std::string> labels;
  // Not compared for the kinds that bpftrace::IsHistogram accepts. Those rows still fill it in,
  // because the members are initialised by position and refused comes after it.
  prom::ValueType promType;
  bool refused = false;  // the descriptor carries an error
};

// The name becomes part of the googletest test name, so it must be unique in the list and made of
// letters, digits and underscores. The map's keys are variable names without their "@", so the
// anonymous map is found under the empty string.
struct ParseCase {
  std::string name;
  std::string script;
  std::string defs;
  std::map<std::string, Def> want;
};

using bpftrace::VarKind;

// Short names that keep the rows of the table below readable; a definition without a kind is
// expected as a gauge.
constexpr auto kGauge = prom::ValueType::kGauge;
constexpr auto kCounter = prom::ValueType::kCounter;

// Carries no state of its own; it only ties the parameter type to the tests.
class ParseVarDefs : public ::testing::TestWithParam<ParseCase> {};

// Equal sizes together with every wanted name being found prove that the table holds exactly the
// wanted names, so an extra definition fails the test as surely as a missing one.
TEST_P(ParseVarDefs, BuildsTheTable) {
  const ParseCase& c = GetParam();
  // The result owns the table, and the iterator and reference taken in the loop point into it, so
  // it has to stay alive in a local variable.
  errors::Result<VarDefs> got = parseVarDefs(c.script, c.defs);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got.value().size(), c.want.size());
  for (const auto& [name, want] : c.want) {
    auto it = got.value().find(name);
    // An assertion rather than an expectation, since the next line dereferences the iterator and
    // must not do so at the end of the table.
    ASSERT_NE(it, got.value().end()) << "missing '" << name << "'";
    const VarDef& def = it->second;
    EXPECT_EQ(def.VarType, want.varType) << name;
    EXPECT_EQ(def.Desc.fqName(), want.fqName) << name;
    EXPECT_EQ(def.Desc.help(), want.help) << name;
    EXPECT_EQ(def.Desc.variableLabels(), want.labels) << name;
    if (!bpftrace::IsHistogram(want.varType)) {
      EXPECT_EQ(def.PromType, want.promType) << name;
    }
    // A name that cannot be used does not fail the parse: the error sits in the descriptor of that
    // one definition, while the parse itself is still ok. An unknown kind, by contrast, fails the
    // whole text.
    EXPECT_EQ(static_cast<bool>(def.Desc.err()), want.refused) << name;
  }
}

// The text is split at commas and each item at its colons. "a:hist,a" stores a histogram under "a"
// and then replaces it with a plain number, so one gauge remains. Nothing is trimmed, so "a, b"
// defines " b" with the space kept in its metric name. An empty variable name is refused when
// written as ":hist" but accepted as "@:countermap", which takes the script's own name. The lambda
// at the end makes each row's name the suffix of its test, so a failure names the case.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseVarDefs,
    ::testing::Values(
        ParseCase{"Empty", "tcp", "", {}}, ParseCase{"OnlyCommas", "tcp", ",,,", {}},
        ParseCase{
            "EveryKind",
            "tcp",
            "g,c:counter,m:map,cm:countermap,h:hist,hm:histmap",
            {{"g", {VarKind::kNumber, "bpftrace_tcp_g", "bpftrace variable @g", {}, kGauge}},
             {"c", {VarKind::kNumber, "bpftrace_tcp_c", "bpftrace variable @c", {}, kCounter}},
             {"m", {VarKind::kNumberMap, "bpftrace_tcp_m", "bpftrace map @m", {"key"}, kGauge}},
             {"cm",
              {VarKind::kNumberMap, "bpftrace_tcp_cm", "bpftrace map @cm", {"key"}, kCounter}},
             {"h", {VarKind::kHistogram, "bpftrace_tcp_h", "bpftrace histogram @h", {}, kGauge}},
             {"hm",
              {VarKind::kHistogramMap,
               "bpftrace_tcp_hm",
               "bpftrace histogram @hm",
               {"key"},
               kGauge}}}},
        ParseCase{"EmptyItemsSkipped",
                  "s",
                  "a,,b,",
                  {{"a", {VarKind::kNumber, "bpftrace_s_a", "bpftrace variable @a", {}, kGauge}},
                   {"b", {VarKind::kNumber, "bpftrace_s_b", "bpftrace variable @b", {}, kGauge}}}},
        ParseCase{
            "PartsAfterTheKindIgnored",
            "s",
            "a:counter:extra",
            {{"a", {VarKind::kNumber, "bpftrace_s_a", "bpftrace variable @a", {}, kCounter}}}},
        ParseCase{"EmptyKindIsNoKind",
                  "s",
                  "a:",
                  {{"a", {VarKind::kNumber, "bpftrace_s_a", "bpftrace variable @a", {}, kGauge}}}},
        ParseCase{"LastDefinitionWins",
                  "s",
                  "a:hist,a",
                  {{"a", {VarKind::kNumber, "bpftrace_s_a", "bpftrace variable @a", {}, kGauge}}}},
        ParseCase{
            "SpacesBelongToTheName",
            "s",
            "a, b",
            {{"a", {VarKind::kNumber, "bpftrace_s_a", "bpftrace variable @a", {}, kGauge}},
             {" b", {VarKind::kNumber, "bpftrace_s_ b", "bpftrace variable @ b", {}, kGauge}}}},
        ParseCase{"ScriptNameWithDash",
                  "my-probe",
                  "hits:countermap",
                  {{"hits",
                    {VarKind::kNumberMap,
                     "bpftrace_my-probe_hits",
                     "bpftrace map @hits",
                     {"key"},
                     kCounter}}}},
        ParseCase{
            "EmptyScriptName",
            "",
            "errors",
            {{"errors",
              {VarKind::kNumber, "bpftrace_errors", "bpftrace variable @errors", {}, kGauge}}}},
        ParseCase{"EmptyNameHasNoFullName",
                  "s",
                  ":hist",
                  {{"", {VarKind::kHistogram, "", "bpftrace histogram @", {}, kGauge, true}}}},
        // "@" is bpftrace's anonymous map, which a script's own name fits.
        ParseCase{
            "AnonymousMap",
            "vfsstat",
            "@:countermap",
            {{"", {VarKind::kNumberMap, "bpftrace_vfsstat", "bpftrace map @", {"key"}, kCounter}}}},
        ParseCase{"AnonymousMapOfAnUnnamedScript",
                  "",
                  "@",
                  {{"", {VarKind::kNumber, "bpftrace", "bpftrace variable @", {}, kGauge}}}},
        ParseCase{
            "Stats",
            "s",
            "st:stats,sm:statsmap",
            {{"st", {VarKind::kStats, "bpftrace_s_st", "bpftrace stats @st", {}, kGauge}},
             {"sm", {VarKind::kStatsMap, "bpftrace_s_sm", "bpftrace stats @sm", {"key"}, kGauge}}}},
        // "auto" asks for the script's variables; on its own it defines nothing.
        ParseCase{"AutoDefinesNothingItself",
                  "s",
                  "auto,a",
                  {{"a", {VarKind::kNumber, "bpftrace_s_a", "bpftrace variable @a", {}, kGauge}}}},
        ParseCase{
            "AutoWithAKindIsAVariable",
            "s",
            "auto:",
            {{"auto",
              {VarKind::kNumber, "bpftrace_s_auto", "bpftrace variable @auto", {}, kGauge}}}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// One bad item discards the good ones too: "a:counter,b:bad" gives an error, not a table with only
// "a".
TEST(ParseVarDefs, UnknownKindFailsTheWholeParse) {
  // Kinds are matched exactly, so a capital letter or a leading space makes them unknown. The
  // message quotes the kind alone: "b:histogram:x" is reported as "histogram", without the part
  // after the second colon.
  const std::pair<std::string, std::string> cases[] = {
      {"a:gauge", R"(unknown variable definition: "gauge")"},
      {"a:Counter", R"(unknown variable definition: "Counter")"},
      {"a:counter,b:bad", R"(unknown variable definition: "bad")"},
      {"a: counter", R"(unknown variable definition: " counter")"},
      {"a:hist,b:histogram:x", R"(unknown variable definition: "histogram")"},
  };
  for (const auto& [defs, message] : cases) {
    // The script name plays no part in the message, so one fixed name serves all the cases.
    errors::Result<VarDefs> got = parseVarDefs("s", defs);
    ASSERT_FALSE(got.ok()) << defs;
    EXPECT_EQ(got.error().message(), message);
  }
}

// The kinds read from a script, by what its code does with each variable.
// A map keyed by stacks, read from the script or defined a profile, keeps its key's fields as
// the script writes them, and never describes a metric.
TEST(ResolveDefinitions, AProfileKeepsItsKeysFields) {
  // Four maps that each have a stack in their key but are filled differently: by count(), by a
  // plain value, by hist() and by stats(). The anonymous one also has a text field ahead of its
  // stack, which shows that the fields keep their order.
  const bpftrace::ScriptAnalysis script = bpftrace::AnalyzeScript(
      "tracepoint:syscalls:sys_enter_read { @[comm, kstack] = count(); @s[ustack(perf)] = 1; "
      "@h[kstack] = hist(args->count); @t[kstack] = stats(args->count); }\n");
  // The same expectations are run for kinds inferred from the script and for kinds written by
  // hand, so both routes must build the same key for the anonymous map.
  for (const char* defs : {"auto", "@:profile,s:profile,h:profile,t:profile"}) {
    errors::Result<Definitions> resolved = ResolveDefinitions("t", defs, script);
    ASSERT_TRUE(resolved.ok()) << defs;
    // The anonymous map is stored under the empty name, though a definition writes it as "@".
    const VarDef& anonymous = resolved.value().vars.at("");
    ASSERT_TRUE(anonymous.IsProfile()) << defs;
    // The size is asserted first because the lines below index the key's fields directly.
    ASSERT_EQ(anonymous.ProfileKey.size(), 2u) << defs;
    EXPECT_EQ(anonymous.ProfileKey[0].expression, "comm");
    EXPECT_FALSE(anonymous.ProfileKey[0].stack);
    EXPECT_EQ(anonymous.ProfileKey[0].kind, bpftrace::KeyField::kText);
    EXPECT_EQ(anonymous.ProfileKey[1].stack, bpftrace::StackOf::kKernel);
    // Being a profile does not change how the printed map is decoded: counts per key are still
    // read as a map of numbers.
    EXPECT_EQ(anonymous.VarType, bpftrace::VarKind::kNumberMap);
    // A stack's histogram and stats() are read as bpftrace prints them.
    EXPECT_EQ(resolved.value().vars.at("h").VarType, bpftrace::VarKind::kHistogramMap) << defs;
    EXPECT_EQ(resolved.value().vars.at("t").VarType, bpftrace::VarKind::kStatsMap) << defs;
    // @s is assigned a plain 1 rather than aggregated, and it is looked up only where it is
    // defined by hand. The test makes no claim about what "auto" does with it.
    if (std::string_view(defs) != "auto") {
      const VarDef& s = resolved.value().vars.at("s");
      ASSERT_EQ(s.ProfileKey.size(), 1u);
      EXPECT_EQ(s.ProfileKey[0].stack, bpftrace::StackOf::kUser);
    }
  }
}

// The variables are built by hand instead of being parsed from source, so a failure here points at
// the choice of kind and not at the script analysis.
TEST(InferKind, FromWhatTheScriptDoes) {
  using bpftrace::Aggregation;
  struct Case {
    const char* what;
    bpftrace::ScriptVariable var;
    // There are three outcomes: a kind's name, an empty string for a definition without a kind,
    // which parses as a gauge, and no value at all for a variable that gets no metric.
    std::optional<std::string_view> kind;  // none: left out
    // The reason for leaving the variable out, and empty whenever a kind is chosen. Callers can
    // show it to the user, so its wording is checked exactly.
    const char* why;
  };
  // Sets only what decides the kind in the simple cases; the other members keep their defaults,
  // and the rows switch on the flags they need.
  auto var = [](Aggregation aggregation, bool keyed) {
    bpftrace::ScriptVariable v;
    v.name = "x";
    v.aggregation = aggregation;
    v.keyed = keyed;
    return v;
  };
  // Takes the variable by value and returns the changed copy, so calls can be nested: the row on
  // start times sets assigned first and deleted second on the same variable.
  auto with = [](bpftrace::ScriptVariable v, bool bpftrace::ScriptVariable::*flag) {
    v.*flag = true;
    return v;
  };
  using V = bpftrace::ScriptVariable;
  // Sets the key's expressions as the script writes them. Other keyed rows leave them empty, which
  // is enough where no stack is involved.
  auto keyedBy = [](bpftrace::ScriptVariable v, std::vector<std::string> fields) {
    v.keyFields = std::move(fields);
    return v;
  };
  // The aggregation suggests a kind and the flags can overrule it. A keyed count() is a
  // countermap, but once the script also clears it, it becomes a plain map, since its values may
  // fall. The stack test looks at the function's name and not at a prefix: "ustack(perf, 8)" makes
  // a profile and "kstacks" does not.
  const Case cases[] = {
      // A stack is never a label value: a map keyed by one is a profile, whatever counts it.
      {"@[kstack] = count()", keyedBy(var(Aggregation::kCount, true), {"kstack"}), "profile", ""},
      {"@[comm, ustack(perf, 8)] = sum()",
       keyedBy(var(Aggregation::kSum, true), {"comm", "ustack(perf, 8)"}), "profile", ""},
      {"@[kstack] = hist()", keyedBy(var(Aggregation::kHist, true), {"kstack"}), "profile", ""},
      {"@[kstacks] = count(): not a stack", keyedBy(var(Aggregation::kCount, true), {"kstacks"}),
       "countermap", ""},
      {"count()", var(Aggregation::kCount, false), "counter", ""},
      {"@[comm] = count()", var(Aggregation::kCount, true), "countermap", ""},
      {"sum() keyed", var(Aggregation::kSum, true), "countermap", ""},
      {"a count cleared while running", with(var(Aggregation::kCount, true), &V::reset), "map", ""},
      {"a count also assigned", with(var(Aggregation::kCount, false), &V::assigned), "", ""},
      {"hist()", var(Aggregation::kHist, false), "hist", ""},
      {"lhist() keyed", var(Aggregation::kLhist, true), "histmap", ""},
      {"stats()", var(Aggregation::kStats, false), "stats", ""},
      {"stats() keyed", var(Aggregation::kStats, true), "statsmap", ""},
      {"avg()", var(Aggregation::kAvg, false), "", ""},
      {"max() keyed", var(Aggregation::kMax, true), "map", ""},
      {"tseries()", var(Aggregation::kTseries, false), "", ""},
      {"two aggregations", var(Aggregation::kOther, true), "map", ""},
      {"a plain value", with(var(Aggregation::kNone, false), &V::assigned), "", ""},
      {"start times by thread",
       with(with(var(Aggregation::kNone, true), &V::assigned), &V::deleted), std::nullopt,
       "the script deletes its keys: state kept per event, not a measure"},
      {"names by pid", with(with(var(Aggregation::kNone, true), &V::assigned), &V::textValue),
       std::nullopt, "its values are text"},
      {"only read", var(Aggregation::kNone, false), std::nullopt, "the script never assigns it"},
  };
  for (const Case& c : cases) {
    // Declared anew for each case, so a reason left by the case before cannot satisfy or spoil the
    // comparison.
    std::string why;
    EXPECT_EQ(InferKind(c.var, why), c.kind) << c.what;
    EXPECT_EQ(why, c.why) << c.what;
  }
}

TEST(ResolveDefinitions, GivenDefinitionsWinOverThoseReadFromTheScript) {
  // One variable for each outcome: the anonymous map can be inferred as a countermap, @lat as a
  // histogram, and @start is left out because the script deletes its keys.
  const bpftrace::ScriptAnalysis script = bpftrace::AnalyzeScript(
      "k:f { @[comm] = count(); @lat = hist(1); @start[tid] = nsecs; delete(@start[tid]); }");
  // "gauge" is not a kind, as a gauge is written with no kind at all, so the text is refused even
  // though "auto" stands before it.
  errors::Result<Definitions> defs = ResolveDefinitions("t", "auto,lat:gauge", script);
  ASSERT_FALSE(defs.ok());  // the definitions are checked as ever
  // The script alone would make @lat a hist. The given histmap stays, although the script never
  // keys @lat, and "auto" only adds the names not yet defined.
  defs = ResolveDefinitions("t", "lat:histmap,auto", script);
  ASSERT_TRUE(defs.ok()) << defs.error().message();
  EXPECT_TRUE(defs.value().inferred);
  // The formatted text does not follow the order of the definitions: lat was given first, yet the
  // anonymous map, stored under the empty name and written as "@", comes before it.
  EXPECT_EQ(FormatDefinitions(defs.value().vars), "@:countermap,lat:histmap");
  // The flag is kept per variable, while the one on the whole result only says that "auto" was
  // asked for.
  EXPECT_FALSE(defs.value().vars.at("lat").Inferred);
  EXPECT_TRUE(defs.value().vars.at("").Inferred);
  ASSERT_EQ(defs.value().leftOut.size(), 1u);
  EXPECT_EQ(defs.value().leftOut[0].name, "start");
  // Here the order written does count: lat comes first, and "auto" then adds the anonymous map at
  // its own place. @start is absent because it gets no definition.
  EXPECT_EQ(DefinedNames("lat:histmap,auto", script), (std::vector<std::string>{"lat", ""}));
  // Without "auto", the definitions alone, as ever.
  defs = ResolveDefinitions("t", "lat:hist", script);
  ASSERT_TRUE(defs.ok());
  EXPECT_FALSE(defs.value().inferred);
  EXPECT_EQ(FormatDefinitions(defs.value().vars), "lat:hist");
  // An empty text is valid and defines nothing, even though the script has variables that could be
  // inferred.
  EXPECT_EQ(ResolveDefinitions("t", "", script).value().vars.size(), 0u);
}

// A definition whose kind the script contradicts is kept, and warned of; a definition that fits,
// or one whose fit the script's text does not settle, is not.
TEST(ResolveDefinitions, WarnsOfTheDefinitionsTheScriptContradicts) {
  // The first variables are each written in one way, so their aggregation and keying are settled.
  // The last ones are ambiguous on purpose: @two is filled by two aggregations but never keyed,
  // @both is keyed in one probe and not in the other, @counted mixes count() with a plain value,
  // and @unwritten is only read. Each half is judged by itself, so "two:hist" is silent while
  // "two:histmap" is warned of for its missing key.
  const bpftrace::ScriptAnalysis script = bpftrace::AnalyzeScript(
      "k:f { @calls = count(); @bytes[comm] = sum(arg2); @lat = hist(arg0); "
      "@lats[pid] = lhist(arg0, 0, 100, 10); @st = stats(arg0); @avg[cpu] = avg(arg0); "
      "@[comm] = count(); @two = count(); @both[pid] = count(); @plain = 5; "
      "@counted[tid] = count(); $v = @unwritten; }\n"
      "k:g { @two = hist(1); @both = count(); @counted[tid] = 1; }\n");
  // The common end of the warnings, kept in one place so that the rows show only what differs.
  const std::string never = ": the metric never appears";
  // A case gives its definitions either as text or as a `metrics` list, with the other left empty.
  // The warnings are compared as a whole list, so their number and order count as well as their
  // words.
  const struct {
    const char* varDefs;
    const char* metrics;  // the configuration's `metrics` list, or ""
    std::vector<std::string> warnings;
  } cases[] = {
      // What fits.
      {"calls:counter,bytes:countermap,lat:hist,lats:histmap,st:stats,avg:map,@:countermap",
       "",
       {}},
      {"calls,bytes:map,avg:countermap", "", {}},
      {"auto", "", {}},
      // What the script fills a variable with against what its kind reads.
      {"calls:hist",
       "",
       {"@calls is defined as hist, but the script fills it with count()" + never}},
      {"lat:counter",
       "",
       {"@lat is defined as counter, but the script fills it with hist()" + never}},
      {"lat", "", {"@lat is defined as a gauge, but the script fills it with hist()" + never}},
      {"lats:countermap",
       "",
       {"@lats is defined as countermap, but the script fills it with lhist()" + never}},
      {"st:counter",
       "",
       {"@st is defined as counter, but the script fills it with stats()" + never}},
      {"calls:stats",
       "",
       {"@calls is defined as stats, but the script fills it with count()" + never}},
      {"lat:stats", "", {"@lat is defined as stats, but the script fills it with hist()" + never}},
      // A key against none.
      {"lat:histmap", "", {"@lat is defined as histmap, but the script never keys it" + never}},
      {"calls:countermap",
       "",
       {"@calls is defined as countermap, but the script never keys it" + never}},
      {"bytes:counter",
       "",
       {"@bytes is defined as counter, but the script always keys it" + never}},
      // Both, in one sentence; several, in the order written.
      {"bytes:hist",
       "",
       {"@bytes is defined as hist, but the script fills it with sum() and always keys it" +
        never}},
      {"@:hist",
       "",
       {"@ is defined as hist, but the script fills it with count() and always keys it" + never}},
      {"lat:counter,auto,calls:hist",
       "",
       {"@lat is defined as counter, but the script fills it with hist()" + never,
        "@calls is defined as hist, but the script fills it with count()" + never}},
      // An entry of `metrics` says where it is.
      {"",
       "metrics:\n  - variable: lat\n    kind: counter\n",
       {"metrics: line 2: @lat is defined as counter, but the script fills it with hist()" +
        never}},
      {"",
       "metrics:\n  - variable: avg\n  - variable: calls\n    kind: countermap\n"
       "    labels: [what]\n",
       {"metrics: line 3: @calls is defined as countermap, but the script never keys it" + never}},
      // What the text does not settle: two aggregations, keyed and unkeyed writes, an aggregation
      // and plain values, plain values only; and what is never written or not named at all, which
      // are told apart.
      {"two:hist", "", {}},
      {"two:counter", "", {}},
      {"both:counter", "", {}},
      {"both:countermap", "", {}},
      {"counted:histmap", "", {}},
      {"plain:hist", "", {}},
      {"unwritten:histmap", "", {}},
      {"absent:hist", "", {}},
      // What the text settles is still told where the rest is not.
      {"two:histmap", "", {"@two is defined as histmap, but the script never keys it" + never}},
      {"plain:histmap", "", {"@plain is defined as histmap, but the script never keys it" + never}},
  };
  for (const auto& c : cases) {
    // Stays empty for the cases without a `metrics` list, and is passed on all the same.
    std::vector<config::MetricSetting> settings;
    if (*c.metrics != '\0') {
      errors::Result<std::vector<config::MetricSetting>> decoded =
          config::DecodeMetricSettings(config::ParseConfigFile("/k.yaml", c.metrics));
      ASSERT_TRUE(decoded.ok()) << decoded.error().message();
      settings = std::move(decoded).value();
    }
    errors::Result<Definitions> defs = ResolveDefinitions("t", c.varDefs, script, settings);
    // A contradiction must not turn into an error: the result has to be ok even in the cases that
    // expect warnings.
    ASSERT_TRUE(defs.ok()) << c.varDefs << ": " << defs.error().message();
    EXPECT_EQ(defs.value().warnings, c.warnings) << c.varDefs << " " << c.metrics;
    // The definition is kept as given.
    for (const std::string& name : VariableNames(c.varDefs)) {
      EXPECT_TRUE(defs.value().vars.contains(name)) << c.varDefs << ": @" << name;
    }
  }
}

// The name is what stands between the last slash and the first dot after it.
// "/opt/scripts/tcp.lat.bt" leaves "tcp.lat.bt" and then "tcp". The directory has to go first, or
// "dir.d/script" would give "dir". The result may be empty, as for "/opt/scripts/.bt".
TEST(Naming, ScriptName) {
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/scripts/tcp.lat.bt", "tcp"},
      {"run.bt", "run"},
      {"/opt/scripts/.bt", ""},
      {"/opt/scripts/", ""},
      {"noext", "noext"},
      {"/opt/my-probe.new.bt", "my-probe"},
      {"dir.d/script", "script"},
      {"", ""},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(ScriptName(path), name) << path;
}

// An empty script name drops out together with its underscore, so the names never contain a
// doubled one.
TEST(Naming, FullNamesAndTheProbesAndLostEventsDescriptors) {
  EXPECT_EQ(FullName("tcp", "errors"), "bpftrace_tcp_errors");
  EXPECT_EQ(FullName("", "errors"), "bpftrace_errors");
  // Without a variable there is no full name, even when the script has one. The anonymous map's
  // metric, such as bpftrace_vfsstat, therefore cannot come from this call with an empty variable.
  EXPECT_EQ(FullName("tcp", ""), "");

  // The descriptor has no labels because the script is already part of the metric's name.
  prom::Desc probes = NewProbesDesc("tcp");
  EXPECT_EQ(probes.fqName(), "bpftrace_tcp_probes_total");
  EXPECT_EQ(probes.help(), "number of attached probes");
  EXPECT_TRUE(probes.variableLabels().empty());
  EXPECT_FALSE(probes.err());
  EXPECT_EQ(NewProbesDesc("").fqName(), "bpftrace_probes_total");
  // A script path that is not UTF-8 makes every name refused, the probes gauge's too.
  EXPECT_TRUE(NewProbesDesc("bad\xff").err());

  // Follows the same naming rule as the probes descriptor, including the form for a script without
  // a name.
  prom::Desc lost = NewLostEventsDesc("tcp");
  EXPECT_EQ(lost.fqName(), "bpftrace_tcp_lost_events_total");
  EXPECT_EQ(lost.help(), "number of events lost by bpftrace");
  EXPECT_TRUE(lost.variableLabels().empty());
  EXPECT_FALSE(lost.err());
  EXPECT_EQ(NewLostEventsDesc("").fqName(), "bpftrace_lost_events_total");
}

}  // namespace
}  // namespace kestrix::metrics
