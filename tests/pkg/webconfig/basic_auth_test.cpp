// Basic authentication: who gets through, what everyone else is answered, what the cache of
// successful checks must never do, and the cap on checks at once, which a remembered login never
// waits behind.
#include "pkg/webconfig/basic_auth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/http/fake_writer.hpp"
#include "pkg/webconfig/hashes.hpp"
#include "support/base64.hpp"

namespace kestrix::webconfig {
namespace {

using ::testing::ElementsAre;

using kestrix::testing::Base64;

// Joins the two with a colon and encodes the whole, so "prometheus" and "scrape-me" become the
// base64 of the 20 bytes "prometheus:scrape-me".
std::string BasicHeader(std::string_view user, std::string_view password) {
  return "Basic " + Base64(std::string(user) + ":" + std::string(password));
}

// An authenticator over users that a test can replace, and a handler that notes each request
// it is given.
class BasicAuthTest : public ::testing::Test {
 protected:
  // Fills a map that can still be changed, then stores it behind a pointer to const. A test that
  // wants other users therefore builds a new map and swaps the pointer.
  void SetUp() override {
    auto users = std::make_shared<Users>();
    (*users)["prometheus"] = testing::BcryptHash("scrape-me");
    (*users)["php"] = testing::BcryptHash("y-variant", "$2y$");
    // BcryptHash returns an empty string when it fails. Stopping here keeps such a failure from
    // showing up later as a puzzling 401.
    ASSERT_FALSE(users->at("prometheus").empty());
    ASSERT_FALSE(users->at("php").empty());
    users_ = users;
  }

  // The reply to one request with `authorization` as its header (none when empty).
  http::testing::FakeWriter Request(const std::string& authorization) {
    http::Request r = http::testing::MakeRequest("GET", "/metrics");
    if (!authorization.empty()) r.headers.emplace_back("Authorization", authorization);
    http::testing::FakeWriter w;
    // Goes through the wrapped handler, so served_ counts the request if the check lets it pass.
    handler_(w, r);
    return w;
  }

