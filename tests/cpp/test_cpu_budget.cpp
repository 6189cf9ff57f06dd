// The CPU budget: the affinity mask lowered by control-group quotas, from files given as text.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/channels/cpu_budget.hpp"

namespace {

using Files = std::map<std::string, std::string>;

cpu_set_t mask_of(const std::vector<int>& cpus) {
  cpu_set_t m;
  CPU_ZERO(&m);
  for (int c : cpus) CPU_SET(c, &m);
  return m;
}

fg::ReadWholeFile reader(const Files& files) {
  return [files](const std::string& path) -> std::optional<std::string> {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
}

// A unified (v2) hierarchy at /sys/fs/cgroup, the process in /app/worker.
const std::string kV2Mounts = "29 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
const std::string kV2Group = "0::/app/worker\n";
// Version 1 hierarchies, the cpu controller mounted with cpuacct, the process in /batch/job.
const std::string kV1Mounts =
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
    "35 32 0:32 / /sys/fs/cgroup/cpuset rw,relatime shared:10 - cgroup cgroup rw,cpuset\n";
const std::string kV1Group = "4:cpuset:/\n3:cpu,cpuacct:/batch/job\n1:name=systemd:/batch/job\n";

Files v2(const std::string& leaf_cpu_max) {
  return {{"/proc/self/mountinfo", kV2Mounts},
          {"/proc/self/cgroup", kV2Group},
          {"/sys/fs/cgroup/app/worker/cpu.max", leaf_cpu_max}};
}

Files v1(const std::string& quota, const std::string& period) {
  return {{"/proc/self/mountinfo", kV1Mounts},
          {"/proc/self/cgroup", kV1Group},
          {"/sys/fs/cgroup/cpu,cpuacct/batch/job/cpu.cfs_quota_us", quota},
          {"/sys/fs/cgroup/cpu,cpuacct/batch/job/cpu.cfs_period_us", period}};
}

Files with(Files f, const std::string& path, const std::string& text) {
  f[path] = text;
  return f;
}

struct Case {
  const char* name;
  std::vector<int> affinity;
  Files files;
  double cpus;
};

TEST(CpuBudget, AffinityAndQuotasTable) {
  const std::vector<int> eight{0, 1, 2, 3, 4, 5, 6, 7};
  const std::vector<Case> cases = {
      // Affinity alone: the files missing altogether, as outside Linux's /proc.
      {"eight CPUs, no files", eight, {}, 8},
      {"one CPU (taskset -c 0), no files", {0}, {}, 1},
      {"one CPU that is not CPU 0", {5}, {}, 1},
      {"three scattered CPUs", {1, 4, 7}, {}, 3},
      // cgroup v2's cpu.max: "<quota> <period>" or "max <period>".
      {"v2 no limit", eight, v2("max 100000\n"), 8},
      {"v2 one CPU", eight, v2("100000 100000\n"), 1},
      {"v2 half a CPU", eight, v2("50000 100000\n"), 0.5},
      {"v2 two CPUs", eight, v2("200000 100000\n"), 2},
      {"v2 quota above the affinity", {0, 1}, v2("400000 100000\n"), 2},
      {"v2 one CPU by affinity, two by quota", {3}, v2("200000 100000\n"), 1},
      {"v2 cpu.max missing", eight, {{"/proc/self/mountinfo", kV2Mounts}, {"/proc/self/cgroup", kV2Group}}, 8},
      {"v2 cpu.max empty", eight, v2(""), 8},
      {"v2 mounts known, group file missing", eight,
       {{"/proc/self/mountinfo", kV2Mounts}, {"/sys/fs/cgroup/app/worker/cpu.max", "50000 100000"}}, 8},
      {"v2 cpu.max not understood", eight, v2("lots 100000\n"), 8},
      {"v2 zero period", eight, v2("50000 0\n"), 8},
      // A parent's quota binds the groups below it: the smallest on the way up counts.
      {"v2 parent one CPU, leaf none", eight, with(v2("max 100000\n"), "/sys/fs/cgroup/app/cpu.max", "100000 100000\n"), 1},
      {"v2 parent three CPUs, leaf 1.5", eight,
       with(v2("150000 100000\n"), "/sys/fs/cgroup/app/cpu.max", "300000 100000\n"), 1.5},
      // cgroup v1: cpu.cfs_quota_us over cpu.cfs_period_us, -1 no limit.
      {"v1 no limit", eight, v1("-1\n", "100000\n"), 8},
      {"v1 one CPU", eight, v1("100000\n", "100000\n"), 1},
      {"v1 half a CPU", eight, v1("50000\n", "100000\n"), 0.5},
      {"v1 two and a half CPUs", eight, v1("250000\n", "100000\n"), 2.5},
      {"v1 period missing", eight,
       {{"/proc/self/mountinfo", kV1Mounts},
        {"/proc/self/cgroup", kV1Group},
        {"/sys/fs/cgroup/cpu,cpuacct/batch/job/cpu.cfs_quota_us", "50000\n"}},
       8},
      {"v1 quota on the root only", eight,
       {{"/proc/self/mountinfo", kV1Mounts},
        {"/proc/self/cgroup", kV1Group},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       1},
      // Another controller's hierarchy holds no CPU quota, whatever file names it has.
      {"v1 quota file under cpuset is not read", eight,
       {{"/proc/self/mountinfo", kV1Mounts},
        {"/proc/self/cgroup", kV1Group},
        {"/sys/fs/cgroup/cpuset/cpu.cfs_quota_us", "50000\n"},
        {"/sys/fs/cgroup/cpuset/cpu.cfs_period_us", "100000\n"}},
       8},
      // A container that sees its host's group path under a mount of that very group.
      {"v1 mount rooted at the group", eight,
       {{"/proc/self/mountinfo", "40 32 0:30 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"},
        {"/proc/self/cgroup", "3:cpu:/docker/abc\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "50000\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       0.5},
      // mountinfo writes a blank in a path as \040.
      {"v2 mount point with a blank", eight,
       {{"/proc/self/mountinfo", "29 23 0:26 / /mnt/cg\\040two rw - cgroup2 none rw\n"},
        {"/proc/self/cgroup", "0::/\n"},
        {"/mnt/cg two/cpu.max", "100000 100000\n"}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(fg::cpu_budget(mask_of(c.affinity), reader(c.files)), c.cpus);
  }
}

TEST(CpuBudget, OneCpuAtMostIsTheLimitForSpinning) {
  EXPECT_TRUE(fg::one_cpu_at_most(0.5));
  EXPECT_TRUE(fg::one_cpu_at_most(1));
  EXPECT_FALSE(fg::one_cpu_at_most(1.5));
  EXPECT_FALSE(fg::one_cpu_at_most(8));
}

// The process's own budget reads the real files and the affinity the process starts with, and
// keeps that figure: a copy of this test run pinned to one CPU, then to two, finds it above 0
// and at most the CPUs it was given (1: the waits park there rather than spin), and finds it the
// same once it may run on every CPU again.
TEST(CpuBudget, TheProcessBudgetIsAtMostItsAffinity) {
  // The copy: its two figures, as text, onto the pipe it was given.
  if (const char* out = std::getenv("FGTEST_BUDGET_FD")) {
    const double first = fg::process_cpu_budget();
    cpu_set_t every;
    CPU_ZERO(&every);
    for (int c = 0; c < CPU_SETSIZE; ++c) CPU_SET(c, &every);
    ASSERT_EQ(sched_setaffinity(0, sizeof every, &every), 0);
    const std::string text = std::to_string(first) + " " + std::to_string(fg::process_cpu_budget());
    ASSERT_EQ(::write(std::atoi(out), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    return;
  }
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  for (const size_t pinned : {size_t{1}, size_t{2}}) {
    if (pinned > cpus.size()) continue;  // a machine of one CPU has no second row
    SCOPED_TRACE("pinned to " + std::to_string(pinned) + " CPU(s)");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A fresh process, pinned before it starts: the figure is worked out as the library loads.
      ::close(fds[0]);
      if (const int quiet = ::open("/dev/null", O_WRONLY); quiet >= 0) ::dup2(quiet, 1);  // its own report
      const cpu_set_t few = mask_of(std::vector<int>(cpus.begin(), cpus.begin() + static_cast<long>(pinned)));
      const std::string fd = std::to_string(fds[1]);
      if (sched_setaffinity(0, sizeof few, &few) == 0 && ::setenv("FGTEST_BUDGET_FD", fd.c_str(), 1) == 0) {
        const char* args[] = {"test_cpu_budget", "--gtest_filter=CpuBudget.TheProcessBudgetIsAtMostItsAffinity",
                              nullptr};
        ::execv("/proc/self/exe", const_cast<char* const*>(args));
      }
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string text;
    char buf[128];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    double first = -1, again = -1;
    ASSERT_EQ(std::sscanf(text.c_str(), "%lf %lf", &first, &again), 2) << text;
    EXPECT_GT(first, 0);
    EXPECT_LE(first, static_cast<double>(pinned));
    if (pinned == 1) {
      EXPECT_TRUE(fg::one_cpu_at_most(first));
    }
    EXPECT_EQ(again, first);  // worked out once: the wider affinity is not seen
  }
}

}  // namespace
