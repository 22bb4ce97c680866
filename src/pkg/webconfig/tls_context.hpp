// The TLS context a web configuration's tls_server_config describes: the certificate chain and
// its key, the client-certificate policy and CAs, the protocol versions, the TLS 1.2 cipher
// suites and the key-exchange groups, built with OpenSSL for Beast's ssl_stream.
//
//   webconfig::StampedFiles files;
//   errors::Result<std::shared_ptr<boost::asio::ssl::context>> ctx =
//       webconfig::MakeTlsContext(config.tls.value(), files);
//   // on failure, e.g. "line 3: tls_server_config.key_file: /etc/kestrix/tls.key: the key does
//   // not match the certificate of cert_file"
//
// Everything is checked here, not at the first connection: an unreadable file, a file without
// PEM data, a key that does not match its certificate, a CA file without a certificate.
// Safe from any thread; the context it returns may be shared by any number of connections.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "pkg/errors/error.hpp"
#include "pkg/webconfig/config.hpp"
#include "pkg/webconfig/file_stamp.hpp"

namespace kestrix::webconfig {

// Builds the context, reading the certificate, key and CA files through `files` (which keeps
// their stamps). The paths are taken as they are: relative ones from the working folder.
errors::Result<std::shared_ptr<boost::asio::ssl::context>> MakeTlsContext(
    const TlsServerConfig& tls, StampedFiles& files);

}  // namespace kestrix::webconfig
