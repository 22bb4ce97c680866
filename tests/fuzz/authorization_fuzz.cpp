// The Authorization header of basic authentication, as any client may send it: its reader, and
// the gate in front of every handler that decides on it.
//
// Promises checked: a header that reads gives a user name without a colon, and the header a
// client would send for that name and password reads back as them; any name without a colon and
// any password, sent as a client sends them, read back exactly, whatever the case of the scheme;
// the gate lets a request through exactly when the header reads as the configured user with the
// right password, and, alone, is never too busy to check.
#include <cstdint>
#include <memory>
#include <string>

#include "discard_log.hpp"
#include "fuzz_input.hpp"
#include "pkg/http/handler.hpp"
#include "pkg/webconfig/basic_auth.hpp"
#include "pkg/webconfig/basic_credentials.hpp"

namespace {

using namespace kestrix;

constexpr std::string_view kUser = "prometheus";
constexpr std::string_view kPassword = "scrape-me";

// A stand-in for bcrypt: the checks cost nothing, so the run goes to the parsing.
webconfig::BasicAuth& Gate() {
  static auto users =
      std::make_shared<const webconfig::Users>(webconfig::Users{{std::string(kUser), "a hash"}});
  static webconfig::BasicAuth gate(
      [] { return users; }, webconfig::BasicAuth::Options{
                                .matches = [](std::string_view password, std::string_view hash) {
                                  return hash == "a hash" && password == kPassword;
                                }});
  return gate;
}

void CheckRoundTrip(std::string_view user, std::string_view password, std::string_view scheme,
                    std::string_view input) {
  std::string header = webconfig::BasicAuthorization(user, password);
  header.replace(0, scheme.size(), scheme);
  std::optional<webconfig::BasicCredentials> back = webconfig::ParseBasicAuthorization(header);
  fuzz::Check(back.has_value(), "what a client sends reads", input);
  fuzz::Check(back->User() == user && back->Password() == password,
              "what a client sends reads back as itself", input);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::DiscardLevelledLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::Text(data, size);

  // The input as a header.
  std::optional<webconfig::BasicCredentials> read = webconfig::ParseBasicAuthorization(input);
  if (read) {
    fuzz::Check(read->User().find(':') == std::string_view::npos, "a user name holds no colon",
                input);
    CheckRoundTrip(read->User(), read->Password(), "Basic ", input);
  }
  http::Request r;
  r.method = "GET";
  r.path = "/metrics";
  r.headers.emplace_back("Authorization", std::string(input));
  webconfig::BasicAuth::Verdict verdict = Gate().Decide(r);
  fuzz::Check(verdict != webconfig::BasicAuth::Verdict::kBusy, "one request alone is checked",
              input);
  bool right = read && read->User() == kUser && read->Password() == kPassword;
  fuzz::Check((verdict == webconfig::BasicAuth::Verdict::kAllowed) == right,
              "the gate lets through the right name and password, and nothing else", input);

  // The input as a name and a password, sent as a client sends them.
  size_t colon = input.find(':');
  std::string_view user = input.substr(0, colon);
  std::string_view password = colon == std::string_view::npos ? "" : input.substr(colon + 1);
  for (std::string_view scheme : {"Basic ", "basic ", "BASIC "}) {
    CheckRoundTrip(user, password, scheme, input);
  }
  return 0;
}
