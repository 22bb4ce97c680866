// What a bpftrace script does with each of its variables, read from its text, so that the
// exporter can choose a metric kind for each one without the user defining it: the aggregation
// that fills it, the key it is written with, whether it is given plain values (text or numbers),
// and whether the script clears or deletes it while it runs. The reading also says where the body
// of the script's BEGIN probe starts, so that a statement can be put there, and whether the
// script has its own SIGUSR1 probe.
//
//   ScriptAnalysis a = AnalyzeScript("kprobe:vfs_read { @[func] = count(); }\n"
//                                    "interval:s:1 { print(@); clear(@); }\n");
//   const ScriptVariable* v = a.Find("");  // the anonymous map "@"
//   // v->aggregation == Aggregation::kCount, v->keyFields == {"func"}, v->reset
//
// The reading follows bpftrace's grammar from 0.17 to 0.27 (comments, strings, preprocessor
// lines, C definitions, config blocks, macros and functions, probes) but checks no types: what a
// value holds is told by how it is written (a string literal, comm, str(), a tuple...), so a
// struct field that holds characters, or a map copied from one that holds text, reads as a
// number. A script bpftrace would refuse is read as far as it goes, never refused. Macros are
// read where they are called, with the maps they are given, in the calling probe's place; one
// that is never called is read as a probe of its own. Pure functions: safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix::bpftrace {

// How a script fills one of its variables: the aggregation function it assigns.
// kNone: no aggregation function is ever assigned to it; kOther: more than one different one is
// (bpftrace 0.17 to 0.27 have no aggregation functions but these).
enum class Aggregation {
  kNone,
  kCount,
  kSum,
  kAvg,
  kMin,
  kMax,
  kStats,
  kHist,
  kLhist,
  kTseries,
  kOther
};

// What the script does with one variable, over all its probes, macros and functions.
struct ScriptVariable {
  std::string name;    // without "@"; empty for the anonymous map "@"
  bool keyed = false;  // written with a key somewhere: @name[...]
  // Given a value or an aggregation somewhere without a key (@name = ..., @name++): with `keyed`,
  // a map the script writes both ways, whose shape its text does not settle.
  bool writtenWithoutKey = false;
  // The key's expressions at its first keyed assignment (or first keyed use when never assigned),
  // split at top-level commas, each trimmed: "@x[comm, pid]" gives {"comm", "pid"};
  // "@x[str(args->name, 16)]" gives {"str(args->name, 16)"}.
  std::vector<std::string> keyFields;
  Aggregation aggregation = Aggregation::kNone;
  // Given a plain value anywhere: "=" with anything but an aggregation call, "+=", "-=" and the
  // other compound assignments, "++", "--" (prefix or postfix).
  bool assigned = false;
  // Some plain value it is given is text or a stack rather than a number: a string literal, comm,
  // func, probe, kstack/ustack, str(), ksym(), usym(), ntop(), strftime(), path(), buf(), a tuple
  // or record literal, or a scalar given one of these in the same probe.
  bool textValue = false;
  // clear()ed or zero()ed in a probe other than END ("end" in newer versions): clearing at exit
  // does not change what a scrape sees.
  bool reset = false;
  bool deleted = false;  // delete()d outside END, as delete(@x[k]) or delete(@x, k)

  // Whether the script writes it at all (a value or an aggregation): bpftrace refuses to print
  // a map that nothing writes.
  bool Written() const { return assigned || aggregation != Aggregation::kNone; }
};

struct ScriptAnalysis {
  // Every variable the code names, once each, sorted by name.
  std::vector<ScriptVariable> variables;
  bool signalProbe = false;  // the script has a self:signal:SIGUSR1 probe
  // The offset in the text just after the "{" that opens the body of the script's first BEGIN
  // probe (one whose whole attach list is "BEGIN", or "begin" in newer versions), so that a
  // statement can be inserted there; none when there is no such probe.
  std::optional<size_t> beginBody;

  // Looks a variable up by name (without "@"); nullptr when the script does not name it.
  const ScriptVariable* Find(std::string_view name) const;
};

// Reads a script's text. Never fails: what cannot be read is skipped.
ScriptAnalysis AnalyzeScript(std::string_view text);

}  // namespace kestrix::bpftrace