  // Read through the lambda in auth_ when a request is checked, so assigning a new map takes
  // effect without rebuilding the authenticator.
  std::shared_ptr<const Users> users_;
  int served_ = 0;
  // Must stay above handler_: members are initialised in the order they are declared, and handler_
  // is made by calling auth_.
  BasicAuth auth_{[this] { return users_; }};
  http::Handler handler_ = auth_.Wrap([this](http::ResponseWriter& w, const http::Request&) {
    ++served_;
    (void)w.Write("metrics");
  });
};

// The cases share one authenticator, and the right logins come first, so the refusals below them
// are tried after successful checks. The padding case relies on length: 20 bytes encode to 28
// characters ending in one "=", and substr(0, 27) cuts off just that sign.
TEST_F(BasicAuthTest, LetsOnlyRightCredentialsThrough) {
  const struct {
    std::string name;
    std::string authorization;
    int want;
  } cases[] = {
      {"right password", BasicHeader("prometheus", "scrape-me"), 200},
      {"a $2y$ hash", BasicHeader("php", "y-variant"), 200},
      {"the scheme in lower case", "basic " + Base64("prometheus:scrape-me"), 200},
      {"wrong password", BasicHeader("prometheus", "scrape-you"), 401},
      {"another user's password", BasicHeader("php", "scrape-me"), 401},
      {"empty password", BasicHeader("prometheus", ""), 401},
      {"unknown user", BasicHeader("grafana", "scrape-me"), 401},
      {"user name in another case", BasicHeader("Prometheus", "scrape-me"), 401},
      {"no header", "", 401},
      {"another scheme", "Bearer " + Base64("prometheus:scrape-me"), 401},
      {"no colon", "Basic " + Base64("prometheus"), 401},
      {"not base64", "Basic prometheus:scrape-me", 401},
      {"base64 without its padding", "Basic " + Base64("prometheus:scrape-me").substr(0, 27), 401},
      {"the scheme alone", "Basic", 401},
  };
  for (const auto& c : cases) {
    // The fixture lives for the whole table, so the count has to start again for each case.
    served_ = 0;
    http::testing::FakeWriter w = Request(c.authorization);
    EXPECT_EQ(w.status, c.want) << c.name;
    if (c.want == 200) {
      EXPECT_EQ(served_, 1) << c.name;
      EXPECT_EQ(w.body, "metrics") << c.name;
      EXPECT_EQ(w.Header("WWW-Authenticate"), "") << c.name;
    } else {
      // A 401 status alone would not show that the handler was kept from running; the count does.
      EXPECT_EQ(served_, 0) << c.name;
      EXPECT_EQ(w.Header("WWW-Authenticate"), "Basic") << c.name;
      EXPECT_EQ(w.Header("Content-Type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_EQ(w.body, "Unauthorized\n") << c.name;
    }
  }
}

// The first request fills the cache and the second can be answered from it. The refusals then vary
// one thing at a time: another password, one letter in another case, and the right password under
// another user's name. The last request shows that those refusals did not spoil the remembered
// login.
TEST_F(BasicAuthTest, RememberingARightPasswordNeverLetsAWrongOneThrough) {
  EXPECT_EQ(Request(BasicHeader("prometheus", "scrape-me")).status, 200);
  EXPECT_EQ(Request(BasicHeader("prometheus", "scrape-me")).status, 200);
  EXPECT_EQ(Request(BasicHeader("prometheus", "scrape-you")).status, 401);
  EXPECT_EQ(Request(BasicHeader("prometheus", "scrape-mE")).status, 401);
  EXPECT_EQ(Request(BasicHeader("php", "scrape-me")).status, 401);
  EXPECT_EQ(Request(BasicHeader("prometheus", "scrape-me")).status, 200);
}

TEST_F(BasicAuthTest, AChangedHashOrARemovedUserEndsARememberedLogin) {
  EXPECT_EQ(Request(BasicHeader("prometheus", "scrape-me")).status, 200);
  // Works on a copy because users_ points to a const map. The old password was accepted a moment
  // ago, so a cache that ignored the hash would still let it in.
  auto rotated = std::make_shared<Users>(*users_);
  (*rotated)["prometheus"] = testing::BcryptHash("new-password");
  users_ = rotated;
  EXPECT_EQ(Request(BasicHeader("prometheus", "scrape-me")).status, 401);
  EXPECT_EQ(Request(BasicHeader("prometheus", "new-password")).status, 200);

  auto removed = std::make_shared<Users>(*users_);
  // "php" stays in the map, and that matters: an empty map turns the check off, and the request
  // would be answered 200 instead of 401.
  removed->erase("prometheus");
  users_ = removed;
  EXPECT_EQ(Request(BasicHeader("prometheus", "new-password")).status, 401);
}

// An empty map and a null pointer both leave the handler open, even to a header that could not be
// parsed. served_ reaches 2 because both requests arrive at the handler.
TEST_F(BasicAuthTest, NoUsersMeansNoCheck) {
  users_ = std::make_shared<Users>();
  EXPECT_EQ(Request("").status, 200);
  users_ = nullptr;
  EXPECT_EQ(Request("Basic garbage").status, 200);
  EXPECT_EQ(served_, 2);
}

TEST_F(BasicAuthTest, ChecksFromManyThreadsAgree) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  std::vector<std::thread> threads;
  std::vector<std::vector<int>> statuses(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        http::Request r = http::testing::MakeRequest("GET", "/metrics");
        // Neighbouring threads are out of step: in round 0 thread 0 sends the right password and
        // thread 1 a wrong one, so both kinds overlap. Each thread sends 10 of each in its 20
        // rounds.
        bool right = (i + t) % 2 == 0;
        r.headers.emplace_back("Authorization",
                               BasicHeader("prometheus", right ? "scrape-me" : "wrong"));
        http::testing::FakeWriter w;
        // Calls Serve with a handler of its own, since the fixture's handler_ increments served_
        // without a lock and would be a data race here.
        auth_.Serve(w, r,
                    [](http::ResponseWriter& rw, const http::Request&) { (void)rw.Write("ok"); });
        // Needs no lock: the outer vector got its full size before the threads started, and each
        // thread appends to its own entry. A 1 stands for the expected status, so a stray 429
        // counts as a miss too.
        statuses[t].push_back(w.status == (right ? 200 : 401) ? 1 : 0);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::vector<int>& s : statuses) EXPECT_EQ(std::count(s.begin(), s.end(), 1), kRounds);
}

// A check a test holds inside the cap until it opens the gate: what a slow bcrypt does, without
// depending on how slow it is. Passwords other than "hold" match when they are "scrape-me".
class HeldChecks {
 public:
  // The returned function points back at this object, which must outlive any check made with it.
  // It ignores the stored hash, and takes the mutex for "hold" alone, so other passwords are
  // compared without waiting.
  BasicAuth::Matcher Matcher() {
    return [this](std::string_view password, std::string_view) {
      if (password != "hold") return password == "scrape-me";
      std::unique_lock<std::mutex> lock(mu_);
      ++held_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return open_; });
      // A held check ends as a wrong password, so its request is answered 401 once the gate opens.
      return false;
    };
  }
  // held_ is not lowered when a check ends, so n counts the checks held since the start, not those
  // held now.
  void WaitUntilHeld(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return held_ >= n; });
  }
  // The gate cannot be closed again; after this a "hold" check returns at once. A test that needs
  // to hold another check needs another HeldChecks.
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool open_ = false;
};

