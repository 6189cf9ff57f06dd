// An order's fill list and average fill price as the trade thread refreshes them, with the
// worked figures of a plain and a combination order.
#include <gtest/gtest.h>

#include "trader/accounting/account_rules.hpp"
#include "trader/orders/order_rules.hpp"
#include "trader/positions/position_rules.hpp"
#include "trader/responses/books.hpp"
#include "trader/responses/instruments.hpp"
#include "trader/trades/trade_rules.hpp"
#include "trade_books_fixture.hpp"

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
