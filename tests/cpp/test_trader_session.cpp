// The trader session: construction, the request builder, both send roads and the rate gate, the
// operation dispatcher and reply routing, the callbacks, front events, the watchdog and the
// shutdown. Tables run on the in-process trading API; the road's failure cases also run against
// the simulated front on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.hpp"
#include "core/table.hpp"
#include "core/textforms.hpp"
#include "frame/daily_log.hpp"
#include "frame/presets.hpp"
#include "platform/channels/owner_chan.hpp"
#include "platform/ctp/ctp_settings.hpp"
#include "platform/simfront/sim_front.hpp"
#include "trader/responses/callbacks.hpp"
#include "inproc_trader_api.hpp"
#include "trader/orders/order_rules.hpp"
#include "trader/responses/answer_branches.hpp"
#include "trader/session/capped_text.hpp"
#include "trader/session/console_writer.hpp"
#include "trader/session/trader_gateway.hpp"

#include "sim_front_support.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fg::List;
using fg::Record;
using fg::Value;

namespace {

const bool kSettingsPath = [] {
  fg::set_default_settings_path(FG_SOURCE_DIR "/python/stratafold/settings.json");
  return true;
}();

using fgtest::count_of;
using fgtest::eventually;
using fgtest::slurp;
using fgtest::TempDir;

using fgtest::Listener;

// Standard output of a stretch of a test; released even when the test fails half-way.
class StdoutCapture {
 public:
  StdoutCapture() { testing::internal::CaptureStdout(); }
  ~StdoutCapture() {
    if (active_) testing::internal::GetCapturedStdout();
  }
  std::string take() {
    active_ = false;
    return testing::internal::GetCapturedStdout();
  }

 private:
  bool active_ = true;
};

struct SettingsGuard {
  ~SettingsGuard() { fg::runtime_settings().reset(); }
};

std::optional<Value> take(const std::shared_ptr<fg::ThreadChan>& ch, std::chrono::milliseconds t = 10000ms) {
  return ch->try_get_for(t);
}

// The default table with room for queries, so that a rig's login and initialisation go quickly.
std::shared_ptr<fg::RateTable> quick_table() {
  return std::make_shared<fg::RateTable>(std::initializer_list<std::pair<std::string, int64_t>>{
      {"Session", 100}, {"ReqQry", 100}, {"OrderInsert", 6}, {"OrderAction", 6}, {"order_exe", 10},
      {"ex_order_exe", 10}});
}

// Limits no test reaches; the fake front reports the same, so the login keeps them high.
std::shared_ptr<fg::RateTable> fast_table() {
  return std::make_shared<fg::RateTable>(std::initializer_list<std::pair<std::string, int64_t>>{
      {"Session", 1000000}, {"ReqQry", 1000000}, {"OrderInsert", 1000000}, {"OrderAction", 1000000},
      {"order_exe", 1000000}, {"ex_order_exe", 1000000}});
}

Record order_request(std::string memo = "m1") {
  return Record{{"InstrumentID", "rb2601"}, {"ExchangeID", "SHFE"}, {"Direction", "Buy"},
                {"Offset", "Open"},        {"HedgeFlag", "1"},     {"Volume", 2},
                {"LimitPrice", 3500.0},    {"advanced", Value()},  {"OrderMemo", Value(memo)}};
}

// ------------------------------------------------------------------ the rig

struct RigOptions {
  static RigOptions fast() {
    RigOptions o;
    o.table = fast_table();
    o.api.qry_freq = 1000001;
    o.api.ftd_pkg_freq = 1000001;
    return o;
  }
  RigOptions() {
    api.qry_freq = 101;
    api.ftd_pkg_freq = 101;
  }
  bool quote_channel = false;
  bool subscribe_channel = true;
  bool qv_channel = true;
  std::vector<std::string> notify = {"ans_queue", "rtn_queue", "quote_queue"};
  std::shared_ptr<fg::RateTable> table = quick_table();  // null: the trader's default
  fg::InprocTraderApi::Options api;
  std::function<void(fg::TraderGatewayArgs&)> tweak;
};

struct Rig {
  explicit Rig(RigOptions o = {}) : api(o.api) {
    fg::TraderGatewayArgs a;
    a.BrokerID = "9999";
    a.UserID = "100001";
    a.Password = "pw-Secret-1";
    a.AuthCode = "AUTH-Secret-9";
    a.TradeFrontAddr = listener.address();
    a.s = "acct1";
    a.flowfile = tmp.path().string();
    a.FTDmaxsize = o.table;
    a.Reqqueue = fg::owner_chan(req);
    for (const auto& name : o.notify) {
      auto ch = name == "ans_queue" ? ans : name == "rtn_queue" ? rtn : quotes;
      a.Notify.emplace_back(name, fg::owner_chan(ch));
    }
    if (o.subscribe_channel) a.Subscribequeue = fg::owner_chan(sub);
    if (o.quote_channel) a.quote_queue = fg::owner_chan(quote_in);
    if (o.qv_channel) a.QVexception_queue = fg::owner_chan(qv);
    a.policy.api_factory = [this](const std::string& flow, std::optional<bool> production) -> CThostFtdcTraderApi* {
      flow_path = flow;
      production_mode = production;
      return &api;
    };
    a.policy.exit_process = [this](int code) {
      exit_code = code;
      ++exits;
    };
    if (o.tweak) o.tweak(a);
    t = fg::TraderGateway::create(std::move(a));
  }
  ~Rig() { t.reset(); }

  // The ready signal of the (next) initialisation; what the initialisation pushed and asked
  // for on the way (positions, account, subscriptions) is taken off the owner's channels.
  bool ready() {
    auto v = take(ans, 60000ms);
    settle();
    return v && *v == Value(true);
  }
  void settle() {
    for (auto* ch : {rtn.get(), quotes.get(), sub.get()})
      while (ch->try_get_for(0ms)) {
      }
  }
  std::string log_text() const { return slurp(fg::daily_log_path(t->logfile_, "", fg::log_now())); }

  TempDir tmp;
  Listener listener;
  fg::InprocTraderApi api;
  std::string flow_path;
  std::optional<bool> production_mode;
  std::atomic<int> exits{0};
  std::atomic<int> exit_code{0};
  std::shared_ptr<fg::ThreadChan> req = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> ans = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> rtn = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> quotes = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> sub = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> qv = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> quote_in = std::make_shared<fg::ThreadChan>();
  std::unique_ptr<fg::TraderGateway> t;
};

// ------------------------------------------------------------------ construction

TEST(TraderConstruction, FoldersThreadsAndTheFirstRequests) {
  for (bool quote : {false, true}) {
    RigOptions o;
    o.quote_channel = quote;
    Rig r(o);
    ASSERT_TRUE(r.ready());
    auto& t = *r.t;
    const fs::path root = r.tmp.path();
    EXPECT_EQ(fs::path(t.logfile_), root / "logs" / "9999" / "100001" / "acct1");
    EXPECT_EQ(fs::path(t.flowTrader_), root / "flows" / "9999" / "100001" / "FlowTrader" / "acct1");
    EXPECT_TRUE(fs::is_directory(t.logfile_));
    EXPECT_TRUE(fs::is_directory(t.flowTrader_));
    EXPECT_EQ(r.flow_path, t.flowTrader_);
    EXPECT_EQ(r.production_mode, std::optional<bool>(true));

    // Six listed workers, seven with a quote engine; the two send threads by their names.
    auto listed = t.threads();
    EXPECT_EQ(listed.size(), quote ? 7u : 6u);
    for (auto* w : listed) EXPECT_TRUE(w->is_alive()) << w->name();
    EXPECT_EQ(t.sendreqqry_->name().rfind("TD_whilereq-", 0), 0u) << t.sendreqqry_->name();
    EXPECT_EQ(t.sendreqqry_order_->name().rfind("TD_whilereq_order-", 0), 0u);
    EXPECT_EQ(listed.front(), t.sendreqqry_.get());
    EXPECT_EQ(listed.back(), t.savedata_.get());
    EXPECT_EQ(t.newquote_ != nullptr, quote);
    EXPECT_TRUE(t.init_queue_ && t.exception_ && t.sendreqqry_order_);

    // Authentication went out on connect as request 1, login as 2; both carry our credentials.
    auto auth = r.api.calls_of("ReqAuthenticate");
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0].n, 1);
    EXPECT_EQ(auth[0].field.at(Value("AppID")), Value("FLNY_axjnb_4.2"));
    EXPECT_EQ(auth[0].field.at(Value("AuthCode")), Value("AUTH-Secret-9"));
    EXPECT_EQ(auth[0].field.at(Value("BrokerID")), Value("9999"));
    auto login = r.api.calls_of("ReqUserLogin");
    ASSERT_EQ(login.size(), 1u);
    EXPECT_EQ(login[0].n, 2);
    EXPECT_EQ(login[0].field.at(Value("Password")), Value("pw-Secret-1"));
    EXPECT_EQ(t.ReqID_numbers().front(), 1);
    EXPECT_EQ(t.ReqID(1)->get("reqfuncname"), Value("ReqAuthenticate"));
    EXPECT_EQ(t.ReqID(1)->get("FrontID"), Value("roruz"));

    // The login answer's session.
    EXPECT_TRUE(t.is_login_.load());
    EXPECT_EQ(t.FrontID(), Value(1));
    EXPECT_EQ(t.SessionID(), Value(1234567));
    EXPECT_EQ(t.TradingDay(), "20261214");
    EXPECT_EQ(t.OrderRef_.load(), 10);

    // Secrets never reach the log, nor a request record.
    const std::string log = r.log_text();
    EXPECT_EQ(log.find("pw-Secret-1"), std::string::npos);
    EXPECT_EQ(log.find("AUTH-Secret-9"), std::string::npos);
    EXPECT_NE(log.find(" --交易地址连接成功,网络完成3次握手最低延时: "), std::string::npos);
    EXPECT_NE(log.find(" ms,等待身份认证\n"), std::string::npos);
    for (auto n : t.ReqID_numbers())
      EXPECT_EQ(fg::repr(Value(t.ReqID(n)->snapshot())).find("Secret"), std::string::npos);
  }
}

TEST(TraderConstruction, PresetLabelResolvesBrokerAndAuthCode) {
  const fg::Presets& p = fg::presets();
  const fg::BrokerPreset* preset = nullptr;
  for (const auto& b : p.brokers)
    if (b.label.find("_仿真") != std::string::npos) preset = &b;
  ASSERT_NE(preset, nullptr);
  RigOptions o;
  o.tweak = [&](fg::TraderGatewayArgs& a) {
    a.BrokerID = preset->label;
    a.AuthCode = "";
    a.AppID = "my_app_1";
  };
  Rig r(o);
  ASSERT_TRUE(r.ready());
  EXPECT_EQ(r.t->BrokerID_, preset->broker_id);
  EXPECT_EQ(r.t->AuthCode(), preset->auth_code);
  EXPECT_EQ(r.t->AppID_, "my_app_1");
  EXPECT_EQ(fs::path(r.t->logfile_), r.tmp.path() / "logs" / preset->label / "100001" / "acct1");
  EXPECT_EQ(fs::path(r.t->flowTrader_),
            r.tmp.path() / "flows" / preset->broker_id / "100001" / "FlowTrader" / "acct1");
  auto auth = r.api.calls_of("ReqAuthenticate");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].field.at(Value("BrokerID")), Value(preset->broker_id));
}

