// Whether a quote is a usable book inside its daily limits (quote mode), or a price is a valid
// order price against a quote (price mode). One free function for every caller (the combination
// positions ask the quote mode of their legs' quotes).
#pragma once

#include "core/value.hpp"

namespace fg::books {

// Quote mode (price None): a bid resting at the upper limit or an ask resting at the lower limit
// is usable; otherwise upper > lower, lower <= bid < ask <= upper. NaN compares false.
// Price mode: the instrument's PriceTick is read first (KeyError for a missing quote key or
// instrument); then a price that is no int or float (a bool included), or NaN, is false; it must
// be a whole multiple of the tick on the shortest decimal texts (a zero tick throws
// std::domain_error), inside the limits (inclusive) and inside the band (inclusive) unless the
// band's two prices are equal. Takes no lock: the caller decides what `instruments` is.
bool check_price(const Record& quote, const Value& price, const Record& instruments);

}  // namespace fg::books
