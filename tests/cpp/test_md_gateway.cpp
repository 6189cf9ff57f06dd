// The market-data gateway: intake and subscription tables on a recording stand-in API, then the
// whole gateway against the simulated front on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <chrono>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.hpp"
#include "core/textforms.hpp"
#include "frame/daily_log.hpp"
#include "frame/front_probe.hpp"
#include "frame/presets.hpp"
#include "frame/quote_layout.hpp"
#include "frame/record_dicts.hpp"
#include "frame/untraded_prices.hpp"
#include "marketdata/md_gateway.hpp"
#include "marketdata/quote_intake.hpp"
#include "platform/channels/owner_chan.hpp"
#include "platform/ctp/ctp_records.hpp"
#include "platform/ctp/ctp_settings.hpp"
#include "platform/ctp/wire.hpp"
#include "platform/simfront/sim_front.hpp"
#include "test_depth.hpp"
#include "test_support.hpp"
#include "source_settings.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The presets read the settings file of the source tree.
const bool kSettingsPath = fgtest::use_source_settings();

using fgtest::count_of;
using fgtest::eventually;
using fgtest::Listener;
using fgtest::slurp;

// A temporary folder of these tests.
struct TempDir : fgtest::TempDir {
  TempDir() : fgtest::TempDir("fgmd") {}
};

// Restores the timing figures a test changed.
struct SettingsGuard {
  ~SettingsGuard() { fg::runtime_settings().reset(); }
};

// ------------------------------------------------------------------ a recording native API

class RecordingMdApi final : public CThostFtdcMdApi {
 public:
  struct Call {
    bool subscribe;
    std::vector<std::string> ids;
    Clock::time_point at;
    bool logged_in;  // the gateway's login at the call
  };

  void Release() override { released = true; }
  void Init() override { inited = true; }
  int Join() override { return 0; }
  const char* GetTradingDay() override { return ""; }
  void RegisterFront(char* a) override { front = a; }
  void RegisterSpi(CThostFtdcMdSpi* s) override { spi = s; }
  int SubscribeMarketData(char* ids[], int n) override { return record(true, ids, n); }
  int UnSubscribeMarketData(char* ids[], int n) override { return record(false, ids, n); }
  int ReqUserLogin(CThostFtdcReqUserLoginField* p, int id) override {
    std::lock_guard lk(mu);
    logins.push_back(*p);
    login_ids.push_back(id);
    return login_code.load();
  }

  std::vector<Call> calls_copy() {
    std::lock_guard lk(mu);
    return calls;
  }
  size_t call_count() {
    std::lock_guard lk(mu);
    return calls.size();
  }
  // While held, a subscribe or unsubscribe call is recorded and then waits inside the API (a
  // front that takes its time), so requests can queue behind it.
  void hold() {
    std::lock_guard lk(hold_mu);
    holding = true;
  }
  void release() {
    {
      std::lock_guard lk(hold_mu);
      holding = false;
    }
    hold_cv.notify_all();
  }

  std::mutex mu;
  std::vector<Call> calls;
  std::vector<CThostFtdcReqUserLoginField> logins;
  std::vector<int> login_ids;
  std::atomic<int> login_code{0};
  std::atomic<int> send_code{0};
  std::string front, flow;
  bool udp = false, multicast = false;
  std::optional<bool> production;
  int factory_args = 0;
  std::atomic<bool> inited{false}, released{false};
  CThostFtdcMdSpi* spi = nullptr;

 private:
  int record(bool sub, char* ids[], int n) {
    {
      std::lock_guard lk(mu);
      auto* gw = dynamic_cast<fg::MdGateway*>(spi);
      Call c{sub, {}, Clock::now(), gw && gw->is_login()};
      for (int i = 0; i < n; ++i) c.ids.emplace_back(ids[i]);
      calls.push_back(std::move(c));
    }
    std::unique_lock lk(hold_mu);
    hold_cv.wait(lk, [this] { return !holding; });
    return send_code.load();
  }
  std::mutex hold_mu;
  std::condition_variable hold_cv;
  bool holding = false;
};

// A gateway on the recording API; the test plays the native callback thread.
struct Rig {
  explicit Rig(std::function<void(fg::MdGatewayArgs&)> tweak = {}) {
    fg::MdGatewayArgs a;
    a.BrokerID = "9999";
    a.UserID = "u1";
    a.Password = "secret-pw";
    a.AuthCode = "0000000000000000";
    a.MdFrontAddr = listener.address();
    a.quote_queue = fg::owner_chan(quotes);
    a.Subscribequeue = fg::owner_chan(subs);
    a.Notify = {{"ans_queue", fg::owner_chan(ans)}};
    a.flowfile = tmp.path().string();
    a.api_factory = [this](const std::string& flow, bool udp, bool multicast,
                           std::optional<bool> production) -> CThostFtdcMdApi* {
      api.flow = flow;
      api.udp = udp;
      api.multicast = multicast;
      api.production = production;
      return &api;
    };
    if (tweak) tweak(a);
    gw = fg::MdGateway::create(std::move(a));
  }
  ~Rig() { gw.reset(); }

  void login(const char* day = "20240301") {
    gw->OnFrontConnected();
    CThostFtdcRspUserLoginField r{};
    ctp_set_text(r.TradingDay, day);
    gw->OnRspUserLogin(&r, nullptr, 1, true);
  }
  std::string log_text() const {
    return slurp(fg::daily_log_path(gw->logfile(), "", fg::log_now()));
  }
  std::vector<fg::Value> drain(const std::shared_ptr<fg::ThreadChan>& ch) {
    std::vector<fg::Value> out;
    while (auto v = ch->try_get_for(0ns)) out.push_back(std::move(*v));
    return out;
  }

  TempDir tmp;
  Listener listener;
  RecordingMdApi api;
  std::shared_ptr<fg::ThreadChan> quotes = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> subs = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> ans = std::make_shared<fg::ThreadChan>();
  std::unique_ptr<fg::MdGateway> gw;
};

fg::Value ids_value(const std::vector<std::string>& ids) {
  fg::List l;
  for (const auto& s : ids) l.emplace_back(s);
  return fg::Value(std::move(l));
}

std::vector<std::string> make_ids(const std::string& prefix, int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back(prefix + std::to_string(1000 + i));
  return v;
}

// A full book: traded, five levels with volume on both sides.
CThostFtdcDepthMarketDataField depth(const std::string& id, double last = 100.0) {
  return fgtest::full_depth(id, last);
}

bool is_nan(const fg::Value& v) { return v.is_float() && std::isnan(v.as_float()); }

}  // namespace

// ------------------------------------------------------------------ pure helpers

TEST(MdBatches, SplitsInOrderIntoAtMost200) {
  struct Case {
    int n;
    std::vector<size_t> sizes;
  };
  const Case cases[] = {{0, {}}, {1, {1}}, {199, {199}}, {200, {200}}, {201, {200, 1}},
                        {400, {200, 200}}, {450, {200, 200, 50}}};
  for (const Case& c : cases) {
    auto ids = make_ids("x", c.n);
    auto batches = fg::split_batches(ids);
    std::vector<size_t> sizes;
    std::vector<std::string> joined;
    for (auto& b : batches) {
      sizes.push_back(b.size());
      joined.insert(joined.end(), b.begin(), b.end());
    }
    EXPECT_EQ(sizes, c.sizes) << c.n << " ids";
    EXPECT_EQ(joined, ids) << c.n << " ids keep their order";
  }
}

// A quote no market can give, or dated on a trading day before the quote held: the rule over a
// table of stamps as the exchanges date their sessions (a night dated by its calendar day, by the
// next trading day, or by the evening's day as the trading day), the front's own day 20261214
// unless a case says otherwise.
TEST(MdIntake, RefusalTable) {
  using F = CThostFtdcDepthMarketDataField;
  const double kNaN = std::numeric_limits<double>::quiet_NaN(), kInf = std::numeric_limits<double>::infinity();
  // A quote of `last` stamped trading day, calendar day, time.
  auto at = [](const char* day, const char* action, const char* time, double last = 100.0) {
    F d = depth("rb2405", last);
    ctp_set_text(d.TradingDay, day);
    ctp_set_text(d.ActionDay, action);
    ctp_set_text(d.UpdateTime, time);
    return d;
  };
  struct Case {
    const char* name;
    F held;
    F in;
    const char* refused;  // nullptr: taken
    int front_day = 20261214;
  };
  const char* kOlder = "行情交易日早于已收到的行情";
  const char* kNotFinite = "行情价格不是有限数";
  const F today = at("20261214", "20261214", "09:00:05");
  auto changed = [&](std::function<void(F&)> f) {
    F d = today;
    f(d);
    return d;
  };
  const char* kDayBand = "行情价格超出当日涨跌停价";
  // A spread of the day: band -50 to 50, the bids a tick under the last, the asks a tick over.
  auto spread_at = [&](double last) {
    F d = at("20261214", "20261214", "09:00:05", last);
    d.UpperLimitPrice = 50.0;
    d.LowerLimitPrice = -50.0;
    d.BidPrice1 = last - 1;
    d.AskPrice1 = last + 1;
    for (double* p : {&d.BidPrice2, &d.BidPrice3, &d.BidPrice4, &d.BidPrice5, &d.AskPrice2, &d.AskPrice3,
                      &d.AskPrice4, &d.AskPrice5})
      *p = std::numeric_limits<double>::max();
    return d;
  };
  const F spread = spread_at(-20.0);
  const Case cases[] = {
      {"the same stamp", today, today, nullptr},
      {"a second later", today, at("20261214", "20261214", "09:00:06"), nullptr},
      {"dated 19700101 00:00:01", today, at("19700101", "19700101", "00:00:01"), kOlder},
      {"the trading day before, its close", today, at("20261211", "20261211", "14:59:59"), kOlder},
      // Within a trading day times are not ordered: nights are dated each exchange its own way.
      {"a second earlier on the same day", today, at("20261214", "20261214", "09:00:04"), nullptr},
      {"the day session after a night dated by the next trading day", at("20261214", "20261214", "22:59:59"),
       at("20261214", "20261214", "09:00:00"), nullptr},
      {"a night dated by its evening's day, after that day's session", at("20261211", "20261211", "14:59:59"),
       at("20261211", "20261211", "21:00:00"), nullptr},
      {"the next trading day's night, a calendar day", at("20261214", "20261214", "14:59:59"),
       at("20261215", "20261214", "21:00:00"), nullptr},
      // A held quote dated after the front's own day orders nothing: one frame dated ahead never
      // keeps the real quotes out.
      {"after a quote dated ahead of the front", at("29991231", "29991231", "09:00:00"), today, nullptr},
      {"after the next day's quote, the front still on its day", at("20261215", "20261214", "21:00:00"),
       at("20261214", "20261214", "14:59:59"), nullptr},
      {"the front's day unknown", today, at("19700101", "19700101", "00:00:01"), nullptr, 0},
      {"a trading day that does not read", today, at("2026121", "20261214", "09:00:01"), nullptr},
      {"held with a trading day that does not read", at("", "", ""), at("19700101", "19700101", "00:00:01"), nullptr},
      {"LastPrice NaN", today, changed([&](F& d) { d.LastPrice = kNaN; }), kNotFinite},
      {"UpperLimitPrice infinite", today, changed([&](F& d) { d.UpperLimitPrice = kInf; }), kNotFinite},
      {"AskPrice5 -infinite", today, changed([&](F& d) { d.AskPrice5 = -kInf; }), kNotFinite},
      {"BandingLowerPrice NaN", today, changed([&](F& d) { d.BandingLowerPrice = kNaN; }), kNotFinite},
      {"a price the front has not (the largest double)", today,
       changed([](F& d) { d.SettlementPrice = std::numeric_limits<double>::max(); }), nullptr},
      {"Turnover NaN (no price)", today, changed([&](F& d) { d.Turnover = kNaN; }), nullptr},
      {"a trade at 0 in a band of 0", today,
       changed([](F& d) { d.LastPrice = d.UpperLimitPrice = d.LowerLimitPrice = 0.0; }), "行情成交价与涨跌停价均为0"},
      {"0 in a band of 0 without a trade", today,
       changed([](F& d) {
         d.LastPrice = d.UpperLimitPrice = d.LowerLimitPrice = 0.0;
         d.Volume = 0;
       }),
       nullptr},
      {"a spread at 0 in its band", spread, spread_at(0.0), nullptr},
      {"a spread at -49 in its band", spread, spread_at(-49.0), nullptr},
      // Limits of 110 and 90 (the held quote's and its own).
      {"a trade at the upper limit", today, changed([](F& d) { d.LastPrice = 110.0; }), nullptr},
      {"a trade at the lower limit", today, changed([](F& d) { d.LastPrice = 90.0; }), nullptr},
      {"a trade above the quote's own upper limit", today, changed([](F& d) { d.LastPrice = 110.5; }), kDayBand},
      {"a trade below the quote's own lower limit", today, changed([](F& d) { d.LastPrice = 89.0; }),
       kDayBand},
      {"an ask with volume above the limits", today, changed([](F& d) { d.AskPrice4 = 111.0; }), kDayBand},
      {"an ask without volume above the limits", today, changed([](F& d) {
         d.AskPrice4 = 111.0;
         d.AskVolume4 = 0;
       }),
       nullptr},
      {"a bid with volume below the limits", today, changed([](F& d) { d.BidPrice2 = 89.5; }), kDayBand},
      // 4000 in a band of 3500 to 4500 it states itself, the day's band 3102 to 3498.
      {"a price outside the day's band, inside the band it states", changed([](F& d) {
         d.LastPrice = 3300.0;
         d.UpperLimitPrice = 3498.0;
         d.LowerLimitPrice = 3102.0;
       }),
       changed([](F& d) {
         d.LastPrice = 4000.0;
         d.UpperLimitPrice = 4500.0;
         d.LowerLimitPrice = 3500.0;
         for (double* p : {&d.BidPrice1, &d.BidPrice2, &d.BidPrice3, &d.BidPrice4, &d.BidPrice5, &d.AskPrice1,
                           &d.AskPrice2, &d.AskPrice3, &d.AskPrice4, &d.AskPrice5})
           *p = 4000.0;
       }),
       kDayBand},
      {"a spread at -20 in a band of -30 to -10 below 0", [&] {
         F d = spread_at(-15.0);
         d.UpperLimitPrice = -10.0;
         d.LowerLimitPrice = -30.0;
         return d;
       }(),
       [&] {
         F d = spread_at(-20.0);
         d.UpperLimitPrice = -10.0;
         d.LowerLimitPrice = -30.0;
         return d;
       }(),
       nullptr},
      {"a spread at -51 below its band", spread, spread_at(-51.0), kDayBand},
      {"-3300 in a band of -3600 to -3000 it states itself, on the held quote's day", today, changed([](F& d) {
         d.LastPrice = -3300.0;
         d.UpperLimitPrice = -3000.0;
         d.LowerLimitPrice = -3600.0;
         for (double* p : {&d.BidPrice1, &d.BidPrice2, &d.BidPrice3, &d.BidPrice4, &d.BidPrice5, &d.AskPrice1,
                           &d.AskPrice2, &d.AskPrice3, &d.AskPrice4, &d.AskPrice5})
           *p = -3300.0;
       }),
       kDayBand},
      {"a trade at 0 on the day of a band above 0", today, changed([](F& d) { d.LastPrice = 0.0; }), kDayBand},
      {"a bid below 0 with volume, on the day of a band above 0", today, changed([](F& d) { d.BidPrice5 = -1.0; }),
       kDayBand},
      {"a bid below 0 without volume", today, changed([](F& d) {
         d.BidPrice5 = -1.0;
         d.BidVolume5 = 0;
       }),
       nullptr},
      {"an ask the front has not (the largest double)", today,
       changed([](F& d) { d.AskPrice3 = std::numeric_limits<double>::max(); }), nullptr},
      {"a positive trade on the day of a band below 0", changed([](F& d) {
         d.UpperLimitPrice = -10.0;
         d.LowerLimitPrice = -30.0;
       }),
       changed([](F& d) { d.LastPrice = 5.0; }), kDayBand},
      {"the next trading day's first trade, on the other side of 0 from the day before's band", today,
       [&] {
         F d = at("20261215", "20261214", "21:00:00", -115.0);
         return d;
       }(),
       nullptr},
      {"a trade above the limits of a held quote without a band", changed([](F& d) {
         d.UpperLimitPrice = d.LowerLimitPrice = 0.0;
       }),
       changed([](F& d) {
         d.LastPrice = 200.0;
         d.UpperLimitPrice = d.LowerLimitPrice = 0.0;
       }),
       nullptr},
  };
  for (const Case& c : cases) EXPECT_STREQ(fg::quote_refusal(c.in, &c.held, c.front_day), c.refused) << c.name;
  // With no quote held only the quote's own figures count.
  EXPECT_EQ(fg::quote_refusal(at("19700101", "19700101", "00:00:01"), nullptr, 20261214), nullptr);
  EXPECT_STREQ(fg::quote_refusal(changed([&](F& d) { d.LastPrice = kInf; }), nullptr, 20261214), kNotFinite);
}

