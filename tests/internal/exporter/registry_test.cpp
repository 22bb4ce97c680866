/*
 * Checks that the exporter's registry keeps its collectors in registration order and that a
 * gathering through the metrics registry reaches them. NamedMetric plays the collector: each
 * Collect emits one gauge and, if it was given a list, appends its name there, so a test can read
 * the call order after Gather. The registry hands back pointers to the very objects registered, so
 * each test declares its metrics before the registry and they outlive it.
 */
#include "internal/exporter/registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pkg/prom/registry.hpp"

namespace kestrix::exporter {
namespace {

using ::testing::ElementsAre;

// Emits one gauge named after itself and notes the order of the calls.
class NamedMetric : public Metric {
 public:
  NamedMetric(std::string name, std::vector<std::string>* calls)
      : desc_(name, "help", {}), name_(std::move(name)), calls_(calls) {}
  void Collect(prom::Sink& sink) override {
    if (calls_) calls_->push_back(name_);
    (void)sink.Emit(desc_, prom::ValueType::kGauge, 1, {});
  }

 private:
  // Declared ahead of name_ because members are initialised in declaration order: the constructor
  // must read name for desc_ before moving it into name_.
  prom::Desc desc_;
  std::string name_;
  // Not owned; null when a test has no interest in the calls.
  std::vector<std::string>* calls_;
};

TEST(Registry, CollectsEveryMetricInRegistrationOrder) {
  std::vector<std::string> calls;
  NamedMetric a("a", &calls), b("b", &calls), c("c", &calls);
  Registry reg;
  // Neither alphabetical nor declaration order, so a sorted list would fail here.
  reg.Register(b);
  reg.Register(a);
  reg.Register(c);
  EXPECT_THAT(reg.GetMetrics(), ElementsAre(&b, &a, &c));

  prom::Registry promReg;
  // Register returns an error that is true on failure, hence ASSERT_FALSE for success.
  ASSERT_FALSE(promReg.Register(reg));
  prom::Gathering g = promReg.Gather();
  EXPECT_EQ(g.err.message(), "");
  EXPECT_THAT(calls, ElementsAre("b", "a", "c"));
  ASSERT_EQ(g.families.size(), 3u);
}

TEST(Registry, DescribesNothing) {
  NamedMetric a("a", nullptr);
  Registry reg;
  // Without a registered metric, a count of 0 would prove nothing.
  reg.Register(a);
  int described = 0;
  reg.Describe([&](const prom::Desc&) { ++described; });
  EXPECT_EQ(described, 0);
}

TEST(Registry, SnapshotIsNotChangedByLaterRegistrations) {
  NamedMetric a("a", nullptr), b("b", nullptr);
  Registry reg;
  reg.Register(a);
  std::vector<Metric*> snapshot = reg.GetMetrics();
  reg.Register(b);
  EXPECT_THAT(snapshot, ElementsAre(&a));
  EXPECT_THAT(reg.GetMetrics(), ElementsAre(&a, &b));
}

TEST(Registry, ReadersRunTogether) {
  NamedMetric a("a", nullptr);
  Registry reg;
  reg.Register(a);
  std::vector<std::thread> readers;
  // Registration is over before the first thread starts, so the 4 x 1000 reads overlap only with
  // each other.
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) EXPECT_EQ(reg.GetMetrics().size(), 1u);
    });
  }
  // Destroying a thread that is still joinable ends the process, and the readers use reg by
  // reference.
  for (std::thread& t : readers) t.join();
}

TEST(RegisterPrometheus, GatheringReachesTheRegisteredCollectors) {
  std::vector<std::string> calls;
  NamedMetric metric("some_metric", &calls);
  Registry collectors;
  collectors.Register(metric);
  prom::Registry promReg;
  ASSERT_FALSE(RegisterPrometheus(promReg, collectors));
  prom::Gathering g = promReg.Gather();
  EXPECT_THAT(calls, ElementsAre("some_metric"));
  ASSERT_EQ(g.families.size(), 1u);
  EXPECT_EQ(g.families[0].name, "some_metric");
}

TEST(RegisterPrometheus, ARefusalIsAnError) {
  // The metrics registry refuses the same collector twice.
  Registry collectors;
  prom::Registry promReg;
  EXPECT_FALSE(RegisterPrometheus(promReg, collectors));
  errors::Error err = RegisterPrometheus(promReg, collectors);
  // Only the prefix is fixed; the text after it may vary.
  EXPECT_TRUE(err.message().starts_with("cannot register the exporter's collectors: "))
      << err.message();
}

}  // namespace
}  // namespace kestrix::exporter