class BasicAuthCapTest : public ::testing::Test {
 protected:
  // Has to run before the first Request, as auth_ is null until then. With maxChecks at 1, one
  // held check fills the cap.
  void Make(size_t maxWaiting, std::chrono::milliseconds slotWait) {
    auth_ = std::make_unique<BasicAuth>([this] { return users_; },
                                        BasicAuth::Options{.maxChecks = 1,
                                                           .maxWaiting = maxWaiting,
                                                           .slotWait = slotWait,
                                                           .matches = checks_.Matcher()});
  }
  http::testing::FakeWriter Request(const std::string& authorization) {
    http::Request r = http::testing::MakeRequest("GET", "/metrics");
    if (!authorization.empty()) r.headers.emplace_back("Authorization", authorization);
    http::testing::FakeWriter w;
    auth_->Serve(w, r,
                 [](http::ResponseWriter& rw, const http::Request&) { (void)rw.Write("metrics"); });
    return w;
  }
  // A request whose check is held in the cap's one place until the gate opens.
  std::thread Hold(int& status) {
    // status is written on the new thread, so the caller may read it only after joining, and must
    // keep it alive until then.
    std::thread t([this, &status] { status = Request(BasicHeader("prometheus", "hold")).status; });
    return t;
  }

  std::shared_ptr<const Users> users_ =
      std::make_shared<const Users>(Users{{"prometheus", "a hash"}});
  // Declared before auth_ and so destroyed after it, because the matcher inside auth_ points here.
  HeldChecks checks_;
  std::unique_ptr<BasicAuth> auth_;
};

TEST_F(BasicAuthCapTest, BeyondTheCapIsAnswered429WhileARememberedLoginGoesThrough) {
  // With no waiting places, a request that needs a check is turned away at once, and the
  // one-minute wait does not come into play.
  Make(/*maxWaiting=*/0, std::chrono::minutes(1));
  ASSERT_EQ(Request(BasicHeader("prometheus", "scrape-me")).status, 200);  // remembered now

  int held = 0;
  std::thread holder = Hold(held);
  checks_.WaitUntilHeld(1);
  const struct {
    std::string name;
    std::string authorization;
    int want;
  } cases[] = {
      {"a wrong password", BasicHeader("prometheus", "scrape-you"), 429},
      {"an unknown user", BasicHeader("grafana", "scrape-me"), 429},
      // Never checked, so not remembered: it needs a check as much as a wrong one does.
      {"a password not checked before", BasicHeader("prometheus", "scrape-me "), 429},
      // Nothing to check: refused as ever.
      {"no credentials", "", 401},
      {"another scheme", "Bearer abc", 401},
      // Looked up before any check is asked for.
      {"the remembered login", BasicHeader("prometheus", "scrape-me"), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::testing::FakeWriter w = Request(c.authorization);
    EXPECT_EQ(w.status, c.want);
    if (c.want == 429) {
      EXPECT_EQ(w.Header("Retry-After"), "1");
      // A 429 says nothing about the credentials, so it must not ask the client for others.
      EXPECT_EQ(w.Header("WWW-Authenticate"), "");
      EXPECT_EQ(w.body, "Too many password checks at once, try again later.\n");
    }
  }
  checks_.Open();
  holder.join();
  EXPECT_EQ(held, 401);
  // The place is free again.
  EXPECT_EQ(Request(BasicHeader("prometheus", "scrape-you")).status, 401);
}

TEST_F(BasicAuthCapTest, AWaitingRequestGetsThePlaceWhenItIsFreedOr429WhenItWaitsTooLong) {
  // One waiting place is enough for the single waiter, and a minute is far longer than the gate
  // stays shut.
  Make(/*maxWaiting=*/1, std::chrono::minutes(1));
  int held = 0;
  std::thread holder = Hold(held);
  checks_.WaitUntilHeld(1);
  int waited = 0;
  // Whether this request reaches the cap before or after the gate opens, the expected answer is
  // 200.
  std::thread waiter([&] { waited = Request(BasicHeader("prometheus", "scrape-me")).status; });
  checks_.Open();
  holder.join();
  waiter.join();
  EXPECT_EQ(held, 401);
  EXPECT_EQ(waited, 200);  // checked once the place was free, not turned away

  // checks_ has its gate open for good, so holding a second check takes a new object.
  HeldChecks slow;
  // The old authenticator is destroyed here, which is allowed because both threads that used it
  // have been joined. The new one also starts without the login remembered above; with it, the
  // request below would get 200 without needing a place.
  auth_ = std::make_unique<BasicAuth>([this] { return users_; },
                                      BasicAuth::Options{.maxChecks = 1,
                                                         .maxWaiting = 1,
                                                         .slotWait = std::chrono::milliseconds(1),
                                                         .matches = slow.Matcher()});
  std::thread second([&] { held = Request(BasicHeader("prometheus", "hold")).status; });
  slow.WaitUntilHeld(1);
  // The password is right, but the one place stays taken, so the request gives up after its 1 ms
  // wait.
  EXPECT_EQ(Request(BasicHeader("prometheus", "scrape-me")).status, 429);
  slow.Open();
  second.join();
}

}  // namespace
}  // namespace kestrix::webconfig
