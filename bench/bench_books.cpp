// The books of the live trader on a big account: the initialisation from construction to the
// ready signal against a simulated front holding 20,000 instruments and 5,000 orders with their
// trades (first start: instruments queried; second start: instruments from the cache file), and
// the cost of one order-return snapshot (frame rebuilt from the order book, order.csv written).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/settings.hpp"
#include "core/table.hpp"
#include "frame/presets.hpp"
#include "frame/record_dicts.hpp"
#include "platform/channels/owner_chan.hpp"
#include "platform/ctp/ctp_settings.hpp"
#include "platform/simfront/sim_front.hpp"
#include "trader/accounting/account_rules.hpp"
#include "trader/accounting/rate_rules.hpp"
#include "trader/frames/snapshot_files.hpp"
#include "trader/orders/order_rules.hpp"
#include "trader/positions/depth_rules.hpp"
#include "trader/positions/position_rules.hpp"
#include "trader/common/books.hpp"
#include "trader/common/instruments.hpp"
#include "trader/trades/trade_rules.hpp"
#include "trader/session/trader_gateway.hpp"
#include "source_settings.hpp"

namespace fs = std::filesystem;
namespace bk = fg::books;
using fg::Record;
using fg::Value;

namespace {

constexpr int kInstruments = 20000;
constexpr int kOrders = 5000;

const bool kSettingsPath = fgtest::use_source_settings();

fs::path temp_folder(const std::string& name) {
  fs::path p = fs::temp_directory_path() / ("fg_bench_books_" + std::to_string(::getpid()) + "_" + name);
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

fgsim::SimWorld big_world() {
  fgsim::SimWorld w = fgsim::load_world_file(FG_SOURCE_DIR "/data/simworld.json");
  fgsim::grow_world(w, kInstruments, kOrders);
  // High per-second limits: the figures measure the books, not the front's query rate.
  w.qry_freq = 100000;
  w.ftd_pkg_freq = 100000;
  return w;
}

std::shared_ptr<fg::RateTable> fast_gate() {
  return std::make_shared<fg::RateTable>(std::initializer_list<std::pair<std::string, int64_t>>{
      {"Session", 100000}, {"ReqQry", 100000}, {"OrderInsert", 6}, {"OrderAction", 6}, {"order_exe", 10},
      {"ex_order_exe", 10}});
}

// The order and trade books as the dispatcher leaves them after the first initialisation.
struct Books {
  Record orders, trades;
};

Books books_of(const fgsim::SimWorld& w) {
  Books b;
  for (const auto& t : w.trades) {
    Record r = fg::ctp_record_dict(&t, CThostFtdcTradeField::record_info());
    bk::normalise_trade_type(r);
    const std::string id = bk::trade_id_of(r);
    r.set(Value("trade_id"), Value(id));
    r.set(Value("FrontID_SessionID"), Value("1_1"));
    bk::store_or_merge(b.trades, id, std::move(r));
  }
  for (const auto& o : w.orders) {
    Record r = fg::ctp_record_dict(&o, CThostFtdcOrderField::record_info());
    const std::string id = bk::order_id_of(r);
    r.set(Value("order_id"), Value(id));
    Record& stored = bk::store_or_merge(b.orders, id, std::move(r));
    bk::link_order_trades(stored, b.trades);
  }
  return b;
}

// One order-return snapshot: the frame from the whole order book (under data_lock in the trader)
// and order.csv without trades_list (written after the lock).
void BM_OrderReturnSnapshot(benchmark::State& state) {
  const Books b = books_of(big_world());
  const fs::path dir = temp_folder("snapshot");
  const std::string path = (dir / "order.csv").string();
  for (auto _ : state) {
    fg::Table frame = bk::orders_frame(b.orders);
    bk::snapshot_files().write_now(path, frame.drop({"trades_list"}), {});
  }
  state.counters["orders"] = static_cast<double>(b.orders.size());
  state.counters["bytes"] = static_cast<double>(fs::file_size(path));
  fs::remove_all(dir);
}
BENCHMARK(BM_OrderReturnSnapshot)->Unit(benchmark::kMillisecond);

// The parts of it: the frame build alone and the CSV text alone.
void BM_OrderFrameBuild(benchmark::State& state) {
  const Books b = books_of(big_world());
  for (auto _ : state) benchmark::DoNotOptimize(bk::orders_frame(b.orders));
}
BENCHMARK(BM_OrderFrameBuild)->Unit(benchmark::kMillisecond);

void BM_TradeReturnSnapshot(benchmark::State& state) {
  const Books b = books_of(big_world());
  const fs::path dir = temp_folder("trades");
  const std::string path = (dir / "trade.csv").string();
  for (auto _ : state) bk::snapshot_files().write_now(path, bk::trades_frame(b.trades, true), {});
  state.counters["trades"] = static_cast<double>(b.trades.size());
  fs::remove_all(dir);
}
BENCHMARK(BM_TradeReturnSnapshot)->Unit(benchmark::kMillisecond);

// Construction to the ready signal. `cached`: a fresh ProductProperty.csv is in the log folder,
// so the instruments are not queried.
void BM_Initialisation(benchmark::State& state) {
  const bool cached = state.range(0) != 0;
  CtpApiSettings s = ctp_api_settings();
  s.reconnect_ms = 100;
  ctp_set_api_settings(s);
  fgsim::SimFrontOptions so;
  so.tick_ms = 0;
  so.heartbeat_timeout_ms = 600000;
  fgsim::SimFront front(big_world(), so);
  front.start();
  const fgsim::SimWorld w = front.world();
  size_t instruments = 0, orders = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = temp_folder(std::string(cached ? "cached" : "query") + std::to_string(round++));
    if (cached) {
      // A first trader fills the cache file of this folder.
      auto ans = std::make_shared<fg::ThreadChan>();
      fg::TraderGatewayArgs a;
      a.BrokerID = w.broker_id;
      a.UserID = w.investor_id;
      a.Password = w.passwords.begin()->second;
      a.AppID = w.app_id;
      a.AuthCode = w.auth_code;
      a.TradeFrontAddr = front.trade_address();
      a.flowfile = dir.string();
      a.Notify = {{"ans_queue", fg::owner_chan(ans)}};
      a.FTDmaxsize = fast_gate();
      auto t = fg::TraderGateway::create(std::move(a));
      ans->try_get_for(std::chrono::seconds(600));
      t->close();
    }
    auto ans = std::make_shared<fg::ThreadChan>();
    fg::TraderGatewayArgs a;
    a.BrokerID = w.broker_id;
    a.UserID = w.investor_id;
    a.Password = w.passwords.begin()->second;
    a.AppID = w.app_id;
    a.AuthCode = w.auth_code;
    a.TradeFrontAddr = front.trade_address();
    a.flowfile = dir.string();
    a.Notify = {{"ans_queue", fg::owner_chan(ans)}};
    a.FTDmaxsize = fast_gate();
    state.ResumeTiming();

    auto t = fg::TraderGateway::create(std::move(a));
    auto ready = ans->try_get_for(std::chrono::seconds(600));

    state.PauseTiming();
    if (!ready || !(*ready == Value(true))) state.SkipWithError("no ready signal");
    {
      std::lock_guard lk(t->data_lock());
      instruments = t->instrument_book().instruments.size();
      orders = t->orders().books().orders.size();
    }
    t->close();
    t.reset();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["instruments"] = static_cast<double>(instruments);
  state.counters["orders"] = static_cast<double>(orders);
  front.stop();
  ctp_set_api_settings(CtpApiSettings{});
}
BENCHMARK(BM_Initialisation)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
