// The quote road: a depth record from the market-data gateway's callback to the trader's quote
// notice, through the quote channel and the positions component's quote engine.
//
// World: 2,000 instruments (futures of six exchanges, options, 60 combinations), 500 held
// positions with two lots each, the combinations held through their leg lots and combination
// rows; every quote changed. The native callback is called directly (the benchmark plays the
// market-data API's thread); the engine runs on its own thread; one C++ thread takes the quote
// notices off their ThreadChan (the owner's Notify['quote_queue']) and stamps their arrival,
// another drains the position and account notices and a third the market-data copies.
//
//   BM_QuoteRoad/burst: quotes pushed as fast as the callback takes them: quotes_per_s.
//   BM_QuoteRoad/paced: one quote every 100 us (as the yardstick): latency callback -> notice taken, p50_us, p99_us;
//     steady_p50_us, steady_p99_us without the first pass over the book (each id's first quote).
//     With FUTGATE_BENCH_STAGES=1 the paced latency is also split in two at the quote notice's
//     put (to_put_*: gateway and engine, with the first hand-off when the engine has its own
//     thread; from_put_*: the notice's hand-off to its taker), and at the callback's return
//     (cb_*: with the engine on the callback's thread also the wake-ups of parked consumers
//     after the put; handoff_*: from the return to the notice taken, negative when the taker was
//     quicker), each as p50, p99 and mean over the quotes at or past the p99 (_tail_us); beside them the
//     machine's own noise on fixed amounts of work as long as the p50, run after the quotes: CPU
//     work (noise_p50_us, noise_p99_us) and cache misses (noise_mem_p50_us, noise_mem_p99_us;
//     see noise_yardstick.hpp); and the consumers' parked waits per quote
//     (consumer_parks_per_quote: each one a wake-up the callback's thread paid).
//   Second argument, the hand-off from the gateway to the engine: 0 the quote channel and the
//   engine's own thread (the road of owners whose channels are not all thread channels); 1 the
//   engine run on the callback thread (Positions::run_quotes_on_putter, the trader's road when
//   its channels are thread channels), which leaves one hand-off, the notice's.
//
// The same road with a Python thread taking the quote notices: bench/bench_quote_road_py.py.
//
// Yardstick, measured in the same run: bench/quote_engine_yardstick.py, a pure-Python rendering
// of the same engine steps (slots, lot and leg indexes, a thread per stage, queue.Queue), on
// the same world and quotes; its three figures are printed beside ours.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/literal_key.hpp"
#include "core/settings.hpp"
#include "frame/presets.hpp"
#include "marketdata/md_gateway.hpp"
#include "frame/quote_layout.hpp"
#include "platform/channels/owner_chan.hpp"
#include "platform/simfront/sim_front.hpp"
#include "trader/positions/position_rules.hpp"
#include "trader/accounting/accounting.hpp"
#include "trader/positions/positions.hpp"
#include "trader/common/books.hpp"
#include "source_settings.hpp"
#include "noise_yardstick.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using fg::Record;
using fg::Value;

