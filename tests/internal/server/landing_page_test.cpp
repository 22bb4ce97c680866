/*
 * Builds landing pages through NewLandingPage and looks for exact HTML fragments in the text that
 * Page() gives back. The text tests search that string directly, while the serving test sends
 * requests through ServeHTTP into a FakeWriter and takes Page() as the expected body, so what is
 * served is held against what was rendered.
 */
#include "internal/server/landing_page.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/http/fake_writer.hpp"

namespace kestrix::server {
namespace {

using http::testing::FakeWriter;
using http::testing::MakeRequest;
using ::testing::HasSubstr;
using ::testing::Not;

LandingPageHandler DefaultPage(std::string metricsPath = "/metrics") {
  errors::Result<LandingPageHandler> page = NewLandingPage(
      "", "kestrix", {{std::move(metricsPath), "Metrics"}, {"/healthz", "Health Check"}}, "1.0.0");
  // ASSERT_TRUE returns without a value and so does not compile in a function that has a result;
  // EXPECT_TRUE records the failure and goes on.
  EXPECT_TRUE(page.ok());
  return std::move(page).value();
}

TEST(LandingPageTest, RendersNameLinksInOrderVersionAndDefaultStyle) {
  // The handler is a temporary that ends with this statement, so the page is kept in a string of
  // its own.
  const std::string page = DefaultPage().Page();
  EXPECT_THAT(page, ::testing::StartsWith("<!DOCTYPE html>"));
  EXPECT_THAT(page, HasSubstr("<meta charset=\"UTF-8\">"));
  EXPECT_THAT(page, HasSubstr("content=\"width=device-width, initial-scale=1.0\""));
  EXPECT_THAT(page, HasSubstr("<link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">"));
  EXPECT_THAT(page, HasSubstr("<title>kestrix</title>"));
  EXPECT_THAT(page, HasSubstr("<h1>kestrix</h1>"));
  EXPECT_THAT(page, HasSubstr("<p class=\"version\">Version: 1.0.0</p>"));
  EXPECT_THAT(page, HasSubstr("<style>" + std::string(DefaultLandingPageCSS()) + "</style>"));
  const size_t metrics = page.find("<li><a href=\"/metrics\">Metrics</a></li>");
  const size_t health = page.find("<li><a href=\"/healthz\">Health Check</a></li>");
  // npos is the largest size_t, so a missing health link would pass the order check below; both
  // links must be found before their positions mean anything.
  ASSERT_NE(metrics, std::string::npos);
  ASSERT_NE(health, std::string::npos);
  EXPECT_LT(metrics, health);
}

TEST(LandingPageTest, DefaultStyleHasTheAnimatedLook) {
  const std::string_view css = DefaultLandingPageCSS();
  for (const char* piece :
       {"@keyframes gradientShift", "@keyframes bounce", "@keyframes float", "@keyframes pulse",
        "@keyframes fadeInDown", "@keyframes fadeInUp", "#6e7dff", "#00b5e2",
        "@media (max-width: 768px)", "backdrop-filter: blur(10px)"}) {
    EXPECT_THAT(std::string(css), HasSubstr(piece)) << piece;
  }
  // The static first version comes first; the animated rules override it.
  EXPECT_LT(css.find("fadeInDown"), css.find("gradientShift"));
}

TEST(LandingPageTest, InsertsValuesWithoutEscapingAndTakesGivenStyle) {
  errors::Result<LandingPageHandler> page =
      NewLandingPage("h1{color:red}", "<b>k&x</b>", {{"/m?a=1&b=\"<x>\"", "M & <i>"}}, "2<3");
  ASSERT_TRUE(page.ok());
  const std::string& html = page.value().Page();
  EXPECT_THAT(html, HasSubstr("<style>h1{color:red}</style>"));
  EXPECT_THAT(html, HasSubstr("<title><b>k&x</b></title>"));
  EXPECT_THAT(html, HasSubstr("<a href=\"/m?a=1&b=\"<x>\"\">M & <i></a>"));
  EXPECT_THAT(html, HasSubstr("Version: 2<3</p>"));
  // The default style contains gradientShift, so its absence shows that the given style replaces
  // the default instead of being added to it.
  EXPECT_THAT(html, Not(HasSubstr("gradientShift")));
}

TEST(LandingPageTest, ServesPageAtRootOnlyAnd404Elsewhere) {
  LandingPageHandler page = DefaultPage();
  struct Case {
    std::string method, path, query;
    int status;
  };
  // At "/" neither the method nor the query changes the reply. Elsewhere the path must match
  // exactly: "/healthz/" is refused although "/healthz" is one of the page's links, because the
  // page links to it without serving it.
  const Case cases[] = {
      {"GET", "/", "", 200},         {"GET", "/", "x=1&y", 200},
      {"POST", "/", "", 200},        {"GET", "/index.html", "", 404},
      {"GET", "/healthz/", "", 404}, {"HEAD", "/metrics/x", "", 404},
  };
  for (const Case& c : cases) {
    // A new writer for each case keeps the status and headers of one reply from passing for the
    // next one's.
    FakeWriter w;
    page.ServeHTTP(w, MakeRequest(c.method, c.path, c.query));
    EXPECT_EQ(w.status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(w.Header("Content-Type"), "text/html; charset=UTF-8");
      EXPECT_EQ(w.body, page.Page());
    } else {
      EXPECT_EQ(w.Header("Content-Type"), "text/plain; charset=utf-8") << c.path;
      EXPECT_EQ(w.Header("X-Content-Type-Options"), "nosniff") << c.path;
      EXPECT_EQ(w.body, "404 page not found\n") << c.path;
    }
  }
}

}  // namespace
}  // namespace kestrix::server
