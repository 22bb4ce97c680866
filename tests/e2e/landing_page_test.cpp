// The landing page as a real browser builds it: headless Chromium loads "/" and dumps the DOM.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <regex>

#include "e2e/harness.hpp"

namespace kestrix::e2e {
namespace {

// What headless chromium prints on its standard output; its chatter on standard error is dropped.
std::string Chromium(const TempDir& dir, const std::string& args) {
  return RunInShell(
             "(timeout 60 chromium --headless --no-sandbox --disable-gpu --disable-quic "
             "--no-first-run --disable-background-networking --disable-component-update "
             "--disable-sync --user-data-dir=" +
             ShellQuote(dir / "chromium") + " " + args + " 2>/dev/null)")
      .output;
}

TEST(LandingPage, ABrowserShowsTheTitleTheLinksAndTheVersion) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "no chromium";
  TempDir dir;
  int port = FreePort();
  WriteFile(dir / "script.bt", "// stands in for a script\n");
  WriteShellBpftrace(dir / "bpftrace.sh",
                     "echo '{\"type\": \"attached_probes\", \"data\": {\"probes\": 1}}'\n"
                     "exec sleep 300");
  WriteFile(dir / "kestrix.yaml", "port: " + std::to_string(port) + "\nmetricsPath: /stats\n" +
                                      "log:\n  log_path: " + (dir / "kestrix.log") + "\n");
  KestrixProcess kestrix({"-c", dir / "kestrix.yaml", "--bpftrace.path=" + (dir / "bpftrace.sh"),
                          "--script.path=" + (dir / "script.bt")},
                         dir.path());
  ASSERT_TRUE(WaitForHttp(port, "/healthz", 20s));

  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::string dom = Chromium(dir, "--dump-dom " + url);
  ASSERT_FALSE(dom.empty());
  EXPECT_NE(dom.find("<title>kestrix</title>"), std::string::npos) << dom;
  EXPECT_TRUE(std::regex_search(dom, std::regex("<h1[^>]*>kestrix</h1>"))) << dom;
  std::smatch links;
  ASSERT_TRUE(std::regex_search(
      dom, links,
      std::regex(
          "<a href=\"([^\"]*)\"[^>]*>([^<]*)</a>[^]*?<a href=\"([^\"]*)\"[^>]*>([^<]*)</a>")))
      << dom;
  EXPECT_EQ(links[1], "/stats");
  EXPECT_EQ(links[2], "Metrics");
  EXPECT_EQ(links[3], "/healthz");
  EXPECT_EQ(links[4], "Health Check");
  EXPECT_NE(dom.find("Version: 1.0.0"), std::string::npos) << dom;

  // The same page as a picture, for the eye (the README shows one).
  Chromium(dir, "--window-size=1000,700 --screenshot=" + (dir / "page.png") + " " + url);
  EXPECT_GT(fs::file_size(dir / "page.png"), 1000u);
}

}  // namespace
}  // namespace kestrix::e2e
