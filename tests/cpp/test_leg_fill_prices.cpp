// The bound on a spread leg's fill price: the day's limits a quote gives, each leg's own widened
// bound, and the two legs' difference against the spread's limits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "trader/trades/leg_fill_prices.hpp"

using fg::Record;
using fg::Value;
using fg::trades::PriceLimits;

namespace {

Record quote(Value lower, Value upper, const char* day = "20261214") {
  return Record{{"InstrumentID", Value("m2705")}, {"LowerLimitPrice", lower}, {"UpperLimitPrice", upper},
                {"TradingDay", Value(day)}};
}

TEST(LegFillPrices, DayLimitsOfAQuote) {
  const double nan = std::nan("");
  struct Case {
    const char* why;
    Record quote;
    const char* fill_day;
    std::optional<PriceLimits> want;
  };
  const Case cases[] = {
      {"the day's band", quote(Value(2800.0), Value(3200.0)), "20261214", PriceLimits{2800.0, 3200.0}},
      {"a fill naming no day", quote(Value(2800.0), Value(3200.0)), "", PriceLimits{2800.0, 3200.0}},
      {"whole-number limits", quote(Value(2800), Value(3200)), "20261214", PriceLimits{2800.0, 3200.0}},
      {"one price for both", quote(Value(3000.0), Value(3000.0)), "20261214", PriceLimits{3000.0, 3000.0}},
      {"a quote of another day", quote(Value(2800.0), Value(3200.0)), "20261215", std::nullopt},
      // A quote's day that is not a date names no day: it lifts no limit of a dated fill.
      {"a quote whose day is not a date", quote(Value(2800.0), Value(3200.0), "2026121X"), "20261214",
       PriceLimits{2800.0, 3200.0}},
      {"a quote naming no day", quote(Value(2800.0), Value(3200.0), ""), "20261214", PriceLimits{2800.0, 3200.0}},
      {"no limits yet (both 0)", quote(Value(0.0), Value(0.0)), "20261214", std::nullopt},
      {"upside down", quote(Value(3200.0), Value(2800.0)), "20261214", std::nullopt},
      {"a NaN limit", quote(Value(nan), Value(3200.0)), "20261214", std::nullopt},
      {"a limit that is no number", quote(Value("2800"), Value(3200.0)), "20261214", std::nullopt},
      {"no limits at all", Record{{"TradingDay", Value("20261214")}}, "20261214", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<PriceLimits> got = fg::trades::day_limits(c.quote, c.fill_day);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.why;
    if (!got) continue;
    EXPECT_EQ(got->lower, c.want->lower) << c.why;
    EXPECT_EQ(got->upper, c.want->upper) << c.why;
  }
}

// m2705 [2800, 3200] and m2709 [2867, 3267]: the spread's limits are [2800 - 3267, 3200 - 2867]
// = [-467, 333] and its band 400 + 400 = 800, so m2705 fills within [2000, 4000] and m2709
// within [2067, 4067].
TEST(LegFillPrices, EachLegWithinItsWidenedBoundAndTheirDifferenceWithinTheSpreadsLimits) {
  const PriceLimits m2705{2800.0, 3200.0}, m2709{2867.0, 3267.0};
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* why;
    double price;
    bool first_leg;
    std::optional<double> other;
    std::string want;  // "" booked
  };
  const Case cases[] = {
      {"leg 1 at its touch", 3000.0, true, std::nullopt, ""},
      {"leg 2 under its lower limit, alone", 2862.0, false, std::nullopt, ""},
      {"leg 2 under its lower limit, spread 138 inside its limits", 2862.0, false, 3000.0, ""},
      // Leg 1 at its upper limit, the spread at its lower: leg 2 lies a whole leg-1 band (400)
      // above its own upper limit, and is a true fill.
      {"leg 2 400 above its upper limit, a true fill", 3667.0, false, 3200.0, ""},
      {"leg 1 at the top of its bound", 4000.0, true, std::nullopt, ""},
      {"leg 2 at the foot of its bound", 2067.0, false, std::nullopt, ""},
      {"leg 1 a point above its bound", 4001.0, true, std::nullopt,
       "价差腿成交价格超出价差可成交范围:4001.0,下限:2000.0,上限:4000.0"},
      {"leg 2 a point below its bound", 2066.0, false, std::nullopt,
       "价差腿成交价格超出价差可成交范围:2066.0,下限:2067.0,上限:4067.0"},
      {"leg 1 at 1e300", 1e300, true, std::nullopt, "价差腿成交价格超出价差可成交范围:1e+300,下限:2000.0,上限:4000.0"},
      {"leg 2 at -1e300 beside a leg 1 at 1e300", -1e300, false, 1e300,
       "价差腿成交价格超出价差可成交范围:-1e+300,下限:2067.0,上限:4067.0"},
      {"the spread at its lower limit", 3267.0, false, 2800.0, ""},
      {"the spread at its upper limit", 3200.0, true, 2867.0, ""},
      {"the spread a point under its lower limit", 3268.0, false, 2800.0,
       "价差两腿成交价之差超出价差涨跌停价:-468.0,跌停价:-467.0,涨停价:333.0"},
      // Both legs within their own bounds, yet 334 apart: the second of the pair is refused.
      {"the spread a point over its upper limit", 3201.0, true, 2867.0,
       "价差两腿成交价之差超出价差涨跌停价:334.0,跌停价:-467.0,涨停价:333.0"},
      {"an infinite partner tells nothing", 2862.0, false, inf, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fg::trades::leg_price_refusal(c.price, c.first_leg, m2705, m2709, c.other), c.want) << c.why;
  EXPECT_TRUE(fg::trades::within_leg_bound(3667.0, false, m2705, m2709));
  EXPECT_FALSE(fg::trades::within_leg_bound(4068.0, false, m2705, m2709));
}

// Binary prices: leg 1 [2.1, 2.5], leg 2 [2.4, 2.8]; the spread's lower limit 2.1 - 2.8 comes out
// as -0.6999999999999997, a true fill at it (leg 1 2.3, leg 2 3.0) as -0.7000000000000002. The
// rounding margin books it; a tick past the limit is still refused.
TEST(LegFillPrices, ATrueFillAtTheSpreadsLimitIsNotRefusedForRounding) {
  const PriceLimits leg1{2.1, 2.5}, leg2{2.4, 2.8};
  ASSERT_LT(2.3 - 3.0, 2.1 - 2.8);
  EXPECT_EQ(fg::trades::leg_price_refusal(3.0, false, leg1, leg2, 2.3), "");
  EXPECT_NE(fg::trades::leg_price_refusal(3.1, false, leg1, leg2, 2.3), "");
}

}  // namespace
