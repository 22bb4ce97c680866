/*
 * Caps how many calls of a handler run at once: each call counts itself in on entry and out on
 * leaving, even by an exception, and the count found on entry decides between `next` and a 503.
 */
#include "pkg/http/concurrency_limit.hpp"

#include <fmt/format.h>

#include <atomic>
#include <memory>

#include "pkg/http/log_throttle.hpp"
#include "pkg/logger/logger.hpp"

namespace kestrix::http {

namespace {

constexpr int kServiceUnavailable = 503;

// What copies of one limited handler share.
struct InFlight {
  explicit InFlight(size_t l) : limit(l) {}
  const size_t limit;
  std::atomic<size_t> count{0};
  LogThrottle throttle;
};

// Counts a request in for its whole life, however the handler leaves.
class Admission {
 public:
  // The add and the read are one atomic step, so two requests cannot both take the last place.
  // With a limit of 2, the third sees 2, and 2 < 2 refuses it.
  explicit Admission(InFlight& f) : flight_(f), admitted_(f.count.fetch_add(1) < f.limit) {}
  // A refused request was added too, so the subtraction does not depend on `admitted_`.
  ~Admission() { flight_.count.fetch_sub(1); }
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  bool admitted() const { return admitted_; }

 private:
  InFlight& flight_;
  const bool admitted_;
};

}  // namespace

Handler LimitConcurrency(size_t limit, Handler next) {
  // Held by pointer because copying the handler copies the lambda, and an atomic cannot be copied.
  auto flight = std::make_shared<InFlight>(limit);
  return [flight, next = std::move(next)](ResponseWriter& w, const Request& r) {
    Admission admission(*flight);
    if (admission.admitted()) {
      next(w, r);
      return;
    }
    if (uint64_t skipped = 0; flight->throttle.Allow(skipped)) {
      logger::Warnf(
          "http: {} {} refused with 503: the limit of {} requests at once is reached; {} more "
          "refused since the last message",
          r.method, r.path, flight->limit, skipped);
    }
    PlainError(
        w,
        fmt::format("Limit of concurrent requests reached ({}), try again later.", flight->limit),
        kServiceUnavailable);
  };
}

}  // namespace kestrix::http
