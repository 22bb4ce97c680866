#include "pkg/webconfig/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <exception>
#include <string>
#include <string_view>

namespace kestrix::webconfig {
namespace {

using SslContext = boost::asio::ssl::context;

// Sessions resumed on a context that asks for client certificates must belong to this program;
// OpenSSL refuses to resume them without a name for it.
constexpr std::string_view kSessionContext = "kestrix";

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct NamesFree {
  void operator()(STACK_OF(X509_NAME) * s) const { sk_X509_NAME_pop_free(s, X509_NAME_free); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using NamesPtr = std::unique_ptr<STACK_OF(X509_NAME), NamesFree>;

// The reason of OpenSSL's latest error on this thread, and an empty queue afterwards, so that
// nothing is left for the next operation on the thread to trip over.
std::string TakeOpenSslReason() {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code == 0 ? nullptr : ERR_reason_error_string(code);
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown OpenSSL error";
}

// Whether the only error left is the end of the PEM data, which every read of "the next
// certificate" ends with.
bool OnlyEndOfPem() {
  unsigned long code = ERR_peek_last_error();
  return code == 0 ||
         (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE);
}

// Never asks for a passphrase: without this OpenSSL would prompt on the terminal for an
// encrypted key.
int NoPassphrase(char*, int, int, void*) { return -1; }

// Client certificates are taken as they come, unchecked (RequestClientCert,
// RequireAnyClientCert).
int AcceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

errors::Error FileError(const NamedFile& file, std::string_view what) {
  return errors::Errorf("line {}: {}: {}: {}", file.line, file.key, file.path, what);
}

// A file that could not be read; the reading's message names the path already.
errors::Error ReadError(const NamedFile& file, const errors::Error& err) {
  return errors::Errorf("line {}: {}: {}", file.line, file.key, err);
}

BioPtr MemoryBio(const std::string& bytes) {
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

errors::Error UseCertificateChain(SSL_CTX* ctx, const NamedFile& file, StampedFiles& files) {
  errors::Result<std::string> pem = files.Read(file.path);
  if (!pem.ok()) return ReadError(file, pem.error());
  BioPtr bio = MemoryBio(pem.value());
  X509Ptr leaf(PEM_read_bio_X509_AUX(bio.get(), nullptr, NoPassphrase, nullptr));
  if (!leaf) {
    return FileError(file, fmt::format("no PEM certificate ({})", TakeOpenSslReason()));
  }
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
    return FileError(file, fmt::format("certificate refused ({})", TakeOpenSslReason()));
  }
  // The intermediates that follow it, sent along so that clients can build the chain.
  SSL_CTX_clear_chain_certs(ctx);
  for (;;) {
    X509Ptr next(PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr));
    if (!next) break;
    if (SSL_CTX_add0_chain_cert(ctx, next.get()) != 1) {
      return FileError(file, fmt::format("chain certificate refused ({})", TakeOpenSslReason()));
    }
    (void)next.release();  // the context owns it now
  }
  if (!OnlyEndOfPem()) {
    return FileError(file,
                     fmt::format("bad PEM after the first certificate ({})", TakeOpenSslReason()));
  }
  ERR_clear_error();
  return {};
}

errors::Error UsePrivateKey(SSL_CTX* ctx, const TlsServerConfig& tls, StampedFiles& files) {
  const NamedFile& file = tls.keyFile;
  errors::Result<std::string> pem = files.Read(file.path);
  if (!pem.ok()) return ReadError(file, pem.error());
  BioPtr bio = MemoryBio(pem.value());
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
  if (!key) {
    std::string reason = TakeOpenSslReason();
    if (pem.value().find("ENCRYPTED") != std::string::npos) {
      return FileError(file, "the key is encrypted, and no passphrase can be given");
    }
    return FileError(file, fmt::format("no PEM private key ({})", reason));
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return FileError(
        file, fmt::format("the key does not match the certificate of {}", tls.certFile.path));
  }
  return {};
}

errors::Error UseClientCas(SSL_CTX* ctx, const NamedFile& file, StampedFiles& files) {
  errors::Result<std::string> pem = files.Read(file.path);
  if (!pem.ok()) return ReadError(file, pem.error());
  BioPtr bio = MemoryBio(pem.value());
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  // The CAs' names go into the certificate request, so that a client holding several
  // certificates can pick one these CAs signed.
  NamesPtr names(sk_X509_NAME_new_null());
  int count = 0;
  for (;;) {
    X509Ptr ca(PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr));
    if (!ca) break;
    if (X509_STORE_add_cert(store, ca.get()) != 1) {
      return FileError(file, fmt::format("CA certificate refused ({})", TakeOpenSslReason()));
    }
    X509_NAME* name = X509_NAME_dup(X509_get_subject_name(ca.get()));
    if (name != nullptr && sk_X509_NAME_push(names.get(), name) == 0) X509_NAME_free(name);
    ++count;
  }
  if (!OnlyEndOfPem() || count == 0) {
    return FileError(file, fmt::format("no PEM certificate ({})", TakeOpenSslReason()));
  }
  ERR_clear_error();
  SSL_CTX_set_client_CA_list(ctx, names.release());
  return {};
}

void SetClientAuth(SSL_CTX* ctx, ClientAuth auth) {
  switch (auth) {
    case ClientAuth::kNoClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
      return;
    case ClientAuth::kRequestClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, AcceptAnyCertificate);
      return;
    case ClientAuth::kRequireAnyClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                         AcceptAnyCertificate);
      return;
    case ClientAuth::kVerifyClientCertIfGiven:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      return;
    case ClientAuth::kRequireAndVerifyClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      return;
  }
}

std::string JoinColons(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined.push_back(':');
    joined += name;
  }
  return joined;
}

}  // namespace

errors::Result<std::shared_ptr<SslContext>> MakeTlsContext(const TlsServerConfig& tls,
                                                           StampedFiles& files) {
  ERR_clear_error();
  std::shared_ptr<SslContext> context;
  try {
    context = std::make_shared<SslContext>(SslContext::tls_server);
  } catch (const std::exception& e) {
    return errors::Errorf("TLS context: {}", e.what());
  }
  SSL_CTX* ctx = context->native_handle();

  if (SSL_CTX_set_min_proto_version(ctx, static_cast<int>(tls.minVersion)) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, static_cast<int>(tls.maxVersion)) != 1) {
    return errors::Errorf("tls_server_config: TLS versions refused ({})", TakeOpenSslReason());
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (tls.preferServerCipherSuites) SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (!tls.cipherSuites.empty() &&
      SSL_CTX_set_cipher_list(ctx, JoinColons(tls.cipherSuites).c_str()) != 1) {
    return errors::Errorf("tls_server_config.cipher_suites: none is available ({})",
                          TakeOpenSslReason());
  }
  if (!tls.curves.empty() && SSL_CTX_set1_groups_list(ctx, JoinColons(tls.curves).c_str()) != 1) {
    return errors::Errorf("tls_server_config.curve_preferences: refused ({})", TakeOpenSslReason());
  }
  (void)SSL_CTX_set_session_id_context(
      ctx, reinterpret_cast<const unsigned char*>(kSessionContext.data()),
      static_cast<unsigned int>(kSessionContext.size()));

  if (errors::Error err = UseCertificateChain(ctx, tls.certFile, files)) return err;
  if (errors::Error err = UsePrivateKey(ctx, tls, files)) return err;
  if (tls.clientCaFile) {
    if (errors::Error err = UseClientCas(ctx, *tls.clientCaFile, files)) return err;
  }
  SetClientAuth(ctx, tls.clientAuth);
  return context;
}

}  // namespace kestrix::webconfig
