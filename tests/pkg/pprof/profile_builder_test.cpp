// The pprof profile: what the builder writes, read back with pprof's own schema, and what
// `go tool pprof` makes of it.
#include "pkg/pprof/profile_builder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/sys/run_bounded.hpp"
#include "pkg/sys/spawn.hpp"
#include "pprof/proto/profile.pb.h"
#include "support/gunzip.hpp"
#include "support/temp_dir.hpp"

namespace kestrix::pprof {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Both values are in nanoseconds: 1,700,000,000 seconds after the Unix epoch, and 15 seconds.
constexpr int64_t kTime = 1'700'000'000'000'000'000;
constexpr int64_t kDuration = 15'000'000'000;

// Two stacks of `dd` reading, the kernel's frames under the user's, which share their kernel frames
// and dd's main; one of a stripped program whose frames are addresses only.
errors::Result<std::string> SampleProfile() {
  ProfileBuilder profile({.type = "samples", .unit = "count"});
  // Frames run from the innermost outwards. The kernel's frames carry neither address nor module,
  // so the function name is all that tells them apart.
  const Frame read[] = {
      {.function = "trace_syscall_enter", .kernel = true},
      {.function = "do_syscall_64", .kernel = true},
      {.function = "__read", .address = 0x7f7c703fe250, .module = "/usr/lib/libc.so.6"},
      {.function = "main", .address = 0x56437afe119d, .module = "/usr/bin/dd", .buildId = "bb01"},
  };
  // Both frames repeat ones from the read stack in every member, so they must resolve to the
  // locations already written for it.
  const Frame write[] = {
      {.function = "do_syscall_64", .kernel = true},
      {.function = "main", .address = 0x56437afe119d, .module = "/usr/bin/dd", .buildId = "bb01"},
  };
  // With the four distinct frames above numbered 1 to 4, these addresses become locations 5 and 6.
  // The empty frame must not use up an id, or the second address would move to 7.
  const Frame stripped[] = {
      {.address = 0x564d781911d5},
      {},  // says nothing: left out
      {.address = 0x564d78191179},
  };
  const Label dd[] = {Label::Text("comm", "dd"), Label::Number("pid", 4242)};
  profile.AddSample(read, 2003, dd);
  profile.AddSample(write, 7, dd);
  profile.AddSample(stripped, 1,
                    std::vector<Label>{Label::Text("comm", "prog"), Label::Number("pid", 17),
                                       Label::Number("bytes", 512, "bytes")});
  profile.SetTime(kTime, kDuration);
  return profile.Encode();
}

// Unpacks and parses an encoded profile. The checks are EXPECT because ASSERT cannot be used in a
// function that returns a value; after a failure the caller still gets a profile, which may be
// empty. Testing the optional first keeps a failed decompression from being dereferenced.
perftools::profiles::Profile Decode(const std::string& body) {
  std::optional<std::string> plain = testing::Gunzip(body);
  EXPECT_TRUE(plain.has_value()) << "not one gzip member";
  perftools::profiles::Profile profile;
  EXPECT_TRUE(plain && profile.ParseFromString(*plain));
  return profile;
}

// Reads the encoded bytes back through the schema and resolves every reference by hand, so both
// the sharing of entries and the links between them are checked.
TEST(ProfileBuilder, WritesEachThingOnceAndSamplesReferToThem) {
  errors::Result<std::string> body = SampleProfile();
  ASSERT_TRUE(body.ok()) << body.error().message();
  perftools::profiles::Profile p = Decode(body.value());
  // Texts are stored as indexes into the string table. An index outside it yields a marker text,
  // so a bad reference shows up as a failed comparison and not as an out-of-range access.
  auto text = [&](int64_t index) {
    return index >= 0 && index < p.string_table_size() ? p.string_table(static_cast<int>(index))
                                                       : std::string("(no such string)");
  };

  // The string table: the empty text first, and every text once.
  ASSERT_GT(p.string_table_size(), 0);
  // Index 0 therefore also serves as "not set", which the lambdas below rely on when they compare
  // build_id, str and num_unit with 0.
  EXPECT_EQ(p.string_table(0), "");
  std::map<std::string, int> seen;
  for (const std::string& s : p.string_table()) ++seen[s];
  for (const auto& [s, count] : seen) EXPECT_EQ(count, 1) << '"' << s << '"';

  ASSERT_EQ(p.sample_type_size(), 1);
  EXPECT_EQ(text(p.sample_type(0).type()), "samples");
  EXPECT_EQ(text(p.sample_type(0).unit()), "count");
  EXPECT_EQ(p.time_nanos(), kTime);
  EXPECT_EQ(p.duration_nanos(), kDuration);

  // Ids are places in their lists, from 1.
  std::map<uint64_t, const perftools::profiles::Mapping*> mappings;
  // These maps point into p, which must stay alive and unmodified while they are used.
  std::map<uint64_t, const perftools::profiles::Function*> functions;
  std::map<uint64_t, const perftools::profiles::Location*> locations;
  for (const auto& m : p.mapping()) mappings[m.id()] = &m;
  for (const auto& f : p.function()) functions[f.id()] = &f;
  for (const auto& l : p.location()) locations[l.id()] = &l;
  // The kernel's one mapping, libc, dd with its build ID, and the one of unknown modules.
  ASSERT_EQ(mappings.size(), 4u);
  // Entries with the same id would collapse into one in the map, so equal sizes of map and list
  // show that no id is used twice.
  ASSERT_EQ(p.mapping_size(), 4);
  // trace_syscall_enter, do_syscall_64, __read, main.
  EXPECT_EQ(functions.size(), 4u);
  EXPECT_EQ(p.function_size(), 4);
  // Those four and the two addresses: main and do_syscall_64 are shared by two stacks.
  EXPECT_EQ(locations.size(), 6u);
  // Leaving out the empty frame, the stacks hold 4 + 2 + 2 = 8 frames, and two of those are
  // repeats.
  EXPECT_EQ(p.location_size(), 6);

  // Each sample's frames as "function [mapping's file] @address", innermost first.
  auto frames = [&](const perftools::profiles::Sample& s) {
    std::vector<std::string> out;
    for (uint64_t id : s.location_id()) {
      // A lookup with at() throws on an id missing from its list, where operator[] would insert a
      // null pointer that is then dereferenced.
      const perftools::profiles::Location* l = locations.at(id);
      const perftools::profiles::Mapping* m = mappings.at(l->mapping_id());
      std::string frame;
      // An address-only location has no lines, so its text starts directly with the mapping.
      for (const auto& line : l->line()) {
        const perftools::profiles::Function* f = functions.at(line.function_id());
        EXPECT_EQ(f->name(), f->system_name());
        frame += text(f->name()) + " ";
      }
      // The kernel mapping's file name has brackets of its own, hence the doubled ones in the
      // expected text; an unknown module gives "[]".
      frame += "[" + text(m->filename());
      if (m->build_id() != 0) frame += " " + text(m->build_id());
      frame += "]";
      if (l->address() != 0) frame += fmt::format(" @{:x}", l->address());
      out.push_back(frame);
    }
    return out;
  };
  // A label holds either a text or a number, and a nonzero str index selects the text form. A unit
  // is added only when present: "pid=17", but "bytes=512 bytes".
  auto labels = [&](const perftools::profiles::Sample& s) {
    std::vector<std::string> out;
    for (const auto& l : s.label()) {
      out.push_back(l.str() != 0 ? text(l.key()) + "=" + text(l.str())
                                 : fmt::format("{}={}{}", text(l.key()), l.num(),
                                               l.num_unit() ? " " + text(l.num_unit()) : ""));
    }
    return out;
  };
  ASSERT_EQ(p.sample_size(), 3);
  // A sample has one value for each sample type, and this profile has a single type.
  EXPECT_THAT(p.sample(0).value(), ::testing::ElementsAre(2003));
  EXPECT_EQ(
      frames(p.sample(0)),
      (std::vector<std::string>{
          "trace_syscall_enter [[kernel.kallsyms]]", "do_syscall_64 [[kernel.kallsyms]]",
          "__read [/usr/lib/libc.so.6] @7f7c703fe250", "main [/usr/bin/dd bb01] @56437afe119d"}));
  EXPECT_THAT(labels(p.sample(0)), UnorderedElementsAre("comm=dd", "pid=4242"));
  EXPECT_THAT(p.sample(1).value(), ::testing::ElementsAre(7));
  EXPECT_EQ(frames(p.sample(1)),
            (std::vector<std::string>{"do_syscall_64 [[kernel.kallsyms]]",
                                      "main [/usr/bin/dd bb01] @56437afe119d"}));
  // The texts above could match with two copies of main; equal ids show that both stacks refer to
  // the same location.
  EXPECT_EQ(p.sample(0).location_id(3), p.sample(1).location_id(1));
  EXPECT_THAT(p.sample(2).value(), ::testing::ElementsAre(1));
  EXPECT_EQ(frames(p.sample(2)),
            (std::vector<std::string>{"[] @564d781911d5", "[] @564d78191179"}));
  EXPECT_THAT(labels(p.sample(2)), UnorderedElementsAre("comm=prog", "pid=17", "bytes=512 bytes"));

  // A mapping says it has functions where one of its locations names one.
  for (const auto& m : p.mapping()) {
    // The file name can stand in for "has a named function" only with this sample data: the one
    // mapping without a file name holds just the two bare addresses, and the other three each have
    // a named frame.
    EXPECT_EQ(m.has_functions(), !text(m.filename()).empty()) << text(m.filename());
  }
}

// With no samples and no time set, encoding must still succeed and the sample type must still be
// written, together with its text.
TEST(ProfileBuilder, AnEmptyProfileStillSaysWhatItCounts) {
  ProfileBuilder builder({.type = "samples", .unit = "count"});
  errors::Result<std::string> body = builder.Encode();
  ASSERT_TRUE(body.ok()) << body.error().message();
  perftools::profiles::Profile p = Decode(body.value());
  EXPECT_EQ(p.sample_size(), 0);
  ASSERT_EQ(p.sample_type_size(), 1);
  EXPECT_EQ(p.string_table(static_cast<int>(p.sample_type(0).type())), "samples");
}

// Go's own reader of profiles: what Pyroscope, Parca and the go tool share.
TEST(ProfileBuilder, GoToolPprofReadsIt) {
  std::optional<std::string> go = sys::LookPath("go");
  // The Go tool is an optional dependency, so its absence skips the test and does not fail it.
  if (!go) GTEST_SKIP() << "go is not installed (Debian's golang-go: scripts/install-deps)";
  errors::Result<std::string> body = SampleProfile();
  ASSERT_TRUE(body.ok()) << body.error().message();
  // Stays in scope to the end of the test, because each call of run reads the file again.
  testing::TempDir dir;
  std::string file = dir.Write("profile.pb.gz", body.value());
  // Runs one pprof report and returns its standard output. The program's own name is repeated as
  // the first argument because the path is passed separately. Symbolization is off so that the
  // report shows the names in the profile and does not depend on binaries present on the machine.
  // Output is limited to 1 MiB and the run to 60 seconds.
  auto run = [&](const char* report) {
    errors::Result<sys::BoundedRun> out =
        sys::RunBounded({.path = *go,
                         .args = {"go", "tool", "pprof", report, "-symbolize=none", file},
                         .captured = sys::Captured::kStdout,
                         .maxBytes = 1 << 20},
                        std::chrono::seconds(60));
    EXPECT_TRUE(out.ok()) << out.error().message();
    // The lambda returns a string, so ASSERT is not available; returning early avoids reading the
    // value of a failed result.
    if (!out.ok()) return std::string();
    // The end state is checked for presence before it is read. CLD_EXITED is needed besides the
    // zero status because, for a child killed by a signal, si_status holds the signal number.
    EXPECT_TRUE(out.value().closed && out.value().end && out.value().end->si_code == CLD_EXITED &&
                out.value().end->si_status == 0)
        << report << " failed: " << out.value().output;
    return out.value().output;
  };

  std::string raw = run("-raw");
  EXPECT_THAT(raw, HasSubstr("PeriodType: "));
  EXPECT_THAT(raw, HasSubstr("Samples:\nsamples/count"));
  // Each sample's value with its location ids, and its labels.
  EXPECT_THAT(raw, HasSubstr("2003: 1 2 3 4"));
  // Location ids follow first appearance: do_syscall_64 got 2 and main got 4 from the read stack,
  // and the write stack reuses them.
  EXPECT_THAT(raw, HasSubstr("7: 2 4"));
  EXPECT_THAT(raw, HasSubstr("1: 5 6"));
  EXPECT_THAT(raw, HasSubstr("comm:[dd]"));
  EXPECT_THAT(raw, HasSubstr("pid:[4242]"));
  EXPECT_THAT(raw, HasSubstr("bytes:[512 bytes]"));
  EXPECT_THAT(raw, HasSubstr("comm:[prog]"));
  // The locations with their functions and mappings.
  EXPECT_THAT(raw, HasSubstr("trace_syscall_enter"));
  // Mapping 2 is libc, since the kernel's mapping was needed first.
  EXPECT_THAT(raw, HasSubstr("0x7f7c703fe250 M=2 __read"));
  EXPECT_THAT(raw, HasSubstr("[kernel.kallsyms]"));
  EXPECT_THAT(raw, HasSubstr("/usr/bin/dd bb01"));

  std::string top = run("-top");
  // The sum of the three sample values: 2003 + 7 + 1.
  EXPECT_THAT(top, HasSubstr("Total samples = 2011"));
  // The columns are flat, flat %, running sum %, cumulative and cumulative %. This function is
  // innermost in the first stack only, so flat and cumulative are both 2003, and 2003 / 2011 is
  // 99.60%.
  EXPECT_THAT(top, ContainsRegex("2003 +99\\.60% +99\\.60% +2003 +99\\.60% +trace_syscall_enter"));
  // Innermost only in the write stack, so flat is 7, or 0.35%, but present in both, so cumulative
  // is 2003 + 7 = 2010. That is 99.95% of 2011, which pprof prints as 100%.
  EXPECT_THAT(top, ContainsRegex("7 +0\\.35% +100% +2010 +100% +do_syscall_64"));
}

}  // namespace
}  // namespace kestrix::pprof