namespace {

const bool kSettingsPath = fgtest::use_source_settings();

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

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

const char* kExchanges[] = {"SHFE", "INE", "DCE", "CZCE", "CFFEX", "GFEX"};

Record instrument(const std::string& id, const char* exch, const char* options_type, const char* cls, int vm) {
  return Record{{Value("InstrumentID"), Value(id)},     {Value("ExchangeID"), Value(exch)},
                {Value("PriceTick"), Value(0.5)},       {Value("VolumeMultiple"), Value(vm)},
                {Value("OptionsType"), Value(options_type)}, {Value("ProductClass"), Value(cls)},
                {Value("StrikePrice"), Value(1000.0)},  {Value("LongMarginRatio"), Value(0.1)},
                {Value("ShortMarginRatio"), Value(0.1)}};
}

Record lot(const std::string& id, const char* date, const char* dir, int tid, int vol, double open,
           const char* trade_type = "0") {
  return Record{{Value("InstrumentID"), Value(id)},         {Value("OpenDate"), Value(date)},
                {Value("Direction"), Value(dir)},           {Value("TradeID"), Value(std::to_string(tid))},
                {Value("TradeType"), Value(trade_type)},    {Value("Volume"), Value(vol)},
                {Value("TimeFirstVolume"), Value(vol)},     {Value("OpenPrice"), Value(open)},
                {Value("LastSettlementPrice"), Value(open)}, {Value("SettlementPrice"), Value(open)},
                {Value("Margin"), Value(100.0)},            {Value("ExchMargin"), Value(90.0)},
                {Value("PositionProfitByDate"), Value(0.0)}, {Value("PositionProfitByTrade"), Value(0.0)}};
}

struct World {
  std::vector<std::string> ids;  // quoted: every instrument but the combinations
  std::vector<std::string> held;
};

// The trader side: the positions component on its own context, the owner's channels drained.
struct Road {
  std::recursive_mutex lock;
  fg::InstrumentBook instruments;
  Record account{{Value("static_balance"), Value(1e7)}, {Value("CloseProfit"), Value(0.0)},
                 {Value("CashIn"), Value(0.0)},         {Value("Commission"), Value(0.0)},
                 {Value("CurrMargin"), Value(1e6)},     {Value("FrozenMargin"), Value(0.0)},
                 {Value("FrozenCommission"), Value(0.0)}, {Value("FrozenCash"), Value(0.0)},
                 {Value("DeliveryMargin"), Value(0.0)}};
  std::shared_ptr<fg::ThreadChan> quote_in = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> quote_notices = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> other_notices = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> md_copies = std::make_shared<fg::ThreadChan>();
  std::unique_ptr<fg::Accounting> accounting;
  std::unique_ptr<fg::Positions> positions;
  World world;

  // keep: the notices and market-data copies go on channels; else they are let go at once (a
  // consumer that keeps up), so the engine writes its cached quotes in place.
  explicit Road(bool keep = true) {
    fg::runtime_settings().set(fg::RuntimeSettings::FundsQueryInterval, 1e6);
    fg::ComponentContext c;
    c.lock = &lock;
    c.now = [] { return fg::books::SysClock::now(); };
    c.send = [](std::string_view, Record) { return std::make_shared<fg::RequestRecord>(); };
    c.log = [](const std::string&, bool) {};
    c.notify = [](const Value&, bool) {};
    c.push = [this, keep](Value v) {
      if (!keep) return;
      (v.as_map().contains(fg::literal_key<"quote">()) ? quote_notices : other_notices)->put(std::move(v));
    };
    c.subscribe = [](Value) { return true; };
    c.wait_outcome = [](const fg::RequestRef&, std::chrono::steady_clock::time_point) { return std::optional<Value>(Value(true)); };
    c.trading_day = [] { return std::string("20240305"); };
    c.is_login = [] { return true; };
    c.wait_login = [] { return true; };
    c.market_data = [this, keep](const Value& q) {
      if (keep) md_copies->put(q);
    };
    accounting = std::make_unique<fg::Accounting>(c, instruments);
    accounting->books().account = account;
    positions = std::make_unique<fg::Positions>(std::move(c), instruments, *accounting);
    build();
  }

