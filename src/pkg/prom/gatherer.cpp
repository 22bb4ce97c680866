#include "pkg/prom/gatherer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "pkg/prom/names.hpp"

namespace kestrix::prom {

namespace {

// A scrape that goes wrong tends to go wrong for every series of a family; the reply names the
// first few problems and counts the rest.
constexpr size_t kMaxListedProblems = 10;

std::string_view TypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
  }
  return "unknown";
}

MetricType ToMetricType(ValueType type) {
  return type == ValueType::kCounter ? MetricType::kCounter : MetricType::kGauge;
}

std::string JoinQuoted(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(Quote(names[i]));
  }
  out.push_back(']');
  return out;
}

// Indices into the flat arrays are 32 bits wide.
constexpr size_t kMaxIndex = std::numeric_limits<uint32_t>::max();

// Eight bytes of a label value from `from` on, big-endian and zero-padded, so that comparing
// two such words as numbers orders them as their bytes (ties are settled on the whole text).
uint64_t Word(std::string_view value, size_t from) {
  uint64_t word = 0;
  for (size_t i = from; i < from + sizeof word; ++i) {
    word <<= 8;
    if (i < value.size()) word |= static_cast<unsigned char>(value[i]);
  }
  return word;
}

struct SortKey {
  uint64_t prefix[2];  // the first sixteen bytes of the first label value
  uint32_t rank;
  uint32_t sample;

  bool SamePrefix(const SortKey& o) const {
    return rank == o.rank && prefix[0] == o.prefix[0] && prefix[1] == o.prefix[1];
  }
};

bool BucketsInOrder(std::span<const Bucket> buckets) {
  for (size_t i = 0; i < buckets.size(); ++i) {
    double bound = buckets[i].upperBound;
    if (std::isnan(bound) || bound == INFINITY) return false;
    if (i > 0 && !(buckets[i - 1].upperBound < bound)) return false;
  }
  return true;
}

}  // namespace

void Gatherer::Report(std::string message) {
  if (problems_.size() < kMaxListedProblems) problems_.push_back(std::move(message));
  ++problemCount_;
}

errors::Error Gatherer::Resolve(const Desc& desc, MetricType type, size_t labelCount,
                                const DescEntry*& entry) {
  if (desc.err()) return desc.err();
  const std::vector<std::string>& names = desc.variableLabels();
  if (labelCount != names.size()) {
    return errors::Errorf(
        "inconsistent label cardinality for metric {}: expected {} label values but got {}",
        Quote(desc.fqName()), names.size(), labelCount);
  }
  if (&desc != lastDesc_) {
    auto it = entries_.find(&desc);
    if (it == entries_.end()) {
      DescEntry fresh;
      fresh.labelOrder.resize(names.size());
      std::iota(fresh.labelOrder.begin(), fresh.labelOrder.end(), 0);
      std::sort(fresh.labelOrder.begin(), fresh.labelOrder.end(),
                [&](uint32_t a, uint32_t b) { return names[a] < names[b]; });
      std::vector<std::string> sorted;
      sorted.reserve(names.size());
      for (uint32_t i : fresh.labelOrder) sorted.push_back(names[i]);

      auto [byName, inserted] =
          familyByName_.try_emplace(desc.fqName(), static_cast<uint32_t>(families_.size()));
      fresh.family = byName->second;
      if (inserted) {
        Family family;
        family.name = desc.fqName();
        family.help = desc.help();
        family.type = type;
        family.labelNames = std::move(sorted);
        families_.push_back(std::move(family));
      } else {
        const Family& family = families_[fresh.family];
        if (family.help != desc.help()) {
          fresh.clash =
              errors::Errorf("collected metric {} has help {} but should have {}",
                             Quote(desc.fqName()), Quote(desc.help()), Quote(family.help));
        } else if (family.labelNames != sorted) {
          fresh.clash = errors::Errorf("collected metric {} has label names {} but should have {}",
                                       Quote(desc.fqName()), JoinQuoted(sorted),
                                       JoinQuoted(family.labelNames));
        }
      }
      it = entries_.emplace(&desc, std::move(fresh)).first;
    }
    lastDesc_ = &desc;
    lastEntry_ = &it->second;
  }
  entry = lastEntry_;
  if (entry->clash) {
    Report(entry->clash.message());
    return entry->clash;
  }
  const Family& family = families_[entry->family];
  if (family.type != type) {
    auto err = errors::Errorf("collected metric {} has type {} but should have type {}",
                              Quote(family.name), TypeName(type), TypeName(family.type));
    Report(err.message());
    return err;
  }
  return {};
}

