// The price and quote check: both modes with their edge cases and the calls outside its limits.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "trader/common/price_check.hpp"

#include "book_rules_support.hpp"

using namespace booktest;

namespace {

// Builds a quote for rb2405 from a best bid and ask. The band prices default to 0 on both sides,
// and because they are equal, price mode skips the band test unless both bounds are given.
Record quote(Value bid, Value ask, double upper = 3700, double lower = 3300, double band_upper = 0,
             double band_lower = 0) {
  return rec({{"InstrumentID", Value("rb2405")}, {"BidPrice1", bid}, {"AskPrice1", ask},
              {"UpperLimitPrice", Value(upper)}, {"LowerLimitPrice", Value(lower)},
              {"BandingUpperPrice", Value(band_upper)}, {"BandingLowerPrice", Value(band_lower)}});
}

// Wraps one rb2405 record with the chosen PriceTick in an instrument book. In price mode,
// check_price looks the tick up there.
Record instruments(double tick = 0.2) {
  Record r = instrument("rb2405", "rb");
  r.set(Value("PriceTick"), Value(tick));
  return instrument_book({r});
}

}  // namespace

// An empty price selects quote mode. A side sitting on its limit passes even when the other side
// is NaN. Otherwise both sides must lie within the limits and the bid must be strictly below the
// ask, so 3500 against 3500 fails.
TEST(PriceCheck, QuoteMode) {
  const struct {
    Record quote;
    bool want;
    const char* why;
  } cases[] = {
      {quote(3700.0, kNan), true, "bid at the upper limit, no sellers"},
      {quote(kNan, 3300.0), true, "ask at the lower limit, no buyers"},
      {quote(kNan, 3501.0), false, "one side NaN, no side at a limit"},
      {quote(3500.0, kNan), false, "the other side NaN"},
      {quote(3500.0, 3500.0), false, "the spread test is strict"},
      {quote(3499.0, 3501.0, 3500, 3500), false, "equal limits, no side at a limit"},
      {quote(3500.0, 3501.0), true, "a normal book"},
      {quote(3300.0, 3700.0), true, "both sides on the limits"},
      {quote(3299.0, 3501.0), false, "bid below the lower limit"},
      {quote(3500.0, 3701.0), false, "ask above the upper limit"},
      {quote(Value(3500), Value(3501)), true, "integers compare by value"},
  };
  const Record none;  // quote mode reads no instrument
  for (const auto& c : cases) EXPECT_EQ(bk::check_price(c.quote, Value(), none), c.want) << c.why;
}

// With a price given, it must lie within the limit prices, within the band when the band prices
// differ, and be a whole multiple of the tick. So 3500.1 fails against a tick of 0.2, and only a
// float or int counts as a price.
TEST(PriceCheck, PriceMode) {
  const Record ins = instruments();
  const Record q = quote(3500.0, 3501.0, 3700, 3300);
  const Record banded = quote(3500.0, 3501.0, 3700, 3300, 3600, 3400);
  const struct {
    const Record& quote;
    Value price;
    bool want;
    const char* why;
  } cases[] = {
      {q, 3300.0, true, "on the lower limit"},
      {q, 3700.0, true, "on the upper limit"},
      {q, 3299.8, false, "one tick below"},
      {q, 3700.2, false, "one tick above"},
      {banded, 3400.0, true, "on the band's lower bound"},
      {banded, 3600.0, true, "on the band's upper bound"},
      {banded, 3600.2, false, "one tick outside the band"},
      {q, 3650.0, true, "equal band prices (both 0): no band test"},
      {q, 3500.0, true, "a whole multiple of 0.2"},
      {q, 3500.1, false, "not a multiple"},
      {q, 3500, true, "an integer price"},
      {q, "3500", false, "a text"},
      {q, kNan, false, "NaN"},
      {q, true, false, "a truth value is no price"},
  };
  for (const auto& c : cases) EXPECT_EQ(bk::check_price(c.quote, c.price, ins), c.want) << c.why;
  // The tick test works on shortest texts: floating-point noise fails.
  Record tenth = quote(0.2, 0.4, 1.0, 0.0);
  // The sum 0.1 + 0.2 has the shortest text 0.30000000000000004, which is no multiple of 0.1. The
  // literal 0.3 is a multiple and passes.
  EXPECT_FALSE(bk::check_price(tenth, Value(0.1 + 0.2), instruments(0.1)));
  EXPECT_TRUE(bk::check_price(tenth, Value(0.3), instruments(0.1)));
}

TEST(PriceCheck, OutsideItsLimitsItRaises) {
  Record q = quote(3500.0, 3501.0);
  EXPECT_THROW(bk::check_price(q, Value(3500.0), Record{}), fg::KeyError);  // unknown instrument
  // The tick is read before the price is looked at: a text price still meets the missing key.
  EXPECT_THROW(bk::check_price(q, Value("x"), Record{}), fg::KeyError);
  // A tick of 0 leaves nothing to divide by, and the check raises rather than returning false.
  EXPECT_THROW(bk::check_price(q, Value(3500.0), instruments(0.0)), std::domain_error);
  Record no_bid = q;
  no_bid.erase(Value("BidPrice1"));
  // Quote mode reads BidPrice1 from the quote itself, so erasing it raises KeyError even with an
  // empty instrument book.
  EXPECT_THROW(bk::check_price(no_bid, Value(), Record{}), fg::KeyError);
}
