#include "pkg/resolve/cgroup_path.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "pkg/utf8/repair.hpp"

namespace kestrix::resolve {
namespace {

constexpr std::string_view kKubepods = "kubepods";  // the cgroupfs driver's top cgroup
constexpr std::string_view kSliceSuffix = ".slice";
constexpr std::string_view kScopeSuffix = ".scope";
constexpr std::string_view kPodPrefix = "pod";
constexpr std::array<std::string_view, 2> kQosClasses = {"burstable", "besteffort"};
// How the container runtimes name a container's cgroup before its id.
constexpr std::array<std::string_view, 3> kRuntimePrefixes = {"cri-containerd-", "crio-",
                                                              "docker-"};
constexpr size_t kContainerIdLength = 64;
// A pod's UID: a UUID (36 characters), or for a static pod the hash of its manifest (32 hex
// digits); anything much longer is not one.
constexpr size_t kMaxPodUidLength = 64;

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::vector<std::string_view> Components(std::string_view path) {
  std::vector<std::string_view> components;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view component = path.substr(0, slash);
    if (!component.empty()) components.push_back(component);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
  }
  return components;
}

// `text` without `prefix` and `suffix`, when it has both.
std::optional<std::string_view> Between(std::string_view text, std::string_view prefix,
                                        std::string_view suffix) {
  if (text.size() < prefix.size() + suffix.size() || !text.starts_with(prefix) ||
      !text.ends_with(suffix)) {
    return std::nullopt;
  }
  return text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
}

// A pod UID as the path writes it, in the form kube_pod_info has it ("_" becomes "-").
std::optional<std::string> PodUid(std::string_view written) {
  if (written.empty() || written.size() > kMaxPodUidLength) return std::nullopt;
  std::string uid(written);
  std::replace(uid.begin(), uid.end(), '_', '-');
  if (!std::all_of(uid.begin(), uid.end(), [](char c) { return IsLowerHex(c) || c == '-'; })) {
    return std::nullopt;
  }
  return uid;
}

// The container id in a container's cgroup name ("cri-containerd-<id>.scope", "<id>").
std::optional<std::string> ContainerId(std::string_view name) {
  if (name.ends_with(kScopeSuffix)) name.remove_suffix(kScopeSuffix.size());
  for (std::string_view prefix : kRuntimePrefixes) {
    if (name.starts_with(prefix)) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  if (name.size() != kContainerIdLength || !std::all_of(name.begin(), name.end(), IsLowerHex)) {
    return std::nullopt;
  }
  return std::string(name);
}

// Where the pod's cgroup is among `components`, whose `top` is a kubepods cgroup, and its UID.
struct PodAt {
  size_t index;
  std::string uid;
};

// The systemd driver: every slice's name repeats its parents' (`stem` is the top slice's name
// without ".slice": "kubepods", "kubelet-kubepods").
std::optional<PodAt> SystemdPod(const std::vector<std::string_view>& components, size_t top,
                                std::string_view stem) {
  const std::string prefix = std::string(stem) + "-";
  size_t at = top + 1;
  if (at >= components.size()) return std::nullopt;
  std::string podPrefix = prefix + std::string(kPodPrefix);
  for (std::string_view qos : kQosClasses) {
    if (components[at] == prefix + std::string(qos) + std::string(kSliceSuffix)) {
      podPrefix = prefix + std::string(qos) + "-" + std::string(kPodPrefix);
      if (++at >= components.size()) return std::nullopt;
      break;
    }
  }
  std::optional<std::string_view> written = Between(components[at], podPrefix, kSliceSuffix);
  if (!written) return std::nullopt;
  std::optional<std::string> uid = PodUid(*written);
  if (!uid) return std::nullopt;
  return PodAt{at, std::move(*uid)};
}

// The cgroupfs driver: plain names below "kubepods".
std::optional<PodAt> CgroupfsPod(const std::vector<std::string_view>& components, size_t top) {
  size_t at = top + 1;
  if (at < components.size() &&
      std::find(kQosClasses.begin(), kQosClasses.end(), components[at]) != kQosClasses.end()) {
    ++at;
  }
  if (at >= components.size()) return std::nullopt;
  std::optional<std::string_view> written = Between(components[at], kPodPrefix, "");
  if (!written || written->find('_') != std::string_view::npos) return std::nullopt;
  std::optional<std::string> uid = PodUid(*written);
  if (!uid) return std::nullopt;
  return PodAt{at, std::move(*uid)};
}

// The stem of a kubepods slice ("kubepods" of "kubepods.slice", "kubelet-kubepods" of
// "kubelet-kubepods.slice"); none for any other name.
std::optional<std::string_view> KubepodsSliceStem(std::string_view name) {
  std::optional<std::string_view> stem = Between(name, "", kSliceSuffix);
  if (!stem || !stem->ends_with(kKubepods)) return std::nullopt;
  const size_t before = stem->size() - kKubepods.size();
  if (before != 0 && (*stem)[before - 1] != '-') return std::nullopt;
  return stem;
}

std::optional<PodAt> FindPod(const std::vector<std::string_view>& components) {
  for (size_t i = 0; i < components.size(); ++i) {
    std::optional<PodAt> pod;
    if (components[i] == kKubepods) {
      pod = CgroupfsPod(components, i);
    } else if (std::optional<std::string_view> stem = KubepodsSliceStem(components[i])) {
      pod = SystemdPod(components, i, *stem);
    }
    if (pod) return pod;
  }
  return std::nullopt;
}

}  // namespace

Cgroup ParseCgroupPath(std::string_view path) {
  // Whoever may make a cgroup (a delegated subtree, a container's own) may name it with bytes
  // that are not UTF-8: its path is served repaired, like any other label value, never dropped.
  // The pod and the container are read from the path as it is; their ids are plain ASCII.
  Cgroup cgroup{utf8::Repaired(path), {}, {}};
  const std::vector<std::string_view> components = Components(path);
  std::optional<PodAt> pod = FindPod(components);
  if (!pod) return cgroup;
  cgroup.podUid = std::move(pod->uid);
  if (pod->index + 1 < components.size()) {
    if (std::optional<std::string> id = ContainerId(components[pod->index + 1])) {
      cgroup.containerId = std::move(*id);
    }
  }
  return cgroup;
}

}  // namespace kestrix::resolve
