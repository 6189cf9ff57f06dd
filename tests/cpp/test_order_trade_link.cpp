// An order's fill list and average fill price as the trade thread refreshes them, with the
// worked figures of a plain and a combination order.
#include <gtest/gtest.h>

#include "trade_books_fixture.hpp"
#include "trader/accounting/account_rules.hpp"
#include "trader/common/books.hpp"
#include "trader/common/instruments.hpp"
#include "trader/orders/order_rules.hpp"
#include "trader/positions/position_rules.hpp"
#include "trader/trades/trade_rules.hpp"

using namespace fgtest;
namespace bk = fg::books;

namespace {

Record fill(const char* trade_id, const char* instrument, int volume, double price) {
  return rec({{"ExchangeID", Value("SHFE")}, {"OrderSysID", Value("  5")}, {"TradeID", Value(trade_id)},
              {"InstrumentID", Value(instrument)}, {"Volume", Value(volume)}, {"Price", Value(price)}});
}

Record order(const char* instrument, int traded) {
  return rec({{"ExchangeID", Value("SHFE")}, {"OrderSysID", Value("  5")}, {"InstrumentID", Value(instrument)},
              {"VolumeTraded", Value(traded)}, {"OrderStatus", Value("0")}});
}

void book(Record& trades, const Record& t) { trades.set(Value(bk::trade_id_of(t)), Value(t)); }

}  // namespace

TEST(OrderTradeLink, AveragePriceOnceEveryFillIsBooked) {
  Record trades;
  Record o = order("rb2405", 3);
  // Only the first fill booked: no list yet, no price.
  book(trades, fill("1", "rb2405", 1, 3500.0));
  bk::link_order_trades(o, trades);
  EXPECT_TRUE(o.at(Value("trades_list")).as_list().empty());
  EXPECT_FALSE(o.contains(Value("trade_price")));
  book(trades, fill("2", "rb2405", 2, 3503.0));
  bk::link_order_trades(o, trades);
  EXPECT_EQ(o.at(Value("trades_list")).as_list().size(), 2u);
  EXPECT_TRUE(same(o.at(Value("trade_price")), Value(3502.0)));
}

TEST(OrderTradeLink, CombinationPriceIsLegOneLessLegTwo) {
  Record trades;
  book(trades, fill("1", "A", 2, 100.0));
  book(trades, fill("2", "B", 2, 90.0));
  Record o = order("SP A&B", 2);
  bk::link_order_trades(o, trades);
  EXPECT_TRUE(same(o.at(Value("trade_price")), Value(10.0)));
}

// The index gives what the walk of the whole book gives, while the book grows, a trade is merged
// to name another order, or the book shrinks and is rebuilt.
TEST(OrderTradeLink, TheIndexAgreesWithTheWalkAsTheBookChanges) {
  Record trades;
  bk::TradeIndex index;
  auto other = [](const char* trade_id, const char* sys, int volume) {
    Record t = fill(trade_id, "rb2405", volume, 3500.0);
    t.set(Value("OrderSysID"), Value(sys));
    return t;
  };
  auto agree = [&](Record o) {
    Record walked = o, indexed = o;
    bk::link_order_trades(walked, trades);
    bk::link_order_trades(indexed, trades, index);
    EXPECT_EQ(fg::repr(Value(walked)), fg::repr(Value(indexed)));
    return indexed.at(Value("trades_list")).as_list().size();
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    std::size_t fills;  // of the order "  5" trading 3
  };
  const Step steps[] = {
      {"empty book", [] {}, 0},
      {"one fill of two", [&] { book(trades, fill("1", "rb2405", 1, 3500.0)); }, 0},
      {"another order's fill", [&] { book(trades, other("9", "  6", 2)); }, 0},
      {"the second fill", [&] { book(trades, fill("2", "rb2405", 2, 3503.0)); }, 2},
      {"a fill merged to name another order",
       [&] { trades.at(Value(bk::trade_id_of(fill("2", "rb2405", 2, 0)))).as_map().set(Value("OrderSysID"), Value("  7")); },
       0},
      {"the book shrinks", [&] { trades.erase(Value(bk::trade_id_of(fill("1", "rb2405", 1, 0)))); }, 0},
      {"refilled after the shrink",
       [&] {
         book(trades, fill("3", "rb2405", 1, 3501.0));
         book(trades, fill("4", "rb2405", 2, 3502.0));
       },
       2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    EXPECT_EQ(agree(order("rb2405", 3)), s.fills);
  }
}
