// The process-wide option parser and the process's own arguments.
//
//   // at static initialisation, in the package that owns the option:
//   const bool kRegistered = [] {
//     flags::CommandLine().AddSwitch({.place = 30, .name = "use_ratelimit",
//                                     .help = "use rate limit"}, UseRatelimit());
//     return true;
//   }();
//   // once, at start-up:
//   flags::CommandLine().ParseOrExit(flags::ProcessArguments());
//
// The parser is created on first use, so registrations from any static initialiser find it.
// Registration happens before main and parsing once on the main thread; afterwards the bound
// values are only read.
#pragma once

#include <string>
#include <vector>

#include "pkg/flags/parser.hpp"

namespace kestrix::flags {

// The parser of this process, named after the last path element of the invoked program.
Parser& CommandLine();

// The arguments of this process after the program name, as the kernel recorded them, or as
// UseArguments last set them.
std::vector<std::string> ProcessArguments();

// Makes ProcessArguments return `args` from now on, in place of the kernel's record: for an
// entry that hands in its own argument vector, and for tests that drive the set-up steps.
void UseArguments(std::vector<std::string> args);

}  // namespace kestrix::flags
