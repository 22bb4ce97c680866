#include "internal/metrics/export.hpp"

#include <algorithm>
#include <charconv>
#include <map>

#include "pkg/logger/logger.hpp"
#include "pkg/resolve/kernel_names.hpp"

namespace kestrix::metrics {

namespace {

// Every histogram's sum: bpftrace does not print one.
constexpr double kHistogramSum = -1;

// Whether a real key's label value reads as the overflow series' own: "__overflow__" after any
// number of underscores. Each such value gets one more underscore in front, which keeps apart
// every value that was apart and leaves "__overflow__" to the overflow series alone: a process,
// a file or a cgroup may be named so by anyone.
bool OverflowLike(std::string_view value) {
  const std::string_view overflow = kOverflowValue;
  if (!value.ends_with(overflow)) return false;
  value.remove_suffix(overflow.size());
  return value.find_first_not_of('_') == std::string_view::npos;
}

// Whether the key `key` of a map bounded to `maxSeries` series is served: the first keys seen
// stay kept, so that a counter's series does not come and go.
bool KeepKey(std::unordered_set<std::string, NameHash, std::equal_to<>>& kept, uint64_t maxSeries,
             std::string_view key) {
  if (kept.contains(key)) return true;
  if (kept.size() >= maxSeries) return false;
  kept.emplace(key);
  return true;
}

// What the keys of a map beyond its bound on series add up to: the overflow series.
struct Overflow {
  bpftrace::VarValue total;            // numbers and stats
  std::map<double, uint64_t> buckets;  // histograms: by upper bound, not cumulative
  uint64_t beyond = 0;                 // lhist()'s values beyond its range
  bool taken = false;                  // some key was added

  void Add(const bpftrace::AnswerLine& line, const bpftrace::VarValue& value, bool histogram) {
    taken = true;
    if (!histogram) {
      total.count += value.count;
      total.number += value.number;
      return;
    }
    for (const bpftrace::HistBucket& bucket : line.Buckets(value)) {
      if (bucket.Overflow()) {
        beyond += bucket.Count;
      } else {
        buckets[bucket.Max] += bucket.Count;
      }
    }
  }

