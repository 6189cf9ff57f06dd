// A trading day's records: the books' day, its moves, and the shelf of the earlier days, moment
// by moment (the trader kept running across a day change: test_trading_day_records.py).
#include <gtest/gtest.h>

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

// The day moves at a login: day 1's orders and trades leave the books, under their keys; the
// order sent and not answered yet (no TradingDay) stays; the links of day 1 are no longer found.
TEST(TradingDayRecords, ALaterDaySetsTheEarlierDaysRecordsAside) {
  Books b;
  EXPECT_FALSE(bk::begin_day(b.day_books(), "20261214"));  // the first login: nothing to move
  b.add_order("1_7_1", order("1", "100001", "20261214"));
  b.add_order("1_7_2", order("2", "100002", "20261214"));
  b.add_order("1_7_3", order("3", "", ""));
  b.add_trade("DCE_100002_100001", trade("100002", "100001", "20261214"));
  EXPECT_EQ(b.order_shelf.take_changed(), Keys{});

  EXPECT_TRUE(bk::begin_day(b.day_books(), "20261215"));
  EXPECT_EQ(b.keys(b.orders), (Keys{"1_7_3"}));
  EXPECT_EQ(b.keys(b.trades), Keys{});
  EXPECT_TRUE(bk::positions_of(bk::in_step(b.orders, b.order_index).by_link, "DCE\x1f" "100002").empty());
  EXPECT_TRUE(bk::positions_of(bk::in_step(b.trades, b.trade_index).by_link, "DCE\x1f" "100002").empty());
  ASSERT_NE(b.order_shelf.records_of("20261214"), nullptr);
  EXPECT_EQ(b.keys(*b.order_shelf.records_of("20261214")), (Keys{"1_7_1", "1_7_2"}));
  EXPECT_EQ(b.keys(*b.trade_shelf.records_of("20261214")), (Keys{"DCE_100002_100001"}));
  EXPECT_EQ(b.order_shelf.take_changed(), (Keys{"20261214"}));
  EXPECT_EQ(b.order_shelf.take_changed(), Keys{});  // taken
  EXPECT_EQ(b.trade_shelf.take_changed(), (Keys{"20261214"}));

  // The same day again (a reconnection) and an earlier one move nothing.
  EXPECT_FALSE(bk::begin_day(b.day_books(), "20261215"));
  EXPECT_FALSE(bk::begin_day(b.day_books(), "20261214"));
  EXPECT_EQ(b.trade_shelf.day(), "20261215");
}

// A trade coming in, by its day against the books' day 20261215. Tricky rows: the earlier day's
// fill under today's key is shelved, not a replay of today's; a later day's fill moves the books
// first, so today's records become the earlier day's.
TEST(TradingDayRecords, ATradeComingInKeepsToItsDay) {
  struct Row {
    const char* moment;
    Record trade;
    bool shelved;
    Keys books_after;       // the trade book's keys once the caller stored what was not shelved
    const char* day_after;  // the books' day
  };
  const std::string key = "DCE_100001_100001";
  const std::vector<Row> rows = {
      {"today's fill", trade("100001", "100001", "20261215", 2), false, {key}, "20261215"},
      {"an earlier day's fill under today's key", trade("100001", "100001", "20261214", 1), true, {key}, "20261215"},
      {"a fill without a day", trade("100001", "100001", ""), false, {key}, "20261215"},
      {"a later day's fill", trade("100001", "100001", "20261216", 3), false, {key}, "20261216"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.moment);
    Books b;
    bk::begin_day(b.day_books(), "20261215");
    b.add_trade(key, trade("100001", "100001", "20261215", 2));
    const bool shelved = bk::shelve_trade(b.day_books(), key, row.trade);
    EXPECT_EQ(shelved, row.shelved);
    if (!shelved) b.add_trade(key, row.trade);
    EXPECT_EQ(b.keys(b.trades), row.books_after);
    EXPECT_EQ(b.trade_shelf.day(), row.day_after);
    EXPECT_EQ(b.order_shelf.day(), row.day_after);
  }
  // The later day's fill: today's trade went on the shelf of its day first, the new one alone in
  // the book.
  Books b;
  bk::begin_day(b.day_books(), "20261215");
  b.add_trade(key, trade("100001", "100001", "20261215", 2));
  EXPECT_FALSE(bk::shelve_trade(b.day_books(), key, trade("100001", "100001", "20261216", 3)));
  ASSERT_NE(b.trade_shelf.records_of("20261215"), nullptr);
  EXPECT_EQ(b.trade_shelf.records_of("20261215")->at(Value(key)).as_map().at(Value("Volume")), Value(2));
  EXPECT_TRUE(b.trades.empty());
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
