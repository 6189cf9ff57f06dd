// The account's derived figures: balance, available funds, market balance and the two risk
// ratios, one rule for every recompute of the account.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/value.hpp"
#include "trader/common/trader_policy.hpp"

namespace fg::books {

// Recomputes the derived figures from the account as it stands, so a caller first writes what it
// recomputed itself (the quote engine PositionProfit and option_value; trade intake after a fill
// also CloseProfit, the margins, Commission and CashIn) and then calls this. Writes, in order:
//   Balance           = static_balance + PositionProfit + CloseProfit + CashIn - Commission
//   Available         = Balance - gain - CurrMargin - FrozenMargin - FrozenCommission
//                       - FrozenCash - DeliveryMargin
//   market_balance    = Balance + option_value
//   risk_ratio        = CurrMargin / Balance, 0.0 when Balance is 0
//   market_risk_ratio = CurrMargin / market_balance, 0.0 when market_balance is 0
// summed left to right. `gain` is PositionProfit + loss_in_holds when that is 0 or more and 0.0
// when it is below: a floating gain is held back, a floating loss has already lowered Balance.
// `loss_in_holds` is the part of the loss that the lots' holds (CurrMargin) have taken off
// already (a sold option side holds its margin less its loss): netted with another position's
// gain it would be taken off a second time, and Available would rise as the loss grows. A nan
// PositionProfit (a lot marked at a missing price) is neither and passes through as nan, as
// max() lets it. A
// field that is missing or not a number reads 0.0 (an account before its first answer). The
// caller holds data_lock; nothing here raises.
//
// Under AccountRule::PreBalance (an account that starts from a given capital and keeps no option
// value) Balance is built on PreBalance instead of static_balance, and only Balance, Available
// and risk_ratio are written: no market_balance, no market_risk_ratio.
void recompute_account_figures(Record& account, AccountRule rule = AccountRule::Live, double loss_in_holds = 0.0);

// The gain Available holds back: PositionProfit + loss_in_holds when that is 0 or more, else 0.0
// (a nan profit passes through as nan). The one rule of recompute_account_figures, which an
// open's funds check applies too, so the check admits no more than the account will show.
double held_gain(double position_profit, double loss_in_holds);

// numerator / divisor, or 0.0 when the divisor is 0 (a nan divisor is not 0 and divides).
double ratio_or_zero(double numerator, double divisor);

// Where the figures of an account record stand, kept by the one writer that revalues the account
// on every quote: found by key once, then only checked (the key still at its place) per use.
struct AccountPlaces {
  static constexpr std::size_t kCount = 18;
  std::array<std::uint32_t, kCount> at{};
  bool found = false;
};

// The quote revaluation of the account: writes option_value and OptionValue (under
// AccountRule::Live only), PositionProfit and float_profit, then recomputes the derived figures
// as recompute_account_figures does. Returns whether any of those nine figures changed in its
// bits (a figure the rule does not write is absent before and after). Where every figure the
// revaluation reads or writes is in the record (a live account once revalued), they are read and
// written by their places, to the same bits (under either rule); otherwise by key.
bool revalue_account_figures(Record& account, AccountRule rule, double option_value, double position_profit,
                             double float_profit, AccountPlaces& places, double loss_in_holds = 0.0);

}  // namespace fg::books
