// The order-return thread and the order snapshot, on a trader over the in-process API.
//
//   BM_OrderReturnRoad/N   an OnRtnOrder callback (a working order of the book changing status)
//                          to its order notice on Notify['rtn_queue'], N orders in the book: the
//                          callback's conversion, the hop to the order-return thread, the store,
//                          the snapshot token, the notice and the hop back; snapshots of the
//                          whole book run meanwhile, as they do live (p50_us, p99_us)
//   BM_OrderReturnHandle/N the order-return thread's handling of one such item on the calling
//                          thread: lock, store through the index, token, notice copy and push
//                          (p50_us, p99_us)
//   BM_ChanPingPong        yardstick of the road: an item to another thread and one back over
//                          two ThreadChans, the two hops the road cannot avoid
//   BM_StoreOnly/N         yardstick of the handling: the book write alone (store_order of the
//                          same return into the same book, no lock, no token, no notice)
//   BM_OrderSnapshot       order.csv of 10,000 orders of ~60 fields: how long data_lock is held
//                          to take the rows and to install the twin (take_us, install_us, p50 and
//                          max after one warm-up rebuild; goal: at most 2 ms), and the time
//                          until the renamed order.csv
//                          (total_ms); yardstick: the same CSV text written to a temporary file
//                          and renamed (io_ms)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.hpp"
#include "core/table.hpp"
#include "frame/record_dicts.hpp"
#include "inproc_bench_support.hpp"
#include "trader/frames/snapshot_files.hpp"
#include "trader/frames/snapshot_writer.hpp"
#include "trader/orders/order_rules.hpp"
#include "source_settings.hpp"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using fg::Record;
using fg::Value;

