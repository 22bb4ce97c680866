/*
 * Checks how Router picks a route, when it redirects instead, and which patterns it refuses. Most
 * tests register handlers that write their own pattern, send a request straight to ServeHTTP and
 * read from the FakeWriter which handler ran. SampleRouter supplies the common set of routes, with
 * a catch-all and two nested subtrees, so that a wrong choice shows up as another route's name.
 */
#include "pkg/http/router.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_writer.hpp"

namespace kestrix::http {
namespace {

using testing::FakeWriter;
using testing::MakeRequest;

// Each route answers with its own pattern, so a case can tell which one ran.
Handler Named(std::string name) {
  // The name is captured by value because the handler outlives this call.
  return [name](ResponseWriter& w, const Request&) { (void)w.Write(name); };
}

Router SampleRouter() {
  Router router;
  for (const char* pattern : {"/", "/healthz", "/metrics", "/static/", "/static/deep/"}) {
    // ASSERT_FALSE would not compile here: on failure it returns without a value, and this
    // function returns a Router.
    EXPECT_FALSE(router.Handle(pattern, Named(pattern))) << pattern;
  }
  return router;
}

TEST(RouterTest, MatchesExactSubtreeAndCatchAll) {
  struct Case {
    std::string path;
    std::string route;
  };
  // A subtree pattern matches with its final slash: "/static/deeper" does not begin with
  // "/static/deep/", so it falls back to "/static/".
  const Case cases[] = {
      {"/", "/"},
      {"/healthz", "/healthz"},
      {"/healthz/", "/"},  // an exact route does not take its subtree
      {"/metrics/x", "/"},
      {"/robots.txt", "/"},
      {"/static/", "/static/"},
      {"/static/a/b.css", "/static/"},
      {"/static/deep/", "/static/deep/"},
      {"/static/deep/x", "/static/deep/"},  // the longest subtree wins
      {"/static/deeper", "/static/"},
      {"/a b", "/"},  // matched decoded, as it is
  };
  Router router = SampleRouter();
  for (const Case& c : cases) {
    FakeWriter w;
    router.ServeHTTP(w, MakeRequest("GET", c.path));
    EXPECT_EQ(w.status, 200) << c.path;
    EXPECT_EQ(w.body, c.route) << c.path;
  }
}

TEST(RouterTest, RedirectsToCleanPathAndSubtreeRootWithQuery) {
  struct Case {
    std::string path, query, location;
  };
  // The catch-all "/" would match these paths too, so the redirect has to be decided before it is
  // used. For "/a//b//" with query "q", the path is cleaned to "/a/b/" and the query is put back,
  // giving "/a/b/?q".
  const Case cases[] = {
      {"//healthz", "", "/healthz"},
      {"/metrics/../healthz", "", "/healthz"},
      {"//healthz", "x=1&y=%20", "/healthz?x=1&y=%20"},
      {"/a/./b/", "", "/a/b/"},
      {"/a//b//", "q", "/a/b/?q"},
      {"/..", "", "/"},
      {"/static", "", "/static/"},  // the subtree's root without its slash
      {"/static", "v=2", "/static/?v=2"},
      {"/static/deep", "", "/static/deep/"},
      {"//a b", "", "/a%20b"},  // the location is escaped again
      {"//x\r\nSet-Cookie: a", "", "/x%0D%0ASet-Cookie:%20a"},
  };
  Router router = SampleRouter();
  for (const Case& c : cases) {
    for (const char* method : {"GET", "HEAD", "POST"}) {
      FakeWriter w;
      router.ServeHTTP(w, MakeRequest(method, c.path, c.query));
      EXPECT_EQ(w.status, 301) << method << " " << c.path;
      EXPECT_EQ(w.Header("Location"), c.location) << method << " " << c.path;
      // No route ran: its body would be its pattern.
      EXPECT_THAT(w.body, ::testing::AnyOf("", ::testing::HasSubstr("Moved Permanently")));
    }
  }
}

// With the subtree alone, "/metrics" would be redirected to "/metrics/". The subtree is registered
// first, so the exact route can't win just by coming first.
TEST(RouterTest, ExactRouteBeatsSubtreeRedirect) {
  Router router;
  ASSERT_FALSE(router.Handle("/metrics/", Named("subtree")));
  ASSERT_FALSE(router.Handle("/metrics", Named("exact")));
  FakeWriter w;
  router.ServeHTTP(w, MakeRequest("GET", "/metrics"));
  EXPECT_EQ(w.body, "exact");
}

TEST(RouterTest, NoCatchAllGives404) {
  Router router;
  ASSERT_FALSE(router.Handle("/healthz", Named("/healthz")));
  FakeWriter w;
  router.ServeHTTP(w, MakeRequest("GET", "/other"));
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_EQ(w.Header("Content-Type"), "text/plain; charset=utf-8");
}

TEST(RouterTest, RegistrationErrors) {
  struct Case {
    std::string pattern;
    std::string why;
  };
  // Where a pattern breaks two rules, the expected text shows which check comes first: "GET
  // /metrics" has a space but is refused for its missing slash.
  const Case cases[] = {
      {"", "empty"},
      {"metrics", "must begin with"},
      {"localhost/metrics", "must begin with"},
      {"/a b", "spaces and braces"},
      {"GET /metrics", "must begin with"},
      {"/{name}", "spaces and braces"},
      {"/a}", "spaces and braces"},
      {"//metrics", "not a clean path"},
      {"/a/../b", "not a clean path"},
      {"/healthz", "already registered"},
      {"/static/", "already registered"},
  };
  Router router = SampleRouter();
  for (const Case& c : cases) {
    errors::Error err = router.Handle(c.pattern, Named("x"));
    EXPECT_TRUE(err) << c.pattern;
    EXPECT_THAT(err.message(), ::testing::HasSubstr(c.why)) << c.pattern;
  }
  // The pattern is good and unused, so it is the empty handler that is refused.
  EXPECT_TRUE(router.Handle("/new", Handler()));
  // The failed registrations changed nothing.
  FakeWriter w;
  // "/healthz" was among the refused patterns, with a handler that writes "x"; that body would
  // mean the first route had been replaced.
  router.ServeHTTP(w, MakeRequest("GET", "/healthz"));
  EXPECT_EQ(w.body, "/healthz");
}

}  // namespace
}  // namespace kestrix::http
