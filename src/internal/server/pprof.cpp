/*
 * Answers requests below kPprofPath: the bare path gives an HTML list of the variables that can be
 * profiled, and a script and variable name after it give that variable's counts as an encoded
 * profile. PprofHandler splits the path and looks the variable up, then ServeProfile runs a
 * gathering and reads the collector's snapshot. With ?seconds= it sleeps on the calling thread,
 * gathers again and keeps only what Difference finds was gained. Encode turns the result into
 * samples, one per key it can read. Nothing is stored between requests.
 */
#include "internal/server/pprof.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <thread>

#include "pkg/bpftrace/stack.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/pprof/profile_builder.hpp"
#include "pkg/utf8/quote.hpp"

namespace kestrix::server {
namespace {

using Snapshot = metrics::VariableExport::ProfileSnapshot;

// How long a gathering for a profile may take: as long as the page's.
constexpr std::chrono::seconds kGatherBudget{10};

// The name of a variable in a profile's path: "_" for the anonymous map.
std::string PathName(std::string_view variable) {
  // ListPage and FindProfile both name variables through this, so a listed link leads back to the
  // same variable, and the anonymous map still has a visible path part.
  return variable.empty() ? "_" : std::string(variable);
}

// A script's profile variable, found by the path's two parts.
struct Found {
  // Shared ownership keeps the collector, and with it the definition that `def` points into, alive
  // while ServeProfile sleeps through a window.
  std::shared_ptr<const metrics::Kestrix> collector;
  std::string variable;  // without "@"
  const metrics::VarDef* def = nullptr;
};

std::optional<Found> FindProfile(const metrics::Scripts& scripts, std::string_view script,
                                 std::string_view variable) {
  for (const metrics::Scripts::Member& member : scripts.Members()) {
    if (member.collector->scriptName() != script) continue;
    for (const metrics::VariableExport::Served& served : member.collector->Variables()) {
      // A variable that is served but is not a profile is passed over, so asking for it ends in
      // the same 404 as an unknown name.
      if (served.def->IsProfile() && PathName(served.name) == variable) {
        return Found{member.collector, std::string(served.name), served.def};
      }
    }
  }
  return std::nullopt;
}

// The page that lists the profiles.
std::string ListPage(const metrics::Scripts& scripts) {
  std::string page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>/debug/pprof/</title>"
      "</head><body><h1>Profiles</h1>\n<ul>\n";
  size_t listed = 0;
  for (const metrics::Scripts::Member& member : scripts.Members()) {
    for (const metrics::VariableExport::Served& served : member.collector->Variables()) {
      if (!served.def->IsProfile()) continue;
      std::string path, variable;
      // The link is relative, so it resolves against the listing's own path. Names come from
      // users' scripts and are escaped before they enter the attribute and the text.
      utf8::AppendHtmlEscaped(path, member.collector->scriptName() + "/" + PathName(served.name));
      utf8::AppendHtmlEscaped(variable, "@" + std::string(served.name));
      page += fmt::format("<li><a href=\"{0}\">{0}</a>: {1}</li>\n", path, variable);
      ++listed;
    }
  }
  if (listed == 0) page += "<li>No script keys a map by kstack or ustack.</li>\n";
  page += "</ul></body></html>\n";
  return page;
}

// The window ?seconds= asks for; none without one, an error text for one that is not a whole
// number of seconds above 0.
std::optional<std::chrono::seconds> Window(std::string_view query, std::string& error) {
  // Takes one pair off the front each round: "a=1&seconds=30" first yields "a=1", which is
  // skipped, then "seconds=30". The first "seconds=" pair decides, and later ones are not read.
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (!pair.starts_with("seconds=")) continue;
    std::string_view value = pair.substr(8);
    long long n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The check on `end` refuses trailing text such as "30s"; an empty value or one too large for
    // the type is refused through `ec`.
    if (ec != std::errc() || end != value.data() + value.size() || n <= 0) {
      error =
          fmt::format("seconds: a whole number of seconds above 0, not {:?}", std::string(value));
      return std::nullopt;
    }
    return std::chrono::seconds(n);
  }
  return std::nullopt;
}

// What `now` gained since `before`: the counts that grew; a key that is new counts whole, and
// all of it counts whole when bpftrace was started again or the map was cleared in between.
Snapshot Difference(const Snapshot& before, Snapshot now) {
  // Counts of different generations have no common starting point, so subtracting them would give
  // meaningless numbers.
  if (before.generation != now.generation) return now;
  // The keys are views into `before`, which outlives this map, so no key text is copied.
  std::map<std::string_view, double> was;
  for (const auto& [key, value] : before.entries) was[key] = value;
  Snapshot gained{.at = now.at, .generation = now.generation};
  for (auto& [key, value] : now.entries) {
    auto old = was.find(key);
    // With 5 before and 8 now the key gained 3; with 8 before and 2 now its count must have
    // started over, so all 2 count; with 4 both times it gained 0 and is dropped below.
    double grown = old == was.end() || old->second > value ? value : value - old->second;
    if (grown > 0) gained.entries.emplace_back(std::move(key), grown);
  }
  return gained;
}

// The sample of one key: its stacks as frames (the kernel's first, as they are innermost), its
// other fields as labels. False when the key does not split as the script writes it.
bool AddKey(pprof::ProfileBuilder& profile, const metrics::VarDef& def, std::string_view key,
            double value) {
  // Built in the order of ProfileKey, so that parts[i] further down belongs to ProfileKey[i].
  std::vector<bpftrace::StackKeyField> fields;
  for (const metrics::VarDef::ProfileField& f : def.ProfileKey) {
    fields.push_back(f.stack ? bpftrace::StackKeyField::Stack()
                             : bpftrace::StackKeyField::Other(f.kind));
  }
  std::vector<std::string_view> parts;
  // A key of one field is that field's text as a whole, so there is nothing to split.
  if (fields.size() == 1) {
    parts = {key};
  } else if (!bpftrace::SplitStackKey(key, fields, parts)) {
    return false;
  }
  // Collected apart because a script may write the user stack before the kernel one; joining them
  // afterwards fixes the order whatever the key's.
  std::vector<bpftrace::Frame> kernel, user;
  std::vector<pprof::Label> labels;
  for (size_t i = 0; i < parts.size(); ++i) {
    const metrics::VarDef::ProfileField& field = def.ProfileKey[i];
    if (field.stack) {
      errors::Result<bpftrace::Stack> stack = bpftrace::ParseStack(parts[i], *field.stack);
      // Returning here leaves the profile untouched, since the sample is added only once every
      // part has been read.
      if (!stack.ok()) return false;
      auto& into = *field.stack == bpftrace::StackOf::kKernel ? kernel : user;
      into.insert(into.end(), stack.value().frames.begin(), stack.value().frames.end());
      continue;
    }
    int64_t number = 0;
    // A number label is used only when the whole part parses as an integer; anything else is kept
    // as text, so the field is not lost.
    auto [end, ec] = std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), number);
    if (field.kind == bpftrace::KeyField::kNumber && ec == std::errc() &&
        end == parts[i].data() + parts[i].size()) {
      labels.push_back(pprof::Label::Number(field.expression, number));
    } else {
      labels.push_back(pprof::Label::Text(field.expression, parts[i]));
    }
  }
  std::vector<pprof::Frame> frames;
  for (const auto* stack : {&kernel, &user}) {
    for (const bpftrace::Frame& f : *stack) {
      frames.push_back({.function = f.function,
                        .address = f.address,
                        .module = f.module,
                        .buildId = f.buildId,
                        .kernel = f.kernel});
    }
  }
  // Sample values are whole numbers, so a fractional count is rounded to the nearest one: 2.6
  // becomes 3.
  profile.AddSample(frames, std::llround(value), labels);
  return true;
}

