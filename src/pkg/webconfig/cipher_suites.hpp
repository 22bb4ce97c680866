// The TLS cipher suites a web configuration file may name, by the IANA names Go uses
// (TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256), with the names OpenSSL knows them by
// (ECDHE-RSA-AES128-GCM-SHA256).
//
//   const webconfig::CipherSuite* suite = webconfig::FindCipherSuite(name);
//   if (suite == nullptr) ...                        // unknown to the format
//   else if (suite->insecure) ...                    // known, and refused
//   else if (!suite->tls13) list += suite->openssl;
//
// The table is constant; safe from any thread.
#pragma once

#include <string_view>

namespace kestrix::webconfig {

struct CipherSuite {
  std::string_view iana;     // as the file names it
  std::string_view openssl;  // OpenSSL's name, for SSL_CTX_set_cipher_list
  // A TLS 1.3 suite. TLS 1.3 always offers its three suites, as Go does: such a name is
  // accepted and has no effect.
  bool tls13 = false;
  // RC4 and 3DES: Go still knows their names, but no client worth serving needs them and
  // OpenSSL 3 no longer offers them by default. A file naming one is refused.
  bool insecure = false;
};

// The suite of an IANA name, compared exactly; null for a name Go's TLS does not know.
const CipherSuite* FindCipherSuite(std::string_view iana);

}  // namespace kestrix::webconfig
