// The HTTP service of the running program: routes, methods, redirects, the icon, the landing
// page, rate limiting, and a stop while a scrape is still waiting for bpftrace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <thread>

#include "e2e/harness.hpp"

namespace kestrix::e2e {
namespace {

// A stand-in bpftrace that reports its probes, ignores SIGUSR1 (so a scrape waits for lines
// that never come) and otherwise sleeps.
constexpr const char* kSilentBpftrace =
    "trap '' USR1\n"
    "echo '{\"type\": \"attached_probes\", \"data\": {\"probes\": 1}}'\n"
    "exec sleep 300";

class Http : public ::testing::Test {
 protected:
  // configExtra is appended after the indented log_path line, so it has to begin with a top-level
  // key unless it is meant to extend the log section.
  void Start(std::vector<std::string> extra = {}, const std::string& configExtra = "") {
    port_ = FreePort();
    WriteFile(dir_ / "script.bt", "// stands in for a script\n");
    WriteShellBpftrace(dir_ / "bpftrace.sh", kSilentBpftrace);
    WriteFile(dir_ / "kestrix.yaml", "port: " + std::to_string(port_) + "\n" +
                                         "log:\n  log_path: " + (dir_ / "kestrix.log") + "\n" +
                                         configExtra);
    std::vector<std::string> args = {"-c", dir_ / "kestrix.yaml",
                                     "--bpftrace.path=" + (dir_ / "bpftrace.sh"),
                                     "--script.path=" + (dir_ / "script.bt")};
    args.insert(args.end(), extra.begin(), extra.end());
    // A test may call Start more than once in the same directory; removing the old log first means
    // Log() holds lines of the latest run only.
    std::filesystem::remove(dir_ / "kestrix.log");
    kestrix_ = std::make_unique<KestrixProcess>(args, dir_.path());
    ASSERT_TRUE(WaitForHttp(port_, "/healthz", 20s)) << kestrix_->Stderr();
  }

  // Gives an empty optional when there is no reply, so callers assert on the result before they
  // read it.
  std::optional<HttpReply> Request(const std::string& method, const std::string& target) {
    return HttpRequest(port_, method, target);
  }

  std::string Log() const { return ReadFile(dir_ / "kestrix.log"); }

  TempDir dir_;
  int port_ = 0;
  // Declared after dir_ and so destroyed before it: the process object goes while the directory
  // holding its files still exists.
  std::unique_ptr<KestrixProcess> kestrix_;
};

TEST_F(Http, RoutesAnswerAsTheyShould) {
  Start();
  for (const char* method : {"GET", "HEAD", "POST"}) {
    SCOPED_TRACE(method);
    auto res = Request(method, "/healthz");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->Header("Content-Type"), "application/json");
    EXPECT_EQ(res->body,
              std::string(method) == "HEAD"
                  ? ""
                  : "{\"status\":\"ok\",\"message\":\"kestrix is running normally.\"}\n");
  }

  auto icon = Request("GET", "/favicon.ico?x=1");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->status, 200);
  EXPECT_EQ(icon->Header("Content-Type"), "image/x-icon");
  ASSERT_EQ(icon->body.size(), 4286u);
  // The length is passed explicitly because the bytes contain NULs; without it the string would
  // end at the first one and be empty.
  EXPECT_EQ(icon->body.substr(0, 6), std::string("\0\0\1\0\1\0", 6));

  for (const char* target : {"/", "/?from=test"}) {
    auto page = Request("GET", target);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->Header("Content-Type"), "text/html; charset=UTF-8");
    EXPECT_NE(page->body.find("<title>kestrix</title>"), std::string::npos);
  }

  // Paths match exactly: a trailing slash or a further segment makes an unknown path, whereas a
  // query, as in "/?from=test" above, plays no part in the match.
  for (const char* target : {"/index.html", "/healthz/", "/metrics/x", "/robots.txt"}) {
    SCOPED_TRACE(target);
    auto res = Request("GET", target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, "404 page not found\n");
    EXPECT_EQ(res->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res->Header("X-Content-Type-Options"), "nosniff");
  }

  // A path that is not in its simplest form is redirected to the cleaned one rather than served: a
  // doubled slash collapses, and "/metrics/.." cancels out, which leaves "/healthz" for both.
  for (const char* target : {"//healthz", "/metrics/../healthz"}) {
    auto res = Request("GET", target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 301);
    EXPECT_EQ(res->Header("Location"), "/healthz");
  }
  auto withQuery = Request("GET", "//healthz?a=1");
  ASSERT_TRUE(withQuery);
  EXPECT_EQ(withQuery->Header("Location"), "/healthz?a=1");
}

