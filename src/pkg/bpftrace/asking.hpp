// How a collection asks a running bpftrace for the variables it serves: through kestrix's own
// probe (dump_probe.hpp), where it fires, or by SIGUSR1; and how to tell which, once bpftrace
// runs.
//
//   errors::Result<Asking> way = ChooseAsking(process, script, bound, dropped);
//   if (!way.ok()) return way.error();   // neither way can ask
//   log(way.value().why);                // which way, and why
//   OutputDrain::Listening answer = process.Listen();
//   Ask(process, way.value().way);       // then read the answer (DumpReader, way.value().marks)
//
// Only a probe seen to fire is relied on: its tracepoint may be missing, kestrix may run in a
// pid namespace of its own (bpftrace's pid is the initial namespace's), or the child may be a
// stand-in for bpftrace that sees no system calls. bpftrace 0.17 to 0.21 report their probes
// before they have attached them all: the probe is asked again until it answers or `bound` has
// passed.
//
// ChooseAsking runs on the thread that started the process, before any collection listens; Ask
// is safe from any thread.
#pragma once

#include <chrono>
#include <string>

#include "pkg/bpftrace/dump_marks.hpp"
#include "pkg/bpftrace/prepared_script.hpp"
#include "pkg/bpftrace/process.hpp"
#include "pkg/errors/error.hpp"

namespace kestrix::bpftrace {

enum class Way {
  kProbe,   // the exporter's getpgid call: its probe prints the served variables
  kSignal,  // SIGUSR1: every map (0.17 to 0.21), or what the added signal probe prints
};

struct Asking {
  Way way = Way::kSignal;
  DumpMarks marks;  // how the dump shows, asked this way
  std::string why;  // the log's sentence on the way, and why it is this one
  // The output ended while the probe's answer was awaited: bpftrace is ending as it started (a
  // probe it could not attach after its report, on 0.17 to 0.23).
  bool outputEnded = false;
};

// Finds out how `process`, running `script`, can be asked: through the probe when the copy has
// one and it answers within `bound`, else by SIGUSR1 where the copy allows it. Fails when neither
// can ask. Every line read meanwhile goes to `read` too, as lines read while no collection
// listens go (OutputDrain::LineHook), so that what they report is not lost.
errors::Result<Asking> ChooseAsking(Process& process, const PreparedScript& script,
                                    std::chrono::milliseconds bound,
                                    const OutputDrain::LineHook& read = {});

// Asks `process` once, the way `way` says. Fails when the signal cannot be sent.
errors::Error Ask(Process& process, Way way);

}  // namespace kestrix::bpftrace
