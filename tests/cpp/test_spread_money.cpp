// A spread's money from its legs: the margin its lots hold (the larger of the legs' margins, the
// second leg on the other side) and the fees they pay (both legs', at the order's offset rates).
// Figures worked by hand.
#include <gtest/gtest.h>

#include "core/value.hpp"
#include "trader/accounting/spread_money.hpp"

using fg::Record;
using fg::Value;
using fg::books::SpreadLeg;
using fg::books::SpreadLegs;

namespace {

SpreadLeg leg(double mark, double long_money, double short_money, double long_volume = 0, double short_volume = 0) {
  SpreadLeg l;
  l.multiple = 10;
  l.margin = {long_money, short_money, long_volume, short_volume};
  l.fees = Record{{"OpenRatioByMoney", 0.0001}, {"OpenRatioByVolume", 1.5},        {"CloseRatioByMoney", 0.0002},
                  {"CloseRatioByVolume", 1.0},   {"CloseTodayRatioByMoney", 0.0003}, {"CloseTodayRatioByVolume", 0.5}};
  l.mark = mark;
  return l;
}

}  // namespace

TEST(SpreadMoney, TheLargerLegsMarginTheSecondOnTheOtherSide) {
  struct Row {
    const char* why;
    SpreadLegs legs;
    double lots;
    bool buy;
    double margin;
  };
  const Row rows[] = {
      // The sample's rates: 0.09 x 2950 x 10 = 2655 (m2705), 0.09 x 3050 x 10 = 2745 (m2709).
      {"bought at the sample's rates", {leg(2950, 0.09, 0.09), leg(3050, 0.09, 0.09)}, 1, true, 2745},
      {"sold at the sample's rates", {leg(2950, 0.09, 0.09), leg(3050, 0.09, 0.09)}, 1, false, 2745},
      // Bought: leg 1 long 0.05 x 1000 x 10 x 2 = 1000, leg 2 short 0.12 x 1100 x 10 x 2 = 2640
      // (on leg 2's long side it would be 1100, and 1100 held).
      {"bought: the second leg's short side", {leg(1000, 0.05, 0.12), leg(1100, 0.05, 0.12)}, 2, true, 2640},
      // Sold: leg 1 short 0.12 x 1000 x 10 x 2 = 2400, leg 2 long 0.05 x 1100 x 10 x 2 = 1100.
      {"sold: the first leg's short side", {leg(1000, 0.05, 0.12), leg(1100, 0.05, 0.12)}, 2, false, 2400},
      // Per-lot amounts of the side each leg trades: 7 (leg 1 long) against 3 (leg 2 short).
      {"per-lot amounts", {leg(1000, 0, 0, 7, 9), leg(1100, 0, 0, 11, 3)}, 1, true, 7},
      {"no lots", {leg(2950, 0.09, 0.09), leg(3050, 0.09, 0.09)}, 0, true, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    EXPECT_DOUBLE_EQ(fg::books::spread_lots_margin(r.legs, r.lots, r.buy), r.margin);
  }
}

TEST(SpreadMoney, BothLegsFeesAtTheOrdersOffsetRates) {
  // Two lots, the legs at 1000 and 1100, multiplier 10.
  const SpreadLegs legs{leg(1000, 0.09, 0.09), leg(1100, 0.09, 0.09)};
  struct Row {
    const char* flag;
    const char* exchange;
    double fees;
  };
  const Row rows[] = {
      // Open: 2 x (10000 x 0.0001 + 1.5) = 5, 2 x (11000 x 0.0001 + 1.5) = 5.2.
      {"0", "DCE", 10.2},
      // SHFE close: 2 x (2 + 1) = 6, 2 x (2.2 + 1) = 6.4.
      {"1", "SHFE", 12.4},
      // SHFE close today: 2 x (3 + 0.5) = 7, 2 x (3.3 + 0.5) = 7.6.
      {"3", "SHFE", 14.6},
      // Elsewhere each rate the larger of close and close today: 0.0003 and 1: 8 and 8.6.
      {"3", "DCE", 16.6},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.flag) + " " + r.exchange);
    EXPECT_NEAR(fg::books::spread_lots_fees(legs, 2, Value(r.flag), Value(r.exchange)), r.fees, 1e-9);
  }
  // Added to a running total, leg by leg.
  EXPECT_NEAR(fg::books::spread_lots_fees(legs, 2, Value("0"), Value("DCE"), 100.0), 110.2, 1e-9);
}