  // The histogram's buckets as bpftrace lists them: by upper bound, then the one beyond.
  std::vector<bpftrace::HistBucket> HistBuckets() const {
    std::vector<bpftrace::HistBucket> listed;
    for (const auto& [bound, count] : buckets) {
      listed.push_back({.Min = 0, .Max = bound, .Count = count, .HasMin = false, .HasMax = true});
    }
    if (beyond > 0) {
      listed.push_back({.Min = 0, .Max = 0, .Count = beyond, .HasMin = true, .HasMax = false});
    }
    return listed;
  }
};

// Says, once per map, that it has more keys than it serves.
void WarnDropped(std::string_view variable, uint64_t maxSeries, bool sums) {
  logger::Warnf(
      "@{} has more keys than its max_series, {}: the first {} keys are served, and the rest {}",
      variable, maxSeries, maxSeries,
      sums ? "summed into one series whose labels are all \"__overflow__\"" : "left out");
}

}  // namespace

std::vector<VariableExport::Served> VariableExport::ServedVariables() const {
  std::vector<Served> served;
  served.reserve(wanted_.size());
  for (const Defined& w : wanted_) served.push_back({w.name, w.def});
  std::sort(served.begin(), served.end(),
            [](const Served& a, const Served& b) { return a.name < b.name; });
  return served;
}

void VariableExport::SetDefinitions(std::string scriptName, VarDefs vars,
                                    std::string_view lastScalar) {
  scriptName_ = std::move(scriptName);
  vars_.emplace(std::move(vars));
  // The last scalar only marks the end of a dump: it is never served, nor waited for.
  wanted_.clear();
  wantedVars_.clear();
  for (const auto& [name, def] : *vars_) {
    if (!lastScalar.empty() && name == lastScalar) continue;
    wanted_.push_back({name, &def});
    wantedVars_.push_back({name, def.VarType, def.Inferred});
  }
  bounds_.assign(wanted_.size(), {});
  unreadableLogged_.assign(wanted_.size(), false);
  keyStates_.assign(wanted_.size(), {});
  for (const Defined& w : wanted_) {
    for (resolve::Decoder decoder : w.def->Key.decoders) {
      if (decoder == resolve::Decoder::kCgroup && !cgroups_) {
        cgroups_ = std::make_unique<resolve::CgroupResolver>();
      }
      if (decoder == resolve::Decoder::kUid && !users_) {
        users_ = std::make_unique<resolve::UserNames>();
      }
    }
  }
  {
    sync::MutexLock lock(keysMu_);
    merged_.assign(wanted_.size(), 0);
    mergedLogged_.assign(wanted_.size(), false);
  }
  publishKeys();
  held_.clear();
  otherForms_.clear();
}

void VariableExport::Describe(const prom::DescSink& sink) const {
  if (!vars_) return;
  // A profile is served as one, never on the metrics path.
  for (const auto& [name, def] : *vars_) {
    if (!def.IsProfile()) sink(def.Desc);
  }
}

void VariableExport::Begin(prom::Sink& sink, uint64_t generation) {
  c_.emplace(sink, wanted_.size());
  if (generation == generation_) return;
  // bpftrace started again: what it counts starts afresh, and with it the bounds it shows.
  generation_ = generation;
  bounds_.assign(wanted_.size(), {});
  held_.clear();
}

void VariableExport::End(const bpftrace::DumpReader& reader) {
  if (reader.state() == bpftrace::DumpReader::State::kEnded) noteHeld(reader);
  publishKeys();
  warnRepaired();
  c_.reset();
}

void VariableExport::ExportLine(const bpftrace::AnswerLine& line) {
  Collection& c = *c_;
  for (const bpftrace::Variable& var : line.variables) {
    const uint32_t index = var.index;
    // The dump's values of a variable printed twice are its last ones: what an earlier print
    // gave goes.
    if (var.again && c.emitted[index] != nullptr) {
      c.sink.Forget(*c.emitted[index]);
      c.emitted[index] = nullptr;
    }
    if (var.repaired) c.repaired[index] = true;
    if (var.unreadable) {
      reportUnreadable(var);
      continue;
    }
    if (wanted_[index].def->IsProfile()) {
      keepProfile(line, var);
      continue;
    }
    const VarDef& def = definitionFor(index, var.kind);
    const bool keyed = bpftrace::IsKeyed(var.kind);
    if (keyed && (!def.Key.Whole() || def.MaxSeries > 0)) {
      exportKeys(line, var, def);
      c.emitted[index] = &def.Desc;
      continue;
    }
    for (const bpftrace::VarValue& value : line.Values(var)) {
      std::span<const std::string_view> labels;
      if (keyed) labels = {&value.key, 1};  // the sink copies it
      if (bpftrace::IsHistogram(var.kind)) {
        emitHist(index, def, line.Buckets(value), labels);
      } else if (bpftrace::IsStats(var.kind)) {
        emitStats(index, def, value, labels);
      } else {
        emitNumber(index, def, value.number, labels);
      }
    }
    c.emitted[index] = &def.Desc;
  }
}

void VariableExport::keepProfile(const bpftrace::AnswerLine& line, const bpftrace::Variable& var) {
  ProfileSnapshot snapshot{.at = std::chrono::system_clock::now(), .generation = generation_};
  for (const bpftrace::VarValue& value : line.Values(var)) {
    double met = value.number;
    if (bpftrace::IsHistogram(var.kind)) {
      met = 0;
      for (const bpftrace::HistBucket& bucket : line.Buckets(value)) {
        met += static_cast<double>(bucket.Count);
      }
    } else if (bpftrace::IsStats(var.kind)) {
      met = static_cast<double>(value.count);
    }
    snapshot.entries.emplace_back(std::string(value.key), met);
  }
  // A variable met again in the dump replaces what it gave before, as for every other.
  sync::MutexLock lock(profileMu_);
  profiles_[std::string(wanted_[var.index].name)] = std::move(snapshot);
}

std::optional<VariableExport::ProfileSnapshot> VariableExport::Profile(
    std::string_view name) const {
  sync::MutexLock lock(profileMu_);
  auto found = profiles_.find(name);
  if (found == profiles_.end()) return std::nullopt;
  return found->second;
}

const VarDef& VariableExport::definitionFor(uint32_t index, bpftrace::VarKind kind) {
  const VarDef& def = *wanted_[index].def;
  if (!def.Inferred || kind == def.VarType) return def;
  auto key = std::make_pair(index, kind);
  auto it = otherForms_.find(key);
  if (it == otherForms_.end()) {
    // The form bpftrace printed wins over what the script suggested; numbers read as gauges.
    std::optional<VarDef> other =
        MakeDefinition(scriptName_, std::string(wanted_[index].name), GaugeKindOf(kind));
    other->Inferred = true;
    logger::Infof("bpftrace printed @{} as {}: serving it so", wanted_[index].name,
                  other->Kind.empty() ? "a gauge" : other->Kind);
    it = otherForms_.emplace(key, std::move(*other)).first;
  }
  return it->second;
}

void VariableExport::emitNumber(uint32_t index, const VarDef& def, double value,
                                std::span<const std::string_view> labelValues) {
  if (errors::Error err = c_->sink.Emit(def.Desc, def.PromType, value, labelValues)) {
    reportRefused(index, err);
  }
}

void VariableExport::emitStats(uint32_t index, const VarDef& def, const bpftrace::VarValue& value,
                               std::span<const std::string_view> labelValues) {
  if (errors::Error err = c_->sink.EmitSummary(def.Desc, value.count, value.number, labelValues)) {
    reportRefused(index, err);
  }
}

void VariableExport::emitHist(uint32_t index, const VarDef& def,
                              std::span<const bpftrace::HistBucket> buckets,
                              std::span<const std::string_view> labelValues) {
  // Counts accumulate in the order bpftrace lists the buckets; each upper bound keeps the total
  // reached at its last bucket. The bucket of the values beyond lhist()'s range has no upper
  // bound: only the total (the +Inf bucket) counts it.
  uint64_t total = 0;
  histogram_.clear();
  for (const bpftrace::HistBucket& bucket : buckets) {
    total += bucket.Count;
    if (!bucket.Overflow()) histogram_.push_back({bucket.Max, total});
  }
  auto before = [](const prom::Bucket& a, const prom::Bucket& b) {
    return a.upperBound < b.upperBound;
  };
  auto notAscending = [](const prom::Bucket& a, const prom::Bucket& b) {
    return !(a.upperBound < b.upperBound);
  };
  // bpftrace lists buckets in ascending order; anything else is sorted, and of equal bounds
  // the last one listed stays.
  if (std::adjacent_find(histogram_.begin(), histogram_.end(), notAscending) != histogram_.end()) {
    std::stable_sort(histogram_.begin(), histogram_.end(), before);
    size_t kept = 0;
    for (const prom::Bucket& bucket : histogram_) {
      if (kept > 0 && histogram_[kept - 1].upperBound == bucket.upperBound) {
        histogram_[kept - 1] = bucket;
      } else {
        histogram_[kept++] = bucket;
      }
    }
    histogram_.resize(kept);
  }
  keepBounds(index);
  if (errors::Error err =
          c_->sink.EmitHistogram(def.Desc, total, kHistogramSum, histogram_, labelValues)) {
    reportRefused(index, err);
  }
}

void VariableExport::keepBounds(uint32_t index) {
  std::vector<double>& known = bounds_[index];
  // Most dumps show the bounds shown before, every key of a map alike.
  const bool same =
      histogram_.size() == known.size() &&
      std::equal(known.begin(), known.end(), histogram_.begin(),
                 [](double bound, const prom::Bucket& b) { return bound == b.upperBound; });
  if (same) return;
  // bpftrace prints the buckets from the first that holds a value to the last: a bound not
  // shown holds as many values as the highest one shown below it, or none.
  boundsMerged_.clear();
  size_t k = 0;
  uint64_t below = 0;
  for (const prom::Bucket& bucket : histogram_) {
    for (; k < known.size() && known[k] < bucket.upperBound; ++k)
      boundsMerged_.push_back({known[k], below});
    if (k < known.size() && known[k] == bucket.upperBound) ++k;
    boundsMerged_.push_back(bucket);
    below = bucket.cumulativeCount;
  }
  for (; k < known.size(); ++k) boundsMerged_.push_back({known[k], below});
  if (boundsMerged_.size() != known.size()) {
    known.clear();
    for (const prom::Bucket& bucket : boundsMerged_) known.push_back(bucket.upperBound);
  }
  histogram_.swap(boundsMerged_);
}

void VariableExport::exportKeys(const bpftrace::AnswerLine& line, const bpftrace::Variable& var,
                                const VarDef& def) {
  const uint32_t index = var.index;
  KeyState& state = keyStates_[index];
  const bool histogram = bpftrace::IsHistogram(var.kind);
  const bool stats = bpftrace::IsStats(var.kind);
  // Beyond the bound, what adds up is summed into one series, so that sum() over the family stays
  // right; a gauge's values do not add up, and are left out.
  const bool sums = histogram || stats || def.PromType == prom::ValueType::kCounter;
  Overflow over;
  uint64_t dropped = 0;
  for (const bpftrace::VarValue& value : line.Values(var)) {
    if (def.MaxSeries > 0 && !KeepKey(state.kept, def.MaxSeries, value.key)) {
      ++dropped;
      if (sums) over.Add(line, value, histogram);
      continue;
    }
    labelsOf(index, def, value.key);
    if (def.MaxSeries > 0) keepOverflowApart();
    if (histogram) {
      emitHist(index, def, line.Buckets(value), labelViews_);
    } else if (stats) {
      emitStats(index, def, value, labelViews_);
    } else {
      emitNumber(index, def, value.number, labelViews_);
    }
  }
  if (over.taken) {
    labelViews_.assign(def.Desc.variableLabels().size(), kOverflowValue);
    if (histogram) {
      emitHist(index, def, over.HistBuckets(), labelViews_);
    } else if (stats) {
      emitStats(index, def, over.total, labelViews_);
    } else {
      emitNumber(index, def, over.total.number, labelViews_);
    }
  }
  if (dropped == 0) return;
  state.dropped += dropped;
  if (state.droppedLogged) return;
  state.droppedLogged = true;
  WarnDropped(wanted_[index].name, def.MaxSeries, sums);
}

void VariableExport::labelsOf(uint32_t index, const VarDef& def, std::string_view key) {
  const KeyLabels& layout = def.Key;
  const size_t labels = def.Desc.variableLabels().size();
  const size_t own = labels - (layout.cgroup ? 2 : 0);
  parts_.clear();
  if (layout.fields.empty()) {
    parts_.push_back(key);
  } else if (!bpftrace::SplitKey(key, layout.fields, parts_)) {
    // Never split wrongly in silence: the whole key goes in the first label, the rest empty.
    parts_.assign(own, std::string_view());
    parts_[0] = key;
    KeyState& state = keyStates_[index];
    ++state.unsplit;
    if (!state.unsplitLogged) {
      state.unsplitLogged = true;
      logger::Warnf(
          "A key of @{} cannot be split into its labels without guessing (its text fields hold "
          "commas): such keys are served whole in the label {}, the others empty; first: {}",
          wanted_[index].name, def.Desc.variableLabels()[0], key);
    }
  }
  labelText_.resize(labels);
  labelViews_.assign(parts_.begin(), parts_.end());
  labelViews_.resize(labels);
  for (size_t i = 0; i < own && i < layout.decoders.size(); ++i) {
    const resolve::Decoder decoder = layout.decoders[i];
    if (decoder == resolve::Decoder::kNone || decoder == resolve::Decoder::kCgroup) continue;
    labelText_[i] = decode(decoder, parts_[i]);
    labelViews_[i] = labelText_[i];
  }
  if (!layout.cgroup) return;
  const size_t at = *layout.cgroup;
  std::shared_ptr<const resolve::Cgroup> cgroup;
  uint64_t id = 0;
  std::string_view text = parts_[at];
  if (std::from_chars(text.data(), text.data() + text.size(), id).ec == std::errc() &&
      cgroups_ != nullptr) {
    cgroup = cgroups_->Resolve(id);
  }
  // A cgroup that does not resolve (gone already, or never one) keeps its number.
  if (cgroup) {
    labelViews_[at] = cgroup->path;
    labelText_[labels - 2] = cgroup->podUid;
    labelText_[labels - 1] = cgroup->containerId;
    heldCgroup_ = std::move(cgroup);  // its path is a label value until the next key
  } else {
    labelText_[labels - 2].clear();
    labelText_[labels - 1].clear();
  }
  labelViews_[labels - 2] = labelText_[labels - 2];
  labelViews_[labels - 1] = labelText_[labels - 1];
}

void VariableExport::keepOverflowApart() {
  for (size_t i = 0; i < labelViews_.size(); ++i) {
    if (!OverflowLike(labelViews_[i])) continue;
    std::string apart = "_";
    apart.append(labelViews_[i]);
    labelText_[i] = std::move(apart);
    labelViews_[i] = labelText_[i];
  }
}

std::string VariableExport::decode(resolve::Decoder decoder, std::string_view text) {
  int64_t value = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc()) {
    return std::string(text);
  }
  std::optional<std::string_view> name;
  std::optional<std::string> user;
  switch (decoder) {
    case resolve::Decoder::kErrno:
      name = resolve::ErrnoName(value);
      break;
    case resolve::Decoder::kSignal:
      name = resolve::SignalName(value);
      break;
    case resolve::Decoder::kSyscall:
      name = resolve::SyscallName(value);
      break;
    case resolve::Decoder::kUid:
      if (users_ != nullptr) user = users_->Name(value);
      if (user) return std::move(*user);
      break;
    case resolve::Decoder::kNone:
    case resolve::Decoder::kCgroup:
      break;
  }
  return std::string(name ? *name : text);
}

