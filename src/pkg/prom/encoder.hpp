// Writes a gathering in a negotiated exposition form into one buffer.
//
//   std::string body;
//   if (auto err = prom::Encode(g, prom::Format::kText, prom::EscapingScheme::kUnderscores,
//                               body)) ...;
//
// Safe from any thread; each call writes only into `out`.
#pragma once

#include <string>

#include "pkg/errors/error.hpp"
#include "pkg/prom/gathering.hpp"
#include "pkg/prom/negotiation.hpp"
#include "pkg/prom/text_encoder.hpp"

namespace kestrix::prom {

// Appends every family of `g` to `out` in `format`, names escaped by `scheme` (the delimited
// protocol-buffer form carries them unchanged). The text and OpenMetrics forms hand their text on
// in `pieces` when given (see EncodeText); the others write it all into `out`.
errors::Error Encode(const Gathering& g, Format format, EscapingScheme scheme, std::string& out,
                     const TextPieces* pieces = nullptr);

}  // namespace kestrix::prom
