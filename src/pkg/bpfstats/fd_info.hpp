// What /proc/<pid>/fdinfo/<fd> says of the BPF object behind a descriptor: the id of the program
// (of a program's descriptor, or of the program a link attaches) or of the map.
//
//   bpfstats::FdObjects ids = bpfstats::ParseFdInfo("pos:\t0\n...\nprog_id:\t3334\n");
//   ids.programId;   // 3334; 0 when the descriptor holds no program
//
// A pure function: safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrix::bpfstats {

// Kernel ids start at 1: 0 means none.
struct FdObjects {
  uint32_t programId = 0;
  uint32_t mapId = 0;

  bool operator==(const FdObjects&) const = default;
};

// Reads the "prog_id:" and "map_id:" lines of an fdinfo text; a line whose value is not a 32-bit
// number counts as absent. A descriptor of another kind has neither.
FdObjects ParseFdInfo(std::string_view text);

}  // namespace kestrix::bpfstats
