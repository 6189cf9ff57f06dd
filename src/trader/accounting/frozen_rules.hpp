// Rules of what working orders hold: frozen close volumes, the margin rate set of an instrument,
// the fee-rate pair of an order and the price a working order is valued at.
#pragma once

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/value.hpp"
#include "trader/common/book_index.hpp"
#include "trader/common/books.hpp"

namespace fg::books {

// The order's InstrumentID is `id`, or a combination naming `id` as one of its legs (never a
// mere containment: "p2705" does not name "pp2705").
bool order_names_instrument(const Value& order_instrument, const std::string& id);

// FrozenPosition of the working close orders of `orders` (already selected for one instrument):
// short_frozen_today, long_frozen_today, short_frozen_his, long_frozen_his, integer sums of
// VolumeTotal. On SHFE and INE flag "3", "2", "5", "6" count today and "1", "4" older lots;
// elsewhere every close flag counts today. Direction "0" freezes the short side, "1" the long;
// a combination order naming `id` as its second leg freezes the other side of `id`, which that
// leg trades on (books::leg_trades_other_side).
Record frozen_position(const std::vector<const Record*>& orders, const std::string& id = {});
// The same record from running counts (their `uncountable` is not shown).
Record frozen_counts_record(const FrozenCounts& counts);

// The money rates and per-lot amounts of one instrument.
struct MarginRateSet {
  double long_money = 0, short_money = 0, long_volume = 0, short_volume = 0;
};
// From a SymbolMarginRate: the by-money rates, or LongMarginRatio and
// ShortMarginRatio when LongMarginRatioByMoney is NaN; the per-lot amounts either way.
MarginRateSet margin_rate_set(const Record& rates);
struct FeePair {
  double money = 0, volume = 0;
};
// The rate pair of a working order: open rates for flag "0"; on SHFE and INE close-today rates
// for "3" and close rates otherwise; elsewhere, rate by rate, the close rate when it is strictly
// greater than the close-today rate, else the close-today rate.
FeePair order_fee_rates(const Value& CombOffsetFlag, const Value& ExchangeID, const Record& m);
// lots * (price * multiple * money + volume), in that order.
double lots_fee(double lots, double price, double multiple, FeePair rates);

// The price a working order is valued at: its LimitPrice when it is a number; for a market order
// (a placeholder without a price, or the front's record with LimitPrice 0.0), the adverse limit
// of `quote` (UpperLimitPrice to buy, LowerLimitPrice to sell); nullopt when there is no quote
// to value it with.
std::optional<double> working_price(const Record& order, const Record* quote);

// The price a spread's leg is valued at, as the funds check of an entry values it: the leg's
// LastPrice while it lies within the day's limits, else its PreSettlementPrice; nullopt when
// there is no quote or it has no such number.
std::optional<double> leg_mark_price(const Record* quote);

}  // namespace fg::books
