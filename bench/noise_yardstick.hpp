// The machine's own noise, measured beside a latency figure in the same run: fixed amounts of work
// timed many times. On a shared or virtual machine a figure's tail holds the machine's: the p99
// of the same work over and over says how much.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace fgbench {

// A fixed chain of dependent multiply-adds: the same CPU work at every call, no memory traffic.
inline double fixed_work(long rounds) {
  volatile double x = 1.0;
  for (long i = 0; i < rounds; ++i) x = x * 1.0000001 + 1e-9;
  return x;
}

// Steps through a random cycle over a 64 MB table: a cache miss at every step, as the reads of a
// large book mostly are.
struct PointerChase {
  std::vector<std::uint32_t> next;
  volatile std::uint32_t at = 0;  // where the chase stands: read and written, so it is not optimised out
  PointerChase() : next(std::size_t{1} << 24) {
    std::vector<std::uint32_t> order(next.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::uint64_t r = 88172645463325252ULL;
    for (std::size_t i = order.size() - 1; i > 0; --i) {
      r ^= r << 13, r ^= r >> 7, r ^= r << 17;
      std::swap(order[i], order[r % (i + 1)]);
    }
    for (std::size_t i = 0; i < order.size(); ++i) next[order[i]] = order[(i + 1) % order.size()];
  }
  double operator()(long steps) {
    std::uint32_t p = at;
    for (long i = 0; i < steps; ++i) p = next[p];
    at = p;
    return p;
  }
};

// Rounds of `work` (called with a count) taking about `us` microseconds on this machine now, from
// the median of a few probes of `probe` rounds.
template <class Work>
long rounds_for(Work&& work, double us, long probe) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> d;
  for (int i = 0; i < 21; ++i) {
    const auto t0 = Clock::now();
    work(probe);
    d.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(d.begin(), d.end());
  return std::max(1L, static_cast<long>(static_cast<double>(probe) * us / d[d.size() / 2]));
}

// Times `work(rounds)` `times` times: nanoseconds each.
template <class Work>
std::vector<double> timed(Work&& work, long rounds, std::size_t times) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> out;
  out.reserve(times);
  for (std::size_t i = 0; i < times; ++i) {
    const auto t0 = Clock::now();
    work(rounds);
    out.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
  }
  return out;
}

}  // namespace fgbench
