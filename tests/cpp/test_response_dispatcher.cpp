// The response dispatcher: the front's announced limits become the rate table's, a refused
// authentication or login of our own ends the process, and a refusal that answers no request of
// ours, or to one that no longer waits for it, is logged and dropped. Run on the in-process trading
// API.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <string>
#include <thread>

#include "core/settings.hpp"
#include "trader/responses/answer_branches.hpp"
#include "trader/session/trader_gateway.hpp"

#include "source_settings.hpp"
#include "test_support.hpp"
#include "trader_rig.hpp"

using namespace std::chrono_literals;
using Rig = fgtest::TraderRig;
using RigOptions = fgtest::TraderRigOptions;
using fgtest::eventually;
using fgtest::count_of;
using fgtest::take;

namespace {

const bool kSettingsPath = fgtest::use_source_settings();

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
    EXPECT_EQ(*ready, fg::Value(false));
    r.t->close();
    EXPECT_EQ(r.exits.load(), 1);
    EXPECT_TRUE(r.api.released());
    EXPECT_FALSE(r.t->is_login());
    const std::string log = r.log_text();
    EXPECT_NE(log.find(which ? "OnRspUserLogin请求账户登录失败,错误信息:CTP:不合法的登录,nRequestID:2,参数:{"
                             : "OnRspAuthenticate请求身份认证失败,错误信息:CTP:认证失败,nRequestID:1,参数:{"),
              std::string::npos)
        << log;
  }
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

