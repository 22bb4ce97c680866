// Which bpftrace the exporter drives: the version it reports, and how that version is asked for
// its variables. bpftrace 0.17 to 0.21 print every non-empty map when sent SIGUSR1; from 0.22
// SIGUSR1 only runs the script's own `self:signal:SIGUSR1` probe, if it has one.
//
//   errors::Result<Version> v = AskVersion("/usr/bin/bpftrace", std::chrono::seconds(5));
//   if (v.ok() && !DumpsMapsOnSignal(v.value())) ...;   // add a SIGUSR1 probe that prints them
//
// Pure functions, and one that runs `bpftrace --version`; safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/error.hpp"

namespace kestrix::bpftrace {

struct Version {
  int major = 0;
  int minor = 0;
  int patch = 0;
  std::string text;  // as bpftrace printed it, without "bpftrace v": "0.21.0-123-gabcdef"
};

// Reads the answer of `bpftrace --version`: "bpftrace v0.17.0", or a development build's longer
// form such as "bpftrace v0.21.0-123-gabcdef". None for anything else.
std::optional<Version> ParseVersion(std::string_view answer);

// Runs `<bpftracePath> --version` (a path without "/" looked up in PATH), waiting at most
// `limit`, and reads its answer. Fails when it cannot be run, takes longer (it is then killed),
// ends with a failure, or answers something unreadable.
errors::Result<Version> AskVersion(const std::string& bpftracePath,
                                   std::chrono::milliseconds limit);

// True for bpftrace before 0.22, which prints every non-empty map on SIGUSR1.
bool DumpsMapsOnSignal(const Version& version);

}  // namespace kestrix::bpftrace
