// A cap on the requests one handler serves at once: beyond it a request is answered at once
// with 503 Service Unavailable, and the handler it wraps never sees it. Meant for a route whose
// requests are slow and costly (a scrape waits for bpftrace and builds a large reply), so that a
// burst of them cannot take every handler thread and all the memory with it.
//
//   router.Handle("/metrics", http::LimitConcurrency(40, promhttp::HandlerFor(registry)));
//
// The reply beyond the cap is plain text, "Limit of concurrent requests reached (40), try again
// later.", and a warning is logged, at most once every ten seconds however many are turned away.
// The handler may serve many requests at once; its copies share one count.
#pragma once

#include <cstddef>

#include "pkg/http/handler.hpp"

namespace kestrix::http {

// `limit` requests at once pass to `next`; `limit` must be at least 1.
Handler LimitConcurrency(size_t limit, Handler next);

}  // namespace kestrix::http
