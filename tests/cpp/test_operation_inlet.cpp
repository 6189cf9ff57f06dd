// The operation dispatcher's inlet on the in-process trading API: an order or a cancel put on the
// owner's operation channel, with the road idle or busy, as one table of cases. Each case says
// which thread makes the native call (the putting thread, the dispatcher, the order send thread)
// and whether the answer is already on the answer channel when the put returns; in every case the
// requests keep their arrival order in the request numbers, the order references, the native
// calls and the answers, and every answer is the one its request gets from the dispatcher.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "core/textforms.hpp"
#include "trader/orders/orders.hpp"
#include "trader/session/trader_gateway.hpp"

#include "source_settings.hpp"
#include "test_support.hpp"
#include "trader_rig.hpp"

using namespace std::chrono_literals;
using fg::Record;
using fg::Value;
using Rig = fgtest::TraderRig;
using RigOptions = fgtest::TraderRigOptions;

namespace {

const bool kSettingsPath = fgtest::use_source_settings();

// Where a request's native call is made.
enum class Where { Putter, Dispatcher, SendThread };
// How the road is when the request is put.
enum class Road {
  Idle,            // nothing queued, nothing running
  HeldOnPutter,    // an order of another thread runs on that thread, inside its native call
  QueuedAhead,     // that, and one more order queued behind it
  GateShut,        // the rate gate admits no order now (the operation would wait for it)
  DispatcherOnly,  // the trader built with the inlet off: every operation on the dispatcher
};

struct Call {
  std::string kind;
  int n = 0;
  std::string ref;  // OrderRef of an insert, the order's OrderRef of a cancel
  std::thread::id thread;
  std::string thread_name;
};

// A trader on the in-process API whose books let an order of rb2601 pass every check (the
// instrument with its rates, a quote, a position record, a rich account), and a recorder of the
// native order calls that can hold the next one inside the call.
struct InletRig {
  explicit InletRig(bool inline_operations) : r(options(inline_operations)) {
    ok = r.ready();
    seed();
    auto note = [this](std::string kind, int n, std::string ref) {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::unique_lock lk(mu);
      calls.push_back(Call{std::move(kind), n, std::move(ref), std::this_thread::get_id(), name});
      changed.notify_all();
      if (hold_next) {
        hold_next = false;
        holding = true;
        changed.notify_all();
        changed.wait(lk, [&] { return !holding; });
      }
    };
    r.api.on_order_insert = [note](const CThostFtdcInputOrderField& f, int n) { note("ReqOrderInsert", n, f.OrderRef); };
    r.api.on_order_action = [note](const CThostFtdcInputOrderActionField& f, int n) {
      note("ReqOrderAction", n, f.OrderRef);
    };
  }
  ~InletRig() { release(); }

  static RigOptions options(bool inline_operations) {
    RigOptions o = RigOptions::fast();
    o.tweak = [inline_operations](fg::TraderGatewayArgs& a) { a.policy.inline_operations = inline_operations; };
    return o;
  }

  void seed() {
    auto& t = *r.t;
    std::lock_guard lk(t.data_lock());
    const Value id("rb2601");
    t.instrument_book().instruments.set(
        id, Value(Record{{"InstrumentID", "rb2601"}, {"ExchangeID", "SHFE"}, {"ProductID", "rb"},
                         {"ProductClass", "1"}, {"OptionsType", ""}, {"VolumeMultiple", 10}, {"PriceTick", 1.0},
                         {"MaxLimitOrderVolume", 500}, {"MinLimitOrderVolume", 1}, {"MaxMarketOrderVolume", 30},
                         {"MinMarketOrderVolume", 1}, {"LongMarginRatio", 0.09}, {"ShortMarginRatio", 0.09},
                         {"LongMarginRatioByMoney", 0.09}, {"ShortMarginRatioByMoney", 0.09},
                         {"LongMarginRatioByVolume", 0.0}, {"ShortMarginRatioByVolume", 0.0},
                         {"OpenRatioByMoney", 0.0001}, {"OpenRatioByVolume", 0.0}, {"CloseRatioByMoney", 0.0001},
                         {"CloseRatioByVolume", 0.0}, {"CloseTodayRatioByMoney", 0.0001},
                         {"CloseTodayRatioByVolume", 0.0}}));
    fg::PositionBooks& p = t.positions().books();
    p.quotes.set(id, Value(Record{{"InstrumentID", "rb2601"}, {"LastPrice", 3500.0}, {"UpperLimitPrice", 3800.0},
                                  {"LowerLimitPrice", 3200.0}, {"BandingUpperPrice", 3700.0},
                                  {"BandingLowerPrice", 3300.0}, {"BidPrice1", 3500.0}, {"AskPrice1", 3501.0},
                                  {"PreSettlementPrice", 3490.0}, {"Volume", 100}}));
    Record pos;
    for (const char* k : {"pos_long", "pos_short", "pos_long_today", "pos_short_today", "pos_long_his",
                          "pos_short_his", "long_frozen_today", "short_frozen_today", "long_frozen_his",
                          "short_frozen_his"})
      pos.set(Value(k), Value(0));
    for (const char* k : {"margin_rate_long", "margin_rate_short"}) pos.set(Value(k), Value(0.09));
    for (const char* k : {"margin_volume_long", "margin_volume_short"}) pos.set(Value(k), Value(0.0));
    p.positions.set(id, Value(std::move(pos)));
    t.accounting().books().account =
        Record{{"Balance", 1e9},          {"PositionProfit", 0.0}, {"CurrMargin", 0.0},    {"FrozenMargin", 0.0},
               {"FrozenCommission", 0.0}, {"FrozenCash", 0.0},     {"DeliveryMargin", 0.0}};
  }

