// The order and trade lookups: filter words, book order, copies, the completeness rule, the
// order of a trade and the frame variants with their lag and unknown-word rule.
#include <gtest/gtest.h>

#include "trader/orders/order_lookups.hpp"
#include "trader/orders/order_rules.hpp"

#include "order_books_fixture.hpp"

using namespace ordertest;
using Ids = std::vector<std::string>;

namespace {

Ids refs(std::initializer_list<const char*> rs) {
  Ids out;
  for (const char* r : rs) out.push_back(std::string("1_7_") + r);
  return out;
}

}  // namespace

TEST(OrderLookups, SymbolOrderFilters) {
  OrderTradeFixture f = lookup_books();
  const Value none, empty("");
  const struct {
    Value instrument, status, offset, direction, memo;
    Ids want;
  } cases[] = {
      {empty, empty, empty, empty, empty, refs({"1", "2", "3", "4", "5", "6", "7", "8", "9"})},
      {none, none, none, none, none, refs({"1", "2", "3", "4", "5", "6", "7", "8", "9"})},
      // Exact id: neither the combination naming it nor an id containing it.
      {"rb2405", empty, empty, empty, empty, refs({"1", "2", "3", "6", "8"})},
      {"SP rb2405&rb2409", empty, empty, empty, empty, refs({"5", "7"})},
      {"rb24", empty, empty, empty, empty, {}},
      // "a" (sent, not acknowledged) is alive; "2" is finished, never alive.
      {empty, "Alive", empty, empty, empty, refs({"2", "4", "5", "8", "9"})},
      {empty, "Finished", empty, empty, empty, refs({"1", "3", "6", "7"})},
      {empty, "0", empty, empty, empty, {}},  // a raw status is no word
      {empty, empty, "Open", empty, empty, refs({"1", "5", "6", "7", "8", "9"})},
      {empty, empty, "Close", empty, empty, refs({"2", "3", "4"})},  // "1", "3" and "4" alike
      {empty, empty, "1", empty, empty, {}},
      {empty, empty, empty, "Buy", empty, refs({"1", "3", "5", "7", "8", "9"})},
      {empty, empty, empty, "Sell", empty, refs({"2", "4", "6"})},
      {empty, empty, empty, "0", empty, {}},
      {empty, empty, empty, empty, "a", refs({"1", "3", "4", "9"})},
      {empty, "Alive", "Open", empty, empty, refs({"5", "8", "9"})},
      {"rb2405", "Alive", empty, "Sell", "b", refs({"2"})},
      {Value(2405), empty, empty, empty, empty, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fg::repr(c.instrument) + " " + fg::repr(c.status) + " " + fg::repr(c.offset) + " " +
                 fg::repr(c.direction) + " " + fg::repr(c.memo));
    EXPECT_EQ(ids_of(bk::symbol_orders(f.books(), c.instrument, c.status, c.offset, c.direction, c.memo)), c.want);
  }
}

TEST(OrderLookups, SymbolTradesAndIdOrder) {
  OrderTradeFixture f = lookup_books();
  EXPECT_EQ(bk::symbol_trades(f.books(), Value("")).size(), 9u);
  EXPECT_EQ(ids_of(bk::symbol_trades(f.books(), Value("rb2409")), "trade_id"), Ids{"SHFE_ 7_72"});
  EXPECT_TRUE(bk::symbol_trades(f.books(), Value("SP rb2405&rb2409")).empty());

  const struct {
    Value instrument, order_id, memo;
    Value want;  // an order id (one record) or a list of ids
  } cases[] = {
      {"rb2409", "1_7_1", "zz", Value("1_7_1")},  // a known key wins whatever the filters say
      {"rb2405", "1_7_404", "", Value(List{})},   // an unknown non-empty id: nothing
      {"rb2405", "", "b", Value(List{Value("1_7_2"), Value("1_7_6")})},
      {"", "", "a", Value(List{Value("1_7_1"), Value("1_7_3"), Value("1_7_4"), Value("1_7_9")})},
  };
  for (const auto& c : cases) {
    Value got = bk::id_order(f.books(), c.instrument, c.order_id, c.memo);
    if (c.want.is_str()) {
      ASSERT_TRUE(got.is_map());
      EXPECT_EQ(got.as_map().at(Value("order_id")), c.want);
    } else {
      List want_ids;
      for (const Value& r : got.as_list()) want_ids.push_back(r.as_map().at(Value("order_id")));
      EXPECT_EQ(Value(want_ids), c.want);
    }
  }
}

// Copies: what a caller changes, trades_list included, never reaches the book.
TEST(OrderLookups, ResultsAreCopies) {
  OrderTradeFixture f = lookup_books();
  Record& stored = f.orders.at(Value("1_7_1")).as_map();
  bk::link_order_trades(stored, f.trades, f.trade_index);
  ASSERT_EQ(stored.at(Value("trades_list")).as_list().size(), 2u);

  List got = bk::symbol_orders(f.books(), Value("rb2405"), Value(), Value(), Value(), Value());
  Record& copy = got[0].as_map();
  copy.set(Value("OrderStatus"), Value("5"));
  copy.at(Value("trades_list")).as_list()[0].as_map().set(Value("Volume"), Value(99));
  copy.at(Value("trades_list")).as_list().clear();
  Value by_id = bk::id_order(f.books(), Value(""), Value("1_7_1"), Value(""));
  by_id.as_map().set(Value("OrderStatus"), Value("4"));
  List trades = bk::trades_of_order_id(f.books(), Value("1_7_1"));
  trades[0].as_map().set(Value("Volume"), Value(7));
  Record of_trade = bk::order_of_trade(f.books(), Value("SHFE_ 1_11"));
  of_trade.set(Value("OrderStatus"), Value("4"));

  EXPECT_EQ(stored.at(Value("OrderStatus")), Value("0"));
  EXPECT_EQ(stored.at(Value("trades_list")).as_list().size(), 2u);
  EXPECT_EQ(stored.at(Value("trades_list")).as_list()[0].as_map().at(Value("Volume")), Value(1));
  EXPECT_EQ(f.trades.at(Value("SHFE_ 1_11")).as_map().at(Value("Volume")), Value(1));
}