TEST(TraderConstruction, RefusedArguments) {
  struct Case {
    const char* what;
    std::function<void(fg::TraderGatewayArgs&)> tweak;
    bool key_error;
  };
  const Case cases[] = {
      {"UserID with a separator", [](auto& a) { a.UserID = "../x"; }, false},
      {"s that is ..", [](auto& a) { a.s = ".."; }, false},
      {"BrokerID with a backslash", [](auto& a) { a.BrokerID = "99\\99"; }, false},
      {"password too long", [](auto& a) { a.Password = std::string(60, 'P') + "pw-Secret-1"; }, false},
      {"no AuthCode and no preset", [](auto& a) { a.AuthCode = ""; }, true},
      {"no front and no preset", [](auto& a) { a.TradeFrontAddr = ""; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RigOptions o;
    o.tweak = c.tweak;
    try {
      Rig r(o);
      ADD_FAILURE() << "accepted";
    } catch (const fg::KeyError& e) {
      EXPECT_TRUE(c.key_error) << e.what();
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(c.key_error) << e.what();
      EXPECT_EQ(std::string(e.what()).find("pw-Secret-1"), std::string::npos);
    }
  }
}

// ------------------------------------------------------------------ request builder

TEST(TraderRequests, KindsFillTheirFields) {
  RigOptions o = RigOptions::fast();
  Rig r(o);
  ASSERT_TRUE(r.ready());
  auto& t = *r.t;
  {
    std::lock_guard lk(t.data_lock());
    t.instrument_book().instruments.set(Value("rb2601"), Value(Record{{"ProductClass", "1"}}));
    t.instrument_book().instruments.set(Value("cu2601"), Value(Record{{"ProductClass", "1"}, {"LongMarginRatioByMoney", 0}}));
  }
  struct Case {
    std::string kind;
    Record kw;
    Record expect;  // members of the sent field
    std::vector<std::string> unset;  // members left empty
  };
  const std::vector<Case> cases = {
      {"ReqQryTradingAccount", {}, {{"BrokerID", "9999"}, {"InvestorID", "100001"}}, {}},
      {"ReqQryInvestorPosition", {{"InstrumentID", ""}}, {{"InvestorID", "100001"}}, {"InstrumentID"}},
      {"ReqQryInvestorPositionDetail", {{"InstrumentID", "rb2601"}}, {{"InstrumentID", "rb2601"}}, {}},
      {"ReqQryTrade", {{"InstrumentID", ""}, {"TradeID", "T1"}}, {{"TradeID", "T1"}}, {"InstrumentID"}},
      {"ReqQryInvestorPositionCombineDetail", {}, {{"CombInstrumentID", ""}}, {}},
      {"ReqQryClassifiedInstrument", {}, {{"TradingType", "0"}, {"ClassType", "0"}}, {"ExchangeID"}},
      {"ReqQryDepthMarketData", {{"InstrumentID", "rb2601"}}, {{"ProductClass", "1"}, {"InstrumentID", "rb2601"}}, {}},
      {"ReqQryOrder", {{"ExchangeID", "SHFE"}}, {{"ExchangeID", "SHFE"}}, {"OrderSysID"}},
      {"ReqQryInstrumentMarginRate", {{"InstrumentID", "rb2601"}}, {{"HedgeFlag", "1"}, {"InstrumentID", "rb2601"}}, {}},
      {"ReqQryBrokerTradingParams", {}, {{"CurrencyID", "CNY"}}, {}},
      {"ReqQryOptionInstrTradeCost",
       {{"InstrumentID", "m2605-C-3000"}, {"HedgeFlag", "1"}, {"InputPrice", 12.5}, {"UnderlyingPrice", 3000}},
       {{"InstrumentID", "m2605-C-3000"}, {"InputPrice", 12.5}, {"UnderlyingPrice", 3000.0}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const size_t before = r.api.count(c.kind);
    auto ref = t.sendreq(c.kind, c.kw);
    const auto n = ref->number();
    ASSERT_GT(n, 0);
    EXPECT_EQ(t.ReqID(n), ref);  // the registry holds the caller's record itself
    EXPECT_EQ(ref->get("reqfuncname"), Value(c.kind));
    EXPECT_EQ(ref->get("reqfunc"), Value("ReqQry"));
    EXPECT_EQ(ref->get("product"), Value(""));
    EXPECT_EQ(ref->get("FrontID"), Value(1));
    ASSERT_TRUE(r.api.wait_calls(c.kind, before + 1, 10000ms));
    auto call = r.api.calls_of(c.kind).back();
    EXPECT_EQ(call.n, n);
    for (const auto& [k, v] : c.expect) EXPECT_EQ(call.field.at(k), v) << fg::repr(k);
    for (const auto& k : c.unset) EXPECT_EQ(call.field.at(Value(k)), Value("")) << k;
  }

  // Numbering: one counter for every kind and road.
  const auto a = t.sendreq("ReqQryTradingAccount", Record{})->number();
  auto order = t.sendreq("ReqOrderInsert", order_request());
  const auto b = t.sendreq("ReqQryTradingAccount", Record{})->number();
  EXPECT_EQ(order->number(), a + 1);
  EXPECT_EQ(b, a + 2);

  // Nothing is queued for an unknown kind or a rate query the book already answers.
  const auto last = t.nRequestID_.load();
  auto unknown = t.sendreq("ReqNothing", Record{{"x", 1}});
  EXPECT_EQ(unknown->snapshot(), (Record{{"x", 1}, {"reqfuncname", "ReqNothing"}}));
  auto skipped = t.sendreq("ReqQryInstrumentMarginRate", Record{{"InstrumentID", "cu2601"}});
  EXPECT_EQ(skipped->snapshot(), (Record{{"InstrumentID", "cu2601"}, {"reqfuncname", "ReqQryInstrumentMarginRate"}}));
  EXPECT_EQ(skipped->number(), 0);
  EXPECT_EQ(t.wait_outcome(skipped), std::nullopt);  // not queued: nothing to wait for
  EXPECT_EQ(t.nRequestID_.load(), last);
  EXPECT_GT(t.sendreq("ReqQryInstrumentMarginRate", Record{})->number(), 0);  // all instruments

  // Failures reach the caller and number nothing.
  EXPECT_THROW(t.sendreq("ReqQryOptionInstrTradeCost", Record{}), fg::KeyError);
  EXPECT_THROW(t.sendreq("ReqQryDepthMarketData", Record{{"InstrumentID", "zz9999"}}), fg::KeyError);
  EXPECT_EQ(t.nRequestID_.load(), last + 1);
}

TEST(TraderRequests, OrdersAndCancels) {
  RigOptions o = RigOptions::fast();
  Rig r(o);
  ASSERT_TRUE(r.ready());
  auto& t = *r.t;
  struct Row {
    Value price, advanced;
    double field_price;
    char opt, tc, vc;
  };
  const Row rows[] = {
      {Value(), Value(), 0.0, THOST_FTDC_OPT_AnyPrice, THOST_FTDC_TC_IOC, THOST_FTDC_VC_CV},
      {Value(3500), Value(), 3500.0, THOST_FTDC_OPT_LimitPrice, THOST_FTDC_TC_GFD, THOST_FTDC_VC_AV},
      {Value(3500.0), Value("FAK"), 3500.0, THOST_FTDC_OPT_LimitPrice, THOST_FTDC_TC_IOC, THOST_FTDC_VC_AV},
      {Value(3500.0), Value("FOK"), 3500.0, THOST_FTDC_OPT_LimitPrice, THOST_FTDC_TC_IOC, THOST_FTDC_VC_CV},
      {Value(), Value("FOK"), 0.0, 0, 0, 0},  // no row matches: the field's defaults
  };
  std::int64_t ref_no = 10;  // the login raised the counter to MaxOrderRef
  for (const Row& row : rows) {
    Record kw = order_request("");
    kw.set(Value("LimitPrice"), row.price);
    kw.set(Value("advanced"), row.advanced);
    kw.set(Value("_signal_quote"), Value(Record{{"x", 1}}));
    auto ref = t.sendreq("ReqOrderInsert", kw);
    ++ref_no;
    const std::string oid = "1_1234567_" + std::to_string(ref_no);
    EXPECT_EQ(ref->get("order_id"), Value(oid));
    EXPECT_EQ(ref->get("OrderRef"), Value(std::to_string(ref_no)));
    EXPECT_EQ(ref->get("reqfunc"), Value("OrderInsert"));
    EXPECT_EQ(ref->get("product"), Value("rb2601"));
    EXPECT_EQ(ref->get("exchange"), Value("SHFE"));
    EXPECT_FALSE(ref->has("_signal_quote"));
    EXPECT_EQ(ref->get("OrderMemo"), Value(""));
    ASSERT_TRUE(r.api.wait_calls("ReqOrderInsert", static_cast<size_t>(ref_no - 10), 10000ms));
    const Record f = r.api.calls_of("ReqOrderInsert").back().field;
    EXPECT_EQ(f.at(Value("OrderRef")), Value(std::to_string(ref_no)));
    EXPECT_EQ(f.at(Value("OrderMemo")), Value("roruz"));
    EXPECT_EQ(f.at(Value("Direction")), Value("0"));
    EXPECT_EQ(f.at(Value("CombOffsetFlag")), Value("0"));
    EXPECT_EQ(f.at(Value("CombHedgeFlag")), Value("1"));
    EXPECT_EQ(f.at(Value("VolumeTotalOriginal")), Value(2));
    EXPECT_EQ(f.at(Value("LimitPrice")), Value(row.field_price));
    EXPECT_EQ(f.at(Value("OrderPriceType")), Value(std::string(1, row.opt)));
    EXPECT_EQ(f.at(Value("TimeCondition")), Value(std::string(1, row.tc)));
    EXPECT_EQ(f.at(Value("VolumeCondition")), Value(std::string(1, row.vc)));
    EXPECT_EQ(f.at(Value("ContingentCondition")), Value(std::string(1, THOST_FTDC_CC_Immediately)));
  }

  // MinVolume only when it is an integer above 0.
  for (const auto& [mv, expect] : std::vector<std::pair<Value, int>>{{0, 0}, {-1, 0}, {2.5, 0}, {2, 2}}) {
    Record kw = order_request();
    kw.set(Value("MinVolume"), mv);
    t.sendreq("ReqOrderInsert", kw);
    ++ref_no;
    ASSERT_TRUE(r.api.wait_calls("ReqOrderInsert", static_cast<size_t>(ref_no - 10), 10000ms));
    EXPECT_EQ(r.api.calls_of("ReqOrderInsert").back().field.at(Value("MinVolume")), Value(expect)) << fg::repr(mv);
  }

  // Words outside the maps, and a missing memo after the reference has moved.
  Record bad = order_request();
  bad.set(Value("Direction"), Value("Up"));
  EXPECT_THROW(t.sendreq("ReqOrderInsert", bad), fg::KeyError);
  Record no_memo = order_request();
  no_memo.erase(Value("OrderMemo"));
  const auto n_before = t.nRequestID_.load();
  EXPECT_THROW(t.sendreq("ReqOrderInsert", no_memo), fg::KeyError);
  EXPECT_EQ(t.nRequestID_.load(), n_before);
  auto next = t.sendreq("ReqOrderInsert", order_request());
  EXPECT_EQ(next->get("OrderRef"), Value(std::to_string(ref_no + 2)));  // two above the last one sent

  // Cancels take the order apart again.
  Record cancel{{"InstrumentID", "rb2601"}, {"ExchangeID", "SHFE"}, {"order_id", "3_99_41"},
                {"OrderSysID", "  12345"}, {"OrderMemo", ""}};
  auto c1 = t.sendreq("ReqOrderAction", cancel);
  auto c2 = t.sendreq("ReqOrderAction", cancel);
  ASSERT_TRUE(r.api.wait_calls("ReqOrderAction", 2, 10000ms));
  auto cancels = r.api.calls_of("ReqOrderAction");
  EXPECT_EQ(cancels[0].field.at(Value("FrontID")), Value(3));
  EXPECT_EQ(cancels[0].field.at(Value("SessionID")), Value(99));
  EXPECT_EQ(cancels[0].field.at(Value("OrderRef")), Value("41"));
  EXPECT_EQ(cancels[0].field.at(Value("OrderSysID")), Value("  12345"));
  EXPECT_EQ(cancels[0].field.at(Value("ActionFlag")), Value(std::string(1, THOST_FTDC_AF_Delete)));
  EXPECT_EQ(cancels[1].field.at(Value("OrderActionRef")), Value(cancels[0].field.at(Value("OrderActionRef")).as_int() + 1));
  for (const char* oid : {"3_99", "a_99_41", "1_2_3_4"}) {
    Record c = cancel;
    c.set(Value("order_id"), Value(oid));
    EXPECT_THROW(t.sendreq("ReqOrderAction", c), std::invalid_argument) << oid;
  }
}

TEST(TraderRequests, OrderRepliesCarryThePlaceholder) {
  RigOptions o = RigOptions::fast();
  Rig r(o);
  ASSERT_TRUE(r.ready());
  auto& t = *r.t;
  Record kw = order_request("memo-7");
  kw.set(Value("wait_return"), Value(true));
  kw.set(Value("MinVolume"), Value(1));
  auto ref = t.sendreq("ReqOrderInsert", kw);
  auto reply = t.wait_order_reply(ref, 10s);
  ASSERT_TRUE(reply);
  const std::string oid = "1_1234567_11";
  const Record& placed = reply->as_map().at(Value(oid)).as_map();
  std::vector<std::string> keys;
  for (const auto& [k, v] : placed) keys.push_back(k.as_str());
  EXPECT_EQ(keys, fg::placeholder_order_fields());
  EXPECT_EQ(placed.at(Value("OrderStatus")), Value("a"));
  EXPECT_EQ(placed.at(Value("StatusMsg")), Value("roruz报单已报送"));
  EXPECT_EQ(placed.at(Value("Direction")), Value("0"));
  EXPECT_EQ(placed.at(Value("CombOffsetFlag")), Value("0"));
  EXPECT_EQ(placed.at(Value("LimitPrice")), Value(3500.0));
  EXPECT_EQ(placed.at(Value("VolumeTotal")), Value(2));
  EXPECT_EQ(placed.at(Value("RequestID")), Value(ref->number()));
  EXPECT_EQ(placed.at(Value("OrderMemo")), Value("memo-7"));
  EXPECT_EQ(placed.at(Value("OrderRef")), Value("11"));
  EXPECT_EQ(placed.at(Value("FrontID")), Value(1));
  EXPECT_EQ(placed.at(Value("MinVolume")), Value(1));
  EXPECT_EQ(placed.at(Value("order_id")), Value(oid));
  {
    std::lock_guard lk(t.data_lock());
    EXPECT_EQ(t.orders().books().orders.at(Value(oid)).as_map(), placed);
  }

  // An order whose first return got to the book first: the reply carries the booked record.
  {
    std::lock_guard lk(t.data_lock());
    t.orders().books().orders.set(Value("1_1234567_12"), Value(Record{{"OrderStatus", "3"}}));
  }
  auto ref2 = t.sendreq("ReqOrderInsert", kw);
  auto reply2 = t.wait_order_reply(ref2, 10s);
  ASSERT_TRUE(reply2);
  EXPECT_EQ(*reply2, Value(Record{{"1_1234567_12", Value(Record{{"OrderStatus", "3"}})}}));

  // A cancel's reply, and a refused send's reply (the send line) with the line printed.
  Record cancel{{"InstrumentID", "rb2601"}, {"ExchangeID", "SHFE"}, {"order_id", oid},
                {"OrderSysID", "1"}, {"OrderMemo", ""}, {"wait_return", true}};
  EXPECT_EQ(t.wait_order_reply(t.sendreq("ReqOrderAction", cancel), 10s),
            Value(Record{{oid, "roruz撤单已报送"}}));
  r.api.refuse("ReqOrderInsert", -3, 1);
  auto refused = t.wait_order_reply(t.sendreq("ReqOrderInsert", kw), 10s);
  ASSERT_TRUE(refused && refused->is_str());
  EXPECT_NE(refused->as_str().find(" -报单:表示每秒发送请求数超过许可数,nRequestID:"), std::string::npos);
}

// ------------------------------------------------------------------ the rate gate

TEST(TraderGate, OrderBurstAndQueryRateAfterLogin) {
  RigOptions o;
  o.api.qry_freq = 4;      // the front's limits: ReqQry becomes 3 per second
  o.api.ftd_pkg_freq = 30;  // Session 29: the order categories limit
  Rig r(o);
  ASSERT_TRUE(r.ready());
  auto& t = *r.t;
  EXPECT_EQ(t.FTDmaxsize_->get("ReqQry"), 3);
  EXPECT_EQ(t.FTDmaxsize_->get("Session"), 29);

  // 20 orders at once go out at no more than 6 in any second.
  for (int i = 0; i < 20; ++i) t.sendreq("ReqOrderInsert", order_request());
  ASSERT_TRUE(r.api.wait_calls("ReqOrderInsert", 20, 30000ms));
  auto orders = r.api.calls_of("ReqOrderInsert");
  for (size_t i = 6; i < orders.size(); ++i)
    EXPECT_GE(orders[i].at - orders[i - 6].at, 990ms) << "order " << i;

  // Queries: 3 in any second, and faster than the default 1 per second.
  for (int i = 0; i < 9; ++i) t.sendreq("ReqQryTradingAccount", Record{{"no_back", true}});
  ASSERT_TRUE(r.api.wait_calls("ReqQryTradingAccount", 9, 30000ms));
  auto qs = r.api.calls_of("ReqQryTradingAccount");
  bool faster_than_one = false;
  for (size_t i = 3; i < qs.size(); ++i) EXPECT_GE(qs[i].at - qs[i - 3].at, 990ms) << "query " << i;
  for (size_t i = 1; i < qs.size(); ++i) faster_than_one |= qs[i].at - qs[i - 1].at < 900ms;
  EXPECT_TRUE(faster_than_one);
}

TEST(TraderGate, EachTraderHasItsOwnDefaultTable) {
  RigOptions o;
  o.table = nullptr;
  o.api.ftd_pkg_freq = 6;
  o.api.qry_freq = 2;
  Rig a(o), b(o);
  ASSERT_TRUE(a.ready());
  ASSERT_TRUE(b.ready());
  EXPECT_NE(a.t->FTDmaxsize_, b.t->FTDmaxsize_);
  a.t->FTDmaxsize_->set("OrderInsert", 1);
  EXPECT_EQ(b.t->FTDmaxsize_->get("OrderInsert"), 6);
  EXPECT_EQ(b.t->FTDmaxsize_->items(),
            (std::vector<std::pair<std::string, int64_t>>{{"Session", 5}, {"ReqQry", 1}, {"OrderInsert", 6},
                                                          {"OrderAction", 6}, {"order_exe", 10},
                                                          {"ex_order_exe", 10}}));
}

// ------------------------------------------------------------------ the order road

// Each native order and cancel call in call order: its request number and the thread that made
// it. hold_next() keeps the next call made on another thread inside the native API until
// release(), as a send in progress (a call on the asking thread itself is never held, so a
// fault that sends there fails the test instead of hanging it).
class OrderCalls {
 public:
  struct Call {
    int n;
    std::string order_ref;  // of an order insert
    std::thread::id thread;
  };
  explicit OrderCalls(fg::InprocTraderApi& api) {
    api.on_order_insert = [this](const CThostFtdcInputOrderField& f, int n) { enter(n, std::string(ctp_text(f.OrderRef))); };
    api.on_order_action = [this](const CThostFtdcInputOrderActionField&, int n) { enter(n, ""); };
  }
  void hold_next() {
    std::lock_guard lk(mu_);
    hold_next_ = true;
    asker_ = std::this_thread::get_id();
  }
  void release() {
    {
      std::lock_guard lk(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  bool wait_count(std::size_t k) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return calls_.size() >= k; });
  }
  std::vector<Call> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  void enter(int n, std::string order_ref) {
    std::unique_lock lk(mu_);
    calls_.push_back({n, std::move(order_ref), std::this_thread::get_id()});
    if (hold_next_ && std::this_thread::get_id() != asker_) {
      hold_next_ = false;
      held_ = true;
    }
    cv_.notify_all();
    cv_.wait(lk, [&] { return !held_; });
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  bool hold_next_ = false, held_ = false;
  std::thread::id asker_;
};

Record waited_order(std::string memo) {
  Record kw = order_request(std::move(memo));
  kw.set(Value("wait_return"), Value(true));
  return kw;
}

// A burst from one thread while the gate closes after five orders and opens again: the native
// calls keep the numbering order whichever thread makes them, each request gets its one reply,
// and the gate lets through no more than its limit. With inline sends on, an order reaching an
// idle road goes out on the thread that made it and the others through the send thread; off,
// every order goes through the send thread.
TEST(TraderOrderRoad, OrderIsKeptAcrossTheCallersAndTheSendThread) {
  for (const bool inline_sends : {true, false}) {
    SCOPED_TRACE(inline_sends ? "inline sends" : "send thread only");
    RigOptions o = RigOptions::fast();
    o.tweak = [inline_sends](fg::TraderGatewayArgs& a) { a.inline_order_sends = inline_sends; };
    Rig r(o);
    ASSERT_TRUE(r.ready());
    auto& t = *r.t;
    OrderCalls calls(r.api);
    const auto me = std::this_thread::get_id();
    std::vector<fg::RequestRef> refs;
    auto send = [&](int k) {
      for (int i = 0; i < k; ++i)
        refs.push_back(t.sendreq("ReqOrderInsert", waited_order("o" + std::to_string(refs.size() + 1))));
    };

    t.FTDmaxsize_->set("OrderInsert", 5);
    send(8);
    ASSERT_TRUE(calls.wait_count(5));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls.calls().size(), 5u) << "the closed gate let an order through";
    t.FTDmaxsize_->set("OrderInsert", 1000000);  // wakes the send thread at the gate
    send(4);                                      // behind the queue, or on an idle road
    ASSERT_TRUE(calls.wait_count(12));
    std::vector<std::optional<Value>> replies;
    for (std::size_t i = 0; i < 12; ++i) replies.push_back(t.wait_order_reply(refs[i], 10s));
    std::this_thread::sleep_for(50ms);  // the send thread puts its last item down
    send(3);
    ASSERT_TRUE(calls.wait_count(15));
    for (std::size_t i = 12; i < 15; ++i) replies.push_back(t.wait_order_reply(refs[i], 10s));

    const std::vector<OrderCalls::Call> made = calls.calls();
    ASSERT_EQ(made.size(), 15u);
    std::vector<int> sent, numbered;
    for (const auto& c : made) sent.push_back(c.n);
    for (const auto& ref : refs) numbered.push_back(static_cast<int>(ref->number()));
    EXPECT_EQ(sent, numbered);
    for (std::size_t i = 0; i < made.size(); ++i) {
      const bool here = made[i].thread == me;
      if (!inline_sends) EXPECT_FALSE(here) << "order " << i + 1;
      else if (i < 5) EXPECT_TRUE(here) << "order " << i + 1 << " reached an idle road";
      else if (i < 8) EXPECT_FALSE(here) << "order " << i + 1 << " came while the gate was shut";
    }
    if (inline_sends)
      EXPECT_TRUE(made[12].thread == me || made[13].thread == me || made[14].thread == me)
          << "the road never became idle again";
    for (std::size_t i = 0; i < refs.size(); ++i) {
      ASSERT_TRUE(replies[i] && replies[i]->is_map()) << "order " << i + 1;
      EXPECT_EQ(replies[i]->as_map().size(), 1u);
      EXPECT_TRUE(replies[i]->as_map().contains(refs[i]->at("order_id"))) << "order " << i + 1;
    }
    EXPECT_EQ(t.book(fg::TraderBook::OrderDict).as_map().size(), 15u);
    EXPECT_EQ(count_of(r.log_text(), " -报单:发送成功,nRequestID:"), 15u);
  }
}

// With the gate open, an order or a cancel made while the send thread has work waits its turn:
// behind an item on the send channel the send thread has not taken yet (here one put there by
// hand, as the binding may), behind a native call in progress, and behind an item the send
// thread holds before its call (here held up by the lock of its request record).
TEST(TraderOrderRoad, ARequestWhileTheSendThreadHasWorkWaitsItsTurn) {
  Rig r(RigOptions::fast());
  ASSERT_TRUE(r.ready());
  auto& t = *r.t;
  OrderCalls calls(r.api);
  const std::string front = str(t.FrontID()), session = str(t.SessionID());
  // A request in the plain form the binding may put on the send channel by hand.
  auto by_hand = [&](int ref) {
    Record kw = order_request("by hand");
    for (const auto& [k, v] : Record{{"order_id", front + "_" + session + "_" + std::to_string(ref)},
                                     {"OrderRef", std::to_string(ref)}, {"FrontID", t.FrontID()},
                                     {"SessionID", t.SessionID()}, {"reqfunc", "OrderInsert"},
                                     {"product", "rb2601"}})
      kw.set(k, v);
    return Value(List{Value("ReqOrderInsert"),
                      Value(Record{{"InstrumentID", "rb2601"}, {"ExchangeID", "SHFE"},
                                   {"OrderRef", std::to_string(ref)}}),
                      Value("报单"), Value(std::move(kw))});
  };

  // While the send thread sleeps: the order goes out after the item it has yet to wake for.
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    std::this_thread::sleep_for(1ms);  // the send thread parks
    t.sendReqQryqueue_order_->put(by_hand(100 + round));
    auto after = t.sendreq("ReqOrderInsert", waited_order("after"));
    ASSERT_TRUE(t.wait_order_reply(after, 10s));
    ASSERT_TRUE(calls.wait_count(2 * (round + 1)));
    const auto made = calls.calls();
    EXPECT_EQ(made[2 * round].order_ref, std::to_string(100 + round)) << "round " << round;
  }

  // While the send thread is inside the native call of such an item.
  calls.hold_next();
  t.sendReqQryqueue_order_->put(by_hand(99));
  auto queued = t.sendreq("ReqOrderInsert", waited_order("queued"));
  ASSERT_TRUE(calls.wait_count(2 * kRounds + 1));  // the item put by hand, inside the native call
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.calls().size(), 2u * kRounds + 1) << "an order overtook the call in progress";

  // The queued order's record is locked: the send thread takes the order and stops before its
  // native call, with the channel empty and the gate open.
  std::promise<void> locked, go;
  std::thread holder([&] {
    queued->with([&](Record&) {
      locked.set_value();
      go.get_future().wait();
      return 0;
    });
  });
  struct Unlock {
    std::promise<void>& go;
    std::thread& holder;
    ~Unlock() {
      if (!holder.joinable()) return;
      go.set_value();
      holder.join();
    }
  } unlock{go, holder};
  locked.get_future().wait();
  calls.release();
  ASSERT_TRUE(fgtest::eventually([&] { return t.sendReqQryqueue_order_->empty(); }));
  const std::string held_id = front + "_" + session + "_99";
  auto cancel = t.sendreq("ReqOrderAction", Record{{"InstrumentID", "rb2601"}, {"ExchangeID", "SHFE"},
                                                   {"order_id", held_id}, {"OrderSysID", "1"},
                                                   {"OrderMemo", ""}, {"wait_return", true}});
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.calls().size(), 2u * kRounds + 1) << "a cancel overtook the order the send thread holds";
  go.set_value();
  holder.join();
  ASSERT_TRUE(calls.wait_count(2 * kRounds + 3));

  const auto all = calls.calls();
  const std::vector<OrderCalls::Call> made(all.end() - 3, all.end());
  EXPECT_EQ(made[0].order_ref, "99");
  EXPECT_EQ(made[1].order_ref, str(queued->at("OrderRef")));
  EXPECT_EQ(made[1].n, queued->number());
  EXPECT_EQ(made[2].n, cancel->number());
  for (const auto& c : made) EXPECT_NE(c.thread, std::this_thread::get_id());
  auto reply = t.wait_order_reply(queued, 10s);
  ASSERT_TRUE(reply && reply->is_map());
  EXPECT_TRUE(reply->as_map().contains(queued->at("order_id")));
  EXPECT_EQ(t.wait_order_reply(cancel, 10s), Value(Record{{held_id, "roruz撤单已报送"}}));
}

// Releasing the native API waits for an order being sent on a caller's thread; after it, no
// order is sent on a caller's thread.
TEST(TraderOrderRoad, ReleaseWaitsForAnOrderSentOnACallersThread) {
  Rig r(RigOptions::fast());
  ASSERT_TRUE(r.ready());
  auto& t = *r.t;
  OrderCalls calls(r.api);
  calls.hold_next();
  std::thread::id caller;
  std::thread sender([&] {
    caller = std::this_thread::get_id();
    t.sendreq("ReqOrderInsert", waited_order("inside"));
  });
  ASSERT_TRUE(calls.wait_count(1));
  auto released = std::async(std::launch::async, [&] { t.Release(); });
  EXPECT_EQ(released.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(r.api.released());
  calls.release();
  released.get();
  sender.join();
  EXPECT_EQ(calls.calls()[0].thread, caller);
  EXPECT_TRUE(r.api.released());

  t.sendreq("ReqOrderInsert", waited_order("after"));
  ASSERT_TRUE(calls.wait_count(2));
  EXPECT_NE(calls.calls()[1].thread, std::this_thread::get_id());
}

// ------------------------------------------------------------------ operations and replies

// Records which operation ran with which arguments.
// Each request name binds the method it reaches and its arguments (the operation table), and the
// dispatcher answers every one of them under its ReqID.
TEST(TraderOperations, EachNameReachesItsMethodWithItsArguments) {
  Rig r;
  ASSERT_TRUE(r.ready());
  auto& t = *r.t;
  {
    std::lock_guard lk(t.data_lock());
    t.positions().books().quotes.set(Value("a1"), Value(Record{{"InstrumentID", "a1"}, {"LastPrice", 10.0}}));
    t.positions().books().quotes.set(Value("b1"), Value(Record{{"InstrumentID", "b1"}, {"LastPrice", 7.0}}));
  }
  const Value T(true);
  struct Case {
    Record req;        // without ReqID
    std::string op;    // method reached
    Record args;       // its arguments (for the five whole-request operations: {"i": request})
  };
  const Record whole{{"reqfuncname", "get_quote"}, {"InstrumentID", "rb2601"}};
  std::vector<Case> cases = {
      {{{"reqfuncname", "get_symbol_info"}, {"InstrumentID", "rb2601"}, {"to_dicts", true}},
       "get_symbol_info", {{"InstrumentID", "rb2601"}, {"to_dicts", true}}},
      {{{"reqfuncname", "get_position"}, {"InstrumentID", "rb2601"}},
       "get_position", {{"InstrumentID", "rb2601"}, {"block", T}, {"_ctp", Value()}}},
      {{{"reqfuncname", "get_position"}, {"InstrumentID", "rb2601"}, {"_ctp", false}},
       "get_position_ctp", {{"InstrumentID", "rb2601"}}},
      {{{"reqfuncname", "get_position"}, {"InstrumentID", "rb2601"}, {"_ctp", true}},
       "get_position_ctp", {{"InstrumentID", "rb2601"}}},
      {{{"reqfuncname", "get_account"}}, "get_account", {}},
      {{{"reqfuncname", "get_symbol_trade"}, {"InstrumentID", ""}}, "get_symbol_trade", {{"InstrumentID", ""}}},
      {{{"reqfuncname", "get_symbol_order"}, {"InstrumentID", "x"}, {"OrderStatus", "Alive"},
        {"CombOffsetFlag", "Open"}, {"Direction", "Buy"}, {"OrderMemo", "m"}},
       "get_symbol_order",
       {{"InstrumentID", "x"}, {"OrderStatus", "Alive"}, {"CombOffsetFlag", "Open"}, {"Direction", "Buy"}, {"OrderMemo", "m"}}},
      {{{"reqfuncname", "get_id_order"}, {"InstrumentID", "x"}, {"order_id", "1_2_3"}, {"OrderMemo", ""}},
       "get_id_order", {{"InstrumentID", "x"}, {"order_id", "1_2_3"}, {"OrderMemo", ""}}},
      {{{"reqfuncname", "get_trade_of_order"}, {"order_id", "1_2_3"}}, "get_trade_of_order", {{"order_id", "1_2_3"}}},
      {{{"reqfuncname", "get_order_risk"}, {"InstrumentID", "x"}}, "get_order_risk", {{"InstrumentID", "x"}}},
      {{{"reqfuncname", "get_frozen_pos"}, {"InstrumentID", "x"}}, "get_frozen_pos", {{"InstrumentID", "x"}}},
      {{{"reqfuncname", "get_frozen_margin"}, {"InstrumentID", "x"}, {"block", false}},
       "get_frozen_margin", {{"InstrumentID", "x"}, {"block", T}}},
      {{{"reqfuncname", "get_symbols_info"}, {"ProductID", "rb"}, {"ExchangeID", "SHFE"}, {"ProductClass", "1"},
        {"OptionsType", ""}, {"min_expire_rest_days", 0}, {"max_expire_rest_days", 99}},
       "get_symbols_info",
       {{"ProductID", "rb"}, {"ExchangeID", "SHFE"}, {"ProductClass", "1"}, {"OptionsType", ""},
        {"min_expire_rest_days", 0}, {"max_expire_rest_days", 99}}},
      {{{"reqfuncname", "get_symbol_option"}, {"UnderlyingInstrID", "m2605"}, {"OptionsType", "CALL"}},
       "get_symbol_option", {{"UnderlyingInstrID", "m2605"}, {"OptionsType", "CALL"}}},
      {{{"reqfuncname", "get_option"}, {"underlying_price", 3000.0}, {"price_level", 2}, {"group_option", Value(fg::List{})}},
       "get_option", {{"underlying_price", 3000.0}, {"price_level", 2}, {"group_option", Value(fg::List{})}}},
      {{{"reqfuncname", "get_symbol_marginrate"}, {"InstrumentID", "x"}}, "get_symbol_marginrate",
       {{"InstrumentID", "x"}, {"block", T}}},
      {{{"reqfuncname", "get_symbol_commission"}, {"InstrumentID", "x"}}, "get_symbol_commission",
       {{"InstrumentID", "x"}, {"block", T}}},
      {{{"reqfuncname", "get_trade_commission"}, {"InstrumentID", "x"}, {"TradeID", "t9"}}, "get_trade_commission",
       {{"InstrumentID", "x"}, {"TradeID", "t9"}, {"block", T}}},
      {{{"reqfuncname", "get_option_marginrate"}, {"InstrumentID", "o"}, {"InputPrice", 1.5}, {"UnderlyingPrice", 30},
        {"HedgeFlag", "1"}},
       "get_option_marginrate",
       {{"InstrumentID", "o"}, {"InputPrice", 1.5}, {"UnderlyingPrice", 30}, {"HedgeFlag", "1"}, {"block", T}}},
      {{{"reqfuncname", "get_option_magin"}, {"InstrumentID", "o"}, {"InputPrice", 1.5}, {"UnderlyingPrice", 30},
        {"HedgeFlag", "1"}},
       "get_option_magin",
       {{"InstrumentID", "o"}, {"InputPrice", 1.5}, {"UnderlyingPrice", 30}, {"HedgeFlag", "1"}, {"block", T}}},
      {{{"reqfuncname", "get_option_commission"}, {"InstrumentID", "o"}}, "get_option_commission",
       {{"InstrumentID", "o"}, {"block", T}}},
      {{{"reqfuncname", "get_comb_position"}, {"CombInstrumentID", "SP a&b"}, {"best_price", true}},
       "get_comb_position", {{"CombInstrumentID", "SP a&b"}, {"best_price", true}, {"block", T}}},
      {{{"reqfuncname", "spread_price"}, {"leg1", "a1"}, {"leg2", "b1"}}, "spread_price",
       {{"quote_leg1", Value(Record{{"InstrumentID", "a1"}, {"LastPrice", 10.0}})},
        {"quote_leg2", Value(Record{{"InstrumentID", "b1"}, {"LastPrice", 7.0}})}}},
  };
  for (const char* op : {"get_quote", "get_market_data", "get_account_ctp", "insert_order", "cancel_order"})
    cases.push_back({{{"reqfuncname", op}, {"InstrumentID", "rb2601"}}, op, {}});

  std::set<std::string> reached;
  int id = 100;
  for (Case& c : cases) {
    SCOPED_TRACE(c.op + " " + fg::repr(Value(c.req)));
    Record req = c.req;
    req.set(Value("ReqID"), Value(id));
    const fg::OperationCall call = t.bind_operation(req);
    EXPECT_EQ(call.method, c.op);
    if (c.args.empty() && call.args.contains(Value("i"))) {
      // The whole request, ReqID included.
      const Record& i = call.args.at(Value("i")).as_map();
      EXPECT_EQ(i.at(Value("ReqID")), Value(id));
      EXPECT_EQ(i.at(Value("InstrumentID")), Value("rb2601"));
    } else {
      EXPECT_EQ(Value(call.args), Value(c.args));
    }
    r.req->put(Value(req));
    auto answer = take(r.ans);
    ASSERT_TRUE(answer);
    const Record& a = answer->as_map();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a.at(Value("return")), Value(true));
    EXPECT_TRUE(a.contains(Value(id)));
    reached.insert(c.op);
    ++id;
  }
  // _get_trading_day answers the native trading day.
  r.req->put(Value(Record{{"reqfuncname", "_get_trading_day"}, {"ReqID", "td"}}));
  auto td = take(r.ans);
  ASSERT_TRUE(td);
  EXPECT_EQ(td->as_map().at(Value("td")), Value("20261214"));
  // Every name of the table was exercised.
  for (const auto& name : fg::TraderGateway::operation_names())
    if (name != "_get_trading_day" && name != "get_position") {
      EXPECT_TRUE(reached.count(name)) << name;
    }
  EXPECT_EQ(fg::TraderGateway::operation_names().size(), 27u);
}

TEST(TraderOperations, MalformedBurstLeavesTheDispatcherAnswering) {
  Rig r;
  ASSERT_TRUE(r.ready());
  const std::vector<Value> bad = {
      Value(42),
      Value(Record{{"ReqID", 1}}),                                                  // no reqfuncname
      Value(Record{{"reqfuncname", "get_symbol_trade"}, {"ReqID", 2}}),             // missing argument
      Value(Record{{"reqfuncname", "get_account"}}),                                // no ReqID
      Value(Record{{"reqfuncname", "spread_price"}, {"leg1", "zz"}, {"leg2", "yy"}, {"ReqID", 3}}),  // unknown leg
      Value(Record{{"reqfuncname", 7}, {"ReqID", 4}}),
  };
  for (int i = 0; i < 1000; ++i) r.req->put(bad[i % bad.size()]);
  r.req->put(Value(Record{{"reqfuncname", "no_such_operation"}, {"ReqID", "unknown"}}));
  r.req->put(Value(Record{{"reqfuncname", "get_account"}, {"ReqID", "good"}}));
  int refusals = 0;
  for (;;) {
    auto a = take(r.ans, 30000ms);
    ASSERT_TRUE(a) << "no answer to the good request";
    const Record& m = a->as_map();
    if (m.contains(Value("good"))) {
      EXPECT_TRUE(m.at(Value("good")).is_map());  // the account
      break;
    }
    EXPECT_FALSE(m.contains(Value("unknown")));
    ++refusals;
    // The message names the fault; its key is the ReqID when there is one.
    const Value& text = m.entries().front().second;
    ASSERT_TRUE(text.is_str());
    EXPECT_NE(text.as_str().find(" -操作请求无法执行:"), std::string::npos);
  }
  EXPECT_EQ(refusals, 1000);
  EXPECT_TRUE(r.t->reqoperation_->is_alive());
  EXPECT_FALSE(r.t->stopping());
  EXPECT_NE(r.log_text().find(" -未知的操作请求,已忽略,参数:{'reqfuncname': 'no_such_operation'"), std::string::npos);
}

TEST(TraderOperations, ReqBackRouting) {
  struct Case {
    std::vector<std::string> notify;
    Value data;
    bool rtn;
    const char* lands;  // "ans", "rtn", "quote" or "" (dropped)
  };
  const Value quote(Record{{"quote", Value(Record{{"LastPrice", 1.0}})}, {"return", true}});
  const Value pos(Record{{"pos", Value(Record{})}, {"return", true}});
  const std::vector<std::string> all = {"ans_queue", "rtn_queue", "quote_queue"};
  const std::vector<Case> cases = {
      {all, Value(true), false, "ans"},
      {all, pos, true, "rtn"},
      {all, quote, true, "quote"},
      {{"ans_queue", "quote_queue"}, quote, true, ""},  // no rtn_queue: no pushes at all
      {{"ans_queue", "quote_queue"}, pos, true, ""},
      {{"rtn_queue", "quote_queue"}, Value(true), false, ""},
      {{"ans_queue", "rtn_queue"}, quote, true, ""},  // quotes without quote_queue are dropped
      {{}, pos, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fg::repr(c.data) + (c.rtn ? " rtn" : " ans"));
    RigOptions o;
    o.notify = c.notify;
    Rig r(o);
    if (std::find(c.notify.begin(), c.notify.end(), "ans_queue") != c.notify.end()) {
      ASSERT_TRUE(r.ready());
    } else {
      // The initialisation's pushes come before its closing line.
      ASSERT_TRUE(eventually([&] { return r.log_text().find(" -初始化完成") != std::string::npos; }));
      r.settle();
    }
    r.t->ReqBack(c.data, c.rtn);
    const std::pair<const char*, std::shared_ptr<fg::ThreadChan>> chans[] = {
        {"ans", r.ans}, {"rtn", r.rtn}, {"quote", r.quotes}};
    for (const auto& [name, ch] : chans) {
      auto got = ch->try_get_for(std::string(name) == c.lands ? 5000ms : 20ms);
      if (std::string(name) == c.lands) {
        ASSERT_TRUE(got) << name;
        EXPECT_EQ(*got, c.data);
      } else {
        EXPECT_FALSE(got) << name;
      }
    }
  }
  // The copy is the receiver's own.
  Rig r;
  ASSERT_TRUE(r.ready());
  {
    std::lock_guard lk(r.t->data_lock());
    r.t->accounting().books().account.set(Value("Balance"), Value(100.0));
  }
  r.req->put(Value(Record{{"reqfuncname", "get_account"}, {"ReqID", 7}}));
  auto a = take(r.ans);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->as_map().at(Value("return")), Value(true));
  EXPECT_EQ(a->as_map().at(Value(7)).as_map().at(Value("Balance")), Value(100.0));
  a->as_map().at(Value(7)).as_map().set(Value("Balance"), Value(1.0));
  std::lock_guard lk(r.t->data_lock());
  EXPECT_EQ(r.t->accounting().books().account.at(Value("Balance")), Value(100.0));
}

