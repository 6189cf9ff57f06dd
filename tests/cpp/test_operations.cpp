// The operation dispatcher: each name reaches its method with its arguments and is answered under
// its ReqID; malformed, unhashable or huge requests are refused with a capped message and leave
// the dispatcher answering; requests before the login wait in order. Then subscription
// forwarding and reply routing to the owner's channels. Run on the in-process trading API.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/textforms.hpp"
#include "trader/common/capped_text.hpp"
#include "trader/session/trader_gateway.hpp"

#include "source_settings.hpp"
#include "test_support.hpp"
#include "trader_rig.hpp"

using namespace std::chrono_literals;
using fg::List;
using fg::Record;
using fg::Value;
using Rig = fgtest::TraderRig;
using RigOptions = fgtest::TraderRigOptions;
using fgtest::eventually;
using fgtest::take;

namespace {

// Evaluated at namespace scope so that fgtest::use_source_settings() runs during static
// initialisation, before any test in this file builds a rig; the bool itself is never read.
const bool kSettingsPath = fgtest::use_source_settings();

// Each request name binds the method it reaches and its arguments (the operation table), and the
// dispatcher answers every one of them under its ReqID.
TEST(TraderOperations, EachNameReachesItsMethodWithItsArguments) {
  Rig r;
  ASSERT_TRUE(r.ready());
  auto& t = *r.t;
  {
    // The quote book is written under the trader's data lock, the same lock the test takes later
    // to read the books back.
    std::lock_guard lk(t.data_lock());
    // spread_price reads its legs a1 and b1 from these quotes, and its expected arguments below
    // are these two records.
    t.positions().books().quotes.set(Value("a1"), Value(Record{{"InstrumentID", "a1"}, {"LastPrice", 10.0}}));
    t.positions().books().quotes.set(Value("b1"), Value(Record{{"InstrumentID", "b1"}, {"LastPrice", 7.0}}));
  }
  // Shorthand for the block flag. The table shows the binder forcing it to true: get_frozen_margin
  // sends block false and still expects true.
  const Value T(true);
  struct Case {
    Record req;        // without ReqID
    std::string op;    // method reached
    Record args;       // its arguments (for the five whole-request operations: {"i": request})
  };
  const Record whole{{"reqfuncname", "get_quote"}, {"InstrumentID", "rb2601"}};
  // The get_position rows show the split on _ctp. Without the key, the request binds to
  // get_position with _ctp None. With _ctp present, whether true or false, it binds to
  // get_position_ctp with only InstrumentID.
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
  // These five bind the whole request under "i", so their args stay empty. The loop reads that as
  // "expect the request itself".
  for (const char* op : {"get_quote", "get_market_data", "get_account_ctp", "insert_order", "cancel_order"})
    cases.push_back({{{"reqfuncname", op}, {"InstrumentID", "rb2601"}}, op, {}});

  // Collects each method reached, so the coverage check at the end can compare it with the table.
  std::set<std::string> reached;
  // ReqIDs run from 100 to 127, one for each of the 28 cases. Each answer is therefore told apart
  // by its own key.
  int id = 100;
  for (Case& c : cases) {
    SCOPED_TRACE(c.op + " " + fg::repr(Value(c.req)));
    Record req = c.req;
    req.set(Value("ReqID"), Value(id));
    // bind_operation only resolves the name and arguments. The same request is then put on the
    // channel, so binding and dispatch are both checked.
    const fg::OperationCall call = t.bind_operation(req);
    EXPECT_EQ(call.method, c.op);
    // Only rows with empty expected args take this branch, and only if the binder produced "i".
    // Any other mismatch falls to the full comparison below.
    if (c.args.empty() && call.args.contains(Value("i"))) {
      // The whole request, ReqID included.
      const Record& i = call.args.at(Value("i")).as_map();
      EXPECT_EQ(i.at(Value("ReqID")), Value(id));
      EXPECT_EQ(i.at(Value("InstrumentID")), Value("rb2601"));
    } else {
      EXPECT_EQ(Value(call.args), Value(c.args));
    }
    // Requests are answered in turn, so the next answer taken belongs to this request.
    r.req->put(Value(req));
    auto answer = take(r.ans);
    ASSERT_TRUE(answer);
    const Record& a = answer->as_map();
    // An answer holds exactly the ReqID key and "return"; anything more would be a stray field.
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
  // The key here is the string ReqID "td", so a non-numeric ReqID is answered under itself.
  EXPECT_EQ(td->as_map().at(Value("td")), Value("20261214"));
  // Every name of the table was exercised.
  for (const auto& name : fg::TraderGateway::operation_names())
    if (name != "_get_trading_day" && name != "get_position") {
      EXPECT_TRUE(reached.count(name)) << name;
    }
  // The name count is pinned, so a new operation fails this test until it is counted here.
  EXPECT_EQ(fg::TraderGateway::operation_names().size(), 27u);
}

TEST(TraderOperations, MalformedBurstLeavesTheDispatcherAnswering) {
  Rig r;
  ASSERT_TRUE(r.ready());
  // Six malformed shapes, covering a non-record, a missing name, a missing argument, a missing
  // ReqID, an unknown leg and a non-string name.
  const std::vector<Value> bad = {
      Value(42),
      Value(Record{{"ReqID", 1}}),                                                  // no reqfuncname
      Value(Record{{"reqfuncname", "get_symbol_trade"}, {"ReqID", 2}}),             // missing argument
      Value(Record{{"reqfuncname", "get_account"}}),                                // no ReqID
      Value(Record{{"reqfuncname", "spread_price"}, {"leg1", "zz"}, {"leg2", "yy"}, {"ReqID", 3}}),  // unknown leg
      Value(Record{{"reqfuncname", 7}, {"ReqID", 4}}),
  };
  // Cycling i % 6 over 1000 puts sends each bad shape 166 or 167 times.
  for (int i = 0; i < 1000; ++i) r.req->put(bad[i % bad.size()]);
  r.req->put(Value(Record{{"reqfuncname", "no_such_operation"}, {"ReqID", "unknown"}}));
  // The good request goes last. Because answers keep their order, every refusal arrives before it,
  // and the loop can stop at "good".
  r.req->put(Value(Record{{"reqfuncname", "get_account"}, {"ReqID", "good"}}));
  int refusals = 0;
  for (;;) {
    // The generous per-answer wait covers the 1000 refusals being formatted and logged ahead of
    // the good answer.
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
  // Each of the 1000 bad requests yields exactly one refusal. The unknown name yields none, so it
  // is not counted.
  EXPECT_EQ(refusals, 1000);
  // The dispatcher thread is still running after the burst, and the trader is not shutting down.
  EXPECT_TRUE(r.t->worker("reqoperation")->is_alive());
  EXPECT_FALSE(r.t->stopping());
  EXPECT_NE(r.log_text().find(" -未知的操作请求,已忽略,参数:{'reqfuncname': 'no_such_operation'"), std::string::npos);
}

// An answer keyed by a list or a dict raises on the owner's side when its channel hands it to
// Python: such a ReqID is refused as a missing one, under None.
TEST(TraderOperations, AnUnhashableReqIDIsRefusedAsAMissingOne) {
  Rig r;
  ASSERT_TRUE(r.ready());
  // A list, a dict, a set, and a tuple that holds a list. None of them can be hashed as a Python
  // key.
  const Value ids[] = {Value(List{Value(1), Value(2)}), Value(Record{{"a", 1}}), Value::set(List{Value(1)}),
                       Value::tuple(List{Value(1), Value(List{Value(2)})})};
  for (const Value& id : ids) {
    SCOPED_TRACE(fg::repr(id));
    r.req->put(Value(Record{{"reqfuncname", "get_account"}, {"ReqID", id}}));
    auto a = take(r.ans);
    ASSERT_TRUE(a);
    const Record& m = a->as_map();
    ASSERT_EQ(m.size(), 2u);  // the answer and 'return'
    // The answer is keyed by None, the same as a request that has no ReqID.
    EXPECT_TRUE(m.entries().front().first.is_none());
    EXPECT_NE(str(m.entries().front().second).find(" -操作请求无法执行:"), std::string::npos);
  }
  // A tuple of hashable items is a valid key. It is answered normally with the account record.
  r.req->put(Value(Record{{"reqfuncname", "get_account"}, {"ReqID", Value::tuple(List{Value(1), Value("k")})}}));
  auto a = take(r.ans);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->as_map().at(Value::tuple(List{Value(1), Value("k")})).is_map());
}

// A malformed request of 1 MB came back whole in its refusal and went whole to the log and the
// console. The request's text is capped, with a marker that it was cut.
TEST(TraderOperations, RefusalsCarryACappedRequest) {
  Rig r;
  ASSERT_TRUE(r.ready());
  // The name 7 is not a string, so the request is refused. The 1 MiB blob would otherwise be
  // copied into the refusal text whole.
  r.req->put(Value(Record{{"reqfuncname", 7}, {"ReqID", "big"}, {"blob", Value(std::string(1 << 20, 'z'))}}));
  auto a = take(r.ans);
  ASSERT_TRUE(a);
  const std::string text = str(a->as_map().at(Value("big")));
  // The allowance of 256 bytes past the cap leaves room for the refusal's prefix and the cut
  // marker.
  EXPECT_LT(text.size(), fg::kRequestTextCap + 256);
  EXPECT_NE(text.find("...(已截断,共"), std::string::npos);
  // The log grows far less than the blob's 1 MiB, so the logged request is capped as well.
  EXPECT_LT(r.log_text().size(), 256u * 1024);
}

TEST(TraderOperations, RequestsBeforeLoginWaitAndKeepTheirOrder) {
  RigOptions o;
  // With the link held back, the trader cannot log in until the test calls connect.
  o.api.connect_on_init = false;
  Rig r(o);
  for (int i = 0; i < 5; ++i) r.req->put(Value(Record{{"reqfuncname", "get_account"}, {"ReqID", i}}));
  // While the trader is not logged in, nothing is answered: the five requests wait.
  EXPECT_FALSE(take(r.ans, 200ms));
  r.api.connect();
  // The trader is logged in a moment before its ready signal goes out, so answers to the waiting
  // requests may come on either side of the signal; among themselves they keep their order.
  std::vector<Value> answers;
  bool ready = false;
  // The loop ends only when all five answers and the ready signal (a bare true on ans) have
  // arrived, in whatever order they interleave.
  while (answers.size() < 5 || !ready) {
    auto a = take(r.ans, 60000ms);
    ASSERT_TRUE(a);
    if (*a == Value(true))
      ready = true;
    else
      answers.push_back(*a);
  }
  // Answer i carries ReqID i, so the waiting requests were answered in the order they were put.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(answers[i].as_map().contains(Value(i))) << i;
}

// ------------------------------------------------------------------ subscriptions

TEST(TraderOperations, Subscriptions) {
  // The first pass runs without a subscription channel, the second with one.
  for (bool channel : {false, true}) {
    SCOPED_TRACE(channel);
    RigOptions o;
    o.subscribe_channel = channel;
    Rig r(o);
    ASSERT_TRUE(r.ready());
    auto& t = *r.t;
    {
      std::lock_guard lk(t.data_lock());
      // The seeded state is set up as follows. rb2601 is marked unsubscribed. "held" has both a
      // quote and a position. q1 has a quote and depth but no position.
      t.positions().books().unsubscribed.insert("rb2601");
      t.positions().books().quotes.set(Value("q1"), Value(Record{}));
      t.positions().books().quotes.set(Value("held"), Value(Record{}));
      t.positions().books().positions.set(Value("held"), Value(Record{}));
      t.positions().books().depth.set(Value("q1"), Value(Record{}));
    }
    const Value subscribe(Record{{"Subscribe", Value(fg::List{"rb2601", "cu2601"})}, {"extra", 1}});
    r.req->put(subscribe);
    // Of these three, only q1 is forwarded. "held" has a position and "never" has no quote, so
    // both are kept out.
    r.req->put(Value(Record{{"UnSubscribe", Value(fg::List{"held", "never", "q1"})}}));
    // Items are handled in order, so this answer means both subscription items are done. Neither
    // of them produces an answer of its own.
    r.req->put(Value(Record{{"reqfuncname", "get_account"}, {"ReqID", "after"}}));
    ASSERT_TRUE(take(r.ans));  // both subscription items are handled by now, without answers
    std::lock_guard lk(t.data_lock());
    // Without a channel, subscription items leave the books as they were and forward nothing.
    if (!channel) {
      EXPECT_TRUE(t.positions().books().unsubscribed.count("rb2601"));
      EXPECT_TRUE(t.positions().books().quotes.contains(Value("q1")));
      EXPECT_TRUE(r.sub->empty());
      continue;
    }
    // The subscribe item is forwarded unchanged, extra key included. Its instruments also leave
    // the unsubscribed set.
    EXPECT_EQ(take(r.sub, 1000ms), subscribe);
    EXPECT_EQ(take(r.sub, 1000ms), Value(Record{{"UnSubscribe", Value(fg::List{"q1"})}}));
    EXPECT_FALSE(t.positions().books().unsubscribed.count("rb2601"));
    // Unsubscribing q1 marks it unsubscribed and drops its quote and depth. The held quote stays.
    EXPECT_TRUE(t.positions().books().unsubscribed.count("q1"));
    EXPECT_FALSE(t.positions().books().unsubscribed.count("held"));
    EXPECT_FALSE(t.positions().books().quotes.contains(Value("q1")));
    EXPECT_FALSE(t.positions().books().depth.contains(Value("q1")));
    EXPECT_TRUE(t.positions().books().quotes.contains(Value("held")));
  }
}

// ------------------------------------------------------------------ reply routing

TEST(TraderOperations, ReqBackRouting) {
  struct Case {
    std::vector<std::string> notify;
    Value data;
    bool rtn;
    // An empty string means the data reaches none of the three channels.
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
    // With ans_queue present, the rig's ready signal arrives on it. Otherwise the test waits for
    // the initialisation log line, then lets the earlier pushes settle so they are not mistaken
    // for this one.
    if (std::find(c.notify.begin(), c.notify.end(), "ans_queue") != c.notify.end()) {
      ASSERT_TRUE(r.ready());
    } else {
      // The initialisation's pushes come before its closing line.
      ASSERT_TRUE(eventually([&] { return r.log_text().find(" -初始化完成") != std::string::npos; }));
      r.settle();
    }
    // Calls the reply path directly, with rtn choosing between answer routing and push routing.
    r.t->ReqBack(c.data, c.rtn);
    const std::pair<const char*, std::shared_ptr<fg::ThreadChan>> chans[] = {
        {"ans", r.ans}, {"rtn", r.rtn}, {"quote", r.quotes}};
    for (const auto& [name, ch] : chans) {
      // The test waits 5 s on the channel the data should reach, and only 20 ms on each channel
      // that must stay silent.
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
  // Editing the received answer must leave the trader's account untouched. The check below reads
  // the book's Balance, still 100.
  a->as_map().at(Value(7)).as_map().set(Value("Balance"), Value(1.0));
  std::lock_guard lk(r.t->data_lock());
  EXPECT_EQ(r.t->accounting().books().account.at(Value("Balance")), Value(100.0));
}

}  // namespace