Gatherer::Gatherer(const GatherSizes& expected) {
  samples_.reserve(expected.samples);
  sampleFamily_.reserve(expected.samples);
  labels_.reserve(expected.labels);
  labelText_.reserve(expected.labelText);
  buckets_.reserve(expected.buckets);
}

GatherSizes Gatherer::Sizes() const {
  return {samples_.size(), labels_.size(), labelText_.size(), buckets_.size()};
}

errors::Error Gatherer::TakeLabels(const Desc& desc, const DescEntry& entry,
                                   std::span<const std::string_view> labelValues, uint32_t& begin) {
  size_t bytes = 0;
  for (std::string_view value : labelValues) {
    if (!IsValidUtf8(value)) {
      return errors::Errorf("label value {} of metric {} is not valid UTF-8", Quote(value),
                            Quote(desc.fqName()));
    }
    bytes += value.size();
  }
  if (labelText_.size() + bytes > kMaxIndex || labels_.size() + labelValues.size() > kMaxIndex) {
    return errors::Errorf("too many label values gathered for metric {}", Quote(desc.fqName()));
  }
  begin = static_cast<uint32_t>(labels_.size());
  for (uint32_t i : entry.labelOrder) {
    std::string_view value = labelValues[i];
    labels_.push_back(
        {static_cast<uint32_t>(labelText_.size()), static_cast<uint32_t>(value.size())});
    labelText_.append(value);
  }
  return {};
}

errors::Error Gatherer::Emit(const Desc& desc, ValueType type, double value,
                             std::span<const std::string_view> labelValues) {
  const DescEntry* entry = nullptr;
  if (auto err = Resolve(desc, ToMetricType(type), labelValues.size(), entry)) return err;
  Sample sample;
  if (auto err = TakeLabels(desc, *entry, labelValues, sample.labelsBegin)) return err;
  sample.value = value;
  samples_.push_back(sample);
  sampleFamily_.push_back(entry->family);
  return {};
}

errors::Error Gatherer::EmitHistogram(const Desc& desc, uint64_t count, double sum,
                                      std::span<const Bucket> buckets,
                                      std::span<const std::string_view> labelValues) {
  if (!BucketsInOrder(buckets)) {
    return errors::Errorf(
        "histogram {} needs buckets in ascending order of distinct finite upper bounds",
        Quote(desc.fqName()));
  }
  if (buckets_.size() + buckets.size() > kMaxIndex) {
    return errors::Errorf("too many buckets gathered for metric {}", Quote(desc.fqName()));
  }
  const DescEntry* entry = nullptr;
  if (auto err = Resolve(desc, MetricType::kHistogram, labelValues.size(), entry)) return err;
  Sample sample;
  if (auto err = TakeLabels(desc, *entry, labelValues, sample.labelsBegin)) return err;
  sample.value = sum;
  sample.count = count;
  sample.bucketsBegin = static_cast<uint32_t>(buckets_.size());
  sample.bucketsCount = static_cast<uint32_t>(buckets.size());
  buckets_.insert(buckets_.end(), buckets.begin(), buckets.end());
  samples_.push_back(sample);
  sampleFamily_.push_back(entry->family);
  return {};
}

