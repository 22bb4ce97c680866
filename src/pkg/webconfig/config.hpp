// The web configuration file, as the Prometheus exporters share it (`--web.config.file`): what
// it says, read and checked, before any file it names is opened.
//
//   tls_server_config:
//     cert_file: server.crt
//     key_file: server.key
//   basic_auth_users:
//     prometheus: $2y$10$...
//   http_server_config:
//     headers:
//       X-Frame-Options: deny
//
//   errors::Result<webconfig::Config> config = webconfig::Parse(text);
//   // on failure, e.g. "line 3: tls_server_config.client_auth_type: unknown value \"Any\"..."
//
// Reading is strict: an unknown key, a key given twice, a value of the wrong kind or an unknown
// name is an error that says which key, on which line. An empty file (or one of comments only)
// enables nothing: plain HTTP, no authentication, no extra headers.
// Values; safe to copy and to share between threads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/error.hpp"

namespace kestrix::webconfig {

// How the server treats client certificates, by Go's names for the same choices.
enum class ClientAuth {
  kNoClientCert,                // none is asked for
  kRequestClientCert,           // asked for, neither required nor checked
  kRequireAnyClientCert,        // required, not checked
  kVerifyClientCertIfGiven,     // checked against client_ca_file when sent
  kRequireAndVerifyClientCert,  // required and checked against client_ca_file
};

// TLS protocol versions, by their wire values.
enum class TlsVersion { kTls10 = 0x0301, kTls11 = 0x0302, kTls12 = 0x0303, kTls13 = 0x0304 };

// A file the configuration names, with where it was named, for messages about the file.
struct NamedFile {
  std::string path;  // as written; Load makes a relative one relative to the file's folder
  std::string key;   // "tls_server_config.cert_file"
  int line = 0;
};

struct TlsServerConfig {
  NamedFile certFile;  // the certificate, then any intermediates, PEM
  NamedFile keyFile;   // its private key, PEM, not encrypted
  ClientAuth clientAuth = ClientAuth::kNoClientCert;
  std::optional<NamedFile> clientCaFile;  // the CAs client certificates are checked against
  TlsVersion minVersion = TlsVersion::kTls12;
  TlsVersion maxVersion = TlsVersion::kTls13;
  // OpenSSL's names of the TLS 1.2 suites to offer, in order; empty: OpenSSL's defaults.
  std::vector<std::string> cipherSuites;
  // OpenSSL's names of the key-exchange groups to offer, in order; empty: OpenSSL's defaults.
  std::vector<std::string> curves;
  bool preferServerCipherSuites = true;
};

// User name to bcrypt hash.
using Users = std::map<std::string, std::string, std::less<>>;
// Response header fields, by canonical name, in the order of the file.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Config {
  std::optional<TlsServerConfig> tls;  // none: plain HTTP
  Users users;                         // empty: no authentication
  Headers headers;
};

// Reads a web configuration file's text. Errors name the line and the key:
// "line N: <key path>: <what is wrong>"; a YAML syntax error reads "yaml: line N: <reason>".
errors::Result<Config> Parse(std::string_view text);

// The name a file uses for a TLS version ("TLS12"), for messages.
std::string_view TlsVersionName(TlsVersion version);

}  // namespace kestrix::webconfig
