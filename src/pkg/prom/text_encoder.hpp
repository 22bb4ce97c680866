// The Prometheus text exposition format, version 0.0.4, written straight into one buffer.
//
//   std::string body;
//   prom::EncodeText(gathering, prom::EscapingScheme::kUnderscores, body);
//
// Under "allow-utf-8" a name outside the classic character set is written quoted, inside the
// braces: {"my.metric",key="v"} 1. The format has no line for the time a series started, so
// start times are left out. Safe from any thread; each call writes only into `out`.
#pragma once

#include <string>

#include "pkg/prom/escaping.hpp"
#include "pkg/prom/gathering.hpp"

namespace kestrix::prom {

// Appends every family of `g` to `out`.
void EncodeText(const Gathering& g, EscapingScheme scheme, std::string& out);

}  // namespace kestrix::prom
