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
  Record bad;
  Record b = trade("1", "z", "x", 1, 1, "2024-03-01", "09:00:00");
  bk::store_or_merge(bad, bk::trade_id_of(b), b);
  EXPECT_THROW(bk::trades_frame(bad), fg::TableError);
  Table orders = bk::orders_frame(Record());
  EXPECT_TRUE(orders.is_empty());
}