// A quote not taken leaves the cached one, reaches no channel, and is logged once per instrument
// and reason.
TEST(MdIntake, AQuoteNotTakenIsLoggedOnceAndKeepsTheOneHeld) {
  Rig rig;
  rig.login("20261214");
  auto d = depth("rb2405");
  ctp_set_text(d.TradingDay, "20261214");
  ctp_set_text(d.UpdateTime, "09:00:05");
  rig.gw->OnRtnDepthMarketData(&d);
  ASSERT_EQ(rig.drain(rig.quotes).size(), 1u);
  auto old = d;
  ctp_set_text(old.TradingDay, "19700101");
  old.LastPrice = 99.0;
  auto nan = d;
  nan.LastPrice = std::numeric_limits<double>::quiet_NaN();
  // As many older quotes as are held out against the quote held (a run longer is taken).
  for (int i = 0; i < fg::kHeldOutAtMost; ++i) {
    rig.gw->OnRtnDepthMarketData(&old);
    rig.gw->OnRtnDepthMarketData(&nan);
  }
  EXPECT_TRUE(rig.drain(rig.quotes).empty());
  const std::string log = rig.log_text();
  auto count = [&](const std::string& s) {
    size_t n = 0;
    for (size_t at = log.find(s); at != std::string::npos; at = log.find(s, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(" -行情交易日早于已收到的行情,已丢弃:rb2405,最新价:99.0,"), 1u) << log;
  EXPECT_EQ(count(" -行情价格不是有限数,已丢弃:rb2405,最新价:nan,"), 1u) << log;
  auto next = d;
  next.LastPrice = 101.0;
  ctp_set_text(next.UpdateTime, "09:00:06");
  rig.gw->OnRtnDepthMarketData(&next);
  auto out = rig.drain(rig.quotes);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].as_map().at(fg::Value("LastPrice")), fg::Value(101.0));
}

// One frame held cannot keep an instrument's real quotes out: a forged quote dated the front's
// day, held before a stream dated the calendar day (as some night sessions date theirs), keeps
// out two real quotes, and the third and all after it are taken. A forged price of its own band
// is not taken, and the real quote after it is.
TEST(MdIntake, OneForgedFrameHoldsOutRealQuotesForAMomentOnly) {
  Rig rig;
  rig.login("20261214");
  // The night of Friday 20261211 for trading day 20261214, dated the calendar day.
  auto real = [](double last, const char* time) {
    auto d = depth("rb2705", last);
    ctp_set_text(d.TradingDay, "20261211");
    ctp_set_text(d.ActionDay, "20261211");
    ctp_set_text(d.UpdateTime, time);
    return d;
  };
  auto last_price = [&] { return rig.gw->Quote().at(fg::Value("rb2705")).as_map().at(fg::Value("LastPrice")); };
  auto first = real(3500.0, "21:00:00");
  rig.gw->OnRtnDepthMarketData(&first);
  ASSERT_EQ(rig.drain(rig.quotes).size(), 1u);
  auto forged = real(3999.0, "21:00:01");
  ctp_set_text(forged.TradingDay, "20261214");
  rig.gw->OnRtnDepthMarketData(&forged);
  ASSERT_EQ(rig.drain(rig.quotes).size(), 1u);  // a later day: nothing orders it out
  std::vector<double> taken;
  for (int i = 0; i < 6; ++i) {
    auto d = real(3501.0 + i, "21:00:02");
    rig.gw->OnRtnDepthMarketData(&d);
    for (const fg::Value& q : rig.drain(rig.quotes)) taken.push_back(q.as_map().at(fg::Value("LastPrice")).as_float());
  }
  EXPECT_EQ(taken, (std::vector<double>{3503.0, 3504.0, 3505.0, 3506.0}));
  EXPECT_EQ(last_price(), fg::Value(3506.0));

  // -3300 in a band of -3600 to -3000 it states itself; the day's band is 3850 to 3150 (3500's).
  auto minus = real(3507.0, "21:00:03");
  minus.LastPrice = -3300.0;
  minus.UpperLimitPrice = -3000.0;
  minus.LowerLimitPrice = -3600.0;
  minus.BidVolume1 = minus.AskVolume1 = 0;
  for (int* v : {&minus.BidVolume2, &minus.BidVolume3, &minus.BidVolume4, &minus.BidVolume5, &minus.AskVolume2,
                 &minus.AskVolume3, &minus.AskVolume4, &minus.AskVolume5})
    *v = 0;
  rig.gw->OnRtnDepthMarketData(&minus);
  EXPECT_TRUE(rig.drain(rig.quotes).empty());
  EXPECT_EQ(last_price(), fg::Value(3506.0));
  auto after = real(3508.0, "21:00:04");
  rig.gw->OnRtnDepthMarketData(&after);
  EXPECT_EQ(rig.drain(rig.quotes).size(), 1u);
  EXPECT_EQ(last_price(), fg::Value(3508.0));
  EXPECT_NE(rig.log_text().find(" -行情价格超出当日涨跌停价,已丢弃:rb2705,最新价:-3300.0,涨停价:-3000.0,跌停价:-3600.0,"),
            std::string::npos)
      << rig.log_text();
}

// ------------------------------------------------------------------ intake on the recording API

// Each case: the cached quote (or none), the incoming push, whether it is forwarded.
TEST(MdIntake, ChangeTestTable) {
  using F = CThostFtdcDepthMarketDataField;
  struct Case {
    const char* name;
    std::function<void(F&)> cached;  // empty: nothing cached
    std::function<void(F&)> incoming;
    bool forwarded;
  };
  auto same = [](F&) {};
  const Case cases[] = {
      {"first quote", {}, same, true},
      {"exact repeat", same, same, false},
      {"repeat, only UpdateTime differs", same, [](F& d) { ctp_set_text(d.UpdateTime, "09:30:01"); },
       false},
      {"repeat, SettlementPrice differs", same, [](F& d) { d.SettlementPrice = 3.0; }, false},
      {"LastPrice differs", same, [](F& d) { d.LastPrice = 100.5; }, true},
      {"Volume differs", same, [](F& d) { d.Volume = 11; }, true},
      {"BidVolume5 differs", same, [](F& d) { d.BidVolume5 = 1; }, true},
      {"AskPrice4 differs", same, [](F& d) { d.AskPrice4 = 104.5; }, true},
      {"repeat of a quote with Volume 0", [](F& d) { d.Volume = 0; }, [](F& d) { d.Volume = 0; }, true},
      {"repeat of a quote with AskVolume3 0", [](F& d) { d.AskVolume3 = 0; },
       [](F& d) { d.AskVolume3 = 0; }, true},
      {"repeat of a quote with BidVolume1 0", [](F& d) { d.BidVolume1 = 0; },
       [](F& d) { d.BidVolume1 = 0; }, true},
  };
  for (const Case& c : cases) {
    Rig rig;
    if (c.cached) {
      auto first = depth("rb2405");
      c.cached(first);
      rig.gw->OnRtnDepthMarketData(&first);
      ASSERT_EQ(rig.drain(rig.quotes).size(), 1u) << c.name;
    }
    auto d = depth("rb2405");
    c.incoming(d);
    rig.gw->OnRtnDepthMarketData(&d);
    auto out = rig.drain(rig.quotes);
    EXPECT_EQ(out.size(), c.forwarded ? 1u : 0u) << c.name;
    fg::Record cache = rig.gw->Quote();
    ASSERT_EQ(cache.size(), 1u) << c.name;
    if (c.forwarded) {
      EXPECT_EQ(cache.at(fg::Value("rb2405")).as_map().at(fg::Value("UpdateTime")),
                fg::Value(std::string(ctp_text(d.UpdateTime))))
          << c.name;
      // The channel gets the blanked quote, equal to the cached one (they share one body).
      fg::Record sent = out[0].as_map();
      fg::Record cached = cache.at(fg::Value("rb2405")).as_map();
      EXPECT_EQ(fg::repr(fg::Value(sent)), fg::repr(fg::Value(cached))) << c.name;
    } else {
      // A dropped quote leaves the older record in the cache.
      EXPECT_EQ(cache.at(fg::Value("rb2405")).as_map().at(fg::Value("UpdateTime")),
                fg::Value("09:30:00"))
          << c.name;
    }
  }
}

