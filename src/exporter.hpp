// `Run`: builds the one server and drives its whole life, from the early log state to the
// orderly stop. Called once, by the program entry, on the main thread.
#pragma once

#include <string>

#include "pkg/errors/error.hpp"

namespace kestrix {

// The version the build sets; the program reports "1.0.0" when it is empty.
inline constexpr const char* Version = KESTRIX_VERSION;

errors::Error Run(const std::string& name, const std::string& version);

}  // namespace kestrix
