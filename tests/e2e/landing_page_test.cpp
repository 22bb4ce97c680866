// The landing page as a real browser builds it: headless Chromium loads "/" and dumps the DOM;
// with the real bpftrace, the scripts it shows, their variables and histograms, redrawn by the
// page's own script from "/-/scripts", behind basic auth too; and nothing it loads comes from
// another server.
#include <fmt/format.h>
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
                     "trap '' USR1\nexec sleep 300");  // the page's scrape waits, unanswered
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

// Three scripts of tracepoints and intervals; "lat" draws a histogram.
constexpr const char* kHistScript =
    "interval:ms:50 { @ticks = count(); @lat = hist(nsecs % 5000); }\n";
constexpr const char* kMapScript =
    "tracepoint:syscalls:sys_enter_getppid { @calls[comm] = count(); }\n";
constexpr const char* kGaugeScript = "interval:ms:100 { @level = 42; }\n";
constexpr const char* kPageUser = "operator";
constexpr const char* kPagePassword = "s3cret page";
// The cheapest bcrypt cost: the page's requests are checked like any other.
constexpr int kPageBcryptCost = 4;

class ScriptsPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "no chromium";
    if (!RealBpftraceUsable()) GTEST_SKIP() << "bpftrace cannot attach on this machine";
    port_ = FreePort();
  }

  // Starts kestrix on the scripts, with `webConfig` as its web configuration when given; waits
  // until every script serves.
  void Start(const std::vector<std::pair<std::string, std::string>>& scripts,
             const std::string& webConfig = "") {
    std::string yaml = fmt::format("address: 127.0.0.1\nport: {}\nlog:\n  log_path: {}\nscripts:\n",
                                   port_, dir_ / "kestrix.log");
    for (const auto& [name, text] : scripts) {
      yaml += fmt::format("  - path: {}\n", dir_.Write(name + ".bt", text));
    }
    WriteFile(dir_ / "kestrix.yaml", yaml);
    std::vector<std::string> args = {"-c", dir_ / "kestrix.yaml", "--web.enable-exporter-metrics"};
    if (!webConfig.empty()) {
      args.push_back("--web.config.file=" + dir_.Write("web.yaml", webConfig));
      auth_ = {{"Authorization", "Basic " + Base64(std::string(kPageUser) + ":" + kPagePassword)}};
    }
    kestrix_ = std::make_unique<KestrixProcess>(args, dir_.path());
    ASSERT_TRUE(PollUntil(60s, [&] {
      std::optional<HttpReply> ready = HttpRequest(port_, "GET", "/-/ready", auth_, 2s);
      return (ready && ready->status == 200) || !kestrix_->Running();
    }));
    ASSERT_TRUE(kestrix_->Running()) << kestrix_->Stderr();
  }

  // The page as Chromium has built it after five seconds of virtual time, every host but the
  // loopback unknown to it.
  std::string Dom(const std::string& userInfo = "") {
    return Chromium(dir_,
                    "--virtual-time-budget=5000 "
                    "--host-resolver-rules=\"MAP * ~NOTFOUND, EXCLUDE 127.0.0.1\" "
                    "--dump-dom " +
                        Url(userInfo));
  }

  std::string Url(const std::string& userInfo = "") const {
    return fmt::format("http://{}127.0.0.1:{}/", userInfo, port_);
  }

  static std::string Base64(const std::string& text) {
    return RunInShell("printf %s " + ShellQuote(text) + " | base64 -w0").output;
  }

  TempDir dir_;
  int port_ = 0;
  std::vector<std::pair<std::string, std::string>> auth_;
  std::unique_ptr<KestrixProcess> kestrix_;
};

// How many times the page's own script has redrawn the scripts (0: never).
int Refreshed(const std::string& dom) {
  std::smatch m;
  if (!std::regex_search(dom, m, std::regex("id=\"scripts\"[^>]*data-refreshed=\"([0-9]+)\"")) &&
      !std::regex_search(dom, m, std::regex("data-refreshed=\"([0-9]+)\"[^>]*id=\"scripts\""))) {
    return 0;
  }
  return std::stoi(m[1]);
}

