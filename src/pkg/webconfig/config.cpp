/*
 * Turns the text of a web configuration into a checked Config, or into one error that names the
 * place and the reason. Parse wraps ParseDocument, which hands each top-level section in turn to
 * ParseTls, ParseHttp or ParseUsers. Those read the YAML nodes through shared helpers: CheckKeys
 * refuses stray keys, WithKey fetches one value and passes it to a callback, and Text, Bool and
 * TextList check its kind. Names are translated through the constant tables at the top. The first
 * error ends the reading, and a partly filled result is dropped.
 */
#include "pkg/webconfig/config.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <functional>
#include <span>

#include "pkg/http/handler.hpp"
#include "pkg/webconfig/bcrypt.hpp"
#include "pkg/webconfig/cipher_suites.hpp"
#include "pkg/yaml/value.hpp"

namespace kestrix::webconfig {
namespace {

using yaml::YamlKind;

constexpr std::string_view kTlsSection = "tls_server_config";
constexpr std::string_view kHttpSection = "http_server_config";
constexpr std::string_view kUsersSection = "basic_auth_users";

// A key the shared format has that kestrix does not take, with what to do instead.
struct Unsupported {
  std::string_view key;
  std::string_view instead;
};

// The count in the type has to match the list. One too high would leave an empty name at the end,
// and CheckKeys would then accept an empty key.
constexpr std::array<std::string_view, 3> kTopKeys = {kTlsSection, kHttpSection, kUsersSection};
constexpr std::array kTopUnsupported = {
    Unsupported{"rate_limit", "kestrix limits requests with --use_ratelimit"},
};
// A key added here also needs an entry in the `keys` table of ParseTls; without one it passes
// CheckKeys and is then silently ignored.
constexpr std::array<std::string_view, 9> kTlsKeys = {
    "cert_file",      "key_file",          "client_auth_type",
    "client_ca_file", "min_version",       "max_version",
    "cipher_suites",  "curve_preferences", "prefer_server_cipher_suites"};
constexpr std::array kTlsUnsupported = {
    Unsupported{"cert", "name the certificate's file with cert_file"},
    Unsupported{"key", "name the key's file with key_file"},
    Unsupported{"client_ca", "name the CA file with client_ca_file"},
    Unsupported{"client_allowed_sans", "client certificates are checked against the CA only"},
};
constexpr std::array<std::string_view, 2> kHttpKeys = {"headers", "http2"};

struct ClientAuthName {
  std::string_view name;
  ClientAuth value;
};
constexpr std::array kClientAuthNames = {
    ClientAuthName{"NoClientCert", ClientAuth::kNoClientCert},
    ClientAuthName{"RequestClientCert", ClientAuth::kRequestClientCert},
    ClientAuthName{"RequireAnyClientCert", ClientAuth::kRequireAnyClientCert},
    // Go's exporters still read the old name of RequireAnyClientCert.
    ClientAuthName{"RequireClientCert", ClientAuth::kRequireAnyClientCert},
    ClientAuthName{"VerifyClientCertIfGiven", ClientAuth::kVerifyClientCertIfGiven},
    ClientAuthName{"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerifyClientCert},
};

struct VersionName {
  std::string_view name;
  TlsVersion value;
};
// Read both ways: ParseVersion goes from name to value and TlsVersionName from value to name.
// TLS10 and TLS11 are listed so that a file asking for them hears that they are refused, not that
// they are unknown.
constexpr std::array kVersionNames = {
    VersionName{"TLS10", TlsVersion::kTls10},
    VersionName{"TLS11", TlsVersion::kTls11},
    VersionName{"TLS12", TlsVersion::kTls12},
    VersionName{"TLS13", TlsVersion::kTls13},
};
// Nothing older is spoken, whatever the file asks: TLS 1.0 and 1.1 are broken.
constexpr TlsVersion kOldestVersion = TlsVersion::kTls12;

struct CurveName {
  std::string_view name;     // Go's
  std::string_view openssl;  // OpenSSL's group name
};
constexpr std::array kCurveNames = {
    CurveName{"CurveP256", "P-256"},
    CurveName{"CurveP384", "P-384"},
    CurveName{"CurveP521", "P-521"},
    CurveName{"X25519", "X25519"},
};

// The headers a file may set, and the values some of them may take (none listed: any value).
struct AllowedHeader {
  std::string_view name;
  // Unused places are empty. An empty first place means any value is taken, so a header with fixed
  // values has to fill the first place.
  std::array<std::string_view, 2> values;
};
constexpr std::array kAllowedHeaders = {
    AllowedHeader{"Strict-Transport-Security", {}},
    AllowedHeader{"X-Content-Type-Options", {"nosniff"}},
    AllowedHeader{"X-Frame-Options", {"deny", "sameorigin"}},
    AllowedHeader{"X-XSS-Protection", {}},
    AllowedHeader{"Content-Security-Policy", {}},
};

// Builds the key path for messages: "tls_server_config" and "cert_file" give
// "tls_server_config.cert_file", while an empty `a`, used for the top level, gives `b` alone.
std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  return fmt::format("{}.{}", a, b);
}

errors::Error At(const YAML::Node& node, std::string_view path, std::string_view what) {
  if (path.empty()) return errors::Errorf("line {}: {}", yaml::LineOf(node), what);
  return errors::Errorf("line {}: {}: {}", yaml::LineOf(node), path, what);
}

errors::Error WrongKind(const YAML::Node& node, std::string_view path, std::string_view expected) {
  return At(node, path,
            fmt::format("expected {}, found {}", expected, yaml::KindName(yaml::KindOf(node))));
}

// Every key of `mapping` must be a known one. A key of the shared format that kestrix does not
// take gets its own message, so that a file written for another exporter says what to change.
errors::Error CheckKeys(const YAML::Node& mapping, std::string_view path,
                        std::span<const std::string_view> known,
                        std::span<const Unsupported> unsupported) {
  for (const auto& entry : mapping) {
    const YAML::Node& key = entry.first;
    if (!key.IsScalar()) return At(key, path, "a key must be a name");
    const std::string& name = key.Scalar();
    // Looked up before the known keys: these names are not in `known`, so the other order would
    // report them as merely unknown and lose the advice.
    for (const Unsupported& u : unsupported) {
      if (u.key == name) {
        return At(key, Join(path, name), fmt::format("not supported: {}", u.instead));
      }
    }
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      return At(key, path, fmt::format("unknown key \"{}\"", name));
    }
  }
  return {};
}

// The value of `key`, or none when it is absent or null (a key written with no value reads as
// not given, as the format's other readers take it).
errors::Result<std::optional<YAML::Node>> Get(const YAML::Node& mapping, std::string_view key) {
  // Three outcomes: an error from the lookup, an empty optional when the key is absent or null, or
  // the node. Callers have to test the Result first and the optional second.
  errors::Result<std::optional<YAML::Node>> found = yaml::FindKey(mapping, key);
  if (!found.ok()) return found.error();
  if (found.value() && yaml::KindOf(*found.value()) == YamlKind::kNull) {
    return std::optional<YAML::Node>();
  }
  return found;
}

// A text value: any scalar, taken as written (a plain 0 is the text "0").
errors::Result<std::string> Text(const YAML::Node& node, std::string_view path) {
  // Booleans and numbers pass and keep their spelling, so `cert_file: true` names a file called
  // "true".
  YamlKind kind = yaml::KindOf(node);
  if (kind == YamlKind::kSequence || kind == YamlKind::kMapping || kind == YamlKind::kNull) {
    return WrongKind(node, path, "a string");
  }
  return node.Scalar();
}

// The text of a mapping entry's value. A missing value is told at its key's line: yaml-cpp
// places an empty value where the next token starts, which may be lines further down.
errors::Result<std::string> EntryText(const YAML::Node& key, const YAML::Node& value,
                                      std::string_view path) {
  if (yaml::KindOf(value) == YamlKind::kNull)
    return At(key, path, "expected a string, found a null");
  return Text(value, path);
}

errors::Result<bool> Bool(const YAML::Node& node, std::string_view path) {
  if (yaml::KindOf(node) != YamlKind::kBool) return WrongKind(node, path, "a boolean");
  return yaml::YamlBoolValue(node.Scalar());
}

// The items of a sequence of texts, each with its node for messages.
errors::Result<std::vector<YAML::Node>> TextList(const YAML::Node& node, std::string_view path) {
  if (yaml::KindOf(node) != YamlKind::kSequence) return WrongKind(node, path, "a sequence");
  // Nodes are returned rather than strings so that callers can report the line of the one bad
  // item. An empty sequence is no error and gives an empty list.
  std::vector<YAML::Node> items;
  for (const YAML::Node& item : node) {
    YamlKind kind = yaml::KindOf(item);
    if (kind == YamlKind::kSequence || kind == YamlKind::kMapping || kind == YamlKind::kNull) {
      return WrongKind(item, path, "a string");
    }
    items.push_back(item);
  }
  return items;
}

errors::Error ExpectMapping(const YAML::Node& node, std::string_view path) {
  if (yaml::KindOf(node) != YamlKind::kMapping) return WrongKind(node, path, "a mapping");
  return {};
}

errors::Result<TlsVersion> ParseVersion(const YAML::Node& node, std::string_view path) {
  errors::Result<std::string> text = Text(node, path);
  if (!text.ok()) return text.error();
  for (const VersionName& v : kVersionNames) {
    if (v.name != text.value()) continue;
    // The enumerators carry the wire values, which grow with the version, so `<` means older:
    // TLS11 is 0x0302, below 0x0303 for TLS12, and is refused.
    if (v.value < kOldestVersion) {
      return At(node, path,
                fmt::format("{} is refused: kestrix speaks TLS 1.2 and later only", v.name));
    }
    return v.value;
  }
  return At(node, path,
            fmt::format("unknown TLS version \"{}\" (expected TLS12 or TLS13)", text.value()));
}

// Appends the OpenSSL names to `tls.cipherSuites` in the order of the file and stops at the first
// bad item. It reads `tls.minVersion`, so min_version must have been parsed before. An error can
// leave the list partly filled; ParseTls then drops its whole `tls`.
errors::Error ParseCipherSuites(const YAML::Node& node, std::string_view path,
                                TlsServerConfig& tls) {
  errors::Result<std::vector<YAML::Node>> items = TextList(node, path);
  if (!items.ok()) return items.error();
  bool anyTls12 = false;
  for (const YAML::Node& item : items.value()) {
    const std::string& name = item.Scalar();
    const CipherSuite* suite = FindCipherSuite(name);
    if (suite == nullptr) return At(item, path, fmt::format("unknown cipher suite \"{}\"", name));
    if (suite->insecure) {
      return At(item, path, fmt::format("cipher suite \"{}\" is refused as insecure", name));
    }
    if (suite->tls13) continue;
    anyTls12 = true;
    tls.cipherSuites.emplace_back(suite->openssl);
  }
  // Only TLS 1.3 names: nothing would be left for TLS 1.2, and its clients could not connect.
  if (!items.value().empty() && !anyTls12 && tls.minVersion < TlsVersion::kTls13) {
    return At(node, path,
              "names no TLS 1.2 suite, so TLS 1.2 clients could not connect (TLS 1.3's suites "
              "are always offered; name a TLS 1.2 suite or set min_version: TLS13)");
  }
  return {};
}

errors::Error ParseCurves(const YAML::Node& node, std::string_view path, TlsServerConfig& tls) {
  errors::Result<std::vector<YAML::Node>> items = TextList(node, path);
  if (!items.ok()) return items.error();
  for (const YAML::Node& item : items.value()) {
    const std::string& name = item.Scalar();
    auto curve = std::find_if(kCurveNames.begin(), kCurveNames.end(),
                              [&](const CurveName& c) { return c.name == name; });
    if (curve == kCurveNames.end()) {
      return At(item, path,
                fmt::format("unknown curve \"{}\" (expected CurveP256, CurveP384, CurveP521 or "
                            "X25519)",
                            name));
    }
    tls.curves.emplace_back(curve->openssl);
  }
  return {};
}

errors::Result<NamedFile> ParseFile(const YAML::Node& node, std::string_view path) {
  errors::Result<std::string> text = Text(node, path);
  if (!text.ok()) return text.error();
  // `cert_file: ""` is stopped here, while `cert_file:` with no value never arrives: Get takes it
  // as absent, and ParseTls then says that cert_file is required.
  if (text.value().empty()) return At(node, path, "empty file name");
  return NamedFile{.path = text.value(), .key = std::string(path), .line = yaml::LineOf(node)};
}

// Calls `take` with the value of `key` when the mapping has one.
template <typename Take>
errors::Error WithKey(const YAML::Node& mapping, std::string_view key, Take&& take) {
  errors::Result<std::optional<YAML::Node>> value = Get(mapping, key);
  if (!value.ok()) return value.error();
  // An absent or null key is not an error: `take` is not called and whatever default the target
  // holds stays.
  if (!value.value()) return {};
  return take(*value.value());
}

// client_auth_type's value into `tls`.
errors::Error ParseClientAuth(const YAML::Node& v, const std::string& path, TlsServerConfig& tls) {
  errors::Result<std::string> text = Text(v, path);
  if (!text.ok()) return text.error();
  for (const ClientAuthName& c : kClientAuthNames) {
    if (c.name == text.value()) {
      tls.clientAuth = c.value;
      return {};
    }
  }
  return At(v, path,
            fmt::format("unknown value \"{}\" (expected NoClientCert, RequestClientCert, "
                        "RequireAnyClientCert, VerifyClientCertIfGiven or "
                        "RequireAndVerifyClientCert)",
                        text.value()));
}

// What the keys of tls_server_config must say together: the certificate and its key, versions
// in order, a CA to verify client certificates against when they are verified, and none when
// none are asked for. `maxVersion` and `clientAuth` are the nodes of those keys, when given.
errors::Error CheckTls(const YAML::Node& section, const TlsServerConfig& tls,
                       const std::optional<YAML::Node>& maxVersion,
                       const std::optional<YAML::Node>& clientAuth) {
  const std::string_view s = kTlsSection;
  // Tested only when max_version was given: otherwise the maximum is the default TLS13, which no
  // accepted minimum exceeds. For example, min_version TLS13 with max_version TLS12 fails, and
  // equal versions pass.
  if (maxVersion && tls.maxVersion < tls.minVersion) {
    return At(*maxVersion, Join(s, "max_version"),
              fmt::format("{} is below min_version {}", TlsVersionName(tls.maxVersion),
                          TlsVersionName(tls.minVersion)));
  }
  bool verifies = tls.clientAuth == ClientAuth::kVerifyClientCertIfGiven ||
                  tls.clientAuth == ClientAuth::kRequireAndVerifyClientCert;
  // `clientAuth` is set whenever `verifies` is true, because the default kNoClientCert does not
  // verify; `section` is only a fallback for the line number.
  if (verifies && !tls.clientCaFile) {
    return At(clientAuth.value_or(section), Join(s, "client_auth_type"),
              "client certificates cannot be verified without client_ca_file");
  }
  // This also catches client_ca_file given without client_auth_type, since the default is
  // kNoClientCert. No node is at hand for the CA file, so the line and key kept in its NamedFile
  // are used in place of At.
  if (tls.clientCaFile && tls.clientAuth == ClientAuth::kNoClientCert) {
    return errors::Errorf(
        "line {}: {}: set, but client_auth_type is NoClientCert, so no client certificate is "
        "asked for",
        tls.clientCaFile->line, tls.clientCaFile->key);
  }
  return {};
}

// Checks the kind and key names, reads each key present through the `keys` table, then tests the
// required files and the rules between keys, which need all of them read.
errors::Result<TlsServerConfig> ParseTls(const YAML::Node& section) {
  const std::string_view s = kTlsSection;
  if (errors::Error err = ExpectMapping(section, s)) return err;
  if (errors::Error err = CheckKeys(section, s, kTlsKeys, kTlsUnsupported)) return err;
  TlsServerConfig tls;
  // Optional here because `certFile` and `keyFile` in TlsServerConfig are plain values and could
  // not show that a key was missing.
  std::optional<NamedFile> cert, key;
  std::optional<YAML::Node> clientAuthNode, maxVersionNode;
  auto file = [&](std::string_view name, std::optional<NamedFile>& out) {
    // The returned callback outlives this call, so it owns its `path`; `out` is held by reference
    // and has to be a variable of ParseTls that lives until the loop over `keys` is done.
    return [&out, path = Join(s, name)](const YAML::Node& v) {
      errors::Result<NamedFile> f = ParseFile(v, path);
      if (!f.ok()) return f.error();
      out = f.value();
      return errors::Error();
    };
  };
  auto version = [&](std::string_view name, TlsVersion& out, std::optional<YAML::Node>* node) {
    return [&out, node, path = Join(s, name)](const YAML::Node& v) {
      errors::Result<TlsVersion> parsed = ParseVersion(v, path);
      if (!parsed.ok()) return parsed.error();
      out = parsed.value();
      if (node != nullptr) *node = v;
      return errors::Error();
    };
  };
  // Read in this order: the cipher suites are checked against the minimum version.
  const std::pair<std::string_view, std::function<errors::Error(const YAML::Node&)>> keys[] = {
      {"cert_file", file("cert_file", cert)},
      {"key_file", file("key_file", key)},
      {"client_ca_file", file("client_ca_file", tls.clientCaFile)},
      {"client_auth_type",
       [&](const YAML::Node& v) {
         clientAuthNode = v;
         return ParseClientAuth(v, Join(s, "client_auth_type"), tls);
       }},
      {"min_version", version("min_version", tls.minVersion, nullptr)},
      {"max_version", version("max_version", tls.maxVersion, &maxVersionNode)},
      {"cipher_suites",
       [&](const YAML::Node& v) { return ParseCipherSuites(v, Join(s, "cipher_suites"), tls); }},
      {"curve_preferences",
       [&](const YAML::Node& v) { return ParseCurves(v, Join(s, "curve_preferences"), tls); }},
      {"prefer_server_cipher_suites",
       [&](const YAML::Node& v) {
         errors::Result<bool> on = Bool(v, Join(s, "prefer_server_cipher_suites"));
         if (!on.ok()) return on.error();
         tls.preferServerCipherSuites = on.value();
         return errors::Error();
       }},
  };
  // Walks the table's order, not the file's, so with two faulty keys the one listed earlier is
  // reported. The name here is what gets looked up; the one given to `file` or `version` only
  // forms the message path, and the two must agree.
  for (const auto& [name, take] : keys) {
    if (errors::Error err = WithKey(section, name, take)) return err;
  }
  // A missing key has no node of its own, so the section's line is given. `tls_server_config: {}`
  // ends here, whereas the section name with no value never reaches ParseTls.
  if (!cert) return At(section, s, "cert_file is required");
  if (!key) return At(section, s, "key_file is required");
  tls.certFile = *cert;
  tls.keyFile = *key;
  if (errors::Error err = CheckTls(section, tls, maxVersionNode, clientAuthNode)) return err;
  return tls;
}

errors::Error ParseHeaders(const YAML::Node& node, std::string_view path, Headers& headers) {
  if (errors::Error err = ExpectMapping(node, path)) return err;
  for (const auto& entry : node) {
    const YAML::Node& key = entry.first;
    if (!key.IsScalar()) return At(key, path, "a key must be a name");
    const std::string& name = key.Scalar();
    auto allowed =
        std::find_if(kAllowedHeaders.begin(), kAllowedHeaders.end(),
                     [&](const AllowedHeader& h) { return http::EqualFold(h.name, name); });
    if (allowed == kAllowedHeaders.end()) {
      return At(key, path,
                fmt::format("header \"{}\" cannot be set (only Strict-Transport-Security, "
                            "X-Content-Type-Options, X-Frame-Options, X-XSS-Protection and "
                            "Content-Security-Policy can)",
                            name));
    }
    std::string headerPath = Join(path, allowed->name);
    // Compares canonical names, so `x-frame-options` after `X-Frame-Options` is a repeat even
    // though the two YAML keys differ.
    for (const auto& [seen, value] : headers) {
      if (seen == allowed->name) return At(key, headerPath, "given twice");
    }
    // Unlike the keys fetched by WithKey, a header with no value is an error rather than taken as
    // absent.
    errors::Result<std::string> value = EntryText(key, entry.second, headerPath);
    if (!value.ok()) return value.error();
    // A line break in a value would end the field and start another one of the sender's making.
    for (char c : value.value()) {
      // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be negative
      // there and count as below 0x20. Tab is the one character below 0x20 let through.
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
        return At(entry.second, headerPath, "a header value cannot hold control characters");
      }
    }
    if (!allowed->values[0].empty()) {
      bool ok = false;
      // Empty places are skipped, or an empty value would match the unused second place of
      // X-Content-Type-Options. Case is ignored, so "DENY" matches "deny" for X-Frame-Options.
      for (std::string_view v : allowed->values)
        ok = ok || (!v.empty() && http::EqualFold(v, value.value()));
      if (!ok) {
        std::string expected(allowed->values[0]);
        if (!allowed->values[1].empty()) expected += fmt::format(" or {}", allowed->values[1]);
        return At(entry.second, headerPath,
                  fmt::format("invalid value \"{}\" (expected {})", value.value(), expected));
      }
    }
    headers.emplace_back(allowed->name, value.value());
  }
  return {};
}