TEST(MdIntake, ForwardedQuoteIsBlankedAndNullRecordsAreIgnored) {
  Rig rig;
  auto d = depth("rb2405");
  d.Volume = 0;
  d.AskVolume2 = 0;
  d.BidVolume2 = 5;
  rig.gw->OnRtnDepthMarketData(&d);
  rig.gw->OnRtnDepthMarketData(nullptr);
  auto out = rig.drain(rig.quotes);
  ASSERT_EQ(out.size(), 1u);
  const fg::Record& q = out[0].as_map();
  for (const char* k : {"LastPrice", "AveragePrice", "OpenPrice", "ClosePrice", "HighestPrice",
                        "LowestPrice", "Turnover", "AskPrice2"})
    EXPECT_TRUE(is_nan(q.at(fg::Value(k)))) << k;
  EXPECT_EQ(q.at(fg::Value("Volume")), fg::Value(0));
  EXPECT_EQ(q.at(fg::Value("BidPrice2")), fg::Value(100.0 - 2));
  EXPECT_EQ(q.at(fg::Value("AskVolume2")), fg::Value(0));
}

// The cache and the notice share one quote. A notice the consumer still holds never changes when
// later ticks of its instrument come (the next tick then copies first); once the consumer has let
// go, the next tick is written over the cached quote in place. Either way every notice and the
// cache read exactly as a quote built afresh from the tick.
TEST(MdIntake, NoticesKeepTheirFiguresWhileLaterTicksReuseTheCachedQuote) {
  Rig rig;
  std::vector<fg::Value> held;
  std::vector<std::string> held_repr;
  for (int i = 0; i < 6; ++i) {
    auto d = depth("rb2405", 100.0 + i);
    ctp_set_text(d.UpdateTime, "09:30:0" + std::to_string(i));
    ctp_set_text(d.ExchangeInstID, i % 2 ? "short" : "an-id-longer-than-sso-" + std::to_string(i));
    rig.gw->OnRtnDepthMarketData(&d);
    auto out = rig.drain(rig.quotes);
    ASSERT_EQ(out.size(), 1u) << i;
    fg::volume_zero(d);
    const std::string fresh = fg::repr(fg::Value(fg::quote_dict(d)));
    EXPECT_EQ(fg::repr(out[0]), fresh) << i;
    // Built once in the fixed quote layout, new or refilled: readers take members by position.
    EXPECT_EQ(out[0].as_map().layout(), &fg::quote_layout()) << i;
    EXPECT_EQ(fg::quote_member(out[0].as_map(), fg::quote_positions().LastPrice)->as_float(), 100.0 + i) << i;
    const fg::Record cache = rig.gw->Quote();
    EXPECT_TRUE(cache.at(fg::Value("rb2405")).shares_body_with(out[0])) << i;
    if (i % 2 == 0) {  // the consumer keeps every other notice
      held.push_back(out[0]);
      held_repr.push_back(fresh);
    }
  }
  for (size_t k = 0; k < held.size(); ++k) EXPECT_EQ(fg::repr(held[k]), held_repr[k]) << k;
}

// A consumer running a few ticks behind: each notice is held for up to `lag` later ticks of its
// instrument and then let go, so the intake moves between its kept dicts (refilling those let go,
// copying those held). A held notice still never changes, and every notice reads as a quote
// built afresh.
TEST(MdIntake, NoticesHeldForSomeTicksNeverChangeWhileLetGoDictsAreRefilled) {
  for (const size_t lag : {1u, 2u, 3u, 5u}) {
    Rig rig;
    std::deque<std::pair<fg::Value, std::string>> held;
    for (int i = 0; i < 24; ++i) {
      auto d = depth("rb2405", 100.0 + i);
      ctp_set_text(d.UpdateTime, "09:30:" + std::to_string(10 + i));
      rig.gw->OnRtnDepthMarketData(&d);
      auto out = rig.drain(rig.quotes);
      ASSERT_EQ(out.size(), 1u) << lag << " " << i;
      fg::volume_zero(d);
      const std::string fresh = fg::repr(fg::Value(fg::quote_dict(d)));
      EXPECT_EQ(fg::repr(out[0]), fresh) << lag << " " << i;
      held.emplace_back(out[0], fresh);
      for (const auto& [notice, shown] : held) EXPECT_EQ(fg::repr(notice), shown) << lag << " " << i;
      if (held.size() > lag) held.pop_front();
    }
  }
}

// Whether two quotes hold the same keys in the same order and the same values bit for bit (a
// float's bits, an int's value, a text's bytes): what repr cannot tell apart (NaN payloads,
// int and float of one number in a container) included.
::testing::AssertionResult same_bits(const fg::Record& got, const fg::Record& want) {
  if (got.size() != want.size()) return ::testing::AssertionFailure() << "sizes " << got.size() << " " << want.size();
  for (size_t n = 0; n < got.size(); ++n) {
    const auto& [gk, gv] = got.entries()[n];
    const auto& [wk, wv] = want.entries()[n];
    const std::string key = wk.as_str();
    if (gk.as_str() != key) return ::testing::AssertionFailure() << "key " << n << " " << gk.as_str();
    if (gv.kind() != wv.kind()) return ::testing::AssertionFailure() << key << " kind";
    bool same = true;
    if (wv.is_float()) {
      const double a = gv.as_float(), b = wv.as_float();
      same = std::memcmp(&a, &b, sizeof a) == 0;
    } else if (wv.is_int()) {
      same = gv.as_int() == wv.as_int();
    } else if (wv.is_str()) {
      same = gv.as_str() == wv.as_str();
    }
    if (!same) return ::testing::AssertionFailure() << key << ": " << fg::repr(gv) << " want " << fg::repr(wv);
  }
  return ::testing::AssertionSuccess();
}

// The members in which two quote dicts of the quote layout differ, value by value bit for bit.
fg::QuoteMembers differing_members(const fg::Record& a, const fg::Record& b) {
  fg::QuoteMembers out = 0;
  for (size_t n = 0; n < a.size(); ++n) {
    const fg::Record one{{a.entries()[n].first, a.entries()[n].second}}, other{{b.entries()[n].first, b.entries()[n].second}};
    if (!same_bits(one, other)) out |= fg::QuoteMembers{1} << n;
  }
  return out;
}

// Records the quote steps each put hands on (on the putting thread, inside the put) and leaves
// the quote in the channel.
struct StepsSeen final : fg::ChanTaker {
  std::vector<std::pair<fg::QuoteSteps, bool>> seen;  // the steps and whether they name the quote put
  bool take(fg::Value& v) override {
    const fg::QuoteSteps* s = fg::quote_steps_on_this_thread();
    seen.emplace_back(s ? *s : fg::QuoteSteps{}, s && v.is_map() && s->quote == fg::body_of(v.as_map()));
    return false;
  }
};

// Ticks that change random members (prices to NaN, -0.0, infinities, volumes to 0, texts
// shorter and longer than a string's inline room), taken by a consumer that holds each notice for
// a random number of later ticks: the intake refills its kept dicts writing only the members
// that differ from what each dict holds. Every notice reads bit for bit as the quote built afresh
// from its tick, and a held notice never changes. Each put hands the quote's steps to a reader
// on its thread: from each of the last ticks it names, every member whose value differs is
// among the members it says changed since.
TEST(MdIntake, RefillsWritingOnlyChangedMembersMatchAFreshQuoteBitForBit) {
  const CtpRecordInfo& info = CThostFtdcDepthMarketDataField::record_info();
  const double kNaN = std::numeric_limits<double>::quiet_NaN(), kInf = std::numeric_limits<double>::infinity();
  const double doubles[] = {100.0, 100.5, 0.0, -0.0, kNaN, kInf, -kInf, 1e300, 2.5e-7};
  // A price that is not finite keeps its whole tick out (quote_refusal): prices take the finite
  // values, the other figures any (an untraded price still turns NaN by the blanking).
  const double finite[] = {100.0, 100.5, 0.0, -0.0, 1e300, 2.5e-7};
  const int ints[] = {0, 1, 5, 7, -3, 2147483647};
  const char* texts[] = {"", "09:30:01", "20240301", "a text longer than any inline string room", "x"};
  for (const unsigned seed : {1u, 2u, 3u, 4u}) {
    std::mt19937 rnd(seed);
    Rig rig;
    auto d = depth("rb2405");
    CThostFtdcDepthMarketDataField cached{};  // the last tick taken, as the gateway keeps it
    bool any = false;
    int held_out = 0;  // ticks in a row refused against `cached` alone
    std::deque<std::pair<fg::Value, fg::Record>> held;
    auto steps = std::make_shared<StepsSeen>();
    ASSERT_TRUE(rig.quotes->attach_taker(steps));
    std::map<std::uint64_t, fg::Record> by_tick;  // the fresh quote of every tick so far
    for (int step = 0; step < 400; ++step) {
      const double share = std::uniform_real_distribution<double>(0.0, 0.5)(rnd);
      for (std::uint32_t i = 0; i < info.upper_count; ++i) {
        const CtpMemberInfo& m = info.members[i];
        if (std::string_view(m.name) == "InstrumentID") continue;
        if (std::uniform_real_distribution<double>(0.0, 1.0)(rnd) > share) continue;
        char* p = reinterpret_cast<char*>(&d) + m.offset;
        if (m.kind == CtpKind::Double) {
          const bool price = std::string_view(m.name).find("Price") != std::string_view::npos;
          const double v = (price ? finite[rnd() % std::size(finite)] : doubles[rnd() % std::size(doubles)]) +
                           (rnd() % 4 == 0 ? step : 0);
          std::memcpy(p, &v, sizeof v);
        } else if (m.kind == CtpKind::Int) {
          const int v = ints[rnd() % std::size(ints)];
          std::memcpy(p, &v, sizeof v);
        } else if (m.kind == CtpKind::Text) {
          std::memset(p, 0, m.size);
          const std::string t = texts[rnd() % std::size(texts)];
          std::memcpy(p, t.data(), std::min<size_t>(t.size(), m.size - 1));
        }
      }
      // Taken: a change that its own figures allow and the quote held does not refuse, or does
      // for the third time in a row.
      bool taken = false;
      if ((!any || fg::quote_changed(d, cached)) && !fg::quote_own_refusal(d)) {
        if (any && fg::quote_held_refusal(d, cached, 0) && held_out < fg::kHeldOutAtMost) {
          ++held_out;
        } else {
          taken = true;
          held_out = 0;
        }
      }
      rig.gw->OnRtnDepthMarketData(&d);
      auto out = rig.drain(rig.quotes);
      ASSERT_EQ(out.size(), taken ? 1u : 0u) << seed << " " << step;
      if (!taken) continue;
      any = true;
      cached = d;
      fg::volume_zero(cached);
      const fg::Record fresh = fg::quote_dict(cached);
      const fg::Record& got = out[0].as_map();
      ASSERT_TRUE(same_bits(got, fresh)) << seed << " " << step;
      ASSERT_EQ(steps->seen.size(), 1u) << seed << " " << step;
      const auto [s, names_quote] = steps->seen[0];
      steps->seen.clear();
      ASSERT_TRUE(names_quote) << seed << " " << step;
      ASSERT_TRUE(by_tick.empty() || s.ticks[0] > by_tick.rbegin()->first) << seed << " " << step;
      by_tick.emplace(s.ticks[0], fresh);
      for (const auto& [t, then] : by_tick) {
        const fg::QuoteMembers since = s.since(s.source, t);
        if (std::find(s.ticks.begin(), s.ticks.end(), t) == s.ticks.end()) {
          EXPECT_EQ(since, fg::kAllQuoteMembers) << seed << " " << step << " " << t;
          continue;
        }
        const fg::QuoteMembers differ = differing_members(then, fresh);
        ASSERT_EQ(differ & ~since, 0u) << seed << " " << step << " tick " << t << " of " << s.ticks[0];
      }
      EXPECT_EQ(s.since(s.source + 1, s.ticks[1]), fg::kAllQuoteMembers);  // another source's tick
      EXPECT_EQ(got.layout(), &fg::quote_layout()) << seed << " " << step;
      EXPECT_NE(got.at(fg::Value("InstrumentID")).interned(), nullptr) << seed << " " << step;
      held.emplace_back(out[0], fresh);
      for (const auto& [notice, shown] : held) ASSERT_TRUE(same_bits(notice.as_map(), shown)) << seed << " " << step;
      while (held.size() > rnd() % 6) held.pop_front();
    }
  }
}

// ------------------------------------------------------------------ session on the recording API

