// The configured response headers, on every reply.
#include "pkg/webconfig/headers.hpp"

#include <gtest/gtest.h>

#include "pkg/http/fake_writer.hpp"
#include "pkg/webconfig/basic_auth.hpp"
#include "pkg/webconfig/hashes.hpp"

namespace kestrix::webconfig {
namespace {

// Each call builds a new object. The tests pass the function itself, so WithHeaders is given
// something to call rather than a fixed set.
std::shared_ptr<const Headers> SecurityHeaders() {
  return std::make_shared<const Headers>(Headers{
      {"Strict-Transport-Security", "max-age=31536000"},
      {"X-Frame-Options", "deny"},
  });
}

TEST(WithHeaders, SetsTheFieldsOnEveryReplyAndLetsTheHandlerHaveTheLastWord) {
  http::Handler handler =
      WithHeaders(SecurityHeaders, [](http::ResponseWriter& w, const http::Request&) {
        // The configured value of this same field is "deny", so finding "sameorigin" below shows
        // that the handler's value replaced it.
        w.SetHeader("X-Frame-Options", "sameorigin");
        (void)w.Write("body");
      });
  http::testing::FakeWriter w;
  handler(w, http::testing::MakeRequest("GET", "/"));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "body");
  EXPECT_EQ(w.Header("Strict-Transport-Security"), "max-age=31536000");
  EXPECT_EQ(w.Header("X-Frame-Options"), "sameorigin");
}

TEST(WithHeaders, ReachesARefusalOfBasicAuthWhenOutside) {
  auto users = std::make_shared<const Users>(Users{{"prometheus", testing::BcryptHash("pw")}});
  BasicAuth auth([users] { return users; });
  // WithHeaders has to be the outer wrapper: were auth outside it, the 401 would be written before
  // WithHeaders ran and would carry neither field.
  http::Handler handler =
      WithHeaders(SecurityHeaders, auth.Wrap([](http::ResponseWriter&, const http::Request&) {
        ADD_FAILURE() << "an unauthorised request reached the handler";
      }));
  http::testing::FakeWriter w;
  // The request is made without credentials, so the password hashed above plays no part in the
  // outcome.
  handler(w, http::testing::MakeRequest("GET", "/metrics"));
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(w.Header("Strict-Transport-Security"), "max-age=31536000");
  EXPECT_EQ(w.Header("X-Frame-Options"), "deny");
}

TEST(WithHeaders, NoFieldsChangeNothing) {
  // The source returns a null pointer, not an empty list, so this covers the case where there is
  // no Headers object to read at all.
  http::Handler handler =
      WithHeaders([] { return std::shared_ptr<const Headers>(); },
                  [](http::ResponseWriter& w, const http::Request&) { w.WriteHeader(204); });
  http::testing::FakeWriter w;
  handler(w, http::testing::MakeRequest("GET", "/"));
  EXPECT_EQ(w.status, 204);
  EXPECT_TRUE(w.headers.empty());
}

}  // namespace
}  // namespace kestrix::webconfig
