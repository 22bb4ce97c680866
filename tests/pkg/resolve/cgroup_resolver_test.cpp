// Cgroup ids resolved on real cgroups: a tree shaped like a kubelet's, made for the test inside
// this machine's cgroup2 hierarchy and removed after it, searched by handle and by walk. Also
// where the hierarchy comes from (mountinfo) and what a resolver without one says.
#include "pkg/resolve/cgroup_resolver.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/sys/read_file.hpp"

namespace kestrix::resolve {
namespace {

constexpr std::chrono::hours kNoRetry{1};  // longer than any test runs
constexpr std::chrono::milliseconds kRetryAtOnce{0};
// How often the tests ask for an id that is not there: a scrape's worth of samples.
constexpr int kBurst = 200;

const std::string kPodUid = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
const std::string kPodSlice = "1b4e28ba_2fa1_11d2_883f_0016d3cca427";
const std::string kOtherPodUid = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
const std::string kContainer = "4f3cb9d1e2a7086c5d4e3f2a1b0c9d8e7f6a5b4c3d2e1f0a9b8c7d6e5f4a3b2c";
const std::string kOtherContainer =
    "0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9";

// A cgroup of the test's tree: its path below the tree's root, and what it resolves to.
struct TreeCgroup {
  std::string path;
  std::string podUid;
  std::string containerId;
};

// A kubelet's tree with both drivers' layouts, parents before children.
std::vector<TreeCgroup> KubeletTree() {
  const std::string pod =
      "/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod" + kPodSlice + ".slice";
  return {
      {"/system.slice", "", ""},
      {"/system.slice/containerd.service", "", ""},
      {"/kubepods.slice", "", ""},
      {"/kubepods.slice/kubepods-burstable.slice", "", ""},
      {pod, kPodUid, ""},
      {pod + "/cri-containerd-" + kContainer + ".scope", kPodUid, kContainer},
      {"/kubepods", "", ""},
      {"/kubepods/besteffort", "", ""},
      {"/kubepods/besteffort/pod" + kOtherPodUid, kOtherPodUid, ""},
      {"/kubepods/besteffort/pod" + kOtherPodUid + "/" + kOtherContainer, kOtherPodUid,
       kOtherContainer},
  };
}

std::optional<std::string> Cgroup2Mount() {
  errors::Result<std::string> mountinfo = sys::ReadFile("/proc/self/mountinfo");
  if (!mountinfo.ok()) return std::nullopt;
  return FindCgroup2Mount(mountinfo.value());
}

// Cgroups made by a test, removed when it ends however it ends: deepest first, as a cgroup with
// children cannot be removed.
class MadeCgroups {
 public:
  MadeCgroups() = default;
  MadeCgroups(const MadeCgroups&) = delete;
  MadeCgroups& operator=(const MadeCgroups&) = delete;
  ~MadeCgroups() {
    std::sort(made_.begin(), made_.end(), [](const std::string& a, const std::string& b) {
      return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
    });
    for (const std::string& dir : made_) ::rmdir(dir.c_str());
  }

  // Makes the cgroup at `dir` and gives its id; the errno when it cannot.
  errors::Result<uint64_t> Make(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0755) != 0) return errors::Error(std::strerror(errno));
    made_.push_back(dir);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return errors::Error(std::strerror(errno));
    return static_cast<uint64_t>(st.st_ino);
  }

  // Removes the cgroup at `dir` now (it has no children).
  void Remove(const std::string& dir) {
    ASSERT_EQ(::rmdir(dir.c_str()), 0) << dir << ": " << std::strerror(errno);
    made_.erase(std::find(made_.begin(), made_.end(), dir));
  }

 private:
  std::vector<std::string> made_;
};

class CgroupResolverTest : public testing::TestWithParam<CgroupSearch> {
 protected:
  void SetUp() override {
    std::optional<std::string> mount = Cgroup2Mount();
    if (!mount) GTEST_SKIP() << "no cgroup2 file system mounted here";
    root_ = *mount + "/kestrix-resolve-test-" + std::to_string(::getpid());
    errors::Result<uint64_t> rootId = cgroups_.Make(root_);
    if (!rootId.ok()) {
      GTEST_SKIP() << "cannot make cgroups in " << *mount << ": " << rootId.error().message();
    }
    rootId_ = rootId.value();
    // A cgroup gone before the tree was made: its id is below every id of the tree.
    errors::Result<uint64_t> gone = cgroups_.Make(root_ + "/gone");
    ASSERT_TRUE(gone.ok()) << gone.error().message();
    goneId_ = gone.value();
    cgroups_.Remove(root_ + "/gone");
    for (const TreeCgroup& cgroup : KubeletTree()) {
      errors::Result<uint64_t> id = cgroups_.Make(root_ + cgroup.path);
      ASSERT_TRUE(id.ok()) << cgroup.path << ": " << id.error().message();
      ids_.push_back(id.value());
    }
    // Handles need CAP_DAC_READ_SEARCH; without it their tests have nothing to test.
    CgroupResolver probe({.hierarchy = root_, .search = GetParam()});
    if (probe.error()) GTEST_SKIP() << probe.error().message();
    ASSERT_EQ(probe.search(), GetParam());
  }