TEST(MdSession, ConstructionResolvesFoldersAndFactoryArguments) {
  struct Case {
    const char* name;
    std::string s;
    std::optional<bool> production;
  };
  const Case cases[] = {{"s empty, production default", "", true},
                        {"s given, production false", "night", false},
                        {"production left to the factory", "x", std::nullopt}};
  for (const Case& c : cases) {
    Rig rig([&](fg::MdGatewayArgs& a) {
      a.s = c.s;
      a.ProductionMode = c.production;
      a.bIsUsingUdp = true;
    });
    const char sep = fs::path::preferred_separator;
    const std::string root = rig.tmp.path().string();
    const std::string tail = c.s.empty() ? std::string(1, sep) : sep + c.s;
    EXPECT_EQ(rig.gw->logfile(), root + sep + "logs" + sep + "9999" + sep + "u1" + sep + "Md" + tail)
        << c.name;
    EXPECT_EQ(rig.gw->flowTrader(),
              root + sep + "flows" + sep + "9999" + sep + "u1" + sep + "FlowMd" + tail)
        << c.name;
    EXPECT_TRUE(fs::is_directory(rig.gw->logfile())) << c.name;
    EXPECT_TRUE(fs::is_directory(rig.gw->flowTrader())) << c.name;
    EXPECT_EQ(rig.api.flow, rig.gw->flowTrader()) << c.name;
    EXPECT_TRUE(rig.api.udp);
    EXPECT_FALSE(rig.api.multicast);
    EXPECT_EQ(rig.api.production, c.production) << c.name;
    EXPECT_EQ(rig.api.front, rig.listener.address());
    EXPECT_EQ(rig.api.spi, rig.gw.get());
    EXPECT_TRUE(rig.api.inited);
    EXPECT_EQ(rig.gw->AppID(), fg::presets().trader_app_id);
    EXPECT_GT(rig.gw->lat(), 0.0);
    EXPECT_FALSE(rig.gw->TradingDay().has_value());
  }
}

TEST(MdSession, RefusesFolderSegmentsThatLeaveTheirFolder) {
  struct Case {
    std::string broker, user, s;
  };
  const Case cases[] = {{"../x", "u1", ""}, {"9999", "..", ""},    {"9999", "a/b", ""},
                        {"9999", "u1", ".."}, {"9999", "u1", "a\\b"}, {"99/99", "u1", ""},
                        // refused by the trader too: the same folder by another name, control
                        // characters
                        {"9999", "u1", "."}, {"9999", ".", ""}, {"9999", "u\n1", ""}, {"9999", "u1", "a\x01"}};
  for (const Case& c : cases) {
    TempDir tmp;
    fg::MdGatewayArgs a;
    a.BrokerID = c.broker;
    a.UserID = c.user;
    a.s = c.s;
    a.AuthCode = "0000000000000000";
    a.MdFrontAddr = "tcp://127.0.0.1:1";
    a.flowfile = tmp.path().string();
    a.api_factory = [](auto&&...) -> CThostFtdcMdApi* { ADD_FAILURE() << "no API is made"; return nullptr; };
    EXPECT_THROW(fg::MdGateway::create(std::move(a)), std::invalid_argument)
        << c.broker << " " << c.user << " " << c.s;
    EXPECT_TRUE(fs::is_empty(tmp.path()));
  }
}

TEST(MdSession, NoPresetNeedsAuthCodeAndFront) {
  for (bool auth : {false, true}) {
    fg::MdGatewayArgs a;
    a.BrokerID = "nolabel";
    a.UserID = "u1";
    a.AuthCode = auth ? "0000000000000000" : "";
    a.MdFrontAddr = auth ? "" : "tcp://127.0.0.1:1";
    EXPECT_THROW(fg::MdGateway::create(std::move(a)), fg::KeyError);
  }
}

// The handshake figure in the connection line of `out` that ends in `end`: digits, a point and
// exactly three decimals; -1 when there is no such line.
double handshake_ms(const std::string& out, const std::string& end) {
  const std::string head = " -行情地址连接成功,网络完成3次握手最低延时: ";
  for (auto at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
    std::size_t k = at + head.size();
    const std::size_t first = k;
    while (k < out.size() && std::isdigit(static_cast<unsigned char>(out[k]))) ++k;
    if (k == first || k + 4 > out.size() || out[k] != '.') continue;
    const std::size_t point = k++;
    while (k < out.size() && std::isdigit(static_cast<unsigned char>(out[k]))) ++k;
    if (k - point != 4 || out.compare(k, end.size(), end) != 0) continue;
    return std::stod(out.substr(first, k - first));
  }
  return -1;
}

TEST(MdSession, LoginRequestCodesAndReadySignal) {
  struct Case {
    int code;
    std::string text;
    bool printed;
  };
  const Case cases[] = {{0, "发送成功", false}, {-2, "未处理请求超过许可数", true}, {-7, "未知错误", true}};
  for (const Case& c : cases) {
    Rig rig;
    rig.api.login_code = c.code;
    testing::internal::CaptureStdout();
    rig.gw->OnFrontConnected();
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(rig.api.logins.size(), 1u);
    const auto& req = rig.api.logins[0];
    EXPECT_STREQ(req.BrokerID, "9999");
    EXPECT_STREQ(req.UserID, "u1");
    EXPECT_STREQ(req.Password, "secret-pw");
    EXPECT_STREQ(req.UserProductInfo, "");
    EXPECT_EQ(rig.api.login_ids[0], 1);
    EXPECT_EQ(rig.gw->nRequestID(), 1);
    const std::string line = " -请求登录行情账户:" + c.text + "\n";
    EXPECT_EQ(count_of(rig.log_text(), line), 1u) << c.code;
    EXPECT_EQ(count_of(out, line), c.printed ? 1u : 0u) << c.code;
    EXPECT_NEAR(handshake_ms(out, " ms\n"), rig.gw->lat(), 0.00051);  // rounded to 3 decimals
    EXPECT_EQ(rig.log_text().find("secret-pw"), std::string::npos);
  }
}

TEST(MdSession, LoginOutageLoginAndRepeatedAnswers) {
  Rig rig;
  rig.login("20240301");
  EXPECT_TRUE(rig.gw->is_login());
  EXPECT_EQ(rig.gw->TradingDay(), "20240301");
  EXPECT_EQ(rig.ans->size(), 1u);
  // A second successful answer without an outage: a line, no signal.
  CThostFtdcRspUserLoginField r{};
  ctp_set_text(r.TradingDay, "20240302");
  rig.gw->OnRspUserLogin(&r, nullptr, 2, true);
  EXPECT_EQ(rig.ans->size(), 1u);
  EXPECT_EQ(rig.gw->TradingDay(), "20240301");
  // Five reports of one outage: one line, and unknown codes get a text.
  for (int i = 0; i < 5; ++i) rig.gw->OnFrontDisconnected(i == 0 ? 12345 : 4097);
  EXPECT_FALSE(rig.gw->is_login());
  EXPECT_TRUE(rig.gw->Disconnected());
  std::string log = rig.log_text();
  EXPECT_EQ(count_of(log, " -行情连接失败,错误原因:"), 1u);
  EXPECT_EQ(count_of(log, " -行情连接失败,错误原因:12345-未知错误\n"), 1u);
  rig.login("20240304");
  EXPECT_FALSE(rig.gw->Disconnected());
  EXPECT_EQ(rig.gw->TradingDay(), "20240304");
  EXPECT_EQ(rig.ans->size(), 2u);
  EXPECT_EQ(count_of(rig.log_text(), " -行情登录成功\n"), 3u);
  for (const auto& v : rig.drain(rig.ans)) EXPECT_EQ(v, fg::Value(true));
}

TEST(MdSession, FailedAndPartialAndNullLoginAnswers) {
  Rig rig;
  rig.gw->OnFrontConnected();
  CThostFtdcRspInfoField err{};
  err.ErrorID = 3;
  ctp_set_text(err.ErrorMsg, "CTP:不合法的登录");
  rig.gw->OnRspUserLogin(nullptr, &err, 1, true);
  EXPECT_FALSE(rig.gw->is_login());
  EXPECT_EQ(count_of(rig.log_text(), " -登录行情账户失败,错误信息:CTP:不合法的登录\n"), 1u);
  CThostFtdcRspUserLoginField r{};
  rig.gw->OnRspUserLogin(&r, nullptr, 1, false);  // not the last packet: nothing yet
  EXPECT_FALSE(rig.gw->is_login());
  rig.gw->OnRspUserLogin(nullptr, nullptr, 1, true);  // no record, no error: logged in
  EXPECT_TRUE(rig.gw->is_login());
  EXPECT_FALSE(rig.gw->TradingDay().has_value());
  rig.gw->OnRspError(nullptr, 0, true);
  rig.gw->OnRspSubMarketData(nullptr, nullptr, 0, true);
  rig.gw->OnRspUnSubMarketData(nullptr, nullptr, 0, true);
  rig.gw->OnRspSubMarketData(nullptr, &err, 0, true);
  EXPECT_EQ(count_of(rig.log_text(), "-行情订阅失败,合约码:,错误信息:CTP:不合法的登录"), 1u);
}

TEST(MdSession, ReqBackRoutesByFlag) {
  auto rtn = std::make_shared<fg::ThreadChan>();
  Rig rig([&](fg::MdGatewayArgs& a) { a.Notify.emplace_back("rtn_queue", fg::owner_chan(rtn)); });
  rig.gw->ReqBack(fg::Value("a"), true);
  rig.gw->ReqBack(fg::Value("b"), false);
  EXPECT_EQ(rtn->get(), fg::Value("a"));
  EXPECT_EQ(rig.ans->get(), fg::Value("b"));
  Rig bare([](fg::MdGatewayArgs& a) { a.Notify.clear(); });
  bare.login();  // no ans_queue: the login completes, no signal anywhere
  EXPECT_TRUE(bare.gw->is_login());
  EXPECT_TRUE(bare.ans->empty());
}

TEST(MdSession, WatchdogTimesOutOnceThenLoginGoesOn) {
  SettingsGuard guard;
  fg::runtime_settings().set(fg::RuntimeSettings::ConnectTimeout, 0.2);
  auto errors = std::make_shared<fg::ThreadChan>();
  Rig rig([&](fg::MdGatewayArgs& a) { a.exception_queue = errors; });
  auto report = errors->try_get_for(20s);
  ASSERT_TRUE(report.has_value());
  EXPECT_NE(report->as_str().find("Exception in thread MD_init_notify"), std::string::npos);
  EXPECT_NE(report->as_str().find(" -行情连接超时,请检查网络\n"), std::string::npos);
  EXPECT_TRUE(rig.gw->init_queue().join_for(20s));
  EXPECT_EQ(count_of(rig.log_text(), " -行情连接超时,请检查网络\n"), 1u);
  rig.login();
  EXPECT_TRUE(rig.gw->is_login());
  EXPECT_EQ(rig.ans->size(), 1u);
  EXPECT_TRUE(errors->empty());
}

TEST(MdSession, ConnectReleasesTheWatchdog) {
  SettingsGuard guard;
  fg::runtime_settings().set(fg::RuntimeSettings::ConnectTimeout, 60);
  Rig rig;
  rig.gw->OnFrontConnected();
  EXPECT_TRUE(rig.gw->init_queue().join_for(20s));
  EXPECT_TRUE(rig.gw->exception_queue()->empty());
  EXPECT_EQ(rig.log_text().find("行情连接超时"), std::string::npos);
}

TEST(MdSession, CloseWipesThePasswordAndAuthCode) {
  Rig rig;
  EXPECT_TRUE(rig.gw->holds_secrets());
  rig.gw->close();
  EXPECT_FALSE(rig.gw->holds_secrets());
}

TEST(MdSession, CloseStopsAllFourWorkersAndReleasesTheApi) {
  Rig rig;
  rig.subs->put(fg::Value(fg::Record{{fg::Value("Subscribe"), ids_value({"a"})}}));  // waits for login
  rig.gw->close();
  for (fg::WorkThread* w : {&rig.gw->init_queue(), &rig.gw->exception(),
                            &rig.gw->CheckSubscribeMarketData(), &rig.gw->sendreqqry()})
    EXPECT_FALSE(w->is_alive()) << w->name();
  EXPECT_TRUE(rig.api.released);
  EXPECT_EQ(rig.api.call_count(), 0u);
  rig.gw->close();  // a second close does nothing
}

// ------------------------------------------------------------------ subscription road

