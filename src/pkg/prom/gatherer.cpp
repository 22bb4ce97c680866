/*
 * Collects samples into flat arrays and turns them into one gathering, sorted by family name and
 * label values. An emit call resolves its descriptor to a family, copies the label text, then adds
 * the sample and its family's index to two parallel arrays. SetPart and SetCreated change state
 * that applies to the samples emitted after them. Finish comes last: it sorts compact keys instead
 * of samples, merges or reports series that are alike, leaves out the samples of parts with
 * problems, and moves the arrays into the result.
 */
#include "pkg/prom/gatherer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "pkg/memory/huge_pages.hpp"
#include "pkg/prom/names.hpp"
#include "pkg/prom/radix_sort.hpp"

namespace kestrix::prom {

namespace {

// A scrape that goes wrong tends to go wrong for every series of a family; the reply names the
// first few problems and counts the rest.
constexpr size_t kMaxListedProblems = 10;

MetricType ToMetricType(ValueType type) {
  return type == ValueType::kCounter ? MetricType::kCounter : MetricType::kGauge;
}

std::string JoinQuoted(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.push_back(' ');
    AppendQuote(out, names[i]);
  }
  out.push_back(']');
  return out;
}

// How far ahead a pass over samples in sorted order asks for their memory.
constexpr size_t kPrefetchAhead = 8;

// Indices into the flat arrays are 32 bits wide.
constexpr size_t kMaxIndex = std::numeric_limits<uint32_t>::max();

// Room for `n` elements; large arrays are asked to come in huge pages.
template <typename Array>
void Reserve(Array& array, size_t n) {
  // A reused array that has the room already is left alone, so the huge-page advice is given just
  // for new memory.
  if (array.capacity() >= n) return;
  array.reserve(n);
  memory::AdviseHugePages(array.data(), array.capacity() * sizeof(typename Array::value_type));
}

// Empties `from` into `into` when it has more room, within `maxBytes`.
template <typename Array>
void KeepLarger(Array& into, Array& from, size_t maxBytes) {
  using Element = typename Array::value_type;
  if (from.capacity() > into.capacity() && from.capacity() * sizeof(Element) <= maxBytes) {
    from.clear();
    into = std::move(from);
  }
  // Swapping with an empty temporary gives the memory back; clear alone would keep the capacity,
  // which is what the limit is about.
  if (into.capacity() * sizeof(Element) > maxBytes) Array().swap(into);
  into.clear();
}

// addInto walks two bucket lists in step and relies on this strict order. An empty list passes.
bool BucketsInOrder(std::span<const Bucket> buckets) {
  for (size_t i = 0; i < buckets.size(); ++i) {
    double bound = buckets[i].upperBound;
    // NaN needs its own test, because the first bucket has no predecessor to be compared with. The
    // +Inf bucket is not passed in: the sample's count stands for it when the lines are written.
    if (std::isnan(bound) || bound == INFINITY) return false;
    if (i > 0 && !(buckets[i - 1].upperBound < bound)) return false;
  }
  return true;
}

}  // namespace

void Gatherer::Problems::Add(std::string message) {
  if (listed.size() < kMaxListedProblems) listed.push_back(std::move(message));
  // Counted even when the message is not listed, so that AsError can tell how many were left out.
  ++count;
}

errors::Error Gatherer::Problems::AsError() const {
  if (count == 0) return {};
  if (count == 1) return errors::Error(listed.front());
  std::string text = fmt::format("{} errors occurred:", count);
  for (const std::string& p : listed) fmt::format_to(std::back_inserter(text), "\n* {}", p);
  // With 13 problems, ten are listed and the last line reads "... and 3 more".
  if (count > listed.size()) {
    fmt::format_to(std::back_inserter(text), "\n* ... and {} more", count - listed.size());
  }
  return errors::Error(std::move(text));
}

// Where a problem lands decides what it costs: one without a part goes into the gathering's error
// and drops no sample, while one of a part makes Finish leave out all samples of that part.
void Gatherer::Report(uint32_t part, std::string message) {
  if (part == kNoPart) {
    problems_.Add(std::move(message));
  } else {
    parts_[part].problems.Add(std::move(message));
  }
}

