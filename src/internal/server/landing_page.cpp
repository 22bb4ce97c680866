#include "internal/server/landing_page.hpp"

#include <fmt/format.h>

#include "pkg/logger/logger.hpp"
#include "pkg/utf8/quote.hpp"

namespace kestrix::server {

namespace {

constexpr int kNotFound = 404;
// Where the scripts go: a section that the page's script redraws, and a line that says how
// its last fetch went.
constexpr std::string_view kScriptsOpen =
    "    <section id=\"scripts\" class=\"scripts\" data-source=\"";
constexpr std::string_view kScriptsClose =
    "</section>\n"
    "    <p id=\"refresh-status\" class=\"refresh-status\"></p>\n"
    "    <script>";

// The page around the values; they go in between these pieces as they are. With scripts, the
// section they go in, and the page's script, follow the version; `scriptsAt` is set to where
// the section's content goes.
std::string Render(const LandingPageConfig& page, const LandingPageScripts& scripts,
                   size_t& scriptsAt) {
  std::string out;
  out.reserve(page.CSS.size() + 512);
  out.append(
      "<!DOCTYPE html>\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "    <meta charset=\"UTF-8\">\n"
      "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
      "    <link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">\n"
      "    <title>");
  out.append(page.Name);
  out.append("</title>\n    <style>");
  out.append(page.CSS);
  out.append("</style>\n</head>\n<body>\n    <h1>");
  out.append(page.Name);
  out.append("</h1>\n    <ul>\n");
  for (const LandingPageLinks& link : page.Links) {
    out.append("        <li><a href=\"");
    out.append(link.Address);
    out.append("\">");
    out.append(link.Text);
    out.append("</a></li>\n");
  }
  out.append("    </ul>\n    <p class=\"version\">Version: ");
  out.append(page.Version);
  out.append("</p>\n");
  if (scripts.source) {
    out.append(kScriptsOpen);
    utf8::AppendHtmlEscaped(out, scripts.dataPath);
    out.append("\">");
    scriptsAt = out.size();
    out.append(kScriptsClose);
    out.append(LandingPageScript());
    out.append("</script>\n");
  }
  out.append("</body>\n</html>\n");
  return out;
}

void WriteBody(http::ResponseWriter& w, const http::Request& r, std::string_view what,
               const std::string& body) {
  if (errors::Error err = w.Write(body)) {
    logger::WithFields({{"method", r.method}, {"path", r.path}, {"error", err}})
        .Error(fmt::format("Failed to write {} response to client", what));
  }
}

}  // namespace

errors::Result<LandingPageHandler> NewLandingPage(std::string css, std::string name,
                                                  std::vector<LandingPageLinks> links,
                                                  std::string version, LandingPageScripts scripts) {
  LandingPageConfig config{.CSS = std::move(css),
                           .Name = std::move(name),
                           .Links = std::move(links),
                           .Version = std::move(version)};
  if (config.CSS.empty()) config.CSS = std::string(DefaultLandingPageCSS());
  LandingPageHandler handler;
  handler.landingPage = Render(config, scripts, handler.scriptsAt);
  handler.scripts = std::move(scripts.source);
  return handler;
}

void LandingPageHandler::ServeHTTP(http::ResponseWriter& w, const http::Request& r) const {
  if (r.path != "/") {
    http::PlainError(w, "404 page not found", kNotFound);
    return;
  }
  w.SetHeader("Content-Type", "text/html; charset=UTF-8");
  if (!scripts) {
    w.WriteHeader(200);
    // A client that went away gets nothing more.
    (void)w.Write(landingPage);
    return;
  }
  // The scripts as of this request, for a browser that runs no script too.
  const std::shared_ptr<const ScriptsView> view = scripts();
  std::string page;
  page.reserve(landingPage.size() + 4096);
  page.append(landingPage, 0, scriptsAt);
  AppendScriptsHtml(page, *view);
  page.append(landingPage, scriptsAt);
  w.SetHeader("Cache-Control", "no-store");
  w.WriteHeader(200);
  WriteBody(w, r, "landing page", page);
}

http::Handler ScriptsDataHandler(ScriptsSource source) {
  return [source = std::move(source)](http::ResponseWriter& w, const http::Request& r) {
    if (r.method != "GET" && r.method != "HEAD") {
      w.SetHeader("Allow", "GET, HEAD");
      http::PlainError(w, "Only GET or HEAD requests allowed", 405);
      return;
    }
    const std::string body = ScriptsJson(*source());
    w.SetHeader("Content-Type", "application/json");
    w.SetHeader("Cache-Control", "no-store");
    w.WriteHeader(200);
    WriteBody(w, r, "scripts", body);
  };
}

}  // namespace kestrix::server
