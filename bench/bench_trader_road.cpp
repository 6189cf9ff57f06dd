// The order road of the live trader: from an operation request put on the owner's Reqqueue to
// the native ReqOrderInsert call, on the in-process trading API, with limits no burst reaches
// (the rate gate's waiting excluded; its checks included).
//
//   BM_OrderRoad/S            one request at a time: latency as median (p50_us) and 99th
//                             percentile (p99_us) of put -> native call, plus the whole round
//                             to the answer on Notify['ans_queue'] (round_p50_us); split into
//                             the hand-over to the operation thread (hop_p50_us, hop_p99_us)
//                             and the road from there to the native call (build_p50_us,
//                             build_p99_us)
//   BM_OrderRoadThroughput/B/S  a burst of B requests in flight: orders per second
//
// S=1 is the road as it runs: an order reaching an idle road with the gate open is sent by the
// thread that made it. S=0 is the yardstick measured in the same run: every order handed to the
// order send thread (the trader built with inline_order_sends off).
//
// The operation is the road itself (sendreq with wait_return, then the order road's reply), run
// by the benchmark's own operation thread in place of the trader's dispatcher (one thread hop,
// as there); the pre-trade checks of order entry are not part of what is measured here.
//
//   BM_OrderEntryRoad/N/S   the whole order road with order entry: an "insert_order" request put
//                           on the trader's own Reqqueue, through its dispatcher and every check
//                           (self-trade guard on), to the native ReqOrderInsert; a limit open
//                           order on a held future, rates and quote cached, gate open, 10,000
//                           orders in the book of which N are working; S as for BM_OrderRoad
//                           (1: sends on the caller's thread when the road is idle, 0: every
//                           order through the send thread). p50_us / p99_us of put -> native
//                           call; then per stage, each measured on its own in the same run:
//                           checks_p50_us (the checks: insert_order entry to the native call less
//                           the request alone's sendreq to the native call, in the same round),
//                           sendreq_to_native_p50_us (sendreq called to the native call),
//                           and with S=0 sendreq_p50_us (building, numbering and queueing the
//                           request) and queued_p50_us (queued to the native call, the send
//                           thread's hop),
//                           direct_p50_us (insert_order called directly, entry to the native
//                           call) and hop_p50_us (full road less direct: the put and the
//                           dispatcher's operation step, on the putting thread when it is idle).
//                           With S=0 entry_to_queue_p50_us = checks + sendreq is the figure the
//                           5 us goal is about; with S=1 nothing is queued and direct_p50_us is
//                           entry to the native call. road_only_p50_us, the road without checks
//                           (sendreq + wait on the same trader), is the yardstick.
//                           look_*_us time each look-up alone; look_walk_frozen_*_us, the
//                           yardstick, the frozen figures by the full walk in the same run.
//                           The benchmark watches the native call spinning, so the next order
//                           follows at once (and, the dispatcher idle, runs on the putting thread).
//   BM_OrderEntryRoadIdle/N/I  the same (S=1) with each order put after a pause of 300 us (the
//                           trader's threads parked): p50_us / p99_us; beside them, in the same
//                           run and on the same trader, busy_p50_us / busy_p99_us, the same orders
//                           put back to back; direct_p50_us / direct_p99_us, insert_order called
//                           directly after the same pause (cold caches, no hand-off); and
//                           parked_hop_*_us, the yardstick, one ThreadChan hand-off to a parked
//                           consumer after the same pause. I=1 is the road as it runs (an order
//                           put while the dispatcher is idle runs on the putting thread); I=0 the
//                           previous road, every operation handed to the dispatcher's thread.
//                           With a third argument 1 the owner's pause is a spin on its own CPU
//                           instead of a sleep: the trader's threads park all the same, but the
//                           owner's caches stay its own (on a loaded machine a sleeping thread's
//                           CPU runs other work, and the order after it meets cold caches).
//   BM_OrderEntryBurst/N/B  B requests with every check in flight, N orders working: orders/s,
//                           and busiest_thread_us_per_order, the CPU time per order of the
//                           trader's busiest thread over the bursts (the operation dispatcher's,
//                           which bounds the rate; less noisy on a loaded machine than the rate);
//                           with the allocation counter preloaded (LD_PRELOAD=
//                           build/dev/bench/libfg_malloc_count.so) also allocs_per_order, the
//                           process's heap allocations per order over the timed bursts (the
//                           strategy's request and its answer included), and
//                           body_allocs_per_order, the value bodies taken from mimalloc beside
//                           them (which glibc's count does not see).
//   BM_OrderEntryRoadDuringSnapshots/M   the same road with 100 working orders, put -> native
//                           call (p50_us, p99_us): M=0 idle beside M=1 while order snapshots of
//                           the 10,000-order book run back to back on another thread (each takes
//                           data_lock to copy the rows and to install the twin); snapshots_done
//                           counts them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include "frame/presets.hpp"
#include "core/textforms.hpp"
#include "trader/common/book_index.hpp"
#include "platform/channels/owner_chan.hpp"
#include "inproc_bench_support.hpp"
#include "trader/session/trader_gateway.hpp"
#include "trader/frames/snapshot_writer.hpp"
#include "source_settings.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using fg::Record;
using fg::Value;

