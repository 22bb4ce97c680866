/*
 * Passes commands to the bpf system call and builds the object information query on top of it.
 */
#include "pkg/bpfstats/bpf_syscall.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace kestrix::bpfstats {

int Bpf(bpf_cmd command, bpf_attr& attr) {
  return static_cast<int>(::syscall(SYS_bpf, command, &attr, sizeof(attr)));
}

template <typename Info>
int ObjectInfo(int fd, Info& info) {
  info = Info{};
  bpf_attr attr{};
  attr.info.bpf_fd = static_cast<uint32_t>(fd);
  attr.info.info_len = sizeof(info);
  attr.info.info = reinterpret_cast<uintptr_t>(&info);
  return Bpf(BPF_OBJ_GET_INFO_BY_FD, attr) < 0 ? -1 : 0;
}

// The template's body is visible only here, so another record type needs its own line or fails to
// link.
template int ObjectInfo<bpf_prog_info>(int, bpf_prog_info&);
template int ObjectInfo<bpf_map_info>(int, bpf_map_info&);

}  // namespace kestrix::bpfstats
