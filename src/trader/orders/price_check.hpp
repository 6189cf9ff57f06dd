// The price check of a quote: whether a quote's book is one an order can be priced against.
#pragma once

#include "core/value.hpp"

namespace fg {

// With `price` None: true when BidPrice1 equals UpperLimitPrice, or AskPrice1 equals
// LowerLimitPrice, or UpperLimitPrice > LowerLimitPrice <= BidPrice1 < AskPrice1 <=
// UpperLimitPrice; a NaN among them fails the comparisons. Reads the four keys (KeyError when one
// is missing). The form with a price belongs to order entry; here it throws std::logic_error.
bool check_price(const Record& quote, const Value& price = Value());

}  // namespace fg
