// The CPUs of the process divided between jobs that run at once: slot i of N gets its own
// part of the CPUs the calling thread may use, and a job started under its share keeps it,
// since the library's threads inherit the CPU set of the thread that starts them (and size
// their pools from it where they count usable CPUs). With fewer CPUs than jobs, jobs share
// one CPU each, round the CPUs.
#pragma once

#include <sched.h>

#include <functional>
#include <vector>

namespace vandrel_cli {

class CpuShares {
 public:
  // Reads the calling thread's CPU set and divides it into `jobs` parts.
  explicit CpuShares(int jobs);

  // The CPUs of `slot` (0 to jobs - 1), in ascending order.
  const std::vector<int>& Cpus(int slot) const { return shares_.at(slot); }
  // The CPU budget of each job: the process's (cpubudget::UsableCpus, which also counts a
  // cgroup quota and VANDREL_THREADS) divided by the jobs, at least 1. Set as
  // VANDREL_THREADS, which the library reads at every job's start, before any transcoder
  // exists: a quota of 4 CPUs over 16 gives two jobs 2 threads' worth each, not 4 (the
  // smaller of share and quota) each.
  int SetThreadBudget() const;

  // Runs `action` with the calling thread's CPU set narrowed to the share of `slot`, then
  // gives the thread its CPU set back. Without a readable CPU set, runs it as it is.
  void RunUnder(int slot, const std::function<void()>& action) const;

 private:
  std::vector<std::vector<int>> shares_;
  bool known_ = false;  // the CPU set could be read
};

}  // namespace vandrel_cli
