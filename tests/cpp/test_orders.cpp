// The orders component end to end against the simulated front on 127.0.0.1: cancellation
// through the operation channel and by direct call (sent, refused as finished, refused by flow
// control, timed out while the front is down, malformed requests), and the operations that now
// reach the order lookups and statistics.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.hpp"
#include "core/textforms.hpp"
#include "frame/daily_log.hpp"
#include "platform/channels/owner_chan.hpp"
#include "platform/ctp/ctp_settings.hpp"
#include "platform/simfront/sim_front.hpp"
#include "trader/orders/orders.hpp"
#include "trader/session/trader_gateway.hpp"

#include "sim_front_support.hpp"
#include "test_support.hpp"
#include "source_settings.hpp"

using namespace std::chrono_literals;
using fg::List;
using fg::Record;
using fg::Value;

namespace fg {
inline void PrintTo(const Value& v, std::ostream* os) { *os << repr(v); }
}  // namespace fg

namespace {

const bool kSettingsPath = fgtest::use_source_settings();

struct SettingsGuard {
  ~SettingsGuard() {
    fg::runtime_settings().reset();
    ::ctp_set_api_settings(::CtpApiSettings{});
  }
};

// The front with the orders world (every status and offset, resting orders of an earlier session
// 1_88001_*) and a trader logged in to it.
struct FrontRig {
  FrontRig() {
    ::CtpApiSettings s = ::ctp_api_settings();
    s.reconnect_ms = 100;
    ::ctp_set_api_settings(s);
    world = fgtest::sim_world(FG_SOURCE_DIR "/data/simworld_orders.json", 50);
    front = fgtest::start_still_front(world);
    fg::TraderGatewayArgs a;
    fgtest::fill_login(a, world, *front);
    a.flowfile = tmp.path().string();
    a.Reqqueue = fg::owner_chan(req);
    a.Notify = {{"ans_queue", fg::owner_chan(ans)}};
    a.policy.exit_process = [](int) {};
    t = fg::TraderGateway::create(std::move(a));
  }
  ~FrontRig() {
    t->close();
    front->stop();
  }
  bool ready() {
    auto v = ans->try_get_for(30000ms);
    return v && *v == Value(true);
  }
  // The answer of operation request `id`.
  Value operate(Record request, int id) {
    request.set(Value("ReqID"), Value(id));
    req->put(Value(std::move(request)));
    for (;;) {
      auto v = ans->try_get_for(30000ms);
      if (!v) return Value("no answer");
      if (v->is_map() && v->as_map().contains(Value(id))) return v->as_map().at(Value(id));
    }
  }
  char front_status(const std::string& ref) const {
    for (const auto& o : front->world().orders)
      if (o.SessionID == 88001 && std::string(o.OrderRef) == ref) return o.OrderStatus;
    return '?';
  }
  CThostFtdcInputOrderActionField last_cancel() const {
    fgsim::SimFront::ReceivedRequest r = front->last_request("ReqOrderAction");
    CThostFtdcInputOrderActionField f{};
    if (r.body.size() >= sizeof f) std::memcpy(&f, r.body.data(), sizeof f);
    return f;
  }
  std::string log_text() const { return fgtest::slurp(fg::daily_log_path(t->logfile(), "", fg::log_now())); }

  fgtest::TempDir tmp;
  fgsim::SimWorld world;
  std::unique_ptr<fgsim::SimFront> front;
  std::shared_ptr<fg::ThreadChan> req = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> ans = std::make_shared<fg::ThreadChan>();
  std::unique_ptr<fg::TraderGateway> t;
};

const char kSent[] = "roruz撤单已报送";

}  // namespace

// ------------------------------------------------------------------ the placeholder

