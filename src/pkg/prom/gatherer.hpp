// The sink of one gathering: takes the samples of every collector into flat arrays, then sorts
// them into families, merges the series alike that their descriptors let it merge, reports
// inconsistencies, and leaves out the parts they lie in (Sink::SetPart).
//
//   Gatherer gatherer;
//   collector.Collect(gatherer);
//   Gathering g = std::move(gatherer).Finish();
//
// One gatherer serves one gathering, used from the thread that runs the collectors.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/prom/collector.hpp"
#include "pkg/prom/gathering.hpp"
#include "pkg/prom/radix_sort.hpp"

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
  // What the sort of a gathering orders (radix_sort.hpp).
  using SortKey = prom::SortKey;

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
  void SetPart(std::optional<std::string_view> part) override;
  errors::Error PartProblems(std::string_view part) const override;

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

  // A part's problems (or the gathering's, outside every part).
  struct Problems {
    std::vector<std::string> listed;  // the first few, in the order met
    size_t count = 0;
    void Add(std::string message);
    errors::Error AsError() const;  // all of them as one error; none when there were none
  };
  struct Part {
    std::string name;
    Problems problems;
  };
  // The samples from `first` on, up to the next run's first, belong to `part`.
  struct PartRun {
    uint32_t first = 0;
    uint32_t part = 0;
  };
  static constexpr uint32_t kNoPart = UINT32_MAX;

  void reserve(const GatherSizes& expected);
  // The entry of `desc`, or the reason its samples cannot be taken.
  errors::Error Resolve(const Desc& desc, MetricType type, size_t labelCount,
                        const DescEntry*& entry);
  // The entry of a descriptor not met before: its family (made when new) and how it fits there.
  DescEntry MakeEntry(const Desc& desc, MetricType type);
  // Appends the label values in the family's order; fails on text that is not UTF-8.
  errors::Error TakeLabels(const Desc& desc, const DescEntry& entry,
                           std::span<const std::string_view> labelValues, uint32_t& begin);
  // Counts a problem against `part` (kNoPart: the whole gathering).
  void Report(uint32_t part, std::string message);
  // The part samples_[sample] belongs to.
  uint32_t partOf(uint32_t sample) const;
  // The i-th label value (in the family's order) of samples_[sample], and the order of two
  // samples of one family by their label values.
  std::string_view labelOf(uint32_t sample, size_t i) const;
  int compareLabels(uint32_t a, uint32_t b) const;
  // The label set of samples_[sample] as a scrape shows it: errno="ENOENT",pid="7".
  std::string seriesText(uint32_t sample) const;
  // Settles the key `alike`, whose series the key `kept` has already: merged into it when their
  // family merges series alike, else reported.
  void takeAlike(GatherBuffers::SortKey& kept, const GatherBuffers::SortKey& alike);
  // Adds the counts of samples_[from] to samples_[into] as `rule` says.
  void addInto(Sample& into, const Sample& from, MetricType type, Alike rule);
  // Leaves in keys_ the samples to keep, in sorted order (`rank`: each family's place by name),
  // merging or reporting those alike.
  void orderSamples(const std::vector<uint32_t>& rank);
  // Takes out of keys_ the samples of the parts that failed.
  void dropFailedParts();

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
  Problems problems_;                         // outside every part
  std::vector<Part> parts_;                   // in the order first set
  uint32_t part_ = kNoPart;                   // the part the samples taken now belong to
  std::vector<PartRun> partRuns_;             // by first sample, ascending
  std::vector<uint32_t> familyPart_;          // the part that emitted each family first
  std::vector<Alike> familyAlike_;            // what each family does with series alike
  std::vector<MergedSeries> merged_;          // Finish's
  std::unordered_map<uint32_t, size_t> mergedByFamily_;  // into merged_
  std::vector<Bucket> mergedBuckets_;                    // scratch for merging two histograms
};

}  // namespace kestrix::prom