// Items taken before the login are handled right after it, in order, and merged before anything
// is sent: "a", subscribed and unsubscribed again, never reaches the front.
TEST(MdRoad, ItemsBeforeLoginWaitAndMergeIntoOneSend) {
  Rig rig([](fg::MdGatewayArgs& a) { a.FTDmaxsize = std::make_shared<fg::RateTable>(
      std::initializer_list<std::pair<std::string, int64_t>>{{"Session", 1000}, {"ReqQry", 1000}}); });
  rig.subs->put(fg::Value(fg::Record{{fg::Value("Subscribe"), ids_value({"a", "b"})}, {fg::Value("ReqID"), fg::Value(7)}}));
  rig.subs->put(fg::Value(fg::Record{{fg::Value("UnSubscribe"), ids_value({"a"})}}));
  rig.subs->put(fg::Value(fg::Record{{fg::Value("Subscribe"), fg::Value("c")}}));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.api.call_count(), 0u);
  rig.login();
  ASSERT_TRUE(eventually([&] { return rig.api.call_count() == 1; }));
  // The batch merges a request with ReqID 7 and one without: the ReqIDs it carries, as a list.
  ASSERT_TRUE(eventually([&] {
    return count_of(rig.log_text(), " -订阅行情:发送成功,参数:{'InstrumentIDList': ['b', 'c'], 'ReqID': [7], "
                                    "'reqfunc': 'ReqQry', 'product': ''}\n") == 1;
  }));
  std::this_thread::sleep_for(100ms);
  auto calls = rig.api.calls_copy();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].subscribe);
  EXPECT_EQ(calls[0].ids, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(rig.gw->UnsubQuote(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(rig.gw->wanted(), (std::vector<std::string>{"b", "c"}));
}

// What requests queued behind a send amount to, against what the front was asked for before:
// each id goes once, in the direction it ends up wanted, only where that differs from the front.
TEST(MdRoad, QueuedRequestsAreSentAsDifferencesFromTheFront) {
  using Calls = std::vector<std::pair<bool, std::vector<std::string>>>;
  auto sub = [](std::vector<std::string> ids, fg::Value req = fg::Value()) {
    fg::Record r{{fg::Value("Subscribe"), ids_value(ids)}};
    if (!req.is_none()) r.set(fg::Value("ReqID"), req);
    return fg::Value(std::move(r));
  };
  auto unsub = [](std::vector<std::string> ids) {
    return fg::Value(fg::Record{{fg::Value("UnSubscribe"), ids_value(ids)}});
  };
  const struct {
    const char* name;
    std::vector<std::string> at_front;  // subscribed (and never quoted) before the requests
    std::vector<fg::Value> items;       // queued while a send is out; "end" follows them
    Calls calls;                        // what goes out after that send
    std::vector<std::string> quoted = {};  // of at_front, those that have ticked since
  } cases[] = {
      {"subscribed then unsubscribed before sending: nothing", {}, {sub({"x"}), unsub({"x"})}, {{true, {"end"}}}},
      {"asked for again and again: once", {}, {sub({"x"}, fg::Value(1)), sub({"x", "y"}), sub({"x"}, fg::Value(2))},
       {{true, {"x", "y", "end"}}}},
      {"an id the front quotes: nothing", {"x"}, {sub({"x"}), sub({"x"})}, {{true, {"end"}}}, {"x"}},
      // Asked for and still quiet (its answer may have been lost): the owner's new requests ask
      // again, once.
      {"an id asked for that never quoted: asked again once", {"x"}, {sub({"x"}), sub({"x"})},
       {{true, {"x", "end"}}}},
      {"unsubscribed and subscribed again, never quoted: asked again", {"x"}, {unsub({"x"}), sub({"x"})},
       {{true, {"x", "end"}}}},
      {"subscribed again and unsubscribed: unsubscribed", {"x"}, {sub({"x"}), unsub({"x"})},
       {{false, {"x"}}, {true, {"end"}}}},
      // The oldest difference picks the direction of a batch; the other direction comes next.
      {"both directions: the oldest first", {"x"}, {sub({"a"}), unsub({"x"}), sub({"b"})},
       {{true, {"a", "b", "end"}}, {false, {"x"}}}},
      {"an unsubscription first", {"x"}, {unsub({"x"}), sub({"a"})}, {{false, {"x"}}, {true, {"a", "end"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig([](fg::MdGatewayArgs& a) { a.FTDmaxsize = std::make_shared<fg::RateTable>(
        std::initializer_list<std::pair<std::string, int64_t>>{{"Session", 1000}, {"ReqQry", 1000}}); });
    rig.login();
    if (!c.at_front.empty()) {
      rig.subs->put(sub(c.at_front));
      ASSERT_TRUE(eventually([&] { return rig.api.call_count() == 1; }));
    }
    for (const auto& id : c.quoted) {
      auto q = depth(id);
      rig.gw->OnRtnDepthMarketData(&q);
    }
    rig.api.hold();
    const size_t base = rig.api.call_count() + 1;
    rig.subs->put(sub({"held"}));
    ASSERT_TRUE(eventually([&] { return rig.api.call_count() == base; }));  // out, and held there
    for (const auto& item : c.items) rig.subs->put(item);
    rig.subs->put(sub({"end"}));
    ASSERT_TRUE(eventually([&] {
      const auto w = rig.gw->wanted();
      return std::find(w.begin(), w.end(), "end") != w.end();
    }));
    rig.api.release();
    ASSERT_TRUE(eventually([&] { return rig.api.call_count() == base + c.calls.size(); }));
    std::this_thread::sleep_for(100ms);
    Calls got;
    const auto calls = rig.api.calls_copy();
    for (size_t i = base; i < calls.size(); ++i) got.emplace_back(calls[i].subscribe, calls[i].ids);
    EXPECT_EQ(got, c.calls);
  }
}

// A batch says which requests it serves: their ReqID when they share one, the distinct ReqIDs
// as a list when it merges several.
TEST(MdRoad, AMergedBatchNamesTheReqIDsOfItsRequests) {
  Rig rig([](fg::MdGatewayArgs& a) { a.FTDmaxsize = std::make_shared<fg::RateTable>(
      std::initializer_list<std::pair<std::string, int64_t>>{{"Session", 1000}, {"ReqQry", 1000}}); });
  rig.login();
  rig.api.hold();
  rig.subs->put(fg::Value(fg::Record{{fg::Value("Subscribe"), ids_value({"held"})}}));
  ASSERT_TRUE(eventually([&] { return rig.api.call_count() == 1; }));
  rig.subs->put(fg::Value(fg::Record{{fg::Value("Subscribe"), ids_value({"a", "b"})}, {fg::Value("ReqID"), fg::Value(7)}}));
  rig.subs->put(fg::Value(fg::Record{{fg::Value("Subscribe"), ids_value({"c"})}, {fg::Value("ReqID"), fg::Value("k")}}));
  rig.subs->put(fg::Value(fg::Record{{fg::Value("Subscribe"), ids_value({"d"})}, {fg::Value("ReqID"), fg::Value(7)}}));
  ASSERT_TRUE(eventually([&] { return rig.gw->wanted().size() == 5; }));
  rig.api.release();
  ASSERT_TRUE(eventually([&] {
    return count_of(rig.log_text(), "{'InstrumentIDList': ['a', 'b', 'c', 'd'], 'ReqID': [7, 'k'], 'reqfunc'") == 1;
  }));
  rig.subs->put(fg::Value(fg::Record{{fg::Value("Subscribe"), ids_value({"e"})}, {fg::Value("ReqID"), fg::Value(9)}}));
  ASSERT_TRUE(eventually([&] {
    return count_of(rig.log_text(), "{'InstrumentIDList': ['e'], 'ReqID': 9, 'reqfunc': 'ReqQry', 'product': ''}") == 1;
  }));
}

// Ids the front never quotes, asked for 10,000 times, go out once per call (a request read
// after a call asks again for an id that has not quoted); a subscription queued behind them goes
// in the next gate slot (the road once sent one queued request per slot, so it waited hours).
// One slot a second, as the default rate table gives.
TEST(MdRoad, ASubscriptionBehindTenThousandRepeatsGoesInTheNextSlot) {
  Rig rig;
  rig.login();
  rig.gw->SubscribeMarketData({"first"});  // the gate's slot of this second is taken
  for (int i = 0; i < 10000; ++i)
    rig.subs->put(fg::Value(fg::Record{{fg::Value("Subscribe"), ids_value({"junk" + std::to_string(i % 100)})}}));
  rig.subs->put(fg::Value(fg::Record{{fg::Value("Subscribe"), ids_value({"good"})}}));
  auto good_call = [&]() -> std::optional<size_t> {
    const auto calls = rig.api.calls_copy();
    for (size_t i = 0; i < calls.size(); ++i)
      if (std::find(calls[i].ids.begin(), calls[i].ids.end(), "good") != calls[i].ids.end()) return i;
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return good_call().has_value(); }, 10s));
  // The direct call, then at most two road calls (the first may be cut before every request was
  // read), each junk id in one of them.
  EXPECT_LE(*good_call(), 2u);
  std::this_thread::sleep_for(1200ms);  // a slot more: nothing else goes out
  const auto calls = rig.api.calls_copy();
  EXPECT_LE(calls.size(), 3u);
  std::map<std::string, int> sent;
  for (const auto& c : calls) {
    std::set<std::string> in_call(c.ids.begin(), c.ids.end());
    EXPECT_EQ(in_call.size(), c.ids.size()) << "an id twice in one call";
    for (const auto& id : c.ids) ++sent[id];
  }
  EXPECT_EQ(sent.size(), 102u);
  EXPECT_EQ(sent["first"], 1);
  EXPECT_EQ(sent["good"], 1);
}

// One native call per gate slot: with ReqQry 1 per second the batches are a second apart.
// An id the front was asked for and that has not quoted is asked for again by each request that
// names it after the last send, once per send however often it is named; once it quotes, it is
// not. (The road once counted it as asked until the next login.)
TEST(MdRoad, AnIdWithoutAQuoteIsAskedForAgainUntilItQuotes) {
  Rig rig([](fg::MdGatewayArgs& a) { a.FTDmaxsize = std::make_shared<fg::RateTable>(
      std::initializer_list<std::pair<std::string, int64_t>>{{"Session", 1000}, {"ReqQry", 1000}}); });
  rig.login();
  auto sub = [&](std::vector<std::string> ids) {
    rig.subs->put(fg::Value(fg::Record{{fg::Value("Subscribe"), ids_value(ids)}}));
  };
  sub({"x"});
  ASSERT_TRUE(eventually([&] { return rig.api.call_count() == 1; }));
  sub({"x", "y"});
  ASSERT_TRUE(eventually([&] { return rig.api.call_count() == 2; }));
  // Named three times while a send is out: asked once more.
  rig.api.hold();
  sub({"held"});
  ASSERT_TRUE(eventually([&] { return rig.api.call_count() == 3; }));
  sub({"x"});
  sub({"x"});
  sub({"y", "x"});
  sub({"end"});
  ASSERT_TRUE(eventually([&] { return rig.gw->wanted().size() == 4; }));
  rig.api.release();
  ASSERT_TRUE(eventually([&] { return rig.api.call_count() == 4; }));
  // x quotes: named again, nothing goes out for it.
  auto q = depth("x");
  rig.gw->OnRtnDepthMarketData(&q);
  sub({"x"});
  sub({"z"});
  ASSERT_TRUE(eventually([&] { return rig.api.call_count() == 5; }));
  std::this_thread::sleep_for(100ms);
  const auto calls = rig.api.calls_copy();
  const std::vector<std::vector<std::string>> want = {{"x"}, {"x", "y"}, {"held"}, {"x", "y", "end"}, {"z"}};
  ASSERT_EQ(calls.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(calls[i].subscribe) << i;
    EXPECT_EQ(calls[i].ids, want[i]) << i;
  }
}

TEST(MdRoad, FourHundredFiftyIdsGoAsThreeCallsOnePerSlot) {
  Rig rig;
  rig.login();
  auto ids = make_ids("i", 450);
  rig.subs->put(fg::Value(fg::Record{{fg::Value("Subscribe"), ids_value(ids)}}));
  ASSERT_TRUE(eventually([&] { return rig.api.call_count() == 3; }));
  auto calls = rig.api.calls_copy();
  std::vector<std::string> sent;
  for (const auto& c : calls) {
    EXPECT_TRUE(c.subscribe);
    sent.insert(sent.end(), c.ids.begin(), c.ids.end());
  }
  EXPECT_EQ(calls[0].ids.size(), 200u);
  EXPECT_EQ(calls[1].ids.size(), 200u);
  EXPECT_EQ(calls[2].ids.size(), 50u);
  EXPECT_EQ(sent, ids);
  EXPECT_GE(calls[1].at - calls[0].at, 1s);
  EXPECT_GE(calls[2].at - calls[1].at, 1s);
  EXPECT_EQ(rig.gw->nRequestID(), 1 + 3);
}

TEST(MdRoad, FilterAgainstCacheAndMalformedItems) {
  Rig rig([](fg::MdGatewayArgs& a) { a.FTDmaxsize = std::make_shared<fg::RateTable>(
      std::initializer_list<std::pair<std::string, int64_t>>{{"Session", 1000}, {"ReqQry", 1000}}); });
  rig.login();
  auto q = depth("rb2405");
  rig.gw->OnRtnDepthMarketData(&q);
  // Already cached: nothing to send. Never subscribed: nothing to unsubscribe.
  rig.subs->put(fg::Value(fg::Record{{fg::Value("Subscribe"), ids_value({"rb2405"})}}));
  rig.subs->put(fg::Value(fg::Record{{fg::Value("UnSubscribe"), ids_value({"zz"})}}));
  // Neither key: skipped. Malformed: logged and skipped, the thread goes on.
  rig.subs->put(fg::Value(fg::Record{{fg::Value("Other"), ids_value({"x"})}}));
  rig.subs->put(fg::Value(42));
  rig.subs->put(fg::Value(fg::Record{{fg::Value("Subscribe"), fg::Value(fg::List{fg::Value(1)})}}));
  // Both keys: a subscription.
  rig.subs->put(fg::Value(fg::Record{{fg::Value("Subscribe"), ids_value({"b"})},
                                     {fg::Value("UnSubscribe"), ids_value({"rb2405"})}}));
  ASSERT_TRUE(eventually([&] { return rig.api.call_count() >= 1; }));
  std::this_thread::sleep_for(200ms);
  auto calls = rig.api.calls_copy();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].subscribe);
  EXPECT_EQ(calls[0].ids, (std::vector<std::string>{"b"}));
  EXPECT_TRUE(rig.gw->CheckSubscribeMarketData().is_alive());
  EXPECT_EQ(count_of(rig.log_text(), " -订阅请求无效:"), 2u);
  EXPECT_TRUE(rig.gw->has_quote("rb2405"));
  // An unsubscription takes effect on the filter at once; ticks of the id stop.
  rig.subs->put(fg::Value(fg::Record{{fg::Value("UnSubscribe"), ids_value({"rb2405"})}}));
  ASSERT_TRUE(eventually([&] { return rig.api.call_count() == 2; }));
  rig.drain(rig.quotes);
  q.LastPrice = 101;
  rig.gw->OnRtnDepthMarketData(&q);
  EXPECT_TRUE(rig.quotes->empty());
  EXPECT_FALSE(rig.gw->has_quote("rb2405"));
}

TEST(MdRoad, RefusedSendIsLoggedPrintedAndDropped) {
  Rig rig;
  rig.login();
  rig.api.send_code = -2;
  rig.subs->put(fg::Value(fg::Record{{fg::Value("Subscribe"), ids_value({"a"})}}));
  ASSERT_TRUE(eventually([&] {
    return count_of(rig.log_text(), " -订阅行情:未处理请求超过许可数,参数:") == 1;
  }));
  // The refused send was not counted by the gate: within the second after it the gate (one query
  // a second) still lets the next one go.
  const fg::Record query{{fg::Value("reqfunc"), fg::Value("ReqQry")}, {fg::Value("product"), fg::Value("")}};
  EXPECT_TRUE(rig.gw->TimeFrequency()->enable_reqtime(query));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rig.api.call_count(), 1u);
  rig.api.send_code = 0;
  EXPECT_TRUE(rig.gw->SubscribeMarketData({"b"}));
  EXPECT_EQ(rig.api.call_count(), 2u);
}

// What the front did not take is asked for again by the next request naming it: a send refused
// by the API, or a subscription the front answered with an error; what it quotes is not.
TEST(MdRoad, RefusedIdsAreAskedForAgainByTheNextRequest) {
  Rig rig([](fg::MdGatewayArgs& a) { a.FTDmaxsize = std::make_shared<fg::RateTable>(
      std::initializer_list<std::pair<std::string, int64_t>>{{"Session", 1000}, {"ReqQry", 1000}}); });
  rig.login();
  auto sub = [&](const char* id, size_t calls_after) {
    rig.subs->put(fg::Value(fg::Record{{fg::Value("Subscribe"), ids_value({id})}}));
    EXPECT_TRUE(eventually([&] { return rig.api.call_count() == calls_after; })) << id;
  };
  rig.api.send_code = -2;
  sub("a", 1);
  rig.api.send_code = 0;
  sub("a", 2);
  sub("b", 3);
  CThostFtdcSpecificInstrumentField sp{};
  ctp_set_text(sp.InstrumentID, "b");
  CThostFtdcRspInfoField err{};
  err.ErrorID = 16;
  ctp_set_text(err.ErrorMsg, "no such instrument");
  rig.gw->OnRspSubMarketData(&sp, &err, 0, true);
  sub("b", 4);
  auto tick = depth("b");
  rig.gw->OnRtnDepthMarketData(&tick);
  rig.subs->put(fg::Value(fg::Record{{fg::Value("Subscribe"), ids_value({"b"})}}));  // quoting: not again
  sub("c", 5);
  // A quoted id refused since (the front lost its session's login, say) is quiet though cached.
  rig.gw->OnRspSubMarketData(&sp, &err, 0, true);
  sub("b", 6);
  std::vector<std::vector<std::string>> sent;
  for (const auto& call : rig.api.calls_copy()) sent.push_back(call.ids);
  const std::vector<std::vector<std::string>> want = {{"a"}, {"a"}, {"b"}, {"b"}, {"c"}, {"b"}};
  EXPECT_EQ(sent, want);
}

// A batch waiting at the gate (one slot a second) while the session ends goes out once the next
// login is answered, never on the connection between: one whose login is refused, or not yet
// answered (the front would answer "not logged in" and the ids would go quiet).
TEST(MdRoad, ABatchWaitingAtTheGateWaitsForTheNextLogin) {
  struct Case {
    const char* name;
    bool refused;  // the connection's login answered with a refusal; else not answered
  };
  for (const Case& c : {Case{"refused login", true}, Case{"login not answered", false}}) {
    SCOPED_TRACE(c.name);
    Rig rig;  // the default gate: one subscription call a second
    rig.login();
    rig.subs->put(fg::Value(fg::Record{{fg::Value("Subscribe"), ids_value({"a"})}}));
    ASSERT_TRUE(eventually([&] { return rig.api.call_count() == 1; }));
    rig.subs->put(fg::Value(fg::Record{{fg::Value("Subscribe"), ids_value({"b"})}}));
    ASSERT_TRUE(eventually([&] { return rig.gw->wanted().size() == 2; }));  // b taken, at the gate
    rig.gw->OnFrontDisconnected(4097);
    rig.gw->OnFrontConnected();
    if (c.refused) {
      CThostFtdcRspInfoField err{};
      err.ErrorID = 3;
      ctp_set_text(err.ErrorMsg, "CTP:不合法的登录");
      rig.gw->OnRspUserLogin(nullptr, &err, 2, true);
    }
    // The slot opens; the batch stays back.
    const fg::Record kw{{fg::Value("reqfunc"), fg::Value("ReqQry")}, {fg::Value("product"), fg::Value("")}};
    ASSERT_TRUE(eventually([&] { return rig.gw->TimeFrequency()->enable_reqtime(kw); }));
    EXPECT_FALSE(eventually([&] { return rig.api.call_count() > 1; }, 300ms));
    rig.login();
    // b, and a asked for again by the login, each once (in one batch or one slot after another).
    auto sent_since_login = [&] {
      std::multiset<std::string> ids;
      const auto calls = rig.api.calls_copy();
      for (std::size_t i = 1; i < calls.size(); ++i) ids.insert(calls[i].ids.begin(), calls[i].ids.end());
      return ids;
    };
    ASSERT_TRUE(eventually([&] { return sent_since_login().size() == 2; }));
    const std::size_t n = rig.api.call_count();
    EXPECT_FALSE(eventually([&] { return rig.api.call_count() > n; }, 1100ms));  // the next slot
    EXPECT_EQ(sent_since_login(), (std::multiset<std::string>{"a", "b"}));
    for (const auto& call : rig.api.calls_copy()) EXPECT_TRUE(call.subscribe && call.logged_in);
  }
}

// Ids cached and let go in a random order, many at a time: a tick of a cached id that brings
// nothing new is dropped, one of an id let go is a new quote, every time (the intake finds each
// cached id however the ids that left were placed beside it).
TEST(MdRoad, TicksFindTheirCachedIdsWhileOthersComeAndGo) {
  Rig rig;
  std::mt19937 rnd(7);
  std::vector<CThostFtdcDepthMarketDataField> ticks;
  for (int k = 0; k < 600; ++k) ticks.push_back(depth("c" + std::to_string(k * 7919 % 100003)));
  std::vector<bool> cached(ticks.size(), false);
  for (int round = 0; round < 6; ++round) {
    for (size_t k = 0; k < ticks.size(); ++k) {
      if (rnd() % 3 == 0) continue;
      rig.gw->OnRtnDepthMarketData(&ticks[k]);
      ASSERT_EQ(rig.drain(rig.quotes).size(), cached[k] ? 0u : 1u) << round << " " << k;
      cached[k] = true;
    }
    for (size_t k = 0; k < ticks.size(); ++k) {
      if (!cached[k] || rnd() % 2) continue;
      CThostFtdcSpecificInstrumentField sp{};
      std::memcpy(sp.InstrumentID, ticks[k].InstrumentID, sizeof sp.InstrumentID);
      rig.gw->OnRspUnSubMarketData(&sp, nullptr, 0, true);
      cached[k] = false;
    }
    for (size_t k = 0; k < ticks.size(); ++k) ASSERT_EQ(rig.gw->has_quote(ctp_text(ticks[k].InstrumentID)), cached[k]);
  }
  EXPECT_EQ(rig.gw->Quote().size(), static_cast<size_t>(std::count(cached.begin(), cached.end(), true)));
}

TEST(MdRoad, UnsubscribeAnswersAndDirectCalls) {
  Rig rig;
  rig.login();
  auto q = depth("rb2405");
  rig.gw->OnRtnDepthMarketData(&q);
  CThostFtdcSpecificInstrumentField sp{};
  ctp_set_text(sp.InstrumentID, "rb2405");
  CThostFtdcRspInfoField err{};
  err.ErrorID = 5;
  ctp_set_text(err.ErrorMsg, "no");
  rig.gw->OnRspUnSubMarketData(&sp, &err, 0, true);
  EXPECT_TRUE(rig.gw->has_quote("rb2405"));
  EXPECT_EQ(count_of(rig.log_text(), "-退订行情失败,合约码:rb2405,错误信息:no"), 1u);
  rig.gw->OnRspUnSubMarketData(&sp, nullptr, 0, true);
  EXPECT_FALSE(rig.gw->has_quote("rb2405"));
  rig.gw->OnRspUnSubMarketData(&sp, nullptr, 0, true);  // already gone: nothing happens

  rig.gw->SubscribeMarketData({"x", "y"});
  rig.gw->UnSubscribeMarketData({"x"});
  auto calls = rig.api.calls_copy();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].ids, (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(calls[1].subscribe);
  EXPECT_GE(calls[1].at - calls[0].at, 1s);
  std::string log = rig.log_text();
  EXPECT_EQ(count_of(log, " -订阅行情,合约:['x', 'y']-发送成功\n---"), 1u);
  EXPECT_EQ(count_of(log, " -退订行情,合约:['x']-发送成功\n---"), 1u);
  EXPECT_TRUE(rig.gw->UnsubQuote().empty());
}

// An id the subscription record cannot hold is reported as such, on the item road (the other
// ids go on) and on the direct calls (the call is refused whole), never as a network failure.
TEST(MdRoad, IdsTooLongForTheRecordAreReportedAsSuch) {
  Rig rig([](fg::MdGatewayArgs& a) { a.FTDmaxsize = std::make_shared<fg::RateTable>(
      std::initializer_list<std::pair<std::string, int64_t>>{{"Session", 1000}, {"ReqQry", 1000}}); });
  rig.login();
  const std::string long_id(sizeof(CThostFtdcSpecificInstrumentField::InstrumentID), 'x');
  const std::string longest(sizeof(CThostFtdcSpecificInstrumentField::InstrumentID) - 1, 'y');
  testing::internal::CaptureStdout();
  rig.subs->put(fg::Value(fg::Record{{fg::Value("Subscribe"), ids_value({"a", long_id, longest})}}));
  ASSERT_TRUE(eventually([&] { return rig.api.call_count() == 1; }));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rig.api.calls_copy()[0].ids, (std::vector<std::string>{"a", longest}));
  const std::string line = " -订阅行情:合约代码超出订阅记录长度:['" + long_id + "']\n";
  EXPECT_EQ(count_of(rig.log_text(), line), 1u);
  EXPECT_EQ(count_of(out, line), 1u);

  rig.gw->SubscribeMarketData({"b", long_id});
  EXPECT_EQ(rig.api.call_count(), 1u);
  const std::string log = rig.log_text();
  EXPECT_EQ(count_of(log, " -订阅行情,合约:['b', '" + long_id + "']-合约代码超出订阅记录长度:['" + long_id + "']"), 1u);
  EXPECT_EQ(count_of(log, "网络连接失败"), 0u);
}

