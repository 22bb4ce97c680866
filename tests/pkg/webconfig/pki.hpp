// Certificates for the TLS tests, made once per test run with the openssl command in a
// temporary folder (nothing secret is kept in the repository), and a TLS client that performs
// one handshake against a server context and reports what each side saw.
//
//   const testing::Pki& pki = testing::SharedPki();
//   testing::Handshake h = testing::Shake(serverContext, testing::ClientTrusting(pki));
//   EXPECT_TRUE(h.ok()) << h.serverError << h.clientError;
//   EXPECT_EQ(h.peerName, "server-one");
//
// SharedPki may be called from any test; Shake runs the server side on a thread of its own and
// joins it before returning. Every socket wait is bounded, so a broken handshake fails a test
// instead of hanging it.
#pragma once

#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace kestrix::webconfig::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

// Socket waits in a handshake: long enough for a loaded machine, short enough to fail a test.
inline constexpr int kSocketWaitSeconds = 10;

// Runs `openssl` with `args`; its output goes to `log`. True when it exits 0.
inline bool RunOpenssl(const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv;
  std::string program = "openssl";
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  bool ok = false;
  if (posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  posix_spawn_file_actions_destroy(&actions);
  return ok;
}

// A CA; two server certificates it signed (server-one, server-two) with their keys; a client
// certificate it signed; a client certificate of another CA; an encrypted key. EC P-256 keys,
// quick to make.
class Pki {
 public:
  Pki() {
    const std::string d = dir_.path();
    log_ = d + "/openssl.log";
    auto key = [&](const std::string& name) {
      return RunOpenssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                         "-out", d + "/" + name + ".key"},
                        log_);
    };
    auto selfSigned = [&](const std::string& name) {
      return key(name) &&
             RunOpenssl({"req", "-x509", "-new", "-key", d + "/" + name + ".key", "-out",
                         d + "/" + name + ".crt", "-days", "2", "-subj", "/CN=" + name},
                        log_);
    };
    auto signedBy = [&](const std::string& name, const std::string& ca) {
      return key(name) &&
             RunOpenssl({"req", "-new", "-key", d + "/" + name + ".key", "-out",
                         d + "/" + name + ".csr", "-subj", "/CN=" + name},
                        log_) &&
             RunOpenssl({"x509", "-req", "-in", d + "/" + name + ".csr", "-CA",
                         d + "/" + ca + ".crt", "-CAkey", d + "/" + ca + ".key", "-CAcreateserial",
                         "-out", d + "/" + name + ".crt", "-days", "2"},
                        log_);
    };
    ok_ = selfSigned("ca") && selfSigned("other-ca") && signedBy("server-one", "ca") &&
          signedBy("server-two", "ca") && signedBy("client", "ca") &&
          signedBy("rogue-client", "other-ca") &&
          RunOpenssl({"pkey", "-in", d + "/server-one.key", "-aes256", "-passout", "pass:secret",
                      "-out", d + "/encrypted.key"},
                     log_);
  }

  bool ok() const { return ok_; }
  std::string Log() const { return kestrix::testing::ReadFile(log_); }
  // The path of a file made here: "ca.crt", "server-one.key", "encrypted.key", ...
  std::string Path(const std::string& name) const { return dir_ / name; }
  std::string Pem(const std::string& name) const { return kestrix::testing::ReadFile(Path(name)); }

 private:
  kestrix::testing::TempDir dir_;
  std::string log_;
  bool ok_ = false;
};

// Made on first use and kept for the rest of the run.
inline const Pki& SharedPki() {
  static const Pki pki;
  return pki;
}

// What one handshake came to on each side.
struct Handshake {
  bool serverOk = false;
  bool clientOk = false;
  std::string serverError;
  std::string clientError;
  std::string version;   // "TLSv1.3", as the client saw it
  std::string cipher;    // OpenSSL's name
  int group = 0;         // the key-exchange group's NID
  std::string peerName;  // the common name of the server's certificate

  bool ok() const { return serverOk && clientOk; }
};

// A client context that checks the server against the test CA.
inline std::shared_ptr<ssl::context> ClientTrusting(const Pki& pki) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->load_verify_file(pki.Path("ca.crt"));
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// The same, presenting the certificate `name` ("client", "rogue-client").
inline std::shared_ptr<ssl::context> ClientWithCertificate(const Pki& pki,
                                                           const std::string& name) {
  std::shared_ptr<ssl::context> ctx = ClientTrusting(pki);
  ctx->use_certificate_chain_file(pki.Path(name + ".crt"));
  ctx->use_private_key_file(pki.Path(name + ".key"), ssl::context::pem);
  return ctx;
}

inline void BoundWaits(asio::ip::tcp::socket& socket) {
  timeval wait{.tv_sec = kSocketWaitSeconds, .tv_usec = 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
}

inline std::string CommonName(X509* cert) {
  if (cert == nullptr) return "";
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
  return name;
}

// One TLS handshake over loopback. After its handshake the server sends one byte and the
// client reads it: in TLS 1.3 the client is done before the server has judged the client's
// certificate, and only that read shows the server's refusal on the client's side.
inline Handshake Shake(const std::shared_ptr<ssl::context>& server, ssl::context& client) {
  Handshake result;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::thread serverSide([&] {
    boost::system::error_code ec;
    asio::ip::tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (ec) {
      result.serverError = "accept: " + ec.message();
      return;
    }
    BoundWaits(socket);
    ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), *server);
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) {
      result.serverError = ec.message();
      return;
    }
    result.serverOk = true;
    asio::write(stream, asio::buffer("k", 1), ec);
    stream.shutdown(ec);
  });

  boost::system::error_code ec;
  asio::ip::tcp::socket socket(io);
  socket.connect(acceptor.local_endpoint(), ec);
  if (!ec) {
    BoundWaits(socket);
    ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), client);
    stream.handshake(ssl::stream_base::client, ec);
    if (!ec) {
      SSL* ssl = stream.native_handle();
      result.version = SSL_get_version(ssl);
      result.cipher = SSL_get_cipher_name(ssl);
      result.group = SSL_get_negotiated_group(ssl);
      X509* peer = SSL_get1_peer_certificate(ssl);
      result.peerName = CommonName(peer);
      X509_free(peer);
      char byte = 0;
      asio::read(stream, asio::buffer(&byte, 1), ec);
    }
    if (ec) {
      result.clientError = ec.message();
    } else {
      result.clientOk = true;
    }
    stream.lowest_layer().close(ec);
  } else {
    result.clientError = "connect: " + ec.message();
    // Wakes the server's accept, which would otherwise wait for a client that never comes.
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
  }
  serverSide.join();
  return result;
}

}  // namespace kestrix::webconfig::testing
