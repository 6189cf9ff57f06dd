// How many CPUs the process may use at once: its affinity mask, lowered by the CPU quota of the
// control groups it runs in. The channels' waits read it to choose between spinning and parking:
// with one CPU or less, the thread a spinning waiter waits for cannot run while it spins, so a
// spin only burns the rest of the time slice the other thread needs.
#pragma once

#include <sched.h>

#include <functional>
#include <optional>
#include <string>

namespace fg {

// Reads a whole file; nullopt when it is missing or cannot be read.
using ReadWholeFile = std::function<std::optional<std::string>(const std::string& path)>;

// The CPUs of `affinity`, lowered to the smallest quota / period found on the way from the
// process's control group up to the root of its hierarchy (read through `read`, from
// /proc/self/cgroup and /proc/self/mountinfo): cgroup v2's cpu.max ("max <period>" is no limit),
// cgroup v1's cpu.cfs_quota_us over cpu.cfs_period_us (a quota of -1 is no limit). A quota may
// give a fraction of a CPU (0.5). A file that is missing, unreadable or not understood sets no
// limit. Pure: the files come through `read` alone.
double cpu_budget(const cpu_set_t& affinity, const ReadWholeFile& read);

// The process's own budget, worked out from the real files at the first call (a few small
// reads) and kept for the life of the process: a later change of affinity or quota is not seen.
// Safe from any thread.
double process_cpu_budget();

// True where the process may use at most one CPU (see the top of this file).
inline bool one_cpu_at_most(double budget) noexcept { return budget <= 1.0; }

}  // namespace fg
