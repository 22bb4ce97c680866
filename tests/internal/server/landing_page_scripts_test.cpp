/*
 * Follows the state of the scripts from its sources to the browser. ViewScripts and ViewVariables
 * join readiness, facts and gathered metrics into a ScriptsView, which AppendScriptsHtml and
 * ScriptsJson write out as table and document. ScriptsSnapshots limits how often such a view is
 * taken, and the landing page and the data handler read one through a ScriptsSource. HostileView
 * is the common input of the rendering tests, so a change to it moves the expected values in
 * several of them.
 */
#include "internal/server/landing_page_scripts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <future>
#include <regex>
#include <thread>

#include "internal/server/landing_page.hpp"
#include "internal/server/landing_page_source.hpp"
#include "pkg/http/fake_writer.hpp"
#include "pkg/prom/gather_helper.hpp"

namespace kestrix::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr std::string_view kHostile = "<script>alert(1)</script>";
// 2024-05-01 12:00:03 UTC
const std::chrono::system_clock::time_point kTaken{std::chrono::seconds(1714564803)};

// Returns the matches in the order of the text: the first capture group where the pattern has one,
// otherwise the whole match.
std::vector<std::string> Matches(const std::string& text, const std::string& pattern) {
  std::vector<std::string> found;
  // The iterator keeps a pointer to the expression, so this has to be a named object that outlives
  // the loop.
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    // The whole match counts as one, so a size above 1 means that there is a group.
    found.push_back(it->size() > 1 ? (*it)[1].str() : it->str());
  }
  return found;
}

// A script whose every outside text is markup, a down one, and a histogram of three bars.
ScriptsView HostileView() {
  const std::string hostile(kHostile);
  // The error text ends in the lone byte 0xff, which is not UTF-8, so the writers have to replace
  // it as well as escape the markup.
  ScriptView evil{.name = hostile,
                  .up = true,
                  .probesAttached = 2,
                  .probesSkipped = 1,
                  .skippedProbes = {"kprobe:<i>x</i>"},
                  .started = kTaken - 60s,
                  .lastError = "bpftrace: \"</td><img src=x onerror=alert(1)>\" & \xff",
                  .cpuPercent = 1.5};
  // Bars hold the count of their own bucket, not a running total: 2 + 5 + 2 = 9. The bar without
  // an upper bound takes what lies above 3.
  evil.variables.push_back({.name = "<b>lat",
                            .kind = "histmap",
                            .metric = "bpftrace_x_lat",
                            .labels = {"<key>"},
                            .histogram = true,
                            .series = {{.labels = {{"<key>", "</div><script>x()</script>"}},
                                        .bars = {{.upperBound = 1, .count = 2},
                                                 {.upperBound = 3, .count = 5},
                                                 {.upperBound = std::nullopt, .count = 2}},
                                        .count = 9}}});
  // Start time and CPU share are left unset, to show how missing values are written.
  ScriptView down{.name = "runqlat",
                  .up = false,
                  .restarts = 3,
                  .lastError = "exit status 1: ERROR: could not attach"};
  return {.taken = kTaken, .cpuCounted = true, .scripts = {evil, down}};
}

TEST(LandingPageScriptsTest, EveryOutsideTextIsEscapedInTheHtml) {
  std::string html;
  AppendScriptsHtml(html, HostileView());
  // The raw forms must be gone, and the next loop requires the escaped ones. Both are needed,
  // since output that simply dropped the texts would pass this loop alone.
  for (const char* raw : {"<script", "<img", "<i>", "<b>", "<key>", "</div><script", "\xff"}) {
    EXPECT_THAT(html, Not(HasSubstr(raw))) << raw;
  }
  for (const char* escaped :
       {"<td class=\"name\">&lt;script&gt;alert(1)&lt;/script&gt;</td>",
        "data-script=\"&lt;script&gt;alert(1)&lt;/script&gt;\"",
        "bpftrace: &#34;&lt;/td&gt;&lt;img src=x onerror=alert(1)&gt;&#34; &amp; \xef\xbf\xbd",
        "1 (kprobe:&lt;i&gt;x&lt;/i&gt;)", "@&lt;b&gt;lat", "&lt;key&gt;",
        "&lt;key&gt;=&lt;/div&gt;&lt;script&gt;x()&lt;/script&gt;"}) {
    EXPECT_THAT(html, HasSubstr(escaped)) << escaped;
  }
  // Every tag the HTML opens is one of the page's own.
  for (const std::string& tag : Matches(html, "<([a-z0-9]+)")) {
    // A list of allowed tags also catches markup that the raw strings above do not name.
    EXPECT_THAT((std::vector<std::string>{"h2", "h3", "h4", "p", "table", "thead", "tbody", "tr",
                                          "th", "td", "div", "span"}),
                ::testing::Contains(tag));
  }
}

