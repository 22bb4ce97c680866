// The protocol-buffer exposition forms: each family as one io.prometheus.client.MetricFamily
// message, length-delimited (a varint length prefix), or in the protocol-buffer text form,
// multi-line or single-line, followed by a line feed.
//
//   std::string body;
//   if (auto err = prom::EncodeProto(g, prom::ProtoForm::kDelimited,
//                                    prom::EscapingScheme::kUnderscores, body)) ...;
//
// The delimited form carries every name unchanged; the text forms escape them. Every form gives a
// counter, histogram or summary with a start time its created_timestamp, provided the build's
// schema has the field (KESTRIX_PROM_CREATED_TIMESTAMPS). Safe from any thread; each call writes
// only into `out`.
#pragma once

#include <string>

#include "pkg/errors/error.hpp"
#include "pkg/prom/escaping.hpp"
#include "pkg/prom/gathering.hpp"

namespace kestrix::prom {

enum class ProtoForm { kDelimited, kText, kCompactText };

// Appends every family of `g` to `out`; fails only when the protocol-buffer library does.
errors::Error EncodeProto(const Gathering& g, ProtoForm form, EscapingScheme scheme,
                          std::string& out);

}  // namespace kestrix::prom
