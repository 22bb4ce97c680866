/*
 * Checks the verdict and the plain text that DescribeReadiness makes from a list of scripts. The
 * cases run through one loop and compare the whole body: a summary line, then a line for each
 * script in the order given.
 */
#include "internal/server/ready.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrix::server {
namespace {

using metrics::ScriptReadiness;

// One row of the table; the name only labels a failure.
struct ReadyCase {
  std::string name;
  std::vector<ScriptReadiness> scripts;
  bool ready;
  std::string body;
};

TEST(Readiness, IsEveryScriptUpWithAllItsProbes) {
  const ScriptReadiness tcp{.name = "tcp", .up = true, .probesAttached = 3};
  // Three probes are left out but only two are named, so the list has to end in an ellipsis.
  const ScriptReadiness half{.name = "bio",
                             .up = true,
                             .probesAttached = 2,
                             .probesSkipped = 3,
                             .skippedProbes = {"kprobe:a", "kprobe:b"}};
  const ScriptReadiness down{.name = "dns",
                             .up = false,
                             .restarts = 2,
                             .lastError = "exit status 1: dns.bt:4:1-6: ERROR: syntax error"};
  // Restarted and up again with its probe attached. An earlier error is reported but does not make
  // the script unready.
  const ScriptReadiness back{
      .name = "udp", .up = true, .probesAttached = 1, .restarts = 1, .lastError = "exit status 3"};
  // Readiness needs at least one script: 0 of 0 is not ready, although no script fails. A script
  // that is up but has probes left out does not count either, which gives 1 of 2.
  const std::vector<ReadyCase> cases = {
      {"every script up",
       {tcp, back},
       true,
       "kestrix is ready: 2 of 2 scripts serve with every probe attached.\n"
       "tcp: up, 3 probes attached, 0 left out, 0 restarts\n"
       "udp: up, 1 probes attached, 0 left out, 1 restarts, last error: exit status 3\n"},
      {"probes left out",
       {half, tcp},
       false,
       "kestrix is not ready: 1 of 2 scripts serve with every probe attached.\n"
       "bio: up, 2 probes attached, 3 left out (kprobe:a, kprobe:b, ...), 0 restarts\n"
       "tcp: up, 3 probes attached, 0 left out, 0 restarts\n"},
      {"a script down",
       {down},
       false,
       "kestrix is not ready: 0 of 1 scripts serve with every probe attached.\n"
       "dns: down, 0 probes attached, 0 left out, 2 restarts, last error: exit status 1: "
       "dns.bt:4:1-6: ERROR: syntax error\n"},
      {"no scripts yet",
       {},
       false,
       "kestrix is not ready: 0 of 0 scripts serve with every probe attached.\n"},
      {"bytes that are not text",
       {{.name = "x", .up = false, .lastError = "bad \xff byte"}},
       false,
       "kestrix is not ready: 0 of 1 scripts serve with every probe attached.\n"
       "x: down, 0 probes attached, 0 left out, 0 restarts, last error: bad \xef\xbf\xbd byte\n"},
  };
  for (const ReadyCase& c : cases) {
    // Adds the name of the case to failures, as all cases share the two checks below.
    SCOPED_TRACE(c.name);
    const ReadinessAnswer answer = DescribeReadiness("kestrix", c.scripts);
    EXPECT_EQ(answer.ready, c.ready);
    EXPECT_EQ(answer.body, c.body);
  }
}

}  // namespace
}  // namespace kestrix::server
