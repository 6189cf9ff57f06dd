// The order-return thread: the rules of one order callback over a small order book (external
// orders and their side words, merges that keep the book's own keys, refusals before and after
// the placeholder and after the request left the window, error callbacks and their statistics,
// items it cannot read), and the worker over its channel (order before the first login, the
// stop token before and after it, a final state's two silent queries, an item skipped, a final
// return held for its fills and let go once a fill of its order is refused), and on a running
// trader, a burst of its own orders answered within their native calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.hpp"
#include "core/textforms.hpp"
#include "frame/gateway_common.hpp"
#include "platform/channels/owner_chan.hpp"
#include "platform/channels/thread_chan.hpp"
#include "trader/orders/order_progress.hpp"
#include "trader/orders/order_returns.hpp"
#include "trader/accounting/accounting.hpp"
#include "trader/orders/orders.hpp"
#include "trader/common/console_writer.hpp"
#include "trader/session/trader_gateway.hpp"
#include "trader/positions/positions.hpp"
#include "trader/trades/trades.hpp"

#include "book_rules_support.hpp"
#include "inproc_policy.hpp"
#include "inproc_trader_api.hpp"
#include "test_support.hpp"

using namespace booktest;
using namespace std::chrono_literals;

namespace {

const std::string kNow = "2026-12-13 01:02:03.456789";

Record item(const char* reqfunc, Value rsp, Value info = Value(), Value n = Value(), const char* reqoper = "委托单回报") {
  const Value last = n.is_none() ? Value() : Value(true);
  return rec({{"rsp", std::move(rsp)},
              {"pRspInfo", std::move(info)},
              {"nRequestID", std::move(n)},
              {"bIsLast", last},
              {"reqfunc", Value(reqfunc)},
              {"kw", Value(rec({{"reqfunc", Value("OrderInsert")}, {"reqoper", Value(reqoper)}}))}});
}

Value error_info(const char* msg) { return Value(rec({{"ErrorID", Value(31)}, {"ErrorMsg", Value(msg)}})); }

// An order return as the callback intake makes it (only the fields the rules read, plus one more).
Record order_return(const char* ref, const char* status, const char* offset = "0", const char* direction = "0") {
  return rec({{"CombOffsetFlag", Value(offset)},
              {"Direction", Value(direction)},
              {"FrontID", Value(1)},
              {"InstrumentID", Value("rb2705")},
              {"LimitPrice", Value(3500.0)},
              {"OrderRef", Value(ref)},
              {"OrderStatus", Value(status)},
              {"OrderSysID", Value("  77")},
              {"SessionID", Value(7)},
              {"VolumeTotal", Value(2)},
              {"VolumeTotalOriginal", Value(2)},
              {"VolumeTraded", Value(0)}});
}

// A refused order request field (only a few of its members).
Record input_order(const char* ref) {
  return rec({{"Direction", Value("0")},
              {"InstrumentID", Value("rb2705")},
              {"LimitPrice", Value(3400.0)},
              {"OrderRef", Value(ref)},
              {"RequestID", Value(0)},
              {"VolumeTotalOriginal", Value(3)}});
}

struct Book {
  Record orders;
  bk::OrderIndex index;
  std::map<std::int64_t, Record> requests;
  std::function<Record(const Value&)> risk = [](const Value& id) {
    return rec({{"cancel_count", Value(0)}, {"instrument", id}});
  };
  std::function<bool(const std::string&)> in_flight;  // none: no order is on its way out
  bk::DayShelf* shelf = nullptr;                      // none: every return is the book's
  std::chrono::steady_clock::time_point at{};         // when the item is seen
  std::chrono::steady_clock::duration ask_pace = std::chrono::seconds(30);

  bk::OrderReturnActions handle(Record it) {
    bk::OrderReturnBooks b{orders,
                           index,
                           [this](const Value& n) -> std::optional<Record> {
                             if (!n.is_int() || !requests.count(n.as_int())) return std::nullopt;
                             return requests.at(n.as_int());
                           },
                           Value(9),
                           Value(99),
                           risk,
                           kNow,
                           in_flight,
                           false,
                           nullptr,
                           shelf,
                           nullptr,
                           at,
                           ask_pace};
    return bk::handle_order_item(it, b);
  }
  const Record& order(const std::string& key) const { return orders.at(Value(key)).as_map(); }
};

}  // namespace

// ------------------------------------------------------------------ rules