// The profile of `found` from `snapshot`, counted over `window` (since the child attached when
// none).
errors::Result<std::string> Encode(const Found& found, const Snapshot& snapshot,
                                   std::optional<std::chrono::seconds> window) {
  // The sample type needs a name, which the anonymous map does not have.
  const std::string type = found.variable.empty() ? "samples" : found.variable;
  pprof::ProfileBuilder profile({.type = type, .unit = "count"});
  // Counted so that one warning covers the whole profile instead of one for each unreadable key;
  // the other keys are still served.
  size_t unsplit = 0;
  for (const auto& [key, value] : snapshot.entries) {
    if (!AddKey(profile, *found.def, key, value)) ++unsplit;
  }
  if (unsplit > 0) {
    logger::Warnf(
        "Script {}: {} keys of @{} could not be read as its stacks and fields; left "
        "out of its profile",
        found.collector->scriptName(), unsplit, found.variable);
  }
  using std::chrono::nanoseconds;
  const auto end = std::chrono::duration_cast<nanoseconds>(snapshot.at.time_since_epoch());
  // Stays 0 when there is neither a window nor a known attach time; the profile then starts and
  // ends at the snapshot.
  nanoseconds duration{0};
  if (window) {
    duration = *window;
  } else if (std::optional<std::chrono::system_clock::time_point> attached =
                 found.collector->Bpftrace().attachTime) {
    duration = std::chrono::duration_cast<nanoseconds>(snapshot.at - *attached);
  }
  // SetTime takes the start, so the duration is taken off the end: a snapshot at 12:00:30 with a
  // 30 s window starts at 12:00:00.
  profile.SetTime((end - duration).count(), duration.count());
  return profile.Encode();
}