TEST(TraderOperations, Subscriptions) {
  for (bool channel : {false, true}) {
    SCOPED_TRACE(channel);
    RigOptions o;
    o.subscribe_channel = channel;
    Rig r(o);
    ASSERT_TRUE(r.ready());
    auto& t = *r.t;
    {
      std::lock_guard lk(t.data_lock());
      t.positions().books().unsubscribed.insert("rb2601");
      t.positions().books().quotes.set(Value("q1"), Value(Record{}));
      t.positions().books().quotes.set(Value("held"), Value(Record{}));
      t.positions().books().positions.set(Value("held"), Value(Record{}));
      t.positions().books().depth.set(Value("q1"), Value(Record{}));
    }
    const Value subscribe(Record{{"Subscribe", Value(fg::List{"rb2601", "cu2601"})}, {"extra", 1}});
    r.req->put(subscribe);
    r.req->put(Value(Record{{"UnSubscribe", Value(fg::List{"held", "never", "q1"})}}));
    r.req->put(Value(Record{{"reqfuncname", "get_account"}, {"ReqID", "after"}}));
    ASSERT_TRUE(take(r.ans));  // both subscription items are handled by now, without answers
    std::lock_guard lk(t.data_lock());
    if (!channel) {
      EXPECT_TRUE(t.positions().books().unsubscribed.count("rb2601"));
      EXPECT_TRUE(t.positions().books().quotes.contains(Value("q1")));
      EXPECT_TRUE(r.sub->empty());
      continue;
    }
    EXPECT_EQ(take(r.sub, 1000ms), subscribe);
    EXPECT_EQ(take(r.sub, 1000ms), Value(Record{{"UnSubscribe", Value(fg::List{"q1"})}}));
    EXPECT_FALSE(t.positions().books().unsubscribed.count("rb2601"));
    EXPECT_TRUE(t.positions().books().unsubscribed.count("q1"));
    EXPECT_FALSE(t.positions().books().unsubscribed.count("held"));
    EXPECT_FALSE(t.positions().books().quotes.contains(Value("q1")));
    EXPECT_FALSE(t.positions().books().depth.contains(Value("q1")));
    EXPECT_TRUE(t.positions().books().quotes.contains(Value("held")));
  }
}

