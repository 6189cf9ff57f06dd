// The account recomputed after a fill: margins, fees, profits, balance, available funds and risk
// ratios, so the strategy sees the fill before the front's next account answer.
//
// Two steps, because the figures that may wait for the front (frozen margin and fees, position
// margin, the fill's fee) must be fetched without data_lock: the caller tests
// account_recompute_due, fetches AccountInputs, then takes data_lock and calls recompute_account,
// which tests the time again and writes every field in one hold.
#pragma once

#include "core/value.hpp"

namespace fg::trades {

// Whether an account last refreshed at its local_timestamp is older than the fill's intake time
// `t` (seconds since the epoch); an account answer that came after the fill's intake wins.
bool account_recompute_due(const Record& account, double t);

// The waiting figures, fetched before the hold.
struct AccountInputs {
  Value frozen_margin;      // get_frozen_margin(block=True), all instruments
  Value frozen_commission;  // get_frozen_commission(block=True), all instruments
  Value position_margin;    // get_pos_margin()
  double trade_commission;  // get_trade_commission(InstrumentID, TradeID, block=True)
};

// With data_lock held: unless the account is no longer due (it returns false and changes
// nothing), writes FrozenMargin, FrozenCommission, CurrMargin, Commission (raised by the fill's
// fee), CashIn (lowered by Volume x VolumeMultiple x Price for a bought option), then CloseProfit,
// PositionProfit, float_profit, option_value, OptionValue, Balance, Available, market_balance,
// risk_ratio, market_risk_ratio from the lot book, then local_timestamp = `t`; returns true.
// Futures lots add CloseProfitByDate always and their position profits while open; open option
// lots are valued at the quote's LastPrice when it lies within its limit prices (inclusive), else
// at their SettlementPrice. Balance, Available, market_balance and the ratios follow the one
// account rule (books::recompute_account_figures), as the quote engine's do. A lot whose
// instrument is not in `instruments` is left out of the totals. Everything that can fail is
// computed before the first write, so an error changes nothing.
bool recompute_account(Record& account, const Record& details, const Record& instruments, const Record& quotes,
                       const Record& trade, const AccountInputs& inputs, double t);

// The totals of the lot book that recompute_account sums (CloseProfitByDate of futures lots,
// their position profits while open, open options' value and floating profit).
struct LotTotals {
  double close_profit = 0.0, position_profit = 0.0, float_profit = 0.0, option_value = 0.0;
};
// The same recompute from totals kept elsewhere (the positions component keeps them per
// instrument as the lots change), so a large book is not walked per fill.
bool recompute_account(Record& account, const LotTotals& totals, const Record& instruments, const Record& trade,
                       const AccountInputs& inputs, double t);

}  // namespace fg::trades