TEST_F(Http, SigtermWhileAScrapeWaitsStopsWithinAboutASecond) {
  Start({"--var.defs=never_printed"});
  // The client's 30s limit outlasts the 5s allowed for the exit below, so the scrape does not end
  // the wait by giving up first.
  std::thread scrape([this] { (void)HttpRequest(port_, "GET", "/metrics", {}, 30s); });
  ASSERT_TRUE(WaitForFile(dir_ / "kestrix.log", "Runing  kestrix", 5s));
  std::this_thread::sleep_for(300ms);  // the scrape is now waiting for bpftrace's lines

  auto began = std::chrono::steady_clock::now();
  kestrix_->Signal(SIGTERM);
  std::optional<int> status = kestrix_->WaitExit(5s);
  auto took = std::chrono::steady_clock::now() - began;
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable would terminate the whole test program.
  scrape.join();

  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_LT(took, 2s);
  // The pending scrape cannot finish, so the shutdown has to run into its own time limit and still
  // go on to a normal exit with status 0.
  EXPECT_NE(Log().find("Server shutdown timed out"), std::string::npos) << Log();
  EXPECT_NE(Log().find("Exit exporter server completed"), std::string::npos);
}

TEST_F(Http, RateLimitingIsOffByDefault) {
  // A size alone must not switch the limiter on; that takes --use_ratelimit.
  Start({"--rate_limit_size=1"});
  for (int i = 0; i < 150; ++i) {
    auto res = Request("GET", "/healthz");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << "request " << i;
  }
  std::vector<std::string> threads = ThreadNames(kestrix_->ServingPid());
  // Guards the count below, which would also be 0 if no thread names could be read.
  EXPECT_FALSE(threads.empty());
  EXPECT_EQ(std::count(threads.begin(), threads.end(), "ratelimit"), 0);
}

TEST_F(Http, RateLimitAnswers429UntilTheBucketRefills) {
  Start({"--use_ratelimit", "--rate_limit_size=1", "--rate_limit_interval=1s"});
  std::vector<std::string> threads = ThreadNames(kestrix_->ServingPid());
  EXPECT_EQ(std::count(threads.begin(), threads.end(), "ratelimit"), 1);
  // The bucket started with one token, which the readiness check above may have taken.
  std::this_thread::sleep_for(1100ms);
  // Both requests go out before anything is checked, to keep them well inside one 1s interval: the
  // first takes the only token and the second finds none.
  auto first = Request("GET", "/healthz");
  auto second = Request("GET", "/healthz");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(second->status, 429);
  EXPECT_EQ(second->Header("Content-Type"), "text/html");
  EXPECT_EQ(second->body, "rate limited");

  std::this_thread::sleep_for(1100ms);
  auto later = Request("GET", "/healthz");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 200);
}

TEST_F(Http, BadRateLimitSettingsAreLoggedAndLimitNothing) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  for (const Case& c : {Case{{"--use_ratelimit", "--rate_limit_size=0"},
                             "ratelimit middleware init error: limit must be greater than zero"},
                        Case{{"--use_ratelimit", "--rate_limit_interval=0s"},
                             "ratelimit middleware init error: invalid limit"},
                        Case{{"--use_ratelimit", "--rate_limit_size=0", "--rate_limit_interval=0s"},
                             "ratelimit middleware init error: limit must be greater than zero"}}) {
    SCOPED_TRACE(c.error);
    // Without this, the assignment in Start would destroy the previous process object only after
    // the new one had been built, so the two would overlap. On the first pass there is nothing to
    // reset.
    kestrix_.reset();
    Start(c.args);
    std::string log = Log();
    // Needed for the uniqueness check that follows: with no match at all, find and rfind would
    // both give npos and compare equal.
    EXPECT_NE(log.find(c.error), std::string::npos) << log;
    // Only one reason is given, the size's first.
    EXPECT_EQ(log.find("ratelimit middleware init error"),
              log.rfind("ratelimit middleware init error"));
    // A rejected setting leaves requests unlimited instead of refusing them.
    for (int i = 0; i < 150; ++i) {
      auto res = Request("GET", "/healthz");
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, 200) << "request " << i;
    }
  }
}

TEST_F(Http, AfterSetUpOnlyTheLogFileGetsTheLevelledLines) {
  Start();
  std::string err = kestrix_->Stderr();
  // Early lines on standard error, then nothing of the levelled logger once logging is set up.
  EXPECT_NE(err.find("level=info msg=\"Setting up logging...\"\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("Loading BPFTrace configuration"), std::string::npos) << err;
  EXPECT_EQ(err.find("Setup completed successfully"), std::string::npos) << err;
  EXPECT_NE(err.find("starting `"), std::string::npos) << err;

  std::string log = Log();
  EXPECT_EQ(log.find("Setting up logging..."), std::string::npos);
  // The same texts that must be missing from standard error are looked for here, now in the log
  // file's own format. The last one stops before the port, which differs from run to run.
  for (const char* text :
       {"]:  Loading BPFTrace configuration from ", "]:  Setup completed successfully\n",
        "]:  Server is running on 127.0.0.1:"}) {
    EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
  }
  EXPECT_TRUE(log.starts_with("[INFO] ")) << log;
}

}  // namespace
}  // namespace kestrix::e2e
