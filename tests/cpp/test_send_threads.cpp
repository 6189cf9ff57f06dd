// The two send threads and the rate gate: the gate's limits after the login, the query road (a
// query before the login waits for it, one taken as a loss is counted is never sent, stale loss
// markers and foreign completions are dropped, a never answered query fails after the answer
// time-out) and the order road (the placeholder reply, order kept across the callers' threads and
// the send thread, release waits for a send in progress). Run on the in-process trading API; one
// burst also runs against the simulated front on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.hpp"
#include "core/textforms.hpp"
#include "frame/daily_log.hpp"
#include "platform/ctp/ctp_records.hpp"
#include "trader/orders/orders.hpp"
#include "trader/session/trader_gateway.hpp"

#include "inproc_policy.hpp"
#include "sim_front_support.hpp"
#include "source_settings.hpp"
#include "stdout_capture.hpp"
#include "test_support.hpp"
#include "trader_rig.hpp"

namespace fg {
// gtest shows values in their Python form.
void PrintTo(const Value& v, std::ostream* os) { *os << repr(v); }
}  // namespace fg

using namespace std::chrono_literals;
using fg::List;
using fg::Record;
using fg::Value;
using Rig = fgtest::TraderRig;
using RigOptions = fgtest::TraderRigOptions;
using fgtest::count_of;
using fgtest::eventually;
using fgtest::order_request;
using fgtest::SettingsGuard;
using fgtest::StdoutCapture;
using fgtest::take;
using fgtest::FrontRig;

namespace {

const bool kSettingsPath = fgtest::use_source_settings();

// ------------------------------------------------------------------ the rate gate

TEST(TraderGate, OrderBurstAndQueryRateAfterLogin) {
  RigOptions o;
  o.api.qry_freq = 4;      // the front's limits: ReqQry becomes 3 per second
  o.api.ftd_pkg_freq = 30;  // Session 29: the order categories limit
  Rig r(o);
  ASSERT_TRUE(r.ready());
  auto& t = *r.t;
  EXPECT_EQ(t.rate_table()->get("ReqQry"), 3);
  EXPECT_EQ(t.rate_table()->get("Session"), 29);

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

// ------------------------------------------------------------------ the query road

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
  ASSERT_TRUE(eventually([&] { return r.t->channel("_sendReqQryqueue")->empty(); }));
  r.api.connect();
  EXPECT_EQ(r.t->wait_outcome(held), Value());
  ASSERT_TRUE(r.ready());
  EXPECT_FALSE(r.t->stopping());
}

// Waits until the query road is idle. The ready signal does not mean it is: the last answer's
// completion follows it, and queries of the initialisation may still wait behind it. The road is
// idle when nothing waits to be sent or dispatched, the last query sent has been taken off the
// road and no completion waits; seen so a few times in a row, nothing is left that could send
// another.
bool wait_road_idle(fg::TraderGateway& t) {
  auto idle = [&] {
    if (!t.channel("_sendReqQryqueue")->empty() || !t.channel("_sendOnRspqueue")->empty() || !t.channel("_RoadOne")->empty()) return false;
    const auto sent = t.nRequestID_req();
    if (sent.empty()) return true;
    fg::RequestRef last = t.ReqID(sent.back());
    return !last || !last->flag("on_road");
  };
  int idle_in_a_row = 0;
  return eventually([&] {
    idle_in_a_row = idle() ? idle_in_a_row + 1 : 0;
    return idle_in_a_row >= 20;
  });
}

TEST(TraderOutage, AStaleDisconnectMarkerIsDropped) {
  RigOptions o = RigOptions::fast();
  Rig r(o);
  ASSERT_TRUE(r.ready());
  auto& t = *r.t;
  ASSERT_TRUE(wait_road_idle(t));
  // A loss while no query is on the road puts no marker.
  r.api.disconnect(0x1001);
  EXPECT_TRUE(t.channel("_RoadOne")->empty());
  r.api.connect();
  ASSERT_TRUE(r.ready());
  // A marker left over from an earlier loss does not fail the next query.
  t.channel("_RoadOne")->put(Value("Disconnected"));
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
  // What the last completion's pRspInfo tells a waiting caller: None, an empty map and ErrorID 0
  // are success; a nonzero ErrorID fails a query (None).
  const struct {
    Value info;
    Value outcome;
  } infos[] = {{Value(), Value(true)},
               {Value(Record{}), Value(true)},
               {Value(Record{{"ErrorID", 0}, {"ErrorMsg", "正确"}}), Value(true)},
               {Value(Record{{"ErrorID", 7}, {"ErrorMsg", "x"}}), Value()}};
  for (const auto& c : infos) {
    SCOPED_TRACE(fg::repr(c.info));
    const std::size_t calls = r.api.count("ReqQryTrade");
    auto q3 = t.sendreq("ReqQryTrade", Record{{"wait_return", true}});
    ASSERT_TRUE(r.api.wait_calls("ReqQryTrade", calls + 1, 10000ms));
    t.put_completion(Value(q3->number()), Value(true), c.info);
    EXPECT_EQ(t.wait_outcome(q3), c.outcome);
  }
}

// A loss handled on a thread of its own and stopped at its loss line, which the handler writes
// between counting the loss and lowering the login flag: the daily log dates every entry by the
// log clock, and this clock holds the handler's first entry until release(). The destructor
// releases it, waits for the handler and gives the log back its own clock.
class LossHeldAtItsLine {
 public:
  explicit LossHeldAtItsLine(fg::InprocTraderApi& api) {
    fg::set_log_clock([this] { return stamp(); });
    handler_ = std::thread([this, &api] {
      {
        std::lock_guard lk(mu_);
        handler_id_ = std::this_thread::get_id();
      }
      api.disconnect(0x1001);
    });
  }
  ~LossHeldAtItsLine() {
    release();
    handler_.join();
    fg::set_log_clock(nullptr);
  }
  LossHeldAtItsLine(const LossHeldAtItsLine&) = delete;
  LossHeldAtItsLine& operator=(const LossHeldAtItsLine&) = delete;
  bool wait_held() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return held_; });
  }
  void release() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::chrono::system_clock::time_point stamp() {
    std::unique_lock lk(mu_);
    if (std::this_thread::get_id() == handler_id_ && !held_) {
      held_ = true;
      cv_.notify_all();
      cv_.wait(lk, [&] { return released_; });
    }
    return std::chrono::system_clock::now();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread::id handler_id_;
  bool held_ = false, released_ = false;
  std::thread handler_;
};