TEST(OrderLookups, TradesOfAnOrderOnlyOnceComplete) {
  OrderTradeFixture f = lookup_books();
  const struct {
    const char* ref;
    Ids want;
    const char* why;
  } cases[] = {
      {"1", {"SHFE_ 1_11", "SHFE_ 1_12"}, "two trades add up to VolumeTraded 2"},
      {"2", {"SHFE_ 2_21"}, "one trade, exact"},
      {"3", {}, "trades sum to more than VolumeTraded"},
      {"7", {"SHFE_ 7_71", "SHFE_ 7_72"}, "combination: legs of 2 each make twice VolumeTraded"},
      {"8", {}, "partial: 2 of 3 booked"},
      {"6", {}, "no trades, VolumeTraded 0"},
      {"404", {}, "unknown order"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(ids_of(bk::trades_of_order_id(f.books(), Value(std::string("1_7_") + c.ref)), "trade_id"), c.want);
  }
  // The same trades under an ordinary order with VolumeTraded 2 do not add up.
  f.add(OrderSpec{"7", "rb2405", " 7", "0", "0", "0", "c", 2, 2});
  EXPECT_TRUE(bk::trades_of_order_id(f.books(), Value("1_7_7")).empty());
  // The third trade completes order 8.
  f.add(TradeSpec{" 8", "83", "rb2405", 1});
  EXPECT_EQ(bk::trades_of_order_id(f.books(), Value("1_7_8")).size(), 3u);
  // A trade on another exchange with the same OrderSysID is not the order's.
  f.add(TradeSpec{" 2", "29", "rb2405", 1, "0", "DCE"});
  EXPECT_EQ(bk::trades_of_order_id(f.books(), Value("1_7_2")).size(), 1u);
}

TEST(OrderLookups, OrderOfATrade) {
  OrderTradeFixture f = lookup_books();
  EXPECT_EQ(bk::order_of_trade(f.books(), Value("SHFE_ 2_21")).at(Value("order_id")), Value("1_7_2"));
  EXPECT_TRUE(bk::order_of_trade(f.books(), Value("SHFE_ 2_404")).empty());
  // A trade booked before its order's return: empty until the order carries the OrderSysID.
  f.add(TradeSpec{" 40", "401", "rb2409", 1});
  EXPECT_TRUE(bk::order_of_trade(f.books(), Value("SHFE_ 40_401")).empty());
  Record acknowledged = f.orders.at(Value("1_7_4")).as_map();
  acknowledged.set(Value("OrderSysID"), Value(" 40"));
  bk::store_order(f.orders, f.order_index, "1_7_4", acknowledged);
  EXPECT_EQ(bk::order_of_trade(f.books(), Value("SHFE_ 40_401")).at(Value("order_id")), Value("1_7_4"));
  // Two orders share the link: the first in book order, also after the later one is replaced.
  f.add(OrderSpec{"10", "rb2409", " 40", "3", "0", "0", "", 0});
  f.add(OrderSpec{"4", "rb2409", " 40", "1", "4", "1", "a", 1});
  EXPECT_EQ(bk::order_of_trade(f.books(), Value("SHFE_ 40_401")).at(Value("order_id")), Value("1_7_4"));
  EXPECT_TRUE(bk::order_of_trade(OrderTradeFixture{}.books(), Value("x")).empty());
}

TEST(OrderLookups, FrameVariantsLagAndTakeUnknownWordsAsNoFilter) {
  OrderTradeFixture f = lookup_books();
  const Table orders = bk::orders_frame(f.orders);
  const Table trades = bk::trades_frame(f.trades);
  // Booked after the frames were built: absent from them.
  f.add(OrderSpec{"11", "rb2405", " 11", "1", "0", "0", "", 0});
  f.add(TradeSpec{" 11", "111", "rb2405", 1});

  EXPECT_EQ(ids_of(bk::symbol_order_rows(orders, Value("rb2405"), Value(""), Value(""))),
            refs({"1", "2", "3", "6", "8"}));
  EXPECT_EQ(ids_of(bk::symbol_order_rows(orders, Value(""), Value("Alive"), Value("Close"))), refs({"2", "4"}));
  // An unknown word filters nothing (the dict variant returns nothing).
  EXPECT_EQ(bk::symbol_order_rows(orders, Value(""), Value("0"), Value("1")).size(), 9u);
  EXPECT_EQ(bk::symbol_trade_rows(trades, Value("rb2405")).size(), 8u);
  EXPECT_EQ(bk::symbol_trade_rows(trades, Value("")).size(), 9u);
  EXPECT_EQ(ids_of(bk::trade_rows_of_order(orders, f.orders, trades, Value("1_7_7")), "trade_id"),
            (Ids{"SHFE_ 7_71", "SHFE_ 7_72"}));
  EXPECT_TRUE(bk::trade_rows_of_order(orders, f.orders, trades, Value("1_7_11")).empty());
  EXPECT_TRUE(bk::trade_rows_of_order(orders, f.orders, trades, Value("1_7_3")).empty());
  EXPECT_TRUE(bk::symbol_order_rows(Table(), Value(""), Value(""), Value("")).empty());
  EXPECT_TRUE(bk::trade_rows_of_order(Table(), f.orders, trades, Value("1_7_1")).empty());
}