  void build() {
    Record& ins = instruments.instruments;
    auto& details = positions->books().details;
    int tid = 0;
    for (int k = 0; k < 1840; ++k) {
      char id[16];
      std::snprintf(id, sizeof id, "f%04d", k);
      ins.set(Value(id), Value(instrument(id, kExchanges[k % 6], "0", "1", 10)));
      world.ids.push_back(id);
    }
    for (int k = 0; k < 100; ++k) {
      char id[24];
      std::snprintf(id, sizeof id, "f%04d-%c-1000", k, k % 2 ? 'C' : 'P');
      ins.set(Value(id), Value(instrument(id, "DCE", k % 2 ? "1" : "2", "2", 10)));
      world.ids.push_back(id);
    }
    for (int k = 0; k < 60; ++k) {
      const std::string l1 = world.ids[static_cast<size_t>(200 + 2 * k)], l2 = world.ids[static_cast<size_t>(201 + 2 * k)];
      const std::string c = "SP " + l1 + "&" + l2;
      ins.set(Value(c), Value(instrument(c, "DCE", "0", "3", 10)));
    }
    // 500 held: 400 futures, 60 options (lots of their own), 40 combinations through leg lots.
    auto add = [&](Record l) {
      const std::string key = fg::books::lot_key(l);
      details.set(Value(key), Value(std::move(l)));
    };
    for (int k = 0; k < 400; ++k) {
      const std::string& id = world.ids[static_cast<size_t>(k * 4)];
      add(lot(id, "20240305", "0", ++tid, 2, 1000.0 + k));
      add(lot(id, "20240301", "1", ++tid, 1, 1005.0 + k));
      world.held.push_back(id);
    }
    for (int k = 0; k < 60; ++k) {
      const std::string& id = world.ids[static_cast<size_t>(1840 + k)];
      add(lot(id, "20240301", k % 3 ? "0" : "1", ++tid, 3, 20.0 + k));
      world.held.push_back(id);
    }
    auto& rows = positions->books().combine_details;
    for (int k = 0; k < 40; ++k) {
      const std::string l1 = world.ids[static_cast<size_t>(200 + 2 * k)], l2 = world.ids[static_cast<size_t>(201 + 2 * k)];
      const std::string c = "SP " + l1 + "&" + l2;
      const int t1 = ++tid, t2 = ++tid;
      add(lot(l1, "20240301", "0", t1, 2, 1000.0, "4"));
      add(lot(l2, "20240301", "1", t2, 2, 1010.0, "4"));
      for (auto [leg, dir, t] : {std::tuple{l1, "0", t1}, std::tuple{l2, "1", t2}})
        rows.set(Value("c" + std::to_string(t)),
                 Value(Record{{Value("CombInstrumentID"), Value(c)}, {Value("InstrumentID"), Value(leg)},
                              {Value("OpenDate"), Value("20240301")}, {Value("Direction"), Value(dir)},
                              {Value("TradeID"), Value(std::to_string(t))}, {Value("TotalAmt"), Value(2)},
                              {Value("Margin"), Value(100.0)}, {Value("ExchMargin"), Value(90.0)}}));
      world.held.push_back(c);
    }
    for (const std::string& id : world.held)
      fg::books::store_or_merge(positions->books().positions, id, positions->build_position(id, false));
    positions->details_changed();
  }

  // Takes every notice waiting on the road's channels (between timed runs, with the clock paused).
  void drain_notices() {
    for (auto& ch : {quote_notices, other_notices, md_copies})
      while (ch->try_get_for(std::chrono::nanoseconds(0))) {
      }
  }
};

CThostFtdcDepthMarketDataField depth(const std::string& id, const char* exch, double last) {
  CThostFtdcDepthMarketDataField d{};
  ctp_set_text(d.InstrumentID, id);
  ctp_set_text(d.ExchangeID, exch);
  ctp_set_text(d.TradingDay, "20240305");
  ctp_set_text(d.UpdateTime, "09:30:00");
  d.LastPrice = last;
  d.PreSettlementPrice = last;
  d.UpperLimitPrice = last * 1.1;
  d.LowerLimitPrice = last * 0.9;
  d.Volume = 100;
  d.Turnover = 100 * last * 10;
  d.BidPrice1 = last - 1, d.AskPrice1 = last + 1, d.BidPrice2 = last - 2, d.AskPrice2 = last + 2;
  d.BidPrice3 = last - 3, d.AskPrice3 = last + 3, d.BidPrice4 = last - 4, d.AskPrice4 = last + 4;
  d.BidPrice5 = last - 5, d.AskPrice5 = last + 5;
  d.BidVolume1 = d.AskVolume1 = d.BidVolume2 = d.AskVolume2 = d.BidVolume3 = d.AskVolume3 = 5;
  d.BidVolume4 = d.AskVolume4 = d.BidVolume5 = d.AskVolume5 = 5;
  return d;
}

std::string yardstick_line;

void run_yardstick() {
  if (!yardstick_line.empty()) return;
  FILE* p = popen("python3 " FG_SOURCE_DIR "/bench/quote_engine_yardstick.py 2>&1", "r");
  if (!p) return;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) yardstick_line += buf;
  pclose(p);
}

}  // namespace

namespace {

double pct_us(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(v.size() * q))] / 1000.0;
}

