// The account end of a fill where the account is the plain sum of the lots
// (FillAccountEnd::LotSums): the fetched margins and fees, and three profit sums over every lot.
#pragma once

#include "core/value.hpp"
#include "trader/trades/account_recompute.hpp"

namespace fg::trades {

// Whether the account, last refreshed at its local_timestamp, is older than the fill's intake time
// `t`; an account that was never stamped is older than any fill.
bool lot_sums_due(const Record& account, double t);

// The figures the fill writes, in this order: FrozenMargin, FrozenCommission, CurrMargin (the
// fetched values as they came), Commission (raised by the fill's fee), then CloseProfit,
// PositionProfit and float_profit, the sums of CloseProfitByDate, PositionProfitByDate and
// PositionProfitByTrade over every lot of `lots` in book order, whatever its volume, instrument or
// type. Each sum starts from the integer 0 and stays an integer while it adds integers only (a
// book of fresh lots sums to 0, not 0.0). Reads everything before it returns: a lot or an account
// without a figure raises KeyError and nothing is written. The caller holds data_lock.
Record lot_sum_figures(const Record& account, const Record& lots, const AccountInputs& inputs);

}  // namespace fg::trades