// Names the source of the samples emitted from here on; no name stands for the exporter itself. A
// part keeps its index, since parts_ only grows, and a name seen before gets its old index and its
// old problems back.
void Gatherer::SetPart(std::optional<std::string_view> name) {
  uint32_t part = kNoPart;
  if (name) {
    auto known =
        std::find_if(parts_.begin(), parts_.end(), [&](const Part& p) { return p.name == *name; });
    if (known == parts_.end()) {
      parts_.push_back({std::string(*name), {}});
      known = parts_.end() - 1;
    }
    part = static_cast<uint32_t>(known - parts_.begin());
  }
  if (part == part_) return;
  part_ = part;
  const auto first = static_cast<uint32_t>(samples_.size());
  // A part set again before any sample was taken replaces the one set before.
  if (!partRuns_.empty() && partRuns_.back().first == first) {
    partRuns_.back().part = part;
  } else {
    // The place where a run of samples starts is stored instead of a part for each sample; the run
    // lasts until the next one starts.
    partRuns_.push_back({first, part});
  }
}

// A name that was never set gives no error, just like a part without problems.
errors::Error Gatherer::PartProblems(std::string_view name) const {
  for (const Part& part : parts_) {
    if (part.name == name) return part.problems.AsError();
  }
  return {};
}

// Finds the last run that starts at or before the sample. With runs {3, A} and {7, B}, sample 2
// has no part, 3 to 6 belong to A, and 7 onwards to B. Forget can leave two runs with the same
// start; the later one then counts, as the earlier one has become empty.
uint32_t Gatherer::partOf(uint32_t sample) const {
  auto after = std::upper_bound(partRuns_.begin(), partRuns_.end(), sample,
                                [](uint32_t s, const PartRun& run) { return s < run.first; });
  return after == partRuns_.begin() ? kNoPart : (after - 1)->part;
}

// A descriptor's own error and a wrong number of labels are just returned to the caller. A clash
// or a wrong type is also reported, and so counts against the current part. Callers may use the
// entry only when no error comes back.
errors::Error Gatherer::Resolve(const Desc& desc, MetricType type, size_t labelCount,
                                const DescEntry*& entry) {
  if (desc.err()) return desc.err();
  const std::vector<std::string>& names = desc.variableLabels();
  if (labelCount != names.size()) {
    return errors::Errorf(
        "inconsistent label cardinality for metric {}: expected {} label values but got {}",
        Quote(desc.fqName()), names.size(), labelCount);
  }
  // Consecutive samples mostly share a descriptor, so the last one skips the lookup. Descriptors
  // are told apart by address: one must stay alive and in place while samples are gathered, or
  // another built at its address would be given its entry.
  if (&desc != lastDesc_) {
    auto it = entries_.find(&desc);
    if (it == entries_.end()) it = entries_.emplace(&desc, MakeEntry(desc, type)).first;
    lastDesc_ = &desc;
    lastEntry_ = &it->second;
  }
  entry = lastEntry_;
  if (entry->clash) {
    Report(part_, entry->clash.message());
    return entry->clash;
  }
  const Family& family = families_[entry->family];
  // Checked for every sample instead of being kept as a clash, because the type comes with the
  // call and one descriptor can be used with several.
  if (family.type != type) {
    auto err =
        errors::Errorf("collected metric {} has type {} but should have type {}",
                       Quote(family.name), MetricTypeName(type), MetricTypeName(family.type));
    Report(part_, err.message());
    return err;
  }
  return {};
}

