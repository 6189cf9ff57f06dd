// Round trips through the trading API and the simulated front on loopback, and depth pushes
// delivered to a market-data callback object.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ctp/ctp_md_api.hpp"
#include "platform/ctp/ctp_settings.hpp"
#include "platform/ctp/ctp_trader_api.hpp"
#include "platform/simfront/sim_front.hpp"

namespace {

const char* kBroker = "9999";
const char* kUser = "100001";

// FG_SOURCE_DIR must be defined at compile time; the world file is read from the source tree, not
// the build tree.
std::string world_path() { return std::string(FG_SOURCE_DIR) + "/data/simworld.json"; }

// Counts answers; the benchmark thread waits on the counters.
class CountingTraderSpi : public CThostFtdcTraderSpi {
 public:
  // Each counter only ever grows. A waiter takes a snapshot before sending a request and waits
  // until the counter passes it. last_answers is shared by authenticate, login and account query,
  // so only one of those may be outstanding at a time.
  std::atomic<int> connected{0};
  std::atomic<int> last_answers{0};
  std::atomic<int> order_returns{0};
  std::atomic<int> front_id{0}, session_id{0};

  void OnFrontConnected() override { bump(connected); }
  void OnRspAuthenticate(CThostFtdcRspAuthenticateField*, CThostFtdcRspInfoField*, int, bool last) override {
    if (last) bump(last_answers);
  }
  void OnRspUserLogin(CThostFtdcRspUserLoginField* p, CThostFtdcRspInfoField*, int, bool last) override {
    if (p) {
      front_id = p->FrontID;
      session_id = p->SessionID;
    }
    if (last) bump(last_answers);
  }
  void OnRspQryTradingAccount(CThostFtdcTradingAccountField*, CThostFtdcRspInfoField*, int, bool last) override {
    if (last) bump(last_answers);
  }
  void OnRtnOrder(CThostFtdcOrderField* p) override {
    // Only returns whose status is Unknown advance the counter; later returns of the same order
    // with any other status leave it unchanged.
    if (p->OrderStatus == THOST_FTDC_OST_Unknown) bump(order_returns);
  }
  // A release increment followed by notify_all wakes every thread blocked in wait() on this
  // atomic. That is the C++20 atomic wait.
  static void bump(std::atomic<int>& a) {
    a.fetch_add(1, std::memory_order_release);
    a.notify_all();
  }
  // wait(v) returns once the value differs from v, and it may also wake spuriously, so the loop
  // reloads and checks again. If the counter is already past seen, it returns without blocking.
  // Example: seen=3 and a value of 3 blocks; a bump to 4 returns.
  static void wait_above(std::atomic<int>& a, int seen) {
    int v = a.load(std::memory_order_acquire);
    while (v <= seen) {
      a.wait(v);
      v = a.load(std::memory_order_acquire);
    }
  }
};

class CountingMdSpi : public CThostFtdcMdSpi {
 public:
  std::atomic<int> connected{0};
  std::atomic<int> logins{0};
  std::atomic<int> subs{0};
  std::atomic<long> ticks{0};
  void OnFrontConnected() override { CountingTraderSpi::bump(connected); }
  // Counts every login response, whether or not it is the last.
  void OnRspUserLogin(CThostFtdcRspUserLoginField*, CThostFtdcRspInfoField*, int, bool) override {
    CountingTraderSpi::bump(logins);
  }
  void OnRspSubMarketData(CThostFtdcSpecificInstrumentField*, CThostFtdcRspInfoField*, int, bool last) override {
    if (last) CountingTraderSpi::bump(subs);
  }
  // Every depth record is counted. BM_DepthPushes waits on this total with an absolute target
  // rather than a snapshot.
  void OnRtnDepthMarketData(CThostFtdcDepthMarketDataField*) override {
    ticks.fetch_add(1, std::memory_order_release);
    ticks.notify_all();
  }
};

// Construction blocks until the API is connected, authenticated and logged in. id is the next
// request ID and is incremented on every request.
struct TradeSetup {
  std::unique_ptr<fgsim::SimFront> front;
  CountingTraderSpi spi;
  CThostFtdcTraderApi* api = nullptr;
  int id = 1;

