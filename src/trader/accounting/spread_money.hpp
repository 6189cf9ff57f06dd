// What a spread's lots hold and pay: its legs' money, never its own price's. A spread's price is
// a difference of its legs' prices (often 0 or below), no amount a margin or a fee is taken on;
// a broker holds the larger of its legs' margins, the second leg on the other side, and charges
// both legs' fees, each leg at its own price. One rule for the live trader's working spread
// orders and for the back-test's held spreads.
#pragma once

#include <array>

#include "core/value.hpp"
#include "trader/accounting/frozen_rules.hpp"

namespace fg::books {

// One leg of a spread as its money is valued: its multiple, its margin rates (margin_rate_set)
// and fee rates (a SymbolCommissionRate; empty where only the margin is asked for), and the
// price it is valued at.
struct SpreadLeg {
  double multiple = 0;
  MarginRateSet margin;
  Record fees;
  double mark = 0;
};
using SpreadLegs = std::array<SpreadLeg, 2>;

// The margin `lots` of the spread hold, bought (`buy`) or sold: the larger of the first leg's
// margin on the spread's side and the second leg's on the other side, each lots x (mark x
// multiple x money rate + per-lot amount).
double spread_lots_margin(const SpreadLegs& legs, double lots, bool buy);

// The fees of `lots` of the spread for an order of CombOffsetFlag `flag` on `exchange`: each
// leg's, at its mark with its own rates of that offset (order_fee_rates), added to `total` one
// after the other, first leg first.
double spread_lots_fees(const SpreadLegs& legs, double lots, const Value& flag, const Value& exchange,
                        double total = 0.0);

}  // namespace fg::books
