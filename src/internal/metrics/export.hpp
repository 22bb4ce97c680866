// `VariableExport`: how the defined variables of a dump become samples. It holds the definitions
// of one script and what serving them keeps from one collection to the next: every bound each
// histogram has shown (so that no bucket series comes and goes), the first keys of a map with a
// bound on series, the forms a variable read from the script was printed in, the decoders that
// look names up, and the figures kestrix serves about its maps' keys.
//
//   VariableExport exported;
//   exported.SetDefinitions("tcp", std::move(vars), marks.lastScalar);
//   DumpReader reader(exported.Wanted(), marks);
//   exported.Begin(sink, child.generation);
//   for (each line the reader gives) exported.ExportLine(line);
//   exported.End(reader);
//
// One collection at a time: Begin, ExportLine and End are for the collection that holds the
// collector's lock (and SetDefinitions for before any). Keys, NoteMerged and the accessors are
// safe from any thread once the definitions are set, and never wait for a collection.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/metrics/metrics.hpp"
#include "pkg/bpftrace/answer_decoder.hpp"
#include "pkg/bpftrace/dump_reader.hpp"
#include "pkg/bpftrace/variables.hpp"
#include "pkg/prom/collector.hpp"
#include "pkg/prom/gathering.hpp"
#include "pkg/resolve/cgroup_resolver.hpp"
#include "pkg/resolve/user_names.hpp"
#include "pkg/sync/mutex.hpp"

namespace kestrix::metrics {

class VariableExport {
 public:
  VariableExport() = default;
  VariableExport(const VariableExport&) = delete;
  VariableExport& operator=(const VariableExport&) = delete;

  // Sets the script's name and its definitions, and forgets what earlier ones kept. The variable
  // named `lastScalar` (the end of a dump of bpftrace 0.17 to 0.21 on a signal) is neither served
  // nor waited for.
  void SetDefinitions(std::string scriptName, VarDefs vars, std::string_view lastScalar);
  bool HasDefinitions() const { return vars_.has_value(); }

  // A variable served, for those who show what the exporter serves.
  struct Served {
    std::string_view name;  // without "@"
    const VarDef* def;
  };
  // The variables served (the definitions but the dump's last scalar), by name; they live as long
  // as this export keeps its definitions.
  std::vector<Served> ServedVariables() const;

  // The variables a dump reader is to give, by position (Variable::index).
  std::span<const bpftrace::WantedVar> Wanted() const { return wantedVars_; }
  // The name (without "@") of the wanted variable at `index`.
  std::string_view NameOf(uint32_t index) const { return wanted_[index].name; }

  // Sends every definition's descriptor.
  void Describe(const prom::DescSink& sink) const;

  // Starts a collection into `sink`, from the child of `generation`: a child that is not the one
  // before (bpftrace started again) counts afresh, and its histograms' bounds start afresh.
  void Begin(prom::Sink& sink, uint64_t generation);
  // Exports the variables of one line of the dump: a variable met again in the dump (`again`)
  // replaces what it gave before.
  void ExportLine(const bpftrace::AnswerLine& line);
  // Ends the collection: says at debug which variables a whole dump held when that changed,
  // warns of text that was not UTF-8, and publishes the figures of the keys.
  void End(const bpftrace::DumpReader& reader);

  // What became of the keys of a keyed map, over all collections so far.
  struct KeyCounts {
    std::string variable;  // without "@"
    bool bounded = false;  // it has a bound on series
    bool split = false;    // its key is split into labels
    uint64_t dropped = 0;  // series beyond the bound: summed into the overflow series, or left out
    uint64_t unsplit = 0;  // keys that could not be split without guessing, served whole
    uint64_t merged = 0;   // series merged into another of the same labels (NoteMerged)
  };
  // One entry per keyed map, by name.
  std::vector<KeyCounts> Keys() const;

  // A profile (a map keyed by stacks, VarDef::IsProfile) as the last collection read it: each
  // key as bpftrace printed it, with how often it was met (a count or a sum; a histogram's or a
  // stats()'s count of values).
  struct ProfileSnapshot {
    std::vector<std::pair<std::string, double>> entries;
    std::chrono::system_clock::time_point at{};  // when it was read
    uint64_t generation = 0;                     // of the child it was read from
  };
  // The profile `name` (without "@"), from the last collection that met it; none when the
  // variable is not a profile or no collection has met it yet.
  std::optional<ProfileSnapshot> Profile(std::string_view name) const;

  // Counts the series of one of the maps that a gathering merged, because their keys gave one
  // label set (see prom::Alike), and says so in the log once per map.
  void NoteMerged(const prom::MergedSeries& merged);

 private:
  // A defined variable, by its position in Wanted().
  struct Defined {
    std::string_view name;  // points into vars_
    const VarDef* def;
  };
  // What one collection keeps while it runs; indexed like wanted_.
  struct Collection {
    Collection(prom::Sink& s, size_t variables)
        : sink(s), emitted(variables, nullptr), refused(variables), repaired(variables) {}
    prom::Sink& sink;
    std::vector<const prom::Desc*> emitted;  // the descriptor its samples went under, if any
    std::vector<bool> refused;               // its refused sample has been logged
    std::vector<bool> repaired;              // its text was not valid UTF-8
  };
  // Keeps the values of a profile that the collection met, for Profile.
  void keepProfile(const bpftrace::AnswerLine& line, const bpftrace::Variable& var);