// Works out once what later samples of the descriptor need: its family, its label order, and any
// clash. The clash is stored rather than returned, so that Resolve refuses each later sample
// without comparing names and help again.
Gatherer::DescEntry Gatherer::MakeEntry(const Desc& desc, MetricType type) {
  const std::vector<std::string>& names = desc.variableLabels();
  DescEntry fresh;
  fresh.labelOrder.resize(names.size());
  std::iota(fresh.labelOrder.begin(), fresh.labelOrder.end(), 0);
  // Label names {"pid", "comm"} give the order {1, 0}: the place in the descriptor of each name,
  // taken in sorted order. Two descriptors that list the same labels differently can therefore
  // share a family.
  std::sort(fresh.labelOrder.begin(), fresh.labelOrder.end(),
            [&](uint32_t a, uint32_t b) { return names[a] < names[b]; });
  std::vector<std::string> sorted;
  sorted.reserve(names.size());
  for (uint32_t i : fresh.labelOrder) sorted.push_back(names[i]);

  // The index offered is the one the family will have if the name is new; for a known name,
  // try_emplace leaves the map alone and gives the existing index.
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
    // families_, familyPart_ and familyAlike_ share one index and must grow together. The part set
    // when a family is first seen owns it from then on, and the first descriptor's rule for alike
    // series holds for the whole family.
    familyPart_.push_back(part_);
    familyAlike_.push_back(desc.alike());
    return fresh;
  }
  const Family& family = families_[fresh.family];
  const uint32_t owner = familyPart_[fresh.family];
  if (owner != part_) {
    // Two independent sources that happen to name a family alike: the one that came later gives
    // way, so that neither silently takes the other's series.
    fresh.clash = errors::Errorf(
        "collected metric {} is collected by {} too", Quote(desc.fqName()),
        owner == kNoPart ? std::string("the exporter itself") : Quote(parts_[owner].name));
  } else if (family.help != desc.help()) {
    fresh.clash = errors::Errorf("collected metric {} has help {} but should have {}",
                                 Quote(desc.fqName()), Quote(desc.help()), Quote(family.help));
  } else if (family.labelNames != sorted) {
    fresh.clash =
        errors::Errorf("collected metric {} has label names {} but should have {}",
                       Quote(desc.fqName()), JoinQuoted(sorted), JoinQuoted(family.labelNames));
  }
  return fresh;
}

// Takes back the arrays that left with a finished gathering, once nothing reads it any more. Its
// samples were written into the array called sorted; the unsorted samples, their families and the
// keys stay empty here, as Finish returns those to its storage directly.
GatherBuffers GatherBuffers::From(Gathering&& g) {
  GatherBuffers b;
  b.sorted = std::move(g.samples);
  b.labels = std::move(g.labels);
  b.labelText = std::move(g.labelText);
  b.buckets = std::move(g.buckets);
  return b;
}

// Keeps the roomier of the two for each array separately, so the result can mix both sources. The
// limit holds for one array, not for their total, and all arrays end up empty.
void GatherBuffers::Absorb(GatherBuffers&& other, size_t maxBytes) {
  KeepLarger(samples, other.samples, maxBytes);
  KeepLarger(sampleFamily, other.sampleFamily, maxBytes);
  KeepLarger(keys, other.keys, maxBytes);
  KeepLarger(sorted, other.sorted, maxBytes);
  KeepLarger(labels, other.labels, maxBytes);
  KeepLarger(labelText, other.labelText, maxBytes);
  KeepLarger(buckets, other.buckets, maxBytes);
}

// Borrows the arrays of `storage` for their capacity. Finish writes some of them back through the
// pointer, so `storage` has to live until then.
Gatherer::Gatherer(GatherBuffers& storage, const GatherSizes& expected, Deadline deadline)
    : deadline_(deadline),
      samples_(std::move(storage.samples)),
      sampleFamily_(std::move(storage.sampleFamily)),
      labels_(std::move(storage.labels)),
      labelText_(std::move(storage.labelText)),
      buckets_(std::move(storage.buckets)),
      keys_(std::move(storage.keys)),
      sorted_(std::move(storage.sorted)),
      storage_(&storage) {
  // What an earlier gathering left is dropped, but its memory is kept.
  samples_.clear();
  sampleFamily_.clear();
  labels_.clear();
  labelText_.clear();
  buckets_.clear();
  keys_.clear();
  sorted_.clear();
  reserve(expected);
}

