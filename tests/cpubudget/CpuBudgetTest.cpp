// The CPU budget: the cgroup quota as the files of a fixture folder (laid out like /)
// describe it, the VANDREL_THREADS syntax, and a thread's affinity mask.
#include <gtest/gtest.h>
#include <sched.h>

#include <cpubudget/CpuBudget.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "common/TestSupport.h"

namespace {

// The fourth field is the folder of the hierarchy that the mount shows, the fifth is where it is
// mounted, and the file system type follows the lone dash.
constexpr char kV2Mount[] = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
// For version 1 the controllers stand in the last field; the comma in the mount point is part of
// the folder's name.
constexpr char kV1CpuMount[] =
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup "
    "rw,cpu,cpuacct\n";
// A version 1 hierarchy without the cpu controller; V1Quota lists it first, so taking the first
// cgroup mount would give the wrong folder.
constexpr char kV1OtherMount[] =
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";
constexpr char kRootMount[] = "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n";

// One fixture: the two proc files, the quota files and the count expected from them. An empty proc
// text means that the file is not created at all.
struct QuotaCase {
  const char* name;
  std::string cgroup;                         // proc/self/cgroup
  std::string mountinfo;                      // proc/self/mountinfo
  // Relative paths, with the mount point's escapes already decoded: \040 in mountinfo is a plain
  // space here.
  std::map<std::string, std::string> files;   // path under the root -> contents
  // 0 stands for no limit found, whether there is none or it cannot be read.
  int cpus;                                   // CgroupQuotaCpus
};

// The count is quota divided by period, rounded up: 150000 / 100000 is 1.5 and gives 2, 50000 /
// 100000 gives 1. With several limits on the path the smallest holds: 8 for the parent and 3 for
// the child give 3, 1 for the parent and 4 for the child give 1.
const QuotaCase kQuotaCases[] = {
    {"V2NoLimit", "0::/user.slice/session.scope\n", std::string(kRootMount) + kV2Mount,
     {{"sys/fs/cgroup/user.slice/session.scope/cpu.max", "max 100000\n"}}, 0},
    {"V2QuotaRoundsUp", "0::/job\n", kV2Mount, {{"sys/fs/cgroup/job/cpu.max", "150000 100000\n"}},
     2},
    {"V2ParentLimitsChild", "0::/a/b\n", kV2Mount,
     {{"sys/fs/cgroup/a/cpu.max", "100000 100000\n"},
      {"sys/fs/cgroup/a/b/cpu.max", "400000 100000\n"}},
     1},
    {"V2ChildBelowParent", "0::/a/b\n", kV2Mount,
     {{"sys/fs/cgroup/cpu.max", "max 100000\n"},
      {"sys/fs/cgroup/a/cpu.max", "800000 100000\n"},
      {"sys/fs/cgroup/a/b/cpu.max", "300000 100000\n"}},
     3},
    // A container with its own cgroup namespace sees its group as the root.
    {"V2NamespaceRoot", "0::/\n", kV2Mount, {{"sys/fs/cgroup/cpu.max", "250000 100000\n"}}, 3},
    // A container without one: the mount shows the hierarchy from the container's group.
    {"V2MountedBelowRoot", "0::/docker/abc\n",
     "30 23 0:26 /docker/abc /sys/fs/cgroup ro,nosuid - cgroup2 cgroup2 rw\n",
     {{"sys/fs/cgroup/cpu.max", "200000 100000\n"}}, 2},
    {"V2MountPointWithSpace", "0::/job\n",
     "30 23 0:26 / /run/my\\040cgroup rw - cgroup2 cgroup2 rw\n",
     {{"run/my cgroup/job/cpu.max", "100000 50000\n"}}, 2},
    // An escape that ends the field: the folder's name ends with the space.
    {"V2MountPointEndsWithSpace", "0::/job\n",
     "30 23 0:26 / /run/cgroup\\040 rw - cgroup2 cgroup2 rw\n",
     {{"run/cgroup /job/cpu.max", "300000 100000\n"}}, 3},
    {"V2UnreadableQuota", "0::/job\n", kV2Mount, {{"sys/fs/cgroup/job/cpu.max", "lots 100000\n"}},
     0},
    {"V2NoQuotaFile", "0::/job\n", kV2Mount, {}, 0},
    {"V1Quota", "5:memory:/job\n4:cpu,cpuacct:/job\n0::/\n",
     std::string(kV1OtherMount) + kV1CpuMount,
     {{"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "50000\n"},
      {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
     1},
    {"V1NoLimit", "4:cpu,cpuacct:/job\n", kV1CpuMount,
     {{"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n"},
      {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
     0},
    {"V1QuotaWithoutPeriod", "4:cpu,cpuacct:/job\n", kV1CpuMount,
     {{"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "50000\n"}}, 0},
    // Both hierarchies in use: the smaller limit holds.
    {"HybridTakesTheSmaller", "4:cpu,cpuacct:/job\n0::/job\n",
     std::string(kV1CpuMount) +
         "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n",
     {{"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "400000\n"},
      {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"},
      {"sys/fs/cgroup/unified/job/cpu.max", "200000 100000\n"}},
     2},
    // The v1 controller line names "cpuacct" alone: not the cpu controller.
    {"V1CpuacctIsNotCpu", "2:cpuacct:/job\n",
     "34 32 0:31 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n",
     {{"sys/fs/cgroup/cpuacct/job/cpu.cfs_quota_us", "50000\n"},
      {"sys/fs/cgroup/cpuacct/job/cpu.cfs_period_us", "100000\n"}},
     0},
    {"NoProcFiles", "", "", {}, 0},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// QuotaCase; failures then show the case's name instead of the raw bytes of the struct.
void PrintTo(const QuotaCase& c, std::ostream* out) { *out << c.name; }

class CgroupQuota : public ::testing::TestWithParam<QuotaCase> {};

// An ofstream does not create missing folders, hence the first step. The temporary stream closes
// at the end of its statement, so the text is on file before the code under test reads it.
void Write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST_P(CgroupQuota, ReadsTheSmallestQuotaOnTheGroupsPath) {
  const QuotaCase& c = GetParam();
  // Each case gets its own root, so no quota file of one case can be seen by another.
  testing_support::ScratchDir root;
  if (!c.cgroup.empty()) Write(root.File("proc/self/cgroup"), c.cgroup);
  if (!c.mountinfo.empty()) Write(root.File("proc/self/mountinfo"), c.mountinfo);
  for (const auto& [path, text] : c.files) Write(root.File(path), text);
  EXPECT_EQ(cpubudget::CgroupQuotaCpus(root.path()), c.cpus);
}

// The names become part of the test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Fixtures, CgroupQuota, ::testing::ValuesIn(kQuotaCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CpuOverride, OnlyAPlainPositiveNumberCounts) {
  // 4096 is the largest number accepted; 4097 gives 0 and is not cut down to the limit. The
  // eleven-digit number does not fit a 32-bit int, so it must not wrap to something that looks
  // valid. Signs, spaces, trailing letters and hex prefixes turn the whole text down, with no use
  // made of the digits before them.
  const std::pair<const char*, int> cases[] = {
      {"4", 4},  {"1", 1},   {"4096", 4096}, {nullptr, 0}, {"", 0},     {"0", 0},
      {"-2", 0}, {"2x", 0},  {" 3", 0},      {"3 ", 0},    {"4097", 0}, {"99999999999", 0},
      {"+2", 0}, {"0x4", 0},
  };
  for (const auto& [text, cpus] : cases) {
    EXPECT_EQ(cpubudget::CpusFromOverride(text), cpus) << (text ? text : "(null)");
  }
}

// The mask is the calling thread's: a thread pinned to one CPU counts one, the rest of the
// process is not affected.
TEST(CpuAffinity, ThreadUnderOneCpuMaskCountsOne) {
  // The expectation for UsableCpus below is about the mask alone, so the test does not run while
  // the override is set.
  if (std::getenv("VANDREL_THREADS") != nullptr) GTEST_SKIP() << "VANDREL_THREADS is set";
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  const int before = cpubudget::AffinityCpus();
  EXPECT_EQ(before, CPU_COUNT(&allowed));
  // Both stay -1 if the thread cannot set its mask, and the expectations after the join then fail.
  int pinned = -1;
  int usable = -1;
  // The mask is changed in a thread of its own and ends with it, so nothing has to be restored.
  // The join comes before the results are read, which makes the plain int variables enough.
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    // Takes the first CPU this process may use, not simply CPU 0, which a cpuset can exclude: with
    // 2 and 3 allowed, the thread is pinned to 2.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    if (sched_setaffinity(0, sizeof one, &one) != 0) return;
    pinned = cpubudget::AffinityCpus();
    usable = cpubudget::UsableCpus();
  }).join();
  EXPECT_EQ(pinned, 1);
  EXPECT_EQ(usable, 1);
  // Asked again from the test's own thread, whose mask the pinned thread must have left as it was.
  EXPECT_EQ(cpubudget::AffinityCpus(), before);
}

}  // namespace
