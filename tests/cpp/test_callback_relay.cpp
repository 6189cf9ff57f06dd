// The relay in front of the trader: registered only when an outer object takes callbacks, it
// hands each named callback to that object and every other one to the trader's own handling.
// Also the send threads' plain request items (a host's own puts on the query road).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/settings.hpp"
#include "inproc_policy.hpp"
#include "platform/channels/owner_chan.hpp"
#include "trader/session/callback_relay.hpp"
#include "trader/session/trader_gateway.hpp"

#include "test_support.hpp"
#include "source_settings.hpp"

using namespace std::chrono_literals;
using fg::Record;
using fg::Value;

namespace {

const bool kSettingsPath = fgtest::use_source_settings();

// An outer callback object that only notes what reached it.
struct Spy final : CThostFtdcTraderSpi {
  std::vector<std::string> seen;
  void OnFrontDisconnected(int) override { seen.push_back("OnFrontDisconnected"); }
  void OnRtnOrder(CThostFtdcOrderField*) override { seen.push_back("OnRtnOrder"); }
  void OnRspError(CThostFtdcRspInfoField*, int, bool) override { seen.push_back("OnRspError"); }
  void OnHeartBeatWarning(int) override { seen.push_back("OnHeartBeatWarning"); }
};

struct Rig {
  fgtest::TempDir tmp;
  fg::InprocTraderApi api{[] {
    fg::InprocTraderApi::Options o;
    o.connect_on_init = false;  // the test drives the front events
    return o;
  }()};
  Spy spy;
  std::unique_ptr<fg::TraderGateway> trader;

  explicit Rig(std::vector<std::string> relayed) {
    fg::TraderGatewayArgs a;
    a.BrokerID = "9999";
    a.UserID = "100001";
    a.Password = "pw";
    a.AuthCode = "ac";
    a.TradeFrontAddr = "tcp://127.0.0.1:1";
    a.flowfile = tmp.path().string();
    a.policy = fgtest::inproc_policy(api);
    if (!relayed.empty()) {
      a.outer_callbacks = &spy;
      a.outer_callback_names = std::move(relayed);
    }
    trader = fg::TraderGateway::create(std::move(a));
  }
  ~Rig() { trader->close(); }
};

TEST(CallbackRelay, WithoutOverridesTheTraderItselfTakesEveryCallback) {
  Rig rig({});
  EXPECT_EQ(rig.api.spi(), static_cast<CThostFtdcTraderSpi*>(rig.trader.get()));
  EXPECT_FALSE(rig.trader->callback_relayed("OnRtnOrder"));
}

TEST(CallbackRelay, NamedCallbacksGoOutTheOthersStayWithTheTrader) {
  // Unknown names (a subclass's own methods) are ignored.
  Rig rig({"OnFrontDisconnected", "OnRtnOrder", "NotACallback"});
  CThostFtdcTraderSpi* registered = rig.api.spi();
  ASSERT_NE(registered, static_cast<CThostFtdcTraderSpi*>(rig.trader.get()));
  struct Row {
    const char* name;
    bool relayed;
  };
  const Row rows[] = {{"OnFrontDisconnected", true}, {"OnRtnOrder", true}, {"OnRspError", false},
                      {"OnHeartBeatWarning", false}, {"NotACallback", false}};
  for (const Row& r : rows) EXPECT_EQ(rig.trader->callback_relayed(r.name), r.relayed) << r.name;

  CThostFtdcOrderField order{};
  CThostFtdcRspInfoField info{};
  registered->OnFrontDisconnected(8193);
  registered->OnRtnOrder(&order);
  registered->OnRspError(&info, 1, true);
  registered->OnHeartBeatWarning(5);
  EXPECT_EQ(rig.spy.seen, (std::vector<std::string>{"OnFrontDisconnected", "OnRtnOrder"}));
  // The relayed loss never reached the trader's own handling.
  EXPECT_FALSE(rig.trader->disconnected());
  // Handing it back (what a subclass's super() call does) runs that handling.
  rig.trader->fg::TraderGateway::OnFrontDisconnected(8193);
  EXPECT_TRUE(rig.trader->disconnected());
}

TEST(CallbackRelay, EveryCallbackNameIsListedOnce) {
  const auto& names = fg::trader_callback_names();
  EXPECT_EQ(names.size(), 37u);  // the logout answer among them
  std::vector<std::string> sorted(names);
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
}

// Items put on the query road by a host in the plain form are sent like the builder's own; an
// item of no known kind is refused before it can stop the road.
TEST(OuterRequestItems, PlainItemsAreNumberedRegisteredAndSent) {
  Rig rig({});
  fg::TraderGateway& t = *rig.trader;
  const Value plain = Value::tuple({Value("ReqQrySettlementInfo"),
                                    Value(Record{{"BrokerID", "9999"}, {"InvestorID", "100001"}, {"Nope", 1}}),
                                    Value("请求查询结算单"), Value(Record{{"tag", "a"}})});
  auto item = t.outer_request_item(plain);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->kind, "ReqQrySettlementInfo");
  EXPECT_EQ(item->reqoper, "请求查询结算单");
  EXPECT_EQ(item->n, t.request_number());
  const auto rec = t.ReqID(item->n);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->snapshot().at(Value("reqfunc")), Value("ReqQry"));
  EXPECT_EQ(rec->snapshot().at(Value("tag")), Value("a"));
  EXPECT_EQ(std::string(static_cast<CThostFtdcQrySettlementInfoField*>(item->field.get())->InvestorID), "100001");
  // A given request number is kept.
  auto given = t.outer_request_item(Value::tuple(
      {Value("ReqQrySettlementInfo"), Value(Record{}), Value("x"), Value(Record{{"nRequestID", 777}})}));
  ASSERT_TRUE(given);
  EXPECT_EQ(given->n, 777);
  for (const Value& bad : {Value("ReqNothing"), Value(3)})
    EXPECT_FALSE(t.outer_request_item(Value::tuple({bad, Value(Record{}), Value("x"), Value(Record{})})));
  EXPECT_FALSE(t.outer_request_item(Value("ReqQrySettlementInfo")));
  EXPECT_THROW(t.outer_request_item(Value::tuple({Value("ReqQrySettlementInfo"),
                                                   Value(Record{{"BrokerID", std::string(40, 'x')}}),
                                                   Value("x"), Value(Record{})})),
               std::invalid_argument);

  // On the road it is sent under the rate gate like any query of the builder.
  rig.api.connect();
  t.channel("_sendReqQryqueue")->put(plain);
  EXPECT_TRUE(rig.api.wait_calls("ReqQrySettlementInfo", 1, 20000ms));
  EXPECT_TRUE(t.worker("sendreqqry")->is_alive());
}

}  // namespace
