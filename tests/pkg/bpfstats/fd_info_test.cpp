// Reading the ids of BPF objects from fdinfo texts as the kernel writes them: a program's, a
// map's and a link's descriptor (newer bpftrace attaches through links), other descriptors, and
// values that are not ids.
#include "pkg/bpfstats/fd_info.hpp"

#include <gtest/gtest.h>

namespace kestrix::bpfstats {
namespace {

TEST(ParseFdInfo, FindsTheIdOfEachKindOfDescriptor) {
  const struct {
    const char* what;
    const char* text;
    FdObjects want;
  } cases[] = {
      {"a program",
       "pos:\t0\nflags:\t02000002\nmnt_id:\t17\nino:\t1038\nprog_type:\t5\n"
       "prog_jited:\t1\nprog_tag:\t560e29b6a168615e\nmemlock:\t4096\nprog_id:\t3334\n"
       "run_time_ns:\t0\nrun_cnt:\t0\nrecursion_misses:\t0\nverified_insns:\t34\n",
       {.programId = 3334}},
      {"a map",
       "pos:\t0\nflags:\t02000002\nmnt_id:\t17\nino:\t1038\nmap_type:\t5\n"
       "key_size:\t16\nvalue_size:\t8\nmax_entries:\t4096\nmap_flags:\t0x0\n"
       "map_extra:\t0x0\nmemlock:\t426880\nmap_id:\t1988\nfrozen:\t0\n",
       {.mapId = 1988}},
      {"a link",
       "pos:\t0\nflags:\t02000000\nmnt_id:\t17\nino:\t1038\nlink_type:\tperf\n"
       "link_id:\t12\nprog_tag:\t560e29b6a168615e\nprog_id:\t3334\n",
       {.programId = 3334}},
      {"a file", "pos:\t169\nflags:\t0100001\nmnt_id:\t28\nino:\t10953696\n", {}},
      {"the last line without its newline", "map_type:\t1\nmap_id:\t7", {.mapId = 7}},
      {"values that are not ids", "prog_id:\t\nmap_id:\t12x\n", {}},
      {"an id past 32 bits", "map_id:\t4294967296\n", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseFdInfo(c.text), c.want) << c.what;
  }
}

}  // namespace
}  // namespace kestrix::bpfstats
