// A trading day's records: the books' day, its moves, and the shelf of the earlier days, moment
// by moment (the trader kept running across a day change: test_trading_day_records.py).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "trader/common/book_index.hpp"
#include "trader/common/trading_day_records.hpp"

namespace bk = fg::books;
using fg::Record;
using fg::Value;

namespace {

Record order(const std::string& ref, const std::string& sys_id, const std::string& day) {
  Record r{{Value("FrontID"), Value(1)},
           {Value("SessionID"), Value(7)},
           {Value("OrderRef"), Value(ref)},
           {Value("ExchangeID"), Value("DCE")},
           {Value("OrderSysID"), Value(sys_id)},
           {Value("InstrumentID"), Value("m2705")},
           {Value("OrderStatus"), Value("0")},
           {Value("VolumeTotalOriginal"), Value(1)},
           {Value("VolumeTraded"), Value(1)}};
  if (!day.empty()) r.set(Value("TradingDay"), Value(day));
  return r;
}

Record trade(const std::string& sys_id, const std::string& trade_id, const std::string& day, int volume = 1) {
  Record r{{Value("ExchangeID"), Value("DCE")},
           {Value("OrderSysID"), Value(sys_id)},
           {Value("TradeID"), Value(trade_id)},
           {Value("InstrumentID"), Value("m2705")},
           {Value("Direction"), Value("0")},
           {Value("Volume"), Value(volume)}};
  if (!day.empty()) r.set(Value("TradingDay"), Value(day));
  return r;
}

struct Books {
  Record orders, trades;
  bk::OrderIndex order_index;
  bk::TradeIndex trade_index;
  bk::DayShelf order_shelf, trade_shelf;
  bk::DayBooks day_books() { return {orders, order_index, order_shelf, trades, trade_index, trade_shelf}; }
  void add_order(const std::string& key, Record r) { bk::store_order(orders, order_index, key, std::move(r)); }
  void add_trade(const std::string& key, Record r) { bk::store_trade(trades, trade_index, key, std::move(r)); }
  std::vector<std::string> keys(const Record& book) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : book) out.push_back(k.as_str());
    return out;
  }
};

using Keys = std::vector<std::string>;

}  // namespace

TEST(TradingDayRecords, RecordDayReadsEightDigitsOnly) {
  EXPECT_EQ(bk::record_day(trade("1", "1", "20261214")), "20261214");
  EXPECT_EQ(bk::record_day(trade("1", "1", "")), "");  // no TradingDay: a placeholder's
  Record odd = trade("1", "1", "");
  odd.set(Value("TradingDay"), Value("2026-12-14"));
  EXPECT_EQ(bk::record_day(odd), "");
  odd.set(Value("TradingDay"), Value(20261214));  // not a text
  EXPECT_EQ(bk::record_day(odd), "");
}

TEST(TradingDayRecords, BeforeAnyLoginNothingIsSetAside) {
  Books b;
  EXPECT_FALSE(bk::shelve_order(b.order_shelf, "1_7_1", order("1", "100001", "20261214")));
  EXPECT_FALSE(bk::shelve_trade(b.day_books(), "DCE_100001_100001", trade("100001", "100001", "20261214")));
  EXPECT_EQ(b.trade_shelf.day(), "");
}

Record with_status(Record r, const char* status, const char* msg = "") {
  r.set(Value("OrderStatus"), Value(status));
  if (*msg) r.set(Value("StatusMsg"), Value(msg));
  return r;
}

