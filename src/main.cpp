// The program entry: runs the exporter on the command line and turns its result into the exit
// status.
#include <errno.h>
#include <malloc.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "exporter.hpp"

int main(int argc, char** argv) {
  // One heap for every thread. A scrape is served by whichever I/O thread read it, and its
  // large buffers (the text, its pieces, the compressed reply) would otherwise be kept free in
  // each of those threads' heaps, at the size of the largest scrape each has served; the few
  // allocations a scrape makes do not contend.
  (void)mallopt(M_ARENA_MAX, 1);
  // The help and error lines name the program as it was invoked, without its folder.
  kestrix::Ending ending = kestrix::Run("kestrix", kestrix::Version, program_invocation_short_name,
                                        std::vector<std::string>(argv + 1, argv + argc));
  std::fflush(stdout);
  if (ending.err) std::fprintf(stderr, "%s\n", ending.err.message().c_str());
  if (ending.signal != 0) {
    // The serving side ended by this signal's default action: so does the whole program.
    (void)std::signal(ending.signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, ending.signal);
    (void)pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    (void)std::raise(ending.signal);
  }
  return ending.status;
}
