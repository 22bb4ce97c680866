/*
 * Dispatches requests by path over two ordered maps, one for exact patterns and one for subtrees.
 * Handle fills them after CheckPattern has vetted the pattern. ServeHTTP first redirects an
 * unclean path, then asks match for a handler, a slash redirect or nothing, which becomes a 404.
 * Lookups take no lock, so registration has to be finished before requests are served.
 */
#include "pkg/http/router.hpp"

#include "pkg/http/path.hpp"

namespace kestrix::http {

namespace {

constexpr int kMovedPermanently = 301;
constexpr int kNotFound = 404;

std::string WithQuery(std::string path, const Request& r) {
  // The path is decoded and needs escaping, while the query was never decoded and is appended as
  // it came: "/a b" with "x=1" gives "/a%20b?x=1".
  std::string location = EscapePath(path);
  if (!r.rawQuery.empty()) {
    location.push_back('?');
    location.append(r.rawQuery);
  }
  return location;
}

void AppendHtmlEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '&':
        out.append("&amp;");
        break;
      case '"':
        out.append("&#34;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      default:
        out.push_back(c);
    }
  }
}

}  // namespace

errors::Error CheckPattern(std::string_view pattern) {
  if (pattern.empty()) return errors::Error("empty pattern");
  if (pattern.front() != '/') return errors::Error("it must begin with \"/\"");
  if (pattern.find_first_of(" \t{}") != std::string_view::npos) {
    return errors::Error("spaces and braces are not allowed in a path");
  }
  // Requests are matched by their clean path, so a pattern such as "/a//b" could never be found.
  if (CleanPath(pattern) != pattern) return errors::Error("it is not a clean path");
  return {};
}

errors::Error Router::Handle(std::string pattern, Handler handler) {
  if (errors::Error why = CheckPattern(pattern)) {
    return errors::Errorf("http: invalid pattern {:?}: {}", pattern, why.message());
  }
  if (!handler) return errors::Errorf("http: nil handler for pattern {:?}", pattern);
  auto& table = pattern.back() == '/' ? subtrees_ : exact_;
  // On a duplicate, try_emplace leaves the earlier route in place.
  auto [it, inserted] = table.try_emplace(pattern, std::move(handler));
  if (!inserted) {
    return errors::Errorf("http: pattern {:?} is already registered", pattern);
  }
  return {};
}

const Handler* Router::match(const std::string& path, bool& redirect) const {
  redirect = false;
  if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
  if (path.back() != '/' && subtrees_.contains(path + '/')) {
    redirect = true;
    return nullptr;
  }
  // The longest subtree that holds the path: each of its ancestors, deepest first, ends at a "/".
  for (size_t slash = path.rfind('/'); slash != std::string::npos;
       slash = slash == 0 ? std::string::npos : path.rfind('/', slash - 1)) {
    // For "/static/css/a.css" the prefixes are "/static/css/", "/static/" and "/". The loop stops
    // at slash 0, where slash - 1 would wrap round.
    std::string_view prefix(path.data(), slash + 1);
    if (auto it = subtrees_.find(prefix); it != subtrees_.end()) return &it->second;
  }
  return nullptr;
}

void Router::ServeHTTP(ResponseWriter& w, const Request& r) const {
  std::string clean = CleanPath(r.path);
  if (clean != r.path) {
    RedirectPermanent(w, r, WithQuery(std::move(clean), r));
    return;
  }
  bool redirect = false;
  const Handler* handler = match(clean, redirect);
  if (redirect) {
    RedirectPermanent(w, r, WithQuery(clean + '/', r));
    return;
  }
  if (handler == nullptr) {
    PlainError(w, "404 page not found", kNotFound);
    return;
  }
  (*handler)(w, r);
}

void RedirectPermanent(ResponseWriter& w, const Request& r, std::string_view location) {
  w.SetHeader("Location", location);
  if (r.method == "GET" || r.method == "HEAD") {
    // Headers go before WriteHeader, because BufferedResponse ignores them once a status is set.
    w.SetHeader("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(kMovedPermanently);
    std::string body = "<a href=\"";
    // EscapePath leaves "&" and "'" as they are and the query is raw, so the location must be
    // escaped again for the HTML attribute.
    AppendHtmlEscaped(body, location);
    body.append("\">Moved Permanently</a>.\n\n");
    (void)w.Write(body);
    return;
  }
  w.WriteHeader(kMovedPermanently);
}

}  // namespace kestrix::http
