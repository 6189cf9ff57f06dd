// A spread's margin and fees from its legs.
#include "trader/accounting/spread_money.hpp"

#include <algorithm>

namespace fg::books {

namespace {

// The per-lot amount is added before multiplying by lots.
double leg_margin(const SpreadLeg& l, double lots, bool buy) {
  return lots * (l.mark * l.multiple * (buy ? l.margin.long_money : l.margin.short_money) +
                 (buy ? l.margin.long_volume : l.margin.short_volume));
}

}  // namespace

double spread_lots_margin(const SpreadLegs& legs, double lots, bool buy) {
  // The second leg is valued on the opposite side, so a bought spread holds it short. For example,
  // leg margins 1200 and 900 give 1200.
  return std::max(leg_margin(legs[0], lots, buy), leg_margin(legs[1], lots, !buy));
}

double spread_lots_fees(const SpreadLegs& legs, double lots, const Value& flag, const Value& exchange, double total) {
  // Each leg's fee adds to `total`, the first leg first.
  for (const SpreadLeg& l : legs) total += lots_fee(lots, l.mark, l.multiple, order_fee_rates(flag, exchange, l.fees));
  return total;
}

}  // namespace fg::books
