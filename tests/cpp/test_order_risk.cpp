// Order-risk statistics: the zero record, selection (own orders, combination legs, the option
// pool), cancels, filled orders and otr by exchange, self-trades in and outside CZCE, repeats, and
// the frame variant's differences row by row.
#include <gtest/gtest.h>

#include "trader/orders/order_risk.hpp"
#include "trader/orders/order_rules.hpp"

#include "order_books_fixture.hpp"

using namespace ordertest;

namespace {

Record instruments_on(const char* exchange) {
  Record book;
  auto add = [&](const char* id, const char* options_type, const char* underlying, const char* ex) {
    Record r = instrument(id, "x", options_type);
    r.set(Value("UnderlyingInstrID"), Value(underlying));
    r.set(Value("ExchangeID"), Value(ex));
    book.set(Value(id), Value(r));
  };
  add("rb2405", "0", "", exchange);
  add("rb2409", "0", "", exchange);
  add("p2705", "0", "", exchange);
  add("pp2705", "0", "", exchange);
  add("m2405-C-3500", "1", "m2405", "DCE");
  add("m2405-P-3400", "2", "m2405", "DCE");
  add("m2409-C-3500", "1", "m2409", "DCE");
  add("m2405", "0", "", "DCE");
  return book;
}

// n orders on an instrument: status, VolumeTraded, offset.
void add_orders(OrderTradeFixture& f, int& ref, const char* instrument, int n, const char* status, int traded,
                const char* offset = "0", const char* exchange = "SHFE") {
  static std::vector<std::string> refs;  // OrderSpec holds pointers
  for (int k = 0; k < n; ++k) {
    refs.push_back(std::to_string(++ref));
    std::string sys = " " + refs.back();
    refs.push_back(sys);
    f.add(OrderSpec{refs[refs.size() - 2].c_str(), instrument, refs.back().c_str(), status, offset, "0", "",
                    traded, 1, 3500.0 + ref, exchange, 1});
  }
}

Value stat(const Record& r, const char* key) { return r.at(Value(key)); }

}  // namespace

TEST(OrderRisk, EmptyOrderBookGivesTheZeroRecord) {
  OrderTradeFixture f;
  f.add(TradeSpec{" 1", "1", "rb2405", 1});
  for (const Value& id : {Value(""), Value("nope"), Value("rb2405")}) {
    Record r = bk::order_risk(f.books(), Record{}, id);
    EXPECT_EQ(fg::repr(Value(r)),
              "{'cancel_count': 0, 'open_volume': 0, 'order_count': 0, 'self_trade_count': 0, 'order_exe': 0, "
              "'otr': 0, 'repeat': 0}");
  }
  int ref = 0;
  add_orders(f, ref, "rb2405", 1, "3", 0);
  EXPECT_THROW(bk::order_risk(f.books(), instruments_on("SHFE"), Value("nope")), fg::KeyError);
  EXPECT_THROW(bk::order_risk(f.books(), instruments_on("SHFE"), Value("")), fg::KeyError);
}

TEST(OrderRisk, OtrByFilledOrdersAndByExchange) {
  {  // Ten orders: three cancelled untraded, four all traded, three queueing untraded.
    OrderTradeFixture f;
    int ref = 0;
    add_orders(f, ref, "rb2405", 3, "5", 0);
    add_orders(f, ref, "rb2405", 4, "0", 1);
    add_orders(f, ref, "rb2405", 3, "3", 0);
    Record r = bk::order_risk(f.books(), instruments_on("SHFE"), Value("rb2405"));
    EXPECT_EQ(stat(r, "cancel_count"), Value(3));
    EXPECT_EQ(stat(r, "order_count"), Value(10));
    EXPECT_EQ(stat(r, "order_exe"), Value(13));
    EXPECT_EQ(fg::repr(stat(r, "otr")), "2.25");
    EXPECT_EQ(stat(r, "open_volume"), Value(4));
  }
  // Five orders, two cancelled, nothing filled; a queueing part-fill is not a filled order.
  const struct {
    const char* exchange;
    const char* otr;
  } cases[] = {{"SHFE", "6.0"}, {"INE", "6.0"}, {"DCE", "3"}, {"CZCE", "3"}, {"GFEX", "3"}, {"CFFEX", "1"},
               {"SSE", "None"}};
  for (const auto& c : cases) {
    OrderTradeFixture f;
    int ref = 0;
    add_orders(f, ref, "rb2405", 2, "5", 0);
    add_orders(f, ref, "rb2405", 2, "3", 0);
    add_orders(f, ref, "rb2405", 1, "1", 1);
    Record r = bk::order_risk(f.books(), instruments_on(c.exchange), Value("rb2405"));
    EXPECT_EQ(stat(r, "order_exe"), Value(7)) << c.exchange;
    EXPECT_EQ(fg::repr(stat(r, "otr")), c.otr) << c.exchange;
  }
}

