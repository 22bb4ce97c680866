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

// The arguments of this process after the program name, as UseArguments last set them.
std::vector<std::string> ProcessArguments();

// Hands in the arguments after the program name: the entry does so with its argument vector
// before anything else, and tests that drive the set-up steps with their own.
void UseArguments(std::vector<std::string> args);

}  // namespace kestrix::flags