namespace {

// The placeholder as the order road first built it: the blank order copied whole, the fixed
// values written over it, then every field of the request an order has (but its own Direction
// and LimitPrice, which became the order's).
Record placeholder_by_copy(const Record& req, std::int64_t n) {
  const Record words_direction{{"Buy", "0"}, {"Sell", "1"}};
  const Record words_offset{{"Open", "0"}, {"Close", "1"}, {"CloseToday", "3"}, {"CloseYesterday", "4"}};
  Record o = fg::blank_order();
  o.set(Value("StatusMsg"), Value("roruz报单已报送"));
  o.set(Value("OrderStatus"), Value("a"));
  o.set(Value("Direction"), words_direction.at(req.at(Value("Direction"))));
  o.set(Value("CombOffsetFlag"), words_offset.at(req.at(Value("Offset"))));
  o.set(Value("CombHedgeFlag"), req.at(Value("HedgeFlag")));
  o.set(Value("LimitPrice"), req.at(Value("LimitPrice")));
  o.set(Value("VolumeTotalOriginal"), req.at(Value("Volume")));
  o.set(Value("VolumeTotal"), req.at(Value("Volume")));
  o.set(Value("RequestID"), Value(n));
  for (const auto& [k, v] : req) {
    if (!fg::blank_order().contains(k) || k == Value("Direction") || k == Value("LimitPrice")) continue;
    o.set(k, v);
  }
  return o;
}

}  // namespace

// The placeholder is built value by value into its final size; it must read exactly as the
// blank copied and written over: same keys in the same order, same values of the same kinds.
TEST(OrderPlaceholder, ReadsAsTheBlankCopiedAndWrittenOver) {
  const Record plain{{"InstrumentID", "rb2601"}, {"ExchangeID", "SHFE"}, {"Direction", "Buy"},
                     {"Offset", "Open"},         {"HedgeFlag", "1"},      {"Volume", 2},
                     {"LimitPrice", 3500.0},     {"OrderMemo", "m"},      {"order_id", "1_5_7"},
                     {"OrderRef", "7"},          {"FrontID", 1},          {"SessionID", 5}};
  Record request_wins = plain;  // fields of an order in the request win over the fixed values
  request_wins.set(Value("OrderStatus"), Value("3"));
  request_wins.set(Value("StatusMsg"), Value("given"));
  request_wins.set(Value("VolumeTotal"), Value(9));
  request_wins.set(Value("RequestID"), Value("r"));
  request_wins.set(Value("CombOffsetFlag"), Value(4));
  Record own_kept = plain;  // but not its Direction and LimitPrice: those became the order's
  own_kept.set(Value("Direction"), Value("Sell"));
  own_kept.set(Value("LimitPrice"), Value(7));
  own_kept.set(Value("Offset"), Value("CloseYesterday"));
  Record odd = plain;  // values of any kind, None and a market order's price among them
  odd.set(Value("LimitPrice"), Value());
  odd.set(Value("Volume"), Value(2.0));
  odd.set(Value("MinVolume"), Value(List{Value(1), Value("x")}));
  odd.set(Value("InstrumentID"), Value(Record{{"a", 1}}));
  odd.set(Value("not_an_order_key"), Value(1));
  for (const Record& req : {plain, request_wins, own_kept, odd}) {
    for (std::int64_t n : {std::int64_t{0}, std::int64_t{12}}) {
      const Record built = fg::placeholder_order(req, n);
      const Record reference = placeholder_by_copy(req, n);
      EXPECT_EQ(fg::repr(Value(built)), fg::repr(Value(reference)));
      std::vector<std::string> keys;
      for (const auto& [k, v] : built) keys.push_back(k.as_str());
      EXPECT_EQ(keys, fg::placeholder_order_fields());
      ASSERT_EQ(built.size(), reference.size());
      for (std::size_t p = 0; p < built.size(); ++p)
        EXPECT_EQ(built.value_at(p).kind(), reference.value_at(p).kind()) << keys[p];
    }
  }
  // A request without a field the order needs is refused, before anything is built.
  Record missing = plain;
  missing.erase(Value("HedgeFlag"));
  EXPECT_THROW(fg::placeholder_order(missing, 1), fg::KeyError);
}

