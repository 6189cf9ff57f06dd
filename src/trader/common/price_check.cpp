// The price and quote check.
#include "trader/common/price_check.hpp"

#include <cmath>

#include "core/textforms.hpp"
#include "trader/common/books.hpp"

namespace fg::books {

namespace {

double number(const Record& quote, const char* key) { return field(quote, key).as_float(); }

}  // namespace

bool check_price(const Record& quote, const Value& price, const Record& instruments) {
  if (price.is_none()) {
    const double bid = number(quote, "BidPrice1"), ask = number(quote, "AskPrice1");
    const double upper = number(quote, "UpperLimitPrice"), lower = number(quote, "LowerLimitPrice");
    // These equality tests come before the ordering test, so a book locked at a limit passes even
    // when bid < ask does not hold.
    if (bid == upper) return true;  // buyers resting at the upper limit
    if (ask == lower) return true;  // sellers resting at the lower limit
    // A NaN bid or ask makes every comparison false, so the quote fails.
    return upper > lower && lower <= bid && bid < ask && ask <= upper;
  }
  // The tick is looked up first, so a missing instrument throws before the price's type is tested.
  const Value& tick = field(instruments.at(field(quote, "InstrumentID")).as_map(), "PriceTick");
  if (!(price.is_int() || price.is_float())) return false;
  const double p = price.as_float();
  if (std::isnan(p)) return false;
  if (!is_multiple_of_decimal(price, tick)) return false;
  if (!(number(quote, "LowerLimitPrice") <= p && p <= number(quote, "UpperLimitPrice"))) return false;
  const double band_lower = number(quote, "BandingLowerPrice"), band_upper = number(quote, "BandingUpperPrice");
  // Equal band prices, for example both 0, mean the quote carries no band and only the limits
  // apply.
  if (band_lower == band_upper) return true;
  return band_lower <= p && p <= band_upper;
}

}  // namespace fg::books