  static Record order(int id, const char* memo) {
    return Record{{"reqfuncname", "insert_order"}, {"ReqID", id},        {"InstrumentID", "rb2601"},
                  {"ExchangeID", "SHFE"},          {"Direction", "Buy"}, {"Offset", "Open"},
                  {"HedgeFlag", "1"},              {"Volume", 1},        {"LimitPrice", 3500.0},
                  {"advanced", Value()},           {"OrderMemo", memo},  {"avoid_self_trade", false}};
  }
  static Record cancel(int id, const std::string& order_id) {
    return Record{{"reqfuncname", "cancel_order"}, {"ReqID", id}, {"order_id", order_id}, {"OrderMemo", ""}};
  }

  std::vector<Call> seen() {
    std::lock_guard lk(mu);
    return calls;
  }
  bool wait_calls(std::size_t n) {
    std::unique_lock lk(mu);
    return changed.wait_for(lk, 10s, [&] { return calls.size() >= n; });
  }
  void hold() {
    std::lock_guard lk(mu);
    hold_next = true;
  }
  bool wait_holding() {
    std::unique_lock lk(mu);
    return changed.wait_for(lk, 10s, [&] { return holding; });
  }
  void release() {
    {
      std::lock_guard lk(mu);
      holding = false;
    }
    changed.notify_all();
  }
  // What is on the answer channel now, without waiting.
  std::vector<Record> answers_now() {
    std::vector<Record> out;
    while (std::optional<Value> v = r.ans->try_get_for(0ns))
      if (v->is_map()) out.push_back(v->as_map());
    return out;
  }

  Rig r;
  bool ok = false;
  std::mutex mu;
  std::condition_variable changed;
  std::vector<Call> calls;
  bool hold_next = false, holding = false;
};

// A text with its time stamps (as the log lines and refusals carry them) masked.
std::string without_stamps(const std::string& text) {
  static const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})?)");
  return std::regex_replace(text, stamp, "T");
}

struct Case {
  const char* name;
  Road road;
  bool cancel;         // the request put is a cancel (of an order placed before)
  Where where;         // where its native call is made
  // Its answer is on the channel when the put returns: yes, no, or not known (a dispatcher left
  // alone may be quicker than the look).
  enum { No, Yes, Either } answered_at_put;
};

// The request under test gets ReqID 30; an order placed first for a cancel to name is 10, the
// order held on another thread 20, the one queued behind it 21.
const Case kCases[] = {
    {"idle road: an order runs on the putting thread", Road::Idle, false, Where::Putter, Case::Yes},
    // A cancel's native call is made by the order send thread (the caller waits at most the reply
    // time-out for it); on an idle road the putter runs the operation and has the answer.
    {"idle road: a cancel is run by the putting thread, its native call by the send thread", Road::Idle, true,
     Where::SendThread, Case::Yes},
    {"an order while another thread's order is inside its native call", Road::HeldOnPutter, false,
     Where::Dispatcher, Case::No},
    {"a cancel while another thread's order is inside its native call", Road::HeldOnPutter, true,
     Where::SendThread, Case::No},
    {"an order behind a queued order", Road::QueuedAhead, false, Where::Dispatcher, Case::No},
    {"an order that would wait for the gate goes to the dispatcher", Road::GateShut, false, Where::SendThread,
     Case::No},
    {"inlet off: an order on the dispatcher", Road::DispatcherOnly, false, Where::Dispatcher, Case::Either},
};

