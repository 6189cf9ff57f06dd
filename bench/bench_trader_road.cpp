// The order road of the live trader: from an operation request put on the owner's Reqqueue to
// the native ReqOrderInsert call, on the in-process trading API, with limits no burst reaches
// (the rate gate's waiting excluded; its checks included).
//
//   BM_OrderRoad/S            one request at a time: latency as median (p50_us) and 99th
//                             percentile (p99_us) of put -> native call, plus the whole round
//                             to the answer on Notify['ans_queue'] (round_p50_us); split into
//                             the hand-over to the operation thread (hop_p50_us) and the road
//                             from there to the native call (build_p50_us)
//   BM_OrderRoadThroughput/B/S  a burst of B requests in flight: orders per second
//
// S=1 is the road as it runs: an order reaching an idle road with the gate open is sent by the
// thread that made it. S=0 is the yardstick measured in the same run: every order handed to the
// order send thread (the trader built with inline_order_sends off).
//
// The operation is the road itself (sendreq with wait_return, then the order road's reply), run
// by the benchmark's own operation thread in place of the trader's dispatcher (one thread hop,
// as there); the pre-trade checks of order entry are not part of what is measured here.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "frame/presets.hpp"
#include "platform/channels/owner_chan.hpp"
#include "../tests/cpp/inproc_trader_api.hpp"
#include "inproc_bench_support.hpp"
#include "trader/session/trader_gateway.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using fg::Record;
using fg::Value;

namespace {

const bool kSettingsPath = [] {
  fg::set_default_settings_path(FG_SOURCE_DIR "/python/stratafold/settings.json");
  return true;
}();

// The road's operation: the order request straight to the order road, waiting for its reply.
Value road_operation(fg::TraderGateway& t, Record i) {
  i.set(Value("wait_return"), Value(true));
  fg::RequestRef ref = t.sendreq("ReqOrderInsert", std::move(i));
  auto reply = t.wait_order_reply(ref, 30s);
  return reply ? *reply : Value();
}

struct Bench {
  explicit Bench(bool inline_sends) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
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
    const std::string address = "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    fg::TraderGatewayArgs args = fgbench::unlimited_trader_args(address, root);
    args.Notify = {{"ans_queue", fg::owner_chan(ans)}};
    args.policy.api_factory = [this](const std::string&, std::optional<bool>) { return api.get(); };
    args.inline_order_sends = inline_sends;
    trader = fg::TraderGateway::create(std::move(args));
    auto ready = ans->try_get_for(60s);
    if (!ready || *ready != Value(true)) throw std::runtime_error("trader not ready");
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
    ::close(fd);
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  Record order(int64_t id) const {
    return Record{{"reqfuncname", "insert_order"}, {"ReqID", id},        {"InstrumentID", "rb2601"},
                  {"ExchangeID", "SHFE"},          {"Direction", "Buy"}, {"Offset", "Open"},
                  {"HedgeFlag", "1"},              {"Volume", 1},        {"LimitPrice", 3500.0},
                  {"advanced", Value()},           {"OrderMemo", "bench"}};
  }

  int fd = -1;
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
    state.counters["build_p50_us"] = pct(build_ns, 0.50);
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

}  // namespace