Gathering Gatherer::Finish() && {
  Gathering out;

  // Rank of each family in name order.
  std::vector<uint32_t> byName(families_.size());
  std::iota(byName.begin(), byName.end(), 0);
  std::sort(byName.begin(), byName.end(),
            [&](uint32_t a, uint32_t b) { return families_[a].name < families_[b].name; });
  std::vector<uint32_t> rank(families_.size());
  for (uint32_t r = 0; r < byName.size(); ++r) rank[byName[r]] = r;

  auto labelOf = [&](uint32_t sample, size_t i) {
    const LabelRef& ref = labels_[samples_[sample].labelsBegin + i];
    return std::string_view(labelText_.data() + ref.offset, ref.size);
  };
  // Compares the label values of two samples of one family.
  auto compareLabels = [&](uint32_t a, uint32_t b) -> int {
    size_t n = families_[sampleFamily_[a]].labelNames.size();
    for (size_t i = 0; i < n; ++i) {
      int c = labelOf(a, i).compare(labelOf(b, i));
      if (c != 0) return c;
    }
    return 0;
  };

  // Sorting compact keys keeps the comparisons in cache: most are settled by the family's rank
  // and the first sixteen bytes of the first label value; only ties look at the label text. The
  // sample index breaks full ties, so that of two equal series the first one collected comes first.
  std::vector<SortKey> keys(samples_.size());
  for (uint32_t i = 0; i < keys.size(); ++i) {
    uint32_t f = sampleFamily_[i];
    keys[i] = {{0, 0}, rank[f], i};
    if (!families_[f].labelNames.empty()) {
      std::string_view first = labelOf(i, 0);
      keys[i].prefix[0] = Word(first, 0);
      keys[i].prefix[1] = Word(first, sizeof(uint64_t));
    }
  }
  std::sort(keys.begin(), keys.end(), [&](const SortKey& a, const SortKey& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.prefix[0] != b.prefix[0]) return a.prefix[0] < b.prefix[0];
    if (a.prefix[1] != b.prefix[1]) return a.prefix[1] < b.prefix[1];
    int c = compareLabels(a.sample, b.sample);
    if (c != 0) return c < 0;
    return a.sample < b.sample;
  });

  out.samples.reserve(samples_.size());
  std::vector<uint32_t> kept(families_.size(), 0);
  const SortKey* previous = nullptr;
  for (const SortKey& key : keys) {
    if (previous != nullptr && previous->SamePrefix(key) &&
        compareLabels(previous->sample, key.sample) == 0) {
      const Family& family = families_[sampleFamily_[key.sample]];
      std::string series;
      for (size_t i = 0; i < family.labelNames.size(); ++i) {
        if (i > 0) series.push_back(',');
        fmt::format_to(std::back_inserter(series), "{}={}", family.labelNames[i],
                       Quote(labelOf(key.sample, i)));
      }
      Report(fmt::format(
          "collected metric {} {{{}}} was collected before with the same name and label values",
          Quote(family.name), series));
      continue;
    }
    previous = &key;
    out.samples.push_back(samples_[key.sample]);
    ++kept[sampleFamily_[key.sample]];
  }

  size_t next = 0;
  for (uint32_t f : byName) {
    if (kept[f] == 0) continue;
    Family family = std::move(families_[f]);
    family.samplesBegin = next;
    next += kept[f];
    family.samplesEnd = next;
    out.families.push_back(std::move(family));
  }
  out.labels = std::move(labels_);
  out.labelText = std::move(labelText_);
  out.buckets = std::move(buckets_);

  if (problemCount_ == 1) {
    out.err = errors::Error(std::move(problems_.front()));
  } else if (problemCount_ > 1) {
    std::string text = fmt::format("{} errors occurred:", problemCount_);
    for (const std::string& p : problems_) fmt::format_to(std::back_inserter(text), "\n* {}", p);
    if (problemCount_ > problems_.size()) {
      fmt::format_to(std::back_inserter(text), "\n* ... and {} more",
                     problemCount_ - problems_.size());
    }
    out.err = errors::Error(std::move(text));
  }
  return out;
}

}  // namespace kestrix::prom
