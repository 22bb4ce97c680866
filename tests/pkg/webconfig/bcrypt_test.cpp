// bcrypt hashes: which texts are hashes, and checking passwords against them.
#include "pkg/webconfig/bcrypt.hpp"

#include <gtest/gtest.h>

#include <string>

#include "pkg/webconfig/hashes.hpp"

namespace kestrix::webconfig {
namespace {

constexpr const char* kSaltAndHash = "abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234";

TEST(BcryptCost, ReadsTheCostOfWellFormedHashesOnly) {
  const struct {
    std::string hash;
    std::optional<int> want;
  } cases[] = {
      {std::string("$2a$10$") + kSaltAndHash, 10},
      {std::string("$2b$04$") + kSaltAndHash, 4},
      {std::string("$2y$31$") + kSaltAndHash, 31},
      {std::string("$2x$10$") + kSaltAndHash, std::nullopt},  // the broken variant's mark
      {std::string("$2y$03$") + kSaltAndHash, std::nullopt},
      {std::string("$2y$32$") + kSaltAndHash, std::nullopt},
      {std::string("$2y$1a$") + kSaltAndHash, std::nullopt},
      {std::string("$2y$10$") + std::string(kSaltAndHash).substr(1), std::nullopt},
      {std::string("$2y$10$") + kSaltAndHash + "5", std::nullopt},
      {std::string("$2y$10$!") + std::string(kSaltAndHash).substr(1), std::nullopt},
      {std::string("$6$10$") + kSaltAndHash + "0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(BcryptCost(c.hash), c.want) << c.hash;
}

TEST(BcryptMatches, ChecksPasswordsAgainstTheirHashes) {
  std::string b = testing::BcryptHash("s3cret");
  std::string y = testing::BcryptHash("s3cret", "$2y$");
  ASSERT_TRUE(b.starts_with("$2b$04$")) << b;
  ASSERT_TRUE(y.starts_with("$2y$04$")) << y;
  EXPECT_TRUE(BcryptMatches("s3cret", b));
  EXPECT_TRUE(BcryptMatches("s3cret", y));
  // $2y$ and $2b$ are one algorithm under two names: the same hash checks under either.
  EXPECT_TRUE(BcryptMatches("s3cret", "$2y$" + b.substr(4)));
  EXPECT_FALSE(BcryptMatches("s3cre", b));
  EXPECT_FALSE(BcryptMatches("s3cret ", b));
  EXPECT_FALSE(BcryptMatches("", b));
  // crypt_r reads up to a NUL; the password is more than the part before it.
  EXPECT_FALSE(BcryptMatches(std::string("s3cret\0more", 11), b));
  EXPECT_FALSE(BcryptMatches("s3cret", "plain text"));
  EXPECT_FALSE(BcryptMatches("s3cret", ""));
}

TEST(BcryptDecoy, CostsAsMuchAsAHashAndMatchesNothing) {
  std::string decoy = BcryptDecoy(static_cast<int>(testing::kTestCost));
  ASSERT_TRUE(decoy.starts_with("$2b$04$")) << decoy;
  EXPECT_NE(decoy, BcryptDecoy(static_cast<int>(testing::kTestCost)));  // a fresh salt each time
  EXPECT_FALSE(BcryptMatches("", decoy));
  EXPECT_FALSE(BcryptMatches("s3cret", decoy));
  EXPECT_EQ(BcryptDecoy(3), "");  // below bcrypt's least cost
}

}  // namespace
}  // namespace kestrix::webconfig
