// The rate look-ups the position builders use, answered from what the instrument record holds:
// rates merged into it by the initialisation chain, else the default record. They send no query.
#pragma once

#include "core/value.hpp"

namespace fg::books {

// SymbolMarginRate: the six keys from the record when it holds LongMarginRatioByMoney, else the
// four per-money and per-lot ratios 0 and LongMarginRatio / ShortMarginRatio of the record.
Record cached_symbol_marginrate(const Record& instrument);
// SymbolCommissionRate: the six fee keys from the record when it holds OpenRatioByMoney, else 0.
Record cached_symbol_commission(const Record& instrument);
// OptionMarginRate: the five option-cost keys from the record when it holds FixedMargin (else
// 0), then the six margin keys 0.
Record cached_option_marginrate(const Record& instrument);
// OptionCommissionRate: the six fee keys and the two strike ratios from the record when it holds
// OpenRatioByMoney (a ratio the record lacks is 0), else all eight 0.
Record cached_option_commission(const Record& instrument);
// FrozenPosition with no working order: the four keys 0.
Record no_frozen_position();

}  // namespace fg::books
