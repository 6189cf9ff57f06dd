// The response dispatcher: the front's announced limits become the rate table's, a refused
// authentication or login of our own ends the process, and a refusal that answers no request of
// ours is logged and dropped. Run on the in-process trading API.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <string>
#include <thread>

#include "trader/responses/answer_branches.hpp"
#include "trader/session/trader_gateway.hpp"

#include "source_settings.hpp"
#include "test_support.hpp"
#include "trader_rig.hpp"

using namespace std::chrono_literals;
using Rig = fgtest::TraderRig;
using RigOptions = fgtest::TraderRigOptions;
using fgtest::eventually;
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

}  // namespace
