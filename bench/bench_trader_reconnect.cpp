// Time to the ready signal of a trader whose front holds a day of orders and trades: the first
// initialisation (the yardstick: every book starts empty) against the re-initialisation after a
// reconnect, which answers every order again while the trade book is already full. The goal is a
// re-initialisation within 2x the first one at 20k orders and 20k trades; the smaller sizes show
// how the cost grows (linear when trades are found by order, quadratic when each order answer
// walks the whole trade book).
//
//   BM_Reconnect/<orders>   counters first_s, reconnect_s, ratio (goal <= 2)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "frame/presets.hpp"
#include "platform/channels/owner_chan.hpp"
#include "inproc_bench_support.hpp"
#include "trader/session/trader_gateway.hpp"
#include "source_settings.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const bool kSettingsPath = fgtest::use_source_settings();

// A front's day: `count` filled orders of this session, each with one trade.
void script_day(fg::InprocTraderApi::Options& o, int count) {
  o.orders.resize(static_cast<std::size_t>(count));
  o.trades.resize(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    char sys[32], ref[16], tid[32], tm[16];
    std::snprintf(sys, sizeof sys, "%12d", 100000 + i);
    std::snprintf(ref, sizeof ref, "%d", 100 + i);
    std::snprintf(tid, sizeof tid, "%12d", 500000 + i);
    std::snprintf(tm, sizeof tm, "%02d:%02d:%02d", 9 + i / 3600 % 6, i / 60 % 60, i % 60);
    CThostFtdcOrderField& ord = o.orders[static_cast<std::size_t>(i)];
    ord = {};
    ctp_set_text(ord.BrokerID, "9999");
    ctp_set_text(ord.InvestorID, "100001");
    ctp_set_text(ord.InstrumentID, "rb2601");
    ctp_set_text(ord.ExchangeID, "SHFE");
    ctp_set_text(ord.OrderRef, ref);
    ctp_set_text(ord.OrderSysID, sys);
    ctp_set_text(ord.InsertDate, "20261214");
    ctp_set_text(ord.InsertTime, tm);
    ord.FrontID = o.front_id;
    ord.SessionID = o.session_id;
    ord.Direction = '0';
    ord.CombOffsetFlag[0] = '0';
    ord.CombHedgeFlag[0] = '1';
    ord.LimitPrice = 3500;
    ord.VolumeTotalOriginal = 1;
    ord.VolumeTraded = 1;
    ord.OrderStatus = '0';
    CThostFtdcTradeField& tr = o.trades[static_cast<std::size_t>(i)];
    tr = {};
    ctp_set_text(tr.BrokerID, "9999");
    ctp_set_text(tr.InvestorID, "100001");
    ctp_set_text(tr.InstrumentID, "rb2601");
    ctp_set_text(tr.ExchangeID, "SHFE");
    ctp_set_text(tr.OrderRef, ref);
    ctp_set_text(tr.OrderSysID, sys);
    ctp_set_text(tr.TradeID, tid);
    ctp_set_text(tr.TradeDate, "20261214");
    ctp_set_text(tr.TradeTime, tm);
    tr.Direction = '0';
    tr.OffsetFlag = '0';
    tr.HedgeFlag = '1';
    tr.TradeType = '0';
    tr.Volume = 1;
    tr.Price = 3500;
  }
}

void BM_Reconnect(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    char tmpl[] = "/tmp/fgreconnXXXXXX";
    const std::string root = mkdtemp(tmpl);

    fg::InprocTraderApi::Options o = fgbench::unlimited_inproc_options();
    o.connect_on_init = false;
    script_day(o, count);
    fg::InprocTraderApi api(o);
    auto ans = std::make_shared<fg::ThreadChan>();
    auto rtn = std::make_shared<fg::ThreadChan>();
    // The front is never connected: the probe is the policy's.
    fg::TraderGatewayArgs args = fgbench::unlimited_trader_args("tcp://127.0.0.1:1", root);
    args.Notify = {{"ans_queue", fg::owner_chan(ans)}, {"rtn_queue", fg::owner_chan(rtn)}};
    args.policy = fgtest::inproc_policy(api);
    auto trader = fg::TraderGateway::create(std::move(args));
    auto ready = [&] {
      if (!fgtest::wait_ready(*ans, 600s)) throw std::runtime_error("trader not ready");
      while (rtn->try_get_for(0ms)) {
      }
    };
    const auto t0 = Clock::now();
    api.connect();
    ready();
    const double first = std::chrono::duration<double>(Clock::now() - t0).count();
    api.disconnect(0x1001);
    const auto t1 = Clock::now();
    api.connect();
    ready();
    const double again = std::chrono::duration<double>(Clock::now() - t1).count();
    state.SetIterationTime(again);
    state.counters["first_s"] = first;
    state.counters["reconnect_s"] = again;
    state.counters["ratio"] = again / first;
    std::printf("%d orders and trades: first initialisation %.3f s (yardstick), after a reconnect %.3f s, "
                "ratio %.2f (goal <= 2)\n",
                count, first, again, again / first);
    trader.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
}
BENCHMARK(BM_Reconnect)->Arg(1000)->Arg(4000)->Arg(20000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
