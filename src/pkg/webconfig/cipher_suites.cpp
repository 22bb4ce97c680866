/*
 * Translates a cipher suite's IANA name into OpenSSL's name, together with two flags that decide
 * what becomes of it. The rows are aggregates filled by position, and both flags default to false,
 * so a refused row has to write out false for tls13 before its true for insecure. A caller tests
 * the result for null first, then insecure, then tls13, and uses the OpenSSL name only after that.
 */
#include "pkg/webconfig/cipher_suites.hpp"

#include <array>

namespace kestrix::webconfig {
namespace {

// Every suite Go's crypto/tls lists, secure and insecure alike, so that a file written for
// another exporter is read the same here or refused with a reason.
constexpr std::array kSuites = {
    // TLS 1.3
    CipherSuite{"TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256", true},
    CipherSuite{"TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384", true},
    CipherSuite{"TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256", true},
    // TLS 1.2, forward secret
    CipherSuite{"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
    CipherSuite{"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
    CipherSuite{"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
    CipherSuite{"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
    CipherSuite{"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
    CipherSuite{"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
    CipherSuite{"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA"},
    CipherSuite{"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA"},
    CipherSuite{"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA"},
    CipherSuite{"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA"},
    CipherSuite{"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", "ECDHE-ECDSA-AES128-SHA256"},
    CipherSuite{"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", "ECDHE-RSA-AES128-SHA256"},
    // TLS 1.2, RSA key exchange
    CipherSuite{"TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256"},
    CipherSuite{"TLS_RSA_WITH_AES_256_GCM_SHA384", "AES256-GCM-SHA384"},
    CipherSuite{"TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA"},
    CipherSuite{"TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA"},
    CipherSuite{"TLS_RSA_WITH_AES_128_CBC_SHA256", "AES128-SHA256"},
    // Refused
    CipherSuite{"TLS_RSA_WITH_RC4_128_SHA", "RC4-SHA", false, true},
    CipherSuite{"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", "ECDHE-ECDSA-RC4-SHA", false, true},
    CipherSuite{"TLS_ECDHE_RSA_WITH_RC4_128_SHA", "ECDHE-RSA-RC4-SHA", false, true},
    CipherSuite{"TLS_RSA_WITH_3DES_EDE_CBC_SHA", "DES-CBC3-SHA", false, true},
    CipherSuite{"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", "ECDHE-RSA-DES-CBC3-SHA", false, true},
};

}  // namespace

// The pointer leads into the constant table, so it stays valid for the whole run and the caller
// must not free it.
const CipherSuite* FindCipherSuite(std::string_view iana) {
  // Bound by reference on purpose: with a copy, the address returned below would be that of a loop
  // variable already gone.
  for (const CipherSuite& suite : kSuites) {
    // Case counts, and OpenSSL's own spelling is not looked up: "ECDHE-RSA-AES128-GCM-SHA256"
    // finds nothing.
    if (suite.iana == iana) return &suite;
  }
  // Null means unknown only. A refused suite is still returned, so the caller can word the two
  // errors differently.
  return nullptr;
}

}  // namespace kestrix::webconfig