TEST(OperationInlet, IdleAndBusyRoadsKeepArrivalOrderAndAnswers) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    InletRig rig(c.road != Road::DispatcherOnly);
    ASSERT_TRUE(rig.ok);
    fg::TraderGateway& t = *rig.r.t;

    // The ReqIDs put, in arrival order, and the order_id the cancel names.
    std::vector<int> put_ids;
    std::string cancelled;
    if (c.cancel) {
      Record first = InletRig::order(10, "first");
      const Value got = t.orders().insert_order(first);
      ASSERT_TRUE(got.is_map()) << fg::repr(got);
      cancelled = first.at(Value("order_id")).as_str();
      ASSERT_TRUE(rig.wait_calls(1));
      rig.answers_now();
    }
    const std::size_t before = rig.seen().size();

    std::thread other;
    if (c.road == Road::HeldOnPutter || c.road == Road::QueuedAhead) {
      rig.hold();
      other = std::thread([&] { rig.r.req->put(Value(InletRig::order(20, "held"))); });
      ASSERT_TRUE(rig.wait_holding());
      put_ids.push_back(20);
      if (c.road == Road::QueuedAhead) {
        rig.r.req->put(Value(InletRig::order(21, "queued")));
        put_ids.push_back(21);
      }
    }
    if (c.road == Road::GateShut) {
      // One order in the window shuts a gate of one order a second.
      t.rate_table()->set("OrderInsert", 1);
      Record opener = InletRig::order(11, "opener");
      ASSERT_TRUE(t.orders().insert_order(opener).is_map());
      ASSERT_TRUE(rig.wait_calls(before + 1));
      rig.answers_now();
    }
    const std::size_t first_call = rig.seen().size() - (c.road == Road::HeldOnPutter || c.road == Road::QueuedAhead ? 1 : 0);

    const auto me = std::this_thread::get_id();
    rig.r.req->put(Value(c.cancel ? InletRig::cancel(30, cancelled) : InletRig::order(30, "tested")));
    put_ids.push_back(30);
    std::vector<Record> answers = rig.answers_now();
    bool answered = false;
    for (const Record& a : answers) answered = answered || a.contains(Value(30));
    if (c.answered_at_put != Case::Either) EXPECT_EQ(answered, c.answered_at_put == Case::Yes);

    // A shut gate opens by itself once the opener leaves the gate's one-second window: opened by
    // hand, the dispatcher could find it open already and send on its own thread.
    rig.release();
    if (other.joinable()) other.join();
    ASSERT_TRUE(rig.wait_calls(first_call + put_ids.size()));
    while (answers.size() < put_ids.size()) {
      std::optional<Value> v = rig.r.ans->try_get_for(10s);
      ASSERT_TRUE(v) << "answers: " << answers.size();
      answers.push_back(v->as_map());
    }

    // Native calls, numbers and references in arrival order.
    const std::vector<Call> all = rig.seen();
    ASSERT_EQ(all.size(), first_call + put_ids.size());
    const std::vector<Call> made(all.begin() + static_cast<long>(first_call), all.end());
    for (std::size_t k = 1; k < made.size(); ++k) {
      EXPECT_LT(made[k - 1].n, made[k].n) << "call " << k;
      if (made[k].kind == "ReqOrderInsert") EXPECT_LT(std::stoi(made[k - 1].ref), std::stoi(made[k].ref)) << "call " << k;
    }
    const Call& tested = made.back();
    EXPECT_EQ(tested.kind, c.cancel ? "ReqOrderAction" : "ReqOrderInsert");
    switch (c.where) {
      case Where::Putter:
        EXPECT_EQ(tested.thread, me);
        break;
      case Where::Dispatcher:
        EXPECT_NE(tested.thread, me);
        EXPECT_EQ(tested.thread_name.rfind("WorkThread-", 0), 0u) << tested.thread_name;
        break;
      case Where::SendThread:
        EXPECT_EQ(tested.thread_name.rfind("TD_whilereq_ord", 0), 0u) << tested.thread_name;
        break;
    }

    // Answers in arrival order, each the operation's own result.
    ASSERT_EQ(answers.size(), put_ids.size());
    for (std::size_t k = 0; k < answers.size(); ++k) {
      const Record& a = answers[k];
      ASSERT_EQ(a.size(), 2u) << fg::repr(Value(a));
      EXPECT_EQ(a.at(Value("return")), Value(true));
      ASSERT_TRUE(a.contains(Value(put_ids[k]))) << "answer " << k << ": " << fg::repr(Value(a));
      const Value& result = a.at(Value(put_ids[k]));
      ASSERT_TRUE(result.is_map()) << fg::repr(result);
      ASSERT_EQ(result.as_map().size(), 1u);
      const auto& [oid, body] = *result.as_map().begin();
      if (put_ids[k] == 30 && c.cancel) {
        EXPECT_EQ(oid, Value(cancelled));
        EXPECT_EQ(body, Value("roruz撤单已报送"));
      } else {
        EXPECT_EQ(body.as_map().at(Value("OrderStatus")), Value("a"));
        EXPECT_EQ(body.as_map().at(Value("RequestID")), Value(made[k].n));
        EXPECT_EQ(body.as_map().at(Value("OrderRef")), Value(made[k].ref));
      }
    }
  }
}

}  // namespace

