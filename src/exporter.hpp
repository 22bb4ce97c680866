// `Run`: builds the program and drives its whole life, from the early log state to the orderly
// stop. Called once, by the program entry, on the main thread.
//
//   errors::Error err = kestrix::Run("kestrix", kestrix::Version, "kestrix", {"-c", "k.yaml"});
#pragma once

#include <string>
#include <vector>

#include "pkg/errors/error.hpp"

namespace kestrix {

// The version the build sets; the program reports "1.0.0" when it is empty.
inline constexpr const char* Version = KESTRIX_VERSION;

// `program` is the name the help and error lines show; `args` the arguments after it. Returns
// when the program has stopped and every thread it started has ended: the error that ended the
// run or the set-up, or none after an orderly stop. Help and command-line errors end the process
// inside, with status 0 or 1.
errors::Error Run(const std::string& name, const std::string& version, const std::string& program,
                  std::vector<std::string> args);

}  // namespace kestrix
