/*
 * Splits the calling thread's CPUs into one share per job and runs a job's start inside its share.
 * When the CPU set cannot be read, the shares stay empty and actions run unrestricted.
 */
#include "CpuShares.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include <cpubudget/CpuBudget.h>

namespace vandrel_cli {

CpuShares::CpuShares(int jobs) : shares_(std::max(jobs, 1)) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (pthread_getaffinity_np(pthread_self(), sizeof set, &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
  }
  known_ = !cpus.empty();
  if (!known_) return;
  const size_t parts = shares_.size();
  if (cpus.size() < parts) {
    // With CPUs 0 and 1 and three jobs, slot 2 wraps round to CPU 0.
    for (size_t slot = 0; slot < parts; ++slot) shares_[slot] = {cpus[slot % cpus.size()]};
    return;
  }
  // Contiguous parts whose sizes differ by one at most: neighbouring CPUs often share caches.
  size_t at = 0;
  for (size_t slot = 0; slot < parts; ++slot) {
    // The remainder goes to the first slots: 10 CPUs over 4 jobs give 3, 3, 2 and 2.
    const size_t size = cpus.size() / parts + (slot < cpus.size() % parts ? 1 : 0);
    shares_[slot].assign(cpus.begin() + at, cpus.begin() + at + size);
    at += size;
  }
}

int CpuShares::SetThreadBudget() const {
  const int jobs = static_cast<int>(shares_.size());
  // Integer division can reach 0, as with 2 CPUs for 4 jobs, hence the floor of 1. A single job
  // leaves the environment as it is.
  const int each = std::max(1, cpubudget::UsableCpus() / jobs);
  if (jobs > 1) setenv("VANDREL_THREADS", std::to_string(each).c_str(), 1);
  return each;
}

void CpuShares::RunUnder(int slot, const std::function<void()>& action) const {
  cpu_set_t before;
  if (!known_ || pthread_getaffinity_np(pthread_self(), sizeof before, &before) != 0) {
    action();
    return;
  }
  cpu_set_t share;
  CPU_ZERO(&share);
  for (const int cpu : Cpus(slot)) CPU_SET(cpu, &share);
  const bool narrowed = pthread_setaffinity_np(pthread_self(), sizeof share, &share) == 0;
  action();
  if (narrowed) pthread_setaffinity_np(pthread_self(), sizeof before, &before);
}

}  // namespace vandrel_cli
