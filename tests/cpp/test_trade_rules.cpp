// The trade rules: trade ids, the trade type, and the trade frame sorted by date and time.
#include <gtest/gtest.h>

#include "trader/orders/order_rules.hpp"
#include "trader/trades/trade_rules.hpp"

#include "book_rules_support.hpp"

using namespace booktest;

TEST_F(Books, TradeIdsAndTradeType) {
  EXPECT_EQ(bk::trade_id_of(rec({{"ExchangeID", Value("SHFE")}, {"OrderSysID", Value("    123")},
                                 {"TradeID", Value("   9")}})),
            "SHFE_    123_   9");
  Record t = rec({{"TradeType", Value(std::string(1, '\0'))}});
  bk::normalise_trade_type(t);
  EXPECT_EQ(t.at(Value("TradeType")), Value("0"));
  Record hash = rec({{"TradeType", Value("#")}});
  bk::normalise_trade_type(hash);
  EXPECT_EQ(hash.at(Value("TradeType")), Value("#"));
}

TEST_F(Books, TradeFramesSortByDateTime) {
  Record trades;
  for (const Record& t : {trade("1", "a", "x", 1, 1, "20240302", "09:00:00"), trade("1", "b", "x", 1, 1, "20240301", "21:00:00"),
                          trade("1", "c", "x", 1, 1, "20240301", "09:00:01"), trade("1", "d", "x", 1, 1, "20240301", "21:00:00")})
    bk::store_or_merge(trades, bk::trade_id_of(t), t);
  Table t = bk::trades_frame(trades);
  std::string ids;
  for (size_t i = 0; i < t.height(); ++i) ids += t.column("TradeID").str_at(i);
  EXPECT_EQ(ids, "cbda");  // stable for equal date-times
  // The snapshot writer's variant keeps one row per InstrumentID, Direction, TradeID.
  Record dup = trades;
  Record again = trade("9", "a", "x", 5, 1, "20240301", "08:00:00");
  bk::store_or_merge(dup, bk::trade_id_of(again), again);
  Table u = bk::trades_frame(dup, true);
  EXPECT_EQ(u.height(), 4u);
  EXPECT_EQ(u.column("TradeID").str_at(0), "a");
  EXPECT_EQ(u.column("OrderSysID").str_at(0), "9");
  Table orders = bk::orders_frame(Record());
  EXPECT_TRUE(orders.is_empty());
}

// A stamp that does not read as "%Y%m%d %H:%M:%S" sorts as null (first, as polars puts nulls)
// and is reported by its key; it never throws, since one odd trade must not end the dispatcher.
TEST_F(Books, OddTradeStampsSortAsNull) {
  struct Case {
    const char* date;
    const char* time;
    bool odd;
  };
  const Case cases[] = {
      {"20240301", "09:31:05", false},
      {"20240301", "9:31:05", true},    // one digit of hour: the front's odd form
      {"2024-03-01", "09:00:00", true},
      {"20240230", "09:00:00", true},   // no such day
      {"20240301", "24:00:00", true},
      {"20240301", "", true},           // empty text: short, nothing to read
      {"20240301", "09:3a:05", true},
      {"20240229", "23:59:59", false},  // leap day
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.date) + " " + c.time);
    EXPECT_EQ(bk::datetime_seconds(Value(c.date), Value(c.time)).has_value(), !c.odd);
    Record trades;
    Record good = trade("1", "g", "x", 1, 1, "20240101", "10:00:00");
    Record probe = trade("2", "p", "x", 1, 1, c.date, c.time);
    bk::store_or_merge(trades, bk::trade_id_of(good), good);
    bk::store_or_merge(trades, bk::trade_id_of(probe), probe);
    std::vector<std::string> odd;
    Table t = bk::trades_frame(trades, false, &odd);
    ASSERT_EQ(t.height(), 2u);
    EXPECT_EQ(t.column("TradeID").str_at(0), c.odd ? "p" : "g");
    EXPECT_EQ(odd, c.odd ? std::vector<std::string>{bk::trade_id_of(probe)} : std::vector<std::string>{});
  }
  EXPECT_FALSE(bk::datetime_seconds(Value(), Value("09:00:00")).has_value());
}

TEST_F(Books, EmptyOrderFrame) {
  Table orders = bk::orders_frame(Record());
  EXPECT_TRUE(orders.is_empty());
}