TEST(OrderReturnRules, ExternalOrderSideWords) {
  struct Case {
    const char* offset;
    const char* direction;
    const char* word;
  } cases[] = {
      {"0", "0", "开多"}, {"0", "1", "开空"}, {"1", "0", "平空"}, {"1", "1", "平多"},
      // Every offset but "0" closes; a direction other than "0" sells.
      {"3", "0", "平空"}, {"4", "1", "平多"}, {"0", "x", "开空"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(bk::external_order_word(Value(c.offset), Value(c.direction)), c.word) << c.offset << c.direction;
}

TEST(OrderReturnRules, ExternalOrderIsStoredAsTheReturnItself) {
  Book b;
  bk::OrderReturnActions a = b.handle(item("OnRtnOrder", Value(order_return("5", "3", "1", "1"))));
  Record expected = order_return("5", "3", "1", "1");
  expected.set(Value("order_id"), Value("1_7_5"));
  EXPECT_EQ(Value(b.order("1_7_5")), Value(expected));
  EXPECT_EQ(a.console, kNow + " -监测到外部下单,合约rb2705,方向:平多,数量:2,价格:3500.0\n");
  EXPECT_TRUE(a.printed.empty() && a.logged.empty());
  EXPECT_TRUE(a.snapshot);
  EXPECT_TRUE(a.final_instrument.is_none());  // "3" is working
  EXPECT_EQ(a.notice, Value(rec({{"order", Value(rec({{"1_7_5", Value(expected)}}))}, {"return", Value(true)}})));
  EXPECT_EQ(b.index.alive.count(0), 1u);
}

// The front may answer before the native call that sent the order has come back, so before the
// order road books its placeholder: an order still in that call is ours, any other unknown one
// was placed elsewhere.
TEST(OrderReturnRules, AReturnOfAnOrderStillInItsNativeCallIsOurs) {
  Book b;
  b.in_flight = [](const std::string& id) { return id == "1_7_5"; };
  bk::OrderReturnActions a = b.handle(item("OnRtnOrder", Value(order_return("5", "3"))));
  EXPECT_TRUE(a.console.empty());
  EXPECT_EQ(b.order("1_7_5").at(Value("OrderStatus")), Value("3"));
  a = b.handle(item("OnRtnOrder", Value(order_return("6", "3"))));
  EXPECT_NE(a.console.find(" -监测到外部下单,合约rb2705"), std::string::npos) << a.console;
}

TEST(OrderReturnRules, ReturnMergesIntoTheBookedOrderKeepingItsOwnKeys) {
  Book b;
  bk::store_order(b.orders, b.index, "1_7_5",
                  rec({{"OrderStatus", Value("a")}, {"OrderMemo", Value("mine")},
                       {"trades_list", Value(List{Value(1)})}, {"FrontID", Value(1)}}));
  bk::OrderReturnActions a = b.handle(item("OnRtnOrder", Value(order_return("5", "0"))));
  const Record& o = b.order("1_7_5");
  EXPECT_EQ(o.at(Value("OrderStatus")), Value("0"));
  EXPECT_EQ(o.at(Value("OrderMemo")), Value("mine"));
  EXPECT_EQ(o.at(Value("trades_list")), Value(List{Value(1)}));
  EXPECT_EQ(o.at(Value("OrderSysID")), Value("  77"));
  EXPECT_EQ(o.at(Value("order_id")), Value("1_7_5"));
  EXPECT_TRUE(a.console.empty());  // not external
  EXPECT_EQ(a.final_instrument, Value("rb2705"));
  EXPECT_EQ(b.index.alive.size(), 0u);
  EXPECT_EQ(b.orders.size(), 1u);
}

// An order return keeps to its trading day against the books' 20261215: an earlier day's goes on
// its shelf; a later day's (a front carried over the change, a faulty frame) is held apart,
// printed, and touches nothing of today's order under its key; the books' day does not move.
// Once a login moves the books to its day, the held return is due, as it came.
TEST(OrderReturnRules, AReturnOfALaterDayIsHeldAndTodaysOrderKeepsItsState) {
  Book b;
  Record orders, trades;
  bk::OrderIndex oi;
  bk::TradeIndex ti;
  bk::DayShelf order_shelf, trade_shelf;
  bk::begin_day({orders, oi, order_shelf, trades, ti, trade_shelf}, "20261215");
  b.shelf = &order_shelf;
  Record today = order_return("5", "3");
  today.set(Value("TradingDay"), Value("20261215"));
  b.handle(item("OnRtnOrder", Value(today)));
  Record later = order_return("5", "0");
  later.set(Value("TradingDay"), Value("20261216"));
  later.set(Value("VolumeTraded"), Value(2));
  bk::OrderReturnActions a = b.handle(item("OnRtnOrder", Value(later)));
  EXPECT_EQ(a.printed, kNow + " -委托回报属于较晚交易日,暂存至该交易日开始:1_7_5,交易日:20261216\n");
  EXPECT_TRUE(a.notice.is_none());
  EXPECT_FALSE(a.snapshot);
  EXPECT_TRUE(a.final_instrument.is_none());
  EXPECT_EQ(b.order("1_7_5").at(Value("OrderStatus")), Value("3"));
  EXPECT_EQ(b.order("1_7_5").at(Value("TradingDay")), Value("20261215"));
  EXPECT_EQ(order_shelf.day(), "20261215");
  EXPECT_EQ(order_shelf.held(), 1u);

  Record earlier = order_return("4", "5");
  earlier.set(Value("TradingDay"), Value("20261214"));
  a = b.handle(item("OnRtnOrder", Value(earlier)));
  EXPECT_EQ(a.logged, kNow + " -委托回报属于较早交易日,已归入该日记录:1_7_4,交易日:20261214\n");
  EXPECT_FALSE(b.orders.contains(Value("1_7_4")));

  EXPECT_TRUE(order_shelf.take_due().empty());
  bk::begin_day({orders, oi, order_shelf, trades, ti, trade_shelf}, "20261216");
  const std::vector<Value> due = order_shelf.take_due();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].as_map().at(Value("rsp")), Value(later));
}

// A later day's return of this session (FrontID 9, SessionID 99 here) asks for the broker's word
// (a login), at most once per pace (30 s here); another session's is held and asks nothing.
// Moments in order, the books on 20261215 throughout (a login that answered 20261215 moved
// nothing): the same day seen again within the pace asks nothing (no loop of logins), and once
// the pace has passed since the last ask, it asks again (a front that really started it).
TEST(OrderReturnRules, ALaterDaysReturnOfThisSessionAsksForALoginAtMostOncePerPace) {
  struct Row {
    const char* moment;
    int seconds;  // when it is seen
    int front, session;
    const char* day;
    const char* asks;  // the day asked for; "" none
  };
  Book b;
  Record orders, trades;
  bk::OrderIndex oi;
  bk::TradeIndex ti;
  bk::DayShelf order_shelf, trade_shelf;
  bk::begin_day({orders, oi, order_shelf, trades, ti, trade_shelf}, "20261215");
  b.shelf = &order_shelf;
  const auto start = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  for (const Row& row :
       std::vector<Row>{{"another session's, of 20261216", 0, 1, 7, "20261216", ""},
                        {"this session's, of another front", 0, 1, 99, "20261216", ""},
                        {"this session's, of 20261216", 1, 9, 99, "20261216", "20261216"},
                        {"this session's again, of 20261216, within the pace", 20, 9, 99, "20261216", ""},
                        {"this session's, of today", 40, 9, 99, "20261215", ""},
                        {"this session's, of 20261217, within the pace", 30, 9, 99, "20261217", ""},
                        {"this session's, of 20261216, the pace passed", 31, 9, 99, "20261216", "20261216"}}) {
    SCOPED_TRACE(row.moment);
    b.at = start + std::chrono::seconds(row.seconds);
    Record r = order_return("5", "3");
    r.set(Value("FrontID"), Value(row.front));
    r.set(Value("SessionID"), Value(row.session));
    r.set(Value("TradingDay"), Value(row.day));
    EXPECT_EQ(b.handle(item("OnRtnOrder", Value(r))).confirm_day, row.asks);
  }
  EXPECT_EQ(order_shelf.held(), 6u);
  EXPECT_EQ(order_shelf.day(), "20261215");
}

// Final states ask for positions and account; a new working state for the account alone, since
// the front now holds other frozen funds for the order.
TEST(OrderReturnRules, FinalStatesAskForRefreshesNewWorkingStatesForTheAccount) {
  struct Case {
    const char* status;
    bool final_state, account;
  } cases[] = {{"0", true, false}, {"2", true, false}, {"4", true, false}, {"5", true, false},
               {"1", false, true}, {"3", false, true}, {"a", false, true}, {"b", false, false}, {"", false, false}};
  for (const Case& c : cases) {
    Book b;
    bk::OrderReturnActions a = b.handle(item("OnRtnOrder", Value(order_return("8", c.status))));
    EXPECT_EQ(!a.final_instrument.is_none(), c.final_state) << c.status;
    EXPECT_EQ(a.account_query, c.account) << c.status;
    // The same state again changes nothing the front holds.
    EXPECT_FALSE(b.handle(item("OnRtnOrder", Value(order_return("8", c.status)))).account_query) << c.status;
    EXPECT_TRUE(a.snapshot) << c.status;  // every return with a record asks for the snapshot
    EXPECT_FALSE(a.notice.is_none()) << c.status;
  }
  auto q = bk::final_state_queries(Value("rb2705"));
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].first, "ReqQryTradingAccount");
  EXPECT_EQ(Value(q[0].second), Value(rec({{"no_back", Value(true)}, {"no_log", Value(true)}})));
  EXPECT_EQ(q[1].first, "ReqQryInvestorPosition");
  EXPECT_EQ(Value(q[1].second),
            Value(rec({{"InstrumentID", Value("rb2705")}, {"no_back", Value(true)}, {"no_log", Value(true)}})));
}

