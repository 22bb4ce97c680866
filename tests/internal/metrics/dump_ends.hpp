// The two ends of a dump that the collector's tests play, as DumpEnd gives them and as the lines
// that carry them read: bpftrace 0.22 and later end a dump with kestrix's printf marker, 0.17 to
// 0.21 with the scalar that sorts after every variable of the script.
#pragma once

#include "pkg/bpftrace/dump_end.hpp"

namespace kestrix::metrics {

inline const bpftrace::DumpEnd kMarker{.lastScalar = "", .printfMarker = "kestrix-dump-end\n"};
inline constexpr const char* kMarkerLine = R"({"type": "printf", "data": "kestrix-dump-end\n"})";
inline const bpftrace::DumpEnd kLastScalar{.lastScalar = "zz_end", .printfMarker = ""};
inline constexpr const char* kLastScalarLine = R"({"type": "map", "data": {"@zz_end": 1}})";

}  // namespace kestrix::metrics
