// The bpf(2) system call, which glibc does not wrap, as this package calls it: one entry point for
// its commands and the reading of an object's information record.
//
//   bpf_attr attr{};
//   attr.prog_id = id;
//   sys::UniqueFd fd(bpfstats::Bpf(BPF_PROG_GET_FD_BY_ID, attr));
//   if (!fd) ...;   // errno says why: ENOENT when the program is gone
//
//   bpf_map_info info{};
//   if (bpfstats::ObjectInfo(fd.get(), info) != 0) ...;
//
// Plain system calls: safe from any thread.
#pragma once

#include <linux/bpf.h>

namespace kestrix::bpfstats {

// Runs `command` on `attr`: what the kernel returns (a new descriptor for the commands that make
// one, else 0), or -1 with errno set.
int Bpf(bpf_cmd command, bpf_attr& attr);

// Fills `info` with the information record of the object behind `fd`: bpf_prog_info for a
// program, bpf_map_info for a map. 0, or -1 with errno set. A kernel older than these headers
// fills the fields it knows and leaves the rest zero.
template <typename Info>
int ObjectInfo(int fd, Info& info);

}  // namespace kestrix::bpfstats