TEST_F(ScriptsPage, ABrowserShowsEachScriptItsVariablesAndTheHistogramsBars) {
  Start({{"ticking", kHistScript}, {"calling", kMapScript}, {"level", kGaugeScript}});
  // Let the histogram fill a few buckets.
  std::this_thread::sleep_for(500ms);

  const std::string dom = Dom();
  ASSERT_FALSE(dom.empty());
  EXPECT_GE(Refreshed(dom), 1) << dom;
  EXPECT_NE(dom.find("<title>kestrix</title>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("Version: 1.0.0"), std::string::npos) << dom;
  for (const char* script : {"ticking", "calling", "level"}) {
    EXPECT_TRUE(std::regex_search(
        dom, std::regex(fmt::format("<tr data-script=\"{}\"><td class=\"name\">{}</td>"
                                    "<td class=\"state up\">up</td><td>1</td><td>0</td>",
                                    script, script))))
        << script << "\n"
        << dom;
  }
  for (const char* variable :
       {"ticks</td><td>counter</td><td class=\"metric\">bpftrace_ticking_ticks",
        "lat</td><td>hist</td><td class=\"metric\">bpftrace_ticking_lat",
        "calls</td><td>countermap</td><td class=\"metric\">bpftrace_calling_calls"
        "</td><td>key</td>",
        "level</td><td>gauge</td><td class=\"metric\">bpftrace_level_level"}) {
    EXPECT_NE(dom.find(std::string("<td class=\"variable\">@") + variable), std::string::npos)
        << variable << "\n"
        << dom;
  }
  // The histogram's bars: one per bucket and one above them, the tallest full width.
  std::smatch hist;
  ASSERT_TRUE(std::regex_search(
      dom, hist, std::regex("<div class=\"histogram\" data-variable=\"lat\">([^]*?)</div></div>")))
      << dom;
  const std::string bars = hist[1];
  const std::regex bar("<div class=\"bar\">");
  EXPECT_GE(
      std::distance(std::sregex_iterator(bars.begin(), bars.end(), bar), std::sregex_iterator()), 3)
      << bars;
  EXPECT_NE(bars.find("width: 100%"), std::string::npos) << bars;
  // kestrix's own metrics are on: the probes' share of a CPU is known.
  EXPECT_TRUE(std::regex_search(dom, std::regex("<td class=\"cpu\">[0-9]+\\.[0-9]{2} %</td>")))
      << dom;

  // Nothing the page loads comes from elsewhere: every address in it is on this server.
  std::optional<HttpReply> page = HttpRequest(port_, "GET", "/", {}, 30s);
  ASSERT_TRUE(page && page->status == 200);
  EXPECT_EQ(page->body.find("://"), std::string::npos) << page->body;
  EXPECT_EQ(page->body.find("url("), std::string::npos);
  EXPECT_EQ(page->body.find("@import"), std::string::npos);
  const std::regex address("(?:src|href|data-source)=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(page->body.begin(), page->body.end(), address);
       it != std::sregex_iterator(); ++it) {
    const std::string target = (*it)[1];
    EXPECT_TRUE((target.starts_with("/") && !target.starts_with("//")) || target.starts_with("-/"))
        << target;
  }
  // The page's data, on the same server.
  std::optional<HttpReply> data = HttpRequest(port_, "GET", "/-/scripts", {}, 30s);
  ASSERT_TRUE(data && data->status == 200);
  EXPECT_NE(data->body.find("\"name\":\"ticking\""), std::string::npos) << data->body;

  // The same page as a picture, for the eye.
  Chromium(dir_, "--virtual-time-budget=3000 --window-size=1200,1400 --screenshot=" +
                     (dir_ / "scripts.png") + " " + Url());
  EXPECT_GT(fs::file_size(dir_ / "scripts.png"), 1000u);
}

TEST_F(ScriptsPage, BehindBasicAuthThePageStillLoadsItsData) {
  ShellOutcome hash =
      RunInShell("htpasswd -nbBC " + std::to_string(kPageBcryptCost) + " " +
                 ShellQuote(std::string(kPageUser)) + " " + ShellQuote(std::string(kPagePassword)));
  ASSERT_EQ(hash.exitCode, 0) << hash.output;
  const std::string bcrypt = hash.output.substr(hash.output.find(':') + 1,
                                                hash.output.find('\n') - hash.output.find(':') - 1);
  Start({{"ticking", kHistScript}},
        "basic_auth_users:\n  " + std::string(kPageUser) + ": " + bcrypt + "\n");

  // Without credentials neither the page nor its data answers.
  for (const char* path : {"/", "/-/scripts"}) {
    std::optional<HttpReply> refused = HttpRequest(port_, "GET", path, {}, 30s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401) << path;
  }
  const std::string dom = Dom(std::string(kPageUser) + ":" + "s3cret%20page@");
  EXPECT_GE(Refreshed(dom), 1) << dom;
  EXPECT_NE(dom.find("<p id=\"refresh-status\" class=\"refresh-status\"></p>"), std::string::npos)
      << dom;
  EXPECT_NE(dom.find("<tr data-script=\"ticking\">"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<div class=\"histogram\" data-variable=\"lat\">"), std::string::npos) << dom;
}

}  // namespace
}  // namespace kestrix::e2e
