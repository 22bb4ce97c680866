// The landing page at "/": a small styled HTML page with the server's name, its links and
// its version, rendered once into bytes; every other path that reaches it gets 404.
//
//   errors::Result<LandingPageHandler> page = NewLandingPage(
//       "", "kestrix", {{"/metrics", "Metrics"}, {"/healthz", "Health Check"}}, "1.0.0");
//
// Values are inserted as they are, without HTML escaping. The rendered page never changes,
// so any number of request threads may serve it at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.hpp"
#include "pkg/http/handler.hpp"

namespace kestrix::server {

struct LandingPageLinks {
  std::string Address;  // the link target
  std::string Text;     // the visible text
};

struct LandingPageConfig {
  std::string CSS;   // the style sheet
  std::string Name;  // the title and the heading
  std::vector<LandingPageLinks> Links;
  std::string Version;
};

// The style sheet the page uses when none is given.
std::string_view DefaultLandingPageCSS();

class LandingPageHandler {
 public:
  // "/" alone (the query aside) gets the page with Content-Type "text/html; charset=UTF-8";
  // any other path gets the plain-text 404 "404 page not found". The method does not matter.
  void ServeHTTP(http::ResponseWriter& w, const http::Request& r) const;

  // The rendered page.
  const std::string& Page() const { return landingPage; }

 private:
  friend errors::Result<LandingPageHandler> NewLandingPage(std::string, std::string,
                                                           std::vector<LandingPageLinks>,
                                                           std::string);
  std::string landingPage;
};

// Renders the page once; an empty `css` means the default style sheet. Cannot fail with text
// inputs; the error result is kept so that a failed page ends start-up rather than serving
// something broken.
errors::Result<LandingPageHandler> NewLandingPage(std::string css, std::string name,
                                                  std::vector<LandingPageLinks> links,
                                                  std::string version);

}  // namespace kestrix::server