TEST(OrderCancel, RestingOrdersAreCancelledAtTheFront) {
  SettingsGuard guard;
  FrontRig r;
  ASSERT_TRUE(r.ready());
  // By direct call: the request record gets the order's identifiers and the road's keys.
  Record i{{"order_id", "1_88001_16"}, {"OrderMemo", ""}};
  EXPECT_EQ(r.t->orders().cancel_order(i), Value(Record{{"1_88001_16", kSent}}));
  EXPECT_EQ(i.at(Value("InstrumentID")), Value("sc2703"));
  EXPECT_EQ(i.at(Value("ExchangeID")), Value("INE"));
  EXPECT_EQ(i.at(Value("OrderSysID")), Value("2100016"));
  EXPECT_EQ(i.at(Value("wait_return")), Value(true));
  EXPECT_EQ(i.at(Value("reqfuncname")), Value("ReqOrderAction"));
  EXPECT_TRUE(i.contains(Value("nRequestID")));
  // The reply means the request left; the front takes it in a moment later.
  ASSERT_TRUE(fgtest::eventually([&] { return r.front->received("ReqOrderAction") == 1; }));
  CThostFtdcInputOrderActionField f = r.last_cancel();
  EXPECT_EQ(f.FrontID, 1);
  EXPECT_EQ(f.SessionID, 88001);
  EXPECT_STREQ(f.OrderRef, "16");
  EXPECT_STREQ(f.OrderSysID, "2100016");
  EXPECT_EQ(f.ActionFlag, THOST_FTDC_AF_Delete);
  EXPECT_STREQ(f.OrderMemo, "roruz");  // an empty memo goes out as "roruz"
  EXPECT_TRUE(fgtest::eventually([&] { return r.front_status("16") == '5'; }));

  // Through the operation channel, a part-traded order still queueing, with the caller's memo.
  EXPECT_EQ(r.operate(Record{{"reqfuncname", "cancel_order"}, {"order_id", "1_88001_18"}, {"OrderMemo", "mine"}}, 7),
            Value(Record{{"1_88001_18", kSent}}));
  ASSERT_TRUE(fgtest::eventually([&] { return r.front->received("ReqOrderAction") == 2; }));
  EXPECT_STREQ(r.last_cancel().OrderMemo, "mine");
  EXPECT_TRUE(fgtest::eventually([&] { return r.front_status("18") == '5'; }));
}

