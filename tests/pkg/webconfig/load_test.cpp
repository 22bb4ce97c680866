// Loading a web configuration: the TLS context it builds, tried with real handshakes, and the
// files that keep it from being built, refused at once.
#include "pkg/webconfig/load.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "pkg/webconfig/pki.hpp"
#include "support/temp_dir.hpp"

namespace kestrix::webconfig {
namespace {

namespace ssl = boost::asio::ssl;
using ::testing::StartsWith;

class LoadTest : public ::testing::Test {
 protected:
  // A failed assertion in SetUp makes gtest skip the test body, so no test runs with missing
  // certificates.
  void SetUp() override { ASSERT_TRUE(pki_.ok()) << pki_.Log(); }

  // Loads a configuration serving server-one's certificate, with `extra` lines appended to its
  // tls_server_config.
  errors::Result<Loaded> LoadServer(const std::string& extra = "") {
    return LoadText(fmt::format("tls_server_config:\n  cert_file: {}\n  key_file: {}\n{}",
                                pki_.Path("server-one.crt"), pki_.Path("server-one.key"), extra));
  }

  errors::Result<Loaded> LoadText(const std::string& text) {
    // The path is kept because the expected error messages begin with it. A second load in the
    // same test overwrites the same file.
    config_ = dir_.Write("web.yml", text);
    return Load(config_);
  }

  testing::Handshake ShakeWith(const Loaded& loaded, ssl::context& client) {
    return testing::Shake(loaded.tls, client);
  }

  const testing::Pki& pki_ = testing::SharedPki();
  kestrix::testing::TempDir dir_;
  std::string config_;
};

// An empty text is a valid configuration: no TLS context, and no users to check.
TEST_F(LoadTest, AnEmptyFileMeansPlainHttp) {
  errors::Result<Loaded> loaded = LoadText("");
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded.value().tls, nullptr);
  EXPECT_TRUE(loaded.value().config.users.empty());
}

TEST_F(LoadTest, AClientThatTrustsTheCaCompletesAHandshake) {
  errors::Result<Loaded> loaded = LoadServer();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  // ShakeWith hands this pointer on, so a null one has to stop the test first.
  ASSERT_NE(loaded.value().tls, nullptr);
  testing::Handshake h = ShakeWith(loaded.value(), *testing::ClientTrusting(pki_));
  EXPECT_TRUE(h.ok()) << h.serverError << " / " << h.clientError;
  EXPECT_EQ(h.peerName, "server-one");
  EXPECT_EQ(h.version, "TLSv1.3");
}

// The rogue client's certificate tells the policies apart: those that merely request or require
// one accept it, and those that verify refuse it. Having no certificate fails just under the two
// policies that require one.
TEST_F(LoadTest, ClientCertificatesAreAskedForAndCheckedAsThePolicySays) {
  const std::string ca = "  client_ca_file: " + pki_.Path("ca.crt") + "\n";
  const struct {
    std::string policy;
    std::string clientCertificate;  // empty: none
    bool accepted;
  } cases[] = {
      {"NoClientCert", "", true},
      {"RequestClientCert", "", true},
      {"RequestClientCert", "rogue-client", true},
      {"RequireAnyClientCert", "", false},
      {"RequireAnyClientCert", "rogue-client", true},
      {"VerifyClientCertIfGiven", "", true},
      {"VerifyClientCertIfGiven", "client", true},
      {"VerifyClientCertIfGiven", "rogue-client", false},
      {"RequireAndVerifyClientCert", "", false},
      {"RequireAndVerifyClientCert", "client", true},
      {"RequireAndVerifyClientCert", "rogue-client", false},
  };
  for (const auto& c : cases) {
    std::string name = c.policy + " with " +
                       (c.clientCertificate.empty() ? "no certificate" : c.clientCertificate);
    // Matches VerifyClientCertIfGiven and RequireAndVerifyClientCert; the other policies are
    // loaded without a client_ca_file.
    bool verifies = c.policy.find("Verify") != std::string::npos;
    errors::Result<Loaded> loaded =
        LoadServer("  client_auth_type: " + c.policy + "\n" + (verifies ? ca : ""));
    ASSERT_TRUE(loaded.ok()) << name << ": " << loaded.error().message();
    std::shared_ptr<ssl::context> client =
        c.clientCertificate.empty() ? testing::ClientTrusting(pki_)
                                    : testing::ClientWithCertificate(pki_, c.clientCertificate);
    testing::Handshake h = ShakeWith(loaded.value(), *client);
    EXPECT_EQ(h.serverOk, c.accepted) << name << ": " << h.serverError;
    // In TLS 1.3 a client can finish its own side before the server has judged its certificate.
    // The test still expects the client to end up refused, so both sides are compared.
    EXPECT_EQ(h.clientOk, c.accepted) << name << ": " << h.clientError;
  }
}

// A client that speaks TLS 1.1 and nothing newer, at the security level that still allows it.
std::shared_ptr<ssl::context> Tls11Client(const testing::Pki& pki) {
  std::shared_ptr<ssl::context> client = testing::ClientTrusting(pki);
  SSL_CTX* ctx = client->native_handle();
  // At OpenSSL's default level the client could not complete TLS 1.1 itself, and the tests would
  // show nothing about the server.
  SSL_CTX_set_security_level(ctx, 0);
  // The same version as minimum and maximum pins the client to TLS 1.1, leaving the server nothing
  // newer to settle on.
  SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
  SSL_CTX_set_cipher_list(ctx, "DEFAULT@SECLEVEL=0");
  return client;
}

TEST_F(LoadTest, Tls11IsRefused) {
  errors::Result<Loaded> loaded = LoadServer();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  testing::Handshake h = ShakeWith(loaded.value(), *Tls11Client(pki_));
  EXPECT_FALSE(h.serverOk);
  EXPECT_FALSE(h.clientOk);
  // OpenSSL's default security level refuses TLS 1.1 as well; without it, the context's own
  // minimum version still does.
  SSL_CTX_set_security_level(loaded.value().tls->native_handle(), 0);
  // Connections take their settings from the context when they are created, so the next handshake
  // sees the lowered level while the one above is unaffected.
  SSL_CTX_set_cipher_list(loaded.value().tls->native_handle(), "DEFAULT@SECLEVEL=0");
  h = ShakeWith(loaded.value(), *Tls11Client(pki_));
  EXPECT_FALSE(h.serverOk);
  EXPECT_FALSE(h.clientOk);
}

// Shows that the refusal above comes from the server: the same client does get through to a
// server that allows TLS 1.1.
TEST_F(LoadTest, TheTls11ClientCanSpeakTls11ToAServerThatAllowsIt) {
  // Built by hand rather than by Load, with the same certificate and key, so that the permitted
  // version and security level are what differ. No maximum is set; the client's limit brings the
  // result down to TLSv1.1.
  auto lax = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* ctx = lax->native_handle();
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION);
  SSL_CTX_set_cipher_list(ctx, "DEFAULT@SECLEVEL=0");
  lax->use_certificate_chain_file(pki_.Path("server-one.crt"));
  lax->use_private_key_file(pki_.Path("server-one.key"), ssl::context::pem);
  testing::Handshake h = testing::Shake(lax, *Tls11Client(pki_));
  EXPECT_TRUE(h.ok()) << h.serverError << " / " << h.clientError;
  EXPECT_EQ(h.version, "TLSv1.1");
}