Gatherer::Gatherer(const GatherSizes& expected, Deadline deadline) : deadline_(deadline) {
  reserve(expected);
}

// keys_ and sorted_ are left out: they get their room during Finish, when the number of samples is
// known.
void Gatherer::reserve(const GatherSizes& expected) {
  Reserve(samples_, expected.samples);
  Reserve(sampleFamily_, expected.samples);
  Reserve(labels_, expected.labels);
  Reserve(labelText_, expected.labelText);
  Reserve(buckets_, expected.buckets);
}

// To be read before Finish, which moves the arrays away. The sample count is the peak, because
// samples dropped by Forget needed room too, and their labels and buckets are still counted in the
// other sizes.
GatherSizes Gatherer::Sizes() const {
  return {std::max(samples_.size(), samplesPeak_), labels_.size(), labelText_.size(),
          buckets_.size()};
}

// Checks all values before it stores the first, so a refused sample leaves no label text behind.
// `begin` is set on success only.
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
  // Values are stored in the order of the sorted names, so that value i belongs to the family's
  // label i. For names {"pid", "comm"} and values {"7", "sh"}, empty arrays become the text "sh7"
  // with the references {0, 2} and {2, 1}.
  for (uint32_t i : entry.labelOrder) {
    std::string_view value = labelValues[i];
    labels_.push_back(
        {static_cast<uint32_t>(labelText_.size()), static_cast<uint32_t>(value.size())});
    labelText_.append(value);
  }
  return {};
}

// Sets the start time for the counters, histograms and summaries emitted after it, until it is set
// again.
void Gatherer::SetCreated(Created created) {
  if (!created) {
    created_ = 0;
    return;
  }
  auto since = created->time_since_epoch().count();
  // Indices start at 1, since 0 means no start time. Samples with the same time share one entry,
  // so the list holds distinct times.
  auto [it, inserted] =
      createdIndex_.try_emplace(since, static_cast<uint32_t>(createdTimes_.size()) + 1);
  if (inserted) createdTimes_.push_back(*created);
  created_ = it->second;
}

errors::Error Gatherer::Emit(const Desc& desc, ValueType type, double value,
                             std::span<const std::string_view> labelValues) {
  const DescEntry* entry = nullptr;
  if (auto err = Resolve(desc, ToMetricType(type), labelValues.size(), entry)) return err;
  Sample sample;
  if (auto err = TakeLabels(desc, *entry, labelValues, sample.labelsBegin)) return err;
  sample.value = value;
  // A gauge goes up and down from no start.
  if (type == ValueType::kCounter) sample.created = created_;
  // Both arrays grow together, after the last check that can fail: sampleFamily_[i] is the family
  // of samples_[i], and a refused sample adds to neither.
  samples_.push_back(sample);
  sampleFamily_.push_back(entry->family);
  return {};
}

errors::Error Gatherer::EmitHistogram(const Desc& desc, uint64_t count, double sum,
                                      std::span<const Bucket> buckets,
                                      std::span<const std::string_view> labelValues) {
  // The buckets are checked before Resolve, so that a histogram refused for them creates no family
  // and reports no clash.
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
  // Must be read before the insert below, while the array's size is still the place of this
  // sample's first bucket.
  sample.bucketsBegin = static_cast<uint32_t>(buckets_.size());
  sample.bucketsCount = static_cast<uint32_t>(buckets.size());
  sample.created = created_;
  buckets_.insert(buckets_.end(), buckets.begin(), buckets.end());
  samples_.push_back(sample);
  sampleFamily_.push_back(entry->family);
  return {};
}

// Keeps a count and a sum, without quantiles; the sum goes into the sample's value, as for a
// histogram.
errors::Error Gatherer::EmitSummary(const Desc& desc, uint64_t count, double sum,
                                    std::span<const std::string_view> labelValues) {
  const DescEntry* entry = nullptr;
  if (auto err = Resolve(desc, MetricType::kSummary, labelValues.size(), entry)) return err;
  Sample sample;
  if (auto err = TakeLabels(desc, *entry, labelValues, sample.labelsBegin)) return err;
  sample.value = sum;
  sample.count = count;
  sample.created = created_;
  samples_.push_back(sample);
  sampleFamily_.push_back(entry->family);
  return {};
}