TEST(OrderReturnRules, ReturnsWithoutRecordDoNothing) {
  for (const char* name : {"OnRtnOrder", "OnErrRtnOrderInsert", "OnErrRtnOrderAction"})
    for (Value rsp : {Value(), Value(Record())}) {
      Book b;
      bk::OrderReturnActions a = b.handle(item(name, rsp, error_info("x")));
      EXPECT_TRUE(b.orders.empty() && a.printed.empty() && a.logged.empty() && !a.snapshot && a.notice.is_none())
          << name;
    }
  Book b;  // an unknown callback name is ignored
  bk::OrderReturnActions a = b.handle(item("OnRtnInstrumentStatus", Value(order_return("1", "3"))));
  EXPECT_TRUE(b.orders.empty() && a.printed.empty() && !a.snapshot && a.notice.is_none());
}

TEST(OrderReturnRules, RefusedOrderTurnsItsPlaceholderCancelled) {
  Book b;
  Record placeholder = fg::placeholder_order(
      rec({{"Direction", Value("Buy")}, {"Offset", Value("Open")}, {"HedgeFlag", Value("1")},
           {"LimitPrice", Value(3400.0)}, {"Volume", Value(3)}, {"InstrumentID", Value("rb2705")},
           {"order_id", Value("9_99_12")}}),
      4);
  bk::store_order(b.orders, b.index, "9_99_12", placeholder);
  b.requests[4] = rec({{"InstrumentID", Value("rb2705")}, {"order_id", Value("9_99_12")}, {"Volume", Value(3)}});
  Record refused = input_order("12");
  refused.set(Value("NotAnOrderField"), Value("x"));
  bk::OrderReturnActions a = b.handle(item("OnRspOrderInsert", Value(refused), error_info("CTP:资金不足"), Value(4), "报单"));
  EXPECT_EQ(a.printed, kNow + " -OnRspOrderInsert报单失败,错误信息:CTP:资金不足,nRequestID:4,参数:" +
                           "{\"InstrumentID\": \"rb2705\", \"order_id\": \"9_99_12\", \"Volume\": 3}\n");
  const Record& o = b.order("9_99_12");
  EXPECT_EQ(o.at(Value("OrderStatus")), Value("5"));
  EXPECT_EQ(o.at(Value("StatusMsg")), Value("CTP:资金不足"));
  EXPECT_EQ(o.at(Value("RequestID")), Value(0));  // the refused field's members win where names agree
  EXPECT_FALSE(o.contains(Value("NotAnOrderField")));
  EXPECT_EQ(o.size(), placeholder.size());
  EXPECT_FALSE(a.snapshot);
  EXPECT_TRUE(a.final_instrument.is_none());
  EXPECT_EQ(a.notice, Value(rec({{"order", Value(rec({{"9_99_12", Value(o)}}))}, {"return", Value(true)}})));
  EXPECT_TRUE(b.index.alive.empty());
}

TEST(OrderReturnRules, RefusedOrderBeforeItsPlaceholderBooksABlankOrder) {
  struct Case {
    bool request_kept;
    const char* key;
    const char* shown;  // the ",参数:" part
  } cases[] = {
      {true, "9_99_12", "{\"order_id\": \"9_99_12\"}"},
      // The request has left the window: booked under this session's key with the refused
      // field's OrderRef, the field itself shown.
      {false, "9_99_13", nullptr},
  };
  for (const Case& c : cases) {
    Book b;
    if (c.request_kept) b.requests[4] = rec({{"order_id", Value("9_99_12")}});
    const Record refused = input_order("13");
    bk::OrderReturnActions a = b.handle(item("OnRspOrderInsert", Value(refused), error_info("bad"), Value(4), "报单"));
    const std::string shown = c.shown ? c.shown : fg::repr(Value(refused));
    EXPECT_EQ(a.printed, kNow + " -OnRspOrderInsert报单失败,错误信息:bad,nRequestID:4,参数:" + shown + "\n");
    ASSERT_TRUE(b.orders.contains(Value(c.key))) << c.key;
    const Record& o = b.order(c.key);
    EXPECT_EQ(o.size(), fg::blank_order().size());
    EXPECT_EQ(o.at(Value("OrderStatus")), Value("5"));
    EXPECT_EQ(o.at(Value("StatusMsg")), Value("bad"));
    EXPECT_EQ(o.at(Value("LimitPrice")), Value(3400.0));
    EXPECT_EQ(o.at(Value("VolumeTotalOriginal")), Value(3));
    EXPECT_EQ(o.at(Value("order_id")), Value(c.key));
  }
}

TEST(OrderReturnRules, RequestJsonCannotWriteIsShownAsText) {
  Book b;
  b.requests[4] = rec({{"order_id", Value("9_99_12")}, {"tags", Value::set(List{Value("a")})}});
  bk::OrderReturnActions a = b.handle(item("OnRspOrderAction", Value(Record()), error_info("no"), Value(4), "撤单"));
  EXPECT_EQ(a.printed, kNow + " -OnRspOrderAction撤单失败,错误信息:no,nRequestID:4,参数:{'order_id': '9_99_12', 'tags': {'a'}}\n");
}

TEST(OrderReturnRules, AHugeRequestIsShownCapped) {
  Book b;
  b.requests[4] = rec({{"order_id", Value("9_99_12")}, {"OrderMemo", Value(std::string(100000, 'm'))}});
  bk::OrderReturnActions a = b.handle(item("OnRspOrderAction", Value(Record()), error_info("no"), Value(4), "撤单"));
  EXPECT_LT(a.printed.size(), 6000u);
  EXPECT_EQ(a.printed.rfind(kNow + " -OnRspOrderAction撤单失败,错误信息:no,nRequestID:4,参数:{\"order_id\": \"9_99_12\"", 0), 0u);
}

TEST(OrderReturnRules, RefusedCancelOnlyWritesItsLine) {
  Book b;
  bk::store_order(b.orders, b.index, "1_7_5", order_return("5", "3"));
  const Value before(b.orders);
  b.requests[6] = rec({{"order_id", Value("1_7_5")}, {"OrderMemo", Value("备注")}});
  bk::OrderReturnActions a =
      b.handle(item("OnRspOrderAction", Value(rec({{"OrderRef", Value("5")}})), error_info("CTP:撤单找不到相应报单"),
                    Value(6), "撤单"));
  EXPECT_EQ(a.printed, kNow + " -OnRspOrderAction撤单失败,错误信息:CTP:撤单找不到相应报单,nRequestID:6,参数:" +
                           "{\"order_id\": \"1_7_5\", \"OrderMemo\": \"备注\"}\n");
  EXPECT_EQ(Value(b.orders), before);
  EXPECT_TRUE(a.logged.empty() && a.console.empty() && !a.snapshot && a.notice.is_none());
  EXPECT_TRUE(a.final_instrument.is_none());
}