namespace {

// An order whose fee rates the trader has yet to fetch would wait for that query on the putting
// thread: it goes to the dispatcher before anything is numbered, so the put returns unanswered,
// and the requests and the answer are those of a dispatcher that took the order itself (the
// trader with the inlet off, run beside it).
TEST(OperationInlet, AnOrderThatWouldWaitForAQueryIsRunByTheDispatcher) {
  struct Outcome {
    std::vector<std::pair<std::string, int>> requests;  // kind, number less the number before the put
    std::string answer;
  };
  auto run = [](bool inline_operations) {
    Outcome out;
    InletRig rig(inline_operations);
    EXPECT_TRUE(rig.ok);
    fg::TraderGateway& t = *rig.r.t;
    {
      std::lock_guard lk(t.data_lock());
      Record ins = t.instrument_book().instruments.at(Value("rb2601")).as_map();
      for (const char* k : {"OpenRatioByMoney", "OpenRatioByVolume", "CloseRatioByMoney", "CloseRatioByVolume",
                            "CloseTodayRatioByMoney", "CloseTodayRatioByVolume"})
        ins.erase(Value(k));
      t.instrument_book().instruments.set(Value("rb2601"), Value(std::move(ins)));
    }
    const std::size_t calls_before = rig.r.api.calls().size();
    const auto numbered = static_cast<int>(t.request_number());
    rig.r.req->put(Value(InletRig::order(50, "rates first")));
    if (inline_operations) {
      const std::vector<Record> at_put = rig.answers_now();
      EXPECT_TRUE(at_put.empty()) << "answered on the putting thread";
    }
    std::optional<Value> answer = rig.r.ans->try_get_for(10s);
    EXPECT_TRUE(answer && answer->is_map() && answer->as_map().contains(Value(50)));
    if (answer) out.answer = without_stamps(fg::repr(*answer));
    const auto calls = rig.r.api.calls();
    for (std::size_t k = calls_before; k < calls.size(); ++k) out.requests.emplace_back(calls[k].kind, calls[k].n - numbered);
    return out;
  };
  const Outcome inlet = run(true), dispatcher = run(false);
  EXPECT_EQ(inlet.requests, dispatcher.requests);
  EXPECT_EQ(inlet.answer, dispatcher.answer);
  ASSERT_FALSE(inlet.requests.empty());
  // Nothing was numbered on the putting thread and dropped: the first request is the next number.
  EXPECT_EQ(inlet.requests.front(), (std::pair<std::string, int>{"ReqQryInstrumentCommissionRate", 1}));
}

// Once the trader has stopped, the inlet is gone: an order put on the channel stays there, and
// nothing reaches the native API.
TEST(OperationInlet, AfterTheTraderStopsAnOrderPutStaysQueued) {
  InletRig rig(true);
  ASSERT_TRUE(rig.ok);
  rig.r.t->close();
  rig.r.req->put(Value(InletRig::order(40, "late")));
  EXPECT_EQ(rig.r.req->size(), 1u);
  EXPECT_TRUE(rig.seen().empty());
}

}  // namespace