void VariableExport::reportRefused(uint32_t index, const errors::Error& err) {
  if (c_->refused[index]) return;
  c_->refused[index] = true;
  logger::Errorf("Cannot build metric for @{}: {}", wanted_[index].name, err);
}

void VariableExport::noteHeld(const bpftrace::DumpReader& reader) {
  std::vector<bool> held(wanted_.size());
  for (size_t i = 0; i < wanted_.size(); ++i) held[i] = reader.Met(static_cast<uint32_t>(i));
  if (held == held_) return;
  held_ = std::move(held);
  std::vector<std::string_view> names;
  for (size_t i = 0; i < wanted_.size(); ++i) {
    if (held_[i]) names.push_back(wanted_[i].name);
  }
  logger::Debugf("bpftrace's dump holds: {}", names.empty() ? "nothing" : PrefixedNames(names));
}

void VariableExport::warnRepaired() const {
  std::vector<std::string_view> repaired;
  for (size_t i = 0; i < wanted_.size(); ++i) {
    if (c_->repaired[i]) repaired.push_back(wanted_[i].name);
  }
  if (repaired.empty()) return;
  logger::Warnf(
      "bpftrace printed text that is not valid UTF-8 in {}: each bad sequence is served as "
      "U+FFFD, and a key that could not be read is left out",
      PrefixedNames(std::move(repaired)));
}

