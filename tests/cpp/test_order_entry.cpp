// Order entry end to end against the simulated front on 127.0.0.1: an accepted order and its
// placeholder, the orders refused before they are sent, refusals of huge requests cut to size,
// the funds check's non-finite figures under both policies (the back-test's over its fill rig),
// and every way an order whose caller already got the pending form can be dropped
// unsent (refused at send, drained at a loss, numbered under a session that changed) ends booked
// "5" with its reason and its notice.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.hpp"
#include "core/textforms.hpp"
#include "frame/daily_log.hpp"
#include "platform/channels/owner_chan.hpp"
#include "platform/ctp/ctp_settings.hpp"
#include "platform/simfront/sim_front.hpp"
#include "trader/common/capped_text.hpp"
#include "trader/session/trader_gateway.hpp"

#include "backtest_fill_rig.hpp"
#include "sim_front_support.hpp"
#include "test_support.hpp"
#include "source_settings.hpp"

using namespace std::chrono_literals;
using fg::Record;
using fg::Value;

namespace {

const bool kSettingsPath = fgtest::use_source_settings();

struct SettingsGuard {
  ~SettingsGuard() {
    fg::runtime_settings().reset();
    ::ctp_set_api_settings(::CtpApiSettings{});
  }
};

// The shipped world (rb2705 held, so its quote and rates are cached at login) and a trader
// logged in to it whose pushes land on `rtn`. With `inline_sends` off every order goes through
// the send thread, so a held send holds that thread and not the caller, whose wait runs out.
struct EntryRig {
  // `channel`: the trader also takes operations from `req` (its Reqqueue).
  explicit EntryRig(bool inline_sends = true, bool channel = false) {
    ::CtpApiSettings s = ::ctp_api_settings();
    s.reconnect_ms = 100;
    ::ctp_set_api_settings(s);
    world = fgtest::sim_world(FG_SOURCE_DIR "/data/simworld.json", 200);
    front = fgtest::start_still_front(world);
    fg::TraderGatewayArgs a;
    fgtest::fill_login(a, world, *front);
    a.flowfile = tmp.path().string();
    a.Notify = {{"ans_queue", fg::owner_chan(ans)}, {"rtn_queue", fg::owner_chan(rtn)}};
    if (channel) a.Reqqueue = fg::owner_chan(req);
    a.policy.exit_process = [](int) {};
    a.policy.inline_order_sends = inline_sends;
    t = fg::TraderGateway::create(std::move(a));
  }
  ~EntryRig() {
    t->close();
    front->stop();
  }
  bool ready() {
    auto v = ans->try_get_for(30000ms);
    return v && *v == Value(true);
  }
  static Record order() {
    return Record{{"InstrumentID", "rb2705"}, {"ExchangeID", "SHFE"}, {"LimitPrice", 3300.0},
                  {"Volume", 1},              {"Direction", "Buy"},   {"Offset", "Open"},
                  {"avoid_self_trade", false}, {"HedgeFlag", "1"},    {"advanced", Value()},
                  {"OrderMemo", "drop"}};
  }
  // Places an order that must come back in the pending form; its order_id.
  std::string pending_order() {
    Record i = order();
    Value got = t->orders().insert_order(i);
    EXPECT_TRUE(got.is_map()) << fg::repr(got);
    if (!got.is_map()) return {};
    const Value oid = i.at(Value("order_id"));
    const Record& form = got.as_map().at(oid).as_map();
    EXPECT_EQ(form.at(Value("pending")), Value(true));
    EXPECT_NE(form.at(Value("StatusMsg")).as_str().find(" -报单错误,获取回报超时,参数:"), std::string::npos);
    return oid.as_str();
  }
  // The order notice of `oid` pushed within the limit.
  std::optional<Record> notice_of(const std::string& oid) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      auto v = rtn->try_get_for(100ms);
      if (!v || !v->is_map()) continue;
      const Value* o = v->as_map().find(Value("order"));
      if (!o) continue;
      if (const Value* rec = o->as_map().find(Value(oid))) return rec->as_map();
    }
    return std::nullopt;
  }
  Value booked(const std::string& oid) {
    std::lock_guard lk(t->data_lock());
    const Value* r = t->orders().books().orders.find(Value(oid));
    return r ? *r : Value();
  }

  fgtest::TempDir tmp;
  fgsim::SimWorld world;
  std::unique_ptr<fgsim::SimFront> front;
  std::shared_ptr<fg::ThreadChan> ans = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> rtn = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> req = std::make_shared<fg::ThreadChan>();
  std::unique_ptr<fg::TraderGateway> t;
};

void expect_cancelled(EntryRig& r, const std::string& oid, const std::string& reason) {
  SCOPED_TRACE(oid);
  std::optional<Record> n = r.notice_of(oid);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->at(Value("OrderStatus")), Value("5"));
  EXPECT_EQ(n->at(Value("StatusMsg")), Value("报单未发送:" + reason));
  EXPECT_EQ(n->at(Value("order_id")), Value(oid));
  EXPECT_EQ(n->at(Value("OrderMemo")), Value("drop"));
  const Value b = r.booked(oid);
  ASSERT_TRUE(b.is_map());
  EXPECT_EQ(b.as_map().at(Value("OrderStatus")), Value("5"));
}

}  // namespace

TEST(OrderEntryRoad, AcceptedOrderAnswersItsPlaceholder) {
  SettingsGuard guard;
  EntryRig r;
  ASSERT_TRUE(r.ready());
  // The order-return consumer stops first: a return of this order handled before the order road
  // books its placeholder would stand in the book and in the reply.
  r.t->channel("_OnRtnOrderqueue")->put(fg::exception_token());
  Record i = EntryRig::order();
  i.set(Value("_signal_quote"), Value(Record{{"LastPrice", 1.0}}));
  Value got = r.t->orders().insert_order(i);
  ASSERT_TRUE(got.is_map()) << fg::repr(got);
  const Value oid = i.at(Value("order_id"));
  const Record& placeholder = got.as_map().at(oid).as_map();
  EXPECT_EQ(placeholder.at(Value("OrderStatus")), Value("a"));
  EXPECT_EQ(placeholder.at(Value("StatusMsg")), Value("roruz报单已报送"));
  EXPECT_FALSE(i.contains(Value("_signal_quote")));
  EXPECT_EQ(i.at(Value("wait_return")), Value(true));
  EXPECT_EQ(i.at(Value("reqfuncname")), Value("ReqOrderInsert"));
  EXPECT_TRUE(fgtest::eventually([&] { return r.front->received("ReqOrderInsert") == 1; }));
}

