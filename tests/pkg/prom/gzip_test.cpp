#include "pkg/prom/gzip.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/gunzip.hpp"

namespace kestrix::prom {
namespace {

using kestrix::testing::Gunzip;

std::string Exposition(size_t series) {
  std::string out =
      "# HELP bpftrace_tcp_hits bpftrace map @hits\n# TYPE bpftrace_tcp_hits counter\n";
  for (size_t i = 0; i < series; ++i) {
    out += "bpftrace_tcp_hits{key=\"process_" + std::to_string(i * 7919 % 100003) + "\"} " +
           std::to_string(i * 31) + "\n";
  }
  return out;
}

TEST(GzipTest, WritesValidGzip) {
  using Fn = errors::Error (*)(std::string_view, std::string&);
  const std::pair<const char*, Fn> impls[] = {{"libdeflate", Gzip}};
  const std::string inputs[] = {"", "x", Exposition(20000), std::string(1 << 20, '\0')};
  for (const auto& [name, fn] : impls) {
    for (const std::string& in : inputs) {
      std::string out = "stale";
      ASSERT_FALSE(fn(in, out)) << name;
      ASSERT_GE(out.size(), 18u) << name;
      EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x1f) << name;
      EXPECT_EQ(static_cast<unsigned char>(out[1]), 0x8b) << name;
      EXPECT_EQ(out[2], 8) << name << ": deflate";
      auto back = Gunzip(out);
      ASSERT_TRUE(back) << name;
      EXPECT_EQ(*back, in) << name;
      if (in.size() > 100000) {
        EXPECT_LT(out.size(), in.size() / 4) << name;
      }
    }
  }
}

TEST(GzipTest, CompressesFromSeveralThreadsAtOnce) {
  const std::string in = Exposition(5000);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        std::string out;
        if (!Gzip(in, out) && Gunzip(out) == in) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 40);
}

}  // namespace
}  // namespace kestrix::prom
