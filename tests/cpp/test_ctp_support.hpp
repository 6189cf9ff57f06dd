// Support for the trading-API tests: recording callback objects and a front fixture on loopback.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ctp/ctp_md_api.hpp"
#include "platform/ctp/ctp_settings.hpp"
#include "platform/ctp/ctp_trader_api.hpp"
#include "platform/simfront/sim_front.hpp"
#include "own_clients.hpp"

namespace ctptest {

// Default limit for Log::wait and wait_answer. A wait that runs out returns false or whatever has
// arrived by then; it does not block forever.
inline constexpr int kWaitMs = 10000;  // generous: the machine may be loaded

// FG_SOURCE_DIR must be defined at build time. front_options hands this path to the simulated
// front as its world file.
inline std::string world_path() { return std::string(FG_SOURCE_DIR) + "/data/simworld.json"; }

// The test world's credentials (data/simworld.json).
inline constexpr const char* kBroker = "9999";
// Trader's requests use this both as UserID and as InvestorID, and the front's world file must
// hold the same account and password.
inline constexpr const char* kUser = "100001";
inline constexpr const char* kPassword = "sim-100001-pass";
inline constexpr const char* kAppID = "simfront_client_1.0";
inline constexpr const char* kAuthCode = "SF0000000000SIM1";

// Reads a fixed-size char field of capacity n as text through ctp_text. CTP_S passes
// sizeof(field), so it must be given the array itself; a pointer would pass the pointer's size
// instead.
inline std::string s(const char* p, std::size_t n) { return std::string(ctp_text(p, n)); }
#define CTP_S(field) ::ctptest::s(field, sizeof(field))

// One answer packet as a callback delivered it.
struct Answer {
  // The callback's name as set by add or add_err. MdRecorder leaves it empty.
  std::string callback;
  // has_record is false when the callback got a null record; record is then empty and as<R>()
  // yields R{}.
  bool has_record = false;
  bool has_info = false;
  // Stays 0 when no info came, so error_id 0 alone does not tell a success from a missing info;
  // has_info does.
  int error_id = 0;
  std::string error_msg;
  // The callback's last flag. wait_answer treats a request as complete once its latest packet
  // carries it.
  bool last = false;
  std::string record;  // raw bytes of the record
  // Arrival time. Only TraderRecorder::add sets it; every other path leaves it default.
  std::chrono::steady_clock::time_point at;

  template <class R>
  R as() const {
    R r{};
    std::memcpy(static_cast<void*>(&r), record.data(), std::min(record.size(), sizeof r));
    return r;
  }
};

// Thread-safe event log with waiting.
class Log {
 public:
  // Runs fn under the mutex, then wakes every waiter after the lock is released. Each recorder
  // callback writes through here, so a waiting predicate always re-checks after a change.
  template <class Fn>
  void with(Fn&& fn) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      fn();
    }
    cv_.notify_all();
  }
  // Waits until pred() holds (under the log's lock).
  bool wait(const std::function<bool()>& pred, int ms = kWaitMs) {
    // The predicate runs with the lock held, so it may read recorder fields directly but must not
    // call lock(), as std::mutex is not recursive. The result is pred's last value: false when the
    // time ran out.
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(ms), pred);
  }
  // For reading recorder fields from the test thread; hold the returned lock while copying them.
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mu_); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

template <class R>
std::string raw(const R* r) {
  // Copies exactly sizeof(R) bytes of the record, or nothing for a null pointer.
  return r ? std::string(reinterpret_cast<const char*>(r), sizeof(R)) : std::string();
}

// Callbacks arrive on the API's threads, so each one stores what it received under log, and
// test-thread readers go through log.lock() or log.wait().
class TraderRecorder : public CThostFtdcTraderSpi {
 public:
  Log log;
  // Goes up on every OnFrontConnected, reconnects included; wait_connected(n) compares against
  // this running total.
  int connected = 0;
  std::vector<int> disconnects;
  // Every packet of one request, in arrival order; a query can answer with several packets before
  // the one marked last.
  std::map<int, std::vector<Answer>> answers;  // by request number
  std::vector<std::string> events;             // "RtnOrder:<status>", "RtnTrade", "ErrRtnOrderInsert", ...
  std::vector<CThostFtdcOrderField> orders;
  std::vector<CThostFtdcTradeField> trades;
  std::vector<Answer> err_returns;
  std::vector<std::string> notices;
  std::vector<int> heartbeat_warnings;
  // Called after the count is raised and outside the log's lock, so the hook may send requests or
  // wait on the log without deadlocking.
  std::function<void()> on_connected_hook;