TEST(TraderOperations, RequestsBeforeLoginWaitAndKeepTheirOrder) {
  RigOptions o;
  o.api.connect_on_init = false;
  Rig r(o);
  for (int i = 0; i < 5; ++i) r.req->put(Value(Record{{"reqfuncname", "get_account"}, {"ReqID", i}}));
  EXPECT_FALSE(take(r.ans, 200ms));
  r.api.connect();
  // The trader is logged in a moment before its ready signal goes out, so answers to the waiting
  // requests may come on either side of the signal; among themselves they keep their order.
  std::vector<Value> answers;
  bool ready = false;
  while (answers.size() < 5 || !ready) {
    auto a = take(r.ans, 60000ms);
    ASSERT_TRUE(a);
    if (*a == Value(true))
      ready = true;
    else
      answers.push_back(*a);
  }
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(answers[i].as_map().contains(Value(i))) << i;
}

// ------------------------------------------------------------------ callbacks

TEST(TraderCallbacks, ItemsAndTheirChannels) {
  Rig r;
  ASSERT_TRUE(r.ready());
  auto& t = *r.t;
  t.close();  // the consumers stop, so the items stay in their channels
  CThostFtdcOrderField order{};
  ctp_set_text(order.InstrumentID, "rb2601");
  order.FrontID = 3;
  CThostFtdcTradeField trade{};
  CThostFtdcRspInfoField ok{};
  ctp_set_text(ok.ErrorMsg, "正确");
  CThostFtdcRspInfoField err{};
  err.ErrorID = 31;
  ctp_set_text(err.ErrorMsg, "CTP:资金不足");
  CThostFtdcTradingAccountField acc{};
  acc.Balance = 10.5;

  t.OnRtnOrder(&order);
  t.OnRtnTrade(&trade);
  t.OnErrRtnOrderInsert(nullptr, &err);
  t.OnRspOrderAction(nullptr, &err, 9, true);
  t.OnRspQryTradingAccount(&acc, &ok, 5, false);
  t.OnRspQryTradingAccount(nullptr, nullptr, 5, true);
  t.OnRspError(&err, 6, true);
  // No effect at all.
  t.OnHeartBeatWarning(3);
  t.OnRtnBulletin(nullptr);
  t.OnRtnInstrumentStatus(nullptr);
  t.OnRtnExecOrder(nullptr);
  t.OnRspQryExchangeMarginRate(nullptr, nullptr, 1, true);

  auto item = [](const std::shared_ptr<fg::ThreadChan>& ch) {
    auto v = ch->try_get_for(0ms);
    return v ? v->as_map() : Record{{"none", true}};
  };
  Record o1 = item(t.OnRtnOrderqueue_);
  std::vector<std::string> keys;
  for (const auto& [k, v] : o1) keys.push_back(k.as_str());
  EXPECT_EQ(keys, (std::vector<std::string>{"rsp", "pRspInfo", "nRequestID", "bIsLast", "reqfunc", "kw"}));
  const Record& rsp = o1.at(Value("rsp")).as_map();
  EXPECT_EQ(rsp.size(), CThostFtdcOrderField::record_info().upper_count);
  EXPECT_EQ(rsp.entries().front().first, Value("AccountID"));  // ascending names
  EXPECT_FALSE(rsp.contains(Value("reserve1")));
  EXPECT_EQ(rsp.at(Value("FrontID")), Value(3));
  EXPECT_EQ(rsp.at(Value("OrderStatus")), Value(std::string(1, '\0')));
  EXPECT_TRUE(o1.at(Value("pRspInfo")).is_none());
  EXPECT_TRUE(o1.at(Value("nRequestID")).is_none());
  EXPECT_EQ(o1.at(Value("reqfunc")), Value("OnRtnOrder"));
  EXPECT_EQ(o1.at(Value("kw")), Value(Record{{"reqfunc", "OrderInsert"}, {"reqoper", "委托单回报"}}));

  Record o2 = item(t.OnRtnOrderqueue_);
  EXPECT_EQ(o2.at(Value("reqfunc")), Value("OnErrRtnOrderInsert"));
  EXPECT_EQ(o2.at(Value("pRspInfo")), Value(Record{{"ErrorID", 31}, {"ErrorMsg", "CTP:资金不足"}}));
  EXPECT_TRUE(o2.at(Value("bIsLast")).is_none());
  Record o3 = item(t.OnRtnOrderqueue_);
  EXPECT_EQ(o3.at(Value("reqfunc")), Value("OnRspOrderAction"));
  EXPECT_EQ(o3.at(Value("nRequestID")), Value(9));
  EXPECT_EQ(o3.at(Value("kw")), Value(Record{{"reqfunc", "OrderAction"}, {"reqoper", "撤单"}}));

  Record tr = item(t.OnRtnTradequeue_);
  EXPECT_EQ(tr.at(Value("reqfunc")), Value("OnRtnTrade"));
  EXPECT_EQ(tr.at(Value("kw")), Value(Record{{"reqfunc", "OrderInsert"}, {"reqoper", "成交单回报"}}));

  Record a1 = item(t.sendOnRspqueue_);
  EXPECT_EQ(a1.at(Value("rsp")).as_map().at(Value("Balance")), Value(10.5));
  EXPECT_EQ(a1.at(Value("pRspInfo")), Value(Record{{"ErrorID", 0}, {"ErrorMsg", "正确"}}));
  EXPECT_EQ(a1.at(Value("bIsLast")), Value(false));
  Record a2 = item(t.sendOnRspqueue_);
  EXPECT_TRUE(a2.at(Value("rsp")).is_none());
  EXPECT_EQ(a2.at(Value("bIsLast")), Value(true));
  Record e1 = item(t.sendOnRspqueue_);
  EXPECT_EQ(e1.at(Value("reqfunc")), Value("OnRspError"));
  EXPECT_TRUE(e1.at(Value("rsp")).is_none());
  EXPECT_EQ(e1.at(Value("kw")), Value(Record{{"reqfunc", "ReqQry"}, {"reqoper", "操作"}}));
  for (auto* ch : {t.OnRtnOrderqueue_.get(), t.OnRtnTradequeue_.get(), t.sendOnRspqueue_.get()})
    EXPECT_TRUE(ch->empty());

  // Routing by name.
  EXPECT_EQ(fg::response_route("OnRspOrderInsert"), fg::ResponseRoute::Order);
  EXPECT_EQ(fg::response_route("OnErrRtnOrderAction"), fg::ResponseRoute::Order);
  EXPECT_EQ(fg::response_route("OnRtnTrade"), fg::ResponseRoute::Trade);
  EXPECT_EQ(fg::response_route("OnRspQryOrder"), fg::ResponseRoute::Response);
  EXPECT_EQ(fg::response_route("OnRtnInstrumentStatus"), fg::ResponseRoute::Response);
}