errors::Error ParseHttp(const YAML::Node& section, Headers& headers) {
  const std::string_view s = kHttpSection;
  if (errors::Error err = ExpectMapping(section, s)) return err;
  if (errors::Error err = CheckKeys(section, s, kHttpKeys, {})) return err;
  // Accepted and without effect: the server speaks HTTP/1.1, which every scraper speaks.
  if (errors::Error err = WithKey(section, "http2", [&](const YAML::Node& v) {
        // Only the kind is checked; the boolean itself is dropped, so true and false have the same
        // result.
        return Bool(v, Join(s, "http2")).error();
      })) {
    return err;
  }
  return WithKey(section, "headers",
                 [&](const YAML::Node& v) { return ParseHeaders(v, Join(s, "headers"), headers); });
}

// CheckKeys is not used here, since the keys are user names chosen by whoever writes the file, not
// a fixed set.
errors::Error ParseUsers(const YAML::Node& section, Users& users) {
  const std::string_view s = kUsersSection;
  if (errors::Error err = ExpectMapping(section, s)) return err;
  for (const auto& entry : section) {
    const YAML::Node& key = entry.first;
    if (!key.IsScalar()) return At(key, s, "a user name must be a name");
    const std::string& name = key.Scalar();
    std::string path = Join(s, name);
    // Basic authentication sends "name:password"; a colon in the name cannot be told apart.
    if (name.find(':') != std::string::npos) {
      return At(key, path, "a user name cannot hold a colon");
    }
    if (users.contains(name)) return At(key, path, "given twice");
    errors::Result<std::string> hash = EntryText(key, entry.second, path);
    if (!hash.ok()) return hash.error();
    // Only whether BcryptCost yields a result counts; the cost is not kept. The message does not
    // repeat the value, which may be a password written in plain text by mistake.
    if (!BcryptCost(hash.value())) {
      return At(entry.second, path,
                "not a bcrypt hash (\"$2y$10$...\"; htpasswd -nBC 10 <user> makes one)");
    }
    users.emplace(name, hash.value());
  }
  return {};
}

