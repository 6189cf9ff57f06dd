// The order side: the cancellation road and the order lookups and statistics on large books.
//
//   BM_CancelRoad/S   a "cancel_order" operation put on the trader's Reqqueue to the native
//                     ReqOrderAction call (in-process API, gate open, 10,000 resting orders in the
//                     book): median (p50_us) and 99th percentile (p99_us), and the whole round to the
//                     answer on Notify['ans_queue'] (round_p50_us). S=1: the road as it runs, with
//                     orders sent on their callers' threads when the road is idle; S=0, the
//                     yardstick of the same run: inline sends off. A cancel takes the order send
//                     thread either way (its caller's wait is bounded by the reply time-out, which
//                     a native call blocked on its thread would outlast), so the two read alike
//   BM_ThreadHop      yardstick: one item handed to another thread over a ThreadChan and its
//                     wake-up seen back (the least a road through the dispatcher's thread costs)
//   BM_OrderRisk/N    get_order_risk's statistics on 100,000 orders and 100,000 trades over 100
//                     instruments and an option chain: N=0 an instrument holding 1,000 orders and
//                     1,000 trades, N=1 an option pool (20 options, 20,000 of each), N=2 an
//                     instrument holding 20,000
//   BM_WholeBookWalk  yardstick: one pass over every order and trade testing the instrument, what
//                     a lookup without an index pays before it has done anything
//   BM_OrderOfTrade, BM_AliveOpenOrders   get_order_of_trade and get_symbol_order('', 'Alive', 'Open')
//   BM_NumberedAmongUnanswered/N  one order booked and the oldest unnumbered one numbered by its
//                     exchange (its OrderSysID arrives), N orders of the exchange waiting unnumbered
//                     (the day's rejected and unanswered ones): the order index's upkeep per order,
//                     which must not grow with N (N=100 is the yardstick of the same run)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "frame/presets.hpp"
#include "platform/channels/owner_chan.hpp"
#include "inproc_bench_support.hpp"
#include "trader/orders/order_lookups.hpp"
#include "trader/orders/order_risk.hpp"
#include "trader/session/trader_gateway.hpp"
#include "source_settings.hpp"

namespace fs = std::filesystem;
namespace bk = fg::books;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using fg::Record;
using fg::Value;

namespace {

const bool kSettingsPath = fgtest::use_source_settings();

// Texts joined by appending (GCC 12 warns falsely of overlapping copies on operator+ chains,
// its bug 105329).
template <class... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  (out.append(parts), ...);
  return out;
}

double pct(std::vector<double>& d, double q) {
  std::sort(d.begin(), d.end());
  return d[std::min(d.size() - 1, static_cast<size_t>(d.size() * q))] / 1000.0;
}

// ------------------------------------------------------------------ cancellation road

constexpr int kResting = 10000;

