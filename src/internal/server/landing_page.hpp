// The landing page at "/": a small styled HTML page with the server's name, its links and
// its version, rendered once into bytes, and, when it is given a source of them, the scripts the
// exporter runs (see landing_page_scripts.hpp) as of each request, with a small script of its
// own that fetches them again from the data path ("/-/scripts", ScriptsDataHandler) every few
// seconds and redraws them; every other path that reaches it gets 404. Nothing it shows comes
// from another server: its style and its script are in the page.
//
//   ScriptsSnapshots snapshots(LiveScripts(scripts, promReg, cpuCounted));
//   ScriptsSource source = [&snapshots] { return snapshots.Get(); };
//   errors::Result<LandingPageHandler> page = NewLandingPage(
//       "", "kestrix", {{"/metrics", "Metrics"}, {"/healthz", "Health Check"}}, "1.0.0",
//       {.source = source, .dataPath = "-/scripts"});
//
// The name, links and version are inserted as they are, without HTML escaping (they are the
// program's own); what the scripts show is escaped. The rendered parts never change, so any
// number of request threads may serve the page at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/server/landing_page_scripts.hpp"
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

// The page's own script, which redraws the scripts from the data path.
std::string_view LandingPageScript();

// The scripts as of now; called by every request for the page or its data.
using ScriptsSource = std::function<std::shared_ptr<const ScriptsView>()>;

struct LandingPageScripts {
  ScriptsSource source;  // none: the page shows no scripts
  std::string dataPath;  // where the page's script fetches them, relative to the page
};

// "/-/scripts": the scripts as of the request as JSON (ScriptsJson), for GET and HEAD; other
// methods get 405.
http::Handler ScriptsDataHandler(ScriptsSource source);

class LandingPageHandler {
 public:
  // "/" alone (the query aside) gets the page with Content-Type "text/html; charset=UTF-8";
  // any other path gets the plain-text 404 "404 page not found". The method does not matter.
  void ServeHTTP(http::ResponseWriter& w, const http::Request& r) const;

  // The rendered page: without a source of scripts, the whole of it; with one, the page
  // around the scripts, which each request puts in.
  const std::string& Page() const { return landingPage; }

 private:
  friend errors::Result<LandingPageHandler> NewLandingPage(std::string, std::string,
                                                           std::vector<LandingPageLinks>,
                                                           std::string, LandingPageScripts);
  std::string landingPage;
  size_t scriptsAt = 0;  // where in the page the scripts go
  ScriptsSource scripts;
};

// Renders the page once; an empty `css` means the default style sheet. Cannot fail with text
// inputs; the error result is kept so that a failed page ends start-up rather than serving
// something broken.
errors::Result<LandingPageHandler> NewLandingPage(std::string css, std::string name,
                                                  std::vector<LandingPageLinks> links,
                                                  std::string version,
                                                  LandingPageScripts scripts = {});

}  // namespace kestrix::server