// A query the road takes once a loss is counted but before the login flag goes down with it is
// held, not sent: sent there it would go into the link that is gone or, held at the rate gate,
// out on the next connection ahead of its login. The loss answers it unsent, and the next login
// does not send it. The second query is a fence: the road takes it only once it has placed the
// first (sent, it would hold the road on the log line the loss is stopped at).
TEST(TraderOutage, AQueryTakenAsALossIsCountedIsAnsweredUnsentNotSent) {
  Rig r(RigOptions::fast());
  ASSERT_TRUE(r.ready());
  auto& t = *r.t;
  ASSERT_TRUE(wait_road_idle(t));
  std::vector<fg::RequestRef> asked;
  auto any_sent = [&] {
    for (const auto& call : r.api.calls())
      for (const auto& q : asked)
        if (call.n == q->number()) return true;
    return false;
  };
  {
    LossHeldAtItsLine loss(r.api);
    ASSERT_TRUE(loss.wait_held());
    ASSERT_TRUE(t.is_login());  // the loss is counted, the login flag still up
    for (const char* kind : {"ReqQryTradingAccount", "ReqQryInvestorPosition"})
      asked.push_back(t.sendreq(kind, Record{{"wait_return", true}}));
    ASSERT_TRUE(eventually([&] { return any_sent() || t.channel("_sendReqQryqueue")->empty(); }));
    EXPECT_FALSE(any_sent());
  }
  const auto deadline = fg::TraderGateway::Clock::now() + 20s;
  for (const auto& q : asked) {
    EXPECT_EQ(t.wait_outcome(q, deadline), Value()) << q->number();
    EXPECT_TRUE(q->dropped_unsent()) << q->number();
  }
  r.api.connect();
  ASSERT_TRUE(r.ready());
  EXPECT_FALSE(any_sent());
  auto next = t.sendreq("ReqQryTradingAccount", Record{{"wait_return", true}});
  EXPECT_EQ(t.wait_outcome(next, fg::TraderGateway::Clock::now() + 20s), Value(true));
}