  // What a keyed map with configured labels or a bound on series keeps across collections.
  struct KeyState {
    std::unordered_set<std::string, NameHash, std::equal_to<>> kept;  // the first keys
    uint64_t dropped = 0;
    uint64_t unsplit = 0;
    bool droppedLogged = false;
    bool unsplitLogged = false;
  };

  // The definition that serves the variable wanted_[index] when bpftrace printed its values as
  // `kind`: its own, or for a variable read from the script and printed in another form, one
  // made for that form.
  const VarDef& definitionFor(uint32_t index, bpftrace::VarKind kind);
  // The samples of one decoded value of the variable wanted_[index], defined by `def`.
  void emitNumber(uint32_t index, const VarDef& def, double value,
                  std::span<const std::string_view> labelValues);
  void emitHist(uint32_t index, const VarDef& def, std::span<const bpftrace::HistBucket> buckets,
                std::span<const std::string_view> labelValues);
  void emitStats(uint32_t index, const VarDef& def, const bpftrace::VarValue& value,
                 std::span<const std::string_view> labelValues);
  // The samples of a keyed map whose key becomes configured labels, or whose series are bounded.
  void exportKeys(const bpftrace::AnswerLine& line, const bpftrace::Variable& var,
                  const VarDef& def);
  // The label values of one key of the variable wanted_[index] (see KeyLabels), in labelViews_.
  void labelsOf(uint32_t index, const VarDef& def, std::string_view key);
  // Gives each of labelViews_ that reads as the overflow series' label value one more
  // underscore in front, for a map with a bound on series.
  void keepOverflowApart();
  // The name `decoder` gives the number `text`; `text` itself when it gives none.
  std::string decode(resolve::Decoder decoder, std::string_view text);
  // Adds to histogram_ every bound the variable wanted_[index] has shown before, and keeps the
  // new ones, so that no bucket series comes and goes between scrapes.
  void keepBounds(uint32_t index);
  // Logs a sample the sink refused, once per variable and collection.
  void reportRefused(uint32_t index, const errors::Error& err);
  // Logs, once per variable, that bpftrace printed it in a form that cannot be served.
  void reportUnreadable(const bpftrace::Variable& var);
  // Says at debug which variables a whole dump held, when they are not those of the last one.
  void noteHeld(const bpftrace::DumpReader& reader);
  void warnRepaired() const;
  // Keeps the figures Keys() gives.
  void publishKeys();

  std::string scriptName_;
  std::optional<VarDefs> vars_;
  std::vector<Defined> wanted_;  // the defined variables but the dump's last scalar
  std::vector<bpftrace::WantedVar> wantedVars_;

  std::optional<Collection> c_;  // the collection under way
  uint64_t generation_ = 0;      // of the child the last collection read
  // Indexed like wanted_: every upper bound a histogram has shown, ascending; whether the log
  // has said that the variable came in a form that cannot be served; what a keyed map keeps.
  std::vector<std::vector<double>> bounds_;
  std::vector<bool> unreadableLogged_;
  std::vector<KeyState> keyStates_;
  // The variables the last whole dump held, so that the log says when that changes.
  std::vector<bool> held_;
  // Definitions made for variables read from the script that bpftrace printed in another form
  // than the script suggested, by variable and form; kept, as gatherings hold their descriptors.
  std::map<std::pair<uint32_t, bpftrace::VarKind>, VarDef> otherForms_;
  // The decoders that look names up, made when a definition needs them.
  std::unique_ptr<resolve::CgroupResolver> cgroups_;
  std::unique_ptr<resolve::UserNames> users_;
  // Reused for every key: its fields, and the label values made of them.
  std::vector<std::string_view> parts_;
  std::vector<std::string> labelText_;
  std::vector<std::string_view> labelViews_;
  std::shared_ptr<const resolve::Cgroup> heldCgroup_;
  std::vector<prom::Bucket> histogram_;
  std::vector<prom::Bucket> boundsMerged_;

  // The figures of the keys, under a lock of their own, so that reading them never waits for a
  // collection.
  mutable sync::Mutex keysMu_;
  std::vector<KeyCounts> keyCounts_ KESTRIX_GUARDED_BY(keysMu_);
  // Indexed like wanted_: series merged so far, and whether the log has said so.
  std::vector<uint64_t> merged_ KESTRIX_GUARDED_BY(keysMu_);
  std::vector<bool> mergedLogged_ KESTRIX_GUARDED_BY(keysMu_);
  // The profiles as the last collection that met each left them, by name.
  mutable sync::Mutex profileMu_;
  std::map<std::string, ProfileSnapshot, std::less<>> profiles_ KESTRIX_GUARDED_BY(profileMu_);
};

}  // namespace kestrix::metrics
