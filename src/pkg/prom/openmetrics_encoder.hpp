// The OpenMetrics 1.0.0 text exposition, written straight into one buffer, or handed on in pieces
// as it is written (see TextPieces), with the machinery of the Prometheus text form.
//
//   std::string body;
//   prom::EncodeOpenMetrics(gathering, prom::EscapingScheme::kUnderscores, body);
//
// It differs from the text form where OpenMetrics does: a counter's family is named without
// "_total" and its samples with it (a counter "x" is the family "x" of samples "x_total"); a
// counter, histogram or summary whose collector gave its start time has a "<name>_created" sample,
// in seconds since the epoch; help texts escape the double quote; the text ends in "# EOF". A sum
// OpenMetrics cannot carry is left out: a histogram's or summary's negative or NaN sum (bpftrace's
// histograms have none, and stand for it with -1), a histogram's with a negative bound, and with a
// histogram's sum its count, which goes only with one (the "+Inf" bucket holds it all the same).
// Units are not written: no metric here has one. Safe from any thread; each call writes only into
// `out`.
#pragma once

#include <string>

#include "pkg/prom/escaping.hpp"
#include "pkg/prom/gathering.hpp"
#include "pkg/prom/text_encoder.hpp"

namespace kestrix::prom {

// Appends every family of `g` to `out`, then "# EOF"; with `pieces`, hands the text on as it is
// written, and leaves the rest in `out`.
void EncodeOpenMetrics(const Gathering& g, EscapingScheme scheme, std::string& out,
                       const TextPieces* pieces = nullptr);

}  // namespace kestrix::prom
