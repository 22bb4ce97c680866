// kestrix exposed as its web configuration asks, seen from outside as its users see it: the real
// Prometheus scraping over TLS (with a password, then with a client certificate), curl and
// openssl s_client against the running program, edits made on disk while it runs, and starts
// with a web configuration that does not load.
//
// Each test makes its own certificates with the openssl command (a CA, a server certificate for
// 127.0.0.1 and localhost, a client certificate) and its bcrypt hash with htpasswd, so nothing
// secret lives in the tree. bpftrace is stood in for by tests/fake_bpftrace.py, which gives @hits
// the same value at every scrape, so that what Prometheus stored can be compared exactly.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string_view>
#include <thread>

#include "e2e/harness.hpp"

namespace kestrix::e2e {
namespace {

// What the stand-in bpftrace answers every scrape with, and the series kestrix serves for it.
constexpr int kHits = 4217;
constexpr const char* kHitsSeries = "bpftrace_script_hits";

constexpr const char* kUser = "prometheus";
constexpr const char* kPassword = "tls-e2e-password";
// The cheapest bcrypt cost: these tests check who gets in, not what a check costs.
constexpr int kBcryptCost = 4;

// Headers the web configuration asks for, as they must come back on every reply.
constexpr const char* kFrameOptions = "deny";
constexpr const char* kTransportSecurity = "max-age=31536000";
constexpr const char* kHeadersSection =
    "http_server_config:\n"
    "  headers:\n"
    "    X-Frame-Options: deny\n"
    "    Strict-Transport-Security: max-age=31536000\n";
constexpr const char* kClientCertificates =
    "  client_auth_type: RequireAndVerifyClientCert\n"
    "  client_ca_file: pki/ca.crt\n";

// Lets the client offer TLS 1.0 and 1.1 at all: without it OpenSSL's own policy on this machine
// refuses them before kestrix has a say.
constexpr const char* kAnyCipher = "DEFAULT:@SECLEVEL=0";

constexpr const char* kServerExtensions =
    "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n";
constexpr const char* kClientExtensions = "extendedKeyUsage=clientAuth\n";

// Bounds on every wait, so that a hang fails the test instead of stalling it.
constexpr auto kStartWait = 20s;
constexpr auto kExitWait = 10s;
constexpr auto kLogWait = 5s;
// How long a request that must get no reply is given to get one.
constexpr auto kNoReplyWait = 5s;
constexpr int kCommandSeconds = 10;
constexpr int kQueryTries = 100;
constexpr auto kQueryPause = 200ms;

// The stand-in bpftrace's scenario: the probes it reports, then its answer to every scrape.
std::string HitsScenario() {
  return "{\"type\": \"attached_probes\", \"data\": {\"probes\": 1}}\n"
         "@signal\n"
         "{\"type\": \"map\", \"data\": {\"@hits\": " +
         std::to_string(kHits) + "}}\n";
}

// The line a text exposition carries for @hits.
std::string HitsLine() {
  return "\n" + std::string(kHitsSeries) + " " + std::to_string(kHits) + "\n";
}

// The bcrypt hash of `password` as htpasswd makes it, or empty when htpasswd fails.
std::string BcryptHashOf(const std::string& user, const std::string& password) {
  ShellOutcome made = RunInShell("htpasswd -nbBC " + std::to_string(kBcryptCost) + " " +
                                 ShellQuote(user) + " " + ShellQuote(password));
  // "user:hash", then an empty line.
  size_t colon = made.output.find(':');
  if (made.exitCode != 0 || colon == std::string::npos) return "";
  return made.output.substr(colon + 1, made.output.find('\n') - colon - 1);
}

struct CurlReply {
  int exitCode = -1;
  int status = 0;                              // 0: no HTTP reply came
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string messages;  // curl's own, for failure reports
};

// Reads the header block curl wrote with -D: the status line, then "Name: value" lines.
void ParseCurlHeaders(const std::string& text, CurlReply& reply) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("HTTP/")) {
      size_t space = line.find(' ');
      if (space != std::string::npos) reply.status = std::stoi(line.substr(space + 1));
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t value = line.find_first_not_of(' ', colon + 1);
    reply.headers[name] = value == std::string::npos ? "" : line.substr(value);
  }
}

