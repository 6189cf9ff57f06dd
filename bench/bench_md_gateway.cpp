// Market-data gateway: how fast depth records pass OnRtnDepthMarketData to the quote channel,
// and how long a quote takes from the simulated front's push to the gateway's put.
//
//   BM_Intake: the callback called directly (the native API's thread played by the benchmark)
//     for 1,000 subscribed instruments in turn, every record changed. Arg 0: the quote channel
//     only counts (the gateway's own cost: change test, blanking, cache, quote dict); arg 1: a
//     ThreadChan drained by a consumer thread (adds the hand-over between threads).
//   BM_FrontThroughput: records pushed by the simulated front on 127.0.0.1 to a gateway that
//     subscribed 1,000 instruments, in bursts of 1,000 (one per instrument); items/s counts
//     quotes put on the channel.
//   BM_ReadByCpp: the same callbacks read by a C++ consumer thread off a ThreadChan, beside the
//     plain mutex + deque + condition variable queue in the same place (the yardstick).
//   BM_YardstickQuoteDict: the quote dict alone, for scale.
//   BM_FrontLatency: one push at a time; the time from just before the front's push to the
//     gateway's put, as median (p50_us) and 99th percentile (p99_us).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "frame/presets.hpp"
#include "marketdata/md_gateway.hpp"
#include "marketdata/quote_intake.hpp"
#include "platform/channels/owner_chan.hpp"
#include "platform/simfront/sim_front.hpp"
#include "source_settings.hpp"
#include "plain_queue.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const bool kSettingsPath = fgtest::use_source_settings();

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct TempDir {
  TempDir() {
    std::string t = (fs::temp_directory_path() / "fgmdbenchXXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

// A quote channel that counts puts and, for quotes carrying a send stamp (ns on the steady
// clock in CurrDelta), records the delay to the put.
class StampChan final : public fg::OwnerChan {
 public:
  void put(fg::Value v) override {
    const std::int64_t t = now_ns();
    // Read through a const view: a non-const read of a shared quote would copy it.
    const double stamp = std::as_const(v).as_map().at(fg::Value("CurrDelta")).as_float();
    std::lock_guard lk(mu_);
    if (stamp > 0 && recording_) delays_.push_back(t - static_cast<std::int64_t>(stamp));
    ++count_;
    cv_.notify_all();
  }
  fg::Value get() override { throw std::logic_error("write-only"); }
  std::optional<fg::Value> get_for(std::chrono::nanoseconds) override { return std::nullopt; }
  bool empty() const override { return true; }
  std::string kind() const override { return "StampChan"; }

  std::uint64_t count() {
    std::lock_guard lk(mu_);
    return count_;
  }
  bool wait_count(std::uint64_t n, std::chrono::milliseconds limit = 30000ms) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return count_ >= n; });
  }
  void record(bool on) {
    std::lock_guard lk(mu_);
    recording_ = on;
    if (on) delays_.clear();
  }
  std::vector<std::int64_t> delays() {
    std::lock_guard lk(mu_);
    return delays_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t count_ = 0;
  bool recording_ = false;
  std::vector<std::int64_t> delays_;
};

// A native API that only answers the probe-free parts (the benchmark plays its thread).
class SilentMdApi final : public CThostFtdcMdApi {
 public:
  void Release() override {}
  void Init() override {}
  int Join() override { return 0; }
  const char* GetTradingDay() override { return ""; }
  void RegisterFront(char*) override {}
  void RegisterSpi(CThostFtdcMdSpi*) override {}
  int SubscribeMarketData(char*[], int) override { return 0; }
  int UnSubscribeMarketData(char*[], int) override { return 0; }
  int ReqUserLogin(CThostFtdcReqUserLoginField*, int) override { return 0; }
};

std::shared_ptr<fg::RateTable> fast_table() {
  return std::make_shared<fg::RateTable>(std::initializer_list<std::pair<std::string, int64_t>>{
      {"Session", 1000}, {"ReqQry", 1000}});
}

CThostFtdcDepthMarketDataField full_book(const std::string& id, double last) {
  CThostFtdcDepthMarketDataField d{};
  ctp_set_text(d.InstrumentID, id);
  ctp_set_text(d.ExchangeID, "SHFE");
  ctp_set_text(d.TradingDay, "20240301");
  ctp_set_text(d.UpdateTime, "09:30:00");
  d.LastPrice = last;
  d.Volume = 100;
  d.BidPrice1 = last - 1;
  d.AskPrice1 = last + 1;
  d.BidVolume1 = d.AskVolume1 = 5;
  return d;
}

}  // namespace

