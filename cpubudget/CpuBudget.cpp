#include "cpubudget/CpuBudget.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace cpubudget {
namespace {

constexpr int kMaxOverride = 4096;
// Affinity masks larger than this (CPUs) are not asked for: no machine has as many.
constexpr int kMaxMaskCpus = 1 << 16;

struct CpuSetFree {
  void operator()(cpu_set_t* set) const { CPU_FREE(set); }
};

// The first line of a file, or nothing when it cannot be read.
std::optional<std::string> FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// A whole decimal number with nothing after it (a trailing line break aside).
std::optional<long long> WholeNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || (*end != '\0' && *end != '\n')) return std::nullopt;
  return value;
}

// quota / period in whole CPUs, rounded up: a quota of 1.5 CPUs keeps two threads busy
// part of the time. 0 for no limit.
int QuotaCpus(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  const long long cpus = (quota + period - 1) / period;
  return static_cast<int>(std::min<long long>(cpus, INT_MAX));
}

// cgroup v2: "max 100000" (no limit) or "150000 100000".
int V2Limit(const std::string& group) {
  const auto line = FirstLine(group + "/cpu.max");
  if (!line) return 0;
  std::istringstream fields(*line);
  std::string quota, period;
  fields >> quota >> period;
  const auto q = WholeNumber(quota);
  const auto p = WholeNumber(period);
  return q && p ? QuotaCpus(*q, *p) : 0;
}

// cgroup v1: cpu.cfs_quota_us (-1: no limit) over cpu.cfs_period_us.
int V1Limit(const std::string& group) {
  const auto quota = FirstLine(group + "/cpu.cfs_quota_us");
  const auto period = FirstLine(group + "/cpu.cfs_period_us");
  if (!quota || !period) return 0;
  const auto q = WholeNumber(*quota);
  const auto p = WholeNumber(*period);
  return q && p ? QuotaCpus(*q, *p) : 0;
}

// mountinfo writes a space, tab, line break and backslash in a path as \ooo.
std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        const int code = (digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0');
        out += static_cast<char>(code);
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

bool HasOption(const std::string& list, const std::string& name) {
  std::istringstream items(list);
  for (std::string item; std::getline(items, item, ',');) {
    if (item == name) return true;
  }
  return false;
}

// One hierarchy the process belongs to: where it is mounted, the path of that mount's root
// inside the hierarchy, and the process's group in it.
struct Hierarchy {
  bool v2 = false;
  std::string mountPoint;
  std::string mountRoot;
  std::string group;
};

// The process's group in the cgroup v2 hierarchy ("0::/path") or in the v1 hierarchy that
// holds the cpu controller ("4:cpu,cpuacct:/path").
std::optional<std::string> GroupOf(const std::string& root, bool v2) {
  std::ifstream in(root + "/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string id = line.substr(0, first);
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const bool match = v2 ? id == "0" && controllers.empty() : HasOption(controllers, "cpu");
    if (match) return line.substr(second + 1);
  }
  return std::nullopt;
}

// The mount of that hierarchy from mountinfo: "id parent dev root mountpoint options
// [optional fields] - fstype source superoptions".
std::optional<Hierarchy> MountOf(const std::string& root, bool v2) {
  std::ifstream in(root + "/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string field; fields >> field;) f.push_back(field);
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || dash == f.end() || f.end() - dash < 4) continue;
    const std::string& type = dash[1];
    const bool match = v2 ? type == "cgroup2" : type == "cgroup" && HasOption(dash[3], "cpu");
    if (!match) continue;
    Hierarchy h;
    h.v2 = v2;
    h.mountRoot = Unescape(f[3]);
    h.mountPoint = Unescape(f[4]);
    return h;
  }
  return std::nullopt;
}

// The smallest limit from the process's group up to the mount point of its hierarchy:
// a parent's quota also holds for every group below it.
int HierarchyLimit(const std::string& root, bool v2) {
  auto hierarchy = MountOf(root, v2);
  const auto group = GroupOf(root, v2);
  if (!hierarchy || !group) return 0;
  // The group's path is relative to the hierarchy's root; the mount shows it from
  // mountRoot down. A group outside the mount (another namespace) is looked up at the
  // mount point alone.
  std::string below;
  const std::string& base = hierarchy->mountRoot == "/" ? std::string() : hierarchy->mountRoot;
  if (group->compare(0, base.size(), base) == 0 &&
      (group->size() == base.size() || (*group)[base.size()] == '/')) {
    below = group->substr(base.size());
  }
  while (!below.empty() && below.back() == '/') below.pop_back();
  const std::string top = root + hierarchy->mountPoint;
  int limit = 0;
  for (;;) {
    const int here = v2 ? V2Limit(top + below) : V1Limit(top + below);
    if (here > 0) limit = limit > 0 ? std::min(limit, here) : here;
    if (below.empty()) break;
    const size_t parent = below.rfind('/');
    below.erase(parent == std::string::npos ? 0 : parent);
  }
  return limit;
}

}  // namespace

int AffinityCpus() {
  for (int cpus = 1024; cpus <= kMaxMaskCpus; cpus *= 2) {
    std::unique_ptr<cpu_set_t, CpuSetFree> set(CPU_ALLOC(cpus));
    if (!set) return 0;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set.get());
    if (sched_getaffinity(0, size, set.get()) == 0) return CPU_COUNT_S(size, set.get());
    if (errno != EINVAL) return 0;  // EINVAL: the kernel's mask is larger than ours
  }
  return 0;
}

int CgroupQuotaCpus(const std::string& root) {
  const int v2 = HierarchyLimit(root, true);
  const int v1 = HierarchyLimit(root, false);
  if (v2 > 0 && v1 > 0) return std::min(v2, v1);
  return std::max(v2, v1);
}

int CpusFromOverride(const char* text) {
  if (text == nullptr) return 0;
  const std::string value(text);
  if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return 0;
  if (value.size() > 5) return 0;
  int cpus = 0;
  for (const char digit : value) cpus = cpus * 10 + (digit - '0');
  return cpus >= 1 && cpus <= kMaxOverride ? cpus : 0;
}

int UsableCpus() {
  if (const int chosen = CpusFromOverride(std::getenv("VANDREL_THREADS")); chosen > 0) {
    return chosen;
  }
  int cpus = AffinityCpus();
  if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
  if (const int quota = CgroupQuotaCpus(); quota > 0) {
    cpus = cpus > 0 ? std::min(cpus, quota) : quota;
  }
  return std::max(cpus, 1);
}

}  // namespace cpubudget