// After an outage every instrument subscribed and not unsubscribed since is asked for again,
// quiet ones included, in request order and in batches of at most 200.
TEST(MdRoad, ReloginResubscribesEveryWantedInstrument) {
  Rig rig([](fg::MdGatewayArgs& a) { a.FTDmaxsize = std::make_shared<fg::RateTable>(
      std::initializer_list<std::pair<std::string, int64_t>>{{"Session", 1000}, {"ReqQry", 1000}}); });
  rig.login();
  auto ids = make_ids("w", 250);
  rig.subs->put(fg::Value(fg::Record{{fg::Value("Subscribe"), ids_value(ids)}}));
  ASSERT_TRUE(eventually([&] { return rig.api.call_count() == 2; }));
  rig.subs->put(fg::Value(fg::Record{{fg::Value("UnSubscribe"), ids_value({ids[3]})}}));
  ASSERT_TRUE(eventually([&] { return rig.api.call_count() == 3; }));
  auto tick = depth(ids[10]);
  rig.gw->OnRtnDepthMarketData(&tick);  // one of them ticks, the others stay quiet
  rig.gw->OnFrontDisconnected(4097);
  rig.login();
  ASSERT_TRUE(eventually([&] { return rig.api.call_count() == 5; }));
  auto calls = rig.api.calls_copy();
  // The unsubscription of a wanted id that never ticked reaches the front too.
  EXPECT_FALSE(calls[2].subscribe);
  EXPECT_EQ(calls[2].ids, (std::vector<std::string>{ids[3]}));
  std::vector<std::string> expect = ids;
  expect.erase(expect.begin() + 3);
  EXPECT_EQ(calls[3].ids.size(), 200u);
  EXPECT_EQ(calls[4].ids.size(), 49u);
  std::vector<std::string> again(calls[3].ids);
  again.insert(again.end(), calls[4].ids.begin(), calls[4].ids.end());
  EXPECT_EQ(again, expect);
  EXPECT_EQ(rig.ans->size(), 2u);
}