// The day moves at a login: day 1's orders and trades leave the books, under their keys; the
// links of day 1 are no longer found. Every order left in the books is day 1's, whatever it
// carries: one the trader failed itself goes too, onto day 1's shelf; one sent and never
// answered (no TradingDay, status "a") follows once the login's order answer has not listed it.
// An order leaves with a final state: the front's where it reported one, else cancelled by the
// day's end, and the move names the orders it ended so.
TEST(TradingDayRecords, ALaterDaySetsTheEarlierDaysRecordsAside) {
  Books b;
  EXPECT_FALSE(bk::begin_day(b.day_books(), "20261214"));  // the first login: nothing to move
  b.add_order("1_7_1", order("1", "100001", "20261214"));                        // all traded
  b.add_order("1_7_2", with_status(order("2", "100002", "20261214"), "3"));      // resting
  b.add_order("1_7_3", with_status(order("3", "", ""), "a"));                    // never answered
  b.add_order("1_7_4", with_status(order("4", "", ""), "5", "roruz报单未到达交易前置,已置为失败"));
  b.add_order("1_7_5", with_status(order("5", "100003", "20261214"), "4"));      // refused: final
  // Working on terms that outlive the day: good till cancelled stays, a day order does not.
  Record gtc = with_status(order("6", "100004", "20261214"), "3");
  gtc.set(Value("TimeCondition"), Value("5"));
  b.add_order("1_7_6", gtc);
  Record gfd = with_status(order("7", "100005", "20261214"), "1");
  gfd.set(Value("TimeCondition"), Value("3"));
  b.add_order("1_7_7", gfd);
  b.add_trade("DCE_100002_100001", trade("100002", "100001", "20261214"));
  EXPECT_EQ(b.order_shelf.take_changed(), Keys{});

  std::vector<std::string> ended;
  EXPECT_TRUE(bk::begin_day(b.day_books(), "20261215", &ended));
  EXPECT_EQ(ended, (Keys{"1_7_2", "1_7_7"}));
  EXPECT_EQ(b.keys(b.orders), (Keys{"1_7_3", "1_7_6"}));  // the unanswered one waits for the answer
  ended.clear();
  EXPECT_TRUE(bk::settle_unanswered(b.day_books(), &ended));
  EXPECT_EQ(ended, Keys{"1_7_3"});
  EXPECT_EQ(b.keys(b.orders), Keys{"1_7_6"});
  EXPECT_EQ(b.orders.at(Value("1_7_6")).as_map().at(Value("OrderStatus")), Value("3"));
  // Its returns, dated the day it was placed, are the books' own; another order's of that day
  // is not.
  EXPECT_TRUE(bk::carried_over(b.orders, "1_7_6", with_status(order("6", "100004", "20261214"), "1")));
  EXPECT_FALSE(bk::carried_over(b.orders, "1_7_2", with_status(order("2", "100002", "20261214"), "5")));
  EXPECT_FALSE(bk::carried_over(b.orders, "1_7_6", with_status(order("6", "100004", "20261213"), "1")));
  EXPECT_EQ(b.keys(b.trades), Keys{});
  EXPECT_TRUE(bk::positions_of(bk::in_step(b.orders, b.order_index).by_link, "DCE\x1f" "100002").empty());
  EXPECT_TRUE(bk::positions_of(bk::in_step(b.trades, b.trade_index).by_link, "DCE\x1f" "100002").empty());
  const Record* kept = b.order_shelf.records_of("20261214");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(b.keys(*kept), (Keys{"1_7_1", "1_7_2", "1_7_4", "1_7_5", "1_7_7", "1_7_3"}));  // as they left
  struct Row {
    const char* key;
    const char* status;
    const char* msg;  // "" where the record had none
  };
  for (const Row& row : std::vector<Row>{{"1_7_1", "0", ""},
                                         {"1_7_2", "5", "交易日已结束,委托未见终态,已置为撤单"},
                                         {"1_7_3", "5", "交易日已结束,委托未见终态,已置为撤单"},
                                         {"1_7_4", "5", "roruz报单未到达交易前置,已置为失败"},
                                         {"1_7_5", "4", ""},
                                         {"1_7_7", "5", "交易日已结束,委托未见终态,已置为撤单"}}) {
    SCOPED_TRACE(row.key);
    const Record& o = kept->at(Value(row.key)).as_map();
    EXPECT_EQ(o.at(Value("OrderStatus")), Value(row.status));
    EXPECT_EQ(o.get(Value("StatusMsg")), *row.msg ? Value(row.msg) : Value());
    EXPECT_EQ(o.at(Value("TradingDay")), Value("20261214"));  // the undated ones take the day they left
    EXPECT_EQ(b.order_shelf.day_of(row.key), "20261214");
  }
  EXPECT_EQ(b.order_shelf.day_of("1_7_9"), "");
  EXPECT_EQ(b.keys(*b.trade_shelf.records_of("20261214")), (Keys{"DCE_100002_100001"}));
  EXPECT_EQ(b.order_shelf.take_changed(), (Keys{"20261214"}));
  EXPECT_EQ(b.order_shelf.take_changed(), Keys{});  // taken
  EXPECT_EQ(b.trade_shelf.take_changed(), (Keys{"20261214"}));

  // The same day again (a reconnection) and an earlier one move nothing.
  EXPECT_FALSE(bk::begin_day(b.day_books(), "20261215"));
  EXPECT_FALSE(bk::begin_day(b.day_books(), "20261214"));
  EXPECT_EQ(b.trade_shelf.day(), "20261215");
}

