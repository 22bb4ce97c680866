// A cgroup as an operator names it: its path below the cgroup2 hierarchy's root, and, for the
// paths the kubelet makes, the pod and the container it belongs to (the pod's UID as
// kube-state-metrics' kube_pod_info has it, the container's id as the runtime reports it).
//
//   resolve::Cgroup c = resolve::ParseCgroupPath(
//       "/kubepods.slice/kubepods-burstable.slice/"
//       "kubepods-burstable-pod1b4e28ba_2fa1_11d2_883f_0016d3cca427.slice/"
//       "cri-containerd-4f3c...e9.scope");
//   c.podUid;        // "1b4e28ba-2fa1-11d2-883f-0016d3cca427"
//   c.containerId;   // "4f3c...e9" (64 hex digits)
//
// The layouts read, with either cgroup driver of the kubelet:
//   systemd
//   <root>kubepods.slice/[<root>kubepods-<qos>.slice/]<root>kubepods[-<qos>]-pod<uid>.slice/
//             <runtime>-<id>.scope, the uid's "-" written "_", <runtime> one of cri-containerd,
//             crio, docker, <qos> burstable or besteffort (guaranteed pods sit right below),
//             <root> empty or the kubelet's own slice prefix ("kubelet-" on kind's nodes)
//   cgroupfs  kubepods/[<qos>/]pod<uid>/[<runtime>-]<id>
// anywhere in the path (a node that is itself a container nests them below its own cgroup). A
// pod's own cgroup, or one below it that is no container (CRI-O's "crio-conmon-<id>.scope"),
// has the pod's UID and no container id; a cgroup below a container's has both; any other path
// has neither.
//
// A plain value and a pure function: safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kestrix::resolve {

struct Cgroup {
  std::string path;         // "/" for the root, else "/a/b" below it; bytes that are not UTF-8
                            // shown as U+FFFD
  std::string podUid;       // "1b4e28ba-2fa1-11d2-883f-0016d3cca427", or empty
  std::string containerId;  // the runtime's id, 64 hex digits, or empty
};

// `path` with the pod and container read out of it (see above).
Cgroup ParseCgroupPath(std::string_view path);

}  // namespace kestrix::resolve