  TradeSetup() {
    fgsim::SimFrontOptions o;
    o.data_file = world_path();
    o.tick_ms = 0;
    front = std::make_unique<fgsim::SimFront>(o);
    front->start();
    api = CThostFtdcTraderApi::CreateFtdcTraderApi("");
    api->RegisterSpi(&spi);
    std::string addr = front->trade_address();
    api->RegisterFront(addr.data());
    api->Init();
    // Authentication is sent only after the front connection has been reported.
    CountingTraderSpi::wait_above(spi.connected, 0);
    CThostFtdcReqAuthenticateField a{};
    ctp_set_text(a.BrokerID, kBroker);
    ctp_set_text(a.UserID, kUser);
    ctp_set_text(a.AppID, "simfront_client_1.0");
    ctp_set_text(a.AuthCode, "SF0000000000SIM1");
    // The snapshot is taken before the request, so an answer that arrives before wait_above starts
    // is still counted.
    int seen = spi.last_answers.load();
    api->ReqAuthenticate(&a, id++);
    CountingTraderSpi::wait_above(spi.last_answers, seen);
    CThostFtdcReqUserLoginField l{};
    ctp_set_text(l.BrokerID, kBroker);
    ctp_set_text(l.UserID, kUser);
    ctp_set_text(l.Password, "sim-100001-pass");
    seen = spi.last_answers.load();
    api->ReqUserLogin(&l, id++);
    CountingTraderSpi::wait_above(spi.last_answers, seen);
  }
  // The destructor body runs before members are destroyed, so spi is still alive while Release and
  // Join run.
  ~TradeSetup() {
    api->Release();
    api->Join();
    front->stop();
  }
};

void BM_QueryRoundTrip(benchmark::State& state) {
  TradeSetup s;
  CThostFtdcQryTradingAccountField q{};
  ctp_set_text(q.BrokerID, kBroker);
  ctp_set_text(q.InvestorID, kUser);
  for (auto _ : state) {
    // Each iteration times one send plus the wait for that query's last answer.
    const int seen = s.spi.last_answers.load(std::memory_order_acquire);
    if (s.api->ReqQryTradingAccount(&q, s.id++) != 0) state.SkipWithError("send refused");
    CountingTraderSpi::wait_above(s.spi.last_answers, seen);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueryRoundTrip)->UseRealTime()->MinTime(2.0);

void BM_OrderRoundTrip(benchmark::State& state) {
  TradeSetup s;
  CThostFtdcInputOrderField f{};
  ctp_set_text(f.BrokerID, kBroker);
  ctp_set_text(f.InvestorID, kUser);
  ctp_set_text(f.UserID, kUser);
  ctp_set_text(f.InstrumentID, "rb2705");
  ctp_set_text(f.ExchangeID, "SHFE");
  f.Direction = THOST_FTDC_D_Buy;
  f.CombOffsetFlag[0] = THOST_FTDC_OF_Open;
  f.CombHedgeFlag[0] = THOST_FTDC_HF_Speculation;
  f.OrderPriceType = THOST_FTDC_OPT_LimitPrice;
  f.LimitPrice = 3200;  // below the book: an immediate-or-cancel order that never trades
  f.VolumeTotalOriginal = 1;
  f.TimeCondition = THOST_FTDC_TC_IOC;
  f.VolumeCondition = THOST_FTDC_VC_AV;
  f.ContingentCondition = THOST_FTDC_CC_Immediately;
  f.ForceCloseReason = THOST_FTDC_FCC_NotForceClose;
  // OrderRef is rewritten every iteration, so each order carries a distinct reference: 1000, 1001,
  // and so on.
  int ref = 1000;
  for (auto _ : state) {
    ctp_set_text(f.OrderRef, std::to_string(ref++));
    const int seen = s.spi.order_returns.load(std::memory_order_acquire);
    if (s.api->ReqOrderInsert(&f, s.id++) != 0) state.SkipWithError("send refused");
    CountingTraderSpi::wait_above(s.spi.order_returns, seen);  // the first OnRtnOrder of this order
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OrderRoundTrip)->UseRealTime()->MinTime(2.0);

// Depth pushes per second delivered to the callback object: `range(0)` instruments subscribed,
// every step of the front's price process pushes one record per instrument.
void BM_DepthPushes(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  fgsim::SimFrontOptions o;
  o.data_file = world_path();
  o.tick_ms = 0;
  o.grow_instruments = n;
  fgsim::SimFront front(o);
  front.start();
  CountingMdSpi spi;
  // Unlike the trader setup, the market-data API and front are locals, and they are torn down
  // explicitly at the end.
  CThostFtdcMdApi* md = CThostFtdcMdApi::CreateFtdcMdApi("", false, false, true);
  md->RegisterSpi(&spi);
  std::string addr = front.md_address();
  md->RegisterFront(addr.data());
  md->Init();
  CountingTraderSpi::wait_above(spi.connected, 0);
  CThostFtdcReqUserLoginField l{};
  ctp_set_text(l.BrokerID, kBroker);
  ctp_set_text(l.UserID, kUser);
  md->ReqUserLogin(&l, 1);
  // The subscription is sent only after the login response has arrived.
  CountingTraderSpi::wait_above(spi.logins, 0);
  std::vector<std::string> ids;
  for (int k = 0; k < n; ++k) {
    char id[16];
    // Names are "zz" plus a five-digit zero-padded index. For example, k=42 gives "zz00042".
    std::snprintf(id, sizeof id, "zz%05d", k);
    ids.emplace_back(id);
  }
  std::vector<char*> p;
  // The pointers refer into the strings in ids, which stay alive past SubscribeMarketData.
  for (auto& s : ids) p.push_back(s.data());
  md->SubscribeMarketData(p.data(), n);
  // Only the response flagged last is counted, so this waits for the whole subscription batch.
  CountingTraderSpi::wait_above(spi.subs, 0);
  long expect = n;  // one snapshot per new subscription
  auto wait_ticks = [&](long target) {
    long v = spi.ticks.load(std::memory_order_acquire);
    while (v < target) {
      spi.ticks.wait(v);
      v = spi.ticks.load(std::memory_order_acquire);
    }
  };
  // The subscription snapshots are drained before timing starts, so they do not land in the first
  // iteration.
  wait_ticks(expect);
  const int steps = 10;
  for (auto _ : state) {
    front.tick(steps);
    // Each iteration expects n*steps more records. For example, n=100 raises the target by 1000.
    expect += static_cast<long>(n) * steps;
    wait_ticks(expect);
  }
  // Items counts records delivered, not iterations: iterations × n × 10.
  state.SetItemsProcessed(state.iterations() * n * steps);
  md->Release();
  md->Join();
  front.stop();
}
// Runs with 100 and with 1000 subscribed instruments.
BENCHMARK(BM_DepthPushes)->Arg(100)->Arg(1000)->UseRealTime()->MinTime(2.0);

}  // namespace