TEST(OrderReturnRules, FailedOrderAndCancelLogTheirStatistics) {
  struct Case {
    const char* name;
    const char* head;
  } cases[] = {{"OnErrRtnOrderInsert", " -OnErrRtnOrderInsert报单失败,错误信息:"},
               {"OnErrRtnOrderAction", " -OnErrRtnOrderAction撤单失败,错误信息:"}};
  for (const Case& c : cases) {
    Book b;
    const Record field = input_order("3");
    bk::OrderReturnActions a = b.handle(item(c.name, Value(field), error_info("CTP:资金不足")));
    EXPECT_EQ(a.printed, kNow + c.head + "CTP:资金不足,委托单信息:" + fg::repr(Value(field)) + "\n");
    EXPECT_EQ(a.logged, kNow + " -合约rb2705的报撤单统计:{'cancel_count': 0, 'instrument': 'rb2705'}\n");
    EXPECT_TRUE(b.orders.empty() && !a.snapshot && a.notice.is_none());
  }
  // Statistics that cannot be computed leave the error in the line.
  Book b;
  b.risk = [](const Value&) -> Record { throw fg::KeyError("'rb2705'"); };
  bk::OrderReturnActions a = b.handle(item("OnErrRtnOrderInsert", Value(input_order("3")), error_info("x")));
  EXPECT_EQ(a.logged, kNow + " -合约rb2705的报撤单统计:无法统计('rb2705')\n");
}

TEST(OrderReturnRules, UnreadableItemsThrowAndLeaveTheBook) {
  Record no_info = item("OnRspOrderInsert", Value(input_order("3")), Value(), Value(4), "报单");
  Record no_status = order_return("5", "3");
  no_status.erase(Value("OrderStatus"));
  for (const Record& bad : {no_info, item("OnRtnOrder", Value(no_status)), item("OnRtnOrder", Value(List{}))}) {
    Book b;
    b.requests[4] = rec({{"order_id", Value("9_99_3")}});
    EXPECT_ANY_THROW(b.handle(bad)) << fg::repr(Value(bad));
    EXPECT_TRUE(b.orders.empty());
  }
}

// ------------------------------------------------------------------ the worker

namespace {

// The orders component on its own books with a login flag, a request road and a notice road the
// test reads; the worker runs on its own thread over `in`.
struct Rig {
  Rig()
      : accounting(context(), instruments),
        positions(context(), instruments, accounting),
        orders(context(), instruments, accounting, positions),
        trades(context(), instruments, orders, positions, accounting) {
    orders.read_trades(trades.view());
    instruments.instruments.set(Value("rb2705"), Value(instrument("rb2705", "rb")));
  }
  ~Rig() {
    stop();
  }
  fg::ComponentContext context() {
    fg::ComponentContext c;
    c.lock = &mu;
    c.now = [] { return fg::books::SysClock::now(); };
    c.send = [this](std::string_view kind, Record kw) {
      std::lock_guard lk(seen_mu);
      sent.emplace_back(std::string(kind), kw);
      return std::make_shared<fg::RequestRecord>(std::move(kw));
    };
    c.log = [this](const std::string& line, bool) {
      std::lock_guard lk(seen_mu);
      logged.push_back(line);
    };
    c.push = [this](Value v) {
      std::lock_guard lk(seen_mu);
      notices.push_back(std::move(v));
    };
    c.is_login = [this] { return login.load(); };
    c.login_booked = [this](const Value&) {
      std::lock_guard lk(seen_mu);
      marks.push_back(notices.size());
    };
    c.request = [](std::int64_t) { return fg::RequestRef(); };
    c.session = [] { return std::make_pair(Value(9), Value(99)); };
    return c;
  }
  void start() {
    worker = std::thread([this] { orders.run_returns(in, snapshots); });
  }
  // The trade-return worker beside it, over `trade_in`.
  void start_trades() {
    trade_worker = std::thread([this] { trades.run_returns(trade_in); });
  }
  void stop() {
    if (trade_worker.joinable()) {
      trade_in.put(fg::exception_token());
      trade_worker.join();
    }
    if (!worker.joinable()) return;
    in.put(fg::exception_token());
    worker.join();
  }
  // Waits until `n` notices arrived (or 5 s passed).
  std::vector<Value> wait_notices(std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lk(seen_mu);
        if (notices.size() >= n) return notices;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lk(seen_mu);
    return notices;
  }
  std::vector<std::string> order_ids(const std::vector<Value>& ns) {
    std::vector<std::string> out;
    for (const Value& v : ns) out.push_back(v.as_map().at(Value("order")).as_map().entries()[0].first.as_str());
    return out;
  }

  std::recursive_mutex mu;
  fg::InstrumentBook instruments;
  fg::Accounting accounting;
  fg::Positions positions;
  fg::Orders orders;
  fg::Trades trades;
  fg::ThreadChan in, snapshots, trade_in;
  std::atomic<bool> login{false};
  std::thread worker, trade_worker;
  std::mutex seen_mu;
  std::vector<std::pair<std::string, Record>> sent;
  std::vector<std::string> logged;
  std::vector<Value> notices;
  std::vector<std::size_t> marks;  // the login marks given, each as the count of notices out then
};

}  // namespace

TEST(OrderReturnWorker, ReturnsBeforeTheFirstLoginKeepTheirOrder) {
  Rig r;
  r.start();
  for (const char* ref : {"1", "2", "3", "4"}) r.in.put(Value(item("OnRtnOrder", Value(order_return(ref, "3")))));
  // Longer than a second: a worker that moved a held item to the back now and then would show.
  std::this_thread::sleep_for(1100ms);
  EXPECT_TRUE(r.wait_notices(0).empty());  // nothing is handled before the login
  r.login = true;
  EXPECT_EQ(r.order_ids(r.wait_notices(4)), (std::vector<std::string>{"1_7_1", "1_7_2", "1_7_3", "1_7_4"}));
  // Logged out again: a return waits, with the ones behind it, and keeps its place.
  r.login = false;
  for (const char* ref : {"5", "6"}) r.in.put(Value(item("OnRtnOrder", Value(order_return(ref, "3")))));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r.wait_notices(0).size(), 4u);
  r.login = true;
  EXPECT_EQ(r.order_ids(r.wait_notices(6)),
            (std::vector<std::string>{"1_7_1", "1_7_2", "1_7_3", "1_7_4", "1_7_5", "1_7_6"}));
  std::lock_guard lk(r.mu);
  EXPECT_EQ(r.orders.books().orders.size(), 6u);
  EXPECT_EQ(r.snapshots.size(), 6u);  // one token per return
}

