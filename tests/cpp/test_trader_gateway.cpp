// The trader gateway itself: construction (folders, threads, the first requests, presets, refused
// arguments, each trader's own rate table), front events (the drain of what waits when the front
// goes away), the connection watchdog, shutdown and close (the position dump, a worker failure,
// wiped secrets). Tables run on the in-process trading API; the login, outage, preset and
// watchdog cases also run against the simulated front on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.hpp"
#include "core/json_reading.hpp"
#include "core/textforms.hpp"
#include "frame/daily_log.hpp"
#include "frame/presets.hpp"
#include "frame/quote_layout.hpp"
#include "platform/channels/owner_chan.hpp"
#include "platform/ctp/ctp_settings.hpp"
#include "platform/simfront/sim_front.hpp"
#include "trader/session/trader_gateway.hpp"

#include "inproc_policy.hpp"
#include "sim_front_support.hpp"
#include "source_settings.hpp"
#include "stdout_capture.hpp"
#include "test_support.hpp"
#include "trader_rig.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fg::Record;
using fg::Value;
using Rig = fgtest::TraderRig;
using RigOptions = fgtest::TraderRigOptions;
using fgtest::count_of;
using fgtest::eventually;
using fgtest::HeldPort;
using fgtest::order_request;
using fgtest::SettingsGuard;
using fgtest::slurp;
using fgtest::StdoutCapture;
using fgtest::take;
using fgtest::TempDir;
using fgtest::FrontRig;
using fgtest::Listener;

