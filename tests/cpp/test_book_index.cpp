// The indexes of the order and trade books: kept in step by the store functions and rebuilt when
// a writer went round them (the leg ids they file orders under: test_combination_id.cpp).
#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <set>
#include <vector>

#include "core/literal_key.hpp"
#include "core/textforms.hpp"
#include "trader/common/book_index.hpp"

#include "order_books_fixture.hpp"

using namespace ordertest;

TEST(BookIndex, StoreKeepsEveryListInStep) {
  OrderTradeFixture f;
  f.add(OrderSpec{"1", "rb2405", "", "a", "0", "0", "", 0});
  f.add(OrderSpec{"2", "SP rb2405&rb2409", "", "a", "0", "0", "", 0});
  EXPECT_EQ(f.order_index.alive, (std::set<std::size_t>{0, 1}));
  EXPECT_EQ(bk::positions_of(f.order_index.by_leg, "rb2409"), bk::Positions{1});
  EXPECT_EQ(bk::positions_of(f.order_index.by_link, bk::link_key(f.orders.at(Value("1_7_1")).as_map())),
            (bk::PositionSet{0, 1}));

  // The exchange acknowledges order 1, then it ends: it leaves the blank link and the alive set
  // and keeps its place.
  f.add(OrderSpec{"1", "rb2405", " 9", "3", "0", "0", "", 0});
  f.add(OrderSpec{"1", "rb2405", " 9", "5", "0", "0", "", 0});
  const Record& first = f.orders.entries()[0].second.as_map();
  EXPECT_EQ(first.at(Value("OrderSysID")), Value(" 9"));
  EXPECT_EQ(bk::positions_of(f.order_index.by_link, bk::link_key(first)), bk::PositionSet{0});
  EXPECT_EQ(bk::positions_of(f.order_index.by_link, "SHFE\x1f"), bk::PositionSet{1});
  EXPECT_EQ(f.order_index.alive, (std::set<std::size_t>{1}));
  EXPECT_EQ(bk::positions_of(f.order_index.by_instrument, "rb2405"), bk::Positions{0});

  // A writer that went round the store function: the next reader rebuilds the index.
  Record extra = order_record(OrderSpec{"3", "rb2405", " 3", "1", "0", "0", "", 0});
  f.orders.set(Value("1_7_3"), Value(extra));
  const bk::OrderIndex& x = bk::in_step(f.orders, f.order_index);
  EXPECT_EQ(bk::positions_of(x.by_instrument, "rb2405"), (bk::Positions{0, 2}));
  EXPECT_EQ(x.alive, (std::set<std::size_t>{1, 2}));
  f.orders.clear();
  EXPECT_TRUE(bk::in_step(f.orders, f.order_index).by_instrument.empty());

  f.add(TradeSpec{" 1", "1", "rb2405", 1});
  f.add(TradeSpec{" 1", "2", "rb2409", 1});
  EXPECT_EQ(bk::positions_of(f.trade_index.by_instrument, "rb2409"), bk::Positions{1});
  EXPECT_EQ(bk::positions_of(f.trade_index.by_link, "SHFE\x1f 1"), (bk::PositionSet{0, 1}));
}

