// Loading a web configuration file: reading it, checking it, and building what it describes
// (the TLS context, from the certificate, key and CA files it names), all at once, so that
// whatever is wrong shows at start-up rather than at the first connection.
//
//   errors::Result<webconfig::Loaded> web = webconfig::Load("/etc/orv-exporter/web.yml");
//   if (!web.ok()) return web.error();   // "/etc/orv-exporter/web.yml: line 3: ..."
//   web.value().tls;                     // null: plain HTTP
//
// Files the configuration names by a relative path are found relative to the configuration
// file's folder, as the other exporters that read this format find them.
// Safe from any thread; a Loaded is a value, and its context may be shared by connections.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "pkg/errors/error.hpp"
#include "pkg/webconfig/config.hpp"
#include "pkg/webconfig/file_stamp.hpp"

namespace kestrix::webconfig {

struct Loaded {
  Config config;  // file paths made absolute or relative to the working folder
  std::shared_ptr<boost::asio::ssl::context> tls;  // null: plain HTTP
};

// Reads, checks and builds the web configuration at `path`. Errors start with the path:
// "<path>: line N: <key>: <what>", "<path>: yaml: line N: <reason>", or, when the file itself
// cannot be read, "open <path>: <reason>". When `files` is given, every file read (the
// configuration first) is stamped into it, whether or not the load succeeds.
errors::Result<Loaded> Load(const std::string& path, StampedFiles* files = nullptr);

}  // namespace kestrix::webconfig
