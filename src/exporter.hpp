// `Run`: builds the program and drives its whole life, from the early log state to the orderly
// stop, and says how it ended; the program entry, which calls it once on the main thread, turns
// that into the exit status. Nothing else ends the process.
//
//   kestrix::Ending ending = kestrix::Run("kestrix", kestrix::Version, "kestrix", {"-c",
//   "k.yaml"}); if (ending.err) print(ending.err); return ending.status;
#pragma once

#include <string>
#include <vector>

#include "pkg/errors/error.hpp"

namespace kestrix {

// The version the build sets; the program reports "1.0.0" when it is empty.
inline constexpr const char* Version = KESTRIX_VERSION;

// How the program ended.
struct Ending {
  int status = 0;     // the exit status: 0 after an orderly stop or help, 1 after a failure
  errors::Error err;  // what the entry puts on standard error; none when it was said already
  // The signal that ended kestrix's serving side, which the entry ends by in turn, as kestrix
  // alone would have; 0 for none.
  int signal = 0;
};

// `program` is the name the help and error lines show; `args` the arguments after it. Returns
// when the program has stopped and every thread it started has ended: status 1 with the error
// that ended the run or the set-up, status 1 without one after a command-line error or a failed
// bpftrace (both said already), status 0 after help or an orderly stop.
Ending Run(const std::string& name, const std::string& version, const std::string& program,
           std::vector<std::string> args);

}  // namespace kestrix