  void OnHeartBeatWarning(int lapse) override {
    log.with([&] { heartbeat_warnings.push_back(lapse); });
  }

  void OnFrontConnected() override {
    log.with([&] { ++connected; });
    if (on_connected_hook) on_connected_hook();
  }
  void OnFrontDisconnected(int reason) override {
    log.with([&] { disconnects.push_back(reason); });
  }

  template <class R>
  void add(const char* cb, R* rec, CThostFtdcRspInfoField* info, int id, bool last) {
    Answer a;
    a.callback = cb;
    a.has_record = rec != nullptr;
    a.record = raw(rec);
    a.has_info = info != nullptr;
    if (info) {
      a.error_id = info->ErrorID;
      a.error_msg = CTP_S(info->ErrorMsg);
    }
    a.last = last;
    a.at = std::chrono::steady_clock::now();
    log.with([&] { answers[id].push_back(std::move(a)); });
  }
  template <class R>
  void add_err(const char* cb, R* rec, CThostFtdcRspInfoField* info) {
    Answer a;
    a.callback = cb;
    a.has_record = rec != nullptr;
    a.record = raw(rec);
    a.has_info = info != nullptr;
    if (info) {
      a.error_id = info->ErrorID;
      a.error_msg = CTP_S(info->ErrorMsg);
    }
    log.with([&] {
      events.push_back(cb);
      err_returns.push_back(std::move(a));
    });
  }

// Each expansion overrides one answer callback and records it under its own name via #name. The
// record type fixes how many bytes raw copies.
#define REC_ANSWER(name, rec) \
  void name(rec* p, CThostFtdcRspInfoField* i, int id, bool last) override { add(#name, p, i, id, last); }
  REC_ANSWER(OnRspAuthenticate, CThostFtdcRspAuthenticateField)
  REC_ANSWER(OnRspUserLogin, CThostFtdcRspUserLoginField)
  REC_ANSWER(OnRspQrySettlementInfo, CThostFtdcSettlementInfoField)
  REC_ANSWER(OnRspSettlementInfoConfirm, CThostFtdcSettlementInfoConfirmField)
  REC_ANSWER(OnRspQryInvestorPosition, CThostFtdcInvestorPositionField)
  REC_ANSWER(OnRspQryInvestorPositionDetail, CThostFtdcInvestorPositionDetailField)
  REC_ANSWER(OnRspQryInvestorPositionCombineDetail, CThostFtdcInvestorPositionCombineDetailField)
  REC_ANSWER(OnRspQryInstrument, CThostFtdcInstrumentField)
  REC_ANSWER(OnRspQryTradingAccount, CThostFtdcTradingAccountField)
  REC_ANSWER(OnRspQryOrder, CThostFtdcOrderField)
  REC_ANSWER(OnRspQryTrade, CThostFtdcTradeField)
  REC_ANSWER(OnRspOrderInsert, CThostFtdcInputOrderField)
  REC_ANSWER(OnRspOrderAction, CThostFtdcInputOrderActionField)
  REC_ANSWER(OnRspQryInstrumentMarginRate, CThostFtdcInstrumentMarginRateField)
  REC_ANSWER(OnRspQryInstrumentCommissionRate, CThostFtdcInstrumentCommissionRateField)
  REC_ANSWER(OnRspQryDepthMarketData, CThostFtdcDepthMarketDataField)
  REC_ANSWER(OnRspQryBrokerTradingParams, CThostFtdcBrokerTradingParamsField)
  REC_ANSWER(OnRspQryOptionInstrTradeCost, CThostFtdcOptionInstrTradeCostField)
  REC_ANSWER(OnRspQryOptionInstrCommRate, CThostFtdcOptionInstrCommRateField)
  REC_ANSWER(OnRspQryInvestorProductGroupMargin, CThostFtdcInvestorProductGroupMarginField)
  REC_ANSWER(OnRspQryExchangeMarginRate, CThostFtdcExchangeMarginRateField)
  REC_ANSWER(OnRspQryMaxOrderVolume, CThostFtdcQryMaxOrderVolumeField)
  REC_ANSWER(OnRspQryClassifiedInstrument, CThostFtdcInstrumentField)
#undef REC_ANSWER

  void OnRspError(CThostFtdcRspInfoField* i, int id, bool last) override {
    // The template argument is spelled out because nullptr cannot deduce R. The answer has no
    // record and only the error info.
    add<CThostFtdcRspInfoField>("OnRspError", nullptr, i, id, last);
  }
  void OnRtnOrder(CThostFtdcOrderField* p) override {
    log.with([&] {
      orders.push_back(*p);
      // The status character is appended only when non-zero, so a zero status gives plain
      // "RtnOrder:" rather than an embedded NUL. Status '3' gives "RtnOrder:3".
      events.push_back(std::string("RtnOrder:") + (p->OrderStatus ? std::string(1, p->OrderStatus) : std::string()));
    });
  }
  void OnRtnTrade(CThostFtdcTradeField* p) override {
    log.with([&] {
      trades.push_back(*p);
      events.push_back("RtnTrade");
    });
  }
  void OnErrRtnOrderInsert(CThostFtdcInputOrderField* p, CThostFtdcRspInfoField* i) override {
    add_err("ErrRtnOrderInsert", p, i);
  }
  void OnErrRtnOrderAction(CThostFtdcOrderActionField* p, CThostFtdcRspInfoField* i) override {
    add_err("ErrRtnOrderAction", p, i);
  }
  void OnRtnTradingNotice(CThostFtdcTradingNoticeInfoField* p) override {
    // Only the notice's text is kept.
    log.with([&] { notices.push_back(CTP_S(p->FieldContent)); });
  }

  // Waits for the last packet of request `id` and returns all its packets.
  std::vector<Answer> wait_answer(int id, int ms = kWaitMs) {
    // answers[id] inserts an empty vector for an unseen id. On timeout the wait result is ignored
    // and whatever arrived is returned, possibly nothing, so callers check empty() and last.
    log.wait([&] { return !answers[id].empty() && answers[id].back().last; }, ms);
    // The wait released the lock on return, so it is taken again for the copy.
    auto lk = log.lock();
    return answers[id];
  }
  int connect_count() {
    auto lk = log.lock();
    return connected;
  }
};

// Same recording scheme for market data. Sub and unsub answers are not keyed by request number
// (the id is ignored), and login answers keep neither callback name, message nor time.
class MdRecorder : public CThostFtdcMdSpi {
 public:
  Log log;
  int connected = 0;
  std::vector<int> disconnects;
  std::map<int, std::vector<Answer>> logins;
  std::vector<Answer> subs, unsubs;
  std::vector<CThostFtdcDepthMarketDataField> ticks;

  void OnFrontConnected() override { log.with([&] { ++connected; }); }
  void OnFrontDisconnected(int reason) override { log.with([&] { disconnects.push_back(reason); }); }
  void OnRspUserLogin(CThostFtdcRspUserLoginField* p, CThostFtdcRspInfoField* i, int id, bool last) override {
    Answer a;
    a.has_record = p != nullptr;
    a.record = raw(p);
    a.has_info = i != nullptr;
    a.error_id = i ? i->ErrorID : 0;
    a.last = last;
    log.with([&] { logins[id].push_back(a); });
  }
  void OnRspSubMarketData(CThostFtdcSpecificInstrumentField* p, CThostFtdcRspInfoField* i, int, bool last) override {
    Answer a;
    a.has_record = p != nullptr;
    a.record = raw(p);
    a.error_id = i ? i->ErrorID : 0;
    a.last = last;
    log.with([&] { subs.push_back(a); });
  }
  void OnRspUnSubMarketData(CThostFtdcSpecificInstrumentField* p, CThostFtdcRspInfoField* i, int, bool last) override {
    Answer a;
    a.has_record = p != nullptr;
    a.record = raw(p);
    a.error_id = i ? i->ErrorID : 0;
    a.last = last;
    log.with([&] { unsubs.push_back(a); });
  }
  void OnRtnDepthMarketData(CThostFtdcDepthMarketDataField* p) override {
    log.with([&] { ticks.push_back(*p); });
  }
  // Scans every recorded tick under the lock and counts those whose InstrumentID text equals id
  // exactly.
  std::size_t tick_count(const std::string& id) {
    auto lk = log.lock();
    std::size_t n = 0;
    for (const auto& t : ticks)
      if (CTP_S(t.InstrumentID) == id) ++n;
    return n;
  }
};

// Short timings so that losses and reconnects happen within a test's patience.
inline void fast_api_settings(int heartbeat_timeout_ms = 3000) {
  // Process-wide API timings: reconnect every 50 ms, heartbeat every 100 ms. Pass a short
  // heartbeat_timeout_ms to make a heartbeat loss show within a test.
  CtpApiSettings st;
  st.reconnect_ms = 50;
  st.heartbeat_ms = 100;
  st.heartbeat_timeout_ms = heartbeat_timeout_ms;
  st.connect_timeout_ms = 1000;
  ctp_set_api_settings(st);
}

inline fgsim::SimFrontOptions front_options() {
  // The front's own heartbeat timeout of 10000 ms is far longer than the client's 3000 ms default,
  // so with a silent link the client side notices first. The seed is fixed, so every fixture
  // starts from the same seed.
  fgsim::SimFrontOptions o;
  o.data_file = world_path();
  o.tick_ms = 0;
  o.heartbeat_ms = 100;
  o.heartbeat_timeout_ms = 10000;
  o.seed = 7;
  return o;
}

template <class R>
R make() {
  // Value-initialised, so every field of the API's plain structs is zero.
  return R{};
}

// An ASSERT in a helper returns only from the helper: a value that does not fit fails the test,
// but the caller goes on with the field left as ctp_set_text left it.
inline void set(char* dst, std::size_t n, const std::string& v) { ASSERT_TRUE(ctp_set_text(dst, n, v)) << v; }
#define CTP_SET(field, value) ::ctptest::set(field, sizeof(field), value)

// A trader connected and logged in to a front.
struct Trader {
  // A member, so it is destroyed after ~Trader's body has released the API.
  TraderRecorder spi;
  CThostFtdcTraderApi* api = nullptr;
  // Request numbers start at 1 and rise once per request, so the answers of different requests
  // never share a vector in spi.answers.
  int next_id = 1;
  // front_id and session_id stay 0 until a login succeeds. returns_of and wait_order_status match
  // orders on session_id.
  int front_id = 0;
  int session_id = 0;
  std::string order_ref_base;
  // Order references are handed out as decimal text from 1000 upward. Each Trader starts again at
  // 1000, which is why returns are also matched on session.
  int next_ref = 1000;

  // `flow`: the API's flow folder (its own log goes there; "" for none).
  explicit Trader(const std::string& address, THOST_TE_RESUME_TYPE resume = THOST_TERT_QUICK,
                  const std::string& flow = "") {
    // An empty flow string means no flow folder. RegisterSpi, RegisterFront and both topic
    // subscriptions must all come before Init, which starts the connection.
    api = CThostFtdcTraderApi::CreateFtdcTraderApi(flow.c_str());
    api->RegisterSpi(&spi);
    // RegisterFront takes a non-const char*, so a local copy is passed.
    std::string a = address;
    api->RegisterFront(a.data());
    api->SubscribePrivateTopic(resume);
    api->SubscribePublicTopic(THOST_TERT_QUICK);
    api->Init();
  }
  ~Trader() {
    api->Release();
    api->Join();
  }
  // n counts all connects, so after one drop, wait_connected(2) waits for the reconnect.
  bool wait_connected(int n = 1) {
    return spi.log.wait([&] { return spi.connected >= n; });
  }
  // Returns every packet of the answer; an empty vector means none came in time.
  std::vector<Answer> authenticate(const char* app = kAppID, const char* code = kAuthCode) {
    CThostFtdcReqAuthenticateField f{};
    CTP_SET(f.BrokerID, kBroker);
    CTP_SET(f.UserID, kUser);
    CTP_SET(f.AppID, app);
    CTP_SET(f.AuthCode, code);
    const int id = next_id++;
    EXPECT_EQ(api->ReqAuthenticate(&f, id), 0);
    return spi.wait_answer(id);
  }
  // front_id and session_id are copied only when the last packet holds a record with error 0. A
  // refused login leaves the earlier values in place.
  std::vector<Answer> login(const char* user = kUser, const char* password = kPassword) {
    CThostFtdcReqUserLoginField f{};
    CTP_SET(f.BrokerID, kBroker);
    CTP_SET(f.UserID, user);
    CTP_SET(f.Password, password);
    const int id = next_id++;
    EXPECT_EQ(api->ReqUserLogin(&f, id), 0);
    auto a = spi.wait_answer(id);
    if (!a.empty() && a.back().has_record && a.back().error_id == 0) {
      const auto r = a.back().as<CThostFtdcRspUserLoginField>();
      front_id = r.FrontID;
      session_id = r.SessionID;
    }
    return a;
  }
  void full_login() {
    // Steps run in order: connect, authenticate, login, then confirm the settlement, each waiting
    // for its answer. An ASSERT failing here only returns from full_login, so callers should check
    // for a fatal failure before going on.
    ASSERT_TRUE(wait_connected());
    auto a = authenticate();
    ASSERT_FALSE(a.empty());
    ASSERT_EQ(a.back().error_id, 0);
    auto l = login();
    ASSERT_FALSE(l.empty());
    ASSERT_EQ(l.back().error_id, 0);
    CThostFtdcSettlementInfoConfirmField c{};
    CTP_SET(c.BrokerID, kBroker);
    CTP_SET(c.InvestorID, kUser);
    const int id = next_id++;
    ASSERT_EQ(api->ReqSettlementInfoConfirm(&c, id), 0);
    auto ca = spi.wait_answer(id);
    ASSERT_FALSE(ca.empty());
    ASSERT_EQ(ca.back().error_id, 0);
  }
  // Sends a query through `send(id)` and waits for all its packets.
  std::vector<Answer> query(const std::function<int(int)>& send) {
    // send gets the allocated request number and must return the API's return code, which is
    // expected to be 0.
    const int id = next_id++;
    EXPECT_EQ(send(id), 0);
    return spi.wait_answer(id);
  }
  // Builds a good-for-day speculative limit order. Only the first offset and hedge characters are
  // set; the rest stay zero from f{}.
  CThostFtdcInputOrderField order(const std::string& instrument, const std::string& exchange, char direction,
                                  char offset, double price, int volume) {
    CThostFtdcInputOrderField f{};
    CTP_SET(f.BrokerID, kBroker);
    CTP_SET(f.InvestorID, kUser);
    CTP_SET(f.UserID, kUser);
    CTP_SET(f.InstrumentID, instrument);
    CTP_SET(f.ExchangeID, exchange);
    // Each call takes a fresh reference even if the order is never sent: the first call gets
    // "1000", the next "1001".
    CTP_SET(f.OrderRef, std::to_string(next_ref++));
    f.Direction = direction;
    f.CombOffsetFlag[0] = offset;
    f.CombHedgeFlag[0] = THOST_FTDC_HF_Speculation;
    f.OrderPriceType = THOST_FTDC_OPT_LimitPrice;
    f.LimitPrice = price;
    f.VolumeTotalOriginal = volume;
    f.TimeCondition = THOST_FTDC_TC_GFD;
    f.VolumeCondition = THOST_FTDC_VC_AV;
    f.MinVolume = 1;
    f.ContingentCondition = THOST_FTDC_CC_Immediately;
    f.ForceCloseReason = THOST_FTDC_FCC_NotForceClose;
    CTP_SET(f.OrderMemo, "roruz");
    return f;
  }
  // Does not wait. Its outcome arrives through OnRspOrderInsert under the returned number, or
  // through OnRtnOrder, OnRtnTrade and OnErrRtnOrderInsert.
  int insert(CThostFtdcInputOrderField& f) {
    const int id = next_id++;
    EXPECT_EQ(api->ReqOrderInsert(&f, id), 0);
    return id;
  }
  // Returns of the order with that reference, in arrival order.
  std::vector<CThostFtdcOrderField> returns_of(const std::string& ref) {
    // Holds the log's lock while copying, since the API thread may append at any time.
    auto lk = spi.log.lock();
    std::vector<CThostFtdcOrderField> out;
    for (const auto& o : spi.orders)
      if (CTP_S(o.OrderRef) == ref && o.SessionID == session_id) out.push_back(o);
    return out;
  }
  bool wait_order_status(const std::string& ref, char status) {
    // Runs under the log's lock on each wakeup. It is true once any return of that ref and session
    // had the status, even if a later return moved on.
    return spi.log.wait([&] {
      for (const auto& o : spi.orders)
        if (CTP_S(o.OrderRef) == ref && o.SessionID == session_id && o.OrderStatus == status) return true;
      return false;
    });
  }
};

// A quote for pushing: bid/ask levels one tick apart from the given touch.
inline CThostFtdcDepthMarketDataField depth(fgsim::SimFront& front, const std::string& id, double bid, double ask,
                                            int bid_volume, int ask_volume, double tick) {
  // Starts from the front's current quote so that every other field stays as the front has it. For
  // bid 3499, ask 3501, tick 1: LastPrice 3500, BidPrice2 3498, AskPrice2 3502, and levels 3 to 5
  // all zero.
  CThostFtdcDepthMarketDataField d = front.quote(id);
  d.LastPrice = (bid + ask) / 2;
  d.BidPrice1 = bid;
  d.AskPrice1 = ask;
  d.BidVolume1 = bid_volume;
  d.AskVolume1 = ask_volume;
  d.BidPrice2 = bid - tick;
  d.AskPrice2 = ask + tick;
  d.BidVolume2 = bid_volume;
  d.AskVolume2 = ask_volume;
  for (double* p : {&d.BidPrice3, &d.BidPrice4, &d.BidPrice5, &d.AskPrice3, &d.AskPrice4, &d.AskPrice5}) *p = 0;
  for (int* v : {&d.BidVolume3, &d.BidVolume4, &d.BidVolume5, &d.AskVolume3, &d.AskVolume4, &d.AskVolume5}) *v = 0;
  return d;
}

}  // namespace ctptest
