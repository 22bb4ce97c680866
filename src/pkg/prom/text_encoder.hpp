// The Prometheus text exposition format, version 0.0.4, written straight into one buffer, or
// handed on in pieces as it is written.
//
//   std::string body;
//   prom::EncodeText(gathering, prom::EscapingScheme::kUnderscores, body);
//
//   prom::TextPieces pieces{.bytes = 1 << 20, .take = [&](std::string& text) { send(text); }};
//   prom::EncodeText(gathering, prom::EscapingScheme::kUnderscores, body, &pieces);
//   send(body);                                          // the rest
//
// Under "allow-utf-8" a name outside the classic character set is written quoted, inside the
// braces: {"my.metric",key="v"} 1. The format has no line for the time a series started, so
// start times are left out. Safe from any thread; each call writes only into `out`.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "pkg/prom/escaping.hpp"
#include "pkg/prom/gathering.hpp"

namespace kestrix::prom {

// How an encoding hands on its text as it goes: `take` is given the buffer each time it holds
// `bytes` or more, always of whole lines, and takes its text; what it leaves in the buffer (none,
// or the room of a spent piece) is written into next.
struct TextPieces {
  size_t bytes = 0;
  std::function<void(std::string& text)> take;
};

// Appends every family of `g` to `out`; with `pieces`, hands the text on as it is written, and
// leaves the rest in `out`.
void EncodeText(const Gathering& g, EscapingScheme scheme, std::string& out,
                const TextPieces* pieces = nullptr);

}  // namespace kestrix::prom