TEST(OrderCancel, RefusalsSendNothing) {
  SettingsGuard guard;
  FrontRig r;
  ASSERT_TRUE(r.ready());
  // Finished in the book ("0", "2", "4", "5"): refused with the request as given.
  for (const char* ref : {"1", "3", "5", "6"}) {
    Record i{{"order_id", std::string("1_88001_") + ref}, {"OrderMemo", ""}};
    const std::string given = fg::repr(Value(i));
    Value got = r.t->orders().cancel_order(i);
    ASSERT_TRUE(got.is_str()) << ref;
    const std::string text = got.as_str();
    EXPECT_NE(text.find(" -委托单已结束,不可重复撤单,参数:" + given + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(i, Record({{"order_id", std::string("1_88001_") + ref}, {"OrderMemo", ""}}));
  }
  // A hundred malformed requests through the channel: each refused, the dispatcher goes on.
  const Record bad[] = {
      Record{{"reqfuncname", "cancel_order"}, {"OrderMemo", ""}},
      Record{{"reqfuncname", "cancel_order"}, {"order_id", "9_9_9"}, {"OrderMemo", ""}},
      Record{{"reqfuncname", "cancel_order"}, {"order_id", "1_88001_17"}},
      Record{{"reqfuncname", "cancel_order"}, {"order_id", 17}, {"OrderMemo", ""}},
  };
  const char* reasons[] = {" -撤单错误,参数有误:缺少order_id,参数:", " -撤单错误,委托单不存在,参数:",
                           " -撤单错误,参数有误:缺少OrderMemo,参数:", " -撤单错误,委托单不存在,参数:"};
  for (int k = 0; k < 100; ++k) {
    Value got = r.operate(bad[k % 4], 100 + k);
    ASSERT_TRUE(got.is_str());
    EXPECT_NE(got.as_str().find(reasons[k % 4]), std::string::npos) << got.as_str();
  }
  EXPECT_EQ(r.front->received("ReqOrderAction"), 0);
  EXPECT_EQ(r.operate(Record{{"reqfuncname", "cancel_order"}, {"order_id", "1_88001_17"}, {"OrderMemo", ""}}, 300),
            Value(Record{{"1_88001_17", kSent}}));
  ASSERT_TRUE(fgtest::eventually([&] { return r.front->received("ReqOrderAction") == 1; }));
  // An order_id in the book that does not name front, session and reference.
  {
    std::lock_guard lk(r.t->data_lock());
    fg::OrderBooks& b = r.t->orders().books();
    Record odd = b.orders.at(Value("1_88001_4")).as_map();
    odd.set(Value("order_id"), Value("x_88001_4"));
    fg::books::store_order(b.orders, b.index, "x_88001_4", odd);
  }
  Record odd{{"order_id", "x_88001_4"}, {"OrderMemo", ""}};
  Value got = r.t->orders().cancel_order(odd);
  ASSERT_TRUE(got.is_str());
  EXPECT_NE(got.as_str().find(" -撤单错误,参数有误:order_id应为FrontID_SessionID_OrderRef,参数:"), std::string::npos);
  EXPECT_EQ(r.front->received("ReqOrderAction"), 1);
}

TEST(OrderCancel, RefusedSendAndTimeOut) {
  SettingsGuard guard;
  FrontRig r;
  ASSERT_TRUE(r.ready());
  ASSERT_EQ(r.front->refuse_sends("ReqOrderAction", -3, 1), 1);
  Record i{{"order_id", "1_88001_4"}, {"OrderMemo", ""}};
  Value got = r.t->orders().cancel_order(i);
  ASSERT_TRUE(got.is_str());
  EXPECT_NE(got.as_str().find(" -撤单:表示每秒发送请求数超过许可数,nRequestID:"), std::string::npos) << got.as_str();
  EXPECT_NE(r.log_text().find(" -撤单错误,错误信息:" + got.as_str() + ",参数:" + fg::repr(Value(i)) + "请检查委托单\n"),
            std::string::npos);
  EXPECT_EQ(r.front->received("ReqOrderAction"), 0);

  // The front goes down: a cancel asked while the link is known to be down is answered at once
  // as not sent (it would wait for the next login and go out long after its caller gave up).
  ASSERT_TRUE(fgtest::stop_front_and_wait_for_the_drain(*r.front, *r.t));
  ASSERT_TRUE(r.t->disconnected());
  Record j{{"order_id", "1_88001_2"}, {"OrderMemo", ""}};
  const auto start = std::chrono::steady_clock::now();
  got = r.t->orders().cancel_order(j);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_TRUE(got.is_str());
  ASSERT_TRUE(j.contains(Value("nRequestID")));
  EXPECT_NE(got.as_str().find(" -撤单:连接已断开,请求未发送,nRequestID:" + fg::str(j.at(Value("nRequestID"))) + ","),
            std::string::npos)
      << got.as_str();
  EXPECT_NE(r.log_text().find(" -撤单错误,错误信息:" + got.as_str() + ",参数:" + fg::repr(Value(j)) + "请检查委托单\n"),
            std::string::npos);

  // The front comes back: the next cancel takes its own reply, and the one not sent stays so
  // (the order road sends in order: once the front has cancelled order 4, it has every cancel
  // sent before).
  r.front->start();
  ASSERT_TRUE(fgtest::eventually([&] { return r.t->is_login(); }, 30000ms));
  Record k{{"order_id", "1_88001_4"}, {"OrderMemo", ""}};
  EXPECT_EQ(r.t->orders().cancel_order(k), Value(Record{{"1_88001_4", kSent}}));
  ASSERT_TRUE(fgtest::eventually([&] { return r.front_status("4") == '5'; }));
  EXPECT_EQ(r.front->received("ReqOrderAction"), 1);
  EXPECT_NE(r.front_status("2"), '5');
}

// A cancel whose send the front holds (8 s here) answers its caller within the reply time-out
// (1 s), with the time-out text; the send goes out when the hold ends and the front cancels the
// order all the same. (The cancel once waited out the whole hold on its caller's thread.)
TEST(OrderCancel, AHeldSendDoesNotKeepTheCallerPastTheReplyTimeout) {
  SettingsGuard guard;
  FrontRig r;
  ASSERT_TRUE(r.ready());
  fg::runtime_settings().set(fg::RuntimeSettings::ReplyTimeout, 1.0);
  ASSERT_EQ(r.front->hold_sends("ReqOrderAction", 8000, 1), 1);
  Record i{{"order_id", "1_88001_16"}, {"OrderMemo", ""}};
  const auto start = std::chrono::steady_clock::now();
  const Value got = r.t->orders().cancel_order(i);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // the hold alone is 8 s
  ASSERT_TRUE(got.is_str()) << fg::repr(got);
  EXPECT_NE(got.as_str().find(" -撤单错误,获取回报超时,参数:" + fg::repr(Value(i)) + "请检查网络\n"), std::string::npos)
      << got.as_str();
  ASSERT_TRUE(fgtest::eventually([&] { return r.front->received("ReqOrderAction") == 1; }, 30000ms));
  EXPECT_TRUE(fgtest::eventually([&] { return r.front_status("16") == '5'; }));
  // The road is free again: the next cancel takes its own reply.
  fg::runtime_settings().reset();
  Record k{{"order_id", "1_88001_18"}, {"OrderMemo", ""}};
  EXPECT_EQ(r.t->orders().cancel_order(k), Value(Record{{"1_88001_18", kSent}}));
}

// The six operations reach the orders component (no placeholder answers).
TEST(OrderOperations, ReachTheRealMethods) {
  SettingsGuard guard;
  FrontRig r;
  ASSERT_TRUE(r.ready());
  Value orders = r.operate(Record{{"reqfuncname", "get_symbol_order"}, {"InstrumentID", "rb2705"},
                                  {"OrderStatus", "Alive"}, {"CombOffsetFlag", ""}, {"Direction", ""},
                                  {"OrderMemo", ""}},
                           1);
  ASSERT_TRUE(orders.is_list()) << fg::repr(orders);
  EXPECT_EQ(orders.as_list().size(), 3u);  // 2 ("1"), 4 ("3"), 18 ("1")
  Value trades = r.operate(Record{{"reqfuncname", "get_symbol_trade"}, {"InstrumentID", "TA705"}}, 2);
  EXPECT_EQ(trades.as_list().size(), 4u);
  Value one = r.operate(Record{{"reqfuncname", "get_id_order"}, {"InstrumentID", ""}, {"order_id", "1_88001_7"},
                               {"OrderMemo", ""}},
                        3);
  EXPECT_EQ(one.as_map().at(Value("InstrumentID")), Value("SP m2705&m2709"));
  Value of_order = r.operate(Record{{"reqfuncname", "get_trade_of_order"}, {"order_id", "1_88001_7"}}, 4);
  EXPECT_EQ(of_order.as_list().size(), 2u);  // the two legs of the combination
  EXPECT_EQ(r.operate(Record{{"reqfuncname", "get_trade_of_order"}, {"order_id", "1_88001_15"}}, 5), Value(List{}));
  Value risk = r.operate(Record{{"reqfuncname", "get_order_risk"}, {"InstrumentID", "TA705"}}, 6);
  EXPECT_EQ(fg::repr(risk),
            "{'cancel_count': 0, 'open_volume': 4, 'order_count': 2, 'self_trade_count': 2, 'order_exe': 2, "
            "'otr': 0.0, 'repeat': 0, 'repeat_open': 0, 'repeat_close': 0}");
  Value dce = r.operate(Record{{"reqfuncname", "get_order_risk"}, {"InstrumentID", "i2705"}}, 8);
  EXPECT_EQ(dce.as_map().at(Value("self_trade_count")), Value(1));
  Value pool = r.operate(Record{{"reqfuncname", "get_order_risk"}, {"InstrumentID", "m2705-P-2900"}}, 9);
  EXPECT_EQ(pool.as_map().at(Value("order_count")), Value(2));  // m2705's calls and puts, not m2709's
  Value unknown = r.operate(Record{{"reqfuncname", "get_order_risk"}, {"InstrumentID", "zz"}}, 10);
  ASSERT_TRUE(unknown.is_str());
  EXPECT_NE(unknown.as_str().find(" -操作请求无法执行:"), std::string::npos);
  const std::string log = r.log_text();
  for (const char* name : {"cancel_order", "get_symbol_trade", "get_symbol_order", "get_id_order",
                           "get_trade_of_order", "get_order_risk"})
    EXPECT_EQ(log.find(std::string(" -") + name + " not available yet"), std::string::npos) << name;
  // The order of a trade, and the frame variants from the start-up frames.
  EXPECT_EQ(r.t->orders().get_order_of_trade(Value("DCE_2100013_5000")).as_map().at(Value("order_id")), Value("1_88001_13"));
  EXPECT_EQ(r.t->orders().get_symbol_order2(Value("rb2705"), Value("Alive"), Value("")).as_list().size(), 3u);
  EXPECT_EQ(r.t->orders().get_trade_of_order2(Value("1_88001_1")).as_list().size(), 2u);
  EXPECT_EQ(r.t->orders().get_symbol_trade2(Value("i2705")).as_list().size(), 2u);
  EXPECT_EQ(r.t->orders().get_order_risk2(Value("i2705")).as_map().at(Value("self_trade_count")), Value(1));
}
