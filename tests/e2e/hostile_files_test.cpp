// kestrix against what a local user with write access to its folders can put there, and against
// a flood of wrong passwords: a named pipe in place of the web configuration while it runs (the
// program keeps serving, stops on SIGTERM, and takes the real file back), named pipes as the
// certificate, the key, the web configuration, the log or the script at start-up, and as the
// configuration on a reload (a clear error, at once), and 32 clients with a wrong password beside
// a scraper whose login is remembered.
//
// bpftrace is stood in for by tests/fake_bpftrace.py, which answers every scrape with @hits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"
#include "support/base64.hpp"

namespace kestrix::e2e {
namespace {

constexpr const char* kUser = "prometheus";
constexpr const char* kPassword = "hostile-e2e-password";
// The usual cost of a real deployment, so that wrong passwords cost what they cost there.
constexpr int kRealBcryptCost = 10;
// The cheapest: the tests that only check who gets in.
constexpr int kCheapBcryptCost = 4;

constexpr auto kStartWait = 20s;
// Longer than the watcher's look at the files (a second) with room for a loaded machine.
constexpr auto kEditWait = 10s;
constexpr auto kExitWait = 5s;
constexpr auto kRequestWait = 2s;

// The flood: clients with a wrong password, and how long they keep at it.
constexpr int kAttackers = 32;
constexpr int kBaselineScrapes = 30;
constexpr int kScrapesUnderAttack = 60;
constexpr auto kScrapePause = 50ms;
// A scrape's median under the flood, loose enough for two loaded cores (it was 3 ms on two
// cores, against 16 ms and 118 ms at worst before checks were capped).
constexpr auto kMedianUnderAttack = 50ms;

std::string HitsScenario() {
  return "{\"type\": \"attached_probes\", \"data\": {\"probes\": 1}}\n"
         "@signal\n"
         "{\"type\": \"map\", \"data\": {\"@hits\": 4217}}\n";
}

using kestrix::testing::Base64;

HttpHeaders Credentials(const std::string& user, const std::string& password) {
  return {{"Authorization", "Basic " + Base64(user + ":" + password)}};
}

std::chrono::duration<double, std::milli> Median(
    std::vector<std::chrono::duration<double, std::milli>> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? std::chrono::duration<double, std::milli>(0) : v[v.size() / 2];
}

class HostileFiles : public ::testing::Test {
 protected:
  // The bcrypt hash of kPassword as htpasswd makes it, at `cost`.
  std::string Hash(int cost) {
    ShellOutcome made =
        RunInShell("htpasswd -nbBC " + std::to_string(cost) + " " + ShellQuote(std::string(kUser)) +
                   " " + ShellQuote(std::string(kPassword)));
    size_t colon = made.output.find(':');
    EXPECT_EQ(made.exitCode, 0) << made.output;
    if (colon == std::string::npos) return "";
    return made.output.substr(colon + 1, made.output.find('\n') - colon - 1);
  }

  std::string UsersSection(int cost) {
    return "basic_auth_users:\n  " + std::string(kUser) + ": " + Hash(cost) + "\n";
  }

  // A self-signed certificate and its key as pki/server.crt and pki/server.key.
  void MakeCertificate() {
    fs::create_directories(dir_ / "pki");
    ShellOutcome made = RunInShell(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj /CN=127.0.0.1 -keyout " +
        ShellQuote(dir_ / "pki/server.key") + " -out " + ShellQuote(dir_ / "pki/server.crt"));
    ASSERT_EQ(made.exitCode, 0) << made.output;
  }

  // Starts kestrix with web.yml (when `web` is given) and the log at `logPath` (kestrix.log in
  // the folder when empty), without waiting.
  void Launch(const std::optional<std::string>& web, const std::string& logPath = "") {
    port_ = FreePort();
    WriteFile(dir_ / "script.bt", HitsScenario());
    WriteFile(dir_ / "kestrix.yaml", "address: 127.0.0.1\nport: " + std::to_string(port_) +
                                         "\nlog:\n  level: info\n  log_path: " +
                                         (logPath.empty() ? dir_ / "kestrix.log" : logPath) + "\n");
    std::vector<std::string> args = {"-c",
                                     dir_ / "kestrix.yaml",
                                     "--bpftrace.path=" + FakeBpftrace().string(),
                                     "--script.path=" + (dir_ / "script.bt"),
                                     "--var.defs=hits:counter",
                                     "--web.config.file=" + web_.string()};
    if (web) WriteFile(web_, *web);
    kestrix_ = std::make_unique<KestrixProcess>(args, dir_.path());
  }