// Before the books have a day nothing undated leaves: the first login keeps the orders it finds.
TEST(TradingDayRecords, TheFirstLoginKeepsTheUndatedOrders) {
  Books b;
  b.add_order("1_7_3", with_status(order("3", "", ""), "a"));
  std::vector<std::string> ended;
  EXPECT_FALSE(bk::begin_day(b.day_books(), "20261214", &ended));
  EXPECT_EQ(b.keys(b.orders), (Keys{"1_7_3"}));
  EXPECT_EQ(ended, Keys{});
}

// A trade coming in, by its day against the books' day 20261215. Tricky rows: the earlier day's
// fill under today's key is shelved, not a replay of today's; a later day's fill moves nothing
// (one frame never moves the day): it is neither shelved nor the books', the caller holds it.
TEST(TradingDayRecords, ATradeComingInKeepsToItsDay) {
  struct Row {
    const char* moment;
    Record trade;
    bool shelved;
    bool later;
    Keys books_after;  // the trade book's keys once the caller stored what it may store
  };
  const std::string key = "DCE_100001_100001";
  const std::vector<Row> rows = {
      {"today's fill", trade("100001", "100001", "20261215", 2), false, false, {key}},
      {"an earlier day's fill under today's key", trade("100001", "100001", "20261214", 1), true, false, {key}},
      {"a fill without a day", trade("100001", "100001", ""), false, false, {key}},
      {"a later day's fill", trade("100001", "100001", "20261216", 3), false, true, {key}},
      {"a fill of 20991231", trade("100002", "100002", "20991231", 1), false, true, {key}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.moment);
    Books b;
    bk::begin_day(b.day_books(), "20261215");
    b.add_trade(key, trade("100001", "100001", "20261215", 2));
    const bool shelved = bk::shelve_trade(b.day_books(), key, row.trade);
    EXPECT_EQ(shelved, row.shelved);
    EXPECT_EQ(b.trade_shelf.later(row.trade), row.later);
    if (!shelved && !row.later) b.add_trade(key, row.trade);
    EXPECT_EQ(b.keys(b.trades), row.books_after);
    EXPECT_EQ(b.trade_shelf.day(), "20261215");
    EXPECT_EQ(b.order_shelf.day(), "20261215");
    EXPECT_EQ(b.trade_shelf.records_of("20261215"), nullptr);  // today's trade is not set aside
  }
  Books none;  // before any login no day is later
  EXPECT_FALSE(none.trade_shelf.later(trade("1", "1", "20991231")));
}

