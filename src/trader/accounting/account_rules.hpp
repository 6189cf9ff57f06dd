// Rules of the account book: the merge of an account packet, the ratios of the last packet and
// the floating profit of the open position details.
#pragma once

#include <string>

#include "core/value.hpp"
#include "trader/common/books.hpp"

namespace fg::books {


// One account packet: static_balance = PreBalance + Deposit - Withdraw added to the record, the
// record merged into the account, local_timestamp set to `now_s` (seconds since the epoch).
// Returns the record as merged (the waited answer). Reads everything before it changes anything.
Record account_merge(Record& account, Record rsp, double now_s);
// The last packet's ratios: risk_ratio always; option_value, market_balance, market_risk_ratio
// when `last_rsp` holds OptionValue. A zero divisor gives 0.0, and so does an account that has no
// Balance or CurrMargin yet (nothing merged so far).
void account_ratios(Record& account, const Record* last_rsp);
// Floating profit of the open details (Volume > 0) valued at the quote's LastPrice when it lies
// strictly between the limit prices, else at the detail's SettlementPrice. Futures details get
// PositionProfitByTrade and PositionProfitByDate; options only add to the total. A detail whose
// instrument is not in the instrument book is left out. Computes everything before it writes.
double float_profit(Record& details, const Record& instruments, const Record& quotes,
                    const std::string& trading_day);

}  // namespace fg::books
