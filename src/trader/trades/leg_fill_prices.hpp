// The prices a fill of a spread's leg can have: a leg is not held to its own day's limits (the
// exchange prices the second leg at the first leg's price less the spread's, which may lie past
// the second leg's band), but to what the spread allows.
//
// The rule, with [L1, U1] and [L2, U2] the two legs' limits of the day: the spread's limits are
// [L1 - U2, U1 - L2] and its band W = (U1 - L1) + (U2 - L2). A leg's fill price lies within that
// leg's limits widened on each side by W; and the first leg's price less the second's, for the two
// fills of one match, lies within the spread's limits. A true fill always meets both: one leg is
// priced inside its own limits and the other at that price less the spread's, so the other lies
// at most one band (the first's, no more than W) past its own limits. Pure functions, no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/value.hpp"

namespace fg::trades {

struct PriceLimits {
  double lower = 0.0;
  double upper = 0.0;
};

// The day's limits a quote gives a fill of trading day `fill_day` (the fill's day as record_day
// reads it: "" when it names none that is a date): none where the quote bounds nothing (a limit
// missing or not finite, both 0, the lower above the upper) or where the quote and the fill both
// name a date and the two differ. A day that is not a date, the fill's or the quote's, never
// lifts the limits.
std::optional<PriceLimits> day_limits(const Record& quote, std::string_view fill_day);

// Whether `price` on the first (or second) leg lies within its limits widened by the spread's band.
bool within_leg_bound(double price, bool first_leg, const PriceLimits& leg1, const PriceLimits& leg2);

// Why `price` on the first (or second) leg is not one a true fill of the spread gives that leg,
// empty when it can be; `other` is the price of the other leg's fill of the same match, when it is
// known. The difference of the two is compared to the spread's limits with a margin of a
// billionth of the figures' size, so a true fill at the spread's limit is not refused for the
// rounding of its binary prices.
std::string leg_price_refusal(double price, bool first_leg, const PriceLimits& leg1, const PriceLimits& leg2,
                              std::optional<double> other);

}  // namespace fg::trades