TEST(OrderReturnWorker, StopTokenEndsItBeforeAndAfterTheLogin) {
  for (bool logged_in : {false, true}) {
    Rig r;
    r.login = logged_in;
    r.start();
    // Held items ahead of the token do not keep the worker waiting for a login.
    r.in.put(Value(item("OnRtnOrder", Value(order_return("1", "3")))));
    std::this_thread::sleep_for(20ms);
    // It returns, long before any wait for a login (that never comes here) would give up; the
    // bound is far above the few milliseconds it takes, for a busy machine.
    const auto t0 = std::chrono::steady_clock::now();
    r.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s) << logged_in;
    EXPECT_EQ(r.wait_notices(0).size(), logged_in ? 1u : 0u);
  }
}

TEST(OrderReturnWorker, FinalStateQueuesTwoSilentQueriesThenTheStatisticsLine) {
  Rig r;
  r.login = true;
  r.start();
  r.in.put(Value(item("OnRtnOrder", Value(order_return("1", "3")))));  // working: the account
  r.in.put(Value(item("OnRtnOrder", Value(order_return("1", "3")))));  // the same again: nothing
  r.in.put(Value(item("OnRtnOrder", Value(order_return("1", "5")))));  // FAK ended
  r.wait_notices(3);
  r.stop();
  ASSERT_EQ(r.sent.size(), 3u);
  EXPECT_EQ(r.sent[0].first, "ReqQryTradingAccount");
  EXPECT_EQ(Value(r.sent[0].second), Value(rec({{"no_back", Value(true)}, {"no_log", Value(true)}})));
  EXPECT_EQ(r.sent[1].first, "ReqQryTradingAccount");
  EXPECT_EQ(r.sent[2].first, "ReqQryInvestorPosition");
  EXPECT_EQ(r.sent[2].second.at(Value("InstrumentID")), Value("rb2705"));
  ASSERT_EQ(r.logged.size(), 1u);  // the external-order line goes to the console only
  EXPECT_NE(r.logged[0].find(" -OnRtnOrder合约rb2705的报撤单统计:{'cancel_count': "), std::string::npos)
      << r.logged[0];
  EXPECT_EQ(r.notices.back().as_map().at(Value("order")).as_map().at(Value("1_7_1")).as_map().at(Value("OrderStatus")),
            Value("5"));
}

TEST(OrderReturnWorker, AnItemItCannotHandleIsLoggedAndSkipped) {
  Rig r;
  r.login = true;
  r.start();
  r.in.put(Value("not an item"));
  r.in.put(Value(item("OnRspOrderInsert", Value(input_order("2")), Value(), Value(3), "报单")));
  r.in.put(Value(item("OnRtnOrder", Value(order_return("1", "3")))));
  EXPECT_EQ(r.order_ids(r.wait_notices(1)), std::vector<std::string>{"1_7_1"});
  r.stop();
  ASSERT_GE(r.logged.size(), 2u);
  EXPECT_NE(r.logged[0].find(" -委托回报无法处理,已跳过:"), std::string::npos) << r.logged[0];
  EXPECT_NE(r.logged[1].find(" -委托回报无法处理,已跳过:"), std::string::npos) << r.logged[1];
}

// ------------------------------------------------------------------ on a running trader

namespace {

const bool kSettingsPath = [] {
  fg::set_default_settings_path(FG_SOURCE_DIR "/python/stratafold/settings.json");
  return true;
}();

// A trader over the in-process API that answers every order insert from within the native call
// with the order's return, and comes back from the call only once the order-return worker has
// booked that return: the return always wins the race against the order road's placeholder.
struct AnsweringTrader {
  explicit AnsweringTrader(bool inline_sends) {
    o.qry_freq = 1000001;
    o.ftd_pkg_freq = 1000001;
    api = std::make_unique<fg::InprocTraderApi>(o);
    api->on_order_insert = [this](const CThostFtdcInputOrderField& f, int) { answer(f); };
    fg::TraderGatewayArgs a;
    a.BrokerID = "9999";
    a.UserID = "100001";
    a.Password = "pw";
    a.AuthCode = "ac";
    a.TradeFrontAddr = "tcp://127.0.0.1:1";  // never connected: the probe is the policy's
    a.flowfile = tmp.path().string();
    a.FTDmaxsize = std::make_shared<fg::RateTable>(std::initializer_list<std::pair<std::string, int64_t>>{
        {"Session", 1000000}, {"ReqQry", 1000000}, {"OrderInsert", 1000000}, {"OrderAction", 1000000},
        {"order_exe", 1000000}, {"ex_order_exe", 1000000}});
    a.Notify.emplace_back("ans_queue", fg::owner_chan(ans));
    a.Notify.emplace_back("rtn_queue", fg::owner_chan(rtn));
    a.policy = fgtest::inproc_policy(*api);
    a.policy.inline_order_sends = inline_sends;
    t = fg::TraderGateway::create(std::move(a));
    auto ready = ans->try_get_for(20s);
    EXPECT_TRUE(ready && *ready == Value(true));
  }
  ~AnsweringTrader() { t.reset(); }

  void answer(const CThostFtdcInputOrderField& f) {
    CThostFtdcOrderField r{};
    std::memcpy(r.BrokerID, f.BrokerID, sizeof r.BrokerID);
    std::memcpy(r.InvestorID, f.InvestorID, sizeof r.InvestorID);
    std::memcpy(r.InstrumentID, f.InstrumentID, sizeof r.InstrumentID);
    std::memcpy(r.ExchangeID, f.ExchangeID, sizeof r.ExchangeID);
    std::memcpy(r.OrderRef, f.OrderRef, sizeof r.OrderRef);
    std::memcpy(r.CombOffsetFlag, f.CombOffsetFlag, sizeof r.CombOffsetFlag);
    r.FrontID = o.front_id;
    r.SessionID = o.session_id;
    r.Direction = f.Direction;
    r.LimitPrice = f.LimitPrice;
    r.VolumeTotalOriginal = r.VolumeTotal = f.VolumeTotalOriginal;
    r.OrderSubmitStatus = THOST_FTDC_OSS_Accepted;
    r.OrderStatus = THOST_FTDC_OST_NoTradeQueueing;
    api->spi()->OnRtnOrder(&r);
    const Value id(std::to_string(o.front_id) + "_" + std::to_string(o.session_id) + "_" +
                   std::string(ctp_text(f.OrderRef)));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lk(t->data_lock());
        if (t->orders().books().orders.contains(id)) return;
      }
      std::this_thread::yield();
    }
  }

  fgtest::TempDir tmp;
  fg::InprocTraderApi::Options o;
  std::unique_ptr<fg::InprocTraderApi> api;
  std::shared_ptr<fg::ThreadChan> ans = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> rtn = std::make_shared<fg::ThreadChan>();
  std::unique_ptr<fg::TraderGateway> t;
};

Record burst_order(int k) {
  return Record{{"InstrumentID", "rb2601"}, {"ExchangeID", "SHFE"},  {"Direction", "Buy"},
                {"Offset", "Open"},        {"HedgeFlag", "1"},      {"Volume", 1},
                {"LimitPrice", 3500.0},    {"advanced", Value()},   {"OrderMemo", Value("b" + std::to_string(k))},
                {"wait_return", true}};
}

}  // namespace

