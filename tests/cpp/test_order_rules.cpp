// The order rules: order ids, the trades of an order and its average fill price.
#include <gtest/gtest.h>

#include "trader/orders/order_rules.hpp"
#include "trader/trades/trade_rules.hpp"

#include "book_rules_support.hpp"

using namespace booktest;

TEST_F(Books, OrderIds) {
  EXPECT_EQ(bk::order_id_of(rec({{"FrontID", Value(3)}, {"SessionID", Value(-12345)}, {"OrderRef", Value("  17")}})),
            "3_-12345_  17");
}

TEST_F(Books, OrderTradeLinkAndAveragePrice) {
  Record trades;
  for (const Record& t : {trade("1", "a", "m2405", 2, 3500), trade("1", "b", "m2405", 1, 3503),
                          trade("2", "c", "m2405", 2, 3500), trade("2", "d", "m2409", 2, 3450),
                          trade("3", "e", "m2405", 1, 3500)})
    bk::store_or_merge(trades, bk::trade_id_of(t), t);
  const struct {
    Record order;
    size_t trades;
    Value price;
  } cases[] = {
      {order("1", "m2405", 3), 2, Value(3501.0)},
      {order("2", "SP m2405&m2409", 2), 2, Value(50.0)},
      {order("3", "m2405", 2), 0, Value()},  // volumes do not add up
      {order("9", "m2405", 0), 0, Value()},
  };
  for (const auto& c : cases) {
    Record o = c.order;
    o.set(Value("trade_price"), Value(1.0));  // an earlier price stays when nothing is found
    bk::link_order_trades(o, trades);
    EXPECT_EQ(o.at(Value("trades_list")).as_list().size(), c.trades);
    EXPECT_EQ(o.at(Value("trade_price")), c.price.is_none() ? Value(1.0) : c.price);
  }
  Record placeholder = order("1", "m2405", 3, "a");
  bk::link_order_trades(placeholder, trades);
  EXPECT_FALSE(placeholder.contains(Value("trades_list")));
  // The list holds copies: changing the book later does not change them.
  Record o = order("1", "m2405", 3);
  bk::link_order_trades(o, trades);
  trades.begin()->second.as_map().set(Value("Price"), Value(1.0));
  EXPECT_EQ(o.at(Value("trades_list")).as_list()[0].as_map().at(Value("Price")), Value(3500.0));
}

