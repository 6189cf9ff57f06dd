// The long soak of the trader against the simulated front on 127.0.0.1: the front stopped and
// started 20 times and frozen 5 times with orders and queries in flight. Prints the worst time
// to report a loss beside the heartbeat time-out (the yardstick), the worst time to the ready
// signal, close(), threads, file descriptors and memory at the start and the end, and every
// problem found (none expected).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>

#include "frame/presets.hpp"
#include "trader_soak.hpp"

namespace {

void BM_TraderSoak(benchmark::State& state) {
  for (auto _ : state) {
    char tmpl[] = "/tmp/fgsoakXXXXXX";
    const std::string root = mkdtemp(tmpl);
    fgsoak::SoakOptions o;
    o.restarts = 20;
    o.freezes = 5;
    o.folder = root;
    o.world_file = FG_SOURCE_DIR "/data/simworld.json";
    o.settings_file = FG_SOURCE_DIR "/python/stratafold/settings.json";
  o.settings_file = FG_SOURCE_DIR "/python/stratafold/settings.json";
    const fgsoak::SoakReport r = fgsoak::run_soak(o);
    std::printf("soak: worst loss report %.3f s (heartbeat time-out %.3f s), worst ready %.3f s, close %.3f s\n",
                r.worst_loss_report_s, o.heartbeat_timeout_ms / 1000.0, r.worst_ready_s, r.close_s);
    std::printf("soak: threads %ld -> %ld, fds %ld -> %ld, rss %ld -> %ld KiB, problems %zu\n", r.threads_first,
                r.threads_last, r.fds_first, r.fds_last, r.rss_kib_first, r.rss_kib_last, r.problems.size());
    std::printf("soak: %zu orders at the front, %zu marked as never having reached it\n", r.front_orders,
                r.lost_orders);
    for (const auto& p : r.problems) std::printf("soak problem: %s\n", p.c_str());
    state.counters["worst_loss_s"] = r.worst_loss_report_s;
    state.counters["worst_ready_s"] = r.worst_ready_s;
    state.counters["close_s"] = r.close_s;
    state.counters["problems"] = static_cast<double>(r.problems.size());
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
}
BENCHMARK(BM_TraderSoak)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