TEST(LandingPageScriptsTest, TheJsonDocumentCarriesTheSameTextsEscaped) {
  const std::string json = ScriptsJson(HostileView());
  EXPECT_EQ(json.find('<'), std::string::npos) << json;
  EXPECT_THAT(json, HasSubstr(R"("name":"\u003cscript\u003ealert(1)\u003c/script\u003e")"));
  // The elements read below point into the parser's memory, so it must stay alive and parse
  // nothing else meanwhile.
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(json).get(doc), simdjson::SUCCESS) << json;
  EXPECT_EQ(std::string_view(doc["taken"]), "2024-05-01 12:00:03 UTC");
  simdjson::dom::element evil = doc["scripts"].at(0);
  // Parsing undoes the escapes, which shows that the name arrives unchanged.
  EXPECT_EQ(std::string_view(evil["name"]), kHostile);
  EXPECT_EQ(std::string_view(evil["lastError"]),
            "bpftrace: \"</td><img src=x onerror=alert(1)>\" & \xef\xbf\xbd");
  // The start is 60 seconds before the snapshot: 12:00:03 becomes 11:59:03.
  EXPECT_EQ(std::string_view(evil["started"]), "2024-05-01 11:59:03 UTC");
  EXPECT_EQ(std::string_view(evil["cpu"]), "1.50 %");
  simdjson::dom::element lat = evil["variables"].at(0);
  EXPECT_EQ(std::string_view(lat["labels"].at(0)), "<key>");
  simdjson::dom::element bars = lat["series"].at(0)["bars"];
  EXPECT_EQ(double(bars.at(1)["le"]), 3.0);
  EXPECT_EQ(uint64_t(bars.at(1)["count"]), 5u);
  // The last bucket has no upper bound, and the document says so with null.
  EXPECT_TRUE(bars.at(2)["le"].is_null());
  simdjson::dom::element down = doc["scripts"].at(1);
  EXPECT_FALSE(bool(down["up"]));
  // Missing values are null, while cpu, the text for display, reads unknown.
  EXPECT_TRUE(down["started"].is_null());
  EXPECT_TRUE(down["cpuPercent"].is_null());
  EXPECT_EQ(std::string_view(down["cpu"]), "unknown");
}

TEST(LandingPageScriptsTest, AHistogramIsDrawnAsBarsOfItsOwnBuckets) {
  std::string html;
  AppendScriptsHtml(html, HostileView());
  // 2, 5 and 2 of 9: each bar as wide as its share of the tallest.
  EXPECT_EQ(Matches(html, "class=\"fill\" style=\"width:([0-9.]+)%\""),
            (std::vector<std::string>{"40.0", "100.0", "40.0"}));
  // The last bar has no bound of its own, so its label uses the bound of the bar before it: above
  // 3.
  EXPECT_EQ(Matches(html, "<span class=\"bound\">([^<]*)</span>"),
            (std::vector<std::string>{"\xe2\x89\xa4 1", "\xe2\x89\xa4 3", "&gt; 3"}));
  EXPECT_EQ(Matches(html, "<span class=\"count\">([^<]*)</span>"),
            (std::vector<std::string>{"2", "5", "2"}));
}

TEST(LandingPageScriptsTest, ADownScriptShowsDownWithItsErrorAndRestarts) {
  ScriptsView view = HostileView();
  // The first script still carries its 1.5, so the check for 1.50 % below tests this flag and not
  // a missing value.
  view.cpuCounted = false;
  std::string html;
  AppendScriptsHtml(html, view);
  // The match refers to characters inside html, which must not change while row is in use.
  std::smatch row;
  // The dot does not match a newline, so the greedy match cannot run past the line that the row
  // starts on.
  ASSERT_TRUE(std::regex_search(html, row, std::regex("<tr data-script=\"runqlat\">.*</tr>")));
  EXPECT_EQ(row.str(),
            "<tr data-script=\"runqlat\"><td class=\"name\">runqlat</td>"
            "<td class=\"state down\">down</td><td>0</td><td>0</td><td>3</td><td>\xe2\x80\x94</td>"
            "<td class=\"error\">exit status 1: ERROR: could not attach</td>"
            "<td class=\"cpu\">unknown</td></tr>");
  // Without the kernel's run times no share is shown, even one measured before.
  EXPECT_THAT(html, Not(HasSubstr("1.50 %")));
  // A script without variables keeps its block and says that there are none.
  EXPECT_THAT(html, HasSubstr("<div class=\"script\" data-script=\"runqlat\"><h3>runqlat</h3>"
                              "<p class=\"empty\">No variables served.</p></div>"));
}

