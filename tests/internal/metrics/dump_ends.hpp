// The two ways a dump shows its ends that the collector's tests play, as DumpMarks gives them and
// as the lines that carry them read: kestrix's probe (and the signal probe of bpftrace 0.22 and
// later) print the dump between its printf marks; 0.17 to 0.21 on a signal end it with the scalar
// that sorts after every variable of the script.
#pragma once

#include "pkg/bpftrace/dump_marks.hpp"

namespace kestrix::metrics {

inline const bpftrace::DumpMarks kMarker{
    .beginMarker = "kestrix-dump-begin\n", .endMarker = "kestrix-dump-end\n", .lastScalar = ""};
inline constexpr const char* kBeginLine = R"({"type": "printf", "data": "kestrix-dump-begin\n"})";
inline constexpr const char* kMarkerLine = R"({"type": "printf", "data": "kestrix-dump-end\n"})";
inline const bpftrace::DumpMarks kLastScalar{
    .beginMarker = "", .endMarker = "", .lastScalar = "zz_end"};
inline constexpr const char* kLastScalarLine = R"({"type": "map", "data": {"@zz_end": 1}})";

}  // namespace kestrix::metrics