// Stamps the put of each quote notice on the putting thread (the callback's, with the engine on
// it; else the engine's), by the quote's own stamp, leaving the item to the queue.
struct PutStamps : fg::ChanTaker {
  std::vector<std::pair<std::int64_t, std::int64_t>> at;  // stamp, put
  bool take(Value& v) override {
    if (!v.is_map()) return false;  // the stop token
    const Value* q = std::as_const(v).as_map().find(fg::literal_key<"quote">());
    const Value* stamp = q && q->is_map() ? q->as_map().find(fg::literal_key<"CurrDelta">()) : nullptr;
    if (stamp && stamp->is_float() && stamp->as_float() > 0)
      at.emplace_back(static_cast<std::int64_t>(stamp->as_float()), now_ns());
    return false;
  }
};

// The calling thread's voluntary context switches so far.
long voluntary_switches() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nvcsw;
}

// The paced latency split at the callback's return (see the top of this file); `delays` and
// `stamps` as the taker noted them, `returns` each quote's stamp and the callback's return.
void report_quote_stages(benchmark::State& state, const std::vector<std::int64_t>& delays,
                         const std::vector<std::int64_t>& stamps,
                         const std::vector<std::pair<std::int64_t, std::int64_t>>& returns,
                         std::vector<std::pair<std::int64_t, std::int64_t>> puts) {
  std::vector<std::pair<std::int64_t, std::int64_t>> by_stamp = returns;
  std::sort(by_stamp.begin(), by_stamp.end());
  std::sort(puts.begin(), puts.end());
  auto find = [](const std::vector<std::pair<std::int64_t, std::int64_t>>& v, std::int64_t stamp) -> const std::int64_t* {
    auto it = std::lower_bound(v.begin(), v.end(), std::make_pair(stamp, INT64_MIN));
    return it == v.end() || it->first != stamp ? nullptr : &it->second;
  };
  std::vector<double> cb, handoff, total, to_put, from_put;
  for (std::size_t i = 0; i < delays.size() && i < stamps.size(); ++i) {
    const std::int64_t* returned = find(by_stamp, stamps[i]);
    const std::int64_t* put = find(puts, stamps[i]);
    if (!returned || !put) continue;
    cb.push_back(static_cast<double>(*returned - stamps[i]));
    handoff.push_back(static_cast<double>(delays[i] - (*returned - stamps[i])));
    to_put.push_back(static_cast<double>(*put - stamps[i]));
    from_put.push_back(static_cast<double>(delays[i] - (*put - stamps[i])));
    total.push_back(static_cast<double>(delays[i]));
  }
  if (total.empty()) return;
  const double tail_from = pct_us(total, 0.99) * 1000.0;
  double cb_tail = 0, handoff_tail = 0, to_put_tail = 0, from_put_tail = 0;
  int n = 0;
  for (std::size_t i = 0; i < total.size(); ++i)
    if (total[i] >= tail_from) {
      cb_tail += cb[i];
      handoff_tail += handoff[i];
      to_put_tail += to_put[i];
      from_put_tail += from_put[i];
      ++n;
    }
  state.counters["to_put_p50_us"] = pct_us(to_put, 0.5);
  state.counters["to_put_p99_us"] = pct_us(to_put, 0.99);
  state.counters["to_put_tail_us"] = to_put_tail / n / 1000.0;
  state.counters["from_put_p50_us"] = pct_us(from_put, 0.5);
  state.counters["from_put_p99_us"] = pct_us(from_put, 0.99);
  state.counters["from_put_tail_us"] = from_put_tail / n / 1000.0;
  // FUTGATE_BENCH_STAGES=2: the slowest quotes' split on standard error.
  if (std::string(std::getenv("FUTGATE_BENCH_STAGES")) == "2")
    for (std::size_t i = 0; i < total.size(); ++i)
      if (total[i] >= tail_from)
        std::fprintf(stderr, "slow quote %zu: notice put %.1f us, taken %.1f us after; callback returned %.1f us\n", i,
                     to_put[i] / 1000.0, from_put[i] / 1000.0, cb[i] / 1000.0);
  state.counters["cb_p50_us"] = pct_us(cb, 0.5);
  state.counters["cb_p99_us"] = pct_us(cb, 0.99);
  state.counters["cb_tail_us"] = cb_tail / n / 1000.0;
  state.counters["handoff_p50_us"] = pct_us(handoff, 0.5);
  state.counters["handoff_p99_us"] = pct_us(handoff, 0.99);
  state.counters["handoff_tail_us"] = handoff_tail / n / 1000.0;
  // The noise yardsticks, each amount of work as long as the p50.
  const double target_us = pct_us(total, 0.5);
  const auto noise = fgbench::timed(fgbench::fixed_work, fgbench::rounds_for(fgbench::fixed_work, target_us, 10000), total.size());
  fgbench::PointerChase chase;
  const auto noise_mem = fgbench::timed(chase, fgbench::rounds_for(chase, target_us, 100), total.size());
  state.counters["noise_mem_p50_us"] = pct_us(noise_mem, 0.5);
  state.counters["noise_mem_p99_us"] = pct_us(noise_mem, 0.99);
  state.counters["noise_p50_us"] = pct_us(noise, 0.5);
  state.counters["noise_p99_us"] = pct_us(noise, 0.99);
}