TEST(OrderRisk, Selection) {
  OrderTradeFixture f;
  int ref = 0;
  add_orders(f, ref, "rb2405", 1, "0", 1);
  add_orders(f, ref, "SP rb2405&rb2409", 1, "0", 1);
  add_orders(f, ref, "rb2409", 1, "5", 0);
  add_orders(f, ref, "pp2705", 2, "3", 0);
  add_orders(f, ref, "m2405-C-3500", 1, "0", 1, "0", "DCE");
  add_orders(f, ref, "m2405-P-3400", 1, "5", 0, "1", "DCE");
  add_orders(f, ref, "m2409-C-3500", 1, "0", 1, "0", "DCE");
  add_orders(f, ref, "m2405-X-0000", 1, "0", 1, "0", "DCE");  // no instrument record: not counted
  f.add(TradeSpec{" 1", "1", "rb2405", 1});
  f.add(TradeSpec{" 2", "2", "SP rb2405&rb2409", 1});  // booked under the combination's code
  f.add(TradeSpec{" 7", "7", "m2405-C-3500", 1, "0", "DCE"});
  f.add(TradeSpec{" 9", "9", "m2409-C-3500", 1, "0", "DCE"});
  f.add(TradeSpec{" 8", "7", "m2405-P-3400", 1, "1", "DCE"});  // same TradeID and exchange: a self-trade
  const Record ins = instruments_on("SHFE");
  const struct {
    const char* id;
    int orders, cancels, self_trades;
  } cases[] = {
      {"rb2405", 2, 0, 0},        // its own order and the combination naming it
      {"rb2409", 2, 1, 0},
      {"p2705", 0, 0, 0},         // "pp2705" does not count
      {"m2405-P-3400", 2, 1, 1},  // calls and puts of one underlying pooled
      {"m2409-C-3500", 1, 0, 0},
  };
  for (const auto& c : cases) {
    Record r = bk::order_risk(f.books(), ins, Value(c.id));
    EXPECT_EQ(stat(r, "order_count"), Value(c.orders)) << c.id;
    EXPECT_EQ(stat(r, "cancel_count"), Value(c.cancels)) << c.id;
    EXPECT_EQ(stat(r, "self_trade_count"), Value(c.self_trades)) << c.id;
  }
  // No selected order: zeros and otr 0, self-trades still from the trades.
  f.add(TradeSpec{" 3", "5", "p2705", 1});
  f.add(TradeSpec{" 4", "5", "p2705", 1, "1"});
  Record r = bk::order_risk(f.books(), ins, Value("p2705"));
  EXPECT_EQ(fg::repr(Value(r)),
            "{'cancel_count': 0, 'open_volume': 0, 'order_count': 0, 'self_trade_count': 1, 'order_exe': 0, "
            "'otr': 0, 'repeat': 0, 'repeat_open': 0, 'repeat_close': 0}");
}

