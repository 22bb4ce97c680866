// Reading the web configuration file: what good files give, and what bad ones are told.
#include "pkg/webconfig/config.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <string>

namespace kestrix::webconfig {
namespace {

// Well-formed bcrypt hashes (the parser checks the form; no password is checked here).
constexpr const char* kConfigHashY = "$2y$10$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234";
// Differs from the other hash in prefix and cost, so a test with two users shows it if their
// hashes are swapped. Both have the 60 characters of a bcrypt hash: 7 for the prefix and cost,
// then 53 of salt and hash.
constexpr const char* kConfigHashB = "$2b$04$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234";

// One line per part of a configuration, so that a table can say what a file gives.
std::string Describe(const Config& c) {
  // A part that is not configured adds no text, so a configuration that enables nothing is
  // described by the empty string. The http2 setting and the line of the client CA file are not
  // printed; a test that cares about them has to look at the Config itself.
  std::string out;
  if (c.tls) {
    const TlsServerConfig& t = *c.tls;
    // A file name is followed by "@" and the line that named it, so the tables check the
    // remembered position as well as the path. The client certificate policy is printed as its
    // enum's number: in the rows below, 0 is the default, 1 is RequestClientCert, 2 is
    // RequireClientCert and 4 is RequireAndVerifyClientCert. Reordering that enum changes the
    // expected texts.
    out += fmt::format(
        "tls cert={}@{} key={}@{} auth={} ca={} versions={}-{} suites=[{}] "
        "curves=[{}] prefer={}\n",
        t.certFile.path, t.certFile.line, t.keyFile.path, t.keyFile.line,
        static_cast<int>(t.clientAuth), t.clientCaFile ? t.clientCaFile->path : "-",
        TlsVersionName(t.minVersion), TlsVersionName(t.maxVersion), fmt::join(t.cipherSuites, ","),
        fmt::join(t.curves, ","), t.preferServerCipherSuites);
  }
  // Users come out in the order the container gives them, which the table expects to be by name:
  // "ops team" is printed before "prometheus" although the file lists it second. Headers, printed
  // next, are expected in the order of the file.
  for (const auto& [user, hash] : c.users) out += fmt::format("user {} {}\n", user, hash);
  for (const auto& [name, value] : c.headers) out += fmt::format("header {}: {}\n", name, value);
  return out;
}

// The first three rows differ in text but give the same empty configuration: no text, only
// comments, and sections with nothing under them. A section left null is therefore off, while an
// empty mapping, "tls_server_config: {}", is an error in the next test. The fourth row shows the
// defaults once TLS is on: no client certificates, TLS12 to TLS13, empty suite and curve lists,
// and the server's preference on. The empty suite list of the fifth row has another cause: its
// only suite is a TLS 1.3 one, which is accepted but not kept.
TEST(Parse, GoodFilesGiveWhatTheySay) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"", ""},
      {"# nothing enabled\n#tls_server_config:\n#  cert_file: a\n", ""},
      {"tls_server_config:\nbasic_auth_users:\nhttp_server_config:\n", ""},
      {"tls_server_config:\n  cert_file: server.crt\n  key_file: /etc/k/server.key\n",
       "tls cert=server.crt@2 key=/etc/k/server.key@3 auth=0 ca=- versions=TLS12-TLS13 suites=[] "
       "curves=[] prefer=true\n"},
      {"tls_server_config:\n"
       "  cert_file: s.crt\n"
       "  key_file: s.key\n"
       "  client_auth_type: RequireAndVerifyClientCert\n"
       "  client_ca_file: ca.crt\n"
       "  min_version: TLS13\n"
       "  max_version: TLS13\n"
       "  cipher_suites: [TLS_AES_128_GCM_SHA256]\n"
       "  curve_preferences: [X25519, CurveP256, CurveP384, CurveP521]\n"
       "  prefer_server_cipher_suites: false\n",
       "tls cert=s.crt@2 key=s.key@3 auth=4 ca=ca.crt versions=TLS13-TLS13 suites=[] "
       "curves=[X25519,P-256,P-384,P-521] prefer=false\n"},
      // TLS 1.3 names are accepted and change nothing; the others map to OpenSSL's names.
      {"tls_server_config:\n"
       "  cert_file: s.crt\n"
       "  key_file: s.key\n"
       "  max_version: TLS12\n"
       "  cipher_suites:\n"
       "    - TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\n"
       "    - TLS_AES_256_GCM_SHA384\n"
       "    - TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256\n"
       "    - TLS_RSA_WITH_AES_128_CBC_SHA\n",
       "tls cert=s.crt@2 key=s.key@3 auth=0 ca=- versions=TLS12-TLS12 "
       "suites=[ECDHE-RSA-AES128-GCM-SHA256,ECDHE-ECDSA-CHACHA20-POLY1305,AES128-SHA] curves=[] "
       "prefer=true\n"},
      // The old name of RequireAnyClientCert; a CA file with a policy that only asks.
      {"tls_server_config:\n  cert_file: s.crt\n  key_file: s.key\n"
       "  client_auth_type: RequireClientCert\n",
       "tls cert=s.crt@2 key=s.key@3 auth=2 ca=- versions=TLS12-TLS13 suites=[] curves=[] "
       "prefer=true\n"},
      {"tls_server_config:\n  cert_file: s.crt\n  key_file: s.key\n"
       "  client_auth_type: RequestClientCert\n  client_ca_file: ca.crt\n",
       "tls cert=s.crt@2 key=s.key@3 auth=1 ca=ca.crt versions=TLS12-TLS13 suites=[] curves=[] "
       "prefer=true\n"},
      {fmt::format("basic_auth_users:\n  prometheus: {}\n  \"ops team\": '{}'\n", kConfigHashY,
                   kConfigHashB),
       fmt::format("user ops team {}\nuser prometheus {}\n", kConfigHashB, kConfigHashY)},
      // Header names in any case come out canonical; values are taken as written.
      {"http_server_config:\n"
       "  http2: true\n"
       "  headers:\n"
       "    strict-transport-security: max-age=31536000\n"
       "    X-Frame-Options: DENY\n"
       "    X-Content-Type-Options: nosniff\n"
       "    X-XSS-Protection: 0\n"
       "    Content-Security-Policy: default-src 'self'\n",
       "header Strict-Transport-Security: max-age=31536000\nheader X-Frame-Options: DENY\n"
       "header X-Content-Type-Options: nosniff\nheader X-XSS-Protection: 0\n"
       "header Content-Security-Policy: default-src 'self'\n"},
  };
  for (const auto& c : cases) {
    errors::Result<Config> config = Parse(c.text);
    // The assertion comes before value() is used, and prints the parser's message so that a
    // refused row explains itself. It also leaves the test, so the rows after a refused one are
    // not run.
    ASSERT_TRUE(config.ok()) << c.text << "\n" << config.error().message();
    // Comparing the whole description catches a setting that appears uninvited as well as one that
    // is missing or wrong.
    EXPECT_EQ(Describe(config.value()), c.want) << c.text;
  }
}