static void BM_Intake(benchmark::State& state) {
  TempDir tmp;
  SilentMdApi api;
  // The probe needs an address that answers: a front is started only for that.
  fgsim::SimFrontOptions o;
  o.data_file = FG_SOURCE_DIR "/data/simworld.json";
  o.tick_ms = 0;
  fgsim::SimFront probe_target(o);
  probe_target.start();

  const bool threaded = state.range(0) == 1;
  auto quotes = std::make_shared<fg::ThreadChan>();
  auto counter = std::make_shared<StampChan>();
  fg::MdGatewayArgs a;
  a.BrokerID = "9999";
  a.UserID = "bench";
  a.AuthCode = "0000000000000000";
  a.MdFrontAddr = probe_target.md_address();
  a.quote_queue = threaded ? fg::owner_chan(quotes) : std::static_pointer_cast<fg::OwnerChan>(counter);
  a.flowfile = tmp.path;
  a.api_factory = [&](auto&&...) -> CThostFtdcMdApi* { return &api; };
  auto gw = fg::MdGateway::create(std::move(a));

  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> taken{0};
  std::thread consumer([&] {
    while (threaded && !done.load()) {
      if (quotes->try_get_for(10ms)) taken.fetch_add(1, std::memory_order_relaxed);
    }
  });

  const int n = 1000;
  std::vector<CThostFtdcDepthMarketDataField> book;
  for (int i = 0; i < n; ++i) book.push_back(full_book("bench" + std::to_string(10000 + i), 1000.0 + i));
  std::uint64_t pushed = 0;
  for (auto _ : state) {
    auto& d = book[pushed % n];
    d.LastPrice += 1.0;
    gw->OnRtnDepthMarketData(&d);
    ++pushed;
  }
  while (threaded && taken.load() < pushed) std::this_thread::sleep_for(1ms);
  if (!threaded && counter->count() != pushed) state.SkipWithError("quotes lost");
  done = true;
  consumer.join();
  state.SetItemsProcessed(static_cast<int64_t>(pushed));
  gw.reset();
}
BENCHMARK(BM_Intake)->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);