TEST(TraderCallbacks, PrintingCallbacks) {
  Rig r;
  ASSERT_TRUE(r.ready());
  CThostFtdcQryMaxOrderVolumeField mv{};
  ctp_set_text(mv.InstrumentID, "rb2601");
  mv.MaxVolume = 500;
  CThostFtdcTradingNoticeInfoField notice{};
  ctp_set_text(notice.SendTime, "09:00:01");
  ctp_set_text(notice.FieldContent, "通知");
  StdoutCapture capture;
  r.t->OnRspQryMaxOrderVolume(&mv, nullptr, 1, true);
  r.t->OnRtnTradingNotice(&notice);
  r.t->OnRspQryInvestorProductGroupMargin(nullptr, nullptr, 1, true);
  const std::string out = capture.take();
  EXPECT_EQ(out, "合约代码 rb2601 最大允许报单数量 500\n发送时间: 09:00:01 消息正文: 通知\n{}\n");
}

// ------------------------------------------------------------------ front events and outages

TEST(TraderOutage, QueuedRequestsAreDrainedAndAnsweredAsFailed) {
  Rig r;
  ASSERT_TRUE(r.ready());
  auto& t = *r.t;
  // A query that is never answered blocks the query road; more queue up behind it. (Kinds the
  // initialisation does not send, so that the counts below see only these.)
  r.api.silence("ReqQrySettlementInfo");
  auto stuck = t.sendreq("ReqQrySettlementInfo", Record{{"wait_return", true}});
  ASSERT_TRUE(r.api.wait_calls("ReqQrySettlementInfo", 1, 10000ms));
  std::vector<fg::RequestRef> behind;
  for (int i = 0; i < 3; ++i)
    behind.push_back(t.sendreq("ReqQryClassifiedInstrument", Record{{"wait_return", true}}));

  StdoutCapture capture;
  r.api.disconnect(0x1001);
  r.api.disconnect(0x1001);  // a repeated report changes nothing
  r.api.disconnect(0x2001);
  EXPECT_FALSE(t.is_login_.load());
  EXPECT_TRUE(t.Disconnected_.load());

  // Orders sent while the front is away wait for the login ... and are drained by the next event.
  Record ord = order_request();
  ord.set(Value("wait_return"), Value(true));
  auto order = t.sendreq("ReqOrderInsert", ord);
  auto order2 = t.sendreq("ReqOrderInsert", ord);

  // The query on the road is given up at once, the queued ones are answered as failed.
  EXPECT_EQ(t.wait_outcome(stuck), Value());
  for (auto& b : behind) EXPECT_EQ(t.wait_outcome(b), Value());
  r.api.options().session_id = 7654321;  // the next login opens a new session
  r.api.connect();
  ASSERT_TRUE(r.ready());
  const std::string out = capture.take();
  // The first order had been taken by the order road before the reconnect: it is refused
  // (session changed); the second one was drained by the connect.
  for (auto* ref : {&order, &order2}) {
    auto reply = t.wait_order_reply(*ref, 10s);
    ASSERT_TRUE(reply && reply->is_str());
    const std::string& text = reply->as_str();
    EXPECT_TRUE(text.find(":连接已重建,请求未发送") != std::string::npos ||
                text.find(":会话已变更,委托未发送") != std::string::npos)
        << text;
  }
  EXPECT_EQ(r.api.count("ReqOrderInsert"), 0u);
  EXPECT_EQ(r.api.count("ReqQryClassifiedInstrument"), 0u);  // never sent after the reconnect

  const std::string log = r.log_text();
  EXPECT_EQ(count_of(log, " -交易连接失败,错误原因:4097-网络读失败\n"), 1u);
  EXPECT_EQ(count_of(log, " -交易连接失败,错误原因:"), 1u);
  EXPECT_EQ(count_of(log, " -请求查询结算单:执行出错,数据丢失,参数:"), 1u);
  EXPECT_EQ(count_of(out, " -请求查询结算单:执行出错,数据丢失,参数:"), 1u);
  EXPECT_EQ(r.api.count("ReqAuthenticate"), 2u);
  EXPECT_FALSE(t.Disconnected_.load());
  // The road goes on after the reconnect.
  auto fresh = t.sendreq("ReqQryTradingAccount", Record{{"wait_return", true}});
  EXPECT_EQ(t.wait_outcome(fresh), Value(true));
}