struct CancelBench {
  explicit CancelBench(bool inline_sends) {
    char tmpl[] = "/tmp/fgcancelXXXXXX";
    root = mkdtemp(tmpl);
    fg::InprocTraderApi::Options o = fgbench::unlimited_inproc_options();
    api = std::make_unique<fg::InprocTraderApi>(o);
    api->on_order_action = [this](const CThostFtdcInputOrderActionField&, int) {
      {
        std::lock_guard lk(mu);
        sent_at = Clock::now();
        ++sent;
      }
      cv.notify_all();
    };
    // The front is never connected: the probe is the policy's.
    fg::TraderGatewayArgs args = fgbench::unlimited_trader_args("tcp://127.0.0.1:1", root);
    args.Reqqueue = fg::owner_chan(req);
    args.Notify = {{"ans_queue", fg::owner_chan(ans)}};
    args.policy = fgtest::inproc_policy(*api);
    args.policy.inline_order_sends = inline_sends;
    trader = fg::TraderGateway::create(std::move(args));
    if (!fgtest::wait_ready(*ans)) throw std::runtime_error("trader not ready");
    while (ans->try_get_for(0ms)) {
    }
    std::lock_guard lk(trader->data_lock());
    fg::OrderBooks& b = trader->orders().books();
    for (int k = 1; k <= kResting; ++k) {
      const std::string oid = cat("1_5_", std::to_string(k));
      bk::store_order(b.orders, b.index, oid,
                      Record{{"order_id", oid}, {"InstrumentID", "rb2601"}, {"ExchangeID", "SHFE"},
                             {"OrderSysID", std::to_string(100000 + k)}, {"OrderStatus", "3"},
                             {"CombOffsetFlag", "0"}, {"Direction", "0"}, {"OrderMemo", ""},
                             {"VolumeTraded", 0}, {"VolumeTotalOriginal", 1}, {"LimitPrice", 3500.0}});
    }
  }
  ~CancelBench() {
    trader.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  std::string root;
  std::unique_ptr<fg::InprocTraderApi> api;
  std::shared_ptr<fg::ThreadChan> req = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> ans = std::make_shared<fg::ThreadChan>();
  std::unique_ptr<fg::TraderGateway> trader;
  std::mutex mu;
  std::condition_variable cv;
  Clock::time_point sent_at;
  uint64_t sent = 0;
};

void BM_CancelRoad(benchmark::State& state) {
  CancelBench b(state.range(0) != 0);
  std::vector<double> road_ns, round_ns;
  int64_t k = 0;
  for (auto _ : state) {
    ++k;
    Value item(Record{{"reqfuncname", "cancel_order"}, {"ReqID", k}, {"order_id", cat("1_5_", std::to_string(k))},
                      {"OrderMemo", ""}});
    uint64_t before;
    {
      std::lock_guard lk(b.mu);
      before = b.sent;
    }
    const auto t0 = Clock::now();
    b.req->put(std::move(item));
    Clock::time_point t1;
    {
      std::unique_lock lk(b.mu);
      if (!b.cv.wait_for(lk, 30s, [&] { return b.sent > before; })) {
        state.SkipWithError("not sent");
        break;
      }
      t1 = b.sent_at;
    }
    auto answer = b.ans->try_get_for(30s);
    const auto t2 = Clock::now();
    if (!answer) {
      state.SkipWithError("no answer");
      break;
    }
    road_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    round_ns.push_back(std::chrono::duration<double, std::nano>(t2 - t0).count());
  }
  if (!road_ns.empty()) {
    state.counters["p50_us"] = pct(road_ns, 0.50);
    state.counters["p99_us"] = pct(road_ns, 0.99);
    state.counters["round_p50_us"] = pct(round_ns, 0.50);
    state.counters["round_p99_us"] = pct(round_ns, 0.99);
  }
}
BENCHMARK(BM_CancelRoad)->Arg(0)->Arg(1)->Iterations(kResting)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ThreadHop(benchmark::State& state) {
  auto in = std::make_shared<fg::ThreadChan>();
  std::mutex mu;
  std::condition_variable cv;
  Clock::time_point seen;
  uint64_t count = 0;
  std::thread taker([&] {
    for (;;) {
      Value v = in->get();
      if (fg::is_exception_token(v)) return;
      {
        std::lock_guard lk(mu);
        seen = Clock::now();
        ++count;
      }
      cv.notify_all();
    }
  });
  std::vector<double> ns;
  for (auto _ : state) {
    uint64_t before;
    {
      std::lock_guard lk(mu);
      before = count;
    }
    const auto t0 = Clock::now();
    in->put(Value(Record{{"reqfuncname", "cancel_order"}, {"ReqID", 1}, {"order_id", "1_5_1"}, {"OrderMemo", ""}}));
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return count > before; });
    ns.push_back(std::chrono::duration<double, std::nano>(seen - t0).count());
  }
  in->put(fg::exception_token());
  taker.join();
  state.counters["p50_us"] = pct(ns, 0.50);
  state.counters["p99_us"] = pct(ns, 0.99);
}
BENCHMARK(BM_ThreadHop)->Iterations(kResting)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ------------------------------------------------------------------ large books

struct LargeBooks {
  LargeBooks() {
    std::mt19937 rng(7);
    auto add_instrument = [&](const std::string& id, const char* exchange, const char* options_type,
                              const char* underlying) {
      instruments.set(Value(id), Value(Record{{"InstrumentID", id}, {"ExchangeID", exchange},
                                              {"OptionsType", options_type}, {"UnderlyingInstrID", underlying}}));
    };
    std::vector<std::pair<std::string, int>> holdings;  // instrument, records of each book
    for (int k = 0; k < 60; ++k) {
      const std::string id = cat("f", std::to_string(2400 + k));
      add_instrument(id, "DCE", "0", "");
      holdings.emplace_back(id, 1000);
    }
    add_instrument("rb2405", "SHFE", "0", "");
    holdings.emplace_back("rb2405", 20000);
    add_instrument("m2405", "DCE", "0", "");
    for (int k = 0; k < 20; ++k) {
      const std::string id = cat("m2405-", k % 2 ? "P-" : "C-", std::to_string(3000 + 50 * (k / 2)));
      add_instrument(id, "DCE", k % 2 ? "2" : "1", "m2405");
      holdings.emplace_back(id, 1000);
    }
    for (int k = 0; k < 18; ++k) add_instrument(cat("idle", std::to_string(k)), "CZCE", "0", "");
    // Interleave the instruments' records as a trading day would.
    std::vector<std::string> sequence;
    for (const auto& [id, n] : holdings)
      for (int k = 0; k < n; ++k) sequence.push_back(id);
    std::shuffle(sequence.begin(), sequence.end(), rng);
    const char* statuses[] = {"0", "0", "0", "5", "5", "3", "1", "4", "2", "0"};
    for (std::size_t k = 0; k < sequence.size(); ++k) {
      const std::string oid = cat("1_9_", std::to_string(k));
      const std::string sys = std::to_string(1000000 + k);
      const char* status = statuses[rng() % 10];
      bk::store_order(orders, order_index, oid,
                      Record{{"order_id", oid}, {"InstrumentID", sequence[k]}, {"ExchangeID", "DCE"},
                             {"OrderSysID", sys}, {"OrderStatus", status}, {"CombOffsetFlag", rng() % 2 ? "0" : "1"},
                             {"Direction", rng() % 2 ? "0" : "1"}, {"OrderMemo", ""},
                             {"VolumeTraded", Value(static_cast<int64_t>(rng() % 3))},
                             {"VolumeTotalOriginal", Value(static_cast<int64_t>(1 + rng() % 3))},
                             {"LimitPrice", 3000.0 + static_cast<double>(rng() % 50)}});
      Record t{{"ExchangeID", "DCE"}, {"OrderSysID", sys}, {"TradeID", std::to_string(5000000 + k)},
               {"InstrumentID", sequence[k]}, {"Direction", rng() % 2 ? "0" : "1"}, {"Volume", 1},
               {"Price", 3000.0}};
      const std::string tid = cat("DCE_", sys, "_", std::to_string(5000000 + k));
      t.set(Value("trade_id"), Value(tid));
      bk::store_trade(trades, trade_index, tid, std::move(t));
      trade_ids.push_back(tid);
    }
  }
  bk::OrderTradeBooks books() { return {orders, order_index, trades, trade_index}; }