// The version cap and the suite go together: OpenSSL configures TLS 1.3 suites separately, so
// without max_version the handshake could settle on 1.3 and bypass the listed suite.
TEST_F(LoadTest, VersionsCipherSuitesAndCurvesAreHonoured) {
  errors::Result<Loaded> loaded = LoadServer(
      "  max_version: TLS12\n  cipher_suites: [TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384]\n");
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  testing::Handshake h = ShakeWith(loaded.value(), *testing::ClientTrusting(pki_));
  EXPECT_TRUE(h.ok()) << h.serverError << " / " << h.clientError;
  EXPECT_EQ(h.version, "TLSv1.2");
  EXPECT_EQ(h.cipher, "ECDHE-ECDSA-AES256-GCM-SHA384");

  std::shared_ptr<ssl::context> otherSuite = testing::ClientTrusting(pki_);
  // Leaves this client one TLS 1.2 suite, AES128, while the server offers AES256 alone. The call
  // does not touch the client's TLS 1.3 suites, but the server's cap at 1.2 rules those out, so
  // the two have nothing in common.
  SSL_CTX_set_cipher_list(otherSuite->native_handle(), "ECDHE-ECDSA-AES128-GCM-SHA256");
  EXPECT_FALSE(ShakeWith(loaded.value(), *otherSuite).ok());

  // Replaces the earlier configuration, so the version cap and the suite are gone and the curve is
  // tested by itself.
  loaded = LoadServer("  curve_preferences: [CurveP384]\n");
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  h = ShakeWith(loaded.value(), *testing::ClientTrusting(pki_));
  EXPECT_TRUE(h.ok()) << h.serverError << " / " << h.clientError;
  EXPECT_EQ(h.group, NID_secp384r1);
}