TEST(TraderOutage, AStaleDisconnectMarkerIsDropped) {
  RigOptions o = RigOptions::fast();
  Rig r(o);
  ASSERT_TRUE(r.ready());
  auto& t = *r.t;
  // The ready signal does not mean the road is idle: the last answer's completion follows it,
  // and queries of the initialisation may still wait behind it. The road is idle when nothing
  // waits to be sent or dispatched, the last query sent has been taken off the road and no
  // completion waits; seen so a few times in a row, nothing is left that could send another.
  auto idle = [&] {
    if (!t.sendReqQryqueue_->empty() || !t.sendOnRspqueue_->empty() || !t.RoadOne_->empty()) return false;
    const auto sent = t.nRequestID_req();
    if (sent.empty()) return true;
    fg::RequestRef last = t.ReqID(sent.back());
    return !last || !last->flag("on_road");
  };
  int idle_in_a_row = 0;
  ASSERT_TRUE(eventually([&] {
    idle_in_a_row = idle() ? idle_in_a_row + 1 : 0;
    return idle_in_a_row >= 20;
  }));
  // A loss while no query is on the road puts no marker.
  r.api.disconnect(0x1001);
  EXPECT_TRUE(t.RoadOne_->empty());
  r.api.connect();
  ASSERT_TRUE(r.ready());
  // A marker left over from an earlier loss does not fail the next query.
  t.RoadOne_->put(Value("Disconnected"));
  auto q = t.sendreq("ReqQryTradingAccount", Record{{"wait_return", true}});
  EXPECT_EQ(t.wait_outcome(q), Value(true));
  // Completions of other numbers are dropped while waiting.
  r.api.silence("ReqQryTrade");
  auto q2 = t.sendreq("ReqQryTrade", Record{{"wait_return", true}});
  ASSERT_TRUE(r.api.wait_calls("ReqQryTrade", 1, 10000ms));
  t.put_completion(Value(q2->number() + 1000), Value(true),
                   Value(Record{{"ErrorID", 1}, {"ErrorMsg", "x"}}));
  t.put_completion(Value(q2->number()), Value(false), Value());
  t.put_completion(Value(q2->number()), Value(true), Value());
  EXPECT_EQ(t.wait_outcome(q2), Value(true));
}

TEST(TraderOutage, ANeverAnsweredQueryFailsAfterTheAnswerTimeout) {
  SettingsGuard guard;
  fg::runtime_settings().set(fg::RuntimeSettings::AnswerTimeout, 0.3);
  RigOptions o = RigOptions::fast();
  Rig r(o);
  ASSERT_TRUE(r.ready());
  auto& t = *r.t;
  r.api.silence("ReqQryInvestorPosition");
  StdoutCapture capture;
  auto q = t.sendreq("ReqQryInvestorPosition", Record{{"wait_return", true}, {"no_log", true}});
  EXPECT_EQ(t.wait_outcome(q), Value());
  auto next = t.sendreq("ReqQryTradingAccount", Record{{"wait_return", true}});
  EXPECT_EQ(t.wait_outcome(next), Value(true));
  const std::string out = capture.take();
  const std::string line = " -查询账户持仓汇总:执行出错,数据丢失,参数:";
  EXPECT_EQ(count_of(r.log_text(), line), 1u);  // logged even under no_log
  EXPECT_EQ(count_of(out, line), 1u);
  EXPECT_NE(r.log_text().find(",请求编号:" + std::to_string(q->number()) + "\n"), std::string::npos);
}

// The refusal ends the process in order: the trader shuts down (the native API released), the
// ready channel gets False, and the exit is asked for once.
TEST(TraderOutage, RefusedAuthenticationOrLoginEndTheProcess) {
  for (int which : {0, 1}) {
    RigOptions o;
    (which ? o.api.login_error : o.api.auth_error) = 63;
    std::atomic<fg::InprocTraderApi*> made{nullptr};
    std::atomic<bool> released_first{false};
    o.tweak = [&](fg::TraderGatewayArgs& a) {
      a.policy.api_factory = [&, factory = a.policy.api_factory](const std::string& f, std::optional<bool> p) {
        CThostFtdcTraderApi* api = factory(f, p);
        made = static_cast<fg::InprocTraderApi*>(api);
        return api;
      };
      a.policy.exit_process = [&, exit = a.policy.exit_process](int code) {
        released_first = made.load()->released();
        exit(code);
      };
    };
    Rig r(o);
    ASSERT_TRUE(eventually([&] { return r.exits.load() > 0; }));
    EXPECT_EQ(r.exit_code.load(), 1);
    EXPECT_TRUE(released_first.load());
    auto ready = r.ans->try_get_for(0ms);
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(*ready, Value(false));
    r.t->close();
    EXPECT_EQ(r.exits.load(), 1);
    EXPECT_TRUE(r.api.released());
    EXPECT_FALSE(r.t->is_login_.load());
    const std::string log = r.log_text();
    EXPECT_NE(log.find(which ? "OnRspUserLogin请求账户登录失败,错误信息:CTP:不合法的登录,nRequestID:2,参数:{"
                             : "OnRspAuthenticate请求身份认证失败,错误信息:CTP:认证失败,nRequestID:1,参数:{"),
              std::string::npos)
        << log;
  }
}

// ------------------------------------------------------------------ watchdog and shutdown

TEST(TraderShutdown, WatchdogStopsATraderThatNeverConnects) {
  SettingsGuard guard;
  fg::runtime_settings().set(fg::RuntimeSettings::ConnectTimeout, 0.3);
  RigOptions o;
  o.api.connect_on_init = false;
  o.quote_channel = true;
  StdoutCapture capture;
  Rig r(o);
  Record ord = order_request();
  ord.set(Value("wait_return"), Value(true));
  auto order = r.t->sendreq("ReqOrderInsert", ord);  // waits for a login that never comes
  auto token = take(r.qv, 20000ms);
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, Value("exception"));
  ASSERT_TRUE(eventually([&] { return r.api.released(); }));
  EXPECT_TRUE(r.t->wait_order_reply(order, 10s).has_value());  // answered, not left hanging
  r.t->close();
  const std::string out = capture.take();
  EXPECT_NE(out.find("交易接口释放"), std::string::npos);
  const std::string log = r.log_text();
  const size_t first = log.find(" -交易连接超时,请检查网络\n");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(log.find("------------------------------+\n", first), std::string::npos);
  EXPECT_EQ(count_of(log, " -交易连接超时,请检查网络\n"), 2u);  // the watchdog's line, then the shutdown's
  EXPECT_EQ(slurp(fs::path(r.t->logfile_) / "PositionTest.json"),
            "{\n    \"Position\": {},\n    \"MiDdict\": {},\n    \"Account\": {}\n}");
  for (auto* w : r.t->threads()) EXPECT_FALSE(w->is_alive()) << w->name();
  EXPECT_FALSE(r.t->sendreqqry_order_->is_alive());
}

TEST(TraderShutdown, PositionDumpKeepsOtherKeysAndSurvivesADamagedFile) {
  struct Case {
    std::string before;
    std::vector<std::string> keys;  // of the rewritten file, in order
  };
  const Case cases[] = {
      {"{\"Note\": \"keep\", \"Account\": {\"old\": 1}}", {"Note", "Account", "Position", "MiDdict"}},
      {"[1, 2", {"Position", "MiDdict", "Account"}},  // damaged: rewritten
      {"[]", {"Position", "MiDdict", "Account"}},      // not one object: rewritten
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    Rig r;
    ASSERT_TRUE(r.ready());
    {
      std::lock_guard lk(r.t->data_lock());
      r.t->accounting().books().account.set(Value("Balance"), Value(12.0));
      r.t->accounting().books().account.set(Value("Name"), Value("中"));
      r.t->positions().books().positions.set(Value("rb2601"), Value(Record{{"pos_long", 2}}));
    }
    const fs::path dump = fs::path(r.t->logfile_) / "PositionTest.json";
    { std::ofstream(dump) << c.before; }
    StdoutCapture capture;
    r.t->close();
    const std::string out = capture.take();
    EXPECT_NE(out.find("交易接口释放"), std::string::npos);
    EXPECT_TRUE(r.api.released());
    EXPECT_EQ(take(r.qv, 1000ms), Value("exception"));
    const std::string text = slurp(dump);
    for (unsigned char ch : text) EXPECT_LT(ch, 0x80);  // plain ASCII
    EXPECT_NE(text.find("\"Name\": \"\\u4e2d\""), std::string::npos);
    EXPECT_NE(text.find("\n    \"Position\": {\n        \"rb2601\": {\n            \"pos_long\": 2\n        }\n    }"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.back(), '}');
    const Value v = fg::json_loads(text);
    std::vector<std::string> keys;
    for (const auto& [k, x] : v.as_map()) keys.push_back(k.as_str());
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(v["Account"]["Balance"], Value(12.0));
    EXPECT_FALSE(v["Account"].as_map().contains(Value("old")));
    EXPECT_EQ(v["MiDdict"], Value(Record{}));
  }
}

TEST(TraderShutdown, AWorkerFailureShutsDownAndCloseStopsEverything) {
  Rig r;
  ASSERT_TRUE(r.ready());
  auto& t = *r.t;
  // A response item that is no record makes the dispatcher fail: the trader shuts down.
  t.sendOnRspqueue_->put(Value(5));
  ASSERT_EQ(take(r.qv, 20000ms), Value("exception"));
  ASSERT_TRUE(eventually([&] { return r.api.released(); }));
  EXPECT_NE(r.log_text().find("------------------------------+\nException in thread "), std::string::npos);
  t.close();
  for (auto* w : {t.sendreqqry_.get(), t.sendreqqry_order_.get(), t.sendrsp_.get(), t.sendOnRtnOrder_.get(),
                  t.sendOnRtnTrade_.get(), t.init_queue_.get(), t.exception_.get(), t.reqoperation_.get(),
                  t.savedata_.get()})
    EXPECT_FALSE(w->is_alive()) << w->name();
}

TEST(TraderRegistry, FinishedRequestsAreKeptInABoundedWindow) {
  RigOptions o = RigOptions::fast();
  o.api.record_fields = false;
  Rig r(o);
  ASSERT_TRUE(r.ready());
  auto& t = *r.t;
  const size_t total = fg::TraderGateway::kFinishedWindow + 500;
  fg::RequestRef first, last;
  for (size_t i = 0; i < total; ++i) {
    last = t.sendreq("ReqOrderInsert", order_request());
    if (!first) first = last;
  }
  ASSERT_TRUE(r.api.wait_calls("ReqOrderInsert", total, 120000ms));
  ASSERT_TRUE(eventually([&] { return t.ReqID_numbers().size() <= fg::TraderGateway::kFinishedWindow + 2; }));
  EXPECT_EQ(t.ReqID(first->number()), nullptr);
  EXPECT_EQ(t.ReqID(last->number()), last);
  EXPECT_FALSE(t.local_req(last->number()));  // an order is never the query in flight
  EXPECT_EQ(t.ReturnData_order_.open_slots(), 0u);
}

// ------------------------------------------------------------------ against the simulated front

struct FrontRig {
  FrontRig() {
    CtpApiSettings s = ctp_api_settings();
    s.reconnect_ms = 100;
    ctp_set_api_settings(s);
    fgsim::SimWorld w = fgtest::sim_world(FG_SOURCE_DIR "/data/simworld.json", 50);
    front = fgtest::start_still_front(w);
  }
  std::unique_ptr<fg::TraderGateway> make() {
    fg::TraderGatewayArgs a;
    const fgsim::SimWorld w = front->world();
    fgtest::fill_login(a, w, *front);
    a.flowfile = tmp.path().string();
    a.Notify = {{"ans_queue", fg::owner_chan(ans)}};
    a.QVexception_queue = fg::owner_chan(qv);
    return fg::TraderGateway::create(std::move(a));
  }
  ~FrontRig() {
    front->stop();
    ctp_set_api_settings(CtpApiSettings{});
  }
  TempDir tmp;
  std::unique_ptr<fgsim::SimFront> front;
  std::shared_ptr<fg::ThreadChan> ans = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> qv = std::make_shared<fg::ThreadChan>();
};

TEST(TraderFront, LoginOutageAndANeverAnsweredQuery) {
  SettingsGuard guard;
  fg::runtime_settings().set(fg::RuntimeSettings::AnswerTimeout, 0.5);
  FrontRig f;
  auto t = f.make();
  ASSERT_EQ(take(f.ans, 60000ms), Value(true));
  EXPECT_EQ(t->SessionID().is_int(), true);

  // A query the front never answers: failure line, failed outcome, the road goes on.
  f.front->script("ReqQryTrade", {fgsim::AnswerMode::Never, 0, "", 0, 1});
  auto q = t->sendreq("ReqQryTrade", Record{{"wait_return", true}});
  EXPECT_EQ(t->wait_outcome(q), Value());
  auto ok = t->sendreq("ReqQryTradingAccount", Record{{"wait_return", true}, {"no_back", true}});
  EXPECT_EQ(t->wait_outcome(ok), Value(true));

  // The front goes away and comes back: one loss line, a new initialisation.
  f.front->stop();
  ASSERT_TRUE(eventually([&] { return t->Disconnected_.load(); }));
  std::this_thread::sleep_for(500ms);  // several reconnect attempts fail meanwhile
  f.front->start();
  ASSERT_EQ(take(f.ans, 60000ms), Value(true));
  const auto log_path = fg::daily_log_path(t->logfile_, "", fg::log_now());
  // The closing line follows the ready signal.
  EXPECT_TRUE(eventually([&] { return count_of(slurp(log_path), " -初始化完成") == 2; }));
  const std::string log = slurp(log_path);
  EXPECT_EQ(count_of(log, " -交易连接失败,错误原因:4097-网络读失败\n"), 1u);
  EXPECT_EQ(count_of(log, " --交易地址连接成功"), 2u);
  EXPECT_EQ(count_of(log, " -查询成交单:执行出错,数据丢失,参数:"), 1u);
  t->close();
  EXPECT_EQ(take(f.qv, 1000ms), Value("exception"));
}

// Whether a listener may take host:port now, waiting up to 5 s for another test run to let go of
// it; the reason when it may not.
std::string fixed_address_taken(const char* host, int port) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host, &a.sin_addr);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const int err = errno;
    ::close(fd);
    if (bound) return {};
    if (std::chrono::steady_clock::now() >= end) return std::strerror(err);
    std::this_thread::sleep_for(200ms);
  }
}