  Record instruments, orders, trades;
  bk::OrderIndex order_index;
  bk::TradeIndex trade_index;
  std::vector<std::string> trade_ids;
};

LargeBooks& large() {
  static LargeBooks b;
  return b;
}

template <class F>
void timed(benchmark::State& state, F&& f) {
  std::vector<double> ns;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(f());
    ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
  }
  state.counters["p50_us"] = pct(ns, 0.50);
  state.counters["p99_us"] = pct(ns, 0.99);
}

void BM_OrderRisk(benchmark::State& state) {
  LargeBooks& b = large();
  const char* ids[] = {"f2400", "m2405-P-3000", "rb2405"};
  const Value id(ids[state.range(0)]);
  Record r = bk::order_risk(b.books(), b.instruments, id);
  state.counters["orders"] = static_cast<double>(r.at(Value("order_count")).as_int());
  timed(state, [&] { return bk::order_risk(b.books(), b.instruments, id); });
}
BENCHMARK(BM_OrderRisk)->Arg(0)->Arg(1)->Arg(2)->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_WholeBookWalk(benchmark::State& state) {
  LargeBooks& b = large();
  const Value id("f2400");
  timed(state, [&] {
    std::size_t hits = 0;
    for (const auto& [k, v] : b.orders)
      if (v.as_map().at(Value("InstrumentID")).as_str().find(id.as_str()) != std::string::npos) ++hits;
    for (const auto& [k, v] : b.trades)
      if (v.as_map().at(Value("InstrumentID")) == id) ++hits;
    return hits;
  });
}
BENCHMARK(BM_WholeBookWalk)->Iterations(50)->Unit(benchmark::kMicrosecond);

void BM_OrderOfTrade(benchmark::State& state) {
  LargeBooks& b = large();
  std::size_t k = 0;
  timed(state, [&] { return bk::order_of_trade(b.books(), Value(b.trade_ids[(k += 7919) % b.trade_ids.size()])); });
}
BENCHMARK(BM_OrderOfTrade)->Iterations(10000)->Unit(benchmark::kMicrosecond);

void BM_AliveOpenOrders(benchmark::State& state) {
  LargeBooks& b = large();
  state.counters["orders"] = static_cast<double>(
      bk::symbol_orders(b.books(), Value(""), Value("Alive"), Value("Open"), Value(""), Value("")).size());
  timed(state, [&] { return bk::symbol_orders(b.books(), Value(""), Value("Alive"), Value("Open"), Value(""), Value("")); });
}
BENCHMARK(BM_AliveOpenOrders)->Iterations(100)->Unit(benchmark::kMicrosecond);

void BM_NumberedAmongUnanswered(benchmark::State& state) {
  const int waiting = static_cast<int>(state.range(0));
  Record book;
  bk::OrderIndex index;
  auto order = [](int k, const std::string& sys) {
    Record r;
    r.set(Value("order_id"), Value("o" + std::to_string(k)));
    r.set(Value("InstrumentID"), Value("rb2405"));
    r.set(Value("ExchangeID"), Value("SHFE"));
    r.set(Value("OrderSysID"), Value(sys));
    r.set(Value("OrderStatus"), Value(sys.empty() ? "a" : "3"));
    return r;
  };
  int next = 0, oldest = 0;
  for (; next < waiting; ++next) bk::store_order(book, index, "o" + std::to_string(next), order(next, ""));
  for (auto _ : state) {
    bk::store_order(book, index, "o" + std::to_string(next), order(next, ""));
    ++next;
    bk::store_order(book, index, "o" + std::to_string(oldest), order(oldest, " " + std::to_string(oldest)));
    ++oldest;
  }
  state.counters["waiting_unnumbered"] =
      static_cast<double>(bk::positions_of(index.by_link, "SHFE\x1f").size());
}
BENCHMARK(BM_NumberedAmongUnanswered)->Arg(100)->Arg(100000)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace
