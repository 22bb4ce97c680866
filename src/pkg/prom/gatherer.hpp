// The sink of one gathering: takes the samples of every collector into flat arrays, then sorts
// them into families and reports inconsistencies.
//
//   Gatherer gatherer;
//   collector.Collect(gatherer);
//   Gathering g = std::move(gatherer).Finish();
//
// One gatherer serves one gathering, used from the thread that runs the collectors.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/prom/collector.hpp"
#include "pkg/prom/gathering.hpp"

namespace kestrix::prom {

// How much a gathering held, so that the next one can reserve its arrays at once.
struct GatherSizes {
  size_t samples = 0;
  size_t labels = 0;
  size_t labelText = 0;
  size_t buckets = 0;
};

// The arrays of a gathering, kept between gatherings so that the next one reuses their memory
// instead of faulting in fresh pages: the gatherer's working arrays and, once its reply is
// written, the Gathering's own. Contents do not matter; only capacity does.
struct GatherBuffers {
  // What the sort of a gathering orders: most comparisons are settled by the family's rank and
  // the first sixteen bytes of the first label value.
  struct SortKey {
    uint64_t prefix[2];
    uint32_t rank;
    uint32_t sample;
  };

  std::vector<Sample> samples;  // as taken
  std::vector<uint32_t> sampleFamily;
  std::vector<SortKey> keys;
  std::vector<Sample> sorted;  // the Gathering's samples
  std::vector<LabelRef> labels;
  std::string labelText;
  std::vector<Bucket> buckets;

  // The arrays of a spent gathering.
  static GatherBuffers From(Gathering&& g);
  // Keeps, of each array, the one of this and `other` with the larger capacity, provided that
  // it holds at most `maxBytes`; the rest is freed.
  void Absorb(GatherBuffers&& other, size_t maxBytes);
};

class Gatherer final : public Sink {
 public:
  explicit Gatherer(const GatherSizes& expected = {}, Deadline deadline = {});
  // Builds in the arrays of `storage` (which it empties), and hands its working arrays back to
  // `storage` when it finishes; `storage` must outlive the gatherer.
  Gatherer(GatherBuffers& storage, const GatherSizes& expected, Deadline deadline = {});
  Gatherer(const Gatherer&) = delete;
  Gatherer& operator=(const Gatherer&) = delete;

  Deadline GatherDeadline() const override { return deadline_; }
  void SetCreated(Created created) override;
  errors::Error Emit(const Desc& desc, ValueType type, double value,
                     std::span<const std::string_view> labelValues) override;
  errors::Error EmitHistogram(const Desc& desc, uint64_t count, double sum,
                              std::span<const Bucket> buckets,
                              std::span<const std::string_view> labelValues) override;
  errors::Error EmitSummary(const Desc& desc, uint64_t count, double sum,
                            std::span<const std::string_view> labelValues) override;
  // Compacts the samples taken so far; the label text and buckets of the forgotten ones stay
  // behind as unused bytes, which no kept sample refers to. The family itself stays (its type,
  // help and label names still bind what comes later), and is left out of the result if it
  // ends without samples.
  void Forget(const Desc& desc) override;

  // How much room the gathering took so far, which is what the next one reserves: the most
  // samples held at once (forgotten ones included), and every label value, byte of label text
  // and bucket taken (those of forgotten samples included, as they stay in the arrays).
  GatherSizes Sizes() const;

  // Sorts what was taken and hands it over; the gatherer is spent afterwards.
  Gathering Finish() &&;

 private:
  // How samples of one descriptor enter their family.
  struct DescEntry {
    uint32_t family = 0;
    // labelOrder[i]: which of the emitted label values goes to the family's i-th (sorted) name.
    std::vector<uint32_t> labelOrder;
    // Set when the descriptor contradicts its family (help text or label names).
    errors::Error clash;
  };

  void reserve(const GatherSizes& expected);
  // The entry of `desc`, or the reason its samples cannot be taken.
  errors::Error Resolve(const Desc& desc, MetricType type, size_t labelCount,
                        const DescEntry*& entry);
  // Appends the label values in the family's order; fails on text that is not UTF-8.
  errors::Error TakeLabels(const Desc& desc, const DescEntry& entry,
                           std::span<const std::string_view> labelValues, uint32_t& begin);
  void Report(std::string message);
  // The i-th label value (in the family's order) of samples_[sample], and the order of two
  // samples of one family by their label values.
  std::string_view labelOf(uint32_t sample, size_t i) const;
  int compareLabels(uint32_t a, uint32_t b) const;
  // Reports that samples_[sample] is a series collected before.
  void reportAlike(uint32_t sample);
  // Leaves in keys_ the samples to keep, in sorted order (`rank`: each family's place by name),
  // reporting those alike.
  void orderSamples(const std::vector<uint32_t>& rank);
  // Every problem met, as one error; none when there was none.
  errors::Error TakeProblems();

  const Deadline deadline_;
  std::vector<Family> families_;  // in the order first met
  std::unordered_map<std::string, uint32_t> familyByName_;
  std::unordered_map<const Desc*, DescEntry> entries_;
  const Desc* lastDesc_ = nullptr;        // the most recent descriptor and its entry: collectors
  const DescEntry* lastEntry_ = nullptr;  // emit runs of samples of one descriptor
  std::vector<Sample> samples_;           // in the order taken
  size_t samplesPeak_ = 0;                // the most samples_ held before a Forget
  std::vector<uint32_t> sampleFamily_;    // the family of each of samples_
  std::vector<LabelRef> labels_;
  std::string labelText_;
  std::vector<Bucket> buckets_;
  // The distinct start times given, each once, and where each is in createdTimes_.
  std::vector<std::chrono::system_clock::time_point> createdTimes_;
  std::unordered_map<std::chrono::system_clock::rep, uint32_t> createdIndex_;
  uint32_t created_ = 0;                      // what the samples taken now carry (Sample::created)
  std::vector<GatherBuffers::SortKey> keys_;  // Finish's: the samples to keep, in order
  std::vector<Sample> sorted_;                // Finish's result
  GatherBuffers* storage_ = nullptr;          // where the working arrays go back, if anywhere
  std::vector<std::string> problems_;         // the first few, in the order met
  size_t problemCount_ = 0;
};

}  // namespace kestrix::prom