// kestrix on the stand-in bpftrace, with a web configuration (or none), and the certificates
// and the hash it is given.
class TlsKestrix : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeCertificates());
    hash_ = BcryptHashOf(kUser, kPassword);
    ASSERT_NE(hash_, "") << "htpasswd (apache2-utils, scripts/install-deps) made no hash";
  }

  // pki/: a CA; server.crt for 127.0.0.1 and localhost (subject "kestrix-first") and client.crt,
  // both signed by it; stranger.crt, signed by itself only.
  void MakeCertificates() {
    fs::create_directories(pki());
    ASSERT_NO_FATAL_FAILURE(
        Openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                "-days 2 -subj '/CN=kestrix test CA' -keyout " +
                ShellQuote(pki() / "ca.key") + " -out " + ShellQuote(pki() / "ca.crt")));
    ASSERT_NO_FATAL_FAILURE(MakeSigned("server", "kestrix-first", kServerExtensions));
    ASSERT_NO_FATAL_FAILURE(MakeSigned("client", "prometheus", kClientExtensions));
    ASSERT_NO_FATAL_FAILURE(Openssl(
        "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-days 2 -subj '/CN=stranger' -keyout " +
        ShellQuote(pki() / "stranger.key") + " -out " + ShellQuote(pki() / "stranger.crt")));
  }

  // pki/NAME.key and pki/NAME.crt, the certificate signed by the CA.
  void MakeSigned(const std::string& name, const std::string& subject,
                  const std::string& extensions) {
    const fs::path key = pki() / (name + ".key");
    const fs::path request = pki() / (name + ".csr");
    const fs::path ext = pki() / (name + ".ext");
    WriteFile(ext, extensions);
    ASSERT_NO_FATAL_FAILURE(
        Openssl("req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj " +
                ShellQuote("/CN=" + subject) + " -keyout " + ShellQuote(key) + " -out " +
                ShellQuote(request)));
    ASSERT_NO_FATAL_FAILURE(
        Openssl("x509 -req -in " + ShellQuote(request) + " -CA " + ShellQuote(pki() / "ca.crt") +
                " -CAkey " + ShellQuote(pki() / "ca.key") + " -CAcreateserial -days 2 -extfile " +
                ShellQuote(ext) + " -out " + ShellQuote(pki() / (name + ".crt"))));
  }

  void Openssl(const std::string& args) {
    ShellOutcome made = RunInShell("openssl " + args);
    ASSERT_EQ(made.exitCode, 0) << "openssl " << args << ":\n" << made.output;
  }

  // The web configuration's sections. Paths are relative: kestrix takes them from the folder of
  // web.yml.
  static std::string TlsSection(const std::string& extra = "") {
    return "tls_server_config:\n"
           "  cert_file: pki/server.crt\n"
           "  key_file: pki/server.key\n" +
           extra;
  }
  std::string UsersSection() const {
    return std::string("basic_auth_users:\n  ") + kUser + ": " + hash_ + "\n";
  }

  // Writes `web` as web.yml (none: no --web.config.file) and starts kestrix with `extra`
  // options, without waiting.
  void Launch(const std::optional<std::string>& web, const std::vector<std::string>& extra = {}) {
    port_ = FreePort();
    WriteFile(dir_ / "script.bt", HitsScenario());
    WriteFile(dir_ / "kestrix.yaml",
              "address: 127.0.0.1\nport: " + std::to_string(port_) +
                  "\nlog:\n  level: info\n  log_path: " + (dir_ / "kestrix.log") + "\n");
    std::vector<std::string> args = {
        "-c", dir_ / "kestrix.yaml", "--bpftrace.path=" + FakeBpftrace().string(),
        "--script.path=" + (dir_ / "script.bt"), "--var.defs=hits:counter"};
    if (web) {
      WriteFile(webFile(), *web);
      args.push_back("--web.config.file=" + webFile().string());
    }
    args.insert(args.end(), extra.begin(), extra.end());
    kestrix_ = std::make_unique<KestrixProcess>(args, dir_.path());
  }

  // Launch, then wait until kestrix accepts connections.
  void Start(const std::optional<std::string>& web) {
    Launch(web);
    ASSERT_TRUE(WaitForAccept(port_, kStartWait)) << kestrix_->Stderr();
  }

  // Replaces web.yml as an editor that renames its work into place does.
  void EditWebConfig(const std::string& text) {
    const fs::path next = dir_ / "web.yml.next";
    WriteFile(next, text);
    fs::rename(next, webFile());
  }

  // curl against kestrix over HTTPS, trusting the CA, with `options` (credentials, a client
  // certificate) already quoted.
  CurlReply Curl(const std::string& options, const std::string& path = "/metrics",
                 const std::string& scheme = "https") {
    const fs::path headers = dir_ / "curl-headers.txt";
    const fs::path body = dir_ / "curl-body.txt";
    fs::remove(headers);
    fs::remove(body);
    ShellOutcome ran = RunInShell("curl -sS --max-time " + std::to_string(kCommandSeconds) +
                                  " --cacert " + ShellQuote(pki() / "ca.crt") + " -D " +
                                  ShellQuote(headers) + " -o " + ShellQuote(body) + " " + options +
                                  " " + scheme + "://127.0.0.1:" + std::to_string(port_) + path);
    CurlReply reply;
    reply.exitCode = ran.exitCode;
    reply.messages = ran.output;
    ParseCurlHeaders(ReadFile(headers), reply);
    reply.body = ReadFile(body);
    return reply;
  }

  static std::string Credentials(const std::string& user, const std::string& password) {
    return "-u " + ShellQuote(user + ":" + password);
  }
  std::string ClientCertificate(const std::string& name) const {
    return "--cert " + ShellQuote(pki() / (name + ".crt")) + " --key " +
           ShellQuote(pki() / (name + ".key"));
  }

  // openssl s_client against `port` (kestrix's unless given) with `options`; `input`, when
  // given, is sent once the handshake is done and the client then waits for the server to close.
  ShellOutcome SClient(const std::string& options, const std::string& input = "", int port = 0) {
    std::string feed = input.empty() ? "" : "printf %s " + ShellQuote(input) + " | ";
    std::string wait = input.empty() ? " </dev/null" : " -ign_eof";
    return RunInShell(feed + "timeout " + std::to_string(kCommandSeconds) +
                      " openssl s_client -connect 127.0.0.1:" +
                      std::to_string(port != 0 ? port : port_) + " " + options + wait);
  }

  // The subject of the certificate kestrix presents ("CN=kestrix-first"), once s_client has
  // checked it against the CA and the address.
  std::string ServedSubject() {
    ShellOutcome out = SClient("-CAfile " + ShellQuote(pki() / "ca.crt") +
                               " -verify_ip 127.0.0.1 -verify_return_error");
    EXPECT_EQ(out.exitCode, 0) << out.output;
    size_t at = out.output.find("\nsubject=");
    if (at == std::string::npos) return "";
    at += std::string_view("\nsubject=").size();
    std::string subject;
    // OpenSSL releases differ in the spaces they print around "=".
    for (size_t i = at; i < out.output.size() && out.output[i] != '\n'; ++i) {
      if (out.output[i] != ' ') subject.push_back(out.output[i]);
    }
    return subject;
  }

  std::string Log() const { return ReadFile(dir_ / "kestrix.log"); }
  fs::path pki() const { return dir_ / "pki"; }
  fs::path webFile() const { return dir_ / "web.yml"; }

  TempDir dir_;
  std::string hash_;
  int port_ = 0;
  std::unique_ptr<KestrixProcess> kestrix_;
};