// An answer is taken only while its request waits for it: from its send up to and including its
// last packet. Under the number of a request whose answer is over (a query of the login answered
// before the ready signal, a query answered a moment ago, one the road gave up on) a relay or a
// faulty front could add the login's lots or orders again, or any record at all: logged once
// and dropped, the books as they were, and the road goes on.
TEST(TraderStrayAnswers, AnAnswerIsTakenOnlyWhileItsRequestWaitsForIt) {
  struct Reset {
    ~Reset() { fg::runtime_settings().reset(); }
  } reset;
  RigOptions o;
  CThostFtdcInvestorPositionDetailField held{};  // the one lot the login's lots answer lists
  ctp_set_text(held.BrokerID, "9999");
  ctp_set_text(held.InvestorID, "100001");
  ctp_set_text(held.InstrumentID, "rb2601");
  ctp_set_text(held.ExchangeID, "SHFE");
  ctp_set_text(held.OpenDate, "20261211");
  ctp_set_text(held.TradingDay, "20261214");
  ctp_set_text(held.TradeID, "  501");
  held.Direction = '0';
  held.HedgeFlag = '1';
  held.TradeType = '0';
  held.Volume = 1;
  held.OpenPrice = 3500.0;
  o.api.details = {held};
  Rig r(o);
  ASSERT_TRUE(r.ready());
  fg::TraderGateway& t = *r.t;
  CThostFtdcTraderSpi* spi = r.api.spi();

  auto login_query = [&](std::string_view kind) {  // the login's own (the first of its kind)
    for (std::int64_t n : t.ReqID_numbers())  // ascending
      if (fg::RequestRef q = t.ReqID(n); q && q->get("reqfuncname") == fg::Value(kind)) return static_cast<int>(n);
    ADD_FAILURE() << "no " << kind;
    return 0;
  };
  auto account = [](double balance) {
    CThostFtdcTradingAccountField a{};
    ctp_set_text(a.BrokerID, "9999");
    ctp_set_text(a.AccountID, "100001");
    ctp_set_text(a.CurrencyID, "CNY");
    a.Balance = balance;
    return a;
  };
  auto balance = [&] { return t.book(fg::TraderBook::AccountDict).as_map().at(fg::Value("Balance")).as_float(); };
  auto lots = [&] { return t.book(fg::TraderBook::PositionDetailDict).as_map().size(); };
  auto orders = [&] { return t.book(fg::TraderBook::OrderDict).as_map().size(); };
  auto dropped = [&](const std::string& callback, int n) {
    const std::string line = " -应答所属请求已结束或未发送,已丢弃," + callback + ",nRequestID:" + std::to_string(n) + ",";
    return eventually([&] { return r.log_text().find(line) != std::string::npos; });
  };
  ASSERT_EQ(lots(), 1u);
  ASSERT_EQ(orders(), 0u);
  ASSERT_EQ(balance(), 0.0);

  // The login's answers ended before the ready signal: 1000 lots under its lots query, another
  // session's order under its order query, an account under its account query.
  CThostFtdcInvestorPositionDetailField forged_lot = held;
  ctp_set_text(forged_lot.TradeID, "  999");
  forged_lot.Volume = 1000;
  forged_lot.OpenPrice = 1.0;
  CThostFtdcOrderField forged_order{};
  ctp_set_text(forged_order.InstrumentID, "rb2601");
  ctp_set_text(forged_order.ExchangeID, "SHFE");
  ctp_set_text(forged_order.OrderRef, "1");
  ctp_set_text(forged_order.OrderSysID, "  9901");
  forged_order.FrontID = 9;
  forged_order.SessionID = 99;
  forged_order.OrderStatus = '3';
  forged_order.Direction = '0';
  forged_order.VolumeTotalOriginal = 1;
  forged_order.LimitPrice = 3500.0;
  CThostFtdcTradingAccountField forged_account = account(7777.0);
  const int lots_query = login_query("ReqQryInvestorPositionDetail");
  const int order_query = login_query("ReqQryOrder");
  const int account_query = login_query("ReqQryTradingAccount");
  spi->OnRspQryInvestorPositionDetail(&forged_lot, nullptr, lots_query, true);
  spi->OnRspQryOrder(&forged_order, nullptr, order_query, true);
  spi->OnRspQryTradingAccount(&forged_account, nullptr, account_query, true);
  EXPECT_TRUE(dropped("OnRspQryInvestorPositionDetail", lots_query));
  EXPECT_TRUE(dropped("OnRspQryOrder", order_query));
  EXPECT_TRUE(dropped("OnRspQryTradingAccount", account_query));
  EXPECT_EQ(lots(), 1u);
  EXPECT_EQ(orders(), 0u);
  EXPECT_EQ(balance(), 0.0);

  // A query that waits takes its answer, through its last packet; a packet after that is over.
  const int waiting = fgtest::waiting_query(r, "ReqQryTradingAccount");
  ASSERT_NE(waiting, 0);
  CThostFtdcTradingAccountField first = account(1111.0), again = account(2222.0);
  spi->OnRspQryTradingAccount(&first, nullptr, waiting, true);
  ASSERT_TRUE(eventually([&] { return balance() == 1111.0; }));
  spi->OnRspQryTradingAccount(&again, nullptr, waiting, true);
  EXPECT_TRUE(dropped("OnRspQryTradingAccount", waiting));
  EXPECT_EQ(balance(), 1111.0);

  // A query the road gave up on (nothing came within its wait) takes nothing either.
  fg::runtime_settings().set(fg::RuntimeSettings::ReplyTimeout, 0.2);
  const int given_up = fgtest::waiting_query(r, "ReqQryTradingAccount");
  ASSERT_NE(given_up, 0);
  ASSERT_TRUE(eventually([&] {
    return r.log_text().find(":执行出错,数据丢失,参数:") != std::string::npos &&
           r.log_text().find(",请求编号:" + std::to_string(given_up) + "\n") != std::string::npos;
  }));
  CThostFtdcTradingAccountField late = account(3333.0);
  spi->OnRspQryTradingAccount(&late, nullptr, given_up, true);
  EXPECT_TRUE(dropped("OnRspQryTradingAccount", given_up));
  EXPECT_EQ(balance(), 1111.0);

  // Each number's drop is logged once, and the road goes on: the next query is answered.
  EXPECT_EQ(count_of(r.log_text(), "nRequestID:" + std::to_string(given_up) + ",应答:"), 1u);
  fg::runtime_settings().reset();
  r.api.unsilence("ReqQryTradingAccount");
  auto next = t.sendreq("ReqQryTradingAccount", fg::Record{{"wait_return", true}});
  EXPECT_EQ(t.wait_outcome(next), fg::Value(true));
  EXPECT_FALSE(t.stopping());
}

}  // namespace
