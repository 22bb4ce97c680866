#include "pkg/resolve/cgroup_resolver.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include "pkg/sys/read_file.hpp"

namespace kestrix::resolve {
namespace {

constexpr const char* kMountinfoPath = "/proc/self/mountinfo";
constexpr std::string_view kCgroup2Type = "cgroup2";
// mountinfo's fields: the mount's root within its file system, where it is mounted, and the
// separator after the optional fields, past which the file system's type comes.
constexpr size_t kMountRootField = 3;
constexpr size_t kMountPointField = 4;
constexpr size_t kFirstOptionalField = 6;
constexpr std::string_view kOptionalFieldsEnd = "-";
// What the kernel appends to the path of a directory removed while open.
constexpr std::string_view kDeletedSuffix = " (deleted)";

using Found = std::unordered_map<uint64_t, std::shared_ptr<const Cgroup>>;

errors::Error SystemError(std::string_view op, std::string_view what, int err) {
  return errors::Errorf("{} {}: {}", op, what, std::strerror(err));
}

// mountinfo writes space, tab, newline and backslash in paths as \ooo (octal).
std::string Unescape(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() &&
        std::all_of(field.begin() + i + 1, field.begin() + i + 4,
                    [](char c) { return c >= '0' && c <= '7'; })) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    size_t space = line.find(' ');
    std::string_view field = line.substr(0, space);
    if (!field.empty()) fields.push_back(field);
    line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
  }
  return fields;
}

// The kernfs handle of one id, in the form name_to_handle_at gave for the hierarchy's root.
class KernfsHandle {
 public:
  KernfsHandle(int type, uint64_t id) {
    get()->handle_bytes = sizeof id;
    get()->handle_type = type;
    std::memcpy(get()->f_handle, &id, sizeof id);
  }
  file_handle* get() { return reinterpret_cast<file_handle*>(storage_); }
  uint64_t id() {
    uint64_t id = 0;
    std::memcpy(&id, get()->f_handle, sizeof id);
    return id;
  }

 private:
  alignas(file_handle) unsigned char storage_[sizeof(file_handle) + sizeof(uint64_t)] = {};
};