errors::Result<Config> ParseDocument(std::string_view text) {
  errors::Result<YAML::Node> document = yaml::ParseYaml(text);
  if (!document.ok()) return document.error();
  const YAML::Node& root = document.value();
  if (errors::Error err = yaml::ExpectTopLevelMapping(root)) return err;
  Config config;
  if (yaml::KindOf(root) == YamlKind::kNull) return config;
  if (errors::Error err = CheckKeys(root, "", kTopKeys, kTopUnsupported)) return err;
  // `config.tls` is set only after ParseTls succeeds, so a section that is absent or null leaves
  // it empty, which means plain HTTP.
  errors::Error err = WithKey(root, kTlsSection, [&](const YAML::Node& v) {
    errors::Result<TlsServerConfig> tls = ParseTls(v);
    if (!tls.ok()) return tls.error();
    config.tls = std::move(tls).value();
    return errors::Error();
  });
  // An Error tests true when it holds a failure, so each later section is read only if the earlier
  // ones passed, and TLS errors are reported before header or user errors.
  if (!err) {
    err = WithKey(root, kHttpSection,
                  [&](const YAML::Node& v) { return ParseHttp(v, config.headers); });
  }
  if (!err) {
    err = WithKey(root, kUsersSection,
                  [&](const YAML::Node& v) { return ParseUsers(v, config.users); });
  }
  if (err) return err;
  return config;
}

}  // namespace

std::string_view TlsVersionName(TlsVersion version) {
  for (const VersionName& v : kVersionNames) {
    if (v.value == version) return v.name;
  }
  // Reached only for a value outside the four enumerators, as the table covers each of those.
  return "TLS?";
}

errors::Result<Config> Parse(std::string_view text) {
  // yaml-cpp throws where a node is used against its kind; every use here checks the kind
  // first, and anything that still gets through is an error like any other.
  try {
    return ParseDocument(text);
  } catch (const std::exception& e) {
    // The catch takes every std::exception, not only yaml-cpp's, and turns it into an error with
    // the "yaml:" prefix, so these do not reach the caller.
    return errors::Errorf("yaml: {}", e.what());
  }
}

}  // namespace kestrix::webconfig