TEST(OrderRisk, SelfTrades) {
  using Trades = std::vector<TradeSpec>;
  const struct {
    Trades trades;
    int dict, frames;
    const char* why;
  } cases[] = {
      {{{" 1", "7", "rb2405", 1, "0"}, {" 2", "7", "rb2405", 1, "1"}}, 1, 1, "two with one TradeID"},
      {{{" 1", "7", "rb2405", 1, "0"}, {" 2", "7", "rb2405", 1, "1"}, {" 3", "7", "rb2405", 1, "1"}}, 2, 2, "three"},
      {{{" 1", "7", "rb2405", 1, "0"}, {" 2", "7", "rb2405", 1, "1", "INE"}}, 0, 1,
       "the frames group by TradeID alone"},
      {{{" 1", "101", "rb2405", 1, "0", "CZCE"}, {" 2", "102", "rb2405", 1, "1", "CZCE"},
        {" 3", "104", "rb2405", 1, "0", "CZCE"}, {" 4", "103", "rb2405", 1, "1", "CZCE"}},
       2, 2, "CZCE in book order: 101-102 and 104-103; sorted: 101-102 and 103-104"},
      {{{" 1", "101", "rb2405", 1, "0", "CZCE"}, {" 2", "103", "rb2405", 1, "1", "CZCE"},
        {" 3", "102", "rb2405", 1, "1", "CZCE"}},
       0, 1, "CZCE unsorted gives 0, sorted 1"},
      {{{" 1", "  101", "rb2405", 1, "0", "CZCE"}, {" 2", "102  ", "rb2405", 1, "1", "CZCE"}}, 1, 1, "blanks"},
      {{{" 1", "101", "rb2405", 1, "0", "CZCE"}, {" 2", "102", "rb2405", 1, "0", "CZCE"}}, 0, 0,
       "same direction"},
      {{{" 1", "18446744073709551616", "rb2405", 1, "0", "CZCE"},
        {" 2", "18446744073709551617", "rb2405", 1, "1", "CZCE"}},
       1, 0, "beyond 64 bits: exact in the dict variant"},
      {{{" 1", "A1", "rb2405", 1, "0", "CZCE"}, {" 2", "A2", "rb2405", 1, "1", "CZCE"}}, 0, 0, "not decimals"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    OrderTradeFixture f;
    int ref = 0;
    add_orders(f, ref, "rb2405", 1, "0", 1);
    for (const TradeSpec& t : c.trades) f.add(t);
    EXPECT_EQ(stat(bk::order_risk(f.books(), instruments_on("CZCE"), Value("rb2405")), "self_trade_count"),
              Value(c.dict));
    const Table orders = bk::orders_frame(f.orders), trades = bk::trades_frame(f.trades);
    EXPECT_EQ(stat(bk::order_risk_from_frames(orders, trades, Value("rb2405")), "self_trade_count"),
              Value(c.frames));
  }
}

TEST(OrderRisk, Repeats) {
  OrderTradeFixture f;
  for (const OrderSpec& s : std::initializer_list<OrderSpec>{
           {"1", "rb2405", " 1", "5", "0", "0", "", 0, 1, 3500.0},
           {"2", "rb2405", " 2", "4", "0", "0", "", 0, 1, 3500.0},
           {"3", "rb2405", " 3", "3", "0", "0", "", 0, 1, 3500.0},
           {"4", "rb2405", " 4", "3", "0", "0", "", 0, 1, 3501.0},
           {"5", "rb2405", " 5", "3", "1", "1", "", 0, 1, 3500.0},
           {"6", "rb2405", " 6", "3", "3", "1", "", 0, 1, 3500.0},
       })
    f.add(s);
  Record r = bk::order_risk(f.books(), instruments_on("SHFE"), Value("rb2405"));
  EXPECT_EQ(stat(r, "repeat_open"), Value(2));
  EXPECT_EQ(stat(r, "repeat_close"), Value(0));
  EXPECT_EQ(stat(r, "repeat"), Value(2));
}

// The frame variant, row by row of its differences.
TEST(OrderRisk, FromFramesDifferences) {
  OrderTradeFixture f;
  for (const OrderSpec& s : std::initializer_list<OrderSpec>{
           // ref, instrument, sys, status, offset, dir, memo, traded, original, price, exchange, total
           {"1", "rb2405", " 1", "2", "0", "0", "", 1, 2, 3500.0, "SHFE", 1},  // "2": no cancel here
           {"2", "rb2405", " 2", "5", "0", "0", "", 0, 1, 3500.0, "SHFE", 1},
           {"3", "rb2405", " 3", "0", "1", "1", "", 1, 1, 3500.0, "SHFE", 0},  // total 0: no cancel
           {"4", "rb2405", " 4", "1", "0", "0", "", 1, 2, 3500.0, "SHFE", 1},  // filled though queueing
           {"5", "SP rb2405&rb2409", " 5", "5", "0", "0", "", 0, 1, 3500.0, "SHFE", 1},  // equality only
       })
    f.add(s);
  const Table orders = bk::orders_frame(f.orders);
  Record r = bk::order_risk_from_frames(orders, Table(), Value("rb2405"));
  EXPECT_EQ(fg::repr(Value(r)),
            "{'cancel_count': 1, 'open_volume': 2, 'order_count': 4, 'self_trade_count': 0, 'order_exe': 5, "
            "'otr': 0.6666666666666667, 'repeat': 1}");
  EXPECT_EQ(fg::repr(Value(bk::order_risk_from_frames(orders, Table(), Value("rb2409")))),
            "{'cancel_count': 0, 'open_volume': 0, 'order_count': 0, 'self_trade_count': 0, 'order_exe': 0, "
            "'otr': 0, 'repeat': 0}");
  EXPECT_EQ(bk::order_risk_from_frames(Table(), Table(), Value("x")), bk::zero_order_risk());

  // otr without filled orders: SHFE/INE 1; a code holding "T" 1 whatever the exchange; the other
  // four exchanges 3; otherwise None.
  const struct {
    const char* id;
    const char* exchange;
    const char* otr;
  } cases[] = {{"rb2405", "INE", "1"}, {"T2406", "SSE", "1"}, {"m2405", "DCE", "3"},
               {"IF2405", "CFFEX", "3"}, {"x2405", "SSE", "None"}};
  for (const auto& c : cases) {
    OrderTradeFixture g;
    g.add(OrderSpec{"1", c.id, " 1", "5", "0", "0", "", 0, 1, 3500.0, c.exchange, 1});
    EXPECT_EQ(fg::repr(stat(bk::order_risk_from_frames(bk::orders_frame(g.orders), Table(), Value(c.id)), "otr")),
              c.otr)
        << c.id;
  }
}

// The figures kept from one reading to the next follow every store: new orders, a status moving
// on, a fill, an order of another instrument, a combination naming the instrument, an order
// moved back and forth more often than the memo keeps stores for (it then takes the book whole).
// Each step is read with the memo and by the walk; both give the hand-worked figures.
TEST(OrderRisk, MemoFollowsTheBookStoreByStore) {
  OrderTradeFixture f;
  bk::OrderRiskMemo memo;
  const Record ins = instruments_on("SHFE");
  auto order = [](const char* ref, const char* instrument, const char* status, const char* offset, int traded) {
    return OrderSpec{ref, instrument, " 9", status, offset, "0", "", traded, 1, 3500.0};
  };
  const char* kHead = "{'cancel_count': ";
  const struct {
    const char* what;
    std::vector<OrderSpec> stores;
    const char* expected;  // from the cancel count on
  } steps[] = {
      {"one queueing order", {order("1", "rb2405", "3", "0", 0)},
       "0, 'open_volume': 0, 'order_count': 1, 'self_trade_count': 0, 'order_exe': 1, 'otr': 0.0, 'repeat': 0, "
       "'repeat_open': 0, 'repeat_close': 0}"},
      {"a second alike: one repeat", {order("2", "rb2405", "3", "0", 0)},
       "0, 'open_volume': 0, 'order_count': 2, 'self_trade_count': 0, 'order_exe': 2, 'otr': 1.0, 'repeat': 1, "
       "'repeat_open': 1, 'repeat_close': 0}"},
      {"the first cancelled", {order("1", "rb2405", "5", "0", 0)},
       "1, 'open_volume': 0, 'order_count': 2, 'self_trade_count': 0, 'order_exe': 3, 'otr': 2.0, 'repeat': 1, "
       "'repeat_open': 1, 'repeat_close': 0}"},
      {"the second filled", {order("2", "rb2405", "0", "0", 1)},
       "1, 'open_volume': 1, 'order_count': 2, 'self_trade_count': 0, 'order_exe': 3, 'otr': 2.0, 'repeat': 1, "
       "'repeat_open': 1, 'repeat_close': 0}"},
      {"another instrument's order changes nothing", {order("3", "rb2409", "3", "0", 0)},
       "1, 'open_volume': 1, 'order_count': 2, 'self_trade_count': 0, 'order_exe': 3, 'otr': 2.0, 'repeat': 1, "
       "'repeat_open': 1, 'repeat_close': 0}"},
      {"a closing combination naming it", {order("4", "SP rb2405&rb2409", "3", "1", 0)},
       "1, 'open_volume': 1, 'order_count': 3, 'self_trade_count': 0, 'order_exe': 4, 'otr': 3.0, 'repeat': 1, "
       "'repeat_open': 1, 'repeat_close': 0}"},
      {"two stores between readings: a queueing order, then cancelled",
       {order("5", "rb2405", "3", "1", 0), order("5", "rb2405", "5", "1", 0)},
       "2, 'open_volume': 1, 'order_count': 4, 'self_trade_count': 0, 'order_exe': 6, 'otr': 5.0, 'repeat': 2, "
       "'repeat_open': 1, 'repeat_close': 1}"},
  };
  for (const auto& s : steps) {
    for (const OrderSpec& o : s.stores) f.add(o);
    EXPECT_EQ(fg::repr(Value(bk::order_risk(f.books(), ins, Value("rb2405"), &memo))), kHead + std::string(s.expected))
        << s.what;
    EXPECT_EQ(fg::repr(Value(bk::order_risk(f.books(), ins, Value("rb2405")))), kHead + std::string(s.expected))
        << s.what;
  }
  // The first order cancelled and back to queueing, 1,500 times over: more stores than the
  // memo keeps, read once at the end.
  for (int k = 0; k < 1500; ++k) {
    f.add(order("1", "rb2405", "3", "0", 0));
    f.add(order("1", "rb2405", k % 2 ? "3" : "5", "0", 0));
  }
  const char* last = "1, 'open_volume': 1, 'order_count': 4, 'self_trade_count': 0, 'order_exe': 5, 'otr': 4.0, "
                     "'repeat': 2, 'repeat_open': 1, 'repeat_close': 1}";
  EXPECT_EQ(fg::repr(Value(bk::order_risk(f.books(), ins, Value("rb2405"), &memo))), kHead + std::string(last));
  f.add(order("1", "rb2405", "5", "0", 0));
  EXPECT_EQ(fg::repr(Value(bk::order_risk(f.books(), ins, Value("rb2405"), &memo))),
            kHead + std::string("2, 'open_volume': 1, 'order_count': 4, 'self_trade_count': 0, 'order_exe': 6, "
                                "'otr': 5.0, 'repeat': 2, 'repeat_open': 1, 'repeat_close': 1}"));
}

// An order whose traded volume is no integer is not kept by adding and taking back: the memo
// counts that instrument by the walk while the order is there, and by itself again once it is
// plain.
TEST(OrderRisk, MemoWalksAnInstrumentWithAVolumeThatIsNoInteger) {
  OrderTradeFixture f;
  bk::OrderRiskMemo memo;
  const Record ins = instruments_on("SHFE");
  f.add(OrderSpec{"1", "rb2405", " 1", "0", "0", "0", "", 1});
  Record odd = order_record(OrderSpec{"2", "rb2405", " 2", "0", "0", "0", "", 0});
  odd.set(Value("VolumeTraded"), Value(0.5));
  bk::store_order(f.orders, f.order_index, "1_7_2", std::move(odd));
  Record r = bk::order_risk(f.books(), ins, Value("rb2405"), &memo);
  EXPECT_EQ(fg::repr(stat(r, "open_volume")), "1.5");
  EXPECT_EQ(stat(r, "otr"), Value(0.0));  // 2 orders, 2 filled: 2 / 2 - 1
  f.add(OrderSpec{"2", "rb2405", " 2", "0", "0", "0", "", 2});
  r = bk::order_risk(f.books(), ins, Value("rb2405"), &memo);
  EXPECT_EQ(fg::repr(stat(r, "open_volume")), "3");
}
