// The fee of a fill on a long day: get_trade_commission(InstrumentID, TradeID) of a newly booked
// trade of one DCE instrument whose day already holds 1,000, 10,000 or 100,000 trades (opens and
// closes of both sides; 100 instruments of six exchanges beside it), rates cached.
//
//   BM_FillFee   per fill the time of the fee of the new trade: median and 99th percentile of
//                closes (fee_close_p50_ns, ...) and opens; then the one-off cost of a trade that
//                sorts before the last 100 of its side (fee_early_p50_ns). Yardstick of the same
//                run: trade_commission_by_walk of the same trades (walk_close_p50_ns), the walk
//                over the instrument's trades and the replays a fill's fee took before.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "trader/accounting/accounting.hpp"
#include "trader/common/book_index.hpp"
#include "accounting_desk.hpp"

using Clock = std::chrono::steady_clock;
using fg::Record;
using fg::Value;

namespace {

const char* const kExchanges[] = {"DCE", "SHFE", "INE", "CZCE", "CFFEX", "GFEX"};

struct Day : fgtest::AccountingDesk {
  explicit Day(int trades) {
    for (int n = 0; n < 100; ++n) {
      const std::string id = "x" + std::to_string(n);
      Record r{{"InstrumentID", Value(id)}, {"ExchangeID", Value(kExchanges[n % 6])}, {"VolumeMultiple", Value(10)},
               {"OptionsType", Value("0")}};
      const char* keys[] = {"OpenRatioByMoney", "OpenRatioByVolume", "CloseRatioByMoney", "CloseRatioByVolume",
                            "CloseTodayRatioByMoney", "CloseTodayRatioByVolume"};
      for (int k = 0; k < 6; ++k) r.set(Value(keys[k]), Value(k % 2 ? 1.0 + k : 0.0001 * (k + 1)));
      instruments.instruments.set(Value(id), Value(std::move(r)));
    }
    // The measured instrument's day, and a tenth as many trades of the others between them.
    for (int n = 0; n < trades; ++n) {
      book("x0", n % 4 == 1 || n % 4 == 3 ? "1" : "0", n % 4 < 2 ? "0" : "1");
      if (n % 10 == 0) book("x" + std::to_string(1 + n % 99), "0", "0");
    }
  }
  // Books a trade of `id` one second after the last one (or `second` when given); its TradeID.
  std::string book(const std::string& id, const char* dir, const char* flag, int second = -1) {
    const std::string tid = std::to_string(++seq);
    const int s = second < 0 ? ++clock : second;
    // Fourteen hours a day, days on from the 10th: the stamps rise with the clock.
    char time[16], date[16];
    std::snprintf(time, sizeof time, "%02d:%02d:%02d", 9 + s / 3600 % 14, s / 60 % 60, s % 60);
    std::snprintf(date, sizeof date, "202612%02d", 10 + s / (14 * 3600));
    const Record& ins = std::as_const(instruments.instruments).at(Value(id)).as_map();
    fg::books::store_trade(trades, trade_index, "E_S" + tid + "_" + tid,
                           Record{{"InstrumentID", Value(id)}, {"ExchangeID", ins.at(Value("ExchangeID"))},
                                  {"TradeID", Value(tid)}, {"OrderSysID", Value("S" + tid)},
                                  {"Direction", Value(dir)}, {"OffsetFlag", Value(flag)},
                                  {"Price", Value(3500.0 + seq % 7)}, {"Volume", Value(1 + seq % 3)},
                                  {"TradeDate", Value(date)}, {"TradeTime", Value(time)}});
    return tid;
  }
  int seq = 1000000, clock = 0;
};

double pct(std::vector<double> d, double q) {
  if (d.empty()) return 0.0;
  std::sort(d.begin(), d.end());
  return d[std::min(d.size() - 1, static_cast<std::size_t>(d.size() * q))];
}

template <class F>
double timed(F&& f) {
  const auto t0 = Clock::now();
  benchmark::DoNotOptimize(f());
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

void BM_FillFee(benchmark::State& state) {
  const int trades = static_cast<int>(state.range(0));
  Day d(trades);
  const Value id("x0"), block(true);
  std::vector<double> close, open, early, walk_close;
  for (auto _ : state) {
    for (int i = 0; i < 2000; ++i) {
      // A close of the long side (a sell close), then a buy open, each booked before its fee.
      const Value tc(d.book("x0", "1", "1"));
      close.push_back(timed([&] { return d.acc.get_trade_commission(id, tc, block); }));
      // The yardstick on every 40th close: it costs the instrument's whole day.
      if (i % 40 == 0) walk_close.push_back(timed([&] { return d.acc.trade_commission_by_walk(id, tc, block); }));
      const Value to(d.book("x0", "0", "0"));
      open.push_back(timed([&] { return d.acc.get_trade_commission(id, to, block); }));
    }
    for (int i = 0; i < 50; ++i) {
      // A close stamped before the last 100 trades of its side: those are summed again.
      const Value te(d.book("x0", "1", "1", d.clock - 200));
      early.push_back(timed([&] { return d.acc.get_trade_commission(id, te, block); }));
      ++d.clock;
    }
  }
  state.counters["trades"] = trades;
  state.counters["fee_close_p50_ns"] = pct(close, 0.5);
  state.counters["fee_close_p99_ns"] = pct(close, 0.99);
  state.counters["fee_open_p50_ns"] = pct(open, 0.5);
  state.counters["fee_early_p50_ns"] = pct(early, 0.5);
  state.counters["walk_close_p50_ns"] = pct(walk_close, 0.5);
  state.counters["walk_over_fee"] = pct(walk_close, 0.5) / std::max(1.0, pct(close, 0.5));
}
BENCHMARK(BM_FillFee)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
