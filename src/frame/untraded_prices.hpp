// The blanking of depth prices no trade or order stands behind, on a native depth record and on
// a quote dict: both gateways' depth answers use it (the market-data gateway on every tick, the
// trader on its depth queries).
#pragma once

#include <array>
#include <string_view>

#include "core/value.hpp"
#include "platform/ctp/ctp_fields.hpp"

namespace fg {

// Prices blanked when the day's Volume is 0.
inline constexpr std::array<std::string_view, 7> kNoTradeFields = {
    "LastPrice", "AveragePrice", "OpenPrice", "ClosePrice", "HighestPrice", "LowestPrice",
    "Turnover"};

// Blanks, in place: with Volume 0 the no-trade prices; for each level 1..5, bid side first, a
// price whose volume is 0. Volumes stay.
void volume_zero(CThostFtdcDepthMarketDataField& q) noexcept;

// The same on a quote dict (Python equality: 0, 0.0 and False count as 0). A missing key read
// throws KeyError, as a dict lookup would.
Record& volume_zero(Record& quote);

}  // namespace fg