// Drops the samples gathered so far for the descriptor's whole family, including those that came
// through another descriptor of the same name. Their label text and buckets stay in the arrays,
// where no sample refers to them.
void Gatherer::Forget(const Desc& desc) {
  // A descriptor that clashes with its family never had a sample kept there; the others of the
  // family are not its to drop.
  auto it = entries_.find(&desc);
  if (it == entries_.end() || it->second.clash) return;
  // The entries (and lastEntry_, which points at one) stay right: forgetting changes no
  // family, only which samples it holds. The parts' runs move down with their samples.
  const uint32_t family = it->second.family;
  samplesPeak_ = std::max(samplesPeak_, samples_.size());
  size_t kept = 0;
  size_t run = 0;
  for (size_t i = 0; i < samples_.size(); ++i) {
    // A run moves to the number of samples kept before it: with runs at 0 and 3, dropping samples
    // 1 and 2 moves the second run to 1. It is a loop because several runs can start at the same
    // sample.
    for (; run < partRuns_.size() && partRuns_[run].first == i; ++run) {
      partRuns_[run].first = static_cast<uint32_t>(kept);
    }
    if (sampleFamily_[i] == family) continue;
    samples_[kept] = samples_[i];
    sampleFamily_[kept] = sampleFamily_[i];
    ++kept;
  }
  // What remains are runs that start at the old end, for a part set with no sample taken yet; they
  // must start at the new end, so that the next sample falls into them.
  for (; run < partRuns_.size(); ++run) partRuns_[run].first = static_cast<uint32_t>(kept);
  // The order of the rest is kept: of two equal series, Finish keeps the first one collected.
  samples_.resize(kept);
  sampleFamily_.resize(kept);
}

// `i` counts in the family's sorted label order. The view holds until more label text is appended,
// which may move the text.
std::string_view Gatherer::labelOf(uint32_t sample, size_t i) const {
  const LabelRef& ref = labels_[samples_[sample].labelsBegin + i];
  return {labelText_.data() + ref.offset, ref.size};
}

// Both samples must be of one family, as the number of labels is taken from the first. Without
// labels the result is 0, so two samples of an unlabelled family are alike.
int Gatherer::compareLabels(uint32_t a, uint32_t b) const {
  const size_t n = families_[sampleFamily_[a]].labelNames.size();
  for (size_t i = 0; i < n; ++i) {
    int c = labelOf(a, i).compare(labelOf(b, i));
    if (c != 0) return c;
  }
  return 0;
}

std::string Gatherer::seriesText(uint32_t sample) const {
  const Family& family = families_[sampleFamily_[sample]];
  std::string series;
  for (size_t i = 0; i < family.labelNames.size(); ++i) {
    if (i > 0) series.push_back(',');
    series.append(family.labelNames[i]);
    series.push_back('=');
    AppendQuote(series, labelOf(sample, i));
  }
  return series;
}

// Settles two series with the same labels by the family's rule. The caller drops the second key in
// every case; what is decided here is whether its value is reported, added to the first, or put in
// its place.
void Gatherer::takeAlike(SortKey& kept, const SortKey& alike) {
  const uint32_t f = sampleFamily_[alike.sample];
  const Alike rule = familyAlike_[f];
  if (rule == Alike::kRefuse) {
    // Of the two, the one collected later is the fault.
    Report(partOf(alike.sample),
           fmt::format("collected metric {} {{{}}} was collected before with the same name and "
                       "label values",
                       Quote(families_[f].name), seriesText(alike.sample)));
    return;
  }
  // One note per family, found again through its place in merged_. It starts at zero and counts
  // the series absorbed, not those involved: three alike make 2.
  auto [at, first] = mergedByFamily_.try_emplace(f, merged_.size());
  if (first) {
    merged_.push_back({.family = families_[f].name,
                       .part = "",
                       .rule = rule,
                       .series = 0,
                       .example = seriesText(kept.sample)});
    if (uint32_t part = partOf(kept.sample); part != kNoPart)
      merged_.back().part = parts_[part].name;
  }
  ++merged_[at->second].series;
  if (rule == Alike::kKeepLast) {
    // Replacing the sample's index is enough: the labels are equal, so the key's prefix and place
    // in the order remain right.
    kept.sample = alike.sample;  // sorted by the order collected among equals: the later one
  } else {
    addInto(samples_[kept.sample], samples_[alike.sample], families_[f].type, rule);
  }
}

