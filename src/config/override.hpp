// When a text option of the command line replaces a bpftrace setting from the configuration
// file. A value the command line gave replaces the file's value, even when it equals the
// option's default; a value that is only the option's default fills the setting only when
// the file left it empty, so that a file's bpftrace_path is not lost to a mere default. An
// empty value never replaces anything.
//
//   if (config::Overrides(options.bpftracePath, settings.BpftracePath)) ...
//
// A pure function; safe from any thread.
#pragma once

#include <string>

#include "config/options.hpp"

namespace kestrix::config {

bool Overrides(const TextOption& option, const std::string& fileValue);

}  // namespace kestrix::config
