/*
 * Wraps a handler so that each request fetches the fields once, holds them while they are set,
 * then runs the inner handler; an empty source adds none.
 */
#include "pkg/webconfig/headers.hpp"

#include <utility>

namespace kestrix::webconfig {

http::Handler WithHeaders(HeadersSource headers, http::Handler next) {
  return [headers = std::move(headers), next = std::move(next)](http::ResponseWriter& w,
                                                                const http::Request& r) {
    if (std::shared_ptr<const Headers> fields = headers ? headers() : nullptr) {
      for (const auto& [name, value] : *fields) w.SetHeader(name, value);
    }
    next(w, r);
  };
}

}  // namespace kestrix::webconfig
