#include "pkg/bpfstats/process_bpf.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "pkg/bpfstats/bpf_syscall.hpp"
#include "pkg/bpfstats/fd_info.hpp"
#include "pkg/bpfstats/type_names.hpp"
#include "pkg/sys/fd.hpp"

namespace kestrix::bpfstats {
namespace {

// Descriptors of BPF objects link to anonymous inodes named "bpf-prog", "bpf-map", "bpf_link"
// (and others without ids, such as "bpf-stats"); perf events to "[perf_event]".
constexpr std::string_view kBpfInodePrefix = "anon_inode:bpf";
constexpr std::string_view kPerfEventInode = "anon_inode:[perf_event]";
// Longer than any anonymous inode's name: a longer link is a file, of no interest here.
constexpr size_t kLinkTargetBytes = 64;
// A uprobe's attachment is named by its file's path.
constexpr size_t kAttachNameBytes = PATH_MAX;
// A BPF object's fdinfo is a few hundred bytes: most take one read.
constexpr size_t kFdInfoChunkBytes = 1024;

// How the kernel says a program is attached, in bpftrace's words for the same probes.
constexpr std::pair<uint32_t, std::string_view> kAttachKinds[] = {
    {BPF_FD_TYPE_RAW_TRACEPOINT, "rawtracepoint"},
    {BPF_FD_TYPE_TRACEPOINT, "tracepoint"},
    {BPF_FD_TYPE_KPROBE, "kprobe"},
    {BPF_FD_TYPE_KRETPROBE, "kretprobe"},
    {BPF_FD_TYPE_UPROBE, "uprobe"},
    {BPF_FD_TYPE_URETPROBE, "uretprobe"},
};

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The objects found, by id; a program with the label of where it is attached, when a
// descriptor said so.
struct Held {
  std::map<uint32_t, std::string> programs;
  std::set<uint32_t> maps;
};

errors::Error ProcessError(pid_t pid, std::string_view op, std::string_view path, int err) {
  return errors::Errorf("process {}: {} {}: {}", pid, op, path, std::strerror(err));
}

std::optional<int> DescriptorNumber(std::string_view name) {
  int fd = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return fd;
}

// "tracepoint:sys_enter_read", "uprobe:/usr/bin/bash+0x4f2a0"; empty for a kind or name the
// label cannot be made of.
std::string AttachLabel(uint32_t fdType, std::string_view name, uint64_t offset) {
  if (name.empty()) return {};
  for (const auto& [type, kind] : kAttachKinds) {
    if (type != fdType) continue;
    if (offset == 0) return fmt::format("{}:{}", kind, name);
    return fmt::format("{}:{}+{:#x}", kind, name, offset);
  }
  return {};
}

// The program that descriptor `fd` of process `pid` attaches, with the label of where, through
// BPF_TASK_FD_QUERY. The kernel answers for perf events and raw tracepoint links; it refuses for
// events that run no program (bpftrace's output buffers) and for perf_event programs, which are
// then found by their own descriptors.
void NoteAttachment(pid_t pid, int fd, Held& held) {
  std::string name(kAttachNameBytes, '\0');
  bpf_attr attr{};
  attr.task_fd_query.pid = static_cast<uint32_t>(pid);
  attr.task_fd_query.fd = static_cast<uint32_t>(fd);
  attr.task_fd_query.buf = reinterpret_cast<uintptr_t>(name.data());
  attr.task_fd_query.buf_len = static_cast<uint32_t>(name.size());
  if (Bpf(BPF_TASK_FD_QUERY, attr) != 0 || attr.task_fd_query.prog_id == 0) return;
  name.resize(::strnlen(name.data(), name.size()));
  std::string& label = held.programs[attr.task_fd_query.prog_id];
  if (label.empty()) {
    label = AttachLabel(attr.task_fd_query.fd_type, name, attr.task_fd_query.probe_offset);
  }
}

// Reads the fdinfo file at `path` into `text`: 0, or the errno of the failure, which tells a
// descriptor closed meanwhile (ENOENT) from a process that may not be looked at.
int ReadFdInfo(const std::string& path, std::string& text) {
  text.clear();
  sys::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return errno;
  char chunk[kFdInfoChunkBytes];
  for (;;) {
    ssize_t n = ::read(file.get(), chunk, sizeof(chunk));
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.append(chunk, static_cast<size_t>(n));
  }
}

// Notes the objects of descriptor `fd`, which links to `target`. `fdinfo` is a buffer to reuse.
errors::Error NoteDescriptor(pid_t pid, int fd, std::string_view target, std::string& fdinfo,
                             Held& held) {
  if (target == kPerfEventInode) {
    NoteAttachment(pid, fd, held);
    return {};
  }
  if (!target.starts_with(kBpfInodePrefix)) return {};
  std::string path = fmt::format("/proc/{}/fdinfo/{}", pid, fd);
  if (int err = ReadFdInfo(path, fdinfo)) {
    // A descriptor closed since the folder was listed is simply no more.
    return err == ENOENT ? errors::Error() : ProcessError(pid, "read", path, err);
  }
  FdObjects ids = ParseFdInfo(fdinfo);
  if (ids.mapId != 0) held.maps.insert(ids.mapId);
  if (ids.programId != 0) {
    held.programs.try_emplace(ids.programId);
    // A link may attach a raw tracepoint, which the kernel names through the link.
    NoteAttachment(pid, fd, held);
  }
  return {};
}

// The ids of the objects process `pid` holds, from its descriptors.
errors::Result<Held> FindObjects(pid_t pid) {
  std::string folder = fmt::format("/proc/{}/fd", pid);
  std::unique_ptr<DIR, CloseDir> dir(::opendir(folder.c_str()));
  if (!dir) return ProcessError(pid, "open", folder, errno);
  Held held;
  std::string fdinfo;
  char target[kLinkTargetBytes];
  while (dirent* entry = ::readdir(dir.get())) {
    std::optional<int> fd = DescriptorNumber(entry->d_name);
    if (!fd) continue;  // "." and ".."
    ssize_t n = ::readlinkat(::dirfd(dir.get()), entry->d_name, target, sizeof(target));
    if (n < 0) {
      if (errno == ENOENT) continue;
      return ProcessError(pid, "read link", fmt::format("{}/{}", folder, *fd), errno);
    }
    std::string_view link(target, static_cast<size_t>(n));
    if (errors::Error err = NoteDescriptor(pid, *fd, link, fdinfo, held)) return err;
  }
  return held;
}

// A descriptor of object `id`; none when the object is gone.
errors::Result<sys::UniqueFd> OpenById(bpf_cmd command, uint32_t id, std::string_view what) {
  bpf_attr attr{};
  if (command == BPF_PROG_GET_FD_BY_ID) {
    attr.prog_id = id;
  } else {
    attr.map_id = id;
  }
  sys::UniqueFd fd(Bpf(command, attr));
  if (!fd && errno != ENOENT) {
    return errors::Errorf("open BPF {} {}: {}", what, id, std::strerror(errno));
  }
  return fd;
}

errors::Result<std::optional<ProgramStats>> ReadProgram(uint32_t id, std::string attachLabel) {
  errors::Result<sys::UniqueFd> fd = OpenById(BPF_PROG_GET_FD_BY_ID, id, "program");
  if (!fd.ok()) return fd.error();
  if (!fd.value()) return std::optional<ProgramStats>();
  bpf_prog_info info{};
  if (ObjectInfo(fd.value().get(), info) != 0) {
    return errors::Errorf("read BPF program {}: {}", id, std::strerror(errno));
  }
  ProgramStats out{.id = id,
                   .name = std::string(info.name, ::strnlen(info.name, sizeof(info.name))),
                   .type = ProgramTypeName(info.type),
                   .probe = std::move(attachLabel),
                   .runs = info.run_cnt,
                   .runNanos = info.run_time_ns};
  if (out.probe.empty()) {
    out.probe =
        fmt::format("{}:{}", out.type, out.name.empty() ? fmt::format("id{}", id) : out.name);
  }
  return std::optional<ProgramStats>(std::move(out));
}

errors::Result<std::optional<MapStats>> ReadMap(uint32_t id, uint64_t maxKeys) {
  errors::Result<sys::UniqueFd> fd = OpenById(BPF_MAP_GET_FD_BY_ID, id, "map");
  if (!fd.ok()) return fd.error();
  if (!fd.value()) return std::optional<MapStats>();
  bpf_map_info info{};
  if (ObjectInfo(fd.value().get(), info) != 0) {
    return errors::Errorf("read BPF map {}: {}", id, std::strerror(errno));
  }
  Entries entries = CountEntries(fd.value().get(), info, maxKeys);
  return std::optional<MapStats>(
      MapStats{.id = id,
               .name = std::string(info.name, ::strnlen(info.name, sizeof(info.name))),
               .type = MapTypeName(info.type),
               .entries = entries.count,
               .maxEntries = info.max_entries,
               .entriesKind = entries.kind});
}

}  // namespace

errors::Result<ProcessBpf> ReadProcess(pid_t pid, const ReadOptions& options) {
  errors::Result<Held> held = FindObjects(pid);
  if (!held.ok()) return held.error();
  ProcessBpf out;
  for (auto& [id, label] : held.value().programs) {
    errors::Result<std::optional<ProgramStats>> program = ReadProgram(id, std::move(label));
    if (!program.ok()) return program.error();
    if (program.value()) out.programs.push_back(std::move(*program.value()));
  }
  for (uint32_t id : held.value().maps) {
    errors::Result<std::optional<MapStats>> map = ReadMap(id, options.maxKeysPerMap);
    if (!map.ok()) return map.error();
    if (map.value()) out.maps.push_back(std::move(*map.value()));
  }
  return out;
}

}  // namespace kestrix::bpfstats
