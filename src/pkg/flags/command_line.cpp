#include "pkg/flags/command_line.hpp"

#include <errno.h>

namespace kestrix::flags {
namespace {

// The arguments the entry handed in (none until it does).
std::vector<std::string>& ArgumentsInUse() {
  static std::vector<std::string> args;
  return args;
}

}  // namespace

Parser& CommandLine() {
  // The last path element of the name the program was invoked under (glibc keeps it).
  static Parser parser(program_invocation_short_name);
  return parser;
}

std::vector<std::string> ProcessArguments() { return ArgumentsInUse(); }

void UseArguments(std::vector<std::string> args) { ArgumentsInUse() = std::move(args); }

}  // namespace kestrix::flags
