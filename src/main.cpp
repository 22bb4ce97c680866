#include <cstdio>
#include <unistd.h>

#include "exporter.hpp"

int main() {
  kestrix::errors::Error err = kestrix::Run("kestrix", kestrix::Version);
  std::fflush(stdout);
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    _exit(1);
  }
  _exit(0);
}