// The market-data gateway feeding `road`: a silent API in place of the native one, a front on
// loopback only for the gateway's probe (it needs an address that answers), its flow files in
// a fresh directory removed at the end.
struct RoadGateway {
  static fgsim::SimFrontOptions probe_options() {
    fgsim::SimFrontOptions o;
    o.data_file = FG_SOURCE_DIR "/data/simworld.json";
    o.tick_ms = 0;
    return o;
  }
  RoadGateway(Road& road, const char* name)
      : tmp(fs::temp_directory_path() / (name + std::to_string(::getpid()))), probe_target(probe_options()) {
    fs::create_directories(tmp);
    probe_target.start();
    fg::MdGatewayArgs a;
    a.BrokerID = "9999";
    a.UserID = "bench";
    a.AuthCode = "0000000000000000";
    a.MdFrontAddr = probe_target.md_address();
    a.quote_queue = fg::owner_chan(road.quote_in);
    a.flowfile = tmp.string();
    a.api_factory = [this](auto&&...) -> CThostFtdcMdApi* { return &api; };
    gw = fg::MdGateway::create(std::move(a));
  }
  ~RoadGateway() {
    gw.reset();
    fs::remove_all(tmp);
  }
  fs::path tmp;
  SilentMdApi api;
  fgsim::SimFront probe_target;
  std::unique_ptr<fg::MdGateway> gw;
};

}  // namespace