namespace {

const bool kSettingsPath = fgtest::use_source_settings();

// ------------------------------------------------------------------ construction

TEST(TraderConstruction, FoldersThreadsAndTheFirstRequests) {
  for (bool quote : {false, true}) {
    RigOptions o;
    o.quote_channel = quote;
    Rig r(o);
    ASSERT_TRUE(r.ready());
    auto& t = *r.t;
    const fs::path root = r.tmp.path();
    EXPECT_EQ(fs::path(t.logfile()), root / "logs" / "9999" / "100001" / "acct1");
    EXPECT_EQ(fs::path(t.flow_folder()), root / "flows" / "9999" / "100001" / "FlowTrader" / "acct1");
    EXPECT_TRUE(fs::is_directory(t.logfile()));
    EXPECT_TRUE(fs::is_directory(t.flow_folder()));
    EXPECT_EQ(r.api.flow_path(), t.flow_folder());
    EXPECT_EQ(r.api.production_mode(), std::optional<bool>(true));

    // Six listed workers, seven with a quote engine; the two send threads by their names.
    auto listed = t.threads();
    EXPECT_EQ(listed.size(), quote ? 7u : 6u);
    for (auto* w : listed) EXPECT_TRUE(w->is_alive()) << w->name();
    EXPECT_EQ(t.worker("sendreqqry")->name().rfind("TD_whilereq-", 0), 0u) << t.worker("sendreqqry")->name();
    EXPECT_EQ(t.worker("sendreqqry_order")->name().rfind("TD_whilereq_order-", 0), 0u);
    EXPECT_EQ(listed.front(), t.worker("sendreqqry"));
    EXPECT_EQ(listed.back(), t.worker("savedata"));
    EXPECT_EQ(t.worker("newquote") != nullptr, quote);
    EXPECT_TRUE(t.worker("init_queue") && t.worker("exception") && t.worker("sendreqqry_order"));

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
    EXPECT_TRUE(t.is_login());
    EXPECT_EQ(t.FrontID(), Value(1));
    EXPECT_EQ(t.SessionID(), Value(1234567));
    EXPECT_EQ(t.TradingDay(), "20261214");
    EXPECT_EQ(t.order_ref(), 10);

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
  EXPECT_EQ(r.t->broker_id(), preset->broker_id);
  EXPECT_EQ(r.t->AuthCode(), preset->auth_code);
  EXPECT_EQ(r.t->app_id(), "my_app_1");
  EXPECT_EQ(fs::path(r.t->logfile()), r.tmp.path() / "logs" / preset->label / "100001" / "acct1");
  EXPECT_EQ(fs::path(r.t->flow_folder()),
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

TEST(TraderGate, EachTraderHasItsOwnDefaultTable) {
  RigOptions o;
  o.table = nullptr;
  o.api.ftd_pkg_freq = 6;
  o.api.qry_freq = 2;
  Rig a(o), b(o);
  ASSERT_TRUE(a.ready());
  ASSERT_TRUE(b.ready());
  EXPECT_NE(a.t->rate_table(), b.t->rate_table());
  a.t->rate_table()->set("OrderInsert", 1);
  EXPECT_EQ(b.t->rate_table()->get("OrderInsert"), 6);
  EXPECT_EQ(b.t->rate_table()->items(),
            (std::vector<std::pair<std::string, int64_t>>{{"Session", 5}, {"ReqQry", 1}, {"OrderInsert", 6},
                                                          {"OrderAction", 6}, {"order_exe", 10},
                                                          {"ex_order_exe", 10}}));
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
  EXPECT_FALSE(t.is_login());
  EXPECT_TRUE(t.disconnected());

  // Orders sent while the front is known to be away are answered at once, not sent.
  Record ord = order_request();
  ord.set(Value("wait_return"), Value(true));
  auto order = t.sendreq("ReqOrderInsert", ord);
  auto order2 = t.sendreq("ReqOrderInsert", ord);
  for (auto* ref : {&order, &order2}) {
    auto reply = t.wait_order_reply(*ref, 0s);
    ASSERT_TRUE(reply && reply->is_str());
    EXPECT_NE(reply->as_str().find(":连接已断开,请求未发送,nRequestID:" + std::to_string((*ref)->number()) + ","),
              std::string::npos)
        << reply->as_str();
  }

  // The query on the road is given up at once, the queued ones are answered as failed.
  EXPECT_EQ(t.wait_outcome(stuck), Value());
  for (auto& b : behind) EXPECT_EQ(t.wait_outcome(b), Value());
  r.api.options().session_id = 7654321;  // the next login opens a new session
  r.api.connect();
  ASSERT_TRUE(r.ready());
  const std::string out = capture.take();
  EXPECT_EQ(r.api.count("ReqOrderInsert"), 0u);
  EXPECT_EQ(r.api.count("ReqQryClassifiedInstrument"), 0u);  // never sent after the reconnect

  const std::string log = r.log_text();
  EXPECT_EQ(count_of(log, " -交易连接失败,错误原因:4097-网络读失败\n"), 1u);
  EXPECT_EQ(count_of(log, " -交易连接失败,错误原因:"), 1u);
  EXPECT_EQ(count_of(log, " -请求查询结算单:执行出错,数据丢失,参数:"), 1u);
  EXPECT_EQ(count_of(out, " -请求查询结算单:执行出错,数据丢失,参数:"), 1u);
  EXPECT_EQ(r.api.count("ReqAuthenticate"), 2u);
  EXPECT_FALSE(t.disconnected());
  // The road goes on after the reconnect.
  auto fresh = t.sendreq("ReqQryTradingAccount", Record{{"wait_return", true}});
  EXPECT_EQ(t.wait_outcome(fresh), Value(true));
}

TEST(TraderOutage, EveryKindAskedWhileDownIsAnsweredAtOnceAsNotSent) {
  Rig r;
  ASSERT_TRUE(r.ready());
  auto& t = *r.t;
  r.api.disconnect(0x1001);
  ASSERT_TRUE(t.disconnected());
  // A waited query, a cancel and an order: each answered within its sendreq call (nothing to
  // wait for afterwards), with the not-sent text of its kind.
  struct Case {
    const char* kind;
    Record kw;
    const char* text;  // empty: a query, whose failed outcome is None
  };
  Record cancel{{"InstrumentID", "rb2601"}, {"ExchangeID", "SHFE"}, {"order_id", "1_100001_3"},
                {"OrderSysID", "      123"}, {"OrderMemo", ""}};
  std::vector<Case> cases{{"ReqQryClassifiedInstrument", Record{}, ""},
                          {"ReqQryTradingAccount", Record{}, ""},
                          {"ReqOrderAction", cancel, " -撤单:连接已断开,请求未发送,nRequestID:"},
                          {"ReqOrderInsert", order_request(), " -报单:连接已断开,请求未发送,nRequestID:"}};
  for (Case& c : cases) {
    c.kw.set(Value("wait_return"), Value(true));
    auto ref = t.sendreq(c.kind, c.kw);
    const std::int64_t n = ref->number();
    ASSERT_NE(n, 0) << c.kind;
    if (*c.text == 0) {
      ASSERT_TRUE(t.replies("_BackSuccFail")->filled(n)) << c.kind;
      EXPECT_EQ(t.wait_outcome(ref), Value()) << c.kind;
    } else {
      ASSERT_TRUE(t.replies("_ReturnData_order")->filled(n)) << c.kind;
      auto reply = t.wait_order_reply(ref, 0s);
      ASSERT_TRUE(reply && reply->is_str()) << c.kind;
      EXPECT_NE(reply->as_str().find(c.text + std::to_string(n) + ","), std::string::npos) << reply->as_str();
    }
  }
  // The next connection's own chain is not refused (its authentication is built while the link
  // still reads as down); none of the requests above is sent on it.
  r.api.connect();
  ASSERT_TRUE(r.ready());
  EXPECT_EQ(r.api.count("ReqAuthenticate"), 2u);
  auto fresh = t.sendreq("ReqQryTradingAccount", Record{{"wait_return", true}});
  EXPECT_EQ(t.wait_outcome(fresh), Value(true));
  EXPECT_EQ(r.api.count("ReqQryClassifiedInstrument"), 0u);
  EXPECT_EQ(r.api.count("ReqOrderAction"), 0u);
  EXPECT_EQ(r.api.count("ReqOrderInsert"), 0u);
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
  EXPECT_EQ(slurp(fs::path(r.t->logfile()) / "PositionTest.json"),
            "{\n    \"Position\": {},\n    \"MiDdict\": {},\n    \"Account\": {}\n}");
  for (auto* w : r.t->threads()) EXPECT_FALSE(w->is_alive()) << w->name();
  EXPECT_FALSE(r.t->worker("sendreqqry_order")->is_alive());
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
    const fs::path dump = fs::path(r.t->logfile()) / "PositionTest.json";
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

TEST(TraderShutdown, AWorkerFailureShutsDownAndCloseStopsEverything) {
  Rig r;
  ASSERT_TRUE(r.ready());
  auto& t = *r.t;
  // A response item that is no record makes the dispatcher fail: the trader shuts down.
  t.channel("_sendOnRspqueue")->put(Value(5));
  ASSERT_EQ(take(r.qv, 20000ms), Value("exception"));
  ASSERT_TRUE(eventually([&] { return r.api.released(); }));
  EXPECT_NE(r.log_text().find("------------------------------+\nException in thread "), std::string::npos);
  t.close();
  for (auto* w : {t.worker("sendreqqry"), t.worker("sendreqqry_order"), t.worker("sendrsp"), t.worker("sendOnRtnOrder"),
                  t.worker("sendOnRtnTrade"), t.worker("init_queue"), t.worker("exception"), t.worker("reqoperation"),
                  t.worker("savedata")})
    EXPECT_FALSE(w->is_alive()) << w->name();
}

// An owner's ans_queue that hands every item on to `out` and, once armed, closes the trader on
// the answer to ReqID "x", as a strategy's channel may; the put runs on the dispatcher.
class ClosingChan final : public fg::OwnerChan {
 public:
  explicit ClosingChan(std::shared_ptr<fg::ThreadChan> out) : out_(std::move(out)) {}
  std::atomic<fg::TraderGateway*> trader{nullptr};
  fg::ThreadChan took;  // seconds the close() inside took
  void put(Value v) override {
    fg::TraderGateway* t = trader.load();
    if (t && v.is_map() && v.as_map().contains(Value("x"))) {
      trader.store(nullptr);
      const auto t0 = std::chrono::steady_clock::now();
      t->close();
      took.put(Value(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()));
    }
    out_->put(std::move(v));
  }
  Value get() override { return out_->get(); }
  std::optional<Value> get_for(std::chrono::nanoseconds timeout) override { return out_->try_get_for(timeout); }
  bool empty() const override { return out_->empty(); }
  std::string kind() const override { return "ClosingChan"; }

 private:
  std::shared_ptr<fg::ThreadChan> out_;
};

// close() on one of the trader's workers joined that very worker (and a close() under way
// elsewhere, holding the close lock, would have waited for it in turn): it asks for the stop and
// returns; the shutdown runs, and the trader is closed() only by the owner's close(), which
// joins every worker.
TEST(TraderShutdown, CloseOnTheTradersOwnThreadAsksForTheStopAndReturns) {
  auto answers = std::make_shared<fg::ThreadChan>();
  auto ans = std::make_shared<ClosingChan>(answers);
  RigOptions o;
  o.tweak = [&](fg::TraderGatewayArgs& a) {
    for (auto& [name, chan] : a.Notify)
      if (name == "ans_queue") chan = ans;
  };
  Rig r(o);
  ASSERT_EQ(answers->get(30s), Value(true));  // ready
  auto& t = *r.t;
  ans->trader.store(&t);
  r.req->put(Value(Record{{"reqfuncname", "get_account"}, {"ReqID", "x"}}));
  const Value took = ans->took.get(30s);
  EXPECT_LT(took.as_float(), 5.0);
  EXPECT_FALSE(t.closed());
  EXPECT_TRUE(t.worker("exception")->join_for(30s));  // the shutdown ran to its end
  EXPECT_TRUE(r.api.released());
  EXPECT_EQ(take(r.qv, 1000ms), Value("exception"));
  t.close();
  EXPECT_TRUE(t.closed());
  for (auto* w : {t.worker("sendreqqry"), t.worker("sendreqqry_order"), t.worker("sendrsp"), t.worker("sendOnRtnOrder"),
                  t.worker("sendOnRtnTrade"), t.worker("init_queue"), t.worker("reqoperation"), t.worker("savedata")})
    EXPECT_FALSE(w->is_alive()) << w->name();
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

// ------------------------------------------------------------------ against the simulated front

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
  ASSERT_TRUE(eventually([&] { return t->disconnected(); }));
  std::this_thread::sleep_for(500ms);  // several reconnect attempts fail meanwhile
  f.front->start();
  ASSERT_EQ(take(f.ans, 60000ms), Value(true));
  const auto log_path = fg::daily_log_path(t->logfile(), "", fg::log_now());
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
  EXPECT_EQ(t->trade_front(), "tcp://127.0.0.3:33205");
  EXPECT_EQ(t->broker_id(), preset->broker_id);
  EXPECT_EQ(t->app_id(), fg::presets().trader_app_id);
  EXPECT_EQ(fs::path(t->logfile()), tmp.path() / "logs" / preset->label / w.investor_id / "");
  EXPECT_EQ(fs::path(t->flow_folder()), tmp.path() / "flows" / preset->broker_id / w.investor_id / "FlowTrader" / "");
  EXPECT_EQ(t->logfile().back(), '/');  // an empty last segment leaves the separator
  EXPECT_EQ(out.rfind("日志记录路径:" + t->logfile() + "\n\n交易API版本:", 0), 0u) << out;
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
  // The probe finds the address; it is gone before the API connects. The port stays held (bound,
  // not listening): a front of another test, free to take a port merely freed, never answers there.
  HeldPort held;
  ASSERT_TRUE(held.listen());
  fg::TraderGatewayArgs a;
  a.BrokerID = "9999";
  a.UserID = "100001";
  a.Password = "x";
  a.AuthCode = "x";
  a.TradeFrontAddr = held.address();
  a.flowfile = tmp.path().string();
  a.QVexception_queue = fg::owner_chan(qv);
  a.policy.api_factory = [&held](const std::string& flow, std::optional<bool>) {
    held.stop_listening();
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
  EXPECT_TRUE(fs::is_regular_file(fs::path(t->logfile()) / "PositionTest.json"));
}

}  // namespace

// ------------------------------------------------------------------ quote road

// With a thread channel for quotes in and thread channels for the notices, the quote engine runs
// on the thread that puts the quote: the put has taken it in, and its notice is out, by the time
// it returns (even while that thread holds data_lock, which the engine takes again). An owner
// channel of another kind for the notices keeps the engine on its own thread behind the channel,
// which waits for data_lock.
TEST(TraderQuoteRoad, TheEngineRunsOnThePuttingThreadWhenEveryChannelIsAThreadChannel) {
  SettingsGuard guard;
  fg::runtime_settings().set(fg::RuntimeSettings::FundsQueryInterval, 1e6);
  // An owner's channel that is no thread channel (as a Python object is), passing items on.
  struct OtherKind final : fg::OwnerChan {
    std::shared_ptr<fg::ThreadChan> to;
    void put(Value v) override { to->put(std::move(v)); }
    Value get() override { return to->get(); }
    std::optional<Value> get_for(std::chrono::nanoseconds t) override { return to->try_get_for(t); }
    bool empty() const override { return to->empty(); }
    std::string kind() const override { return "OtherKind"; }
  };
  for (const bool thread_channels : {true, false}) {
    SCOPED_TRACE(thread_channels ? "thread channels" : "another kind of notice channel");
    RigOptions o;
    o.quote_channel = true;
    o.tweak = [&](fg::TraderGatewayArgs& a) {
      if (thread_channels) return;
      for (auto& [name, chan] : a.Notify)
        if (name == "quote_queue") {
          auto other = std::make_shared<OtherKind>();
          other->to = std::dynamic_pointer_cast<fg::ThreadOwnerChan>(chan)->chan();
          chan = other;
        }
    };
    Rig r(o);
    ASSERT_TRUE(r.ready());
    r.settle();
    CThostFtdcDepthMarketDataField d{};
    ctp_set_text(d.InstrumentID, "rb2601");
    ctp_set_text(d.ExchangeID, "SHFE");
    d.LastPrice = 3500.0, d.Volume = 10, d.Turnover = 350000.0 * 10;
    d.LowerLimitPrice = 3000.0, d.UpperLimitPrice = 4000.0, d.PreSettlementPrice = 3490.0;
    d.BidPrice1 = 3499.0, d.AskPrice1 = 3501.0, d.BidVolume1 = d.AskVolume1 = 3;
    // A first quote, taken in before the one under test, shows the quote worker is up and has
    // seen the login (a slow start would otherwise leave the put queued for the worker).
    d.LastPrice = 3499.0;
    r.quote_in->put(Value(fg::layout_quote(d)));
    ASSERT_TRUE(take(r.quotes, 5000ms));
    d.LastPrice = 3500.0;
    {
      std::lock_guard lk(r.t->data_lock());
      r.quote_in->put(Value(fg::layout_quote(d)));
      if (thread_channels) {
        EXPECT_EQ(r.quotes->size(), 1u);
        EXPECT_TRUE(r.quote_in->empty());
      } else {
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(r.quotes->empty());  // the engine's own thread waits for data_lock
      }
    }
    auto notice = take(r.quotes, 5000ms);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->as_map().at(Value("quote")).as_map().at(Value("LastPrice")), Value(3500.0));
  }
}
