// The program entry: hands the command line to the option parser, runs the exporter, and turns
// its result into the exit status.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "exporter.hpp"
#include "pkg/flags/command_line.hpp"

int main(int argc, char** argv) {
  kestrix::flags::UseArguments(std::vector<std::string>(argv + 1, argv + argc));
  kestrix::errors::Error err = kestrix::Run("kestrix", kestrix::Version);
  std::fflush(stdout);
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    std::fflush(stderr);
    // Other threads (connections, the collector, watchers) may still run: end the process
    // without running static destructors under them.
    _exit(1);
  }
  _exit(0);
}