// Messages are compared in full, so the wording, the dotted path of the key and the line number
// are all part of what is tested. Two prefixes occur: "yaml: line" for a document that is no
// mapping at the top or that repeats a key in tls_server_config, and plain "line" for the other
// faults. Repeated users and headers belong to the second kind and say "given twice". For headers
// the comparison ignores case: "x-frame-options" repeats "X-Frame-Options".
TEST(Parse, BadFilesSayWhatIsWrongAndWhere) {
  const std::string tls = "tls_server_config:\n  cert_file: s.crt\n  key_file: s.key\n";
  // Some rows are wrong only in combination. A suite list holding just TLS_AES_128_GCM_SHA256 is
  // refused here because the lowest version is still TLS12, while the good file with the same list
  // passes with min_version TLS13. Likewise client_ca_file is refused while no client certificate
  // is asked for, and the two verifying policies are refused without it. Changing a default in the
  // parser can therefore turn such a row into a valid file.
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      // Structure
      {"- a\n", "yaml: line 1: expected a mapping at the top level, found a sequence"},
      {"tls_config:\n  cert_file: a\n", "line 1: unknown key \"tls_config\""},
      {"rate_limit:\n  interval: 1s\n",
       "line 1: rate_limit: not supported: kestrix limits requests with --use_ratelimit"},
      {"tls_server_config: yes\n", "line 1: tls_server_config: expected a mapping, found a string"},
      {tls + "  ca_file: ca.crt\n", "line 4: tls_server_config: unknown key \"ca_file\""},
      {tls + "  cert: |\n    -----BEGIN CERTIFICATE-----\n",
       "line 4: tls_server_config.cert: not supported: name the certificate's file with cert_file"},
      {tls + "  client_allowed_sans: [a]\n",
       "line 4: tls_server_config.client_allowed_sans: not supported: client certificates are "
       "checked against the CA only"},
      {tls + "  cert_file: other.crt\n",
       "yaml: line 4: mapping key \"cert_file\" already defined at line 2"},
      // Required files
      {"tls_server_config:\n  cert_file: s.crt\n",
       "line 2: tls_server_config: key_file is required"},
      {"tls_server_config: {}\n", "line 1: tls_server_config: cert_file is required"},
      {"tls_server_config:\n  cert_file: [a]\n  key_file: s.key\n",
       "line 2: tls_server_config.cert_file: expected a string, found a sequence"},
      {"tls_server_config:\n  cert_file: ''\n  key_file: s.key\n",
       "line 2: tls_server_config.cert_file: empty file name"},
      // Client certificates
      {tls + "  client_auth_type: Any\n",
       "line 4: tls_server_config.client_auth_type: unknown value \"Any\" (expected "
       "NoClientCert, RequestClientCert, RequireAnyClientCert, VerifyClientCertIfGiven or "
       "RequireAndVerifyClientCert)"},
      {tls + "  client_auth_type: RequireAndVerifyClientCert\n",
       "line 4: tls_server_config.client_auth_type: client certificates cannot be verified "
       "without client_ca_file"},
      {tls + "  client_auth_type: VerifyClientCertIfGiven\n",
       "line 4: tls_server_config.client_auth_type: client certificates cannot be verified "
       "without client_ca_file"},
      {tls + "  client_ca_file: ca.crt\n",
       "line 4: tls_server_config.client_ca_file: set, but client_auth_type is NoClientCert, so "
       "no client certificate is asked for"},
      // Versions
      {tls + "  min_version: TLS11\n",
       "line 4: tls_server_config.min_version: TLS11 is refused: kestrix speaks TLS 1.2 and "
       "later only"},
      {tls + "  min_version: TLS10\n",
       "line 4: tls_server_config.min_version: TLS10 is refused: kestrix speaks TLS 1.2 and "
       "later only"},
      {tls + "  max_version: TLS11\n",
       "line 4: tls_server_config.max_version: TLS11 is refused: kestrix speaks TLS 1.2 and "
       "later only"},
      {tls + "  min_version: TLS13\n  max_version: TLS12\n",
       "line 5: tls_server_config.max_version: TLS12 is below min_version TLS13"},
      {tls + "  min_version: SSL30\n",
       "line 4: tls_server_config.min_version: unknown TLS version \"SSL30\" (expected TLS12 or "
       "TLS13)"},
      // Cipher suites and curves
      {tls + "  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, TLS_FOO]\n",
       "line 4: tls_server_config.cipher_suites: unknown cipher suite \"TLS_FOO\""},
      {tls + "  cipher_suites: [ECDHE-RSA-AES128-GCM-SHA256]\n",
       "line 4: tls_server_config.cipher_suites: unknown cipher suite "
       "\"ECDHE-RSA-AES128-GCM-SHA256\""},
      {tls + "  cipher_suites:\n    - TLS_RSA_WITH_RC4_128_SHA\n",
       "line 5: tls_server_config.cipher_suites: cipher suite \"TLS_RSA_WITH_RC4_128_SHA\" is "
       "refused as insecure"},
      {tls + "  cipher_suites: [TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA]\n",
       "line 4: tls_server_config.cipher_suites: cipher suite "
       "\"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA\" is refused as insecure"},
      {tls + "  cipher_suites: [TLS_AES_128_GCM_SHA256]\n",
       "line 4: tls_server_config.cipher_suites: names no TLS 1.2 suite, so TLS 1.2 clients "
       "could not connect (TLS 1.3's suites are always offered; name a TLS 1.2 suite or set "
       "min_version: TLS13)"},
      {tls + "  cipher_suites: TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\n",
       "line 4: tls_server_config.cipher_suites: expected a sequence, found a string"},
      {tls + "  curve_preferences: [P-256]\n",
       "line 4: tls_server_config.curve_preferences: unknown curve \"P-256\" (expected "
       "CurveP256, CurveP384, CurveP521 or X25519)"},
      {tls + "  prefer_server_cipher_suites: \"yes\"\n",
       "line 4: tls_server_config.prefer_server_cipher_suites: expected a boolean, found a "
       "string"},
      // Users
      {"basic_auth_users:\n  alice: secret\n",
       "line 2: basic_auth_users.alice: not a bcrypt hash (\"$2y$10$...\"; htpasswd -nBC 10 "
       "<user> makes one)"},
      {"basic_auth_users:\n  alice: "
       "$2x$10$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234\n",
       "line 2: basic_auth_users.alice: not a bcrypt hash (\"$2y$10$...\"; htpasswd -nBC 10 "
       "<user> makes one)"},
      {"basic_auth_users:\n  alice: "
       "$2y$03$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234\n",
       "line 2: basic_auth_users.alice: not a bcrypt hash (\"$2y$10$...\"; htpasswd -nBC 10 "
       "<user> makes one)"},
      {fmt::format("basic_auth_users:\n  \"a:b\": {}\n", kConfigHashY),
       "line 2: basic_auth_users.a:b: a user name cannot hold a colon"},
      {fmt::format("basic_auth_users:\n  alice: {}\n  alice: {}\n", kConfigHashY, kConfigHashB),
       "line 3: basic_auth_users.alice: given twice"},
      {"basic_auth_users:\n  alice:\n  bob: x\n",
       "line 2: basic_auth_users.alice: expected a string, found a null"},
      {"basic_auth_users: [alice]\n",
       "line 1: basic_auth_users: expected a mapping, found a sequence"},
      // Headers
      {"http_server_config:\n  headers:\n    Server: kestrix\n",
       "line 3: http_server_config.headers: header \"Server\" cannot be set (only "
       "Strict-Transport-Security, X-Content-Type-Options, X-Frame-Options, X-XSS-Protection "
       "and Content-Security-Policy can)"},
      {"http_server_config:\n  headers:\n    X-Content-Type-Options: sniff\n",
       "line 3: http_server_config.headers.X-Content-Type-Options: invalid value \"sniff\" "
       "(expected nosniff)"},
      {"http_server_config:\n  headers:\n    X-Frame-Options: allow\n",
       "line 3: http_server_config.headers.X-Frame-Options: invalid value \"allow\" (expected "
       "deny or sameorigin)"},
      {"http_server_config:\n  headers:\n    Content-Security-Policy: \"a\\r\\nSet-Cookie: x\"\n",
       "line 3: http_server_config.headers.Content-Security-Policy: a header value cannot hold "
       "control characters"},
      {"http_server_config:\n  headers:\n    X-Frame-Options: deny\n    x-frame-options: deny\n",
       "line 4: http_server_config.headers.X-Frame-Options: given twice"},
      {"http_server_config:\n  headers:\n    X-Frame-Options:\n",
       "line 3: http_server_config.headers.X-Frame-Options: expected a string, found a null"},
      {"http_server_config:\n  http2: maybe\n",
       "line 2: http_server_config.http2: expected a boolean, found a string"},
      {"http_server_config:\n  tls: true\n", "line 2: http_server_config: unknown key \"tls\""},
  };
  for (const auto& c : cases) {
    errors::Result<Config> config = Parse(c.text);
    // A file that is wrongly accepted has no error to read, so the test stops here before error()
    // is called, and prints the text that got through.
    ASSERT_FALSE(config.ok()) << c.text;
    EXPECT_EQ(config.error().message(), c.want) << c.text;
  }
}

TEST(Parse, ASyntaxErrorNamesItsLine) {
  errors::Result<Config> config = Parse("tls_server_config:\n  cert_file: [a\n  key_file: b\n");
  ASSERT_FALSE(config.ok());
  EXPECT_TRUE(config.error().message().starts_with("yaml: line ")) << config.error().message();
}

}  // namespace
}  // namespace kestrix::webconfig
