#include "pkg/flags/command_line.hpp"

#include <errno.h>

#include <fstream>
#include <iterator>
#include <optional>

namespace kestrix::flags {
namespace {

// Every argument of this process, the program name first. The kernel keeps them NUL-terminated
// one after the other; reading them here spares the entry from handing argv around.
std::vector<std::string> AllArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  return args;
}

// The arguments set by UseArguments, when any.
std::optional<std::vector<std::string>>& ArgumentsInUse() {
  static std::optional<std::vector<std::string>> args;
  return args;
}

std::string ProgramName() {
  std::vector<std::string> args = AllArguments();
  std::string name = args.empty() ? std::string(program_invocation_name) : args.front();
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  return name;
}

}  // namespace

Parser& CommandLine() {
  static Parser parser(ProgramName());
  return parser;
}

std::vector<std::string> ProcessArguments() {
  if (const auto& inUse = ArgumentsInUse()) return *inUse;
  std::vector<std::string> args = AllArguments();
  if (!args.empty()) args.erase(args.begin());
  return args;
}

void UseArguments(std::vector<std::string> args) { ArgumentsInUse() = std::move(args); }

}  // namespace kestrix::flags