// 10,000 orders with inline sends on, made from four threads (an idle road sends on the caller's
// thread, a busy one through the send thread), and 10,000 with every order on the send thread;
// each order's return is booked before its native call comes back. None is reported as placed
// elsewhere, every order gets its reply and the book holds each order as its return left it.
TEST(OrderReturnWorker, OwnOrdersAnsweredWithinTheNativeCallAreNeverExternal) {
  constexpr int kOrders = 10000, kThreads = 4;
  for (const bool inline_sends : {true, false}) {
    SCOPED_TRACE(inline_sends ? "inline sends" : "send thread only");
    AnsweringTrader r(inline_sends);
    testing::internal::CaptureStdout();
    std::vector<std::thread> senders;
    std::atomic<int> replied{0};
    for (int s = 0; s < kThreads; ++s)
      senders.emplace_back([&, s] {
        for (int k = s; k < kOrders; k += kThreads) {
          const fg::RequestRef ref = r.t->sendreq("ReqOrderInsert", burst_order(k));
          const std::optional<Value> reply = r.t->wait_order_reply(ref, 10s);
          replied += reply && reply->is_map() && reply->as_map().contains(ref->at("order_id"));
        }
      });
    for (std::thread& th : senders) th.join();
    fg::console_flush(5000ms);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(replied.load(), kOrders);
    EXPECT_EQ(fgtest::count_of(out, "监测到外部下单"), 0u);
    const Value book = r.t->book(fg::TraderBook::OrderDict);
    EXPECT_EQ(book.as_map().size(), static_cast<std::size_t>(kOrders));
    std::size_t queued = 0;
    for (const auto& [id, order] : book.as_map()) queued += order.as_map().at(Value("OrderStatus")) == Value("3");
    EXPECT_EQ(queued, static_cast<std::size_t>(kOrders));
  }
}

// The login's mark waits behind a final return held for its fills, so that at the ready signal the
// order reads as that return gave it. Order 1_7_1 rests ('3'); its all-traded return (2 lots) comes
// with none of its fills in the books and waits for them; the login's mark comes behind it, then a
// return of order 1_7_2. The second order's notice goes out (the mark has been taken), but the mark
// is given only after the held return is booked (here when its wait of reply_timeout_s, 3 s, is over):
// after the third notice, not the second.
TEST(OrderReturnWorker, TheLoginsMarkWaitsForAFinalReturnHeldForItsFills) {
  struct Reset {
    ~Reset() { fg::runtime_settings().reset(); }
  } reset;
  // Long enough that the held return is still waiting when the second order's notice is read.
  fg::runtime_settings().set(fg::RuntimeSettings::ReplyTimeout, 3.0);
  Rig r;
  r.login = true;
  r.start();
  auto of_shfe = [](Record o) {
    o.set(Value("ExchangeID"), Value("SHFE"));
    return o;
  };
  r.in.put(Value(item("OnRtnOrder", Value(of_shfe(order_return("1", "3"))))));
  ASSERT_EQ(r.wait_notices(1).size(), 1u);
  Record traded = of_shfe(order_return("1", "0"));
  traded.set(Value("VolumeTraded"), Value(2));
  traded.set(Value("VolumeTotal"), Value(0));
  r.in.put(Value(item("OnRtnOrder", Value(traded))));
  r.in.put(Value(fg::Opaque{std::make_shared<int>(0), fg::kLoginBookedMark, {}}));
  Record other = of_shfe(order_return("2", "3"));
  other.set(Value("OrderSysID"), Value("  78"));
  r.in.put(Value(item("OnRtnOrder", Value(other))));
  ASSERT_EQ(r.wait_notices(2).size(), 2u);
  {
    std::lock_guard lk(r.seen_mu);
    EXPECT_EQ(r.order_ids(r.notices), (std::vector<std::string>{"1_7_1", "1_7_2"}));
    EXPECT_TRUE(r.marks.empty());
  }
  ASSERT_EQ(r.wait_notices(3).size(), 3u);
  r.stop();
  EXPECT_EQ(r.notices[2].as_map().at(Value("order")).as_map().at(Value("1_7_1")).as_map().at(Value("OrderStatus")),
            Value("0"));
  EXPECT_EQ(r.marks, std::vector<std::size_t>{3});
}

// A final return held for its fills waits no longer once the trade checks refuse a fill of its
// order: those fills will never be in the books. Order 1_7_1 (rb2705, 2 lots) rests, then comes its
// all-traded return with none of its fills booked, and the login's mark behind it; then a fill of
// it the checks refuse. With reply_timeout_s at 60 s, the return is booked (and the mark given
// after it) well within the wait of a few seconds below, with no line of a wait run out.
struct RefusedFill {
  const char* name;
  const char* instrument;
  int volume;
  double price;
  const char* reason;  // the start of the refusal's reason in its line
};

namespace {

// rb2705's limits (3102 to 3498) quoted, the trader logged in, both workers started.
void start_with_rb2705_limits(Rig& r) {
  {
    std::lock_guard lk(r.mu);
    r.positions.books().quotes.set(
        Value("rb2705"), Value(rec({{"UpperLimitPrice", Value(3498.0)}, {"LowerLimitPrice", Value(3102.0)}})));
  }
  r.login = true;
  r.start();
  r.start_trades();
}

// Order 1_7_1 (rb2705, 2 lots, SHFE) rests, then its all-traded return comes with none of its
// fills booked: the worker holds that return for its fills. rb2705's limits: 3102 to 3498. Returns
// the resting return, for tests that put more of the order's returns.
Record hold_an_all_traded_return(Rig& r) {
  start_with_rb2705_limits(r);
  Record resting = order_return("1", "3");
  resting.set(Value("ExchangeID"), Value("SHFE"));
  r.in.put(Value(item("OnRtnOrder", Value(resting))));
  EXPECT_EQ(r.wait_notices(1).size(), 1u);
  Record traded = resting;
  traded.set(Value("OrderStatus"), Value("0"));
  traded.set(Value("VolumeTraded"), Value(2));
  traded.set(Value("VolumeTotal"), Value(0));
  r.in.put(Value(item("OnRtnOrder", Value(traded))));
  return resting;
}

}  // namespace