void Gatherer::addInto(Sample& into, const Sample& from, MetricType type, Alike rule) {
  into.count += from.count;
  // For a histogram the value is the sum, which kAddCounts leaves as the first one has it; for
  // other types both adding rules add the value.
  if (type != MetricType::kHistogram || rule != Alike::kAddCounts) into.value += from.value;
  if (type != MetricType::kHistogram) return;
  // The cumulative counts of the two at every bound either has: a bound one of them lacks holds
  // as many of its values as its highest bound below, or none.
  const std::span<const Bucket> a(buckets_.data() + into.bucketsBegin, into.bucketsCount);
  const std::span<const Bucket> b(buckets_.data() + from.bucketsBegin, from.bucketsCount);
  // The result is built in a separate array because the spans above point into buckets_, whose
  // memory may move when it grows.
  mergedBuckets_.clear();
  uint64_t belowA = 0, belowB = 0;
  // Each turn takes the lowest bound not yet used and moves past it in whichever lists have it.
  // Counts {1: 2, 4: 5} and {2: 3, 4: 4} give {1: 2, 2: 5, 4: 9}: at bound 2 the first list still
  // counts the 2 from its bound 1.
  for (size_t i = 0, j = 0; i < a.size() || j < b.size();) {
    const double bound = j == b.size() || (i < a.size() && a[i].upperBound < b[j].upperBound)
                             ? a[i].upperBound
                             : b[j].upperBound;
    if (i < a.size() && a[i].upperBound == bound) belowA = a[i++].cumulativeCount;
    if (j < b.size() && b[j].upperBound == bound) belowB = b[j++].cumulativeCount;
    mergedBuckets_.push_back({bound, belowA + belowB});
  }
  if (buckets_.size() + mergedBuckets_.size() > kMaxIndex) return;  // far past any real scrape
  // The merged buckets go to the end, as there may be more of them than the old place holds; the
  // old ones stay there unused.
  into.bucketsBegin = static_cast<uint32_t>(buckets_.size());
  into.bucketsCount = static_cast<uint32_t>(mergedBuckets_.size());
  buckets_.insert(buckets_.end(), mergedBuckets_.begin(), mergedBuckets_.end());
}

// Leaves in keys_ one key per distinct series, in the order of the output. `rank` gives a family's
// place by name, indexed by family.
void Gatherer::orderSamples(const std::vector<uint32_t>& rank) {
  // Sorting compact keys keeps the comparisons in cache: most are settled by the family's rank
  // and the first sixteen bytes of the first label value; only ties look at the label text. The
  // sample index breaks full ties, so that of two equal series the first one collected comes first.
  std::vector<SortKey>& keys = keys_;
  Reserve(keys, samples_.size());
  keys.resize(samples_.size());
  for (uint32_t i = 0; i < keys.size(); ++i) {
    uint32_t f = sampleFamily_[i];
    // A family without labels keeps the zero prefix, since it has no first value to read.
    keys[i] = {{0, 0}, rank[f], i};
    if (!families_[f].labelNames.empty()) {
      std::string_view first = labelOf(i, 0);
      keys[i].prefix[0] = KeyWord(first, 0);
      keys[i].prefix[1] = KeyWord(first, sizeof(uint64_t));
    }
  }
  SortKeys(
      keys, [this](uint32_t a, uint32_t b) { return compareLabels(a, b); },
      [this](uint32_t sample) { return labelOf(sample, 0); },
      [this](uint32_t sample) { return !families_[sampleFamily_[sample]].labelNames.empty(); });
  // Of series alike, one is kept: merged with the others, or the first collected, the others
  // reported.
  size_t kept = 0;
  for (size_t k = 0; k < keys.size(); ++k) {
    // After sorting, alike series are neighbours, so comparing with the last key kept finds them
    // all. The prefix is compared first, so label text is read only when the prefixes agree.
    if (kept > 0 && SamePrefix(keys[kept - 1], keys[k]) &&
        compareLabels(keys[kept - 1].sample, keys[k].sample) == 0) {
      takeAlike(keys[kept - 1], keys[k]);
      continue;
    }
    keys[kept++] = keys[k];
  }
  keys.resize(kept);
}

