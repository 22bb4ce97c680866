/*
 * Turns a path into a parsed configuration and, when it has a TLS section, a ready TLS context.
 * The steps run in order and the first failure ends them: read, parse, resolve the file names,
 * build the context. All reads go through one StampedFiles, so a failed load leaves stamps only
 * for the files it reached.
 */
#include "pkg/webconfig/load.hpp"

#include <filesystem>

#include "pkg/webconfig/tls_context.hpp"

namespace kestrix::webconfig {
namespace {

// A relative path named in the file at `configPath` is relative to that file's folder.
void Resolve(const std::filesystem::path& folder, NamedFile& file) {
  std::filesystem::path p(file.path);
  // For a folder /etc/a, "../tls.crt" becomes /etc/tls.crt; this works on the text alone and does
  // not look at the disk.
  if (p.is_relative()) file.path = (folder / p).lexically_normal().string();
}

}  // namespace

errors::Result<Loaded> Load(const std::string& path, StampedFiles* files) {
  StampedFiles scratch;
  StampedFiles& read = files != nullptr ? *files : scratch;
  errors::Result<std::string> text = read.Read(path);
  if (!text.ok()) return text.error();
  errors::Result<Config> config = Parse(text.value());
  if (!config.ok()) return errors::Errorf("{}: {}", path, config.error().message());

  Loaded loaded{.config = std::move(config).value(), .tls = nullptr};
  if (loaded.config.tls) {
    TlsServerConfig& tls = *loaded.config.tls;
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    Resolve(folder, tls.certFile);
    Resolve(folder, tls.keyFile);
    if (tls.clientCaFile) Resolve(folder, *tls.clientCaFile);
    errors::Result<std::shared_ptr<boost::asio::ssl::context>> context = MakeTlsContext(tls, read);
    if (!context.ok()) return errors::Errorf("{}: {}", path, context.error().message());
    loaded.tls = std::move(context).value();
  }
  return loaded;
}

}  // namespace kestrix::webconfig
