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


// Only a placeholder ("a") of another session is taken as lost: the front's order answer has
// merged every order it knows, so their status is no longer "a".
TEST_F(Books, LostPlaceholdersOfEarlierSessionsFail) {
  struct Row {
    const char* key;
    const char* status;
    int front, session;
    bool fails;
  };
  const Row rows[] = {
      {"1_100_7", "a", 1, 100, true},    // earlier session, not in the answer
      {"1_200_8", "a", 1, 200, false},   // this session: its answer may still come
      {"1_100_9", "0", 1, 100, false},   // the front answered it
      {"2_200_3", "a", 2, 200, true},    // same session number under another front
      {"1_100_5", "5", 1, 100, false},   // already failed
  };
  Record orders;
  for (const Row& r : rows)
    orders.set(Value(r.key), Value(rec({{"OrderStatus", Value(r.status)}, {"FrontID", Value(r.front)},
                                        {"SessionID", Value(r.session)}, {"StatusMsg", Value("roruz报单已报送")}})));
  bk::OrderIndex index;
  const std::vector<Value> failed = bk::fail_lost_placeholders(orders, index, Value(1), Value(200));
  std::vector<Value> want;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    const Record& o = orders.at(Value(r.key)).as_map();
    if (r.fails) want.push_back(Value(r.key));
    EXPECT_EQ(o.at(Value("OrderStatus")), Value(r.fails ? "5" : r.status));
    EXPECT_EQ(o.at(Value("StatusMsg")), Value(r.fails ? bk::kLostOrderStatusMsg : "roruz报单已报送"));
  }
  EXPECT_EQ(failed, want);
  // The index follows: the failed ones are no longer alive.
  const bk::OrderIndex& x = bk::in_step(orders, index);
  EXPECT_EQ(x.alive.size(), 1u);  // "1_200_8"
}