TEST(LandingPageScriptsTest, ViewsTheGatheredSeriesOfEachHistogram) {
  // Each entry is a name with an optional kind. The entry n gives none and is viewed as a gauge
  // below.
  errors::Result<metrics::VarDefs> defs = metrics::parseVarDefs("s", "lat:hist,by:histmap,n");
  ASSERT_TRUE(defs.ok());
  const metrics::VarDefs& vars = defs.value();
  // The entries point into defs, which therefore has to outlive them. The views come back in this
  // order: by, lat, n.
  const std::vector<metrics::VariableExport::Served> served = {
      {"by", &vars.at("by")}, {"lat", &vars.at("lat")}, {"n", &vars.at("n")}};
  prom::Gathering gathering = prom::testing::GatherFrom([&](prom::Sink& sink) {
    // Gathered buckets are cumulative: 2 up to 1, 7 up to 3, and 9 in all. The view turns them
    // into bars of 2, 7 - 2 = 5 and 9 - 7 = 2.
    prom::Bucket lat[] = {{1, 2}, {3, 7}};
    (void)sink.EmitHistogram(vars.at("lat").Desc, 9, 20, lat, {});
    // Two series more than the view keeps, to reach its limit.
    for (size_t i = 0; i < kMaxHistogramSeries + 2; ++i) {
      // The label is only a view of this string, so the string has to live until the histogram is
      // emitted.
      const std::string key = std::to_string(i);
      const std::string_view label = key;
      prom::Bucket by[] = {{1, 1}};
      (void)sink.EmitHistogram(vars.at("by").Desc, 1, 1, by, {&label, 1});
    }
    (void)sink.Emit(vars.at("n").Desc, prom::ValueType::kGauge, 4, {});
  });
  const std::vector<VariableView> views = ViewVariables(served, &gathering);
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].kind, "histmap");
  EXPECT_EQ(views[0].labels, std::vector<std::string>{"key"});
  EXPECT_EQ(views[0].series.size(), kMaxHistogramSeries);
  // The series beyond the limit are not shown but counted, here the two extra ones.
  EXPECT_EQ(views[0].moreSeries, 2u);
  EXPECT_EQ(views[0].series[0].labels,
            (std::vector<std::pair<std::string, std::string>>{{"key", "0"}}));

  EXPECT_EQ(views[1].metric, "bpftrace_s_lat");
  ASSERT_EQ(views[1].series.size(), 1u);
  const std::vector<HistogramBar>& bars = views[1].series[0].bars;
  ASSERT_EQ(bars.size(), 3u);
  EXPECT_EQ(bars[0].upperBound, 1.0);
  EXPECT_EQ(bars[0].count, 2u);
  EXPECT_EQ(bars[1].count, 5u);
  EXPECT_EQ(bars[2].upperBound, std::nullopt);
  EXPECT_EQ(bars[2].count, 2u);

  // A variable that is no histogram is described without series, although a value was gathered for
  // it.
  EXPECT_EQ(views[2].kind, "gauge");
  EXPECT_FALSE(views[2].histogram);
  EXPECT_TRUE(views[2].series.empty());
  // Without a gathering the definitions still show, the histograms without bars.
  const std::vector<VariableView> bare = ViewVariables(served, nullptr);
  EXPECT_TRUE(bare[1].histogram);
  EXPECT_TRUE(bare[1].series.empty());
}

TEST(LandingPageScriptsTest, ViewsEachScriptOfTheReadinessWithItsFacts) {
  const std::vector<metrics::ScriptReadiness> readiness = {
      {.name = "a", .up = true, .probesAttached = 1},
      {.name = "b", .up = false, .restarts = 2, .lastError = "gone"}};
  // Facts are matched to scripts by name. There are none for b, which must still be listed,
  // without a start time.
  const std::vector<ScriptFacts> facts = {{.name = "a", .started = kTaken, .cpuPercent = 0.5}};
  // The null gathering stands for metrics that are not there. The scripts are viewed all the same.
  const ScriptsView view = ViewScripts(readiness, facts, nullptr, kTaken, true);
  ASSERT_EQ(view.scripts.size(), 2u);
  EXPECT_EQ(view.scripts[0].started, kTaken);
  EXPECT_EQ(view.scripts[0].cpuPercent, 0.5);
  EXPECT_EQ(view.scripts[1].name, "b");
  EXPECT_FALSE(view.scripts[1].up);
  EXPECT_EQ(view.scripts[1].restarts, 2);
  EXPECT_EQ(view.scripts[1].lastError, "gone");
  EXPECT_EQ(view.scripts[1].started, std::nullopt);
}