// The real Prometheus scrapes kestrix over TLS, and stores what kestrix served.

struct ScrapeCase {
  const char* name;
  bool clientCertificate;  // false: basic auth
};

class TlsPrometheus : public TlsKestrix, public ::testing::WithParamInterface<ScrapeCase> {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/prometheus")) {
      GTEST_SKIP() << "no Prometheus here (/usr/bin/prometheus; scripts/install-deps installs it)";
    }
    TlsKestrix::SetUp();
  }

  std::optional<double> Query(const std::string& expr) { return PrometheusQuery(promPort_, expr); }

  std::optional<double> WaitForQuery(const std::string& expr) {
    for (int i = 0; i < kQueryTries; ++i) {
      if (auto v = Query(expr)) return v;
      std::this_thread::sleep_for(kQueryPause);
    }
    return std::nullopt;
  }

  // What Prometheus says about its target, the last scrape error included.
  std::string Targets() {
    auto res = HttpRequest(promPort_, "GET", "/api/v1/targets");
    return res ? res->body : "(no answer from Prometheus)";
  }

  int promPort_ = 0;
  std::unique_ptr<KestrixProcess> prometheus_;
};

TEST_P(TlsPrometheus, StoresWhatKestrixServed) {
  const ScrapeCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(
      Start(c.clientCertificate ? TlsSection(kClientCertificates) : TlsSection() + UsersSection()));

  const fs::path prom = dir_ / "prom";
  fs::create_directories(prom);
  std::string tls = "    tls_config:\n      ca_file: " + (pki() / "ca.crt").string() + "\n";
  std::string auth;
  if (c.clientCertificate) {
    tls += "      cert_file: " + (pki() / "client.crt").string() + "\n" +
           "      key_file: " + (pki() / "client.key").string() + "\n";
  } else {
    WriteFile(prom / "password", kPassword);
    auth = std::string("    basic_auth:\n      username: ") + kUser + "\n" +
           "      password_file: " + (prom / "password").string() + "\n";
  }
  WriteFile(prom / "prometheus.yml",
            "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
            "scrape_configs:\n  - job_name: kestrix\n    scheme: https\n" +
                tls + auth + "    static_configs:\n      - targets: ['127.0.0.1:" +
                std::to_string(port_) + "']\n");
  promPort_ = FreePort();
  prometheus_ = std::make_unique<KestrixProcess>(
      std::vector<std::string>{"--config.file=" + (prom / "prometheus.yml").string(),
                               "--storage.tsdb.path=" + (prom / "data").string(),
                               "--web.listen-address=127.0.0.1:" + std::to_string(promPort_)},
      prom, "/usr/bin/prometheus");
  ASSERT_TRUE(WaitForHttp(promPort_, "/-/ready", kStartWait)) << prometheus_->Stderr();

  ASSERT_EQ(WaitForQuery("up{job=\"kestrix\"} == 1"), 1.0) << Targets();
  EXPECT_EQ(WaitForQuery(kHitsSeries), double{kHits}) << Targets();

  // And that is what kestrix serves the same client.
  CurlReply scrape =
      Curl(c.clientCertificate ? ClientCertificate("client") : Credentials(kUser, kPassword));
  ASSERT_EQ(scrape.status, 200) << scrape.messages;
  EXPECT_NE(scrape.body.find(HitsLine()), std::string::npos) << scrape.body;
}