  // Writes `text` aside and renames it over web.yml, as an editor does.
  void PutWebConfig(const std::string& text) {
    WriteFile(dir_ / "web.yml.next", text);
    fs::rename(dir_ / "web.yml.next", web_);
  }

  static void PutFifo(const fs::path& path) {
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  }

  std::optional<HttpReply> Get(const std::string& target, const std::string& password,
                               std::chrono::milliseconds wait = kRequestWait) {
    return HttpRequest(port_, "GET", target, Credentials(kUser, password), wait);
  }

  std::string Log() const { return ReadFile(dir_ / "kestrix.log"); }

  TempDir dir_;
  fs::path web_ = dir_ / "web.yml";
  int port_ = 0;
  std::unique_ptr<KestrixProcess> kestrix_;
};

TEST_F(HostileFiles, ANamedPipeInPlaceOfTheWebConfigurationWedgesNothing) {
  const std::string users = UsersSection(kCheapBcryptCost);
  Launch(users + "http_server_config:\n  headers:\n    X-Frame-Options: deny\n");
  std::optional<HttpReply> first;
  ASSERT_TRUE(PollUntil(kStartWait, [&] {
    first = Get("/healthz", kPassword);
    return first.has_value();
  })) << kestrix_->Stderr();
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->Header("X-Frame-Options"), "deny");

  // The file moved aside and a named pipe, which no one writes to, made in its place.
  fs::rename(web_, dir_ / "web.yml.real");
  ASSERT_NO_FATAL_FAILURE(PutFifo(web_));
  ASSERT_TRUE(WaitForFile(dir_ / "kestrix.log",
                          "Failed to reload web config file, keeping the last good one: open " +
                              web_.string() + ": is a named pipe, not a regular file",
                          kEditWait))
      << Log();
  // Every new connection is served, with the last good configuration.
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    std::optional<HttpReply> served = Get("/healthz", kPassword);
    ASSERT_TRUE(served) << "no reply within " << kRequestWait.count() << " ms";
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(served->Header("X-Frame-Options"), "deny");
    std::optional<HttpReply> refused = Get("/healthz", "wrong");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
  }

  // The real file back, edited meanwhile, is taken up.
  PutWebConfig(users + "http_server_config:\n  headers:\n    X-Frame-Options: sameorigin\n");
  EXPECT_TRUE(PollUntil(kEditWait, [&] {
    std::optional<HttpReply> served = Get("/healthz", kPassword);
    return served && served->Header("X-Frame-Options") == "sameorigin";
  })) << Log();
  EXPECT_NE(Log().find("Reloaded web config file " + web_.string()), std::string::npos) << Log();

  // And the pipe once more, just before the stop: SIGTERM still ends kestrix at once.
  ASSERT_NO_FATAL_FAILURE(PutFifo(web_));
  std::this_thread::sleep_for(1500ms);  // past the watcher's next look
  kestrix_->Signal(SIGTERM);
  std::optional<int> status = kestrix_->WaitExit(kExitWait);
  ASSERT_TRUE(status) << "still running " << kExitWait.count() << " ms after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << kestrix_->Stderr();
}

// A file at start-up that is no file to read: a named pipe (no one writes to it), where the web
// configuration, a file it names, or the log should be.
struct PipeAtStart {
  const char* name;
  const char* pipe;  // under the test's folder
  const char* web;   // web.yml's text; none: web.yml is the pipe
  const char* why;   // what standard error says after the pipe's path
};

void PrintTo(const PipeAtStart& c, std::ostream* os) { *os << c.name; }