  // A resolver of the test's tree, by this test's search.
  std::unique_ptr<CgroupResolver> NewResolver(std::chrono::milliseconds retryAfter,
                                              size_t capacity = 1024) {
    return std::make_unique<CgroupResolver>(CgroupResolverOptions{
        .hierarchy = root_, .search = GetParam(), .capacity = capacity, .retryAfter = retryAfter});
  }

  MadeCgroups cgroups_;
  std::string root_;
  uint64_t rootId_ = 0;
  uint64_t goneId_ = 0;
  std::vector<uint64_t> ids_;  // KubeletTree()'s, in its order
};

TEST_P(CgroupResolverTest, ResolvesEachCgroupOfAKubeletsTree) {
  auto resolver = NewResolver(kNoRetry);
  std::shared_ptr<const Cgroup> root = resolver->Resolve(rootId_);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->path, "/");
  const std::vector<TreeCgroup> tree = KubeletTree();
  for (size_t i = 0; i < tree.size(); ++i) {
    std::shared_ptr<const Cgroup> cgroup = resolver->Resolve(ids_[i]);
    ASSERT_TRUE(cgroup) << tree[i].path << " (id " << ids_[i] << ")";
    EXPECT_EQ(cgroup->path, tree[i].path);
    EXPECT_EQ(cgroup->podUid, tree[i].podUid) << tree[i].path;
    EXPECT_EQ(cgroup->containerId, tree[i].containerId) << tree[i].path;
  }
  // Warm, the same lookups touch the file system no more.
  const uint64_t searched = resolver->searches();
  for (uint64_t id : ids_) EXPECT_TRUE(resolver->Resolve(id));
  EXPECT_EQ(resolver->searches(), searched);
}

TEST_P(CgroupResolverTest, AnswersScrapesOfSeveralThreadsAtOnce) {
  // Every thread misses at first: they search together, or wait for the one walk under way.
  constexpr int kThreads = 4;
  auto resolver = NewResolver(kRetryAtOnce);
  const std::vector<TreeCgroup> tree = KubeletTree();
  std::vector<std::thread> scrapes;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    scrapes.emplace_back([&] {
      for (size_t i = 0; i < tree.size(); ++i) {
        std::shared_ptr<const Cgroup> cgroup = resolver->Resolve(ids_[i]);
        if (!cgroup || cgroup->path != tree[i].path) ++wrong;
        if (resolver->Resolve(goneId_)) ++wrong;
      }
    });
  }
  for (std::thread& scrape : scrapes) scrape.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_P(CgroupResolverTest, FindsACgroupMadeAfterTheFirstLookup) {
  auto resolver = NewResolver(kRetryAtOnce);
  ASSERT_TRUE(resolver->Resolve(ids_.front()));
  const std::string path = "/kubepods.slice/kubepods-pod" + std::string(kPodSlice) + ".slice";
  errors::Result<uint64_t> id = cgroups_.Make(root_ + path);
  ASSERT_TRUE(id.ok()) << id.error().message();
  std::shared_ptr<const Cgroup> made = resolver->Resolve(id.value());
  ASSERT_TRUE(made);
  EXPECT_EQ(made->path, path);
  EXPECT_EQ(made->podUid, kPodUid);
}

TEST_P(CgroupResolverTest, DoesNotSearchAgainAndAgainForARemovedCgroup) {
  // Even with no wait between searches: ids only grow, so an id below one seen that is not
  // there is gone for good.
  auto resolver = NewResolver(kRetryAtOnce);
  ASSERT_TRUE(resolver->Resolve(ids_.back()));
  const uint64_t searched = resolver->searches();
  for (int i = 0; i < kBurst; ++i) EXPECT_FALSE(resolver->Resolve(goneId_));
  // One search settles it: a handle lookup at once, or a walk, which settles the ids below
  // those seen before it began.
  EXPECT_EQ(resolver->searches() - searched, 1u);
  // A cgroup made now still resolves.
  errors::Result<uint64_t> id = cgroups_.Make(root_ + "/kubepods/late");
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_TRUE(resolver->Resolve(id.value()));
}