INSTANTIATE_TEST_SUITE_P(Scrapers, TlsPrometheus,
                         ::testing::Values(ScrapeCase{"BasicAuth", false},
                                           ScrapeCase{"ClientCertificate", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The running program, from curl and openssl s_client.

TEST_F(TlsKestrix, TheRightPasswordGetsInAndEveryReplyCarriesTheConfiguredHeaders) {
  ASSERT_NO_FATAL_FAILURE(Start(TlsSection() + UsersSection() + kHeadersSection));
  struct Case {
    const char* name;
    std::string credentials;
    const char* path;
    int status;
  };
  const Case cases[] = {
      {"right password", Credentials(kUser, kPassword), "/metrics", 200},
      {"right password, health", Credentials(kUser, kPassword), "/healthz", 200},
      {"right password, no such page", Credentials(kUser, kPassword), "/robots.txt", 404},
      {"wrong password", Credentials(kUser, "not-the-password"), "/metrics", 401},
      {"unknown user", Credentials("grafana", kPassword), "/metrics", 401},
      {"empty password", Credentials(kUser, ""), "/metrics", 401},
      {"no credentials", "", "/metrics", 401},
      // Authentication covers every path, the health check included.
      {"no credentials, health", "", "/healthz", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurlReply reply = Curl(c.credentials, c.path);
    ASSERT_EQ(reply.exitCode, 0) << reply.messages;
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.headers["x-frame-options"], kFrameOptions);
    EXPECT_EQ(reply.headers["strict-transport-security"], kTransportSecurity);
    if (c.status == 401) {
      EXPECT_EQ(reply.headers["www-authenticate"], "Basic");
      EXPECT_EQ(reply.body.find(kHitsSeries), std::string::npos) << reply.body;
    } else {
      EXPECT_EQ(reply.headers.count("www-authenticate"), 0u);
    }
  }
  CurlReply scrape = Curl(Credentials(kUser, kPassword));
  EXPECT_NE(scrape.body.find(HitsLine()), std::string::npos) << scrape.body;
}

TEST_F(TlsKestrix, OnlyAClientWithACertificateTheCaSignedCompletesTheHandshake) {
  ASSERT_NO_FATAL_FAILURE(Start(TlsSection(kClientCertificates)));
  const std::string trust = "-quiet -CAfile " + ShellQuote(pki() / "ca.crt");
  const std::string request = "GET /healthz HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    const char* version;
    const char* client;   // the client's certificate and key under pki/, or none
    const char* refusal;  // the alert kestrix ends the handshake with, or none
  };
  const Case cases[] = {
      // Without a certificate TLS 1.2 fails the handshake itself; TLS 1.3 names what is missing.
      {"-tls1_2", nullptr, "alert handshake failure"},
      {"-tls1_3", nullptr, "alert certificate required"},
      {"-tls1_2", "client", nullptr},
      {"-tls1_3", "client", nullptr},
      {"-tls1_2", "stranger", "alert unknown ca"},
      {"-tls1_3", "stranger", "alert unknown ca"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " +
                 (c.client != nullptr ? c.client : "no certificate"));
    std::string options = trust + " " + c.version;
    if (c.client != nullptr) {
      options += " -cert " + ShellQuote(pki() / (std::string(c.client) + ".crt")) + " -key " +
                 ShellQuote(pki() / (std::string(c.client) + ".key"));
    }
    ShellOutcome out = SClient(options, request);
    if (c.refusal == nullptr) {
      EXPECT_NE(out.output.find("HTTP/1.0 200 OK"), std::string::npos) << out.output;
      EXPECT_NE(out.output.find("kestrix is running normally."), std::string::npos) << out.output;
    } else {
      EXPECT_NE(out.exitCode, 0) << out.output;
      EXPECT_NE(out.output.find(c.refusal), std::string::npos) << out.output;
      EXPECT_EQ(out.output.find("HTTP/1."), std::string::npos) << out.output;
    }
  }

  // curl alike: no reply without a certificate, the page with one.
  CurlReply without = Curl("", "/healthz");
  EXPECT_NE(without.exitCode, 0);
  EXPECT_EQ(without.status, 0) << without.messages;
  CurlReply with = Curl(ClientCertificate("client"), "/healthz");
  EXPECT_EQ(with.exitCode, 0) << with.messages;
  EXPECT_EQ(with.status, 200);
  EXPECT_TRUE(kestrix_->Running());
}

TEST_F(TlsKestrix, TlsBelow12IsRefusedByKestrixNotByTheClient) {
  ASSERT_NO_FATAL_FAILURE(Start(TlsSection()));
  // The same client commands against an OpenSSL server that speaks every version: they reach
  // TLS 1.0 and 1.1 there, so a refusal from kestrix is kestrix's own.
  const int controlPort = FreePort();
  fs::create_directories(dir_ / "control");
  KestrixProcess control({"s_server", "-accept", "127.0.0.1:" + std::to_string(controlPort),
                          "-cert", (pki() / "server.crt").string(), "-key",
                          (pki() / "server.key").string(), "-cipher", kAnyCipher, "-www"},
                         dir_ / "control", "/usr/bin/openssl");
  ASSERT_TRUE(WaitForAccept(controlPort, kStartWait)) << control.Stderr();

  struct Case {
    const char* version;
    bool refused;
  };
  for (Case c : {Case{"-tls1", true}, Case{"-tls1_1", true}, Case{"-tls1_2", false},
                 Case{"-tls1_3", false}}) {
    SCOPED_TRACE(c.version);
    const std::string options = std::string(c.version) + " -cipher '" + kAnyCipher + "'";
    if (c.refused) {
      ShellOutcome elsewhere = SClient(options, "", controlPort);
      EXPECT_EQ(elsewhere.exitCode, 0) << elsewhere.output;
      EXPECT_EQ(elsewhere.output.find("Cipher is (NONE)"), std::string::npos) << elsewhere.output;
    }
    ShellOutcome out = SClient(options);
    if (c.refused) {
      EXPECT_NE(out.exitCode, 0) << out.output;
      EXPECT_NE(out.output.find("alert protocol version"), std::string::npos) << out.output;
      EXPECT_NE(out.output.find("Cipher is (NONE)"), std::string::npos) << out.output;
    } else {
      EXPECT_EQ(out.exitCode, 0) << out.output;
      EXPECT_EQ(out.output.find("Cipher is (NONE)"), std::string::npos) << out.output;
    }
  }
}

TEST_F(TlsKestrix, PlainHttpToTheTlsPortGetsNoReply) {
  ASSERT_NO_FATAL_FAILURE(Start(TlsSection()));
  HttpConnection plain(port_);
  ASSERT_TRUE(plain.Send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_TRUE(plain.WaitClosed(kNoReplyWait));
  EXPECT_EQ(plain.pending(), "");
  // Still serving TLS afterwards.
  CurlReply after = Curl("");
  EXPECT_EQ(after.status, 200) << after.messages;
}

TEST_F(TlsKestrix, ACertificateSwappedOnDiskIsServedWithoutARestart) {
  ASSERT_NO_FATAL_FAILURE(Start(TlsSection()));
  EXPECT_EQ(ServedSubject(), "CN=kestrix-first");
  const pid_t pid = kestrix_->pid();

  // A renewal: a new key and a certificate with another subject, made aside, then copied over
  // the files in use, the certificate first.
  ASSERT_NO_FATAL_FAILURE(MakeSigned("renewed", "kestrix-renewed", kServerExtensions));
  fs::copy_file(pki() / "renewed.crt", pki() / "server.crt", fs::copy_options::overwrite_existing);
  fs::copy_file(pki() / "renewed.key", pki() / "server.key", fs::copy_options::overwrite_existing);

  // The files are looked at once a second, off the connections' way.
  EXPECT_TRUE(PollUntil(kLogWait, [&] { return ServedSubject() == "CN=kestrix-renewed"; }));
  EXPECT_TRUE(kestrix_->Running());
  EXPECT_EQ(kestrix_->pid(), pid);
  EXPECT_TRUE(WaitForFile(dir_ / "kestrix.log", "Reloaded web config file", kLogWait)) << Log();
}

// An edit that does not load, made while kestrix runs.
struct BadEdit {
  const char* name;
  const char* tls;  // what takes the tls_server_config section's place; the users stay
  const char* why;  // what the log says about it
};

class TlsBadEdit : public TlsKestrix, public ::testing::WithParamInterface<BadEdit> {};

TEST_P(TlsBadEdit, KeepsTheLastGoodConfiguration) {
  const BadEdit& e = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start(TlsSection() + UsersSection()));
  ASSERT_EQ(Curl(Credentials(kUser, kPassword)).status, 200);

  EditWebConfig(e.tls + UsersSection());
  const std::string logged =
      "Failed to reload web config file, keeping the last good one: " + webFile().string() + ": ";
  ASSERT_TRUE(WaitForFile(dir_ / "kestrix.log", logged, kLogWait)) << Log();
  EXPECT_NE(Log().find(e.why, Log().find(logged)), std::string::npos) << Log();
  // Once the edit is found wanting, connections get the last good configuration: TLS with the
  // first certificate, and the users it had.
  CurlReply next = Curl(Credentials(kUser, kPassword));
  EXPECT_EQ(next.status, 200) << next.messages;
  EXPECT_EQ(Curl("").status, 401);
  EXPECT_EQ(ServedSubject(), "CN=kestrix-first");

  // A later good edit is taken: a second user gets in.
  const std::string second = BcryptHashOf("grafana", "second-password");
  ASSERT_NE(second, "");
  EditWebConfig(TlsSection() + UsersSection() + "  grafana: " + second + "\n");
  EXPECT_TRUE(PollUntil(
      kLogWait, [&] { return Curl(Credentials("grafana", "second-password")).status == 200; }));
  EXPECT_TRUE(kestrix_->Running());
}

INSTANTIATE_TEST_SUITE_P(
    Edits, TlsBadEdit,
    ::testing::Values(
        BadEdit{"BadYaml", "tls_server_config:\n  cert_file: [pki/server.crt\n", "yaml: line "},
        BadEdit{"MissingCertificate",
                "tls_server_config:\n  cert_file: pki/missing.crt\n  key_file: pki/server.key\n",
                "pki/missing.crt: No such file or directory"},
        BadEdit{"KeyOfAnotherCertificate",
                "tls_server_config:\n  cert_file: pki/server.crt\n  key_file: pki/client.key\n",
                "the key does not match the certificate"},
        // Plain HTTP from an edit would expose what TLS protects: it takes a restart.
        BadEdit{"TlsRemoved", "", "tls_server_config was removed"}),
    [](const auto& info) { return std::string(info.param.name); });

// The start.

struct BadStart {
  const char* name;
  const char* web;  // web.yml's text, or none for no file at all
  const char* why;  // what standard error says besides the file's name
};

class TlsBadStart : public TlsKestrix, public ::testing::WithParamInterface<BadStart> {};

TEST_P(TlsBadStart, EndsWithStatus1AndSaysWhyNamingTheFile) {
  const BadStart& c = GetParam();
  if (c.web != nullptr) {
    Launch(std::string(c.web));
  } else {
    Launch(std::nullopt, {"--web.config.file=" + webFile().string()});  // never written
  }
  std::optional<int> status = kestrix_->WaitExit(kExitWait);
  ASSERT_TRUE(status) << "still running with a web configuration that does not load";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  const std::string err = kestrix_->Stderr();
  EXPECT_NE(err.find("web configuration: "), std::string::npos) << err;
  EXPECT_NE(err.find(webFile().string()), std::string::npos) << err;
  EXPECT_NE(err.find(c.why), std::string::npos) << err;
  // It stopped before serving anything or starting bpftrace.
  EXPECT_EQ(kestrix_->Stdout().find("Listening and serving"), std::string::npos);
  EXPECT_EQ(err.find("bpftrace started"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Files, TlsBadStart,
    ::testing::Values(
        BadStart{"BadYaml", "tls_server_config:\n  cert_file: [pki/server.crt\n", "yaml: line "},
        BadStart{"MissingCertificate",
                 "tls_server_config:\n  cert_file: pki/missing.crt\n  key_file: pki/server.key\n",
                 "missing.crt: No such file or directory"},
        BadStart{"KeyOfAnotherCertificate",
                 "tls_server_config:\n  cert_file: pki/server.crt\n  key_file: pki/client.key\n",
                 "the key does not match the certificate"},
        BadStart{"NoSuchFile", nullptr, "No such file or directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// The banner names the scheme kestrix serves, and without TLS plain HTTP works as before.
struct BannerCase {
  const char* name;
  bool webConfig;  // --web.config.file given
  bool tls;
  bool users;
};

class TlsBanner : public TlsKestrix, public ::testing::WithParamInterface<BannerCase> {};

TEST_P(TlsBanner, NamesTheSchemeServed) {
  const BannerCase& c = GetParam();
  std::optional<std::string> web;
  if (c.webConfig) web = (c.tls ? TlsSection() : "") + (c.users ? UsersSection() : "");
  ASSERT_NO_FATAL_FAILURE(Start(web));
  const std::string scheme = c.tls ? "https" : "http";
  EXPECT_TRUE(kestrix_->WaitForStdout("Listening and serving kestrix on [" + scheme +
                                          "://127.0.0.1:" + std::to_string(port_) + "]\n",
                                      kLogWait))
      << kestrix_->Stdout();

  const int status = c.users ? 401 : 200;
  if (c.tls) {
    EXPECT_EQ(Curl("").status, status);
    EXPECT_FALSE(HttpRequest(port_, "GET", "/metrics", {}, kNoReplyWait).has_value());
  } else {
    std::optional<HttpReply> plain = HttpRequest(port_, "GET", "/metrics");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, status);
    if (c.users) {
      EXPECT_EQ(Curl(Credentials(kUser, kPassword), "/metrics", "http").status, 200);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Schemes, TlsBanner,
                         ::testing::Values(BannerCase{"NoWebConfig", false, false, false},
                                           BannerCase{"UsersOverPlainHttp", true, false, true},
                                           BannerCase{"Tls", true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrix::e2e
