/*
 * Lowers this process's own soft limit on open files, then checks that RaiseOpenFilesLimit lifts
 * it to the hard limit and reports both values. The limit belongs to the whole process, so it
 * stays raised for tests that run later in it.
 */
#include "pkg/http/open_files.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace kestrix::http {
namespace {

TEST(RaiseOpenFilesLimitTest, RaisesTheSoftLimitToTheHardOne) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  constexpr rlim_t kLow = 256;
  if (limit.rlim_max <= kLow) GTEST_SKIP() << "the hard limit is too low to lower the soft one";
  // Only the soft limit changes; a process without privileges could not raise a lowered hard limit
  // again.
  limit.rlim_cur = kLow;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  errors::Result<OpenFilesLimit> raised = RaiseOpenFilesLimit();
  ASSERT_TRUE(raised.ok()) << raised.error().message();
  EXPECT_EQ(raised.value().before, kLow);
  EXPECT_EQ(raised.value().now, limit.rlim_max);
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);

  // Already there: nothing changes.
  errors::Result<OpenFilesLimit> again = RaiseOpenFilesLimit();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().before, again.value().now);
}

}  // namespace
}  // namespace kestrix::http