TEST_P(CgroupResolverTest, WaitsBeforeSearchingAgainForAnUnknownId) {
  auto resolver = NewResolver(kNoRetry);
  ASSERT_TRUE(resolver->Resolve(ids_.back()));
  const uint64_t searched = resolver->searches();
  // Ids no cgroup has had yet: they may come, so they are not settled for good.
  const uint64_t unknown[] = {ids_.back() + 100000, ids_.back() + 200000, ~uint64_t{0}};
  for (int i = 0; i < kBurst; ++i) {
    for (uint64_t id : unknown) EXPECT_FALSE(resolver->Resolve(id)) << id;
  }
  // Handles look once for each id; a walk came just before, and the next may not come yet.
  const uint64_t expected = GetParam() == CgroupSearch::kHandle ? std::size(unknown) : 0;
  EXPECT_EQ(resolver->searches() - searched, expected);
}

TEST_P(CgroupResolverTest, KeepsNoMoreThanItsCapacity) {
  // Each mode meets the bound in its own way: a full handle cache starts over and searches
  // again; a walk stops after `capacity` cgroups and resolves those only.
  constexpr size_t kCapacity = 3;
  auto resolver = NewResolver(kRetryAtOnce, kCapacity);
  const std::vector<TreeCgroup> tree = KubeletTree();
  size_t resolved = 0;
  for (size_t i = 0; i < tree.size(); ++i) {
    if (std::shared_ptr<const Cgroup> cgroup = resolver->Resolve(ids_[i])) {
      EXPECT_EQ(cgroup->path, tree[i].path);
      ++resolved;
    }
  }
  if (GetParam() == CgroupSearch::kHandle) {
    EXPECT_EQ(resolved, tree.size());
    const uint64_t searched = resolver->searches();
    for (uint64_t id : ids_) EXPECT_TRUE(resolver->Resolve(id));
    EXPECT_GE(resolver->searches() - searched, ids_.size() - kCapacity);
  } else {
    EXPECT_LE(resolved, kCapacity);
  }
}

INSTANTIATE_TEST_SUITE_P(Searches, CgroupResolverTest,
                         testing::Values(CgroupSearch::kHandle, CgroupSearch::kWalk),
                         [](const testing::TestParamInfo<CgroupSearch>& info) {
                           return info.param == CgroupSearch::kHandle ? "Handle" : "Walk";
                         });

TEST(CgroupResolver, ResolvesNothingWithoutACgroup2Hierarchy) {
  const std::string missing = testing::TempDir() + "kestrix-no-such-dir";
  const struct {
    std::string hierarchy;
    std::string error;
  } cases[] = {
      {"/proc", "/proc: not a cgroup2 file system"},
      {missing, "realpath " + missing + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    CgroupResolver resolver({.hierarchy = c.hierarchy});
    EXPECT_EQ(resolver.error().message(), c.error);
    EXPECT_FALSE(resolver.Resolve(1)) << c.hierarchy;
    EXPECT_EQ(resolver.searches(), 0u);
  }
}

TEST(FindCgroup2Mount, PicksTheCgroup2MountThatShowsTheWholeHierarchy) {
  const std::string hybrid =
      "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
      "41 32 0:38 / /sys/fs/cgroup/systemd rw,relatime - cgroup cgroup rw,name=systemd\n"
      "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
  const struct {
    std::string mountinfo;
    std::optional<std::string> mount;
  } cases[] = {
      {hybrid, "/sys/fs/cgroup/unified"},
      {"22 1 0:20 / /proc rw - proc proc rw\n"
       "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
       "rw,nsdelegate,memory_recursiveprot\n",
       "/sys/fs/cgroup"},
      // A bind of one cgroup is listed first; the whole hierarchy's mount is preferred.
      {"100 50 0:26 /kubepods /host/kubepods rw - cgroup2 cgroup2 rw\n"
       "101 50 0:26 / /host/cgroup rw master:4 - cgroup2 cgroup2 rw\n",
       "/host/cgroup"},
      {"100 50 0:26 /kubepods /host/kubepods rw - cgroup2 cgroup2 rw\n", "/host/kubepods"},
      {"60 1 0:26 / /mnt/my\\040cgroups rw - cgroup2 none rw", "/mnt/my cgroups"},
      // "cgroup2" as another file system's source is no cgroup2 mount.
      {"61 1 0:27 / /mnt/x rw - tmpfs cgroup2 rw\n", std::nullopt},
      {"33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n", std::nullopt},
      {"broken line\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(FindCgroup2Mount(c.mountinfo), c.mount) << c.mountinfo;
}

}  // namespace
}  // namespace kestrix::resolve
