// The response header fields the web configuration sets (http_server_config.headers), put on
// every reply by a handler wrapper.
//
//   http::Handler handler = webconfig::WithHeaders(
//       [&watcher] { return watcher.CurrentHeaders(); }, auth.Wrap(std::move(router)));
//
// The fields are set before the wrapped handler runs, so they reach every reply, a refusal
// from basic authentication included when this wrapper is the outer one (as above); a handler
// that sets one of them itself has the last word, as it would for any field.
// The wrapper holds no state of its own; safe from any number of threads when the source is.
#pragma once

#include <functional>
#include <memory>

#include "pkg/http/handler.hpp"
#include "pkg/webconfig/config.hpp"

namespace kestrix::webconfig {

// Called for each request: the header fields in force (null: none).
using HeadersSource = std::function<std::shared_ptr<const Headers>()>;

http::Handler WithHeaders(HeadersSource headers, http::Handler next);

}  // namespace kestrix::webconfig