TEST(OrderEntryRoad, PendingOrderRefusedAtSendIsBookedCancelled) {
  SettingsGuard guard;
  EntryRig r(false);
  ASSERT_TRUE(r.ready());
  fg::runtime_settings().set(fg::RuntimeSettings::ReplyTimeout, 0.2);
  // Held past the caller's wait, then refused by flow control.
  ASSERT_EQ(r.front->hold_sends("ReqOrderInsert", 800), 1);
  ASSERT_EQ(r.front->refuse_sends("ReqOrderInsert", -3, 1), 1);
  const std::string oid = r.pending_order();
  expect_cancelled(r, oid, fg::error_text(-3));
  EXPECT_EQ(r.front->received("ReqOrderInsert"), 0);
}

TEST(OrderEntryRoad, PendingOrdersDrainedAtALossAreBookedCancelled) {
  SettingsGuard guard;
  EntryRig r(false);
  ASSERT_TRUE(r.ready());
  fg::runtime_settings().set(fg::RuntimeSettings::ReplyTimeout, 0.2);
  // The first order holds the order road; the second waits on its channel.
  ASSERT_EQ(r.front->hold_sends("ReqOrderInsert", 1500), 1);
  const std::string held = r.pending_order();
  const std::string queued = r.pending_order();
  r.front->stop();  // stays down: the held send then finds no connection
  expect_cancelled(r, queued, "连接已断开");
  expect_cancelled(r, held, fg::error_text(-1));
  EXPECT_EQ(r.front->received("ReqOrderInsert"), 0);
}

TEST(OrderEntryRoad, PendingOrderOfAnEarlierSessionIsBookedCancelled) {
  SettingsGuard guard;
  EntryRig r(false);
  ASSERT_TRUE(r.ready());
  fg::runtime_settings().set(fg::RuntimeSettings::ReplyTimeout, 0.2);
  // Connected again but not logged in yet (the login answered late): this order, numbered under
  // the ended session, waits for the login.
  ASSERT_TRUE(fgtest::stop_front_and_wait_for_the_drain(*r.front, *r.t));
  r.front->script("ReqUserLogin", {fgsim::AnswerMode::Late, 0, "", 3000, 1});
  r.front->start();
  ASSERT_TRUE(fgtest::eventually([&] { return !r.t->disconnected(); }, 30000ms));
  ASSERT_FALSE(r.t->is_login());
  const std::string oid = r.pending_order();
  expect_cancelled(r, oid, "会话已变更");
  EXPECT_TRUE(fgtest::eventually([&] { return r.t->is_login(); }, 30000ms));
  EXPECT_EQ(r.front->received("ReqOrderInsert"), 0);
}

// While the link is known to be down an order is answered at once, not sent, and holds nothing:
// no pending form, nothing booked, and the funds check of a later order names the funds it named
// before the loss.
TEST(OrderEntryRoad, AnOrderWhileTheLinkIsDownIsAnsweredAtOnceAsNotSent) {
  SettingsGuard guard;
  EntryRig r(false);
  ASSERT_TRUE(r.ready());
  // 20 lots of gold, refused by the funds check, which names the funds. Asked once before the
  // loss, which also brings its quote and rates into the caches.
  auto funds = [&] {
    Record ask{{"InstrumentID", "au2706"}, {"wait_return", true}};
    const Value quote = r.t->accounting().get_quote(ask);
    Record big = EntryRig::order();
    big.set(Value("InstrumentID"), Value("au2706"));
    big.set(Value("LimitPrice"), quote.as_map().at(Value("BidPrice1")));
    big.set(Value("Volume"), Value(20));
    const Value refused = r.t->orders().insert_order(big);
    const std::string text = refused.is_str() ? refused.as_str() : fg::repr(refused);
    const std::string mark = ":可用资金不足,可用资金:";
    const auto at = text.find(mark);
    EXPECT_NE(at, std::string::npos) << text;
    return at == std::string::npos ? -1.0 : std::stod(text.substr(at + mark.size()));
  };
  const double before = funds();
  ASSERT_TRUE(fgtest::stop_front_and_wait_for_the_drain(*r.front, *r.t));
  ASSERT_TRUE(r.t->disconnected());
  Record i = EntryRig::order();
  const auto t0 = std::chrono::steady_clock::now();
  const Value got = r.t->orders().insert_order(i);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ASSERT_TRUE(got.is_str()) << fg::repr(got);
  EXPECT_NE(got.as_str().find(" -报单:连接已断开,请求未发送,nRequestID:"), std::string::npos) << got.as_str();
  const std::string oid = fg::str(i.at(Value("order_id")));
  EXPECT_TRUE(r.booked(oid).is_none());
  EXPECT_FALSE(r.notice_of(oid));
  EXPECT_DOUBLE_EQ(funds(), before);
  EXPECT_EQ(r.front->received("ReqOrderInsert"), 0);
}

namespace {

// A row of the tables below: a first order, then the next one, refused for the first.
struct NextOrderRow {
  const char* why;
  Record first, next;
  std::string refusal;  // what follows " -报单:" in the next order's refusal; empty: it passes
  // The front holds the first order's send past its caller's wait before it refuses it; else it
  // refuses it at once, while its caller still waits.
  bool held = true;
  // The first order traded at the front and its trade came in: its lots are booked, its account
  // step waits for a rate. Else only its order return, all traded, is booked.
  bool lots_booked = false;
};

// The entry rig's order with some fields changed.
Record order_with(std::initializer_list<std::pair<const char*, Value>> change) {
  Record i = EntryRig::order();
  for (const auto& [k, v] : change) i.set(Value(k), v);
  return i;
}

// `answer` is a refusal whose text, after " -报单:", starts with `refusal`.
void expect_refused(const Value& answer, const std::string& refusal) {
  ASSERT_TRUE(answer.is_str()) << fg::repr(answer);
  const std::string& text = answer.as_str();
  const std::size_t at = text.find(" -报单:");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.substr(at + std::string(" -报单:").size(), refusal.size()), refusal) << text;
}

}  // namespace