// An unsubscription taken during an outage stays after the next login: the login's
// re-subscription never undoes it. (It once raced the item on another thread; the cycles give
// that race its chances.)
TEST(MdRoad, UnsubscriptionDuringAnOutageSurvivesTheRelogin) {
  Rig rig([](fg::MdGatewayArgs& a) { a.FTDmaxsize = std::make_shared<fg::RateTable>(
      std::initializer_list<std::pair<std::string, int64_t>>{{"Session", 100000}, {"ReqQry", 100000}}); });
  rig.login();
  auto last_call_naming_x = [&](std::size_t from) -> std::optional<bool> {
    std::optional<bool> sub;
    const auto calls = rig.api.calls_copy();
    for (std::size_t i = from; i < calls.size(); ++i)
      if (std::find(calls[i].ids.begin(), calls[i].ids.end(), "x") != calls[i].ids.end()) sub = calls[i].subscribe;
    return sub;
  };
  for (int cycle = 0; cycle < 200; ++cycle) {
    SCOPED_TRACE(cycle);
    const std::size_t start = rig.api.call_count();
    rig.subs->put(fg::Value(fg::Record{{fg::Value("Subscribe"), ids_value({"x"})}}));
    ASSERT_TRUE(eventually([&] { return last_call_naming_x(start) == true; }));
    const std::size_t before = rig.api.call_count();
    rig.gw->OnFrontDisconnected(4097);
    rig.subs->put(fg::Value(fg::Record{{fg::Value("UnSubscribe"), ids_value({"x"})}}));
    std::this_thread::sleep_for(10ms);  // taken, waiting for the login
    rig.login();
    // Settled: the unsubscription was taken and nothing followed for a while. The front of the
    // new session was never asked for x, so nothing naming x needs to go out; whatever does
    // never ends subscribed.
    ASSERT_TRUE(eventually([&] {
      if (rig.gw->UnsubQuote() != std::vector<std::string>{"x"}) return false;
      const auto calls = rig.api.calls_copy();
      return Clock::now() - calls.back().at > 20ms;
    }));
    EXPECT_NE(last_call_naming_x(before), std::optional<bool>(true));
    EXPECT_TRUE(rig.gw->wanted().empty());
    EXPECT_EQ(rig.gw->UnsubQuote(), (std::vector<std::string>{"x"}));
    if (HasFailure()) break;
  }
}

// Without a subscription channel the login still asks for every wanted id again.
TEST(MdRoad, ReloginResubscribesWithoutASubscriptionChannel) {
  Rig rig([](fg::MdGatewayArgs& a) { a.Subscribequeue = nullptr; });
  rig.login();
  rig.gw->SubscribeMarketData({"a", "b"});
  rig.gw->OnFrontDisconnected(4097);
  rig.login();
  ASSERT_TRUE(eventually([&] { return rig.api.call_count() == 2; }));
  EXPECT_EQ(rig.api.calls_copy()[1].ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(rig.gw->CheckSubscribeMarketData().is_alive());
}

// ------------------------------------------------------------------ against the simulated front

namespace {

// Forwards every connection made to host:port on to the front's own port (so that a preset's
// loopback address, 127.0.0.3:33213, reaches a front that listens on 127.0.0.1).
class Forwarder {
 public:
  Forwarder(const std::string& host, int port, int target_port) : target_port_(target_port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
    if (ok_) acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~Forwarder() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : pumps_) t.join();
  }
  bool ok() const { return ok_; }

 private:
  void accept_loop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      if (stop_) {
        ::close(c);
        return;
      }
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(target_port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        ::close(c);
        continue;
      }
      pumps_.emplace_back([this, c, s] { pump(c, s); });
    }
  }
  void pump(int a, int b) {
    char buf[1 << 14];
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    while (!stop_) {
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0 || ::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
          ::close(a);
          ::close(b);
          return;
        }
      }
    }
    ::close(a);
    ::close(b);
  }

  int fd_ = -1;
  int target_port_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;
};

// Fast reconnects for the tests that drop the front.
struct ApiSettingsGuard {
  ApiSettingsGuard() : saved(ctp_api_settings()) {
    CtpApiSettings s = saved;
    s.reconnect_ms = 100;
    s.connect_timeout_ms = 500;
    ctp_set_api_settings(s);
  }
  ~ApiSettingsGuard() { ctp_set_api_settings(saved); }
  CtpApiSettings saved;
};

fgsim::SimFrontOptions front_options(int md_port = 0) {
  fgsim::SimFrontOptions o;
  o.data_file = FG_SOURCE_DIR "/data/simworld.json";
  o.tick_ms = 0;
  o.md_port = md_port;
  return o;
}

// A user of the world file (data/simworld.json).
constexpr const char* kWorldUser = "100001";

// A gateway on the real API against a front.
struct Live {
  explicit Live(const std::string& front_addr, std::function<void(fg::MdGatewayArgs&)> tweak = {}) {
    fg::MdGatewayArgs a;
    a.BrokerID = "9999";
    a.UserID = kWorldUser;  // the front knows the broker and its users (any password)
    a.Password = "pw";
    a.AuthCode = "0000000000000000";
    a.MdFrontAddr = front_addr;
    a.quote_queue = fg::owner_chan(quotes);
    a.Subscribequeue = fg::owner_chan(subs);
    a.Notify = {{"ans_queue", fg::owner_chan(ans)}};
    a.exception_queue = errors;
    a.flowfile = tmp.path().string();
    if (tweak) tweak(a);
    gw = fg::MdGateway::create(std::move(a));
  }
  ~Live() { gw.reset(); }
  std::string log_text() const {
    return slurp(fg::daily_log_path(gw->logfile(), "", fg::log_now()));
  }
  // The next quote of `id` on the quote channel (others are skipped), or None.
  fg::Value next_quote(const std::string& id, std::chrono::milliseconds limit = 20000ms) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      auto v = quotes->try_get_for(end - Clock::now());
      if (v && v->as_map().at(fg::Value("InstrumentID")) == fg::Value(id)) return *v;
    }
    return fg::Value();
  }

  TempDir tmp;
  std::shared_ptr<fg::ThreadChan> quotes = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> subs = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> ans = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> errors = std::make_shared<fg::ThreadChan>();
  std::unique_ptr<fg::MdGateway> gw;
};

void subscribe(Live& g, const std::vector<std::string>& ids, bool sub = true) {
  g.subs->put(fg::Value(fg::Record{{fg::Value(sub ? "Subscribe" : "UnSubscribe"), ids_value(ids)}}));
}

// Seconds of a log line's "YYYY-MM-DD HH:MM:SS.ffffff" stamp within its day.
double stamp_seconds(const std::string& line) {
  int h = 0, m = 0;
  double s = 0;
  std::sscanf(line.c_str() + 11, "%d:%d:%lf", &h, &m, &s);
  return h * 3600 + m * 60 + s;
}

std::vector<std::string> lines_with(const std::string& text, const std::string& what) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(what) != std::string::npos) out.push_back(line);
  return out;
}

}  // namespace

// A preset label: its market-data front list is probed (127.0.0.3:33213, served here), the
// log folder holds the label, the flow folder and the login the preset's broker id. Before the
// address is served, the probe's failure is printed and thrown. (One test, as both halves need
// the one fixed address.)
TEST(MdLive, PresetLabelProbesItsFrontAndSignalsReady) {
  const fg::BrokerPreset* preset = nullptr;
  for (const auto& b : fg::presets().brokers)
    if (b.md_fronts.size() == 1) preset = &b;
  ASSERT_NE(preset, nullptr);
  ASSERT_EQ(preset->md_fronts[0], "tcp://127.0.0.3:33213");
  {
    TempDir tmp;
    fg::MdGatewayArgs a;
    a.BrokerID = preset->label;
    a.UserID = "u1";
    a.flowfile = tmp.path().string();
    testing::internal::CaptureStdout();
    EXPECT_THROW(fg::MdGateway::create(std::move(a)), fg::NoFrontReachable);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "行情地址连接失败: 所有前置地址均无法连接，请检查网络或地址有效性。\n");
  }
  fgsim::SimWorld world = fgsim::load_world_file(FG_SOURCE_DIR "/data/simworld.json");
  world.broker_id = preset->broker_id;  // the front of the preset's broker
  fgsim::SimFront front(std::move(world), front_options());
  front.start();
  Forwarder fwd("127.0.0.3", 33213, front.md_port());
  ASSERT_TRUE(fwd.ok()) << "127.0.0.3:33213 is taken by another process";
  testing::internal::CaptureStdout();
  std::string out;
  {
    Live g("", [&](fg::MdGatewayArgs& a) {
      a.BrokerID = preset->label;
      a.AuthCode = "";
      a.s = "day";
    });
    EXPECT_EQ(g.ans->try_get_for(20s), std::optional<fg::Value>(fg::Value(true)));
    EXPECT_EQ(g.gw->MdFrontAddr(), "tcp://127.0.0.3:33213");
    EXPECT_EQ(g.gw->BrokerID(), preset->broker_id);
    const char sep = fs::path::preferred_separator;
    const std::string root = g.tmp.path().string();
    EXPECT_EQ(g.gw->logfile(),
              root + sep + "logs" + sep + preset->label + sep + kWorldUser + sep + "Md" + sep + "day");
    EXPECT_EQ(g.gw->flowTrader(), root + sep + "flows" + sep + preset->broker_id + sep + kWorldUser +
                                      sep + "FlowMd" + sep + "day");
    EXPECT_TRUE(fs::is_directory(g.gw->logfile()));
    EXPECT_TRUE(fs::is_directory(g.gw->flowTrader()));
    EXPECT_EQ(g.gw->TradingDay(), front.world().trading_day);
    EXPECT_EQ(count_of(g.log_text(), " -请求登录行情账户:发送成功\n"), 1u);
    EXPECT_EQ(count_of(g.log_text(), " -行情登录成功\n"), 1u);
    g.gw->close();
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(std::string("行情API版本:") + CThostFtdcMdApi::GetApiVersion() + "\n\n"),
              std::string::npos);
    EXPECT_NEAR(handshake_ms(out, " ms\n\n"), g.gw->lat(), 0.00051);  // rounded to 3 decimals
    EXPECT_EQ(out.find("请求登录行情账户"), std::string::npos);  // sent fine: not printed
  }
}

TEST(MdLive, FourHundredFiftyIdsReachTheFrontAsThreeRequestsOnePerSlot) {
  fgsim::SimFront front(front_options());
  front.start();
  Live g(front.md_address());
  ASSERT_TRUE(g.ans->try_get_for(20s).has_value());
  auto ids = make_ids("zz", 450);
  subscribe(g, ids);
  ASSERT_TRUE(eventually([&] { return front.received("SubscribeMarketData") == 3; }));
  ASSERT_TRUE(eventually([&] { return lines_with(g.log_text(), " -订阅行情:发送成功").size() == 3; }));
  auto lines = lines_with(g.log_text(), " -订阅行情:发送成功");
  size_t k = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    size_t n = std::min<size_t>(200, ids.size() - k);
    std::vector<std::string> batch(ids.begin() + k, ids.begin() + k + n);
    k += n;
    EXPECT_NE(lines[i].find("{'InstrumentIDList': " + fg::repr(ids_value(batch)) +
                            ", 'reqfunc': 'ReqQry', 'product': ''}"),
              std::string::npos)
        << "batch " << i;
    if (i) EXPECT_GE(stamp_seconds(lines[i]) - stamp_seconds(lines[i - 1]), 0.999) << "batch " << i;
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(front.received("SubscribeMarketData"), 3);
}