TEST(OrderReturnWorker, AFinalReturnHeldForItsFillsIsBookedOnceAFillOfItIsRefused) {
  const RefusedFill cases[] = {
      // rb2705's limits of the day: 3102 to 3498.
      {"under the day's lower limit", "rb2705", 2, 3101.0, "成交价格超出当日涨跌停价:3101.0,"},
      {"a price no market has", "rb2705", 2, std::nan(""), "成交价格不是有限数:nan"},
  };
  struct Reset {
    ~Reset() { fg::runtime_settings().reset(); }
  } reset;
  fg::runtime_settings().set(fg::RuntimeSettings::ReplyTimeout, 60.0);
  for (const RefusedFill& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    hold_an_all_traded_return(r);
    r.in.put(Value(fg::Opaque{std::make_shared<int>(0), fg::kLoginBookedMark, {}}));
    Record fill = trade("  77", "9001", c.instrument, c.volume, c.price);
    fill.set(Value("ExchangeID"), Value("SHFE"));
    r.trade_in.put(Value(item("OnRtnTrade", Value(fill))));
    ASSERT_EQ(r.wait_notices(2).size(), 2u);
    r.stop();
    EXPECT_EQ(r.notices[1].as_map().at(Value("order")).as_map().at(Value("1_7_1")).as_map().at(Value("OrderStatus")),
              Value("0"));
    EXPECT_EQ(r.marks, std::vector<std::size_t>{2});
    const std::string refused = " -成交不合理,未入账:SHFE_  77_9001,原因:" + std::string(c.reason);
    EXPECT_EQ(std::count_if(r.logged.begin(), r.logged.end(),
                            [&](const std::string& l) { return l.find(refused) != std::string::npos; }),
              1);
    EXPECT_EQ(std::count_if(r.logged.begin(), r.logged.end(),
                            [](const std::string& l) { return l.find("未在限时内全部入账") != std::string::npos; }),
              0);
  }
}

// A refused fill counts for its own volume only, and only where it could have been a fill of the
// order: with one lot of the two refused, the held return still waits for the other lot's fill;
// a fill refused for a volume no fill of the order can have, or for an instrument not the order's,
// counts for nothing, and the return waits for both lots. Order 1_7_2's return, put behind the
// refusal, is booked first; 1_7_1 reads all traded once its true fills are booked.
TEST(OrderReturnWorker, AFinalReturnHeldForItsFillsStillWaitsForTheFillsNotRefused) {
  const struct {
    RefusedFill refused;
    int still_due;  // the lots of the true fill that ends the wait
  } cases[] = {
      {{"one lot of two under the day's lower limit", "rb2705", 1, 3101.0, "成交价格超出当日涨跌停价:3101.0,"}, 1},
      {{"volume 0", "rb2705", 0, 3300.0, "成交数量不是正整数:0"}, 2},
      {{"a volume under 0", "rb2705", -1, 3300.0, "成交数量不是正整数:-1"}, 2},
      {{"more than the order has left", "rb2705", 3, 3300.0, "成交数量超过委托剩余数量:3>2"}, 2},
      {{"another instrument than the order's", "au2706", 2, 500.0, "成交合约与委托合约不符:au2706,"}, 2},
  };
  struct Reset {
    ~Reset() { fg::runtime_settings().reset(); }
  } reset;
  fg::runtime_settings().set(fg::RuntimeSettings::ReplyTimeout, 60.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused.name);
    Rig r;
    const Record resting = hold_an_all_traded_return(r);
    Record refused = trade("  77", "9001", c.refused.instrument, c.refused.volume, c.refused.price);
    refused.set(Value("ExchangeID"), Value("SHFE"));
    r.trade_in.put(Value(item("OnRtnTrade", Value(refused))));
    auto logged = [&](const std::string& text) {
      for (int i = 0; i < 500; ++i) {
        {
          std::lock_guard lk(r.seen_mu);
          for (const auto& l : r.logged)
            if (l.find(text) != std::string::npos) return true;
        }
        std::this_thread::sleep_for(10ms);
      }
      return false;
    };
    ASSERT_TRUE(logged(" -成交不合理,未入账:SHFE_  77_9001,原因:" + std::string(c.refused.reason)));
    Record other = resting;
    other.set(Value("OrderRef"), Value("2"));
    other.set(Value("OrderSysID"), Value("  78"));
    r.in.put(Value(item("OnRtnOrder", Value(other))));
    ASSERT_EQ(r.wait_notices(2).size(), 2u);
    Record inside = trade("  77", "9002", "rb2705", c.still_due, 3300.0);
    inside.set(Value("ExchangeID"), Value("SHFE"));
    inside.set(Value("OffsetFlag"), Value("0"));
    inside.set(Value("TradeType"), Value("0"));
    r.trade_in.put(Value(item("OnRtnTrade", Value(inside))));
    ASSERT_EQ(r.wait_notices(3).size(), 3u);
    r.stop();
    EXPECT_EQ(r.order_ids(r.notices), (std::vector<std::string>{"1_7_1", "1_7_2", "1_7_1"}));
    EXPECT_EQ(r.notices[2].as_map().at(Value("order")).as_map().at(Value("1_7_1")).as_map().at(Value("OrderStatus")),
              Value("0"));
  }
}

// A fill that comes before its order is measured by its own figures only, and checked again when
// the order comes: one refused then stands for its lots as one refused at once does. A fill typed
// as a leg at 3101, under rb2705's lower limit (a leg is not held to its own limits before its
// order is known), is stored while it waits for its order; the order is plain, so the fill is
// refused when the order's resting return is booked. The all-traded return behind it finds both
// lots counted and is booked at once, well within reply_timeout_s (60 s).
TEST(OrderReturnWorker, AFillRefusedWhenItsLateOrderComesCountsForTheFinalReturn) {
  struct Reset {
    ~Reset() { fg::runtime_settings().reset(); }
  } reset;
  fg::runtime_settings().set(fg::RuntimeSettings::ReplyTimeout, 60.0);
  Rig r;
  start_with_rb2705_limits(r);
  Record fill = trade("  77", "9001", "rb2705", 2, 3101.0);
  fill.set(Value("ExchangeID"), Value("SHFE"));
  fill.set(Value("TradeType"), Value("4"));
  r.trade_in.put(Value(item("OnRtnTrade", Value(fill))));
  // Stored and waiting for its order: checked against it only when it comes.
  ASSERT_TRUE(fgtest::eventually([&] {
    std::lock_guard lk(r.mu);
    return r.trades.books().trades.contains(Value("SHFE_  77_9001"));
  }));
  Record resting = order_return("1", "3");
  resting.set(Value("ExchangeID"), Value("SHFE"));
  r.in.put(Value(item("OnRtnOrder", Value(resting))));
  Record traded = resting;
  traded.set(Value("OrderStatus"), Value("0"));
  traded.set(Value("VolumeTraded"), Value(2));
  traded.set(Value("VolumeTotal"), Value(0));
  r.in.put(Value(item("OnRtnOrder", Value(traded))));
  ASSERT_EQ(r.wait_notices(2).size(), 2u);
  r.stop();
  EXPECT_EQ(r.notices[1].as_map().at(Value("order")).as_map().at(Value("1_7_1")).as_map().at(Value("OrderStatus")),
            Value("0"));
  EXPECT_EQ(std::count_if(r.logged.begin(), r.logged.end(),
                          [](const std::string& l) {
                            return l.find(" -成交不合理,未入账:SHFE_  77_9001,原因:成交价格超出当日涨跌停价:3101.0,") !=
                                   std::string::npos;
                          }),
            1);
  {
    std::lock_guard lk(r.mu);
    EXPECT_FALSE(r.trades.books().trades.contains(Value("SHFE_  77_9001")));
  }
}

// ------------------------------------------------------------------ an order across the day's move