// The handle type by which ids open cgroups below `rootFd`: the root's own handle must be its
// inode number (the cgroup id) and open again, which also shows that this process may open
// handles at all.
errors::Result<int> KernfsHandleType(int rootFd) {
  struct stat st {};
  if (::fstat(rootFd, &st) != 0) return SystemError("fstat", "the hierarchy", errno);
  KernfsHandle handle(0, 0);
  int mountId = 0;
  if (::name_to_handle_at(rootFd, "", handle.get(), &mountId, AT_EMPTY_PATH) != 0) {
    return SystemError("name_to_handle_at", "the hierarchy", errno);
  }
  if (handle.get()->handle_bytes != sizeof(uint64_t) || handle.id() != st.st_ino) {
    return errors::Error("the hierarchy's file handle is not its cgroup id");
  }
  sys::UniqueFd probe(::open_by_handle_at(rootFd, handle.get(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!probe) return SystemError("open_by_handle_at", "the hierarchy", errno);
  return handle.get()->handle_type;
}

// `target` (a path from the process's root) as a path below `hierarchy`; none outside it, or
// when the directory is gone.
std::optional<std::string> Below(const std::string& hierarchy, std::string_view target) {
  if (target.ends_with(kDeletedSuffix)) return std::nullopt;
  if (target == hierarchy) return "/";
  if (hierarchy == "/") return std::string(target);
  if (!target.starts_with(hierarchy) || target.size() <= hierarchy.size() ||
      target[hierarchy.size()] != '/') {
    return std::nullopt;
  }
  return std::string(target.substr(hierarchy.size()));
}

// The path of cgroup `id` below `hierarchy`: none when no such cgroup is there, an error when
// the search itself failed (out of descriptors, say).
errors::Result<std::optional<std::string>> PathByHandle(int rootFd, int type, uint64_t id,
                                                        const std::string& hierarchy) {
  KernfsHandle handle(type, id);
  sys::UniqueFd fd(::open_by_handle_at(rootFd, handle.get(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    // ESTALE: no node has the id (any more); ENOTDIR: the id is a file's, not a cgroup's.
    if (errno == ESTALE || errno == ENOTDIR || errno == ENOENT) return std::optional<std::string>();
    return SystemError("open_by_handle_at", std::to_string(id), errno);
  }
  const std::string link = "/proc/self/fd/" + std::to_string(fd.get());
  char target[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  if (n < 0) return SystemError("readlink", link, errno);
  if (static_cast<size_t>(n) == sizeof target) return std::optional<std::string>();
  return Below(hierarchy, std::string_view(target, n));
}

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

struct WalkResult {
  Found found;
  uint64_t largest = 0;
  bool complete = true;  // every directory listed, none left out for the limit
};

void Keep(WalkResult& result, uint64_t id, std::string path) {
  result.largest = std::max(result.largest, id);
  result.found.insert_or_assign(id, std::make_shared<const Cgroup>(ParseCgroupPath(path)));
}

// Keeps the subdirectories of `dir` (a path below the root) and queues them for listing.
void ListChildren(int rootFd, const std::string& dir, size_t limit, WalkResult& result,
                  std::vector<std::string>& pending) {
  const char* relative = dir == "/" ? "." : dir.c_str() + 1;
  int fd = ::openat(rootFd, relative, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // A cgroup removed since its parent was listed had no children left either.
    if (errno != ENOENT) result.complete = false;
    return;
  }
  std::unique_ptr<DIR, CloseDir> listing(::fdopendir(fd));
  if (!listing) {
    ::close(fd);
    result.complete = false;
    return;
  }
  errno = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // kernfs fills in every entry's type, and its d_ino is the node's id, as stat would say.
    if (entry->d_type != DT_DIR) continue;
    if (result.found.size() >= limit) {
      result.complete = false;
      return;
    }
    std::string child = dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
    Keep(result, entry->d_ino, child);
    pending.push_back(std::move(child));
  }
  if (errno != 0) result.complete = false;
}

// Every cgroup below `rootFd`, up to `limit` of them.
WalkResult Walk(int rootFd, size_t limit) {
  WalkResult result;
  struct stat st {};
  if (::fstat(rootFd, &st) != 0) {
    result.complete = false;
    return result;
  }
  Keep(result, st.st_ino, "/");
  std::vector<std::string> pending{"/"};
  while (!pending.empty() && result.complete) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    ListChildren(rootFd, dir, limit, result, pending);
  }
  return result;
}

}  // namespace

std::optional<std::string> FindCgroup2Mount(std::string_view mountinfo) {
  std::optional<std::string> first;
  while (!mountinfo.empty()) {
    size_t newline = mountinfo.find('\n');
    const std::vector<std::string_view> fields = Fields(mountinfo.substr(0, newline));
    mountinfo.remove_prefix(newline == std::string_view::npos ? mountinfo.size() : newline + 1);
    auto end = std::find(fields.begin() + std::min(fields.size(), kFirstOptionalField),
                         fields.end(), kOptionalFieldsEnd);
    if (end == fields.end() || end + 1 == fields.end() || *(end + 1) != kCgroup2Type) continue;
    std::string mountPoint = Unescape(fields[kMountPointField]);
    if (fields[kMountRootField] == "/") return mountPoint;
    if (!first) first = std::move(mountPoint);
  }
  return first;
}

CgroupResolver::CgroupResolver(CgroupResolverOptions options)
    : capacity_(std::max<size_t>(options.capacity, 1)), retryAfter_(options.retryAfter) {
  openHierarchy(std::move(options));
}

void CgroupResolver::openHierarchy(CgroupResolverOptions options) {
  std::string wanted = std::move(options.hierarchy);
  if (wanted.empty()) {
    errors::Result<std::string> mountinfo = sys::ReadFile(kMountinfoPath);
    if (!mountinfo.ok()) {
      error_ = mountinfo.error();
      return;
    }
    std::optional<std::string> mount = FindCgroup2Mount(mountinfo.value());
    if (!mount) {
      error_ = errors::Errorf("no cgroup2 file system in {}", kMountinfoPath);
      return;
    }
    wanted = std::move(*mount);
  }
  char real[PATH_MAX];
  if (::realpath(wanted.c_str(), real) == nullptr) {
    hierarchy_ = wanted;
    error_ = SystemError("realpath", wanted, errno);
    return;
  }
  hierarchy_ = real;
  root_.reset(::open(real, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_) {
    error_ = SystemError("open", hierarchy_, errno);
    return;
  }
  struct statfs fs {};
  if (::fstatfs(root_.get(), &fs) != 0) {
    error_ = SystemError("statfs", hierarchy_, errno);
    return;
  }
  if (fs.f_type != CGROUP2_SUPER_MAGIC) {
    error_ = errors::Errorf("{}: not a cgroup2 file system", hierarchy_);
    return;
  }
  if (options.search == CgroupSearch::kWalk) {
    search_ = CgroupSearch::kWalk;
    return;
  }
  errors::Result<int> type = KernfsHandleType(root_.get());
  if (type.ok()) {
    search_ = CgroupSearch::kHandle;
    handleType_ = type.value();
  } else if (options.search == CgroupSearch::kAuto) {
    search_ = CgroupSearch::kWalk;  // a walk needs no more than reading the hierarchy
  } else {
    search_ = CgroupSearch::kHandle;
    error_ = errors::Errorf("{}: cgroups cannot be opened by id: {}", hierarchy_, type.error());
  }
}

std::shared_ptr<const Cgroup> CgroupResolver::Resolve(uint64_t id) {
  if (error_ || id == 0) return nullptr;  // kernfs gives no node the id 0
  return search_ == CgroupSearch::kHandle ? resolveByHandle(id) : resolveByWalk(id);
}

std::shared_ptr<const Cgroup> CgroupResolver::resolveByHandle(uint64_t id) {
  {
    sync::SharedLock lock(mu_);
    if (auto it = found_.find(id); it != found_.end()) return it->second;
    if (auto it = missing_.find(id); it != missing_.end() && Clock::now() < it->second) {
      return nullptr;
    }
  }
  searches_.fetch_add(1, std::memory_order_relaxed);
  errors::Result<std::optional<std::string>> path =
      PathByHandle(root_.get(), handleType_, id, hierarchy_);
  sync::MutexLock lock(mu_);
  if (!path.ok() || !path.value()) {
    if (missing_.size() >= capacity_ && !missing_.contains(id)) missing_.clear();
    // Absent below an id that exists is absent for good; a failed search is only retried.
    const bool gone = path.ok() && id < largestSeen_;
    missing_.insert_or_assign(id, gone ? Clock::time_point::max() : Clock::now() + retryAfter_);
    return nullptr;
  }
  largestSeen_ = std::max(largestSeen_, id);
  missing_.erase(id);
  if (found_.size() >= capacity_) found_.clear();
  auto cgroup = std::make_shared<const Cgroup>(ParseCgroupPath(*path.value()));
  found_.insert_or_assign(id, cgroup);
  return cgroup;
}

std::optional<std::shared_ptr<const Cgroup>> CgroupResolver::settledWithoutWalk(uint64_t id) {
  if (auto it = found_.find(id); it != found_.end()) return it->second;
  if (id <= settledThrough_ || Clock::now() < nextWalk_) return std::shared_ptr<const Cgroup>();
  return std::nullopt;
}

std::shared_ptr<const Cgroup> CgroupResolver::resolveByWalk(uint64_t id) {
  {
    sync::SharedLock lock(mu_);
    if (auto settled = settledWithoutWalk(id)) return *settled;
  }
  sync::MutexLock walking(walkMu_);
  uint64_t seenBefore = 0;
  {
    // The walk this one waited for may have found the id already.
    sync::SharedLock lock(mu_);
    if (auto settled = settledWithoutWalk(id)) return *settled;
    seenBefore = largestSeen_;
  }
  searches_.fetch_add(1, std::memory_order_relaxed);
  WalkResult walked = Walk(root_.get(), capacity_);
  sync::MutexLock lock(mu_);
  largestSeen_ = std::max(largestSeen_, walked.largest);
  // A cgroup made while the walk ran may have been missed, but its id is above any seen
  // before the walk began: those below are settled, when the walk listed every directory.
  settledThrough_ = walked.complete ? seenBefore : 0;
  found_ = std::move(walked.found);
  nextWalk_ = Clock::now() + retryAfter_;
  auto it = found_.find(id);
  return it == found_.end() ? nullptr : it->second;
}

}  // namespace kestrix::resolve