// A query whose answer never comes fails at the answer timeout, with a line on the console and
// in the log (even under no_log). One that close() ends lost nothing the strategy still waits
// for: its caller is answered None, and no line says it failed (the README's first strategy
// printed one on every close soon after a fill).
TEST(TraderOutage, ANeverAnsweredQueryFailsAfterTheAnswerTimeoutNotAtClose) {
  struct Row {
    const char* why;
    bool closed;  // close() ends the wait (else the answer timeout)
    std::size_t lines;
  };
  for (const Row& row : {Row{"the answer timeout", false, 1}, Row{"close()", true, 0}}) {
    SCOPED_TRACE(row.why);
    SettingsGuard guard;
    fg::runtime_settings().set(fg::RuntimeSettings::AnswerTimeout, row.closed ? 600.0 : 0.3);
    RigOptions o = RigOptions::fast();
    Rig r(o);
    ASSERT_TRUE(r.ready());
    auto& t = *r.t;
    r.api.silence("ReqQryInvestorPosition");
    StdoutCapture capture;
    const std::size_t calls = r.api.count("ReqQryInvestorPosition");
    auto q = t.sendreq("ReqQryInvestorPosition", Record{{"wait_return", true}, {"no_log", true}});
    if (row.closed) {
      ASSERT_TRUE(r.api.wait_calls("ReqQryInvestorPosition", calls + 1, 10000ms));  // sent, then waiting
      t.close();
      EXPECT_EQ(t.wait_outcome(q), Value());
    } else {
      EXPECT_EQ(t.wait_outcome(q), Value());
      auto next = t.sendreq("ReqQryTradingAccount", Record{{"wait_return", true}});
      EXPECT_EQ(t.wait_outcome(next), Value(true));
    }
    const std::string out = capture.take();
    const std::string line = " -查询账户持仓汇总:执行出错,数据丢失,参数:";
    EXPECT_EQ(count_of(r.log_text(), line), row.lines);
    EXPECT_EQ(count_of(out, line), row.lines);
    if (row.lines)
      EXPECT_NE(r.log_text().find(",请求编号:" + std::to_string(q->number()) + "\n"), std::string::npos);
  }
}

// ------------------------------------------------------------------ the order road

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
    o.tweak = [inline_sends](fg::TraderGatewayArgs& a) { a.policy.inline_order_sends = inline_sends; };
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

    t.rate_table()->set("OrderInsert", 5);
    send(8);
    ASSERT_TRUE(calls.wait_count(5));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls.calls().size(), 5u) << "the closed gate let an order through";
    t.rate_table()->set("OrderInsert", 1000000);  // wakes the send thread at the gate
    send(4);                                      // behind the queue, or on an idle road
    ASSERT_TRUE(calls.wait_count(12));
    std::vector<std::optional<Value>> replies;
    for (std::size_t i = 0; i < 12; ++i) replies.push_back(t.wait_order_reply(refs[i], 10s));
    // Then orders one at a time, each once the one before is answered, three at least. The send
    // thread puts its last item down a moment after that item's reply, which nothing outside
    // shows: with inline sends they go on until one leaves on this thread, the road idle again.
    bool idle_again = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (refs.size() < 15 || (inline_sends && !idle_again && std::chrono::steady_clock::now() < deadline)) {
      if (refs.size() >= 15) std::this_thread::sleep_for(1ms);  // room for the send thread
      send(1);
      ASSERT_TRUE(calls.wait_count(refs.size()));
      replies.push_back(t.wait_order_reply(refs.back(), 10s));
      idle_again = idle_again || calls.calls().back().thread == me;
    }

    const std::vector<OrderCalls::Call> made = calls.calls();
    ASSERT_EQ(made.size(), refs.size());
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
    if (inline_sends) EXPECT_TRUE(idle_again) << "the road never became idle again";
    for (std::size_t i = 0; i < refs.size(); ++i) {
      ASSERT_TRUE(replies[i] && replies[i]->is_map()) << "order " << i + 1;
      EXPECT_EQ(replies[i]->as_map().size(), 1u);
      EXPECT_TRUE(replies[i]->as_map().contains(refs[i]->at("order_id"))) << "order " << i + 1;
    }
    EXPECT_EQ(t.book(fg::TraderBook::OrderDict).as_map().size(), refs.size());
    EXPECT_EQ(count_of(r.log_text(), " -报单:发送成功,nRequestID:"), refs.size());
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
    t.channel("_sendReqQryqueue_order")->put(by_hand(100 + round));
    auto after = t.sendreq("ReqOrderInsert", waited_order("after"));
    ASSERT_TRUE(t.wait_order_reply(after, 10s));
    ASSERT_TRUE(calls.wait_count(2 * (round + 1)));
    const auto made = calls.calls();
    EXPECT_EQ(made[2 * round].order_ref, std::to_string(100 + round)) << "round " << round;
  }

  // While the send thread is inside the native call of such an item.
  calls.hold_next();
  t.channel("_sendReqQryqueue_order")->put(by_hand(99));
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
  ASSERT_TRUE(fgtest::eventually([&] { return t.channel("_sendReqQryqueue_order")->empty(); }));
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

// Releasing the native API stops it at once, even while an order is being sent on a caller's
// thread (a real API wakes that send, which then fails; this one holds it on): Release returns
// once the send has let go, and after it no order is sent on a caller's thread.
TEST(TraderOrderRoad, ReleaseStopsTheApiBeforeAnOrderSentOnACallersThreadLetsGo) {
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
  ASSERT_TRUE(fgtest::eventually([&] { return r.api.released(); }));
  EXPECT_EQ(released.wait_for(100ms), std::future_status::timeout);
  calls.release();
  released.get();
  sender.join();
  EXPECT_EQ(calls.calls()[0].thread, caller);
  EXPECT_TRUE(r.api.released());

  t.sendreq("ReqOrderInsert", waited_order("after"));
  ASSERT_TRUE(calls.wait_count(2));
  EXPECT_NE(calls.calls()[1].thread, std::this_thread::get_id());
}