static void BM_QuoteRoad(benchmark::State& state) {
  const bool paced = state.range(0) == 1;
  const bool inline_engine = state.range(1) == 1;
  Road road;
  RoadGateway rg(road, "fgquoteroad");
  const auto& gw = rg.gw;
  auto engine_in = fg::owner_chan(road.quote_in);
  std::thread engine([&] {
    if (inline_engine)
      road.positions->run_quotes_on_putter(*road.quote_in);
    else
      road.positions->run_quotes(*engine_in);
  });

  std::atomic<std::uint64_t> taken{0};
  std::atomic<long> parks{0};  // the consumers' voluntary context switches: their parked waits
  const bool stages = paced && std::getenv("FUTGATE_BENCH_STAGES") != nullptr;
  std::vector<std::int64_t> delays, delay_stamps;  // the stamps only when stages are taken
  std::vector<std::pair<std::int64_t, std::int64_t>> returns;  // stamp, callback returned
  auto put_stamps = std::make_shared<PutStamps>();
  if (stages) {
    put_stamps->at.reserve(40000);
    road.quote_notices->attach_taker(put_stamps);
  }
  std::mutex delays_mu;
  std::thread quotes_taker([&] {
    std::vector<std::int64_t> local, local_stamps;
    for (;;) {
      Value v = road.quote_notices->get();
      if (v.is_str()) break;
      const std::int64_t t = now_ns();
      // Read through const access, as a consumer that only reads: the notice is not copied.
      const Record& q = std::as_const(v).as_map().at(fg::literal_key<"quote">()).as_map();
      // A combination's notice after its leg's carries the stamp of the combination's own last
      // quote, not of this one: only plain ids are timed.
      const bool comb = q.at(fg::literal_key<"InstrumentID">()).as_str().find('&') != std::string::npos;
      if (const Value* stamp = q.find(fg::literal_key<"CurrDelta">()); !comb && stamp && stamp->as_float() > 0) {
        local.push_back(t - static_cast<std::int64_t>(stamp->as_float()));
        if (stages) local_stamps.push_back(static_cast<std::int64_t>(stamp->as_float()));
      }
      taken.fetch_add(1, std::memory_order_release);
    }
    std::lock_guard lk(delays_mu);
    delays = std::move(local);
    delay_stamps = std::move(local_stamps);
    parks.fetch_add(voluntary_switches(), std::memory_order_relaxed);
  });
  std::atomic<std::uint64_t> others{0};
  auto drainer = [&](std::shared_ptr<fg::ThreadChan> ch) {
    return std::thread([&others, &parks, ch] {
      for (;;) {
        Value v = ch->get();
        if (v.is_str()) break;
        others.fetch_add(1, std::memory_order_relaxed);
      }
      parks.fetch_add(voluntary_switches(), std::memory_order_relaxed);
    });
  };
  std::thread d1 = drainer(road.other_notices), d2 = drainer(road.md_copies);

  const auto& ids = road.world.ids;
  std::vector<CThostFtdcDepthMarketDataField> book;
  for (size_t i = 0; i < ids.size(); ++i) book.push_back(depth(ids[i], kExchanges[i % 6], 1000.0 + static_cast<double>(i % 500)));
  // The combinations' own quotes first, so leg quotes refresh them.
  for (const auto& [k, v] : road.instruments.instruments)
    if (k.as_str().find('&') != std::string::npos) book.push_back(depth(k.as_str(), "DCE", 10.0));

  const std::uint64_t n = paced ? 20000 : 300000;
  std::uint64_t pushed = 0, quote_notices_expected = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (std::uint64_t k = 0; k < n; ++k) {
      auto& d = book[k % book.size()];
      d.LastPrice += (k / book.size()) % 2 ? -0.5 : 0.5;
      d.Volume += 1;
      d.CurrDelta = paced ? static_cast<double>(now_ns()) : 0.0;
      gw->OnRtnDepthMarketData(&d);
      if (stages) returns.emplace_back(static_cast<std::int64_t>(d.CurrDelta), now_ns());
      ++pushed;
      if (paced) {
        const auto until = Clock::now() + 100us;
        while (Clock::now() < until) {
        }
      }
    }
    // Every quote notice out (leg quotes add their combinations' notices).
    std::uint64_t last = 0;
    for (;;) {
      std::this_thread::sleep_for(20ms);
      const std::uint64_t now = taken.load(std::memory_order_acquire);
      if (now >= pushed && now == last) break;
      last = now;
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    quote_notices_expected = taken.load();
  }
  road.quote_in->put(Value("exception"));
  engine.join();
  for (auto& ch : {road.quote_notices, road.other_notices, road.md_copies}) ch->put(Value("exception"));
  quotes_taker.join();
  d1.join();
  d2.join();

  if (stages) {
    report_quote_stages(state, delays, delay_stamps, returns, put_stamps->at);
    state.counters["consumer_parks_per_quote"] = static_cast<double>(parks.load()) / static_cast<double>(pushed);
  }
  // The first pass over the book meets every id for the first time; the steady figures leave it out.
  std::vector<std::int64_t> steady(delays.begin() + static_cast<std::ptrdiff_t>(std::min(delays.size(), book.size())),
                                   delays.end());
  std::sort(delays.begin(), delays.end());
  std::sort(steady.begin(), steady.end());
  if (paced && !delays.empty()) {
    state.counters["p50_us"] = delays[delays.size() / 2] / 1000.0;
    state.counters["p99_us"] = delays[delays.size() * 99 / 100] / 1000.0;
  }
  if (paced && !steady.empty()) {
    state.counters["steady_p50_us"] = steady[steady.size() / 2] / 1000.0;
    state.counters["steady_p99_us"] = steady[steady.size() * 99 / 100] / 1000.0;
  }
  state.counters["quotes_per_s"] = static_cast<double>(pushed) / seconds;
  state.counters["notices"] = static_cast<double>(quote_notices_expected + others.load());
  run_yardstick();
  state.SetLabel(std::string(paced ? "paced" : "burst") + (inline_engine ? ", engine on the callback thread" : ", quote channel"));
}
BENCHMARK(BM_QuoteRoad)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The engine's own cost: take_quote called directly on quote dicts made beforehand. First argument
// 0: notices put on channels nobody waits on (drained between runs), so each quote's cached quote
// is still held by its last notice and another body is written; 1: notices let go at once, as by
// a consumer that keeps up (the cached quote written in place). Second argument 1: each quote
// comes with its steps (the members its tick changed), as the market-data gateway hands them to
// the engine on its callback thread; 0: without (the quote channel's road), every member compared.
static void BM_EngineOnly(benchmark::State& state) {
  Road road(state.range(0) == 0);
  const bool with_steps = state.range(1) == 1;
  const auto& ids = road.world.ids;
  std::vector<Record> book;
  for (size_t i = 0; i < ids.size(); ++i) {
    CThostFtdcDepthMarketDataField d = depth(ids[i], kExchanges[i % 6], 1000.0 + static_cast<double>(i % 500));
    book.push_back(fg::layout_quote(d));  // as the gateway builds it, the id interned
    book.back().value_at(fg::quote_positions().InstrumentID) = Value::key(ids[i]);
  }
  std::uint64_t k = 0;
  const fg::QuotePositions& at = fg::quote_positions();
  std::vector<fg::QuoteSteps> steps(book.size());
  const std::uint64_t source = fg::new_quote_source();
  const fg::QuoteMembers tick_changes = (fg::QuoteMembers{1} << at.LastPrice) | (fg::QuoteMembers{1} << at.Volume);
  for (auto _ : state) {
    // The tick's changes written by position, as the gateway refills its quote: the loop's own
    // cost stays out of the engine's figure.
    Record& q = book[k % book.size()];
    Value& last = q.value_at(at.LastPrice);
    last = Value(last.as_float() + ((k / book.size()) % 2 ? -0.5 : 0.5));
    Value& volume = q.value_at(at.Volume);
    volume = Value(volume.as_int() + 1);
    fg::QuoteSteps& s = steps[k % book.size()];
    s.source = with_steps ? source : 0;
    s.step(k + 1, k < book.size() ? fg::kAllQuoteMembers : tick_changes);
    s.quote = fg::body_of(q);
    const fg::QuoteStepsScope in_flight(s);
    road.positions->take_quote(Value(q));
    ++k;
    if (k % 4096 == 0) {
      state.PauseTiming();
      road.drain_notices();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(k));
}
BENCHMARK(BM_EngineOnly)->Args({0, 1})->Args({1, 1})->Args({0, 0})->Args({1, 0})->MinTime(2.0);

// The callback thread's own cost per quote, gateway and engine together (the engine on the
// callback thread), timed over many quotes: argument 0, notices put on channels nobody waits on
// (drained between runs: each consumer holds its notices for a while, so dicts are refilled in
// spares or copied); 1, notices let go at once (dicts written in place).
static void BM_CallbackThread(benchmark::State& state) {
  Road road(state.range(0) == 0);
  RoadGateway rg(road, "fgcallback");
  const auto& gw = rg.gw;
  std::thread engine([&] { road.positions->run_quotes_on_putter(*road.quote_in); });
  const auto& ids = road.world.ids;
  std::vector<CThostFtdcDepthMarketDataField> book;
  for (size_t i = 0; i < ids.size(); ++i) book.push_back(depth(ids[i], kExchanges[i % 6], 1000.0 + static_cast<double>(i % 500)));
  // Until the engine is attached, quotes wait in the channel: the first pass goes before the clock.
  for (auto& d : book) gw->OnRtnDepthMarketData(&d);
  while (!road.quote_in->empty()) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(300ms);  // the held quotes taken in by the engine's worker
  std::uint64_t k = 0;
  for (auto _ : state) {
    auto& d = book[k % book.size()];
    d.LastPrice += (k / book.size()) % 2 ? -0.5 : 0.5;
    d.Volume += 1;
    gw->OnRtnDepthMarketData(&d);
    ++k;
    if (k % 4096 == 0) {
      state.PauseTiming();
      road.drain_notices();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(k));
  road.quote_in->put(Value("exception"));
  engine.join();
}
BENCHMARK(BM_CallbackThread)->Arg(0)->Arg(1)->MinTime(2.0);

static void BM_Yardstick(benchmark::State& state) {
  for (auto _ : state) run_yardstick();
  std::printf("\nyardstick (pure Python, same world and quotes):\n%s\n", yardstick_line.c_str());
}
BENCHMARK(BM_Yardstick)->Iterations(1);