// Both spellings, "tls.crt" and "./tls.key", must resolve against the folder of web.yml and not
// the working directory. The handshake then shows that the files found there were really used.
TEST_F(LoadTest, RelativePathsAreFoundBesideTheConfigurationFile) {
  std::filesystem::copy_file(pki_.Path("server-one.crt"), dir_ / "tls.crt");
  std::filesystem::copy_file(pki_.Path("server-one.key"), dir_ / "tls.key");
  errors::Result<Loaded> loaded =
      LoadText("tls_server_config:\n  cert_file: tls.crt\n  key_file: ./tls.key\n");
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded.value().config.tls->certFile.path, dir_ / "tls.crt");
  EXPECT_EQ(loaded.value().config.tls->keyFile.path, dir_ / "tls.key");
  EXPECT_TRUE(ShakeWith(loaded.value(), *testing::ClientTrusting(pki_)).ok());
}

// Every case differs from a working configuration in one file, and its message must name the line,
// the setting and the file at fault.
TEST_F(LoadTest, FilesThatCannotServeAreRefusedAtOnce) {
  const std::string garbage = dir_.Write("garbage.pem", "this is not PEM\n");
  // The first certificate is good, so the fault comes to light only if the file is read to its
  // end.
  const std::string badSecond = dir_.Write(
      "bad-chain.crt", pki_.Pem("server-one.crt") +
                           "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n");
  // Just a path: nothing is written there, so opening it fails.
  const std::string missing = dir_ / "missing.crt";
  const std::string serverCrt = pki_.Path("server-one.crt");
  const std::string serverKey = pki_.Path("server-one.key");
  const struct {
    std::string name;
    std::string cert, key, extra;
    std::string want;  // after "<config>: "
  } cases[] = {
      {"a key of another certificate", serverCrt, pki_.Path("server-two.key"), "",
       fmt::format("line 3: tls_server_config.key_file: {}: the key does not match the "
                   "certificate of {}",
                   pki_.Path("server-two.key"), serverCrt)},
      {"a missing certificate", missing, serverKey, "",
       fmt::format("line 2: tls_server_config.cert_file: open {}: No such file or directory",
                   missing)},
      {"a folder for a certificate", dir_.path(), serverKey, "",
       fmt::format("line 2: tls_server_config.cert_file: open {}: Is a directory",
                   dir_.path().string())},
      {"a certificate that is not PEM", garbage, serverKey, "",
       fmt::format("line 2: tls_server_config.cert_file: {}: no PEM certificate", garbage)},
      {"a bad certificate after the first", badSecond, serverKey, "",
       fmt::format("line 2: tls_server_config.cert_file: {}: bad PEM after the first certificate",
                   badSecond)},
      {"a certificate for a key", serverCrt, serverCrt, "",
       fmt::format("line 3: tls_server_config.key_file: {}: no PEM private key", serverCrt)},
      {"an encrypted key", serverCrt, pki_.Path("encrypted.key"), "",
       fmt::format("line 3: tls_server_config.key_file: {}: the key is encrypted, and no "
                   "passphrase can be given",
                   pki_.Path("encrypted.key"))},
      {"a CA file without a certificate", serverCrt, serverKey,
       "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: " + serverKey + "\n",
       fmt::format("line 5: tls_server_config.client_ca_file: {}: no PEM certificate", serverKey)},
  };
  for (const auto& c : cases) {
    errors::Result<Loaded> loaded = LoadText(fmt::format(
        "tls_server_config:\n  cert_file: {}\n  key_file: {}\n{}", c.cert, c.key, c.extra));
    ASSERT_FALSE(loaded.ok()) << c.name;
    // Compares the beginning only, leaving open whatever detail may follow the expected text.
    EXPECT_THAT(loaded.error().message(), StartsWith(config_ + ": " + c.want)) << c.name;
  }
}

TEST_F(LoadTest, ErrorsOfTheFileItselfNameIt) {
  // The file cannot be opened, so the message has no line number and starts with the failed open
  // itself.
  errors::Result<Loaded> loaded = Load(dir_ / "absent.yml");
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(),
            "open " + (dir_ / "absent.yml") + ": No such file or directory");

  // Neither "a" nor "b" exists beside web.yml, yet the unknown key is what gets reported: mistakes
  // in the text come before problems with the files it names.
  loaded = LoadText("tls_server_config:\n  cert_file: a\n  key_file: b\n  colour: blue\n");
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(),
            config_ + ": line 4: tls_server_config: unknown key \"colour\"");
}

}  // namespace
}  // namespace kestrix::webconfig
