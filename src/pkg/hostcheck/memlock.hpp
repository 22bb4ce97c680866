// The limit of locked memory (RLIMIT_MEMLOCK) that the bpftrace children inherit. Every bpftrace
// asks for an unlimited one as it starts; kernels before 5.11 charge BPF maps and programs to it,
// so that a low limit makes their maps fail. kestrix raises its own limit before it starts any
// child, as far as it may: to unlimited with CAP_SYS_RESOURCE, else its soft limit up to the hard
// one.
//
//   MemlockRaise raised = RaiseMemlockLimit();
//   raised.Text();   // "raised RLIMIT_MEMLOCK from 64 KiB to 8 MiB, its hard limit"
//
// Changes the limit of the whole process: call it once, at start, before any thread or child of
// the program's own.
#pragma once

#include <sys/resource.h>

#include <string>

#include "pkg/errors/error.hpp"

namespace kestrix::hostcheck {

struct MemlockRaise {
  enum class Outcome {
    kAlreadyUnlimited,  // nothing to do
    kUnlimited,         // raised to unlimited (CAP_SYS_RESOURCE)
    kToHardLimit,       // the soft limit raised to the hard one, which may not be passed
    kUnchanged,         // at the hard limit already, or the limit could not be read or set
  };
  Outcome outcome = Outcome::kUnchanged;
  rlim_t before = 0;    // the soft limit found
  rlim_t after = 0;     // the soft limit left
  rlim_t hard = 0;      // the hard limit left
  errors::Error error;  // why the limit could not be read or raised at all

  // One line for the log: what was done, or why nothing was.
  std::string Text() const;
};

[[nodiscard]] MemlockRaise RaiseMemlockLimit();

// A limit as a person reads it: "unlimited", "8 MiB", "65536 bytes".
std::string LimitText(rlim_t limit);

}  // namespace kestrix::hostcheck