// An order that passed its checks counts in the checks of the next order while it is not sent
// yet, as a sent one does, and holds nothing once the road drops it unsent. The first order's
// send is held by the front (its caller gets the pending form), then refused; the second order,
// checked meanwhile, meets the first in each check; the same order after the refusal passes.
// The shipped world: rb2705 quoted 3300 / 3301, 3 long lots of earlier days. The funds, by hand:
// Balance 2,006,490.95 - PositionProfit 1,640 - CurrMargin 359,261.40 - frozen margin (75,000 of
// the sc2703 buy resting in the world + 300 lots * 3200 * 10 * 0.09 = 864,000 of the first
// order) - frozen fees (20 + 300 * 3200 * 10 * 0.0001 = 960) = 705,609.55 (705609.5499999998 in
// doubles), short of the 864,960 (margin and fee) of 300 more lots.
// A close holds its lots and its fee, no margin: with 2 lots held in a close at 3400 (fee 6.80)
// the funds are 1,570,569.55 - 6.80 = 1,570,562.75, and 500 lots at 3480 (1,740,000 x 0.09 margin
// + 1,740,000 x 0.0001 fee = 1,567,740) fit; charged as an open's 6,120 margin, they would not.
// An order refused at the send while its caller still waits gives the caller the refusal and
// holds nothing either: the same 300 lots again go out.
TEST(OrderEntryRoad, AnOrderNotSentYetCountsInTheChecksOfTheNext) {
  using Row = NextOrderRow;
  const Row rows[] = {
      {"self-trade guard: a sell at the bid where the first, a buy, will rest",
       order_with({{"avoid_self_trade", true}}),
       order_with({{"Direction", "Sell"}, {"avoid_self_trade", true}}),
       "买一价3300.0存在未成交的挂单,未成交数量1,有自成交可能,报单参数:"},
      {"funds: 300 lots at 3200 twice", order_with({{"LimitPrice", 3200.0}, {"Volume", 300}}),
       order_with({{"LimitPrice", 3200.0}, {"Volume", 300}}),
       "可用资金不足,可用资金:705609.5499999998,下单保证金/权利金864960.0,下单参数:"},
      {"closable lots: 2 of the 3 long lots twice",
       order_with({{"Direction", "Sell"}, {"Offset", "Close"}, {"LimitPrice", 3400.0}, {"Volume", 2}}),
       order_with({{"Direction", "Sell"}, {"Offset", "Close"}, {"LimitPrice", 3400.0}, {"Volume", 2}}),
       "多头平昨仓数量超过可用昨持仓量,可用:1,报单参数:"},
      {"funds: a held close of 2 lots holds no margin, 500 lots at 3480 fit",
       order_with({{"Direction", "Sell"}, {"Offset", "Close"}, {"LimitPrice", 3400.0}, {"Volume", 2}}),
       order_with({{"LimitPrice", 3480.0}, {"Volume", 500}}), ""},
      {"funds: 300 lots at 3200 refused at the send, not held: the same again goes out",
       order_with({{"LimitPrice", 3200.0}, {"Volume", 300}}), order_with({{"LimitPrice", 3200.0}, {"Volume", 300}}),
       "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    SettingsGuard guard;
    EntryRig r(false);
    ASSERT_TRUE(r.ready());
    if (row.held) {
      fg::runtime_settings().set(fg::RuntimeSettings::ReplyTimeout, 0.2);
      ASSERT_EQ(r.front->hold_sends("ReqOrderInsert", 3000), 1);
    }
    ASSERT_EQ(r.front->refuse_sends("ReqOrderInsert", -3, 1), 1);
    Record first = row.first;
    const Value answer = r.t->orders().insert_order(first);
    if (!row.held) {
      expect_refused(answer, fg::error_text(-3));
      Record again = row.next;
      const Value sent = r.t->orders().insert_order(again);
      ASSERT_TRUE(sent.is_map()) << fg::repr(sent);
      EXPECT_TRUE(fgtest::eventually([&] { return r.front->received("ReqOrderInsert") == 1; }));
      continue;
    }
    ASSERT_TRUE(answer.is_map()) << fg::repr(answer);
    const std::string oid = first.at(Value("order_id")).as_str();
    ASSERT_EQ(answer.as_map().at(Value(oid)).as_map().at(Value("pending")), Value(true));

    Record next = row.next;
    const Value checked = r.t->orders().insert_order(next);
    if (row.refusal.empty()) {
      // Passed: it waits on the road behind the held send (pending), then goes out.
      ASSERT_TRUE(checked.is_map()) << fg::repr(checked);
      expect_cancelled(r, oid, fg::error_text(-3));
      EXPECT_TRUE(fgtest::eventually([&] { return r.front->received("ReqOrderInsert") == 1; }));
      continue;
    }
    expect_refused(checked, row.refusal);
    EXPECT_FALSE(next.contains(Value("nRequestID")));  // nothing numbered

    // Refused at the send: booked "5", and it holds nothing any more.
    expect_cancelled(r, oid, fg::error_text(-3));
    Record again = row.next;
    const Value sent = r.t->orders().insert_order(again);
    ASSERT_TRUE(sent.is_map()) << fg::repr(sent);
    EXPECT_FALSE(sent.as_map().at(again.at(Value("order_id"))).as_map().contains(Value("pending")));
    EXPECT_TRUE(fgtest::eventually([&] { return r.front->received("ReqOrderInsert") == 1; }));
  }
}

// The second run of the checks takes the book's funds figures again when an order was booked
// after the first run took them. The first order (300 lots at 3200, sent past the funds check
// with ctp_error, so that it asks for no rate) is held by the front 1 s before it goes out and is
// booked. The next one's first run takes the book's frozen margin meanwhile and waits 3 s in it
// for the margin rate of an i2705 buy of another session working at 750 (its rate taken out of
// the instrument book, so asked again, and answered late): the first order is booked in that
// wait, after the working orders were listed, and is no longer held when the second run comes.
// Taken again, the figures count it: the funds of the table above, 705,609.55, less the i2705
// buy's 750 x 100 x 0.13 = 9,750 margin and 750 x 100 x 0.0001 = 7.50 fee: 695,852.05, short of
// the 864,960 of 300 more lots. (The first run's figures, without the first order's margin,
// would leave 1,559,852.05.)
TEST(OrderEntryRoad, AnOrderBookedWhileTheNextIsCheckedCountsInItsSecondRun) {
  SettingsGuard guard;
  EntryRig r(false);
  ASSERT_TRUE(r.ready());
  ASSERT_NE(r.front->inject_external_order({"i2705", '0', '0', 750.0, 1, false}), "");
  ASSERT_TRUE(fgtest::eventually([&] {
    std::lock_guard lk(r.t->data_lock());
    for (const auto& [id, o] : r.t->orders().books().orders)
      if (o.as_map().at(Value("InstrumentID")) == Value("i2705") && o.as_map().at(Value("OrderStatus")) == Value("3"))
        return true;
    return false;
  }));
  {
    std::lock_guard lk(r.t->data_lock());
    r.t->instrument_book().instruments.at(Value("i2705")).as_map().erase(Value("LongMarginRatioByMoney"));
  }
  fg::runtime_settings().set(fg::RuntimeSettings::ReplyTimeout, 0.2);
  const int rate_queries = r.front->received("ReqQryInstrumentMarginRate");
  r.front->script("ReqQryInstrumentMarginRate", {fgsim::AnswerMode::Late, 0, "", 3000, 1});
  ASSERT_EQ(r.front->hold_sends("ReqOrderInsert", 1000), 1);
  Record first = order_with({{"LimitPrice", 3200.0}, {"Volume", 300}, {"ctp_error", true}});
  const Value pending = r.t->orders().insert_order(first);
  ASSERT_TRUE(pending.is_map()) << fg::repr(pending);
  EXPECT_EQ(r.front->received("ReqQryInstrumentMarginRate"), rate_queries);  // the first asked for no rate
  Record next = order_with({{"LimitPrice", 3200.0}, {"Volume", 300}});
  expect_refused(r.t->orders().insert_order(next),
                 "可用资金不足,可用资金:695852.0499999998,下单保证金/权利金864960.0,下单参数:");
  EXPECT_EQ(r.front->received("ReqQryInstrumentMarginRate"), rate_queries + 1);
  EXPECT_EQ(r.front->received("ReqOrderInsert"), 1);
}

// An order the front reports all traded holds its lots and money until its trades are in the
// lots and the account: the order return may come before the trade return, and a check in
// between must not count the closed lot, or the opened lot's money, free. Here an order return
// of an all-traded order is booked with no trade of it at all; the next order of each row meets
// it as it would meet the working order. The figures are those of the held order above: the
// world's 3 long rb2705 lots of earlier days, all closed by the first order, leave 0 closable;
// 300 lots at 3200 traded, their margin and fee not booked yet, leave 705,609.55 available.
// The lots of a fill are booked before its money: in the last row the 300 lots at 3200 traded
// (another session's order of the investor, so nothing of this session holds them) and the fill
// is in the lots (303 long), while its account step waits 3 s for the margin rate of the sc2703
// buy resting in the world (taken out of the instrument book, so asked again; put back once
// asked, so the next order's checks find it at hand). The account shows nothing of the fill yet:
// the same 705,609.55. Counted free once the lots show it, the money would leave 1,570,569.55,
// and 300 more lots (864,960) would go out.
TEST(OrderEntryRoad, AnAllTradedOrderWhoseTradesAreNotBookedStillHoldsItsLotsAndMoney) {
  using Row = NextOrderRow;
  const Row rows[] = {
      {"closable lots: the 3 long lots closed, then 1 more",
       order_with({{"Direction", "Sell"}, {"Offset", "Close"}, {"LimitPrice", 3300.0}, {"Volume", 3}}),
       order_with({{"Direction", "Sell"}, {"Offset", "Close"}, {"LimitPrice", 3400.0}, {"Volume", 1}}),
       "多头平昨仓数量超过可用昨持仓量,可用:0,报单参数:"},
      {"funds: 300 lots at 3200 traded, 300 more", order_with({{"LimitPrice", 3200.0}, {"Volume", 300}}),
       order_with({{"LimitPrice", 3200.0}, {"Volume", 300}}),
       "可用资金不足,可用资金:705609.5499999998,下单保证金/权利金864960.0,下单参数:"},
      {"funds: 300 lots at 3200 traded, in the lots, not in the account yet, 300 more",
       order_with({{"LimitPrice", 3200.0}, {"Volume", 300}}), order_with({{"LimitPrice", 3200.0}, {"Volume", 300}}),
       "可用资金不足,可用资金:705609.5499999998,下单保证金/权利金864960.0,下单参数:", true, true},
      // A market order's return carries LimitPrice 0.0: its 200 lots hold their money at the upper
      // limit, 3300 x 1.06 = 3498 (3148.2 margin and 3.498 fee a lot, 630,339.60 in all), leaving
      // 1,570,569.55 - 630,339.60 = 940,229.95; 330 lots at 3200 need 951,456. Valued at 0.0 the
      // 200 lots would leave the whole 1,570,569.55 and the 330 lots would go out.
      {"funds: a market order of 200 lots traded, 330 more at 3200",
       order_with({{"LimitPrice", Value()}, {"Volume", 200}}), order_with({{"LimitPrice", 3200.0}, {"Volume", 330}}),
       "可用资金不足,可用资金:940229.9499999998,下单保证金/权利金951456.0,下单参数:"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    EntryRig r;
    ASSERT_TRUE(r.ready());
    if (row.lots_booked) {
      const Value rate_key("LongMarginRatioByMoney");
      Value rate;
      {
        std::lock_guard lk(r.t->data_lock());
        Record& sc = r.t->instrument_book().instruments.at(Value("sc2703")).as_map();
        rate = sc.at(rate_key);
        sc.erase(rate_key);
      }
      const int rate_queries = r.front->received("ReqQryInstrumentMarginRate");
      r.front->script("ReqQryInstrumentMarginRate", {fgsim::AnswerMode::Late, 0, "", 3000, 1});
      // The account query the order's accepted return asks for is refused: an answer counting the
      // fill would stand for its account step.
      r.front->script("ReqQryTradingAccount", {fgsim::AnswerMode::Error, 90, "CTP:查询未就绪"});
      const bool buy = row.first.at(Value("Direction")) == Value("Buy");
      ASSERT_EQ(row.first.at(Value("Offset")), Value("Open"));
      ASSERT_NE(r.front->inject_fill({row.first.at(Value("InstrumentID")).as_str(), buy ? '0' : '1', '0',
                                      {{static_cast<int>(row.first.at(Value("Volume")).as_int()),
                                        row.first.at(Value("LimitPrice")).as_float()}}}),
                "");
      // The rate is asked by the account step, which follows the lots step.
      ASSERT_TRUE(fgtest::eventually([&] {
        std::lock_guard lk(r.t->data_lock());
        const Value* p = r.t->positions().books().positions.find(row.first.at(Value("InstrumentID")));
        return r.front->received("ReqQryInstrumentMarginRate") == rate_queries + 1 && p && p->is_map() &&
               p->as_map().get("pos_long") == Value(303);
      }));
      {
        std::lock_guard lk(r.t->data_lock());
        r.t->instrument_book().instruments.at(Value("sc2703")).as_map().set(rate_key, rate);
      }
    } else {
      // The front's order return of the first order: all traded, its trade return still to come.
      Record traded = fg::placeholder_order(row.first, 0);
      const std::int64_t volume = row.first.at(Value("Volume")).as_int();
      traded.set(Value("order_id"), Value("1_1_900"));
      traded.set(Value("OrderSysID"), Value("      900001"));
      traded.set(Value("OrderStatus"), Value("0"));
      traded.set(Value("VolumeTraded"), Value(volume));
      traded.set(Value("VolumeTotal"), Value(0));
      if (row.first.at(Value("LimitPrice")).is_none()) {  // a market order, as the front returns it
        traded.set(Value("LimitPrice"), Value(0.0));
        traded.set(Value("OrderPriceType"), Value("1"));
      }
      std::lock_guard lk(r.t->data_lock());
      fg::books::store_order(r.t->orders().books().orders, r.t->orders().books().index, "1_1_900", std::move(traded));
    }
    Record next = row.next;
    expect_refused(r.t->orders().insert_order(next), row.refusal);
    EXPECT_EQ(r.front->received("ReqOrderInsert"), 0);
  }
}

namespace {

// Keeps the trader's rate gate shut for orders while it lives (a limit of 1 a second, and one
// order counted against it every 200 ms); once it is gone the gate opens within a second.
struct ShutGate {
  explicit ShutGate(fg::TraderGateway& t) : gate(t.channel("_TimeFrequency")) {
    t.rate_table()->set("OrderInsert", 1);
    keeper = std::thread([this] {
      const auto charge = fg::ThreadChan::charge_of("OrderInsert", "", "");
      std::unique_lock lk(mu);
      do gate->add_reqtime(charge);
      while (!cv.wait_for(lk, 200ms, [this] { return open; }));
    });
  }
  ~ShutGate() {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
    keeper.join();
  }
  std::shared_ptr<fg::ThreadChan> gate;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::thread keeper;
};

}  // namespace

// An order waiting at the rate gate while the connection drops is never sent under the ended
// session: the trader logs in again under a new SessionID, the order leaves the gate and is
// refused as of a changed session, its caller (a direct call, or a put on Reqqueue) is answered,
// and it holds nothing. Each row first sends a 1-lot buy (so that something of the old session
// works at the front), then the gate is kept shut while the row's order reaches it, the front
// drops the connection, and the gate opens only once the new session is ready. After the
// cancel of the buy, the funds figure of the check, read from the refusal of 20 lots of gold
// (20 x 880 x 1000 x 0.1 margin + 20 x 10 fee = 1,760,200), is the front's Available as at
// login: Balance 2,006,490.95 - PositionProfit 1,640 - CurrMargin 359,261.40 - the 75,000 margin
// and 20 fee of the sc2703 buy resting in the world = 1,570,569.55; and the 3 long rb2705 lots
// the front holds can all be closed. Sent under the old ids, the order would be a phantom: kept
// as 'a' for good, its money short in that figure (20 lots at 3200: 57,606.40), or its lot not
// closable ("可用:2").
TEST(OrderEntryRoad, AnOrderAtTheGateAcrossALossIsRefusedAndHoldsNothing) {
  struct Row {
    const char* why;
    Record order;
    bool channel;  // put on Reqqueue, else a direct call
  };
  const Record open = order_with({{"LimitPrice", 3200.0}, {"Volume", 20}, {"OrderMemo", "gate"}});
  const Record close = order_with(
      {{"Direction", "Sell"}, {"Offset", "Close"}, {"LimitPrice", 3400.0}, {"Volume", 1}, {"OrderMemo", "gate"}});
  const Row rows[] = {
      {"an open, called directly", open, false},
      {"an open, put on the channel", open, true},
      {"a 1-lot close, called directly", close, false},
      {"a 1-lot close, put on the channel", close, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    SettingsGuard guard;
    EntryRig r(true, row.channel);
    ASSERT_TRUE(r.ready());
    Record first = order_with({{"LimitPrice", 3200.0}});
    ASSERT_TRUE(r.t->orders().insert_order(first).is_map());
    const Value first_id = first.at(Value("order_id"));
    const Value old_session = r.t->SessionID();

    std::future<Value> answer;
    {
      ShutGate shut(*r.t);
      if (row.channel) {
        Record item = row.order;
        item.set(Value("reqfuncname"), Value("insert_order"));
        item.set(Value("ReqID"), Value("gate"));
        // A put may run the order on the putting thread, up to its answer.
        std::thread([&r, item] { r.req->put(Value(item)); }).detach();
        answer = std::async(std::launch::async, [&r] {
          for (;;) {
            auto v = r.ans->try_get_for(60000ms);
            if (!v) return Value("no answer");
            if (v->is_map() && v->as_map().contains(Value("gate"))) return v->as_map().at(Value("gate"));
          }
        });
      } else {
        answer = std::async(std::launch::async, [&r, order = row.order]() mutable {
          return r.t->orders().insert_order(order);
        });
      }
      // Numbered, and taken off the order road's channel: it waits at the gate.
      auto at_gate = [&] {
        for (std::int64_t n : r.t->ReqID_numbers())
          if (auto rec = r.t->ReqID(n); rec && rec->get("OrderMemo") == Value("gate"))
            return r.t->channel("_sendReqQryqueue_order")->empty();
        return false;
      };
      ASSERT_TRUE(fgtest::eventually(at_gate));
      r.front->reset_counts();
      ASSERT_EQ(r.front->drop_connections(0x1001, fgsim::FrontKind::Trade), 1);
      ASSERT_TRUE(fgtest::eventually([&] { return r.t->is_login() && r.t->SessionID() != old_session; }, 30000ms));
    }
    const Value got = answer.get();
    ASSERT_TRUE(got.is_str()) << fg::repr(got);
    EXPECT_NE(got.as_str().find(" -报单:会话已变更,委托未发送,请重新报单,nRequestID:"), std::string::npos) << got.as_str();
    EXPECT_NE(got.as_str().find("'OrderMemo': 'gate'"), std::string::npos) << got.as_str();
    EXPECT_EQ(r.front->received("ReqOrderInsert"), 0);

    // Everything cancelled: the buy of the old session.
    Record cancel{{"order_id", first_id}, {"OrderMemo", ""}};
    r.t->orders().cancel_order(cancel);
    ASSERT_TRUE(fgtest::eventually([&] {
      const Value b = r.booked(first_id.as_str());
      return b.is_map() && b.as_map().at(Value("OrderStatus")) == Value("5");
    }));
    // The account answer taken at the new login still has the buy's money frozen; the check
    // reads the account the trader holds, which the front's next answer brings up to date.
    ASSERT_TRUE(fgtest::eventually([&] {
      std::lock_guard lk(r.t->data_lock());
      const double held = r.t->accounting().account().at(Value("Available")).as_float();
      return std::abs(held - r.front->account().Available) < 0.005;
    }));
    Record gold = order_with({{"InstrumentID", "au2706"}, {"LimitPrice", 880.0}, {"Volume", 20}});
    expect_refused(r.t->orders().insert_order(gold),
                   "可用资金不足,可用资金:1570569.5499999998,下单保证金/权利金1760200.0,下单参数:");
    EXPECT_NEAR(r.front->account().Available, 1570569.55, 0.005);
    Record all_lots = order_with({{"Direction", "Sell"}, {"Offset", "Close"}, {"LimitPrice", 3400.0}, {"Volume", 3}});
    const Value closed = r.t->orders().insert_order(all_lots);
    EXPECT_TRUE(closed.is_map()) << fg::repr(closed);
  }
}

// What the checks leave open is refused with a text naming the cause; nothing reaches the front
// and the request keeps what a refusal leaves of it.
TEST(OrderEntryRoad, WhatTheChecksLeaveOpenIsRefusedWithItsCause) {
  SettingsGuard guard;
  EntryRig r;
  ASSERT_TRUE(r.ready());
  {
    // A combination whose legs the instrument book lacks, with a quote the checks pass.
    std::lock_guard lk(r.t->data_lock());
    Record comb = r.t->instrument_book().instruments.at(Value("SPD TA705&TA709")).as_map();
    comb.set(Value("InstrumentID"), Value("SPD TA801&TA805"));
    r.t->instrument_book().instruments.set(Value("SPD TA801&TA805"), Value(comb));
    r.t->positions().books().quotes.set(
        Value("SPD TA801&TA805"),
        Value(Record{{"InstrumentID", "SPD TA801&TA805"}, {"UpperLimitPrice", 500.0}, {"LowerLimitPrice", -500.0},
                     {"BandingUpperPrice", 0.0}, {"BandingLowerPrice", 0.0}, {"BidPrice1", 10.0},
                     {"AskPrice1", 12.0}, {"LastPrice", 10.0}, {"PreSettlementPrice", 10.0}}));
  }
  // bb2705 is neither held nor quoted: its quote comes from a depth query, here refused.
  r.front->script("ReqQryDepthMarketData", {fgsim::AnswerMode::Error, 90, "CTP:查询未就绪", 0, 1});
  struct Row {
    const char* why;
    Record change;
    const char* erase;  // a key taken out of the request
    std::string cause;
  };
  const Row rows[] = {
      {"a required key is missing", {}, "Volume", "报单参数缺少Volume"},
      {"a key the request builder reads is missing", {}, "advanced", "报单参数缺少advanced"},
      {"no quote to be had", {{"InstrumentID", "bb2705"}, {"ExchangeID", "DCE"}, {"LimitPrice", 5000.0}}, nullptr,
       "无法获取合约bb2705的行情"},
      {"a leg the instrument book lacks",
       {{"InstrumentID", "SPD TA801&TA805"}, {"ExchangeID", "CZCE"}, {"LimitPrice", 10.0}}, nullptr,
       "组合合约子合约TA801不在合约表中"},
      // Refused by the order's checks (the same on the back-test's road), before anything is held.
      {"a memo too long for its field", {{"OrderMemo", std::string(200, 'm')}}, nullptr,
       "报单备注过长,OrderMemo: text of 200 bytes exceeds 12"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    Record i = EntryRig::order();
    i.set(Value("_signal_quote"), Value(1));
    for (const auto& [k, v] : row.change) i.set(k, v);
    if (row.erase) i.erase(Value(row.erase));
    Value got = r.t->orders().insert_order(i);
    ASSERT_TRUE(got.is_str()) << fg::repr(got);
    const std::string& text = got.as_str();
    const std::string head = " -报单:" + row.cause;
    EXPECT_NE(text.find(head), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 1), "\n");
    EXPECT_NE(text.find(",报单参数:" + fg::repr(Value(i)) + "\n"), std::string::npos) << text;
    EXPECT_FALSE(i.contains(Value("_signal_quote")));
    EXPECT_EQ(i.at(Value("wait_return")), Value(true));
    EXPECT_FALSE(i.contains(Value("nRequestID")));  // nothing numbered
  }
  EXPECT_EQ(r.front->received("ReqOrderInsert"), 0);
}

// Orders the front can only refuse are refused before the send, each with its text: nothing
// reaches the front, nothing is numbered or booked, and the order statistics the trader keeps
// for the instrument do not move.
TEST(OrderEntryRoad, OrdersTheFrontMustRefuseAreRefusedBeforeTheSend) {
  SettingsGuard guard;
  EntryRig r;
  ASSERT_TRUE(r.ready());
  auto order_counts = [&] {
    std::vector<Value> out;
    for (const char* id : {"rb2705", "rb2799"}) out.push_back(r.t->orders().get_order_risk(Value(id)).as_map().at(Value("order_count")));
    return out;
  };
  auto booked_orders = [&] {
    std::lock_guard lk(r.t->data_lock());
    return r.t->orders().books().orders.size();
  };
  {
    // An instrument whose quote has no limits yet (0/0): any price below them passes the limits.
    std::lock_guard lk(r.t->data_lock());
    Record ins = r.t->instrument_book().instruments.at(Value("rb2705")).as_map();
    ins.set(Value("InstrumentID"), Value("rb2799"));
    r.t->instrument_book().instruments.set(Value("rb2799"), Value(ins));
    r.t->positions().books().quotes.set(
        Value("rb2799"),
        Value(Record{{"InstrumentID", "rb2799"}, {"UpperLimitPrice", 0.0}, {"LowerLimitPrice", 0.0},
                     {"BandingUpperPrice", 0.0}, {"BandingLowerPrice", 0.0}, {"BidPrice1", 0.0},
                     {"AskPrice1", 0.0}, {"LastPrice", 0.0}, {"PreSettlementPrice", 3300.0}}));
  }
  const std::size_t orders_before = booked_orders();
  const std::vector<Value> counts_before = order_counts();
  const double big = std::ldexp(1.0, 70);  // beyond any integer field
  struct Row {
    const char* why;
    Record change;
    std::string fragment;  // what follows " -报单:" in the text
  };
  const Row rows[] = {
      {"advanced in lower case", {{"advanced", "fak"}}, "报单类型不合法,advanced应为None、'FAK'或'FOK',advanced:'fak'"},
      {"a market FOK", {{"advanced", "FOK"}, {"LimitPrice", Value()}}, "市价单不支持FAK/FOK,advanced:'FOK'"},
      {"blank hedge flag", {{"HedgeFlag", ""}}, "投机套保标志不合法,应为'1'、'2'或'3',HedgeFlag:''"},
      {"hedge flag x", {{"HedgeFlag", "x"}}, "投机套保标志不合法,应为'1'、'2'或'3',HedgeFlag:'x'"},
      {"hedge flag 11", {{"HedgeFlag", "11"}}, "投机套保标志不合法,应为'1'、'2'或'3',HedgeFlag:'11'"},
      {"MinVolume far too large", {{"MinVolume", big}},
       "最小成交量不合法,应为1到报单数量1之间的整数,MinVolume:" + fg::repr(Value(big))},
      {"MinVolume NaN", {{"MinVolume", std::nan("")}}, "最小成交量不合法,应为1到报单数量1之间的整数,MinVolume:nan"},
      {"MinVolume as text", {{"MinVolume", "1"}}, "最小成交量不合法,应为1到报单数量1之间的整数,MinVolume:'1'"},
      {"a negative price under the limits 0/0", {{"InstrumentID", "rb2799"}, {"LimitPrice", -3300.0}},
       "报单价格超过停板价范围,涨停价:0.0,跌停价:0.0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    Record i = EntryRig::order();
    for (const auto& [k, v] : row.change) i.set(k, v);
    Value got = r.t->orders().insert_order(i);
    ASSERT_TRUE(got.is_str()) << fg::repr(got);
    const std::string& text = got.as_str();
    EXPECT_NE(text.find(" -报单:" + row.fragment + ",报单参数:" + fg::repr(Value(i)) + "\n"), std::string::npos)
        << text;
    EXPECT_FALSE(i.contains(Value("nRequestID")));  // nothing numbered
  }
  EXPECT_EQ(r.front->received("ReqOrderInsert"), 0);
  EXPECT_EQ(booked_orders(), orders_before);
  EXPECT_TRUE(order_counts() == counts_before);
  // The same order with sound terms goes out, and counts.
  Record i = EntryRig::order();
  i.set(Value("advanced"), Value("FAK"));
  i.set(Value("HedgeFlag"), Value("2"));
  i.set(Value("MinVolume"), Value(1));
  ASSERT_TRUE(r.t->orders().insert_order(i).is_map());
  EXPECT_TRUE(fgtest::eventually([&] { return r.front->received("ReqOrderInsert") == 1; }));
  EXPECT_EQ(booked_orders(), orders_before + 1);
  EXPECT_EQ(order_counts()[0].as_int(), counts_before[0].as_int() + 1);
}

// A request with a field of 1 MiB came back whole in its refusal and went whole to the log and the
// console. Refusals of order entry and cancellation, and the position look-up's line, carry the
// request and its values capped, with the marker that they were cut.
TEST(OrderEntryRoad, RefusalsCarryACappedRequest) {
  SettingsGuard guard;
  EntryRig r;
  ASSERT_TRUE(r.ready());
  const std::string huge(1 << 20, 'z');
  const std::size_t log_before = fgtest::slurp(fg::daily_log_path(r.t->logfile(), "", fg::log_now())).size();
  struct Row {
    const char* why;
    std::function<Value()> refuse;
    const char* head;
  };
  auto entry = [&](Record change) {
    return [&r, change] {
      Record i = EntryRig::order();
      for (const auto& [k, v] : change) i.set(k, v);
      return r.t->orders().insert_order(i);
    };
  };
  const Row rows[] = {
      {"an extra key, refused by the order's terms", entry({{"blob", huge}, {"HedgeFlag", "x"}}), " -报单:投机套保标志不合法"},
      {"a huge direction, refused as invalid", entry({{"Direction", huge}}), " -报单失败,输入参数不合法"},
      {"a huge unknown instrument", entry({{"InstrumentID", huge}}), " -报单失败,不支持的合约"},
      {"a huge hedge flag", entry({{"HedgeFlag", huge}}), " -报单:投机套保标志不合法"},
      {"a cancel of an unknown order",
       [&] {
         Record i{{"order_id", "1_2_3"}, {"OrderMemo", ""}, {"blob", huge}};
         return r.t->orders().cancel_order(i);
       },
       " -撤单错误,委托单不存在"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    const Value got = row.refuse();
    ASSERT_TRUE(got.is_str()) << fg::capped_repr(got);
    const std::string& text = got.as_str();
    EXPECT_NE(text.find(row.head), std::string::npos) << fg::capped_text(text);
    EXPECT_LT(text.size(), 2 * fg::kRequestTextCap + 1024);
    EXPECT_NE(text.find("...(已截断,共"), std::string::npos);
  }
  // The position look-up of an id it cannot build logs that id, capped.
  EXPECT_EQ(r.t->positions().get_position(Value(huge), Value(true), Value(false)), Value(Record{}));
  const std::string log = fgtest::slurp(fg::daily_log_path(r.t->logfile(), "", fg::log_now()));
  EXPECT_NE(log.find(" -不支持的合约持仓zzzz"), std::string::npos);
  EXPECT_LT(log.size() - log_before, 64u * 1024);
  EXPECT_EQ(r.front->received("ReqOrderInsert"), 0);
}

// The funds check admits only a finite cost not above finite funds, under both policies: a NaN
// balance, a NaN multiplier, a NaN money ratio (the live fee's, the back-test's margin), a
// multiplier whose cost overflows, and a price of 1e308 (the live trader refuses it at the price
// limits first; the back-test's signal quote gives none, so its cost overflows: 1e308 x 10 is inf,
// inf x the fee ratio 0 is NaN). Every row is refused and changes nothing; nothing is sent.
TEST(OrderEntryFunds, NonFiniteFiguresAreRefusedUnderBothPolicies) {
  const double kNaN = std::nan("");
  const std::string funds = " -报单:可用资金或下单保证金/权利金不是有限数值,可用资金:";
  const std::string limits = " -报单:报单价格超过停板价范围,涨停价:";
  struct Row {
    const char* why;
    Record account, instrument, request;  // changes made before the order
    std::string live, backtest;           // how each policy's text begins after the stamp
  };
  const Row rows[] = {
      {"NaN balance", {{"Balance", kNaN}}, {}, {}, funds + "nan,", funds + "nan,"},
      {"NaN multiplier", {}, {{"VolumeMultiple", kNaN}}, {}, funds, funds},
      {"NaN money ratio", {}, {{"OpenRatioByMoney", kNaN}}, {}, funds, funds},
      {"a multiplier whose cost overflows", {}, {{"VolumeMultiple", 1e306}}, {}, funds, funds},
      {"a price of 1e308", {}, {}, {{"LimitPrice", 1e308}}, limits, funds},
  };

  SettingsGuard guard;
  EntryRig live;
  ASSERT_TRUE(live.ready());
  auto booked = [&] {
    std::lock_guard lk(live.t->data_lock());
    return fg::repr(Value(live.t->orders().books().orders)) + fg::repr(Value(live.t->accounting().account()));
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("live: ") + row.why);
    Record account_was, instrument_was;
    {
      std::lock_guard lk(live.t->data_lock());
      account_was = live.t->accounting().account();
      Record& ins = live.t->instrument_book().instruments.at(Value("rb2705")).as_map();
      instrument_was = ins;
      ins.update(row.instrument);
      live.t->accounting().set_account_figures(row.account);
    }
    const std::string before = booked();
    Record i = EntryRig::order();
    i.update(row.request);
    const Value got = live.t->orders().insert_order(i);
    ASSERT_TRUE(got.is_str()) << fg::repr(got);
    const std::string& text = got.as_str();
    EXPECT_EQ(text.substr(text.find(" -"), row.live.size()), row.live) << text;
    EXPECT_NE(text.find("参数:" + fg::repr(Value(i)) + "\n"), std::string::npos) << text;
    EXPECT_EQ(booked(), before);
    std::lock_guard lk(live.t->data_lock());
    live.t->instrument_book().instruments.set(Value("rb2705"), Value(instrument_was));
    live.t->accounting().set_account_figures(account_was);
  }
  EXPECT_EQ(live.front->received("ReqOrderInsert"), 0);

  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("back-test: ") + row.why);
    fgtest::FillRig r;
    r.add_instrument("m2405", "DCE");
    {
      std::lock_guard lk(r.lock);
      r.instruments.instruments.at(Value("m2405")).as_map().update(row.instrument);
      r.accounting->set_account_figures(row.account);
    }
    const std::string account_before = fg::repr(Value(r.account()));
    Record i = fgtest::FillRig::request("m2405", "DCE", "Buy", "Open", 1, 300.0);
    i.update(row.request);
    const Value got = r.insert(i);
    ASSERT_TRUE(got.is_str()) << fg::repr(got);
    const std::string& text = got.as_str();
    EXPECT_EQ(text.substr(text.find(" -"), row.backtest.size()), row.backtest) << text;
    EXPECT_NE(text.find(",下单参数:" + fg::repr(Value(i)) + "\n"), std::string::npos) << text;
    EXPECT_EQ(fg::repr(Value(r.account())), account_before);
    EXPECT_EQ(r.order_count() + r.trade_count() + r.results.size(), 0u);
    EXPECT_TRUE(r.events.empty());
  }
}