// Ids come without end over a day: the store functions keep them plain keys of their book
// (never interned for the life of the process), found by their text by every lookup, and a
// second store of the same id still merges into its place.
TEST(BookIndex, IdsStayPlainKeysOfTheirBook) {
  OrderTradeFixture f;
  const char* refs[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"};
  for (const char* ref : refs)  // past the size from which a record keeps an index of its keys
    f.add(OrderSpec{ref, "rb2405", "", "a", "0", "0", "", 0});
  f.add(TradeSpec{" 1", "1", "rb2405", 1});
  for (const Record* book : {&f.orders, &f.trades})
    for (const auto& [key, rec] : *book) EXPECT_EQ(key.interned(), nullptr) << fg::repr(key);
  EXPECT_TRUE(f.orders.contains(Value("1_7_12")));
  EXPECT_TRUE(f.orders.contains(fg::literal_key<"1_7_5">()));
  f.add(OrderSpec{"5", "rb2405", " 5", "3", "0", "0", "", 0});
  EXPECT_EQ(f.orders.size(), 12u);
  EXPECT_EQ(f.orders.entries()[4].second.as_map().at(Value("OrderSysID")), Value(" 5"));
  EXPECT_EQ(f.order_index.alive.size(), 12u);
}

// An order is kept all day: one booked without a key layout is stamped with its shape's, shared
// by every order of the same keys in the same order, and stays what was given (keys, order,
// values); a key written later (the trade link) is found, and another shape gets its own layout.
TEST(BookIndex, OrdersOfOneShapeShareOneKeyLayout) {
  OrderTradeFixture f;
  const Record given = order_record(OrderSpec{"1", "rb2405", " 1", "3", "0", "0", "", 0});
  ASSERT_EQ(given.layout(), nullptr);
  f.add(OrderSpec{"1", "rb2405", " 1", "3", "0", "0", "", 0});
  f.add(OrderSpec{"2", "rb2409", " 2", "3", "1", "1", "m", 1});
  Record& first = f.orders.at(Value("1_7_1")).as_map();
  const Record& second = f.orders.at(Value("1_7_2")).as_map();
  ASSERT_NE(first.layout(), nullptr);
  EXPECT_EQ(first.layout(), second.layout());
  EXPECT_EQ(first.keys(), given.keys());
  EXPECT_EQ(fg::repr(Value(first)), fg::repr(Value(given)));

  first.set(Value("trades_list"), Value(fg::List{}));
  EXPECT_EQ(first.at(Value("trades_list")), Value(fg::List{}));
  EXPECT_EQ(first.at(Value("OrderSysID")), Value(" 1"));
  f.add(OrderSpec{"1", "rb2405", " 1", "0", "0", "0", "", 1});  // merged into its place
  EXPECT_EQ(first.at(Value("OrderStatus")), Value("0"));
  EXPECT_EQ(first.keys().back(), Value("trades_list"));

  // Storing another order may move the book's entries: take the shape's layout before it.
  const auto* shape = first.layout();
  Record other = order_record(OrderSpec{"3", "rb2405", " 3", "3", "0", "0", "", 0});
  other.set(Value("extra"), Value(1));
  bk::store_order(f.orders, f.order_index, "1_7_3", other);
  const Record& third = f.orders.at(Value("1_7_3")).as_map();
  EXPECT_TRUE(third.layout() == nullptr || third.layout() != shape);
  EXPECT_EQ(fg::repr(Value(third)), fg::repr(Value(other)));
}

// Every order the exchange has not numbered waits under one link per exchange, and the day's
// rejected and unanswered orders stay there: an order numbered late leaves that list from
// anywhere in it (not by shifting the rest), the rest keep book order, and a trade without an
// exchange number still finds the first such order of its exchange in book order.
TEST(BookIndex, UnnumberedOrdersLeaveTheirExchangeLinkFromAnywhere) {
  OrderTradeFixture f;
  const int n = 2000;
  std::vector<std::string> refs;
  for (int i = 1; i <= n; ++i) refs.push_back(std::to_string(i));
  for (const std::string& ref : refs) f.add(OrderSpec{ref.c_str(), "rb2405", "", "a", "0", "0", "", 0});
  f.add(OrderSpec{"1", "rb2405", " 1", "3", "0", "0", "", 0});       // the first
  f.add(OrderSpec{"1000", "rb2405", " 1000", "3", "0", "0", "", 0});  // one in the middle
  f.add(OrderSpec{"2000", "rb2405", " 2000", "3", "0", "0", "", 0});  // the last
  bk::PositionSet expect;
  for (std::size_t pos = 1; pos < static_cast<std::size_t>(n) - 1; ++pos)
    if (pos != 999) expect.insert(pos);
  const bk::PositionSet& blank = bk::positions_of(f.order_index.by_link, "SHFE\x1f");
  EXPECT_EQ(blank, expect);
  EXPECT_EQ(bk::positions_of(f.order_index.by_link, "SHFE\x1f 1000"), bk::PositionSet{999});

  f.add(TradeSpec{"", "1", "rb2405", 1});
  const Record linked = bk::order_of_trade(f.books(), f.trades.entries()[0].first);
  EXPECT_EQ(linked.at(Value("order_id")), Value("1_7_2"));

  // An order that loses its number again comes back to the blank list in its book place.
  f.add(OrderSpec{"1000", "rb2405", "", "3", "0", "0", "", 0});
  EXPECT_EQ(bk::positions_of(f.order_index.by_link, "SHFE\x1f").count(999), 1u);
  EXPECT_EQ(f.order_index.by_link.count("SHFE\x1f 1000"), 0u);
  // The index rebuilt from the book files the same lists.
  bk::OrderIndex fresh;
  EXPECT_EQ(bk::in_step(f.orders, fresh).by_link, f.order_index.by_link);
}

// A link's positions hold one in place and more in a set: every insert and erase, across the
// change from one to two and back, keeps what a plain set of positions holds, in order, and a
// copy taken on the way stays as it was.
TEST(BookIndex, LinkPositionsHoldWhatASetHolds) {
  std::mt19937 rng(7);
  for (int run = 0; run < 200; ++run) {
    bk::PositionSet got;
    std::set<std::size_t> want;
    bk::PositionSet copy;
    std::set<std::size_t> copied;
    for (int step = 0; step < 12; ++step) {
      const std::size_t pos = rng() % 5;
      if (rng() % 3 == 0) {
        got.erase(pos);
        want.erase(pos);
      } else {
        got.insert(pos);
        want.insert(pos);
      }
      ASSERT_EQ(got.size(), want.size());
      ASSERT_EQ(got.empty(), want.empty());
      ASSERT_EQ(std::vector<std::size_t>(got.begin(), got.end()), std::vector<std::size_t>(want.begin(), want.end()));
      for (std::size_t p = 0; p < 5; ++p) ASSERT_EQ(got.count(p), want.count(p));
      if (step == 5) {
        copy = got;
        copied = want;
      }
    }
    EXPECT_EQ(std::vector<std::size_t>(copy.begin(), copy.end()), std::vector<std::size_t>(copied.begin(), copied.end()));
  }
}

// The order facts hold each field in one word and a tag: read back, every form a field may take
// is the record's own value (kind, interned or plain, a float bit for bit), a form they cannot
// hold leaves them incomplete, and every store (new or merged) notes the fields again.
TEST(BookIndex, OrderFactsReadBackWhatTheRecordHolds) {
  const Value nan = Value(std::bit_cast<double>(0x7ff8000000000123ULL));
  struct Case {
    const char* field;
    Value value;
    bool held;
  };
  const Case cases[] = {
      {"OrderStatus", fg::literal_key<"3">(), true},     {"OrderStatus", Value("5"), true},
      {"OrderStatus", Value(""), true},                 {"CombOffsetFlag", Value("12345678"), true},
      {"CombOffsetFlag", Value("123456789"), false},    {"Direction", Value(), true},
      {"Direction", Value(true), true},                 {"VolumeTraded", Value(-7), true},
      {"VolumeTraded", Value(int64_t{1} << 62), true},   {"VolumeTotalOriginal", Value(fg::Date{-3}), true},
      {"VolumeTotalOriginal", Value(fg::DateTime{-5}), true}, {"LimitPrice", Value(-0.0), true},
      {"LimitPrice", nan, true},                        {"LimitPrice", Value(List{Value(1)}), false},
  };
  const char* names[] = {"OrderStatus", "CombOffsetFlag", "Direction", "VolumeTraded", "VolumeTotalOriginal",
                         "LimitPrice"};
  auto same = [](const Value& a, const Value& b) {
    if (a.kind() != b.kind() || (a.interned() != nullptr) != (b.interned() != nullptr)) return false;
    if (a.is_float()) return std::bit_cast<uint64_t>(a.as_float()) == std::bit_cast<uint64_t>(b.as_float());
    return a == b;
  };
  OrderTradeFixture f;
  f.add(OrderSpec{"1", "rb2405", "", "a", "0", "0", "", 0});
  f.add(OrderSpec{"2", "rb2405", "", "a", "0", "0", "", 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + repr(c.value));
    // A merge of one field into the second order, as an answer of the exchange would bring.
    const std::string key = f.orders.entries()[1].first.as_str();
    Record change;
    change.set(Value(c.field), c.value);
    bk::store_order(f.orders, f.order_index, key, change);
    const bk::OrderFacts& facts = f.order_index.facts.at(1);
    ASSERT_EQ(facts.complete(), c.held);
    if (!c.held) {
      change.set(Value(c.field), Value(0));  // back to a form the facts hold, for the next case
      bk::store_order(f.orders, f.order_index, key, change);
      continue;
    }
    const Record& rec = f.orders.entries()[1].second.as_map();
    for (int n = 0; n < bk::OrderFacts::kFields; ++n)
      EXPECT_TRUE(same(facts.get(static_cast<bk::OrderFacts::Field>(n)), rec.at(Value(names[n])))) << names[n];
    // The first order's facts are its own.
    EXPECT_TRUE(same(f.order_index.facts.at(0).status(), Value("a")));
  }
  // A rebuilt index notes the facts as the store function does.
  f.orders.set(Value("1_7_9"), Value(order_record(OrderSpec{"9", "rb2405", " 9", "1", "0", "0", "", 0})));
  const bk::OrderIndex& x = bk::in_step(f.orders, f.order_index);
  ASSERT_EQ(x.facts.size(), 3u);
  EXPECT_TRUE(x.facts[2].complete());
  EXPECT_EQ(x.facts[2].status(), Value("1"));
  EXPECT_EQ(x.facts[1].price(), f.orders.entries()[1].second.as_map().at(Value("LimitPrice")));
}

// The trade facts as the order facts: each store (new or merged) notes them again, and they read
// back the record's fields; an exchange or direction of another form leaves them incomplete.
TEST(BookIndex, TradeFactsReadBackWhatTheRecordHolds) {
  struct Case {
    const char* field;
    Value value;
    bool held;
  };
  const Case cases[] = {
      {"ExchangeID", fg::literal_key<"CZCE">(), true},   {"ExchangeID", Value("DCE"), true},
      {"ExchangeID", Value("LONGERTHAN8"), false},        {"Direction", Value("1"), true},
      {"Direction", Value(1), true},                      {"Direction", Value(List{}), false},
      {"TradeID", Value("      0000012345678"), true},    {"TradeID", Value(12), true},
  };
  OrderTradeFixture f;
  f.add(TradeSpec{" 1", "1", "rb2405", 1});
  f.add(TradeSpec{" 1", "2", "rb2405", 1});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + repr(c.value));
    const std::string key = f.trades.entries()[1].first.as_str();
    Record change;
    change.set(Value(c.field), c.value);
    bk::store_trade(f.trades, f.trade_index, key, change);
    const bk::TradeFacts& facts = f.trade_index.facts.at(1);
    ASSERT_EQ(facts.complete(), c.held);
    if (!c.held) {
      change.set(Value(c.field), Value("0"));
      bk::store_trade(f.trades, f.trade_index, key, change);
      continue;
    }
    const Record& r = f.trades.entries()[1].second.as_map();
    for (const auto& [read, name] : {std::pair{facts.exchange(), "ExchangeID"}, std::pair{facts.trade_id(), "TradeID"},
                                     std::pair{facts.direction(), "Direction"}}) {
      const Value& want = r.at(Value(name));
      EXPECT_EQ(read.kind(), want.kind()) << name;
      EXPECT_EQ(read.interned() != nullptr, want.interned() != nullptr) << name;
      EXPECT_EQ(read, want) << name;
    }
    EXPECT_EQ(f.trade_index.facts.at(0).trade_id(), Value("1"));
  }
}
