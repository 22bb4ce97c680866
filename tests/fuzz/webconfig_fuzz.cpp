// The web configuration file's reader (--web.config.file) on arbitrary text: any local user who
// can write the file can put anything in it, and a re-read of a bad edit must only ever say why.
//
// Promises checked: the reading is the same twice; an error says where ("line N: ..." or
// "yaml: ..."); what is accepted holds together: every user's hash is a bcrypt hash, the TLS
// versions are in order, every file named has a line and a key, and client certificates are only
// verified against a CA file that is named.
#include <cstdint>
#include <string>

#include "discard_log.hpp"
#include "fuzz_input.hpp"
#include "pkg/webconfig/bcrypt.hpp"
#include "pkg/webconfig/config.hpp"

namespace {

using namespace kestrix;

bool Named(const webconfig::NamedFile& file) {
  return file.line >= 1 && file.key.starts_with("tls_server_config.") && !file.path.empty();
}

void CheckAccepted(const webconfig::Config& config, std::string_view text) {
  for (const auto& [user, hash] : config.users) {
    fuzz::Check(webconfig::BcryptCost(hash).has_value(), "every user's hash is a bcrypt hash",
                text);
  }
  if (!config.tls) return;
  const webconfig::TlsServerConfig& tls = *config.tls;
  fuzz::Check(tls.minVersion <= tls.maxVersion, "min_version is not above max_version", text);
  fuzz::Check(Named(tls.certFile) && Named(tls.keyFile), "cert_file and key_file are named", text);
  if (tls.clientCaFile) fuzz::Check(Named(*tls.clientCaFile), "client_ca_file is named", text);
  bool verifies = tls.clientAuth == webconfig::ClientAuth::kVerifyClientCertIfGiven ||
                  tls.clientAuth == webconfig::ClientAuth::kRequireAndVerifyClientCert;
  fuzz::Check(!verifies || tls.clientCaFile.has_value(),
              "client certificates are verified against a named CA file", text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::DiscardLevelledLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  errors::Result<webconfig::Config> first = webconfig::Parse(text);
  errors::Result<webconfig::Config> second = webconfig::Parse(text);
  fuzz::Check(first.ok() == second.ok(), "the file reads the same twice", text);
  if (!first.ok()) {
    const std::string why = first.error().message();
    fuzz::Check(why == second.error().message(), "the file fails the same twice", text);
    fuzz::Check(why.starts_with("line ") || why.starts_with("yaml: "), "an error says where", text);
    return 0;
  }
  CheckAccepted(first.value(), text);
  return 0;
}