// An order placed while the trader logs in again (held on the order road for the login, or
// placed once the login flag is up) leaves only once the ready signal is given: sent at the login
// flag, the front could fill it before the signal, and the books at the signal would be behind
// the front's. Here the signal waits for an order's final return that counts fills this front
// never sends (booked as reported at the reply time-out), so the login flag is up well before it.
TEST(TraderOrderRoad, AnOrderPlacedDuringALoginLeavesOnlyOnceTheReadySignalIsGiven) {
  struct ShortWait {
    ShortWait() { fg::runtime_settings().set(fg::RuntimeSettings::ReplyTimeout, 2.0); }
    ~ShortWait() { fg::runtime_settings().reset(); }
  } short_wait;
  Rig r;
  ASSERT_TRUE(r.ready());
  auto& t = *r.t;
  const auto& o = r.api.options();
  const std::string a_key = std::to_string(o.front_id) + "_" + std::to_string(o.session_id) + "_100";
  auto order_a = [&](char status, int traded) {
    CThostFtdcOrderField f{};
    ctp_set_text(f.InstrumentID, "rb2601");
    ctp_set_text(f.ExchangeID, "SHFE");
    ctp_set_text(f.OrderRef, "100");
    ctp_set_text(f.OrderSysID, "9100");
    ctp_set_text(f.CombOffsetFlag, "0");
    f.FrontID = o.front_id;
    f.SessionID = o.session_id;
    f.Direction = '0';
    f.LimitPrice = 3500.0;
    f.OrderStatus = status;
    f.VolumeTotalOriginal = 2;
    f.VolumeTraded = traded;
    f.VolumeTotal = 2 - traded;
    return f;
  };
  auto a_state = [&] {
    const Value book = t.book(fg::TraderBook::OrderDict);
    const Value* a = book.as_map().find(Value(a_key));
    return a ? str(a->as_map().at(Value("OrderStatus"))) + "/" + str(a->as_map().at(Value("VolumeTraded")))
             : std::string("none");
  };
  CThostFtdcOrderField resting = order_a('3', 0);
  r.api.spi()->OnRtnOrder(&resting);
  ASSERT_TRUE(eventually([&] { return a_state() == "3/0"; }));

  // What the books and the signal were as each order left.
  struct Sent {
    std::string memo, a, signals;
  };
  std::mutex sent_mu;
  std::vector<Sent> sent;
  r.api.on_order_insert = [&](const CThostFtdcInputOrderField& f, int) {
    Sent s{std::string(ctp_text(f.OrderRef)), a_state(), std::to_string(count_of(r.log_text(), " -初始化完成"))};
    std::lock_guard lk(sent_mu);
    sent.push_back(std::move(s));
  };

  r.api.disconnect(0x1001);
  ASSERT_TRUE(eventually([&] { return !t.is_login(); }));
  // Filled whole while the link was down: its return counts 2 lots whose fills never come.
  CThostFtdcOrderField filled = order_a('0', 2);
  r.api.spi()->OnRtnOrder(&filled);
  r.api.options().orders = {order_a('3', 0)};
  // Placed with the link back, between the authentication and the login: held for the login.
  std::atomic<bool> placed{false};
  r.api.options().on_authenticate = [&] {
    if (!placed.exchange(true)) t.sendreq("ReqOrderInsert", order_request("held"));
  };
  r.api.connect();
  ASSERT_TRUE(eventually([&] { return t.is_login(); }));
  t.sendreq("ReqOrderInsert", order_request("at the flag"));
  ASSERT_TRUE(r.ready());
  EXPECT_EQ(a_state(), "0/2");
  ASSERT_TRUE(r.api.wait_calls("ReqOrderInsert", 2, 10000ms)) << r.log_text();
  std::lock_guard lk(sent_mu);
  ASSERT_EQ(sent.size(), 2u);
  for (const Sent& s : sent) {
    EXPECT_EQ(s.a, "0/2") << "order ref " << s.memo << " left before the final return was in the books";
    EXPECT_EQ(s.signals, "2") << "order ref " << s.memo << " left before the ready signal";
  }
}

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
  for (const char* key : {"Session", "order_exe", "ex_order_exe"}) t->rate_table()->set(key, 1000);
  t->rate_table()->set("OrderInsert", 3);
  send(6);
  ASSERT_TRUE(fgtest::eventually([&] { return f.front->received("ReqOrderInsert") >= already + 3; }));
  t->rate_table()->set("OrderInsert", 1000);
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

}  // namespace