// The simulation preset: its one trading front 127.0.0.3:33205 is served here by the simulated
// front, which knows the preset's broker, the default AppID and the preset's AuthCode.
TEST(TraderFront, PresetLabelOnItsOwnFront) {
  // A preset's address is fixed: on a shared machine another run or a demo may serve it; this
  // test cannot run then, and nothing is wrong with the trader.
  if (const std::string why = fixed_address_taken("127.0.0.3", 33205); !why.empty())
    GTEST_SKIP() << "127.0.0.3:33205 is taken by another process (" << why
                 << "): the preset front test needs that fixed address";
  const fg::BrokerPreset* preset = nullptr;
  for (const auto& b : fg::presets().brokers)
    if (b.label.find("_仿真") != std::string::npos) preset = &b;
  ASSERT_NE(preset, nullptr);
  ASSERT_EQ(preset->trade_fronts, std::vector<std::string>{"tcp://127.0.0.3:33205"});
  fgsim::SimWorld w = fgsim::load_world_file(FG_SOURCE_DIR "/data/simworld.json");
  w.broker_id = preset->broker_id;
  w.app_id = fg::presets().trader_app_id;
  w.auth_code = preset->auth_code;
  w.qry_freq = 50;
  w.ftd_pkg_freq = 50;
  fgsim::SimFrontOptions so;
  so.host = "127.0.0.3";
  so.trade_port = 33205;
  so.tick_ms = 0;
  fgsim::SimFront front(w, so);
  front.start();
  TempDir tmp;
  auto ans = std::make_shared<fg::ThreadChan>();
  fg::TraderGatewayArgs a;
  a.BrokerID = preset->label;
  a.UserID = w.investor_id;
  a.Password = w.passwords.begin()->second;
  a.flowfile = tmp.path().string();
  a.Notify = {{"ans_queue", fg::owner_chan(ans)}};
  StdoutCapture capture;
  auto t = fg::TraderGateway::create(std::move(a));
  EXPECT_EQ(take(ans, 60000ms), Value(true));
  const std::string out = capture.take();
  EXPECT_EQ(t->TradeFrontAddr_, "tcp://127.0.0.3:33205");
  EXPECT_EQ(t->BrokerID_, preset->broker_id);
  EXPECT_EQ(t->AppID_, fg::presets().trader_app_id);
  EXPECT_EQ(fs::path(t->logfile_), tmp.path() / "logs" / preset->label / w.investor_id / "");
  EXPECT_EQ(fs::path(t->flowTrader_), tmp.path() / "flows" / preset->broker_id / w.investor_id / "FlowTrader" / "");
  EXPECT_EQ(t->logfile_.back(), '/');  // an empty last segment leaves the separator
  EXPECT_EQ(out.rfind("日志记录路径:" + t->logfile_ + "\n\n交易API版本:", 0), 0u) << out;
  EXPECT_EQ(t->ReqID(1)->get("reqfuncname"), Value("ReqAuthenticate"));
  EXPECT_EQ(t->ReqID(2)->get("reqfuncname"), Value("ReqUserLogin"));
  t->close();
  front.stop();
}

TEST(TraderFront, WatchdogWhenTheFrontIsGone) {
  SettingsGuard guard;
  fg::runtime_settings().set(fg::RuntimeSettings::ConnectTimeout, 0.5);
  CtpApiSettings s = ctp_api_settings();
  s.reconnect_ms = 100;
  ctp_set_api_settings(s);
  TempDir tmp;
  auto qv = std::make_shared<fg::ThreadChan>();
  // The probe finds the address; it is gone before the API connects.
  Listener l;
  fg::TraderGatewayArgs a;
  a.BrokerID = "9999";
  a.UserID = "100001";
  a.Password = "x";
  a.AuthCode = "x";
  a.TradeFrontAddr = l.address();
  a.flowfile = tmp.path().string();
  a.QVexception_queue = fg::owner_chan(qv);
  a.policy.api_factory = [&l](const std::string& flow, std::optional<bool>) {
    l.close();
    return CThostFtdcTraderApi::CreateFtdcTraderApi(flow.c_str());
  };
  StdoutCapture capture;
  auto t = fg::TraderGateway::create(std::move(a));
  EXPECT_EQ(take(qv, 20000ms), Value("exception"));
  t->close();
  const std::string out = capture.take();
  ctp_set_api_settings(CtpApiSettings{});
  EXPECT_NE(out.find(" -交易连接超时,请检查网络"), std::string::npos);
  EXPECT_NE(out.find("交易接口释放"), std::string::npos);
  EXPECT_EQ(out.find("交易地址连接成功"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(fs::path(t->logfile_) / "PositionTest.json"));
}

}  // namespace

// On the simulated front: a burst whose first orders leave on the caller's thread, then wait
// behind the closed gate on the send thread, then go out on the caller's thread again, reaches
// the front in its numbering order (the front numbers orders as they arrive).
TEST(TraderFront, ABurstAcrossBothSendPathsReachesTheFrontInOrder) {
  FrontRig f;
  auto t = f.make();
  ASSERT_EQ(take(f.ans, 60000ms), Value(true));
  const int already = f.front->received("ReqOrderInsert");
  std::vector<fg::RequestRef> refs;
  auto send = [&](int k) {
    for (int i = 0; i < k; ++i) {
      Record kw{{"InstrumentID", "rb2705"}, {"ExchangeID", "SHFE"}, {"Direction", "Buy"},
                {"Offset", "Open"},        {"HedgeFlag", "1"},     {"Volume", 1},
                {"LimitPrice", 3300.0},    {"advanced", Value()},  {"OrderMemo", "burst"},
                {"wait_return", true}};
      refs.push_back(t->sendreq("ReqOrderInsert", std::move(kw)));
    }
  };
  for (const char* key : {"Session", "order_exe", "ex_order_exe"}) t->FTDmaxsize_->set(key, 1000);
  t->FTDmaxsize_->set("OrderInsert", 3);
  send(6);
  ASSERT_TRUE(fgtest::eventually([&] { return f.front->received("ReqOrderInsert") >= already + 3; }));
  t->FTDmaxsize_->set("OrderInsert", 1000);
  send(3);
  for (const auto& ref : refs) ASSERT_TRUE(t->wait_order_reply(ref, 10s));
  send(3);
  for (std::size_t i = 9; i < refs.size(); ++i) ASSERT_TRUE(t->wait_order_reply(refs[i], 10s));
  ASSERT_TRUE(fgtest::eventually([&] { return f.front->received("ReqOrderInsert") == already + 12; }));

  // Each order's number at the front, once its returns reached the book.
  std::vector<std::string> sys;
  ASSERT_TRUE(fgtest::eventually([&] {
    const Record orders = t->book(fg::TraderBook::OrderDict).as_map();
    sys.clear();
    for (const auto& ref : refs) {
      const Value* o = orders.find(ref->at("order_id"));
      const Value s = o && o->is_map() ? o->as_map().get(Value("OrderSysID")) : Value();
      if (!s.is_str() || fg::str(s).find_first_not_of(' ') == std::string::npos) return false;
      sys.push_back(fg::str(s));
    }
    return true;
  }));
  for (std::size_t i = 1; i < sys.size(); ++i)
    EXPECT_LT(std::stoll(sys[i - 1]), std::stoll(sys[i])) << "order " << i + 1 << " reached the front early";
}

// ------------------------------------------------------------------ stray answers and odd records

// A strategy's query landing between authentication and login is refused by the front ("not
// logged in"); taken as a failed initialisation it shut the trader down. It waits for the login.
TEST(TraderStrayAnswers, AQueryBetweenAuthenticationAndLoginWaitsForTheLogin) {
  RigOptions o;
  o.api.connect_on_init = false;
  o.api.refuse_before_login = true;
  std::atomic<fg::TraderGateway*> trader{nullptr};
  fg::RequestRef early;
  std::mutex early_mu;
  o.api.on_authenticate = [&] {
    std::lock_guard lk(early_mu);
    if (early || !trader.load()) return;
    early = trader.load()->sendreq("ReqQryTradingAccount", Record{{"wait_return", true}});
  };
  Rig r(o);
  trader.store(r.t.get());
  r.api.connect();
  ASSERT_TRUE(r.ready());
  fg::RequestRef q;
  {
    std::lock_guard lk(early_mu);
    q = early;
  }
  ASSERT_TRUE(q);
  EXPECT_EQ(r.t->wait_outcome(q), Value(true));
  // It went out after the login, the chain's own queries before it.
  const auto calls = r.api.calls();
  std::size_t login_at = calls.size(), query_at = calls.size();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].kind == "ReqUserLogin") login_at = i;
    if (calls[i].n == q->number()) query_at = i;
  }
  EXPECT_LT(login_at, query_at);
  EXPECT_FALSE(r.t->stopping());
  EXPECT_FALSE(take(r.qv, 100ms));
  // Held queries are answered as failed when the connection is rebuilt before the login.
  r.api.disconnect(0x1001);
  auto held = r.t->sendreq("ReqQryInvestorPosition", Record{{"wait_return", true}});
  ASSERT_TRUE(eventually([&] { return r.t->sendReqQryqueue_->empty(); }));
  r.api.connect();
  EXPECT_EQ(r.t->wait_outcome(held), Value());
  ASSERT_TRUE(r.ready());
  EXPECT_FALSE(r.t->stopping());
}

