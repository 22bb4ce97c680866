/*
 * Joins a name, a style sheet, links and a version into one HTML string and answers requests with
 * it. NewLandingPage settles the style sheet, has Render build the text and stores it in the
 * handler it returns; ServeHTTP then only reads that string, so no request pays for rendering.
 */
#include "internal/server/landing_page.hpp"

namespace kestrix::server {

namespace {

constexpr int kNotFound = 404;

// The page around the values; they go in between these pieces as they are.
std::string Render(const LandingPageConfig& page) {
  std::string out;
  // Room for the style sheet plus 512 bytes for everything else. This is no limit: append grows
  // the string when the names and links need more.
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
  // Links come out in the order given; with none, the list element stays but is empty.
  for (const LandingPageLinks& link : page.Links) {
    out.append("        <li><a href=\"");
    out.append(link.Address);
    out.append("\">");
    out.append(link.Text);
    out.append("</a></li>\n");
  }
  out.append("    </ul>\n    <p class=\"version\">Version: ");
  out.append(page.Version);
  out.append("</p>\n</body>\n</html>\n");
  return out;
}

}  // namespace

errors::Result<LandingPageHandler> NewLandingPage(std::string css, std::string name,
                                                  std::vector<LandingPageLinks> links,
                                                  std::string version) {
  LandingPageConfig config{.CSS = std::move(css),
                           .Name = std::move(name),
                           .Links = std::move(links),
                           .Version = std::move(version)};
  // Has to come before Render, which would otherwise write an empty style element.
  if (config.CSS.empty()) config.CSS = std::string(DefaultLandingPageCSS());
  LandingPageHandler handler;
  handler.landingPage = Render(config);
  return handler;
}

void LandingPageHandler::ServeHTTP(http::ResponseWriter& w, const http::Request& r) const {
  // The match is exact, so "/index.html" gets the 404 as well.
  if (r.path != "/") {
    http::PlainError(w, "404 page not found", kNotFound);
    return;
  }
  w.SetHeader("Content-Type", "text/html; charset=UTF-8");
  w.WriteHeader(200);
  // A client that went away gets nothing more.
  (void)w.Write(landingPage);
}

}  // namespace kestrix::server