// A trade whose TradingDay is not a date takes the books' day, and is today's from then on (neither
// set aside nor held); one dated keeps its day, whichever; before the first login nothing is
// written.
TEST(TradingDayRecords, ATradeWhoseDayIsNotADateTakesTheBooksDay) {
  struct Row {
    const char* why;
    Value day;  // None: no TradingDay at all
    bool written;
    const char* after;
  };
  const std::vector<Row> rows = {
      {"a digit short of a date", Value("2026121X"), true, "20261215"},
      {"a letter", Value("x"), true, "20261215"},
      {"empty", Value(""), true, "20261215"},
      {"no TradingDay", Value(), true, "20261215"},
      {"a number, not a text", Value(20261214), true, "20261215"},
      {"today", Value("20261215"), false, "20261215"},
      {"an earlier day", Value("20261214"), false, "20261214"},
      {"a later day", Value("20261216"), false, "20261216"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    Books b;
    bk::begin_day(b.day_books(), "20261215");
    Record t = trade("1", "1", "");
    if (!row.day.is_none()) t.set(Value("TradingDay"), row.day);
    EXPECT_EQ(bk::date_as_today(t, b.trade_shelf), row.written);
    EXPECT_EQ(t.at(Value("TradingDay")), Value(row.after));
    if (row.written) {
      EXPECT_FALSE(b.trade_shelf.earlier(t) || b.trade_shelf.later(t));
    }
  }
  Books none;
  Record t = trade("1", "1", "x");
  EXPECT_FALSE(bk::date_as_today(t, none.trade_shelf));
  EXPECT_EQ(t.at(Value("TradingDay")), Value("x"));
}

// Returns held for a later day leave the pen once the books reach their day, in the order they
// came; those of a day still ahead stay. The pen keeps kHeldLaterDays at most.
TEST(TradingDayRecords, HeldReturnsOfALaterDayAreDueWhenTheBooksReachIt) {
  Books b;
  bk::begin_day(b.day_books(), "20261215");
  EXPECT_TRUE(b.trade_shelf.hold("20261216", Value("first of 16")));
  EXPECT_TRUE(b.trade_shelf.hold("20991231", Value("of 2099")));
  EXPECT_TRUE(b.trade_shelf.hold("20261216", Value("second of 16")));
  EXPECT_EQ(b.trade_shelf.take_due(), std::vector<Value>{});  // not yet
  EXPECT_EQ(b.trade_shelf.held(), 3u);
  bk::begin_day(b.day_books(), "20261216");
  EXPECT_EQ(b.trade_shelf.take_due(), (std::vector<Value>{Value("first of 16"), Value("second of 16")}));
  EXPECT_EQ(b.trade_shelf.take_due(), std::vector<Value>{});
  EXPECT_EQ(b.trade_shelf.held(), 1u);

  Books full;
  bk::begin_day(full.day_books(), "20261215");
  for (std::size_t n = 0; n < bk::kHeldLaterDays; ++n) ASSERT_TRUE(full.order_shelf.hold("20261216", Value(1)));
  EXPECT_FALSE(full.order_shelf.hold("20261216", Value(2)));
  EXPECT_EQ(full.order_shelf.held(), 10000u);
  // The refusal is told once, and again after the pen had room.
  EXPECT_TRUE(full.order_shelf.tell_full());
  EXPECT_FALSE(full.order_shelf.hold("20261216", Value(3)));
  EXPECT_FALSE(full.order_shelf.tell_full());
  bk::begin_day(full.day_books(), "20261216");
  EXPECT_EQ(full.order_shelf.take_due().size(), 10000u);
  EXPECT_TRUE(full.order_shelf.hold("20261217", Value(4)));
  EXPECT_TRUE(full.order_shelf.tell_full());
}

// The broker's word is asked for when a later day is seen, at most once per pace (30 s here),
// moment by moment against the books' day. Tricky rows: the same day seen again within the pace
// asks nothing (its login answered the books' day: no loop of logins), nor does a still later
// day (a flood of forged days costs one login per pace); once the pace has passed since the
// last ask, the day asks again (the front started it for real after answering today); a day
// that asked nothing does not restart the pace; once the books reach a day, only a day beyond
// it asks.
TEST(TradingDayRecords, ALaterDayAsksForTheBrokersWordAtMostOncePerPace) {
  struct Row {
    const char* moment;
    double seconds;  // when it is seen
    const char* day;
    bool asks;
  };
  using std::chrono::milliseconds;
  const auto start = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  const auto at = [&](double s) { return start + milliseconds(static_cast<long long>(s * 1000)); };
  const std::chrono::steady_clock::duration pace = std::chrono::seconds(30);
  Books b;
  EXPECT_FALSE(b.order_shelf.ask_for("20261216", at(0), pace));  // before any login no day is later
  bk::begin_day(b.day_books(), "20261215");
  for (const Row& row : std::vector<Row>{{"an earlier day", 0, "20261214", false},
                                         {"the books' day", 0, "20261215", false},
                                         {"no day", 0, "2026-12-16", false},
                                         {"the next day, first seen", 1, "20261216", true},
                                         {"the next day again, its login answered 20261215", 5, "20261216", false},
                                         {"a day still later, within the pace", 20, "20261218", false},
                                         {"the next day, just within the pace", 30.999, "20261216", false},
                                         {"the next day, the pace passed", 31, "20261216", true},
                                         {"a day between, the pace passed", 61, "20261217", true},
                                         {"the books' day, after that ask", 70, "20261215", false},
                                         {"the next day, within the pace of that ask", 90.5, "20261216", false},
                                         {"the next day, the pace passed again", 91, "20261216", true}}) {
    SCOPED_TRACE(row.moment);
    EXPECT_EQ(b.order_shelf.ask_for(row.day, at(row.seconds), pace), row.asks);
  }
  bk::begin_day(b.day_books(), "20261218");
  EXPECT_FALSE(b.order_shelf.ask_for("20261218", at(200), pace));
  EXPECT_TRUE(b.order_shelf.ask_for("20261219", at(200), pace));
  // Its login moves the day half a second later, and the front starts the next day at once: the
  // ask just answered sets no pace for it.
  bk::begin_day(b.day_books(), "20261219");
  EXPECT_TRUE(b.order_shelf.ask_for("20261220", at(200.5), pace));
  EXPECT_FALSE(b.order_shelf.ask_for("20261220", at(201), pace));  // unanswered yet: paced
}

// An order sent on the new day before a login reached it: its returns are held, its record in
// the books is the placeholder (no TradingDay, "a"). At the move it is the new day's: it stays
// as it is, is not ended and goes on no shelf; its held return is due. One whose held return is
// of a day still ahead, and a resting order of the day that ended, leave ended.
TEST(TradingDayRecords, AnOrderWhoseHeldReturnsAreOfTheDayReachedStays) {
  Books b;
  bk::begin_day(b.day_books(), "20261214");
  b.add_order("1_7_2", with_status(order("2", "100002", "20261214"), "3"));  // resting on day 1
  b.add_order("1_7_3", with_status(order("3", "", ""), "a"));                // sent on day 2
  b.add_order("1_7_8", with_status(order("8", "", ""), "a"));                // its return says day 3
  Record filled = order("3", "100001", "20261215");
  ASSERT_TRUE(b.order_shelf.hold("20261215", Value(filled), "1_7_3"));
  ASSERT_TRUE(b.order_shelf.hold("20261216", Value(order("8", "100002", "20261216")), "1_7_8"));
  ASSERT_TRUE(b.trade_shelf.hold("20261215", Value(trade("100001", "100001", "20261215"))));

  std::vector<std::string> ended;
  EXPECT_TRUE(bk::begin_day(b.day_books(), "20261215", &ended));
  EXPECT_EQ(ended, (Keys{"1_7_2"}));
  EXPECT_EQ(b.keys(b.orders), (Keys{"1_7_3", "1_7_8"}));
  const Record& kept = b.orders.at(Value("1_7_3")).as_map();
  EXPECT_EQ(kept.at(Value("OrderStatus")), Value("a"));
  EXPECT_FALSE(kept.contains(Value("TradingDay")));
  EXPECT_EQ(b.keys(*b.order_shelf.records_of("20261214")), (Keys{"1_7_2"}));
  EXPECT_EQ(b.order_shelf.day_of("1_7_3"), "");
  EXPECT_EQ(b.order_shelf.take_due(), std::vector<Value>{Value(filled)});
  EXPECT_EQ(b.order_shelf.held(), 1u);  // day 3's stays held
  // Day 2's login answers without either: 1_7_3's return, booked, made it day 2's; 1_7_8, whose
  // return is of day 3, is neither day 1's nor day 2's and stays for its day.
  b.add_order("1_7_3", filled);
  EXPECT_FALSE(bk::settle_unanswered(b.day_books(), &ended));
  EXPECT_EQ(ended, (Keys{"1_7_2"}));
  EXPECT_EQ(b.keys(b.orders), (Keys{"1_7_3", "1_7_8"}));
  // Day 3: its return is due and stays due; its own login's answer settles nothing more.
  EXPECT_TRUE(bk::begin_day(b.day_books(), "20261216", &ended));
  EXPECT_EQ(b.keys(b.orders), (Keys{"1_7_8"}));
  EXPECT_EQ(b.order_shelf.take_due().size(), 1u);
  b.add_order("1_7_8", order("8", "100002", "20261216"));
  EXPECT_FALSE(bk::settle_unanswered(b.day_books(), &ended));
  EXPECT_EQ(b.keys(b.orders), (Keys{"1_7_8"}));
  EXPECT_EQ(b.order_shelf.day_of("1_7_8"), "");
}

// An order sent just before the day moved and not answered by then: whether it is the new day's
// is the login's order answer's to say. Listed by it (taken by the front after the change), or
// answered by a return meanwhile, it carries on in the books and is never ended; not listed, it
// leaves for the earlier day's shelf ended by the day's end; reported by the front as that
// earlier day's, the front's record is the one kept there.
TEST(TradingDayRecords, AnOrderUnansweredAtTheMoveIsSettledByTheLoginsOrderAnswer) {
  struct Row {
    const char* what;
    const char* answer_status;  // "" : the answer does not list it
    const char* answer_day;     // the day the front's record carries
    bool stays;
    const char* shelf_status;   // where it leaves: its status on day 1's shelf
  };
  for (const Row& row : std::vector<Row>{{"listed on the new day, resting", "3", "20261215", true, ""},
                                         {"listed on the new day, filled", "0", "20261215", true, ""},
                                         {"not listed", "", "", false, "5"},
                                         {"reported filled on the earlier day", "0", "20261214", false, "0"},
                                         {"reported resting on the earlier day", "3", "20261214", false, "5"}}) {
    SCOPED_TRACE(row.what);
    Books b;
    bk::begin_day(b.day_books(), "20261214");
    b.add_order("1_7_3", with_status(order("3", "", ""), "a"));
    std::vector<std::string> ended;
    EXPECT_FALSE(bk::begin_day(b.day_books(), "20261215", &ended));  // nothing leaves yet
    EXPECT_EQ(ended, Keys{});
    EXPECT_EQ(b.keys(b.orders), Keys{"1_7_3"});
    if (*row.answer_status) {
      Record answer = with_status(order("3", "100001", row.answer_day), row.answer_status);
      if (!bk::shelve_order(b.order_shelf, "1_7_3", answer, nullptr)) b.add_order("1_7_3", answer);
    }
    EXPECT_EQ(bk::settle_unanswered(b.day_books(), &ended), !row.stays);
    EXPECT_EQ(b.keys(b.orders), row.stays ? Keys{"1_7_3"} : Keys{});
    if (row.stays) {
      EXPECT_EQ(ended, Keys{});
      EXPECT_EQ(b.orders.at(Value("1_7_3")).as_map().at(Value("OrderStatus")), Value(row.answer_status));
      EXPECT_EQ(b.order_shelf.day_of("1_7_3"), "");
    } else {
      EXPECT_EQ(ended, std::string(row.shelf_status) == "5" ? Keys{"1_7_3"} : Keys{});
      const Record& kept = b.order_shelf.records_of("20261214")->at(Value("1_7_3")).as_map();
      EXPECT_EQ(kept.at(Value("OrderStatus")), Value(row.shelf_status));
      EXPECT_EQ(kept.at(Value("TradingDay")), Value("20261214"));
    }
    // Settled once: a later answer settles nothing again.
    EXPECT_FALSE(bk::settle_unanswered(b.day_books(), &ended));
  }
}

// An order the day's end finished stays finished on its shelf when a front replaying that day
// reports it working again; a report further on is merged.
TEST(TradingDayRecords, AnOrderEndedByTheDaysEndDoesNotGoBackOnItsShelf) {
  Books b;
  bk::begin_day(b.day_books(), "20261214");
  b.add_order("1_7_2", with_status(order("2", "100002", "20261214"), "3"));
  bk::begin_day(b.day_books(), "20261215");
  auto behind = [](const Record& kept, const Record& report) {
    return kept.at(Value("OrderStatus")) == Value("5") && report.at(Value("OrderStatus")) != Value("5");
  };
  EXPECT_TRUE(bk::shelve_order(b.order_shelf, "1_7_2", with_status(order("2", "100002", "20261214"), "3"), nullptr,
                               +behind));
  const Record& kept = b.order_shelf.records_of("20261214")->at(Value("1_7_2")).as_map();
  EXPECT_EQ(kept.at(Value("OrderStatus")), Value("5"));
  Record cancelled = with_status(order("2", "100002", "20261214"), "5", "已撤单");
  EXPECT_TRUE(bk::shelve_order(b.order_shelf, "1_7_2", cancelled, nullptr, +behind));
  EXPECT_EQ(b.order_shelf.records_of("20261214")->at(Value("1_7_2")).as_map().at(Value("StatusMsg")), Value("已撤单"));
}

// An order return of an earlier day is kept on its shelf, merged under its key as the book merges.
TEST(TradingDayRecords, AnEarlierDaysOrderIsMergedOnItsShelf) {
  Books b;
  bk::begin_day(b.day_books(), "20261215");
  Record working = order("1", "100001", "20261214");
  working.set(Value("OrderStatus"), Value("3"));
  EXPECT_TRUE(bk::shelve_order(b.order_shelf, "1_7_1", working));
  EXPECT_TRUE(bk::shelve_order(b.order_shelf, "1_7_1", order("1", "100001", "20261214")));
  EXPECT_FALSE(bk::shelve_order(b.order_shelf, "1_7_2", order("2", "100001", "20261215")));
  const Record& kept = *b.order_shelf.records_of("20261214");
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.at(Value("1_7_1")).as_map().at(Value("OrderStatus")), Value("0"));
  EXPECT_TRUE(b.orders.empty());
}

// A record already on its day's shelf (a front replaying that day) says so, for the one log line.
TEST(TradingDayRecords, ARecordAlreadyOnItsShelfIsNotFirst) {
  Books b;
  bk::begin_day(b.day_books(), "20261215");
  bool first = false;
  EXPECT_TRUE(bk::shelve_order(b.order_shelf, "1_7_1", order("1", "100001", "20261214"), &first));
  EXPECT_TRUE(first);
  EXPECT_TRUE(bk::shelve_order(b.order_shelf, "1_7_1", order("1", "100001", "20261214"), &first));
  EXPECT_FALSE(first);
  const std::string key = "DCE_100001_100001";
  EXPECT_TRUE(bk::shelve_trade(b.day_books(), key, trade("100001", "100001", "20261214"), &first));
  EXPECT_TRUE(first);
  EXPECT_TRUE(bk::shelve_trade(b.day_books(), key, trade("100001", "100001", "20261214"), &first));
  EXPECT_FALSE(first);
}