class PipeAtStartUp : public HostileFiles, public ::testing::WithParamInterface<PipeAtStart> {};

TEST_P(PipeAtStartUp, EndsWithStatus1AtOnceAndSaysWhy) {
  const PipeAtStart& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(MakeCertificate());
  const fs::path pipe = dir_ / c.pipe;
  const bool logIsPipe = std::string_view(c.pipe) == "kestrix.log";
  std::optional<std::string> web;
  if (c.web != nullptr) web = c.web;
  ASSERT_NO_FATAL_FAILURE(PutFifo(pipe));
  const auto started = std::chrono::steady_clock::now();
  Launch(web, logIsPipe ? pipe.string() : "");
  std::optional<int> status = kestrix_->WaitExit(kExitWait);
  ASSERT_TRUE(status) << "still running " << kExitWait.count() << " ms after the start";
  EXPECT_LT(std::chrono::steady_clock::now() - started, kExitWait);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  const std::string err = kestrix_->Stderr();
  EXPECT_NE(err.find(pipe.string() + ": " + c.why), std::string::npos) << err;
  EXPECT_EQ(kestrix_->Stdout().find("Listening and serving"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Files, PipeAtStartUp,
    ::testing::Values(
        PipeAtStart{"WebConfiguration", "web.yml", nullptr, "is a named pipe, not a regular file"},
        PipeAtStart{"Certificate", "pki/pipe.crt",
                    "tls_server_config:\n  cert_file: pki/pipe.crt\n  key_file: pki/server.key\n",
                    "is a named pipe, not a regular file"},
        PipeAtStart{"Key", "pki/pipe.key",
                    "tls_server_config:\n  cert_file: pki/server.crt\n  key_file: pki/pipe.key\n",
                    "is a named pipe, not a regular file"},
        PipeAtStart{"ClientCa", "pki/pipe-ca.crt",
                    "tls_server_config:\n  cert_file: pki/server.crt\n  key_file: pki/server.key\n"
                    "  client_auth_type: RequireAndVerifyClientCert\n"
                    "  client_ca_file: pki/pipe-ca.crt\n",
                    "is a named pipe, not a regular file"},
        PipeAtStart{"Log", "kestrix.log", "",
                    "is a named pipe, not a regular file or a character device"}),
    [](const auto& info) { return std::string(info.param.name); });

// The configuration file and the script are read on a reload and at start-up: a named pipe in
// their place is refused at once, the last good configuration kept, and the stop never waits.
TEST_F(HostileFiles, ANamedPipeAsTheConfigurationOrTheScriptWedgesNothing) {
  Launch(std::string(""));
  ASSERT_TRUE(WaitForHttp(port_, "/healthz", kStartWait)) << kestrix_->Stderr();
  const fs::path config = dir_ / "kestrix.yaml";
  ASSERT_NO_FATAL_FAILURE(PutFifo(config));
  kestrix_->Signal(SIGHUP);
  ASSERT_TRUE(WaitForFile(dir_ / "kestrix.log",
                          "Failed to reload the configuration, keeping the last good one: open " +
                              config.string() + ": is a named pipe, not a regular file",
                          kEditWait))
      << Log();
  std::optional<HttpReply> served = HttpRequest(port_, "GET", "/metrics", {}, kRequestWait);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_NE(served->body.find("bpftrace_script_hits"), std::string::npos) << served->body;
  kestrix_->Signal(SIGTERM);
  std::optional<int> status = kestrix_->WaitExit(kExitWait);
  ASSERT_TRUE(status) << "still running " << kExitWait.count() << " ms after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << kestrix_->Stderr();

  // A named pipe as the script: refused at the start, which ends at once.
  const fs::path script = dir_ / "pipe.bt";
  ASSERT_NO_FATAL_FAILURE(PutFifo(script));
  WriteFile(dir_ / "start.yaml", "port: " + std::to_string(FreePort()) +
                                     "\nlog:\n  log_path: " + (dir_ / "start.log") + "\n");
  KestrixProcess refused({"-c", dir_ / "start.yaml", "--bpftrace.path=" + FakeBpftrace().string(),
                          "--script.path=" + script.string(), "--var.defs=hits:counter"},
                         dir_.path());
  status = refused.WaitExit(kExitWait);
  ASSERT_TRUE(status) << "still running " << kExitWait.count() << " ms after the start";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_NE(refused.Stderr().find(script.string() + ": is a named pipe, not a regular file"),
            std::string::npos)
      << refused.Stderr();
}

TEST_F(HostileFiles, ADeviceServesAsTheLog) {
  Launch("", "/dev/null");
  std::optional<HttpReply> up = WaitForHttp(port_, "/healthz", kStartWait);
  ASSERT_TRUE(up) << kestrix_->Stderr();
  EXPECT_EQ(up->status, 200);
  EXPECT_EQ(kestrix_->Stderr().find("Failed to write to log"), std::string::npos)
      << kestrix_->Stderr();
}

// 32 clients keep sending a wrong password as fast as they are answered, while a scraper whose
// login was checked once keeps scraping: bcrypt runs one check at a time, the clients beyond it
// are told 429, and the scraper never waits for a check.
TEST_F(HostileFiles, WrongPasswordsFromManyClientsLeaveARememberedScraperItsPace) {
  Launch(UsersSection(kRealBcryptCost));
  ASSERT_TRUE(PollUntil(kStartWait, [&] {
    std::optional<HttpReply> up = Get("/metrics", kPassword, 10s);
    return up && up->status == 200;  // the one check of the right password, remembered from now
  })) << kestrix_->Stderr();

  using Millis = std::chrono::duration<double, std::milli>;
  auto scrape = [&](int count, std::vector<Millis>& times, int& failed) {
    for (int i = 0; i < count; ++i) {
      const auto start = std::chrono::steady_clock::now();
      std::optional<HttpReply> r = Get("/metrics", kPassword, 10s);
      times.push_back(std::chrono::steady_clock::now() - start);
      if (!r || r->status != 200 ||
          r->body.find("bpftrace_script_hits 4217") == std::string::npos) {
        ++failed;
      }
      std::this_thread::sleep_for(kScrapePause);
    }
  };
  std::vector<Millis> baseline;
  int baselineFailed = 0;
  scrape(kBaselineScrapes, baseline, baselineFailed);
  ASSERT_EQ(baselineFailed, 0);

  std::atomic<bool> stop{false};
  std::atomic<int> unauthorized{0};
  std::atomic<int> busy{0};
  std::atomic<int> other{0};
  std::vector<std::thread> attackers;
  for (int i = 0; i < kAttackers; ++i) {
    attackers.emplace_back([&] {
      while (!stop.load()) {
        std::optional<HttpReply> r = Get("/metrics", "not-the-password", 10s);
        if (r && r->status == 401) {
          ++unauthorized;
        } else if (r && r->status == 429) {
          ++busy;
        } else {
          ++other;
        }
      }
    });
  }
  std::this_thread::sleep_for(1s);  // the flood in full swing
  std::vector<Millis> underAttack;
  int failed = 0;
  scrape(kScrapesUnderAttack, underAttack, failed);
  stop = true;
  for (std::thread& t : attackers) t.join();

  const Millis before = Median(baseline);
  const Millis during = Median(underAttack);
  std::printf(
      "scrape median %.2f ms alone, %.2f ms beside %d clients with a wrong password "
      "(%d answered 401, %d answered 429, %d otherwise)\n",
      before.count(), during.count(), kAttackers, unauthorized.load(), busy.load(), other.load());
  EXPECT_EQ(failed, 0) << "a scrape with the remembered login failed under the flood";
  EXPECT_GT(unauthorized.load(), 0) << "no wrong password was checked at all";
  EXPECT_GT(busy.load(), 0) << "the checks were never capped";
  EXPECT_EQ(other.load(), 0);
  if (!kSanitized) {
    EXPECT_LT(during, kMedianUnderAttack);
  }
  EXPECT_TRUE(kestrix_->Running());
}

}  // namespace
}  // namespace kestrix::e2e
