// The accounting queries on big books: cached rate and fee look-ups with 20,000 instruments, one
// blocking rate query through the simulated front (one native request per call, counted at the
// front) beside the bare request road, and the frozen margin, fees and volumes with 100 working
// orders among 100 or 10,000 finished ones. Each figure has its yardstick in the same run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "core/settings.hpp"
#include "frame/presets.hpp"
#include "platform/channels/owner_chan.hpp"
#include "platform/ctp/ctp_settings.hpp"
#include "platform/simfront/sim_front.hpp"
#include "trader/accounting/accounting.hpp"
#include "trader/accounting/rate_rules.hpp"
#include "trader/session/trader_gateway.hpp"
#include "accounting_desk.hpp"
#include "source_settings.hpp"

namespace fs = std::filesystem;
namespace bk = fg::books;
using fg::Record;
using fg::Value;

namespace {

const bool kSettingsPath = fgtest::use_source_settings();

// An accounting component over books of its own; nothing is ever sent.
struct Desk : fgtest::AccountingDesk {
  // Builds `count` instruments named "x0" upward, then `finished` orders with status "0" followed
  // by `working` orders with status "3". The instrument with index n is on DCE when n is odd and
  // on SHFE when it is even. It is marked OptionsType "1" when n % 3 == 0. For example, n = 9999
  // gives a SHFE option and n = 10001 gives a DCE non-option.
  explicit Desk(int count, int finished, int working) {
    for (int n = 0; n < count; ++n) {
      const std::string id = "x" + std::to_string(n);
      Record r{{"InstrumentID", Value(id)}, {"ExchangeID", Value(n % 2 ? "DCE" : "SHFE")},
               {"VolumeMultiple", Value(10)}, {"OptionsType", Value(n % 3 == 0 ? "1" : "")},
               {"LongMarginRatio", Value(0.1)}, {"ShortMarginRatio", Value(0.1)}};
      // Every instrument carries these twelve rate fields, each at 0.0001, beside its 0.1 long and
      // short margin ratios.
      for (const char* k : {"LongMarginRatioByMoney", "ShortMarginRatioByMoney", "LongMarginRatioByVolume",
                            "ShortMarginRatioByVolume", "OpenRatioByMoney", "OpenRatioByVolume", "CloseRatioByMoney",
                            "CloseRatioByVolume", "CloseTodayRatioByMoney", "CloseTodayRatioByVolume",
                            "StrikeRatioByMoney", "StrikeRatioByVolume"})
        r.set(Value(k), Value(0.0001));
      instruments.instruments.set(Value(id), Value(std::move(r)));
    }
    // Each order's id is "o" followed by the order book's size at the moment it is stored.
    auto add = [&](int n, const char* status) {
      // 1 + 3 * (n % 50) is never divisible by 3, so every order lands on a non-option. The ids
      // run from x1 to x148, so `count` must be at least 149. For example, n = 7 gives x22.
      // Direction follows the parity of n, and CombOffsetFlag is "1" for every fourth n.
      const std::string id = "x" + std::to_string(1 + 3 * (n % 50));  // futures
      fg::books::store_order(orders, order_index, "o" + std::to_string(orders.size()),
                             Record{{"InstrumentID", Value(id)}, {"ExchangeID", Value("DCE")},
                                    {"OrderStatus", Value(status)}, {"Direction", Value(n % 2 ? "0" : "1")},
                                    {"CombOffsetFlag", Value(n % 4 ? "0" : "1")}, {"LimitPrice", Value(3000.0)},
                                    {"VolumeTotal", Value(2)}});
    };
    // Both loops restart n at 0, so working orders reuse the instruments of the first finished
    // ones. With 100 working orders, n % 50 cycles twice, so each of the 50 instruments holds two
    // working orders.
    for (int n = 0; n < finished; ++n) add(n, "0");
    for (int n = 0; n < working; ++n) add(n, "3");
  }
};

Desk& rates_desk() {
  // This desk is built once, on first use, and shared by all four cached-lookup benchmarks. It has
  // 20,000 instruments and no orders, so only the size of the instrument book matters.
  static Desk d(20000, 0, 0);
  return d;
}

void BM_CachedSymbolMarginRate(benchmark::State& st) {
  Desk& d = rates_desk();
  // x10001 is odd and 10001 % 3 == 2, so the margin and commission lookups run on a DCE
  // non-option.
  const Value id("x10001"), block(true);
  for (auto _ : st) benchmark::DoNotOptimize(d.acc.get_symbol_marginrate(id, block));
}
void BM_CachedSymbolCommission(benchmark::State& st) {
  Desk& d = rates_desk();
  const Value id("x10001"), block(true);
  for (auto _ : st) benchmark::DoNotOptimize(d.acc.get_symbol_commission(id, block));
}
void BM_CachedOptionCommission(benchmark::State& st) {
  Desk& d = rates_desk();
  // 9999 % 3 == 0, so this lookup runs on an instrument marked OptionsType "1".
  const Value id("x9999"), block(true);
  for (auto _ : st) benchmark::DoNotOptimize(d.acc.get_option_commission(id, block));
}
// Yardstick: the least a cached look-up does, one locked find and a six-key record built from it.
void BM_Yardstick_FindAndBuildSixKeys(benchmark::State& st) {
  Desk& d = rates_desk();
  const Value id("x10001");
  // The loop reads indices 0 to 5, so the SymbolMargin key list must hold at least six keys. Each
  // key must also be present in the record, because `at` is used for every read.
  const auto& keys = bk::rate_result_keys(bk::RateQuery::SymbolMargin);
  for (auto _ : st) {
    // Takes the same desk mutex for each iteration, so the yardstick pays the lock cost that a
    // cached lookup pays.
    std::lock_guard lk(d.mu);
    const Record& r = d.instruments.instruments.at(id).as_map();
    Record out;
    for (size_t i = 0; i < 4; ++i) out.append_new(Value(keys[i]), r.at(Value(keys[i])));
    out.append_new(Value(keys[4]), r.at(Value(keys[4])));
    out.append_new(Value(keys[5]), r.at(Value(keys[5])));
    benchmark::DoNotOptimize(out);
  }
}

template <int kFinished>
void BM_FrozenMargin(benchmark::State& st) {
  // Each template instantiation has its own static desk, built once with 200 instruments,
  // `kFinished` finished orders and 100 working ones. Only the number of finished orders differs
  // between the two figures.
  static Desk d(200, kFinished, 100);
  for (auto _ : st) benchmark::DoNotOptimize(d.acc.get_frozen_margin(Value(""), Value(false)));
}
template <int kFinished>
void BM_FrozenCommission(benchmark::State& st) {
  static Desk d(200, kFinished, 100);
  for (auto _ : st) benchmark::DoNotOptimize(d.acc.get_frozen_commission(Value(""), Value(false)));
}
template <int kFinished>
void BM_FrozenPos(benchmark::State& st) {
  static Desk d(200, kFinished, 100);
  // x4 = 1 + 3 * 1, so it is hit by the working orders with n = 1 and n = 51. Both have Direction
  // "0" and CombOffsetFlag "0".
  for (auto _ : st) benchmark::DoNotOptimize(d.acc.get_frozen_pos(Value("x4")));
}
// Yardstick: copying the 100 working orders once.
void BM_Yardstick_Copy100Orders(benchmark::State& st) {
  // This desk has no finished orders, so the loop copies exactly the 100 working orders.
  static Desk d(200, 0, 100);
  for (auto _ : st) {
    std::vector<Record> copies;
    copies.reserve(100);
    for (const auto& [k, v] : d.orders) copies.push_back(v.as_map());
    benchmark::DoNotOptimize(copies);
  }
}

// ---- one blocking query through the simulated front

struct Live {
  // The API settings are written before the front and gateway exist, so the gateway starts with
  // the 100 ms reconnect.
  Live() {
    CtpApiSettings s = ctp_api_settings();
    s.reconnect_ms = 100;
    ctp_set_api_settings(s);
    fgsim::SimWorld w = fgsim::load_world_file(FG_SOURCE_DIR "/data/simworld.json");
    w.qry_freq = 1000000;  // the query gate open: the figure is the round trip itself
    w.ftd_pkg_freq = 1000000;
    fgsim::SimFrontOptions so;
    // With tick_ms at 0, the front is set up with no tick period.
    so.tick_ms = 0;
    front = std::make_unique<fgsim::SimFront>(w, so);
    front->start();
    // The folder name carries the process id so that concurrent runs do not share flow files. The
    // destructor removes the folder.
    folder = fs::temp_directory_path() / ("fg_bench_acc_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    fg::TraderGatewayArgs a;
    a.BrokerID = w.broker_id;
    a.UserID = w.investor_id;
    // Uses the first password in the world's map, so the map must not be empty.
    a.Password = w.passwords.begin()->second;
    a.AppID = w.app_id;
    a.AuthCode = w.auth_code;
    a.TradeFrontAddr = front->trade_address();
    a.flowfile = folder.string();
    // Session and query limits are set high so throttling does not shape the query timings. Order
    // entry is held at 6.
    a.FTDmaxsize = std::make_shared<fg::RateTable>(std::initializer_list<std::pair<std::string, int64_t>>{
        {"Session", 1000000}, {"ReqQry", 1000000}, {"OrderInsert", 6}, {"OrderAction", 6}});
    a.Notify = {{"ans_queue", fg::owner_chan(ans)}};
    // Replaces the exit hook with a no-op, so the gateway cannot end the benchmark process.
    a.policy.exit_process = [](int) {};
    t = fg::TraderGateway::create(std::move(a));
    // Waits up to 60 s for the first notice on the answer channel before any benchmark runs.
    ans->try_get_for(std::chrono::seconds(60));
  }
  ~Live() {
    // The gateway is closed before the front it talks to is stopped, and the folder is removed
    // last.
    t->close();
    front->stop();
    fs::remove_all(folder);
  }
  // Under the gateway's data lock, this erases every margin-rate key from the instrument's record,
  // so the next margin lookup finds none of them. It throws if the id is absent.
  void uncache(const char* id) {
    std::lock_guard lk(t->data_lock());
    Record& r = t->instrument_book().instruments.at(Value(id)).as_map();
    for (const std::string& k : bk::rate_keys(bk::RateKind::Margin)) r.erase(Value(k));
  }
  std::unique_ptr<fgsim::SimFront> front;
  fs::path folder;
  std::shared_ptr<fg::ThreadChan> ans = std::make_shared<fg::ThreadChan>();
  std::unique_ptr<fg::TraderGateway> t;
};

Live& live() {
  // Built on the first call, which happens before a benchmark's timed loop, so connecting is never
  // timed.
  static Live l;
  return l;
}

void BM_BlockingMarginQuery(benchmark::State& st) {
  Live& l = live();
  // Counts are reset at the start of each repetition, so the ratio covers only this repetition.
  // With 200 iterations and 200 requests received at the front, the ratio is 1.0.
  l.front->reset_counts();
  std::int64_t calls = 0;
  for (auto _ : st) {
    // Clearing the cached rates is kept outside the timed region.
    st.PauseTiming();
    l.uncache("rb2705");
    st.ResumeTiming();
    benchmark::DoNotOptimize(l.t->accounting().get_symbol_marginrate(Value("rb2705"), Value(true)));
    ++calls;
  }
  st.counters["requests_per_call"] = double(l.front->received("ReqQryInstrumentMarginRate")) / double(calls);
}
// Yardstick: the bare request road of the same query (sendreq, outcome, answer).
void BM_Yardstick_BareMarginRequest(benchmark::State& st) {
  Live& l = live();
  for (auto _ : st) {
    st.PauseTiming();
    l.uncache("rb2705");
    st.ResumeTiming();
    // Runs the same request as the accounting query, then waits for its outcome and then its
    // answer, with a 5 s limit on the answer.
    auto ref = l.t->sendreq("ReqQryInstrumentMarginRate", Record{{"InstrumentID", "rb2705"}, {"wait_return", true}});
    benchmark::DoNotOptimize(l.t->wait_outcome(ref));
    benchmark::DoNotOptimize(l.t->wait_answer(ref, std::chrono::seconds(5)));
  }
}

}  // namespace

// Each figure runs five repetitions, and only their aggregates are reported.
BENCHMARK(BM_CachedSymbolMarginRate)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_CachedSymbolCommission)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_CachedOptionCommission)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_Yardstick_FindAndBuildSixKeys)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_FrozenMargin<100>)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_FrozenMargin<10000>)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_FrozenCommission<100>)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_FrozenCommission<10000>)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_FrozenPos<100>)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_FrozenPos<10000>)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_Yardstick_Copy100Orders)->Repetitions(5)->ReportAggregatesOnly();
// The work happens on the gateway's and front's threads, so wall time is used. Iterations are
// fixed at 200 so the requests-per-call ratio has a known divisor.
BENCHMARK(BM_BlockingMarginQuery)->Repetitions(5)->ReportAggregatesOnly()->UseRealTime()->Iterations(200);
BENCHMARK(BM_Yardstick_BareMarginRequest)->Repetitions(5)->ReportAggregatesOnly()->UseRealTime()->Iterations(200);
