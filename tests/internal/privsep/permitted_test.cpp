/*
 * Checks which paths a configuration opens up for reading, log writing, folder making and running.
 * PermittedBy turns the resolved settings, the web configuration's path and the list of files that
 * go with it into a Permitted, which is then asked about one path at a time. A reload builds a
 * second Permitted from the new settings and takes the log over from the first with KeepLogOf.
 */
#include "internal/privsep/permitted.hpp"

#include <gtest/gtest.h>

namespace kestrix::privsep {
namespace {

// The log path keeps its "//" and "/./" and one script path is relative, so the tests can tell
// matching by the configured spelling from matching by a tidied path.
config::Resolved Configured() {
  config::Resolved resolved;
  resolved.configPath = "/etc/kestrix/kestrix.yaml";
  resolved.scripts = {{.path = "/opt/scripts/a.bt"}, {.path = "relative/b.bt"}};
  resolved.common.Logging.LogPath = "/var/log//kestrix/./kestrix.log";
  return resolved;
}

TEST(Permitted, NamesOnlyWhatTheConfigurationNames) {
  const Permitted p = PermittedBy(Configured(), "/etc/kestrix/web.yml",
                                  {"/etc/kestrix/web.yml", "/etc/kestrix/tls.key"});
  // The four flags are the expected answers of MayRead, MayWriteLog, MayMakeFolder and MayRun for
  // the path.
  struct Case {
    const char* path;
    bool read, log, folder, run;
  };
  // Files match by their spelling: the tidy /var/log/kestrix/kestrix.log is refused although it
  // names the same file as the configured log. Folders match in tidy form, up through /var. A
  // rotation is the log path plus a number from 1 to 99 without leading zeros, so .1 and .99 pass
  // while .0, .01 and .100 do not.
  for (const Case& c : {
           Case{"/etc/kestrix/kestrix.yaml", true, false, false, false},
           Case{"/opt/scripts/a.bt", true, false, false, true},
           Case{"relative/b.bt", true, false, false, true},
           Case{"/etc/kestrix/web.yml", true, false, false, false},
           Case{"/etc/kestrix/tls.key", true, false, false, false},
           Case{"/var/log//kestrix/./kestrix.log", false, true, false, false},
           Case{"/var/log//kestrix/./kestrix.log.1", false, true, false, false},
           Case{"/var/log//kestrix/./kestrix.log.99", false, true, false, false},
           Case{"/var/log", false, false, true, false},
           Case{"/var/log/kestrix", false, false, true, false},
           // Nothing else: other files, other rotations, paths that only start alike.
           Case{"/etc/shadow", false, false, false, false},
           Case{"/opt/scripts/a.bt.bak", false, false, false, false},
           Case{"/var/log//kestrix/./kestrix.log.0", false, false, false, false},
           Case{"/var/log//kestrix/./kestrix.log.01", false, false, false, false},
           Case{"/var/log//kestrix/./kestrix.log.100", false, false, false, false},
           Case{"/var/log//kestrix/./kestrix.log.1/../../../etc/passwd", false, false, false,
                false},
           Case{"/var/log//kestrix/./kestrix.logx", false, false, false, false},
           Case{"/var", false, false, true, false},
           Case{"/etc", false, false, false, false},
           Case{"/var/log/kestrix/kestrix.log", false, false, false, false},
       }) {
    EXPECT_EQ(p.MayRead(c.path), c.read) << c.path;
    EXPECT_EQ(p.MayWriteLog(c.path), c.log) << c.path;
    EXPECT_EQ(p.MayMakeFolder(c.path), c.folder) << c.path;
    EXPECT_EQ(p.MayRun(c.path), c.run) << c.path;
  }
}

TEST(Permitted, AReloadMovesTheScriptsButNotTheLog) {
  const Permitted first = PermittedBy(Configured(), "", {});
  config::Resolved reloaded = Configured();
  reloaded.scripts = {{.path = "/opt/scripts/c.bt"}};
  reloaded.common.Logging.LogPath = "/etc/cron.d/evil";
  Permitted next = PermittedBy(reloaded, "", {});
  // Has to come after PermittedBy, which has just taken the log path from the reloaded settings.
  // The scripts stay those of the reload.
  next.KeepLogOf(first);
  EXPECT_TRUE(next.MayRun("/opt/scripts/c.bt"));
  EXPECT_FALSE(next.MayRun("/opt/scripts/a.bt"));
  EXPECT_TRUE(next.MayWriteLog("/var/log//kestrix/./kestrix.log"));
  EXPECT_FALSE(next.MayWriteLog("/etc/cron.d/evil"));
  // The folders go with the log: once the old log is kept, the new path's parent may not be made
  // either.
  EXPECT_FALSE(next.MayMakeFolder("/etc/cron.d"));
}

}  // namespace
}  // namespace kestrix::privsep