// The snapshots' clock, moved by hand.
struct ManualClock {
  std::chrono::steady_clock::time_point now{};
  // The function refers to this object, so the clock has to outlive the snapshots that use it and
  // stay where it is.
  ScriptsSnapshots::Clock Fn() {
    return [this] { return now; };
  }
};

TEST(ScriptsSnapshotsTest, TakesOneSnapshotPerIntervalWhateverTheRequests) {
  ManualClock clock;
  int taken = 0;
  ScriptsSnapshots snapshots(
      [&] {
        ++taken;
        return ScriptsView{};
      },
      1s, clock.Fn());
  // Get returns a pointer, so equal results mean the very same snapshot. The contents could not
  // tell them apart, as each view here is empty.
  const auto first = snapshots.Get();
  EXPECT_EQ(snapshots.Get(), first);
  clock.now += 999ms;
  EXPECT_EQ(snapshots.Get(), first);
  EXPECT_EQ(taken, 1);
  // Exactly one second has now passed: a snapshot is still served at 999 ms and replaced at 1000
  // ms.
  clock.now += 1ms;
  EXPECT_NE(snapshots.Get(), first);
  EXPECT_EQ(taken, 2);
}

TEST(ScriptsSnapshotsTest, ARequestDuringASnapshotGetsTheOneBefore) {
  ManualClock clock;
  // The first promise reports that the second snapshot has begun, the other lets it finish. That
  // fixes the order of the threads without sleeping.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  int taken = 0;
  ScriptsSnapshots snapshots(
      [&] {
        // Only the second snapshot blocks. The first has to complete, or there would be no earlier
        // one to hand out.
        if (++taken == 2) {
          entered.set_value();
          released.wait();
        }
        return ScriptsView{.gatherError = std::to_string(taken)};
      },
      1s, clock.Fn());
  const auto first = snapshots.Get();
  clock.now += 2s;
  // This thread finds the snapshot out of date, takes the new one itself and gets that one back.
  std::thread slow([&] { EXPECT_EQ(snapshots.Get()->gatherError, "2"); });
  // Without this wait the main thread could be the one to take the second snapshot, and would then
  // block on a release that only it can give.
  entered.get_future().wait();
  EXPECT_EQ(snapshots.Get(), first);  // at once, while the second is taken
  // Has to come before the join, since the other thread cannot end until it is released.
  release.set_value();
  slow.join();
  // The clock has not moved since, so the second snapshot is still current and no third is taken.
  // The counter is read only after the join.
  EXPECT_EQ(snapshots.Get()->gatherError, "2");
  EXPECT_EQ(taken, 2);
}

TEST(LandingPageScriptsTest, ThePageAndItsDataServeTheScriptsAsOfTheRequest) {
  auto view = std::make_shared<const ScriptsView>(HostileView());
  // Hands out the same view each time, so the expected output can be made from it with the
  // functions tested above.
  ScriptsSource source = [view] { return view; };
  errors::Result<LandingPageHandler> page = NewLandingPage(
      "", "kestrix", {{"/metrics", "Metrics"}}, "1.0.0", {.source = source, .dataPath = "-/s"});
  ASSERT_TRUE(page.ok());
  http::testing::FakeWriter w;
  page.value().ServeHTTP(w, http::testing::MakeRequest("GET", "/", ""));
  EXPECT_EQ(w.status, 200);
  // The page shows the state at the time of the request, so it must not be stored.
  EXPECT_EQ(w.Header("Cache-Control"), "no-store");
  std::string table;
  AppendScriptsHtml(table, *view);
  EXPECT_THAT(w.body, HasSubstr("<section id=\"scripts\" class=\"scripts\" data-source=\"-/s\">" +
                                table + "</section>"));
  EXPECT_THAT(w.body, HasSubstr("<script>" + std::string(LandingPageScript()) + "</script>"));
  // The prepared page does not contain the table, which is put in when a request is served.
  EXPECT_THAT(page.value().Page(), Not(HasSubstr(table)));
  // The page's own script never writes markup from what it fetched.
  EXPECT_THAT(std::string(LandingPageScript()), Not(HasSubstr("innerHTML")));

  http::Handler data = ScriptsDataHandler(source);
  http::testing::FakeWriter json;
  // The handler is called directly, so the path chooses nothing here.
  data(json, http::testing::MakeRequest("GET", "/-/scripts", ""));
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.Header("Content-Type"), "application/json");
  EXPECT_EQ(json.body, ScriptsJson(*view));
  http::testing::FakeWriter post;
  data(post, http::testing::MakeRequest("POST", "/-/scripts", ""));
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.Header("Allow"), "GET, HEAD");
}

}  // namespace
}  // namespace kestrix::server
