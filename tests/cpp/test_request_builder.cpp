// The request builder: every kind fills its native field from the caller's keywords, one counter
// numbers every kind and road, orders and cancels take their identities apart, failures reach
// the caller and number nothing, and finished requests are kept in a bounded window. Run on the
// in-process trading API.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/textforms.hpp"
#include "platform/ctp/ctp_constants.hpp"
#include "trader/session/trader_gateway.hpp"

#include "source_settings.hpp"
#include "test_support.hpp"
#include "trader_rig.hpp"

using namespace std::chrono_literals;
using fg::Record;
using fg::Value;
using Rig = fgtest::TraderRig;
using RigOptions = fgtest::TraderRigOptions;
using fgtest::eventually;
using fgtest::order_request;
using fgtest::take;

namespace {

// Set at namespace scope, so the call runs once before any test in this file.
const bool kSettingsPath = fgtest::use_source_settings();

TEST(TraderRequests, KindsFillTheirFields) {
  RigOptions o = RigOptions::fast();
  Rig r(o);
  ASSERT_TRUE(r.ready());
  auto& t = *r.t;
  {
    // The books are written under data_lock(). rb2601 gives the depth query an instrument to copy
    // ProductClass from. cu2601 already holds a margin ratio, so its margin-rate query is skipped
    // later.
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
  // For example, an empty InstrumentID keyword leaves that member empty. The option trade cost
  // query turns the int UnderlyingPrice 3000 into 3000.0 for its double member.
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
    // The calls of this kind are counted first, so the wait below looks for exactly one more.
    const size_t before = r.api.count(c.kind);
    auto ref = t.sendreq(c.kind, c.kw);
    const auto n = ref->number();
    ASSERT_GT(n, 0);
    // ReqID returns the same object the caller holds, not a copy.
    EXPECT_EQ(t.ReqID(n), ref);  // the registry holds the caller's record itself
    EXPECT_EQ(ref->get("reqfuncname"), Value(c.kind));
    // Each query record is stamped with reqfunc "ReqQry", an empty product and FrontID 1.
    EXPECT_EQ(ref->get("reqfunc"), Value("ReqQry"));
    EXPECT_EQ(ref->get("product"), Value(""));
    EXPECT_EQ(ref->get("FrontID"), Value(1));
    ASSERT_TRUE(r.api.wait_calls(c.kind, before + 1, 10000ms));
    auto call = r.api.calls_of(c.kind).back();
    // The number on the API call is the record's own number, which ties each sent field to its
    // request.
    EXPECT_EQ(call.n, n);
    for (const auto& [k, v] : c.expect) EXPECT_EQ(call.field.at(k), v) << fg::repr(k);
    for (const auto& k : c.unset) EXPECT_EQ(call.field.at(Value(k)), Value("")) << k;
  }

  // Numbering: one counter for every kind and road.
  const auto a = t.sendreq("ReqQryTradingAccount", Record{})->number();
  auto order = t.sendreq("ReqOrderInsert", order_request());
  const auto b = t.sendreq("ReqQryTradingAccount", Record{})->number();
  // Orders and queries draw from one counter: the query takes a, the order a + 1, and the next
  // query a + 2.
  EXPECT_EQ(order->number(), a + 1);
  EXPECT_EQ(b, a + 2);

  // Nothing is queued for an unknown kind or a rate query the book already answers.
  const auto last = t.request_number();
  // An unknown kind returns the caller's keywords plus reqfuncname, with no number and no call
  // sent.
  auto unknown = t.sendreq("ReqNothing", Record{{"x", 1}});
  EXPECT_EQ(unknown->snapshot(), (Record{{"x", 1}, {"reqfuncname", "ReqNothing"}}));
  // cu2601's margin ratio is already in the book, so the query is answered there: its number stays
  // 0 and nothing is sent.
  auto skipped = t.sendreq("ReqQryInstrumentMarginRate", Record{{"InstrumentID", "cu2601"}});
  EXPECT_EQ(skipped->snapshot(), (Record{{"InstrumentID", "cu2601"}, {"reqfuncname", "ReqQryInstrumentMarginRate"}}));
  EXPECT_EQ(skipped->number(), 0);
  EXPECT_EQ(t.wait_outcome(skipped), std::nullopt);  // not queued: nothing to wait for
  EXPECT_EQ(t.request_number(), last);
  // Without an InstrumentID the margin query covers all instruments, so the book cannot answer it
  // and it is sent.
  EXPECT_GT(t.sendreq("ReqQryInstrumentMarginRate", Record{})->number(), 0);  // all instruments

  // Failures reach the caller and number nothing.
  EXPECT_THROW(t.sendreq("ReqQryOptionInstrTradeCost", Record{}), fg::KeyError);
  EXPECT_THROW(t.sendreq("ReqQryDepthMarketData", Record{{"InstrumentID", "zz9999"}}), fg::KeyError);
  // Both throws leave the counter alone; the single step up comes from the all-instruments query
  // just before them.
  EXPECT_EQ(t.request_number(), last + 1);
}

TEST(TraderRequests, OrdersAndCancels) {
  RigOptions o = RigOptions::fast();
  Rig r(o);
  ASSERT_TRUE(r.ready());
  auto& t = *r.t;
  // Each row holds the caller's LimitPrice and advanced word, the price the field should carry,
  // and the expected price type, time condition and volume condition.
  struct Row {
    Value price, advanced;
    double field_price;
    char opt, tc, vc;
  };
  // No price gives a market order, IOC with complete volume. A price alone gives a limit order
  // good for the day. FAK and FOK with a price both give IOC, with any volume and with complete
  // volume.
  const Row rows[] = {
      {Value(), Value(), 0.0, THOST_FTDC_OPT_AnyPrice, THOST_FTDC_TC_IOC, THOST_FTDC_VC_CV},
      {Value(3500), Value(), 3500.0, THOST_FTDC_OPT_LimitPrice, THOST_FTDC_TC_GFD, THOST_FTDC_VC_AV},
      {Value(3500.0), Value("FAK"), 3500.0, THOST_FTDC_OPT_LimitPrice, THOST_FTDC_TC_IOC, THOST_FTDC_VC_AV},
      {Value(3500.0), Value("FOK"), 3500.0, THOST_FTDC_OPT_LimitPrice, THOST_FTDC_TC_IOC, THOST_FTDC_VC_CV},
      {Value(), Value("FOK"), 0.0, 0, 0, 0},  // no row matches: the field's defaults
  };
  // Each send raises the reference by one before using it, so the first order carries 11, and
  // ref_no - 10 counts the orders sent so far.
  std::int64_t ref_no = 10;  // the login raised the counter to MaxOrderRef
  for (const Row& row : rows) {
    Record kw = order_request("");
    kw.set(Value("LimitPrice"), row.price);
    kw.set(Value("advanced"), row.advanced);
    kw.set(Value("_signal_quote"), Value(Record{{"x", 1}}));
    auto ref = t.sendreq("ReqOrderInsert", kw);
    ++ref_no;
    // order_id joins FrontID, SessionID and OrderRef with underscores.
    const std::string oid = "1_1234567_" + std::to_string(ref_no);
    EXPECT_EQ(ref->get("order_id"), Value(oid));
    EXPECT_EQ(ref->get("OrderRef"), Value(std::to_string(ref_no)));
    EXPECT_EQ(ref->get("reqfunc"), Value("OrderInsert"));
    EXPECT_EQ(ref->get("product"), Value("rb2601"));
    EXPECT_EQ(ref->get("exchange"), Value("SHFE"));
    // The _signal_quote keyword is taken off the returned record.
    EXPECT_FALSE(ref->has("_signal_quote"));
    EXPECT_EQ(ref->get("OrderMemo"), Value(""));
    ASSERT_TRUE(r.api.wait_calls("ReqOrderInsert", static_cast<size_t>(ref_no - 10), 10000ms));
    const Record f = r.api.calls_of("ReqOrderInsert").back().field;
    EXPECT_EQ(f.at(Value("OrderRef")), Value(std::to_string(ref_no)));
    // The caller's record keeps its empty memo, while the sent field carries the memo the builder
    // filled in.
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
  // "Up" is not among the direction words, so the send throws KeyError.
  bad.set(Value("Direction"), Value("Up"));
  EXPECT_THROW(t.sendreq("ReqOrderInsert", bad), fg::KeyError);
  Record no_memo = order_request();
  no_memo.erase(Value("OrderMemo"));
  const auto n_before = t.request_number();
  EXPECT_THROW(t.sendreq("ReqOrderInsert", no_memo), fg::KeyError);
  // The memo failure uses no request number, yet the order reference it drew is not given back.
  EXPECT_EQ(t.request_number(), n_before);
  auto next = t.sendreq("ReqOrderInsert", order_request());
  EXPECT_EQ(next->get("OrderRef"), Value(std::to_string(ref_no + 2)));  // two above the last one sent

  // Cancels take the order apart again.
  Record cancel{{"InstrumentID", "rb2601"}, {"ExchangeID", "SHFE"}, {"order_id", "3_99_41"},
                {"OrderSysID", "  12345"}, {"OrderMemo", ""}};
  auto c1 = t.sendreq("ReqOrderAction", cancel);
  // The same cancel is sent twice, to show that each action gets its own OrderActionRef, one above
  // the one before.
  auto c2 = t.sendreq("ReqOrderAction", cancel);
  ASSERT_TRUE(r.api.wait_calls("ReqOrderAction", 2, 10000ms));
  auto cancels = r.api.calls_of("ReqOrderAction");
  EXPECT_EQ(cancels[0].field.at(Value("FrontID")), Value(3));
  EXPECT_EQ(cancels[0].field.at(Value("SessionID")), Value(99));
  EXPECT_EQ(cancels[0].field.at(Value("OrderRef")), Value("41"));
  EXPECT_EQ(cancels[0].field.at(Value("OrderSysID")), Value("  12345"));
  EXPECT_EQ(cancels[0].field.at(Value("ActionFlag")), Value(std::string(1, THOST_FTDC_AF_Delete)));
  EXPECT_EQ(cancels[1].field.at(Value("OrderActionRef")), Value(cancels[0].field.at(Value("OrderActionRef")).as_int() + 1));
  // An id with two parts, with a front that is no number, or with four parts throws
  // invalid_argument.
  for (const char* oid : {"3_99", "a_99_41", "1_2_3_4"}) {
    Record c = cancel;
    c.set(Value("order_id"), Value(oid));
    EXPECT_THROW(t.sendreq("ReqOrderAction", c), std::invalid_argument) << oid;
  }
}

// ------------------------------------------------------------------ the request registry

TEST(TraderRegistry, FinishedRequestsAreKeptInABoundedWindow) {
  RigOptions o = RigOptions::fast();
  // Fields are not recorded here; only call counts are read.
  o.api.record_fields = false;
  Rig r(o);
  ASSERT_TRUE(r.ready());
  auto& t = *r.t;
  // 500 more than the window, so the earliest requests have to be pushed out.
  const size_t total = fg::TraderGateway::kFinishedWindow + 500;
  fg::RequestRef first, last;
  for (size_t i = 0; i < total; ++i) {
    last = t.sendreq("ReqOrderInsert", order_request());
    if (!first) first = last;
  }
  ASSERT_TRUE(r.api.wait_calls("ReqOrderInsert", total, 120000ms));
  // The bound allows two registry entries beyond the window.
  ASSERT_TRUE(eventually([&] { return t.ReqID_numbers().size() <= fg::TraderGateway::kFinishedWindow + 2; }));
  // The first order is gone from the registry; the last one stays there as the same object.
  EXPECT_EQ(t.ReqID(first->number()), nullptr);
  EXPECT_EQ(t.ReqID(last->number()), last);
  EXPECT_FALSE(t.local_req(last->number()));  // an order is never the query in flight
  // Once every order is answered, no reply slot for orders stays open.
  EXPECT_EQ(t.replies("_ReturnData_order")->open_slots(), 0u);
}

}  // namespace