// Repeats are dropped, untraded prices blanked, unsubscribed ids stop, on the real road.
TEST(MdLive, TicksThroughTheFront) {
  fgsim::SimFront front(front_options());
  front.start();
  Live g(front.md_address());
  ASSERT_TRUE(g.ans->try_get_for(20s).has_value());
  subscribe(g, {"rb2705", "au2706"});
  ASSERT_FALSE(g.next_quote("rb2705").is_none());  // the current quote, at subscription
  ASSERT_FALSE(g.next_quote("au2706").is_none());

  auto base = front.quote("rb2705");
  auto full = depth("rb2705", 3400);  // inside the day's limits, 3102 to 3498
  std::memcpy(full.ExchangeID, base.ExchangeID, sizeof full.ExchangeID);
  std::memcpy(full.TradingDay, base.TradingDay, sizeof full.TradingDay);  // not older than the front's
  front.push_depth(full);
  fg::Value first = g.next_quote("rb2705");
  ASSERT_FALSE(first.is_none());
  EXPECT_EQ(first.as_map().at(fg::Value("LastPrice")), fg::Value(3400.0));

  ctp_set_text(full.UpdateTime, "09:30:05");  // outside the 22 change fields: dropped
  front.push_depth(full);
  auto zero = full;
  zero.Volume = 0;
  zero.BidVolume3 = 0;
  front.push_depth(zero);
  fg::Value blanked = g.next_quote("rb2705");
  ASSERT_FALSE(blanked.is_none());
  const fg::Record& q = blanked.as_map();
  EXPECT_EQ(q.at(fg::Value("UpdateTime")), fg::Value("09:30:05"));  // the repeat never came
  for (const char* key : {"LastPrice", "AveragePrice", "OpenPrice", "ClosePrice", "HighestPrice",
                          "LowestPrice", "Turnover", "BidPrice3"})
    EXPECT_TRUE(is_nan(q.at(fg::Value(key)))) << key;
  EXPECT_EQ(q.at(fg::Value("Volume")), fg::Value(0));
  EXPECT_EQ(q.at(fg::Value("AskPrice3")), fg::Value(3403.0));

  subscribe(g, {"rb2705"}, false);
  ASSERT_TRUE(eventually([&] { return front.received("UnSubscribeMarketData") == 1; }));
  ASSERT_TRUE(eventually([&] { return !g.gw->has_quote("rb2705"); }));
  auto later = full;
  later.LastPrice = 3600;
  front.push_depth(later);  // the front no longer sends it, and the gateway would drop it
  auto other = front.quote("au2706");
  other.LastPrice += 1;
  front.push_depth(other);
  fg::Value next = g.quotes->try_get_for(20s).value_or(fg::Value());
  ASSERT_TRUE(next.is_map());
  EXPECT_EQ(next.as_map().at(fg::Value("InstrumentID")), fg::Value("au2706"));
  EXPECT_EQ(g.gw->UnsubQuote(), (std::vector<std::string>{"rb2705"}));
}

// Killed and restarted: one disconnect line, a second ready signal, and every subscribed
// instrument ticks again, the one whose subscription never took effect before included.
TEST(MdLive, FrontRestartResubscribesEverythingWanted) {
  ApiSettingsGuard fast;
  fgsim::SimFront front(front_options());
  front.start();
  Live g(front.md_address());
  ASSERT_TRUE(g.ans->try_get_for(20s).has_value());
  subscribe(g, {"rb2705", "au2706"});
  ASSERT_FALSE(g.next_quote("rb2705").is_none());
  ASSERT_FALSE(g.next_quote("au2706").is_none());
  // The front swallows the next subscription: sc2703 stays quiet.
  fgsim::Script never;
  never.mode = fgsim::AnswerMode::Never;
  never.count = 1;
  front.script("SubscribeMarketData", never);
  subscribe(g, {"sc2703"});
  ASSERT_TRUE(eventually([&] { return front.received("SubscribeMarketData") == 2; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(g.gw->has_quote("sc2703"));

  front.stop();
  ASSERT_TRUE(eventually([&] { return g.gw->Disconnected(); }));
  front.clear_scripts();
  front.start();
  ASSERT_EQ(g.ans->try_get_for(20s), std::optional<fg::Value>(fg::Value(true)));
  ASSERT_TRUE(eventually([&] { return front.received("SubscribeMarketData") == 3; }));
  ASSERT_FALSE(g.next_quote("sc2703").is_none());  // subscribed now: its current quote came
  front.tick();
  std::set<std::string> seen;
  ASSERT_TRUE(eventually([&] {
    while (auto v = g.quotes->try_get_for(0ns)) seen.insert(v->as_map().at(fg::Value("InstrumentID")).as_str());
    return seen.size() == 3;
  }));
  std::string log = g.log_text();
  EXPECT_EQ(count_of(log, " -行情连接失败,错误原因:4097-网络读失败\n"), 1u);
  EXPECT_EQ(count_of(log, " -行情连接失败,错误原因:"), 1u);
  EXPECT_EQ(count_of(log, " -行情登录成功\n"), 2u);
  EXPECT_EQ(count_of(log, " -订阅行情:发送成功,参数:{'InstrumentIDList': ['rb2705', 'au2706', "
                          "'sc2703'], 'reqfunc': 'ReqQry', 'product': ''}\n"),
            1u);
  EXPECT_TRUE(g.errors->empty());
}

// A subscription the front swallows (no answer, no quote) is asked for again by the owner's next
// request naming it, in the same session: the quote then comes. Once the id quotes, naming it
// again sends nothing.
TEST(MdLive, ASwallowedSubscriptionIsAskedForAgainByTheNextRequest) {
  ApiSettingsGuard fast;
  fgsim::SimFront front(front_options());
  front.start();
  Live g(front.md_address(), [](fg::MdGatewayArgs& a) {
    a.FTDmaxsize = std::make_shared<fg::RateTable>(
        std::initializer_list<std::pair<std::string, int64_t>>{{"Session", 1000}, {"ReqQry", 1000}});
  });
  ASSERT_TRUE(g.ans->try_get_for(20s).has_value());
  fgsim::Script never;
  never.mode = fgsim::AnswerMode::Never;
  never.count = 1;
  front.script("SubscribeMarketData", never);
  subscribe(g, {"sc2703"});
  ASSERT_TRUE(eventually([&] { return front.received("SubscribeMarketData") == 1; }));
  EXPECT_TRUE(g.next_quote("sc2703", 300ms).is_none());
  subscribe(g, {"sc2703"});
  ASSERT_FALSE(g.next_quote("sc2703").is_none());  // asked again, no login between
  EXPECT_EQ(front.received("SubscribeMarketData"), 2);
  subscribe(g, {"sc2703", "rb2705"});
  ASSERT_FALSE(g.next_quote("rb2705").is_none());
  // The quote can overtake the log line of the send that asked for it.
  const std::string rb = " -订阅行情:发送成功,参数:{'InstrumentIDList': ['rb2705'], ";
  ASSERT_TRUE(eventually([&] { return count_of(g.log_text(), rb) >= 1u; }));
  const std::string log = g.log_text();
  EXPECT_EQ(count_of(log, " -订阅行情:发送成功,参数:{'InstrumentIDList': ['sc2703'], "), 2u);
  EXPECT_EQ(count_of(log, rb), 1u);
  EXPECT_EQ(count_of(log, " -行情登录成功\n"), 1u);
  EXPECT_TRUE(g.errors->empty());
}

// A market-data front of the test's own that answers the login and then reads nothing more,
// though it keeps sending heartbeats (so the link never finds it silent).
class FrontThatStopsReading {
 public:
  FrontThatStopsReading() {
    int small = 4096;
    ::setsockopt(listener_.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    acceptor_ = std::thread([this] {
      while (!done_) {
        pollfd p{listener_.fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept(listener_.fd, nullptr, nullptr);
        if (fd < 0) continue;
        std::lock_guard lk(mu_);
        fds_.push_back(fd);
        conns_.emplace_back([this, fd] { serve(fd); });
      }
    });
  }
  ~FrontThatStopsReading() {
    done_ = true;
    acceptor_.join();
    std::lock_guard lk(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : conns_) t.join();
    for (int fd : fds_) ::close(fd);  // with the API's bytes unread: a reset
  }
  std::string address() const { return listener_.address(); }

 private:
  void serve(int fd) {
    fgwire::FrameReader reader(fgwire::Sender::Api);
    char buf[4096];
    bool answered = false;
    while (!done_ && !answered) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;  // the probe's connection
      reader.feed(buf, static_cast<std::size_t>(n));
      fgwire::Frame f;
      while (!answered && reader.next(f) == 1) {
        if (f.type != fgwire::Msg::MdReqUserLogin) continue;
        CThostFtdcRspUserLoginField r{};
        ctp_set_text(r.TradingDay, "20240301");
        CThostFtdcRspInfoField ok{};
        std::string out;
        fgwire::encode(out, fgwire::Msg::MdOnRspUserLogin, f.request_id, true, &ok, &r, sizeof r);
        ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        answered = true;
      }
    }
    std::string hb;
    fgwire::encode(hb, fgwire::Msg::Heartbeat, 0, true, nullptr, nullptr, 0);
    while (!done_) {
      ::send(fd, hb.data(), hb.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(100ms);
    }
  }

  Listener listener_;
  std::atomic<bool> done_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
};

// close() returns at once although a direct subscription waits on a front that stopped
// reading, and that call lets go as well.
TEST(MdLive, CloseDoesNotWaitForAFrontThatStoppedReading) {
  ApiSettingsGuard guard;
  CtpApiSettings st = ctp_api_settings();
  st.heartbeat_ms = 100;
  st.heartbeat_timeout_ms = 30000;  // the send's own deadline is far off
  ctp_set_api_settings(st);
  FrontThatStopsReading front;
  Live g(front.address());
  ASSERT_EQ(g.ans->try_get_for(20s), std::optional<fg::Value>(fg::Value(true)));
  const auto ids = make_ids("m", 400000);  // far more than the socket buffers hold
  auto call = std::async(std::launch::async, [&] { return g.gw->SubscribeMarketData(ids); });
  EXPECT_EQ(call.wait_for(500ms), std::future_status::timeout);  // it waits on the front
  auto closing = std::async(std::launch::async, [&] { g.gw->close(); });
  EXPECT_EQ(closing.wait_for(2s), std::future_status::ready);
  // The call lets go long before its send's own deadline (30 s); the margin is for the copying
  // and logging of 400 000 ids on a slow (sanitized) build.
  EXPECT_EQ(call.wait_for(15s), std::future_status::ready);
  EXPECT_FALSE(g.gw->holds_secrets());
}

// No front within the (shortened) connect time-out: the line, then a normal login once the
// front appears on the address.
TEST(MdLive, WatchdogThenLateFront) {
  SettingsGuard guard;
  ApiSettingsGuard fast;
  fg::runtime_settings().set(fg::RuntimeSettings::ConnectTimeout, 0.3);
  // The port answers the probe, then stays held (bound, not listening) until the front opens on
  // it: a front of another test never takes it meanwhile.
  fgtest::HeldPort held;
  ASSERT_TRUE(held.listen());
  const std::string addr = held.address();
  const int port = held.port;
  Live g(addr, [&](fg::MdGatewayArgs& a) {
    a.api_factory = [&](const std::string& flow, bool udp, bool mc, std::optional<bool> prod) {
      held.stop_listening();  // after the probe, before the API connects
      return CThostFtdcMdApi::CreateFtdcMdApi(flow.c_str(), udp, mc, prod.value_or(true));
    };
  });
  auto report = g.errors->try_get_for(20s);
  ASSERT_TRUE(report.has_value());
  EXPECT_NE(report->as_str().find(" -行情连接超时,请检查网络\n"), std::string::npos);
  EXPECT_FALSE(g.gw->is_login());
  fgsim::SimFront front(front_options(port));
  held.release();
  front.start();
  ASSERT_EQ(g.ans->try_get_for(20s), std::optional<fg::Value>(fg::Value(true)));
  std::string log = g.log_text();
  const size_t timeout_at = log.find(" -行情连接超时,请检查网络\n");
  const size_t login_at = log.find(" -请求登录行情账户:发送成功\n");
  EXPECT_EQ(count_of(log, " -行情连接超时,请检查网络\n"), 1u);
  ASSERT_NE(login_at, std::string::npos);
  EXPECT_LT(timeout_at, login_at);
  EXPECT_EQ(count_of(log, " -行情登录成功\n"), 1u);
}