// Market data read by a C++ consumer: the callback called from this thread (as the native API's
// thread would) for the instruments in turn, every record changed, and a consumer thread that
// takes each quote off the quote channel and reads its last price by the quote layout's position.
// Time from the first callback to the last quote taken, over 100,000 ticks. First arg 0: a
// ThreadChan; 1, the yardstick in the same run: the plain mutex + deque + condition variable
// queue. Second arg: the number of instruments.
static void BM_ReadByCpp(benchmark::State& state) {
  TempDir tmp;
  SilentMdApi api;
  fgsim::SimFrontOptions o;  // the probe needs an address that answers
  o.data_file = FG_SOURCE_DIR "/data/simworld.json";
  o.tick_ms = 0;
  fgsim::SimFront probe_target(o);
  probe_target.start();

  const bool yardstick = state.range(0) == 1;
  std::shared_ptr<fg::OwnerChan> chan;
  if (yardstick)
    chan = std::make_shared<fgbench::PlainOwnerChan>();
  else
    chan = fg::owner_chan(std::make_shared<fg::ThreadChan>());
  fg::MdGatewayArgs a;
  a.BrokerID = "9999";
  a.UserID = "bench";
  a.AuthCode = "0000000000000000";
  a.MdFrontAddr = probe_target.md_address();
  a.quote_queue = chan;
  a.flowfile = tmp.path;
  a.api_factory = [&](auto&&...) -> CThostFtdcMdApi* { return &api; };
  auto gw = fg::MdGateway::create(std::move(a));

  const int n = static_cast<int>(state.range(1));
  constexpr std::uint64_t kTicks = 100000;
  std::vector<CThostFtdcDepthMarketDataField> book;
  for (int i = 0; i < n; ++i) book.push_back(full_book("bench" + std::to_string(10000 + i), 1000.0 + i));
  const size_t last_at = fg::quote_positions().LastPrice;
  double sum = 0;
  std::uint64_t pushed = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    Clock::time_point t1;
    std::thread consumer([&] {
      for (std::uint64_t k = 0; k < kTicks; ++k) {
        // Read as a reader does, through const access: a writable read of a quote the gateway's
        // cache still shares would copy it first.
        const fg::Value q = chan->get();
        sum += q.as_map().value_at(last_at).as_float();
      }
      t1 = Clock::now();
    });
    for (std::uint64_t k = 0; k < kTicks; ++k) {
      auto& d = book[pushed++ % n];
      d.LastPrice += 1.0;
      gw->OnRtnDepthMarketData(&d);
    }
    consumer.join();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTicks));
  state.SetLabel(yardstick ? "yardstick: mutex + deque + condvar" : "ThreadChan");
  gw.reset();
}
BENCHMARK(BM_ReadByCpp)->Args({0, 1000})->Args({1, 1000})->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Yardstick of BM_Intake in the same run: the quote dict alone, built from a depth record (the
// part of the intake that the value model pays for).
static void BM_YardstickQuoteDict(benchmark::State& state) {
  auto d = full_book("bench10000", 1000.0);
  for (auto _ : state) {
    d.LastPrice += 1.0;
    benchmark::DoNotOptimize(fg::quote_dict(d));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_YardstickQuoteDict);

namespace {

// A front with 1,000 extra instruments and a logged-in gateway subscribed to all of them.
struct LiveRig {
  LiveRig() {
    fgsim::SimFrontOptions o;
    o.data_file = FG_SOURCE_DIR "/data/simworld.json";
    o.tick_ms = 0;
    o.grow_instruments = 1000;
    front = std::make_unique<fgsim::SimFront>(o);
    front->start();
    auto world = front->world();
    for (const auto& i : world.instruments) {
      std::string id(ctp_text(i.InstrumentID));
      if (id.find('&') == std::string::npos && ids.size() < 1000) ids.push_back(id);
    }
    // The world's own user: the front refuses a login it does not know.
    fg::MdGatewayArgs a;
    a.BrokerID = world.broker_id;
    a.UserID = world.passwords.begin()->first;
    a.Password = world.passwords.begin()->second;
    a.AppID = world.app_id;
    a.AuthCode = world.auth_code;
    a.MdFrontAddr = front->md_address();
    a.quote_queue = chan;
    a.Subscribequeue = fg::owner_chan(subs);
    a.FTDmaxsize = fast_table();
    a.flowfile = tmp.path;
    gw = fg::MdGateway::create(std::move(a));
    fg::List l;
    for (const auto& id : ids) l.emplace_back(id);
    subs->put(fg::Value(fg::Record{{fg::Value("Subscribe"), fg::Value(std::move(l))}}));
    // Each subscription brings the instrument's current quote.
    if (!chan->wait_count(ids.size(), 60000ms)) throw std::runtime_error("subscription incomplete");
    for (const auto& id : ids) {
      auto d = front->quote(id);
      d.Volume = d.Volume ? d.Volume : 1;
      base.push_back(d);
    }
  }
  ~LiveRig() {
    gw.reset();
    front->stop();
  }
  void push(size_t k) {
    auto& d = base[k % base.size()];
    d.LastPrice += 0.5;
    d.CurrDelta = static_cast<double>(now_ns());
    front->push_depth(d);
  }

  TempDir tmp;
  std::unique_ptr<fgsim::SimFront> front;
  std::vector<std::string> ids;
  std::vector<CThostFtdcDepthMarketDataField> base;
  std::shared_ptr<StampChan> chan = std::make_shared<StampChan>();
  std::shared_ptr<fg::ThreadChan> subs = std::make_shared<fg::ThreadChan>();
  std::unique_ptr<fg::MdGateway> gw;
};

}  // namespace

static void BM_FrontThroughput(benchmark::State& state) {
  LiveRig rig;
  std::uint64_t target = rig.chan->count();
  std::uint64_t pushed = 0;
  for (auto _ : state) {
    for (size_t k = 0; k < rig.base.size(); ++k) rig.push(k);
    pushed += rig.base.size();
    target += rig.base.size();
    if (!rig.chan->wait_count(target)) state.SkipWithError("quotes lost");
  }
  state.SetItemsProcessed(static_cast<int64_t>(pushed));
}
BENCHMARK(BM_FrontThroughput)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

static void BM_FrontLatency(benchmark::State& state) {
  LiveRig rig;
  std::uint64_t target = rig.chan->count();
  size_t k = 0;
  rig.chan->record(true);
  for (auto _ : state) {
    rig.push(k++);
    if (!rig.chan->wait_count(++target)) state.SkipWithError("quote lost");
  }
  auto d = rig.chan->delays();
  std::sort(d.begin(), d.end());
  if (!d.empty()) {
    state.counters["p50_us"] = d[d.size() / 2] / 1000.0;
    state.counters["p99_us"] = d[std::min(d.size() - 1, d.size() * 99 / 100)] / 1000.0;
    state.counters["max_us"] = d.back() / 1000.0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(d.size()));
}
BENCHMARK(BM_FrontLatency)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);