namespace {

const bool kSettingsPath = fgtest::use_source_settings();

// The road's operation: the order request straight to the order road, waiting for its reply.
Value road_operation(fg::TraderGateway& t, Record i) {
  i.set(Value("wait_return"), Value(true));
  fg::RequestRef ref = t.sendreq("ReqOrderInsert", std::move(i));
  auto reply = t.wait_order_reply(ref, 30s);
  return reply ? *reply : Value();
}

struct Bench {
  explicit Bench(bool inline_sends) {
    char tmpl[] = "/tmp/fgroadXXXXXX";
    root = mkdtemp(tmpl);

    fg::InprocTraderApi::Options o = fgbench::unlimited_inproc_options();
    api = std::make_unique<fg::InprocTraderApi>(o);
    api->on_order_insert = [this](const CThostFtdcInputOrderField&, int) {
      {
        std::lock_guard lk(mu);
        sent_at = Clock::now();
        ++sent;
      }
      cv.notify_all();
    };
    // The front is never connected: the probe is the policy's.
    fg::TraderGatewayArgs args = fgbench::unlimited_trader_args("tcp://127.0.0.1:1", root);
    args.Notify = {{"ans_queue", fg::owner_chan(ans)}};
    args.policy = fgtest::inproc_policy(*api);
    args.policy.inline_order_sends = inline_sends;
    trader = fg::TraderGateway::create(std::move(args));
    if (!fgtest::wait_ready(*ans)) throw std::runtime_error("trader not ready");
    while (ans->try_get_for(0ms)) {
    }
    operations = std::thread([this] {
      pthread_setname_np(pthread_self(), "bench_ops");  // found by name in a profile
      for (;;) {
        Value item = req->get();
        if (fg::is_exception_token(item)) return;
        {
          std::lock_guard lk(mu);
          taken_at = Clock::now();
        }
        const Value id = item.as_map().at(Value("ReqID"));
        Value reply = road_operation(*trader, item.as_map());
        ans->put(Value(Record{{id, std::move(reply)}, {"return", true}}));
      }
    });
  }
  ~Bench() {
    req->put(fg::exception_token());
    operations.join();
    trader.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  Record order(int64_t id) const {
    return Record{{"reqfuncname", "insert_order"}, {"ReqID", id},        {"InstrumentID", "rb2601"},
                  {"ExchangeID", "SHFE"},          {"Direction", "Buy"}, {"Offset", "Open"},
                  {"HedgeFlag", "1"},              {"Volume", 1},        {"LimitPrice", 3500.0},
                  {"advanced", Value()},           {"OrderMemo", "bench"}};
  }

  std::string root;
  std::unique_ptr<fg::InprocTraderApi> api;
  std::shared_ptr<fg::ThreadChan> req = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> ans = std::make_shared<fg::ThreadChan>();
  std::unique_ptr<fg::TraderGateway> trader;
  std::thread operations;
  std::mutex mu;
  std::condition_variable cv;
  Clock::time_point taken_at, sent_at;
  uint64_t sent = 0;
};

void BM_OrderRoad(benchmark::State& state) {
  Bench b(state.range(0) != 0);
  std::vector<double> road_ns, round_ns, hop_ns, build_ns;
  int64_t id = 0;
  for (auto _ : state) {
    Value item(b.order(++id));
    uint64_t before;
    {
      std::lock_guard lk(b.mu);
      before = b.sent;
    }
    const auto t0 = Clock::now();
    b.req->put(std::move(item));
    Clock::time_point t1, taken;
    {
      std::unique_lock lk(b.mu);
      b.cv.wait(lk, [&] { return b.sent > before; });
      t1 = b.sent_at;
      taken = b.taken_at;
    }
    auto answer = b.ans->try_get_for(30s);
    const auto t2 = Clock::now();
    if (!answer) {
      state.SkipWithError("no answer");
      break;
    }
    road_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    round_ns.push_back(std::chrono::duration<double, std::nano>(t2 - t0).count());
    hop_ns.push_back(std::chrono::duration<double, std::nano>(taken - t0).count());
    build_ns.push_back(std::chrono::duration<double, std::nano>(t1 - taken).count());
  }
  auto pct = [](std::vector<double>& d, double q) {
    std::sort(d.begin(), d.end());
    return d[std::min(d.size() - 1, static_cast<size_t>(d.size() * q))] / 1000.0;
  };
  if (!road_ns.empty()) {
    state.counters["p50_us"] = pct(road_ns, 0.50);
    state.counters["p99_us"] = pct(road_ns, 0.99);
    state.counters["round_p50_us"] = pct(round_ns, 0.50);
    state.counters["round_p99_us"] = pct(round_ns, 0.99);
    state.counters["hop_p50_us"] = pct(hop_ns, 0.50);
    state.counters["hop_p99_us"] = pct(hop_ns, 0.99);
    state.counters["build_p50_us"] = pct(build_ns, 0.50);
    state.counters["build_p99_us"] = pct(build_ns, 0.99);
  }
}
BENCHMARK(BM_OrderRoad)->Arg(0)->Arg(1)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_OrderRoadThroughput(benchmark::State& state) {
  Bench b(state.range(1) != 0);
  const int burst = static_cast<int>(state.range(0));
  int64_t id = 0;
  for (auto _ : state) {
    for (int i = 0; i < burst; ++i) b.req->put(Value(b.order(++id)));
    for (int i = 0; i < burst; ++i)
      if (!b.ans->try_get_for(30s)) {
        state.SkipWithError("no answer");
        return;
      }
  }
  state.counters["orders_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * burst, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OrderRoadThroughput)->Args({1000, 0})->Args({1000, 1})->UseRealTime()->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------------ order entry road

double percentile(std::vector<double> d, double q) {
  if (d.empty()) return 0.0;
  std::sort(d.begin(), d.end());
  return d[std::min(d.size() - 1, static_cast<size_t>(d.size() * q))] / 1000.0;
}

constexpr int kBookOrders = 10000;

// A trader on the in-process API whose books hold a held future rb2601 with its rates, quote,
// position record and a rich account, and 10,000 orders of which `working` rest on rb2601 (buys
// below and sells above the order benchmarked, so the self-trade guard reads them all).
struct EntryBench {
  EntryBench(int working, bool inline_sends, bool inline_operations = true) {
    char tmpl[] = "/tmp/fgentryXXXXXX";
    root = mkdtemp(tmpl);
    api = std::make_unique<fg::InprocTraderApi>(fgbench::unlimited_inproc_options());
    // The native call is seen by a counter the benchmark watches spinning: no wake-up of the
    // benchmark's own thread runs on the road or delays the next order.
    api->on_order_insert = [this](const CThostFtdcInputOrderField&, int) {
      sent_at_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      sent.fetch_add(1, std::memory_order_release);
    };
    fg::TraderGatewayArgs args = fgbench::unlimited_trader_args("tcp://127.0.0.1:1", root);
    args.Reqqueue = fg::owner_chan(req);
    args.Notify = {{"ans_queue", fg::owner_chan(ans)}};
    args.policy = fgtest::inproc_policy(*api);
    args.policy.inline_order_sends = inline_sends;
    args.policy.inline_operations = inline_operations;
    trader = fg::TraderGateway::create(std::move(args));
    if (!fgtest::wait_ready(*ans)) throw std::runtime_error("trader not ready");
    while (ans->try_get_for(0ms)) {
    }
    fill_books(working);
  }
  ~EntryBench() {
    trader.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void fill_books(int working) {
    std::lock_guard lk(trader->data_lock());
    const Value id("rb2601");
    trader->instrument_book().instruments.set(
        id, Value(Record{{"InstrumentID", "rb2601"}, {"ExchangeID", "SHFE"}, {"ProductID", "rb"},
                         {"ProductClass", "1"}, {"OptionsType", ""}, {"VolumeMultiple", 10}, {"PriceTick", 1.0},
                         {"MaxLimitOrderVolume", 500}, {"MinLimitOrderVolume", 1}, {"MaxMarketOrderVolume", 30},
                         {"MinMarketOrderVolume", 1}, {"LongMarginRatio", 0.09}, {"ShortMarginRatio", 0.09},
                         {"LongMarginRatioByMoney", 0.09}, {"ShortMarginRatioByMoney", 0.09},
                         {"LongMarginRatioByVolume", 0.0}, {"ShortMarginRatioByVolume", 0.0},
                         {"OpenRatioByMoney", 0.0001}, {"OpenRatioByVolume", 0.0}, {"CloseRatioByMoney", 0.0001},
                         {"CloseRatioByVolume", 0.0}, {"CloseTodayRatioByMoney", 0.0001},
                         {"CloseTodayRatioByVolume", 0.0}}));
    fg::PositionBooks& p = trader->positions().books();
    p.quotes.set(id, Value(Record{{"InstrumentID", "rb2601"}, {"LastPrice", 3500.0}, {"UpperLimitPrice", 3800.0},
                                  {"LowerLimitPrice", 3200.0}, {"BandingUpperPrice", 3700.0},
                                  {"BandingLowerPrice", 3300.0}, {"BidPrice1", 3500.0}, {"AskPrice1", 3501.0},
                                  {"PreSettlementPrice", 3490.0}, {"Volume", 100}}));
    Record pos;
    for (const char* k : {"pos_long", "pos_short", "pos_long_today", "pos_short_today", "pos_long_his",
                          "pos_short_his", "long_frozen_today", "short_frozen_today", "long_frozen_his",
                          "short_frozen_his"})
      pos.set(Value(k), Value(5));
    pos.set(Value("margin_rate_long"), Value(0.09));
    pos.set(Value("margin_rate_short"), Value(0.09));
    pos.set(Value("margin_volume_long"), Value(0.0));
    pos.set(Value("margin_volume_short"), Value(0.0));
    pos.set(Value("margin"), Value(31500.0));
    p.positions.set(id, Value(std::move(pos)));
    trader->accounting().books().account =
        Record{{"Balance", 1e9},         {"PositionProfit", 0.0}, {"CurrMargin", 0.0},    {"FrozenMargin", 0.0},
               {"FrozenCommission", 0.0}, {"FrozenCash", 0.0},     {"DeliveryMargin", 0.0}};
    fg::OrderBooks& b = trader->orders().books();
    for (int k = 1; k <= kBookOrders; ++k) {
      const bool alive = k <= working;
      const bool buy = k % 2 == 0;
      const std::string oid = "1_5_" + std::to_string(k);
      fg::books::store_order(
          b.orders, b.index, oid,
          Record{{"order_id", oid}, {"InstrumentID", "rb2601"}, {"ExchangeID", "SHFE"},
                 {"OrderSysID", std::to_string(100000 + k)}, {"OrderStatus", alive ? "3" : "0"},
                 {"CombOffsetFlag", "0"}, {"Direction", buy ? "0" : "1"}, {"OrderMemo", ""}, {"VolumeTraded", 0},
                 {"VolumeTotalOriginal", 1}, {"VolumeTotal", alive ? 1 : 0},
                 {"LimitPrice", buy ? 3400.0 : 3600.0}});
    }
  }

  static Record order(const Value& id) {
    return Record{{"reqfuncname", "insert_order"}, {"ReqID", id},          {"InstrumentID", "rb2601"},
                  {"ExchangeID", "SHFE"},          {"Direction", "Buy"},   {"Offset", "Open"},
                  {"HedgeFlag", "1"},              {"Volume", 1},          {"LimitPrice", 3500.0},
                  {"advanced", Value()},           {"OrderMemo", "bench"}, {"avoid_self_trade", true}};
  }
  uint64_t sent_count() { return sent.load(std::memory_order_acquire); }
  // The native call after `before` sends, watched spinning for 100 us and then in short sleeps
  // (the time taken is the call's own stamp, so how soon it is seen changes no figure); false
  // after 30 s.
  bool wait_sent(uint64_t before, Clock::time_point& at) {
    const auto start = Clock::now();
    while (sent.load(std::memory_order_acquire) <= before) {
      for (int n = 0; n < 64; ++n) fgbench::cpu_relax();
      const auto waited = Clock::now() - start;
      if (waited > 30s) return false;
      if (waited > 100us) std::this_thread::sleep_for(20us);
    }
    at = Clock::time_point(Clock::duration(sent_at_ns.load(std::memory_order_relaxed)));
    return true;
  }
  // The answer to the operation numbered `id` (earlier answers are passed over); none after 30 s.
  std::optional<Value> answer_for(const Value& id) {
    std::optional<Value> answer;
    while ((answer = ans->try_get_for(30s)) && !(answer->is_map() && answer->as_map().contains(id))) {
    }
    return answer;
  }
  // The sent order leaves the working set, so every round meets the same book.
  void finish(const Value& answer) {
    if (!answer.is_map()) return;
    std::lock_guard lk(trader->data_lock());
    fg::OrderBooks& b = trader->orders().books();
    for (const auto& [oid, rec] : answer.as_map())
      if (oid.is_str() && b.orders.contains(oid))
        fg::books::store_order(b.orders, b.index, oid.as_str(), Record{{"OrderStatus", "0"}});
  }

  std::string root;
  std::unique_ptr<fg::InprocTraderApi> api;
  std::shared_ptr<fg::ThreadChan> req = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> ans = std::make_shared<fg::ThreadChan>();
  std::unique_ptr<fg::TraderGateway> trader;
  std::atomic<int64_t> sent_at_ns{0};
  std::atomic<uint64_t> sent{0};
};

double ns(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

void BM_OrderEntryRoad(benchmark::State& state) {
  const bool inline_sends = state.range(1) != 0;
  EntryBench b(static_cast<int>(state.range(0)), inline_sends);
  std::vector<double> road, round, direct, checks, build, queued, road_only, to_native;
  int64_t k = 0;
  for (auto _ : state) {
    const Value id(++k);
    Value item(EntryBench::order(id));  // the strategy's request, made before its put
    const uint64_t before = b.sent_count();
    const auto t0 = Clock::now();
    b.req->put(std::move(item));
    Clock::time_point t1;
    if (!b.wait_sent(before, t1)) {
      state.SkipWithError("not sent");
      return;
    }
    const std::optional<Value> answer = b.answer_for(id);
    const auto t2 = Clock::now();
    if (!answer) {
      state.SkipWithError("no answer");
      return;
    }
    const Value& result = answer->as_map().at(id);
    if (!result.is_map()) {
      state.SkipWithError(("refused: " + fg::repr(result)).c_str());
      return;
    }
    road.push_back(ns(t1 - t0));
    round.push_back(ns(t2 - t0));
    b.finish(result);
  }
  // After the timed loop: the stages, each on its own: insert_order called directly, then the request alone.
  for (int n = 0; n < 5000; ++n) {
    Record i = EntryBench::order(Value(++k));
    const uint64_t before = b.sent_count();
    const auto t0 = Clock::now();
    Value got = b.trader->orders().insert_order(i);
    Clock::time_point t1;
    if (!b.wait_sent(before, t1) || !got.is_map()) {
      state.SkipWithError(("direct order not sent: " + fg::repr(got)).c_str());
      return;
    }
    direct.push_back(ns(t1 - t0));
    b.finish(got);

    Record r = EntryBench::order(Value(++k));
    r.set(Value("wait_return"), Value(true));
    const uint64_t before2 = b.sent_count();
    const auto s0 = Clock::now();
    fg::RequestRef ref = b.trader->sendreq("ReqOrderInsert", std::move(r));
    const auto s1 = Clock::now();
    Clock::time_point s2;
    if (!b.wait_sent(before2, s2)) {
      state.SkipWithError("request not sent");
      return;
    }
    auto reply = b.trader->wait_order_reply(ref, 30s);
    const auto s3 = Clock::now();
    build.push_back(ns(s1 - s0));
    queued.push_back(ns(s2 - s1));
    to_native.push_back(ns(s2 - s0));
    checks.push_back(direct.back() - to_native.back());
    road_only.push_back(ns(s3 - s0));
    if (reply) b.finish(*reply);
  }
  // The look-ups order entry makes, each timed alone on this thread.
  fg::Accounting& accounting = b.trader->accounting();
  fg::Positions& positions = b.trader->positions();
  const Value id("rb2601");
  auto each = [&](const char* name, const std::function<void()>& f) {
    std::vector<double> d;
    for (int n = 0; n < 2000; ++n) {
      const auto a = Clock::now();
      f();
      d.push_back(ns(Clock::now() - a));
    }
    state.counters[std::string("look_") + name + "_us"] = percentile(d, 0.50);
  };
  each("quote", [&] {
    Record q{{"InstrumentID", id}, {"wait_return", true}};
    benchmark::DoNotOptimize(accounting.get_quote(q));
  });
  each("rates", [&] {
    benchmark::DoNotOptimize(accounting.get_symbol_marginrate(id, Value(true)));
    benchmark::DoNotOptimize(accounting.get_symbol_commission(id, Value(true)));
  });
  each("position", [&] { benchmark::DoNotOptimize(positions.get_position(id, Value(true), Value())); });
  each("frozen_margin", [&] { benchmark::DoNotOptimize(accounting.get_frozen_margin(Value(""), Value(true))); });
  each("frozen_fees", [&] { benchmark::DoNotOptimize(accounting.get_frozen_commission(Value(""), Value(true))); });
  each("account", [&] {
    std::lock_guard lk(b.trader->data_lock());
    benchmark::DoNotOptimize(fg::Record(accounting.account()));
  });
  each("frozen_pos", [&] { benchmark::DoNotOptimize(accounting.get_frozen_pos(id)); });
  // The yardstick: the same three figures by the full walk over the working orders.
  each("walk_frozen_margin", [&] { benchmark::DoNotOptimize(accounting.frozen_margin_by_walk(Value(""), Value(true))); });
  each("walk_frozen_fees", [&] { benchmark::DoNotOptimize(accounting.frozen_commission_by_walk(Value(""), Value(true))); });
  each("walk_frozen_pos", [&] { benchmark::DoNotOptimize(accounting.frozen_pos_by_walk(id)); });
  state.counters["p50_us"] = percentile(road, 0.50);
  state.counters["p99_us"] = percentile(road, 0.99);
  state.counters["round_p50_us"] = percentile(round, 0.50);
  state.counters["direct_p50_us"] = percentile(direct, 0.50);
  state.counters["hop_p50_us"] = percentile(road, 0.50) - percentile(direct, 0.50);
  state.counters["checks_p50_us"] = percentile(checks, 0.50);
  state.counters["checks_p99_us"] = percentile(checks, 0.99);
  state.counters["sendreq_to_native_p50_us"] = percentile(to_native, 0.50);
  if (inline_sends) {
    // The request goes out on the caller's thread: no queue; entry to the native call is direct.
  } else {
    state.counters["sendreq_p50_us"] = percentile(build, 0.50);
    state.counters["entry_to_queue_p50_us"] = percentile(checks, 0.50) + percentile(build, 0.50);
    state.counters["queued_p50_us"] = percentile(queued, 0.50);
  }
  state.counters["road_only_p50_us"] = percentile(road_only, 0.50);
}
BENCHMARK(BM_OrderEntryRoad)
    ->Args({0, 1})
    ->Args({100, 1})
    ->Args({1000, 1})
    ->Args({10000, 1})
    ->Args({100, 0})
    ->Iterations(20000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The same road with the operation dispatcher parked: each order is put after a pause longer
// than any channel spins, so every order pays the dispatcher's wake-up. Beside it, the yardstick
// of the same run: one item put on a ThreadChan to a parked consumer, put to its get returning,
// with the same pause.
void BM_OrderEntryRoadIdle(benchmark::State& state) {
  EntryBench b(static_cast<int>(state.range(0)), true, state.range(1) != 0);
  constexpr auto kPause = 300us;
  const bool spin = state.range(2) != 0;
  auto pause = [spin, kPause] {
    if (!spin) return std::this_thread::sleep_for(kPause);
    const auto until = Clock::now() + kPause;
    while (Clock::now() < until) fgbench::cpu_relax();
  };
  std::vector<double> road, busy, hop, direct;
  int64_t k = 0;
  // One order put on the trader's Reqqueue, put to native call; false when it went wrong.
  auto put_one = [&](std::vector<double>& into) {
    const Value id(++k);
    Value item(EntryBench::order(id));  // the strategy's request, made before its put
    const uint64_t before = b.sent_count();
    const auto t0 = Clock::now();
    b.req->put(std::move(item));
    Clock::time_point t1;
    if (!b.wait_sent(before, t1)) {
      state.SkipWithError("not sent");
      return false;
    }
    const std::optional<Value> answer = b.answer_for(id);
    if (!answer || !answer->as_map().at(id).is_map()) {
      state.SkipWithError("no order answer");
      return false;
    }
    into.push_back(ns(t1 - t0));
    b.finish(answer->as_map().at(id));
    return true;
  };
  for (auto _ : state) {
    pause();
    if (!put_one(road)) return;
  }
  // The busy road of the same run: the same orders back to back.
  for (int n = 0; n < 3000; ++n)
    if (!put_one(busy)) return;
  // insert_order called directly after the same pause: the road's own cost with cold caches,
  // no hand-off.
  for (int n = 0; n < 1000; ++n) {
    pause();
    Record i = EntryBench::order(Value(++k));
    const uint64_t before = b.sent_count();
    const auto t0 = Clock::now();
    Value got = b.trader->orders().insert_order(i);
    Clock::time_point t1;
    if (!b.wait_sent(before, t1) || !got.is_map()) {
      state.SkipWithError(("direct order not sent: " + fg::repr(got)).c_str());
      return;
    }
    direct.push_back(ns(t1 - t0));
    b.finish(got);
  }
  fg::ThreadChan chan;
  std::atomic<int64_t> taken_ns{0};
  std::atomic<uint64_t> taken{0};
  std::thread consumer([&] {
    for (;;) {
      Value v = chan.get();
      taken_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      taken.fetch_add(1, std::memory_order_release);
      if (v.is_none()) return;
    }
  });
  for (int n = 0; n < 2000; ++n) {
    pause();
    Value item(EntryBench::order(Value(n)));
    const uint64_t before = taken.load(std::memory_order_acquire);
    const auto t0 = Clock::now();
    chan.put(std::move(item));
    while (taken.load(std::memory_order_acquire) <= before) fgbench::cpu_relax();
    hop.push_back(ns(Clock::time_point(Clock::duration(taken_ns.load(std::memory_order_relaxed))) - t0));
  }
  chan.put(Value());
  consumer.join();
  state.counters["p50_us"] = percentile(road, 0.50);
  state.counters["p99_us"] = percentile(road, 0.99);
  state.counters["busy_p50_us"] = percentile(busy, 0.50);
  state.counters["busy_p99_us"] = percentile(busy, 0.99);
  state.counters["direct_p50_us"] = percentile(direct, 0.50);
  state.counters["direct_p99_us"] = percentile(direct, 0.99);
  state.counters["parked_hop_p50_us"] = percentile(hop, 0.50);
  state.counters["parked_hop_p99_us"] = percentile(hop, 0.99);
}
BENCHMARK(BM_OrderEntryRoadIdle)
    ->Args({0, 1, 0})
    ->Args({10000, 1, 0})
    ->Args({0, 0, 0})
    ->Args({0, 1, 1})
    ->Args({10000, 1, 1})
    ->Iterations(3000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The process's heap allocations so far when the allocation counter is preloaded; else null.
using AllocationCount = std::uint64_t (*)();
AllocationCount allocation_counter() {
  return reinterpret_cast<AllocationCount>(dlsym(RTLD_DEFAULT, "fg_malloc_total"));
}
// The value bodies taken from mimalloc so far, counted by the same preloaded counter; else null.
AllocationCount body_counter() { return reinterpret_cast<AllocationCount>(dlsym(RTLD_DEFAULT, "fg_body_total")); }

// CPU time (ns) each thread of this process has run so far, by thread id, from
// /proc/self/task/<tid>/schedstat.
std::map<long, std::uint64_t> thread_cpu_ns() {
  std::map<long, std::uint64_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    std::uint64_t ns = 0;
    if (in >> ns) out[std::stol(task.path().filename().string())] = ns;
  }
  return out;
}

// A burst of B "insert_order" requests with every check on the trader's Reqqueue, N orders
// working beside them (S=1 as above): orders per second from the first put to the last answer.
// Between bursts, untimed, the sent orders leave the working set.
void BM_OrderEntryBurst(benchmark::State& state) {
  const int working = static_cast<int>(state.range(0));
  const int burst = static_cast<int>(state.range(1));
  EntryBench b(working, true);
  const AllocationCount allocations = allocation_counter();
  const AllocationCount bodies = body_counter();
  std::uint64_t allocated = 0, bodies_taken = 0;
  const long self = static_cast<long>(gettid());
  std::map<long, std::uint64_t> busy;  // CPU time per thread over the timed bursts
  int64_t k = 0;
  for (auto _ : state) {
    const std::uint64_t before = allocations ? allocations() : 0;
    const std::uint64_t bodies_before = bodies ? bodies() : 0;
    const std::map<long, std::uint64_t> cpu_before = thread_cpu_ns();
    const int64_t first = k + 1;
    for (int n = 0; n < burst; ++n) b.req->put(Value(EntryBench::order(Value(++k))));
    std::vector<Value> answers;
    for (int64_t id = first; id <= k; ++id) {
      const std::optional<Value> answer = b.answer_for(Value(id));
      if (!answer || !answer->as_map().at(Value(id)).is_map()) {
        state.SkipWithError("no order answer");
        return;
      }
      answers.push_back(answer->as_map().at(Value(id)));
    }
    if (allocations) allocated += allocations() - before;
    if (bodies) bodies_taken += bodies() - bodies_before;
    for (const auto& [tid, ns] : thread_cpu_ns())
      if (auto was = cpu_before.find(tid); was != cpu_before.end()) busy[tid] += ns - was->second;
    state.PauseTiming();
    for (const Value& a : answers) b.finish(a);
    state.ResumeTiming();
  }
  state.counters["orders_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * burst, benchmark::Counter::kIsRate);
  // The busiest thread of the trader (the benchmark's own, which spins waiting, left out): the
  // CPU time it spends per order bounds the rate, whatever else runs on the machine.
  std::uint64_t busiest = 0;
  for (const auto& [tid, ns] : busy)
    if (tid != self) busiest = std::max(busiest, ns);
  state.counters["busiest_thread_us_per_order"] =
      static_cast<double>(busiest) / 1000.0 / (static_cast<double>(state.iterations()) * burst);
  if (allocations)
    state.counters["allocs_per_order"] =
        static_cast<double>(allocated) / (static_cast<double>(state.iterations()) * burst);
  if (bodies)
    state.counters["body_allocs_per_order"] =
        static_cast<double>(bodies_taken) / (static_cast<double>(state.iterations()) * burst);
}
BENCHMARK(BM_OrderEntryBurst)
    ->Args({0, 1000})
    ->Args({10000, 1000})
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_OrderEntryRoadDuringSnapshots(benchmark::State& state) {
  EntryBench b(100, true);
  fg::TraderGateway& t = *b.trader;
  const std::string folder = b.root + "/snapshots";
  fs::create_directories(folder);
  fg::SnapshotWriter writer(
      fg::SnapshotBooks{&t.data_lock(), &t.orders().books().orders, &t.orders().books().frame,
                        &t.trades().books().trades, &t.trades().books().frame, &t.positions().books().details,
                        &t.positions().books().details_frame, &t.positions().books().combine_details,
                        &t.positions().books().combine_frame},
      folder, [](const std::string&, bool) {});
  std::atomic<bool> stop{false};
  std::thread snapshots;
  if (state.range(0) == 1)
    snapshots = std::thread([&] {
      while (!stop.load()) writer.write_orders();
    });
  std::vector<double> road;
  int64_t k = 0;
  for (auto _ : state) {
    const Value id(++k);
    Value item(EntryBench::order(id));  // the strategy's request, made before its put
    const uint64_t before = b.sent_count();
    const auto t0 = Clock::now();
    b.req->put(std::move(item));
    Clock::time_point t1;
    if (!b.wait_sent(before, t1)) {
      state.SkipWithError("not sent");
      break;
    }
    const std::optional<Value> answer = b.answer_for(id);
    if (!answer || !answer->as_map().at(id).is_map()) {
      state.SkipWithError("no order answer");
      break;
    }
    road.push_back(ns(t1 - t0));
    b.finish(answer->as_map().at(id));
  }
  stop = true;
  if (snapshots.joinable()) snapshots.join();
  state.counters["p50_us"] = percentile(road, 0.50);
  state.counters["p99_us"] = percentile(road, 0.99);
  state.counters["snapshots_done"] = static_cast<double>(writer.order_rebuilds());
}
BENCHMARK(BM_OrderEntryRoadDuringSnapshots)->Arg(0)->Arg(1)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