// Has to run after orderSamples, because a duplicate reported there can be the problem that fails
// a part.
void Gatherer::dropFailedParts() {
  std::vector<bool> failed(parts_.size());
  bool any = false;
  for (size_t p = 0; p < parts_.size(); ++p) {
    failed[p] = parts_[p].problems.count > 0;
    any = any || failed[p];
  }
  if (!any) return;
  std::vector<SortKey>& keys = keys_;
  size_t kept = 0;
  for (const SortKey& key : keys) {
    const uint32_t part = partOf(key.sample);
    // kNoPart is tested first because it is no index into `failed`; samples without a part stay
    // whatever else went wrong.
    if (part != kNoPart && failed[part]) continue;
    keys[kept++] = key;
  }
  keys.resize(kept);
}

// Can be called only on an rvalue, because it moves the members out and leaves nothing to gather
// with.
Gathering Gatherer::Finish() && {
  Gathering out;

  // Rank of each family in name order.
  std::vector<uint32_t> byName(families_.size());
  std::iota(byName.begin(), byName.end(), 0);
  std::sort(byName.begin(), byName.end(),
            [&](uint32_t a, uint32_t b) { return families_[a].name < families_[b].name; });
  // The inverse of byName: families collected as "c", "a", "b" give byName {1, 2, 0} and rank {2,
  // 0, 1}.
  std::vector<uint32_t> rank(families_.size());
  for (uint32_t r = 0; r < byName.size(); ++r) rank[byName[r]] = r;

  orderSamples(rank);
  dropFailedParts();
  const std::vector<SortKey>& keys = keys_;
  out.samples = std::move(sorted_);
  out.samples.clear();
  Reserve(out.samples, keys.size());
  std::vector<uint32_t> kept(families_.size(), 0);
  for (size_t k = 0; k < keys.size(); ++k) {
    // The samples are read in sorted order, all over the array: ask for the next ones early.
    if (k + kPrefetchAhead < keys.size()) {
      __builtin_prefetch(&samples_[keys[k + kPrefetchAhead].sample]);
    }
    out.samples.push_back(samples_[keys[k].sample]);
    ++kept[sampleFamily_[keys[k].sample]];
  }

  // The samples now lie family after family in name order, so a running total gives the ranges.
  // With 2 samples kept for "a", none for "b" and 3 for "c", "a" gets [0, 2), "c" gets [2, 5), and
  // "b" is left out.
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
  out.createdTimes = std::move(createdTimes_);
  // These three were needed just for gathering and sorting, so they go back at once; the other
  // arrays leave with the result and can be recovered by GatherBuffers::From.
  if (storage_ != nullptr) {
    storage_->samples = std::move(samples_);
    storage_->sampleFamily = std::move(sampleFamily_);
    storage_->keys = std::move(keys_);
  }
  out.err = problems_.AsError();
  out.merged = std::move(merged_);
  // Read after sorting, so that duplicates found there are included.
  for (const Part& part : parts_) {
    if (part.problems.count > 0) out.failedParts.push_back({part.name, part.problems.AsError()});
  }
  return out;
}

}  // namespace kestrix::prom
