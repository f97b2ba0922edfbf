// How many CPUs this process may keep busy: the count that the decoder's and the encoder
// library's thread pools are sized from. Shared by libvandrel and libnvcuvenc, which is why
// it is a small library of its own with no other dependency.
//
// The budget is the smaller of two limits: the calling thread's affinity mask (taskset, a
// job scheduler's CPU set) and the cgroup CPU quota of the process (a container's or a
// systemd unit's CPU limit: cgroup v2 cpu.max, v1 cpu.cfs_quota_us / cpu.cfs_period_us).
// VANDREL_THREADS, a positive whole number, replaces both. Nothing is cached: a thread
// started under another mask, or a changed quota, is seen by the next call.
#pragma once

#include <string>

namespace cpubudget {

// The CPUs the calling thread may use, at least 1 (see above).
int UsableCpus();

// The CPUs in the calling thread's affinity mask; 0 when it cannot be read.
int AffinityCpus();

// The CPUs the cgroup quota of this process allows: quota / period rounded up, the
// smallest along the group's path up to the root of its hierarchy; 0 when no quota is set
// or none can be read. Every file is read under `root` ("" on a running system; a folder
// laid out like / in tests): proc/self/cgroup, proc/self/mountinfo and the mounted
// hierarchies that mountinfo names.
int CgroupQuotaCpus(const std::string& root = "");

// The value of VANDREL_THREADS: a whole number from 1 to 4096 with nothing around it;
// 0 for anything else (unset, empty, zero, negative, text, out of range).
int CpusFromOverride(const char* text);

}  // namespace cpubudget
