// The bound on a spread leg's fill price.
#include "trader/trades/leg_fill_prices.hpp"

#include <algorithm>
#include <cmath>

#include "core/literal_key.hpp"
#include "core/textforms.hpp"
#include "trader/common/books.hpp"
#include "trader/common/trading_day_records.hpp"

namespace fg::trades {

namespace {

// Missing keys, non-numbers, bools and NaN or infinite values all give nullopt. Bools are excluded
// even where a value counts them as numbers.
std::optional<double> finite(const Record& r, const Value& key) {
  const Value* v = r.find(key);
  if (!v || !v->is_number() || v->is_bool()) return std::nullopt;
  const double x = v->as_float();
  return std::isfinite(x) ? std::optional<double>(x) : std::nullopt;
}

// A margin for the rounding of binary prices: far below any tick, far above the error of a
// subtraction of two prices.
double rounding(std::initializer_list<double> figures) {
  // Starting from 1 keeps a floor of 1e-9. With figures 4500 and -30 the margin is 4500 × 1e-9 =
  // 4.5e-6.
  double size = 1.0;
  for (double f : figures) size = std::max(size, std::fabs(f));
  return size * 1e-9;
}

std::string text(double x) { return repr(Value(x)); }

}  // namespace

std::optional<PriceLimits> day_limits(const Record& quote, std::string_view fill_day) {
  const std::optional<double> upper = finite(quote, literal_key<"UpperLimitPrice">());
  const std::optional<double> lower = finite(quote, literal_key<"LowerLimitPrice">());
  // Limits of 0 and 0 bound nothing, and neither does a lower limit above the upper.
  if (!upper || !lower || *lower > *upper || (*upper == 0.0 && *lower == 0.0)) return std::nullopt;
  if (!fill_day.empty()) {
    const std::string quote_day = books::record_day(quote);
    // The quote is refused only when both days are dates and they differ.
    if (!quote_day.empty() && quote_day != fill_day) return std::nullopt;
  }
  return PriceLimits{*lower, *upper};
}

bool within_leg_bound(double price, bool first_leg, const PriceLimits& leg1, const PriceLimits& leg2) {
  // With legs [90, 110] and [45, 55], band = 20 + 10 = 30, so the first leg may fill in [60, 140].
  const double band = (leg1.upper - leg1.lower) + (leg2.upper - leg2.lower);
  const PriceLimits& own = first_leg ? leg1 : leg2;
  const double lo = own.lower - band, hi = own.upper + band;
  const double margin = rounding({price, lo, hi});
  return lo - margin <= price && price <= hi + margin;
}

std::string leg_price_refusal(double price, bool first_leg, const PriceLimits& leg1, const PriceLimits& leg2,
                              std::optional<double> other) {
  if (!within_leg_bound(price, first_leg, leg1, leg2)) {
    const double band = (leg1.upper - leg1.lower) + (leg2.upper - leg2.lower);
    const PriceLimits& own = first_leg ? leg1 : leg2;
    // The bound is worked out again only for the message, from the same figures that
    // within_leg_bound used.
    return "价差腿成交价格超出价差可成交范围:" + text(price) + ",下限:" + text(own.lower - band) +
           ",上限:" + text(own.upper + band);
  }
  // With no usable price for the other leg, the bound check alone decides.
  if (!other || !std::isfinite(*other)) return {};
  // The spread is always the first leg's price less the second's, whichever leg is being judged.
  const double first = first_leg ? price : *other, second = first_leg ? *other : price;
  const double spread = first - second;
  // With the legs above, the spread's limits are 90 − 55 = 35 and 110 − 45 = 65.
  const double lower = leg1.lower - leg2.upper, upper = leg1.upper - leg2.lower;
  const double margin = rounding({first, second, lower, upper});
  if (lower - margin <= spread && spread <= upper + margin) return {};
  return "价差两腿成交价之差超出价差涨跌停价:" + text(spread) + ",跌停价:" + text(lower) + ",涨停价:" + text(upper);
}

}  // namespace fg::trades
