// User names: from this system's database, and, with a counting stand-in for it, how often the
// database is asked.
#include "pkg/resolve/user_names.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kestrix::resolve {
namespace {

// A user database of two users that counts the questions it is asked, by uid.
struct CountingUsers {
  std::map<uint32_t, int> asked;
  std::optional<std::string> operator()(uint32_t uid) {
    ++asked[uid];
    if (uid == 1000) return "alice";
    if (uid == 1001) return "bob";
    return std::nullopt;
  }
};

UserNames WithCounter(CountingUsers& users, size_t capacity = UserNames::kDefaultCapacity) {
  return UserNames([&users](uint32_t uid) { return users(uid); }, capacity);
}

TEST(UserNames, ReadsTheSystemsDatabase) {
  UserNames users;
  const struct {
    int64_t uid;
    std::optional<std::string> name;
  } cases[] = {
      {0, "root"},
      {3999999999, std::nullopt},  // no such user
      {-1, std::nullopt},
      {4294967295, std::nullopt},  // (uid_t)-1: "no user"
      {int64_t{1} << 32, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(users.Name(c.uid), c.name) << c.uid;
}

TEST(UserNames, AsksTheDatabaseOncePerUser) {
  CountingUsers db;
  UserNames users = WithCounter(db);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(users.Name(1000), "alice");
    EXPECT_EQ(users.Name(1001), "bob");
    EXPECT_EQ(users.Name(2000), std::nullopt);  // a miss is kept too, for a while
  }
  EXPECT_EQ(db.asked, (std::map<uint32_t, int>{{1000, 1}, {1001, 1}, {2000, 1}}));
}

TEST(UserNames, NeverAsksForNumbersThatAreNoUid) {
  CountingUsers db;
  UserNames users = WithCounter(db);
  for (int64_t uid : {int64_t{-1}, int64_t{-1000}, int64_t{4294967295}, int64_t{1} << 40}) {
    EXPECT_EQ(users.Name(uid), std::nullopt) << uid;
  }
  EXPECT_TRUE(db.asked.empty());
}

TEST(UserNames, AFullCacheStartsOver) {
  CountingUsers db;
  UserNames users = WithCounter(db, 2);
  for (int64_t uid : {1000, 1001, 2000, 1000}) users.Name(uid);
  // The third user filled the cache: alice was let go and asked for again.
  EXPECT_EQ(db.asked, (std::map<uint32_t, int>{{1000, 2}, {1001, 1}, {2000, 1}}));
  EXPECT_EQ(users.Name(1000), "alice");
}

}  // namespace
}  // namespace kestrix::resolve
