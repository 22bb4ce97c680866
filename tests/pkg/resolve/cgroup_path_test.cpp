// Pods and containers read out of cgroup paths: each layout the kubelet makes, with either
// cgroup driver and each runtime, and the paths that look close but are none.
#include "pkg/resolve/cgroup_path.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace kestrix::resolve {
namespace {

const std::string kUid = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
// The systemd driver writes the UID's dashes as underscores.
const std::string kUidSlice = "1b4e28ba_2fa1_11d2_883f_0016d3cca427";
// A static pod's UID: the hash of its manifest.
const std::string kStaticUid = "5c6d8e0f1a2b3c4d5e6f708192a3b4c5";
const std::string kId = "4f3cb9d1e2a7086c5d4e3f2a1b0c9d8e7f6a5b4c3d2e1f0a9b8c7d6e5f4a3b2c";

TEST(ParseCgroupPath, ReadsThePodAndContainerOfEachLayout) {
  const std::string burstable =
      "/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod" + kUidSlice + ".slice";
  const struct {
    std::string path;
    std::string podUid;
    std::string containerId;
  } cases[] = {
      // systemd driver: each QoS class, each runtime.
      {burstable + "/cri-containerd-" + kId + ".scope", kUid, kId},
      {"/kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-pod" + kUidSlice +
           ".slice/crio-" + kId + ".scope",
       kUid, kId},
      {"/kubepods.slice/kubepods-pod" + kUidSlice + ".slice/docker-" + kId + ".scope", kUid, kId},
      {"/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod" + kStaticUid +
           ".slice/cri-containerd-" + kId + ".scope",
       kStaticUid, kId},
      // The pod's own cgroup; a cgroup in the pod that is no container; one inside a container.
      {burstable, kUid, ""},
      {burstable + "/crio-conmon-" + kId + ".scope", kUid, ""},
      {burstable + "/cri-containerd-" + kId + ".scope/init.scope", kUid, kId},
      {burstable + "/cri-containerd-4f3cb9d1e2a7.scope", kUid, ""},  // no full id
      // A node that is itself a container, with the kubelet's own slice (kind).
      {"/system.slice/docker-" + kId +
           ".scope/kubelet.slice/kubelet-kubepods.slice/kubelet-kubepods-besteffort.slice/"
           "kubelet-kubepods-besteffort-pod" +
           kUidSlice + ".slice/cri-containerd-" + kId + ".scope",
       kUid, kId},
      // cgroupfs driver.
      {"/kubepods/burstable/pod" + kUid + "/" + kId, kUid, kId},
      {"/kubepods/besteffort/pod" + kUid + "/crio-" + kId, kUid, kId},
      {"/kubepods/pod" + kUid + "/" + kId, kUid, kId},
      {"/kubepods/burstable/pod" + kUid, kUid, ""},
      {"/kubepods/pod" + kUid + "/not-a-container", kUid, ""},
      // Neither.
      {"/", "", ""},
      {"/system.slice/docker-" + kId + ".scope", "", ""},  // a container outside Kubernetes
      {"/user.slice/user-1000.slice/session-3.scope", "", ""},
      {"/kubepods.slice", "", ""},
      {"/kubepods.slice/kubepods-burstable.slice", "", ""},
      {"/kubepods/burstable", "", ""},
      {"/kubepods.slice/kubepods-burstable.slice/kubepods-besteffort-pod" + kUidSlice + ".slice",
       "", ""},  // a pod of another class than its parent slice
      {"/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-podNOT_A_UID.slice", "", ""},
      {"/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod.slice", "", ""},
      {"/mykubepods.slice/mykubepods-pod" + kUidSlice + ".slice", "", ""},
      {"/kubepods/pod" + kUidSlice + "/" + kId, "", ""},  // underscores belong to systemd's names
      {"/kubepods/guaranteed/pod" + kUid, "", ""},        // guaranteed pods have no class folder
  };
  for (const auto& c : cases) {
    Cgroup cgroup = ParseCgroupPath(c.path);
    EXPECT_EQ(cgroup.path, c.path);
    EXPECT_EQ(cgroup.podUid, c.podUid) << c.path;
    EXPECT_EQ(cgroup.containerId, c.containerId) << c.path;
  }
}

}  // namespace
}  // namespace kestrix::resolve