// The scraper's own bound, less the offset; none without one.
std::optional<std::chrono::nanoseconds> ScraperBound(const http::Request& r,
                                                     std::chrono::nanoseconds offset) {
  std::string_view text = r.Header("X-Prometheus-Scrape-Timeout-Seconds");
  if (text.empty()) return std::nullopt;
  double seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // Written as a negated comparison so that NaN is refused along with zero and negative values.
  if (ec != std::errc() || !(seconds > 0)) return std::nullopt;
  // A header of "10" with an offset of 0.5 s gives 9.5 s. An offset larger than the header's time
  // gives a negative bound, which ServeProfile turns down.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::duration<double>(seconds)) -
         offset;
}

// Reads the profile: a gathering, then its snapshot; with a window, another after it.
void ServeProfile(const PprofParts& parts, const Found& found, http::ResponseWriter& w,
                  const http::Request& r) {
  std::string error;
  std::optional<std::chrono::seconds> window = Window(r.rawQuery, error);
  // Window returns none both for a missing and for a malformed value; only the error text tells
  // them apart.
  if (!error.empty()) return http::PlainError(w, error, 400);
  if (window) {
    // The scraper's bound can only lower this limit, not raise it.
    std::chrono::nanoseconds bound = kMaxProfileWindow;
    if (std::optional<std::chrono::nanoseconds> scraper = ScraperBound(r, parts.timeoutOffset)) {
      bound = std::min(bound, *scraper);
    }
    // A window that is too long is shortened, not refused. Rounding down keeps it within the
    // bound: 9.5 s allows 9 s, while a bound under one second leaves 0 and is refused next.
    window = std::min(*window, std::chrono::floor<std::chrono::seconds>(bound));
    if (window->count() <= 0)
      return http::PlainError(w, "seconds: longer than the scrape may take", 400);
  }
  auto gather = [&] {
    (void)parts.registry.GatherShared(std::chrono::steady_clock::now() + kGatherBudget);
    // The gathering's own result is dropped; the counts are read from the collector after it. A
    // collector without a snapshot yields one without entries, so the reply is an empty profile
    // and not an error.
    return found.collector->Profile(found.variable)
        .value_or(Snapshot{.at = std::chrono::system_clock::now(), .generation = 0});
  };
  // This is the whole answer without a window, and the baseline to subtract with one.
  Snapshot snapshot = gather();
  if (window) {
    std::this_thread::sleep_for(*window);
    snapshot = Difference(snapshot, gather());
  }
  errors::Result<std::string> body = Encode(found, snapshot, window);
  // The profile is fully encoded before any reply header is set, so a failure can still be
  // answered with a 500.
  if (!body.ok()) return http::PlainError(w, body.error().message(), 500);
  w.SetHeader("Content-Type", "application/octet-stream");
  w.SetHeader("Content-Disposition", "attachment; filename=\"profile\"");
  (void)w.Write(body.value());
}

}  // namespace

http::Handler PprofHandler(PprofParts parts) {
  return [parts](http::ResponseWriter& w, const http::Request& r) {
    if (r.method != "GET" && r.method != "HEAD") {
      w.SetHeader("Allow", "GET, HEAD");
      return http::PlainError(w, "Method Not Allowed", 405);
    }
    // Needs a path that starts with kPprofPath: substr throws when the path is shorter than the
    // prefix, and the prefix itself is not compared here.
    std::string_view rest = std::string_view(r.path).substr(kPprofPath.size());
    if (rest.empty()) {
      w.SetHeader("Content-Type", "text/html; charset=utf-8");
      (void)w.Write(ListPage(parts.scripts));
      return;
    }
    // The first slash ends the script's name: "cpu/_" asks for the anonymous map of script "cpu".
    // Without a slash no variable is named, which ends in the 404 below.
    const size_t slash = rest.find('/');
    std::optional<Found> found =
        slash == std::string_view::npos
            ? std::nullopt
            : FindProfile(parts.scripts, rest.substr(0, slash), rest.substr(slash + 1));
    if (!found) return http::PlainError(w, "404 page not found", 404);
    ServeProfile(parts, *found, w, r);
  };
}

}  // namespace kestrix::server