// A refused authentication, login or chain step that is not the trader's own request (another
// number, a late answer) is logged and dropped: no exit, no end of the initialisation.
TEST(TraderStrayAnswers, ForeignRefusalsNeitherExitNorStopTheInitialisation) {
  struct Case {
    const char* callback;
    int n;
    bool before_login;
  };
  const Case cases[] = {
      {"OnRspUserLogin", 0, false},
      {"OnRspAuthenticate", 9999, false},
      {"OnRspUserLogin", 9999, true},
      {"OnRspQryTradingAccount", 777, true},
      {"OnRspSettlementInfoConfirm", 0, true},
      {"OnRspQryInvestorPositionDetail", 4242, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.callback) + " " + std::to_string(c.n));
    RigOptions o;
    o.api.connect_on_init = !c.before_login;
    Rig r(o);
    if (!c.before_login) ASSERT_TRUE(r.ready());
    CThostFtdcRspInfoField err{};
    err.ErrorID = 3;
    ctp_set_text(err.ErrorMsg, "CTP:不是这个会话的应答");
    CThostFtdcTraderSpi* spi = r.api.spi();
    const std::string cb = c.callback;
    if (cb == "OnRspUserLogin") spi->OnRspUserLogin(nullptr, &err, c.n, true);
    if (cb == "OnRspAuthenticate") spi->OnRspAuthenticate(nullptr, &err, c.n, true);
    if (cb == "OnRspQryTradingAccount") spi->OnRspQryTradingAccount(nullptr, &err, c.n, true);
    if (cb == "OnRspSettlementInfoConfirm") spi->OnRspSettlementInfoConfirm(nullptr, &err, c.n, true);
    if (cb == "OnRspQryInvestorPositionDetail") spi->OnRspQryInvestorPositionDetail(nullptr, &err, c.n, true);
    ASSERT_TRUE(eventually([&] {
      return r.log_text().find(cb) != std::string::npos &&
             r.log_text().find("CTP:不是这个会话的应答,nRequestID:" + std::to_string(c.n)) != std::string::npos;
    }));
    std::this_thread::sleep_for(200ms);  // room for a wrong exit or stop to show
    EXPECT_EQ(r.exits.load(), 0);
    EXPECT_FALSE(r.t->stopping());
    EXPECT_FALSE(take(r.qv, 0ms));
    if (c.before_login) {
      r.api.connect();
      EXPECT_TRUE(r.ready());
    }
  }
}

// One trade whose time does not read ("9:31:05") made the trade sort throw and ended the
// dispatcher. It sorts as null, is logged once and the dispatcher goes on.
TEST(TraderStrayAnswers, AnOddTradeStampIsKeptSortedAsNullAndLoggedOnce) {
  Rig r;
  ASSERT_TRUE(r.ready());
  auto trade = [](const char* id, const char* time) {
    CThostFtdcTradeField f{};
    ctp_set_text(f.ExchangeID, "SHFE");
    ctp_set_text(f.OrderSysID, "   11");
    ctp_set_text(f.TradeID, id);
    ctp_set_text(f.InstrumentID, "rb2601");
    ctp_set_text(f.TradeDate, "20261214");
    ctp_set_text(f.TradeTime, time);
    f.Direction = '0';
    f.OffsetFlag = '0';
    f.TradeType = '0';
    f.Volume = 1;
    f.Price = 3500;
    return f;
  };
  CThostFtdcTradeField odd = trade("  7", "9:31:05"), good = trade("  8", "09:31:06");
  r.api.spi()->OnRspQryTrade(&good, nullptr, 0, true);
  r.api.spi()->OnRspQryTrade(&odd, nullptr, 0, true);
  r.api.spi()->OnRspQryTrade(&odd, nullptr, 0, true);  // the same trade again: no second line
  ASSERT_TRUE(eventually([&] { return count_of(r.log_text(), " -查询成交单成功") >= 3; }));
  EXPECT_EQ(r.t->book(fg::TraderBook::TradeDict).as_map().size(), 2u);
  const Value frame = r.t->book(fg::TraderBook::TradeData);
  ASSERT_TRUE(frame.is_table());
  ASSERT_EQ(frame.as_table()->height(), 2u);
  EXPECT_EQ(frame.as_table()->column("TradeTime").str_at(0), "9:31:05");
  EXPECT_EQ(count_of(r.log_text(), " -成交时间无法识别,按空值排序:"), 1u);
  EXPECT_TRUE(r.t->worker("sendrsp")->is_alive());
  EXPECT_FALSE(r.t->stopping());
  auto q = r.t->sendreq("ReqQryTradingAccount", Record{{"wait_return", true}});
  EXPECT_EQ(r.t->wait_outcome(q), Value(true));
}

// An answer keyed by a list or a dict raises on the owner's side when its channel hands it to
// Python: such a ReqID is refused as a missing one, under None.
TEST(TraderOperations, AnUnhashableReqIDIsRefusedAsAMissingOne) {
  Rig r;
  ASSERT_TRUE(r.ready());
  const Value ids[] = {Value(List{Value(1), Value(2)}), Value(Record{{"a", 1}}), Value::set(List{Value(1)}),
                       Value::tuple(List{Value(1), Value(List{Value(2)})})};
  for (const Value& id : ids) {
    SCOPED_TRACE(fg::repr(id));
    r.req->put(Value(Record{{"reqfuncname", "get_account"}, {"ReqID", id}}));
    auto a = take(r.ans);
    ASSERT_TRUE(a);
    const Record& m = a->as_map();
    ASSERT_EQ(m.size(), 2u);  // the answer and 'return'
    EXPECT_TRUE(m.entries().front().first.is_none());
    EXPECT_NE(str(m.entries().front().second).find(" -操作请求无法执行:"), std::string::npos);
  }
  r.req->put(Value(Record{{"reqfuncname", "get_account"}, {"ReqID", Value::tuple(List{Value(1), Value("k")})}}));
  auto a = take(r.ans);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->as_map().at(Value::tuple(List{Value(1), Value("k")})).is_map());
}

// ------------------------------------------------------------------ console

// A stdout whose reader stalls: console lines were written holding data_lock, so the blocked
// writer froze every book read, operation and close(). Lines now wait for the reader in order.
TEST(TraderConsole, AStalledStdoutBlocksNoBookReadOperationOrClose) {
  Rig r;
  ASSERT_TRUE(r.ready());
  std::fflush(stdout);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(p[1], STDOUT_FILENO), 0);
  // Fill the pipe, so that the next write to stdout blocks until somebody reads.
  const int flags = ::fcntl(p[1], F_GETFL);
  ::fcntl(p[1], F_SETFL, flags | O_NONBLOCK);
  const std::string chunk(4096, 'x');
  while (::write(p[1], chunk.data(), chunk.size()) > 0) {
  }
  ::fcntl(p[1], F_SETFL, flags);
  // Printed lines under data_lock: malformed operations are refused with a printed line.
  for (int i = 0; i < 3; ++i) r.req->put(Value(Record{{"reqfuncname", 7}, {"ReqID", i}}));
  std::vector<Value> refusals;
  for (int i = 0; i < 3; ++i)
    if (auto a = take(r.ans, 3000ms)) refusals.push_back(*a);
  auto read = std::async(std::launch::async, [&] { return r.t->book(fg::TraderBook::AccountDict); });
  const bool read_done = read.wait_for(2s) == std::future_status::ready;
  auto closing = std::async(std::launch::async, [&] { r.t->close(); });
  const bool closed = closing.wait_for(3s) == std::future_status::ready;
  // Let the reader come back: everything queued arrives, in order.
  std::string got;
  std::thread drain([&] {
    char buf[65536];
    for (;;) {
      const ssize_t k = ::read(p[0], buf, sizeof buf);
      if (k <= 0) return;
      got.append(buf, static_cast<std::size_t>(k));
    }
  });
  const bool flushed = fg::console_flush(10s);
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(p[1]);
  EXPECT_TRUE(flushed);
  drain.join();
  ::close(p[0]);
  read.wait();
  closing.wait();
  EXPECT_TRUE(read_done) << "a book read waited for stdout";
  EXPECT_TRUE(closed) << "close() waited for stdout";
  EXPECT_EQ(refusals.size(), 3u);
  const std::size_t first = got.find("'ReqID': 0}"), second = got.find("'ReqID': 1}"),
                    third = got.find("'ReqID': 2}"), released = got.find("交易接口释放");
  ASSERT_NE(third, std::string::npos) << got.size() << " " << got.substr(got.find_first_not_of('x') == std::string::npos ? 0 : got.find_first_not_of('x'));
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_LT(third, released);
}

// An order booked as sent ("a") that never reached the front stayed "submitted" for ever. After
// the re-initialisation's order answer it is marked failed and its notice goes out; an order the
// front knows takes the front's status.
TEST(TraderOutage, APlaceholderTheFrontNeverGotFailsAfterTheReinitialisation) {
  Rig r;
  ASSERT_TRUE(r.ready());
  auto& t = *r.t;
  auto send = [&](const char* memo) {
    Record ord = order_request(memo);
    ord.set(Value("wait_return"), Value(true));
    auto ref = t.sendreq("ReqOrderInsert", ord);
    auto reply = t.wait_order_reply(ref, 10s);
    EXPECT_TRUE(reply && reply->is_map());
    return ref->at("order_id");
  };
  const Value lost = send("lost"), known = send("known");
  // The front holds only the second order.
  CThostFtdcOrderField held{};
  const std::string known_id = str(known);
  const std::size_t cut = known_id.rfind('_');
  ctp_set_text(held.InstrumentID, "rb2601");
  ctp_set_text(held.ExchangeID, "SHFE");
  ctp_set_text(held.OrderRef, known_id.substr(cut + 1));
  ctp_set_text(held.OrderSysID, "   77");
  held.FrontID = r.api.options().front_id;
  held.SessionID = r.api.options().session_id;
  held.OrderStatus = '3';
  held.Direction = '0';
  r.api.options().orders = {held};
  r.api.disconnect(0x1001);
  r.api.options().session_id = 7654321;
  r.api.connect();
  auto signal = take(r.ans, 60000ms);
  ASSERT_TRUE(signal && *signal == Value(true));
  const Record orders = t.book(fg::TraderBook::OrderDict).as_map();
  const Record& l = orders.at(lost).as_map();
  EXPECT_EQ(l.at(Value("OrderStatus")), Value("5"));
  EXPECT_EQ(l.at(Value("StatusMsg")), Value(fg::books::kLostOrderStatusMsg));
  EXPECT_EQ(orders.at(known).as_map().at(Value("OrderStatus")), Value("3"));
  bool noticed = false;
  while (auto v = take(r.rtn, 0ms)) {
    const Value* o = v->as_map().find(Value("order"));
    if (o && o->as_map().size() == 1 && o->as_map().contains(lost))
      noticed = o->as_map().at(lost).as_map().at(Value("OrderStatus")) == Value("5");
  }
  EXPECT_TRUE(noticed);
  EXPECT_EQ(count_of(r.log_text(), " -报单未到达交易前置,已置为失败,参数:"), 1u);
}

// PositionTest.json went through the fixed name "PositionTest.json.tmp": two writers of one
// folder clobbered each other, and a leftover in the way (here a folder) made every write fail.
TEST(TraderShutdown, PositionDumpUsesATemporaryNameOfItsOwn) {
  Rig r;
  ASSERT_TRUE(r.ready());
  const std::filesystem::path dir(r.t->logfile());
  std::filesystem::create_directory(dir / "PositionTest.json.tmp");
  EXPECT_NO_THROW(r.t->log_json());
  EXPECT_EQ(fg::json_loads(slurp(dir / "PositionTest.json")).as_map().size(), 3u);
}

// The front's announced limits were taken as `figure - 1` in int: INT_MIN wrapped to INT_MAX and
// turned flow control off. They are computed in 64 bits and kept within a sane range.
TEST(TraderGate, AnnouncedLimitsAreClampedToASaneRange) {
  const struct {
    int announced;
    std::int64_t kept;
  } rows[] = {
      {6, 5},           {2, 1},
      {1, 1},           {0, 1},  // one less would stop every request
      {-5, 1},          {INT_MIN, 1},
      {INT_MAX, fg::responses::kMaxFrontRate},
      {1000001, 1000000},
  };
  for (const auto& r : rows) EXPECT_EQ(fg::responses::front_rate_limit(r.announced), r.kept) << r.announced;
}

// The password and the AuthCode stayed in the trader's memory after close().
TEST(TraderShutdown, CloseWipesThePasswordAndTheAuthCode) {
  Rig r;
  ASSERT_TRUE(r.ready());
  const std::string& pw = r.t->Password();
  const std::string& code = r.t->AuthCode();
  ASSERT_EQ(pw, "pw-Secret-1");
  ASSERT_EQ(code, "AUTH-Secret-9");
  const char* pw_bytes = pw.data();  // short texts live inside the trader object itself
  const char* code_bytes = code.data();
  r.t->close();
  EXPECT_EQ(r.t->Password(), "");
  EXPECT_EQ(r.t->AuthCode(), "");
  EXPECT_EQ(std::string(pw_bytes, 11), std::string(11, '\0'));
  EXPECT_EQ(std::string(code_bytes, 13), std::string(13, '\0'));
}

// A malformed request of 1 MB came back whole in its refusal and went whole to the log and the
// console. The request's text is capped, with a marker that it was cut.
TEST(TraderOperations, RefusalsCarryACappedRequest) {
  Rig r;
  ASSERT_TRUE(r.ready());
  r.req->put(Value(Record{{"reqfuncname", 7}, {"ReqID", "big"}, {"blob", Value(std::string(1 << 20, 'z'))}}));
  auto a = take(r.ans);
  ASSERT_TRUE(a);
  const std::string text = str(a->as_map().at(Value("big")));
  EXPECT_LT(text.size(), fg::kRequestTextCap + 256);
  EXPECT_NE(text.find("...(已截断,共"), std::string::npos);
  EXPECT_LT(r.log_text().size(), 256u * 1024);
}