void VariableExport::publishKeys() {
  std::vector<KeyCounts> counts;
  sync::MutexLock lock(keysMu_);
  for (size_t i = 0; i < wanted_.size(); ++i) {
    const VarDef& def = *wanted_[i].def;
    if (!def.IsMap()) continue;
    counts.push_back({std::string(wanted_[i].name), def.MaxSeries > 0, !def.Key.fields.empty(),
                      keyStates_[i].dropped, keyStates_[i].unsplit, merged_[i]});
  }
  std::sort(counts.begin(), counts.end(),
            [](const KeyCounts& a, const KeyCounts& b) { return a.variable < b.variable; });
  keyCounts_ = std::move(counts);
}

std::vector<VariableExport::KeyCounts> VariableExport::Keys() const {
  sync::MutexLock lock(keysMu_);
  return keyCounts_;
}

void VariableExport::NoteMerged(const prom::MergedSeries& merged) {
  // wanted_ is set with the definitions, before any gathering.
  auto variable = std::find_if(wanted_.begin(), wanted_.end(), [&](const Defined& w) {
    return w.def->Desc.fqName() == merged.family;
  });
  if (variable == wanted_.end()) return;
  const size_t index = static_cast<size_t>(variable - wanted_.begin());
  sync::MutexLock lock(keysMu_);
  if (index >= merged_.size()) return;
  merged_[index] += merged.series;
  for (KeyCounts& counts : keyCounts_) {
    if (counts.variable == variable->name) counts.merged = merged_[index];
  }
  if (mergedLogged_[index]) return;
  mergedLogged_[index] = true;
  logger::Warnf("Keys of @{} give one label set, {{{}}}, which a scrape can serve only once: {}",
                variable->name, merged.example,
                merged.rule == prom::Alike::kKeepLast ? "the value printed last is served"
                                                      : "their values are summed into one series");
}

void VariableExport::reportUnreadable(const bpftrace::Variable& var) {
  if (unreadableLogged_[var.index]) return;
  unreadableLogged_[var.index] = true;
  logger::Warnf("bpftrace printed @{} as {}, which kestrix cannot serve: it is left out", var.name,
                var.form);
}

}  // namespace kestrix::metrics