// Order 1_7_1 (rb2705) sent on 20261214 and acknowledged after the front started 20261215 on the
// same link: its returns come dated 20261215 and are held for that day, some while still logged in,
// the rest after the logout that asks for the broker's word. Then the moments of the login that
// answers 20261215: the day moves (the worker is handed the held returns), the login's order
// answer is taken (the order as the front holds it at that moment), the login ends (its mark),
// and the ready signal tells the orders not told yet. No fill is ever booked here: a final return
// that counts fills is booked as reported once its wait (reply_timeout_s, 0.2 s) is over.
// Whatever the moments, the strategy is told each state the order reaches once, in order, and
// the answer's copy of the order is never told over it.
struct AcrossTheMove {
  const char* name;
  int volume;                                   // VolumeTotalOriginal
  std::vector<std::pair<const char*, int>> returns;  // (OrderStatus, VolumeTraded), as they come
  std::size_t logged_out_from;                  // the returns from this one on come after the logout
  std::pair<const char*, int> answer;           // the order in the login's order answer
  std::vector<std::pair<std::string, int>> told;     // the notices of 1_7_1, in order
};

const AcrossTheMove kAcrossTheMove[] = {
    {"a FAK filled, every return before the logout", 1, {{"a", 0}, {"3", 0}, {"0", 1}}, 3, {"0", 1},
     {{"a", 0}, {"3", 0}, {"0", 1}}},
    {"a FAK filled, its final return after the logout", 1, {{"a", 0}, {"3", 0}, {"0", 1}}, 2, {"0", 1},
     {{"a", 0}, {"3", 0}, {"0", 1}}},
    {"a FAK cancelled unfilled", 1, {{"a", 0}, {"3", 0}, {"5", 0}}, 3, {"5", 0}, {{"a", 0}, {"3", 0}, {"5", 0}}},
    {"filled in two, the second after the logout", 2, {{"a", 0}, {"1", 1}, {"0", 2}}, 2, {"0", 2},
     {{"a", 0}, {"1", 1}, {"0", 2}}},
    {"the answer made before the last return", 1, {{"a", 0}, {"3", 0}, {"0", 1}}, 3, {"3", 0},
     {{"a", 0}, {"3", 0}, {"0", 1}}},
    {"a resting order, told working once", 1, {{"a", 0}, {"3", 0}}, 1, {"3", 0}, {{"a", 0}, {"3", 0}}},
};

TEST(OrderReturnWorker, AnOrderAcknowledgedAcrossTheDaysMoveTellsEachStateOnceInOrder) {
  struct Reset {
    ~Reset() { fg::runtime_settings().reset(); }
  } reset;
  fg::runtime_settings().set(fg::RuntimeSettings::ReplyTimeout, 0.2);
  for (const AcrossTheMove& c : kAcrossTheMove) {
    SCOPED_TRACE(c.name);
    Rig r;
    auto move_to = [&](const char* day) {
      std::lock_guard lk(r.mu);
      fg::OrderBooks& ob = r.orders.books();
      fg::TradeBooks& tb = r.trades.books();
      bk::begin_day({ob.orders, ob.index, ob.shelf, tb.trades, tb.index, tb.shelf}, day);
    };
    auto order_of = [&](const char* status, int traded) {
      Record o = order_return("1", status);
      o.set(Value("ExchangeID"), Value("SHFE"));
      o.set(Value("VolumeTotalOriginal"), Value(c.volume));
      o.set(Value("VolumeTraded"), Value(traded));
      o.set(Value("VolumeTotal"), Value(c.volume - traded));
      o.set(Value("TradingDay"), Value("20261215"));
      return o;
    };
    // Waits until the worker has read every item put before now.
    auto read_up = [&] {
      auto mark = std::make_shared<fg::ReadUpTo>();
      r.in.put(Value(fg::Opaque{mark, fg::kReadUpToMark, {}}));
      std::unique_lock lk(mark->mu);
      return mark->cv.wait_for(lk, 10s, [&] { return mark->passed; });
    };
    move_to("20261214");
    {
      // The order as sent: its placeholder, acknowledged by nothing yet.
      std::lock_guard lk(r.mu);
      Record placeholder = order_return("1", "a");
      placeholder.set(Value("OrderSysID"), Value(""));
      placeholder.set(Value("order_id"), Value("1_7_1"));
      bk::store_order(r.orders.books().orders, r.orders.books().index, "1_7_1", std::move(placeholder));
    }
    r.login = true;
    r.start();
    for (std::size_t i = 0; i < c.returns.size(); ++i) {
      if (i == c.logged_out_from) {
        ASSERT_TRUE(read_up());
        r.login = false;
      }
      r.in.put(Value(item("OnRtnOrder", Value(order_of(c.returns[i].first, c.returns[i].second)))));
    }
    ASSERT_TRUE(read_up());
    r.login = false;
    // The login answering 20261215: the day moves, then its order answer is taken (kept out
    // where it is behind the order as booked), then the login ends.
    move_to("20261215");
    r.orders.day_moved();
    ASSERT_TRUE(read_up());
    {
      std::lock_guard lk(r.mu);
      Record answer = order_of(c.answer.first, c.answer.second);
      answer.set(Value("order_id"), Value("1_7_1"));
      const Value* booked = r.orders.books().orders.find(Value("1_7_1"));
      ASSERT_TRUE(booked && booked->is_map());
      if (!bk::report_is_behind(booked->as_map(), answer))
        bk::store_order(r.orders.books().orders, r.orders.books().index, "1_7_1", std::move(answer));
    }
    r.login = true;
    r.in.put(Value(fg::Opaque{std::make_shared<int>(0), fg::kLoginBookedMark, {}}));
    bool marked = false;
    for (auto until = std::chrono::steady_clock::now() + 10s; !marked && std::chrono::steady_clock::now() < until;) {
      {
        std::lock_guard lk(r.seen_mu);
        marked = !r.marks.empty();
      }
      if (!marked) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(marked);
    {
      // The ready signal's notice: the orders whose state the strategy has not been told.
      std::lock_guard lk(r.mu);
      Record untold = r.orders.books().told.untold(r.orders.books().orders);
      std::lock_guard seen(r.seen_mu);
      if (!untold.empty()) r.notices.push_back(Value(rec({{"order", Value(std::move(untold))}, {"return", Value(true)}})));
    }
    r.stop();
    std::vector<std::pair<std::string, int>> told;
    for (const Value& n : r.notices)
      if (const Value* o = n.as_map().at(Value("order")).as_map().find(Value("1_7_1")))
        told.emplace_back(str(o->as_map().at(Value("OrderStatus"))), static_cast<int>(o->as_map().at(Value("VolumeTraded")).as_int()));
    EXPECT_EQ(told, c.told);
    std::lock_guard lk(r.mu);
    const Record& booked = r.orders.books().orders.at(Value("1_7_1")).as_map();
    EXPECT_EQ(booked.at(Value("OrderStatus")), Value(c.told.back().first));
    EXPECT_EQ(booked.at(Value("TradingDay")), Value("20261215"));
  }
}