namespace {

const bool kSettingsPath = fgtest::use_source_settings();

double pct(std::vector<double> d, double q) {
  std::sort(d.begin(), d.end());
  return d.empty() ? 0.0 : d[std::min(d.size() - 1, static_cast<size_t>(d.size() * q))] / 1000.0;
}
double ns_of(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

// A working order of the front's session 1/5, reference `ref`.
CThostFtdcOrderField order_field(int ref, char status) {
  CThostFtdcOrderField f{};
  ctp_set_text(f.BrokerID, "9999");
  ctp_set_text(f.InvestorID, "100001");
  ctp_set_text(f.InstrumentID, "rb2705");
  ctp_set_text(f.ExchangeID, "SHFE");
  ctp_set_text(f.OrderRef, std::to_string(ref));
  ctp_set_text(f.OrderSysID, std::to_string(200000 + ref));
  ctp_set_text(f.CombOffsetFlag, "0");
  ctp_set_text(f.CombHedgeFlag, "1");
  ctp_set_text(f.InsertDate, "20261214");
  ctp_set_text(f.InsertTime, "09:30:00");
  ctp_set_text(f.StatusMsg, "未成交");
  ctp_set_text(f.OrderMemo, "bench");
  f.FrontID = 1;
  f.SessionID = 5;
  f.Direction = ref % 2 ? '0' : '1';
  f.LimitPrice = 3500.0 + ref % 50;
  f.VolumeTotalOriginal = 2;
  f.VolumeTotal = 2;
  f.OrderStatus = status;
  f.OrderPriceType = '2';
  f.TimeCondition = '3';
  f.VolumeCondition = '1';
  return f;
}

// The response item the callback intake makes of an order return.
Value return_item(const CThostFtdcOrderField& f) {
  return Value(Record{{"rsp", Value(fg::ctp_record_dict(&f, CThostFtdcOrderField::record_info()))},
                      {"pRspInfo", Value()},
                      {"nRequestID", Value()},
                      {"bIsLast", Value()},
                      {"reqfunc", "OnRtnOrder"},
                      {"kw", Value(Record{{"reqfunc", "OrderInsert"}, {"reqoper", "委托单回报"}})}});
}

// A trader whose book holds `n` working orders booked through their returns.
struct Booked {
  explicit Booked(int n) : t("ordret") {
    for (int k = 1; k <= n; ++k) {
      CThostFtdcOrderField f = order_field(k, '3');
      t.trader->OnRtnOrder(&f);
    }
    for (int i = 0; i < 60000; ++i) {
      {
        std::lock_guard lk(t.trader->data_lock());
        if (static_cast<int>(t.trader->orders().books().orders.size()) >= n) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(200ms);  // the snapshots those returns asked for
    t.drain();
  }
  fgbench::InprocTrader t;
};

void BM_OrderReturnRoad(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Booked b(n);
  std::vector<double> ns;
  int k = 0;
  for (auto _ : state) {
    const int ref = 1 + k % n;
    CThostFtdcOrderField f = order_field(ref, (k / n) % 2 ? '3' : '1');
    ++k;
    const auto t0 = Clock::now();
    b.t.trader->OnRtnOrder(&f);
    auto notice = b.t.rtn->try_get_for(30s);
    const auto t1 = Clock::now();
    if (!notice) {
      state.SkipWithError("no notice");
      break;
    }
    ns.push_back(ns_of(t1 - t0));
  }
  state.counters["p50_us"] = pct(ns, 0.50);
  state.counters["p99_us"] = pct(ns, 0.99);
}
BENCHMARK(BM_OrderReturnRoad)->Arg(100)->Arg(10000)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_OrderReturnHandle(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Booked b(n);
  fg::ThreadChan tokens;  // the trader's own snapshot thread stays idle
  std::vector<double> ns;
  int k = 0;
  for (auto _ : state) {
    // Made fresh, as the callback makes each item; the notice is taken at once, as an owner
    // does (a notice still held makes the next store copy the record first).
    Value item = return_item(order_field(1 + k % n, (k / n) % 2 ? '3' : '1'));
    ++k;
    const auto t0 = Clock::now();
    b.t.trader->orders().handle_return(std::move(item), tokens);
    const auto t1 = Clock::now();
    ns.push_back(ns_of(t1 - t0));
    while (b.t.rtn->try_get_for(0ns)) {
    }
    tokens.clear();
  }
  state.counters["p50_us"] = pct(ns, 0.50);
  state.counters["p99_us"] = pct(ns, 0.99);
}
BENCHMARK(BM_OrderReturnHandle)->Arg(100)->Arg(10000)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ChanPingPong(benchmark::State& state) {
  fg::ThreadChan there, back;
  std::thread echo([&] {
    for (;;) {
      Value v = there.get();
      if (fg::is_exception_token(v)) return;
      back.put(std::move(v));
    }
  });
  std::vector<double> ns;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    there.put(Value(Record{{"order", Value(Record{{"1_5_1", Value(1)}})}, {"return", Value(true)}}));
    back.get();
    ns.push_back(ns_of(Clock::now() - t0));
  }
  there.put(fg::exception_token());
  echo.join();
  state.counters["p50_us"] = pct(ns, 0.50);
  state.counters["p99_us"] = pct(ns, 0.99);
}
BENCHMARK(BM_ChanPingPong)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_StoreOnly(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Record book;
  fg::books::OrderIndex index;
  for (int k = 1; k <= n; ++k) {
    Record r = return_item(order_field(k, '3')).as_map().at(Value("rsp")).as_map();
    const std::string id = fg::books::order_id_of(r);
    r.set(Value("order_id"), Value(id));
    fg::books::store_order(book, index, id, std::move(r));
  }
  std::vector<Record> returns;
  for (int k = 0; k < 2 * n; ++k) returns.push_back(return_item(order_field(1 + k % n, k / n ? '3' : '1')).as_map().at(Value("rsp")).as_map());
  std::vector<double> ns;
  size_t k = 0;
  for (auto _ : state) {
    Record r = returns[k++ % returns.size()];
    const auto t0 = Clock::now();
    const std::string id = fg::books::order_id_of(r);
    r.set(Value("order_id"), Value(id));
    fg::books::store_order(book, index, id, std::move(r));
    ns.push_back(ns_of(Clock::now() - t0));
  }
  state.counters["p50_us"] = pct(ns, 0.50);
  state.counters["p99_us"] = pct(ns, 0.99);
}
BENCHMARK(BM_StoreOnly)->Arg(100)->Arg(10000)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_OrderSnapshot(benchmark::State& state) {
  Booked b(10000);
  fg::TraderGateway& t = *b.t.trader;
  const std::string folder = b.t.root + "/bench";
  std::filesystem::create_directories(folder);
  std::vector<std::string> failures;
  fg::SnapshotWriter w(fg::SnapshotBooks{&t.data_lock(), &t.orders().books().orders, &t.orders().books().frame,
                                         &t.trades().books().trades, &t.trades().books().frame,
                                         &t.positions().books().details, &t.positions().books().details_frame,
                                         &t.positions().books().combine_details, &t.positions().books().combine_frame},
                       folder, [&](const std::string& line, bool) { failures.push_back(line); });
  std::vector<double> take, install, total, io;
  w.write_orders();  // the first rebuild sizes the writer's row buffer; a live writer has done so
  for (auto _ : state) {
    const auto t0 = Clock::now();
    fg::SnapshotHold h = w.write_orders();
    total.push_back(ns_of(Clock::now() - t0));
    take.push_back(ns_of(h.take));
    install.push_back(ns_of(h.install));
    // Yardstick: the same file's text written and renamed, nothing built.
    state.PauseTiming();
    const std::string text = fg::Table::read_csv(w.order_path()).to_csv();
    const auto y0 = Clock::now();
    fg::books::replace_file(folder + "/yardstick.csv", text);
    io.push_back(ns_of(Clock::now() - y0));
    state.ResumeTiming();
  }
  if (!failures.empty()) state.SkipWithError(failures.front().c_str());
  state.counters["take_us_p50"] = pct(take, 0.5) ;
  state.counters["take_us_max"] = pct(take, 1.0);
  state.counters["install_us_p50"] = pct(install, 0.5);
  state.counters["install_us_max"] = pct(install, 1.0);
  state.counters["total_ms_p50"] = pct(total, 0.5) / 1000.0;
  state.counters["io_ms_p50"] = pct(io, 0.5) / 1000.0;
  state.counters["rows"] = static_cast<double>(t.orders().books().orders.size());
}
BENCHMARK(BM_OrderSnapshot)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
