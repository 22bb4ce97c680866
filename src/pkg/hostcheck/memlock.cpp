/*
 * Raises the process's own RLIMIT_MEMLOCK as far as the kernel lets it and words the result for a
 * log line. The raise tries unlimited first, then the hard limit, and fills a MemlockRaise as it
 * goes. The text is built from that record alone, with no further system call.
 */
#include "pkg/hostcheck/memlock.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace kestrix::hostcheck {

std::string LimitText(rlim_t limit) {
  constexpr rlim_t kKiB = 1024;
  constexpr rlim_t kMiB = kKiB * 1024;
  constexpr rlim_t kGiB = kMiB * 1024;
  if (limit == RLIM_INFINITY) return "unlimited";
  // The largest unit that divides the limit exactly is used, so nothing is rounded: 65536 gives
  // "64 KiB", 1.5 MiB gives "1536 KiB". Zero would divide by any unit, so it is kept out and reads
  // "0 bytes".
  if (limit != 0 && limit % kGiB == 0) return fmt::format("{} GiB", limit / kGiB);
  if (limit != 0 && limit % kMiB == 0) return fmt::format("{} MiB", limit / kMiB);
  if (limit != 0 && limit % kKiB == 0) return fmt::format("{} KiB", limit / kKiB);
  return fmt::format("{} bytes", limit);
}

std::string MemlockRaise::Text() const {
  switch (outcome) {
    case Outcome::kAlreadyUnlimited:
      return "RLIMIT_MEMLOCK is unlimited";
    case Outcome::kUnlimited:
      return fmt::format("raised RLIMIT_MEMLOCK from {} to unlimited", LimitText(before));
    case Outcome::kToHardLimit:
      return fmt::format("raised RLIMIT_MEMLOCK from {} to {}, its hard limit", LimitText(before),
                         LimitText(after));
    case Outcome::kUnchanged:
      if (error) return fmt::format("RLIMIT_MEMLOCK left at {}: {}", LimitText(after), error);
      return fmt::format("RLIMIT_MEMLOCK left at {}, its hard limit", LimitText(after));
  }
  return {};
}

MemlockRaise RaiseMemlockLimit() {
  MemlockRaise raised;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_MEMLOCK, &limit) != 0) {
    raised.error = errors::Errorf("getrlimit: {}", std::strerror(errno));
    return raised;
  }
  // Both start equal, so a return that changes nothing still reports the limit in force.
  raised.before = raised.after = limit.rlim_cur;
  raised.hard = limit.rlim_max;
  if (limit.rlim_cur == RLIM_INFINITY && limit.rlim_max == RLIM_INFINITY) {
    raised.outcome = MemlockRaise::Outcome::kAlreadyUnlimited;
    return raised;
  }
  // Raising the hard limit takes CAP_SYS_RESOURCE; without it the soft limit goes as far as the
  // hard one.
  const struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
  if (::setrlimit(RLIMIT_MEMLOCK, &unlimited) == 0) {
    raised.outcome = MemlockRaise::Outcome::kUnlimited;
    raised.after = raised.hard = RLIM_INFINITY;
    return raised;
  }
  // Kept now, because the second setrlimit may overwrite errno and its error message names both
  // causes.
  const int unlimitedErrno = errno;
  // With no room below the hard limit, the default kUnchanged goes back without an error, which
  // Text words as "its hard limit".
  if (limit.rlim_cur == limit.rlim_max) return raised;
  const struct rlimit toHard = {limit.rlim_max, limit.rlim_max};
  if (::setrlimit(RLIMIT_MEMLOCK, &toHard) != 0) {
    raised.error =
        errors::Errorf("setrlimit to {}: {} (to unlimited: {})", LimitText(limit.rlim_max),
                       std::strerror(errno), std::strerror(unlimitedErrno));
    return raised;
  }
  raised.outcome = MemlockRaise::Outcome::kToHardLimit;
  raised.after = limit.rlim_max;
  return raised;
}

}  // namespace kestrix::hostcheck
