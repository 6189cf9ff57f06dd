// The theoretical quote of a two-leg combination (leg 1 less leg 2) from its legs' quotes, and
// the band test and combination price it rests on.
#pragma once

#include "core/value.hpp"

namespace fg::books {

// p lies within the quote's band: LowerLimitPrice <= p <= UpperLimitPrice (a NaN fails).
bool within_band(const Record& quote, double p);
// The combination's last price: leg 1's LastPrice less leg 2's when each lies within its own
// band, else NaN.
double combination_last_price(const Record& leg1, const Record& leg2);
// The price a plain instrument's lots are valued at (a broker's statement): its LastPrice within
// its band, else its PreSettlementPrice.
double lot_mark(const Record& quote);
// The price a held combination is valued at, live and in the back-test alike: its legs valued as
// their own lots would be, leg 1's lot_mark less leg 2's (so its profit is its legs' profits, as
// a broker's statement shows them), never the legs' book levels nor the combination's own quote.
double combination_mark(const Record& leg1, const Record& leg2);
// The SpreadQuote: 23 keys in order (LastPrice; per level N the ask, bid, ask volume and bid
// volume; LowerLimitPrice, UpperLimitPrice), or the first 21 without `limit_prices`. A price is
// the legs' difference when both lie in their bands, else NaN; a volume is the smaller leg
// volume (leg 1's on a tie). Throws KeyError when a leg lacks one of the keys it reads.
Record spread_quote(const Record& leg1, const Record& leg2, bool limit_prices = true);

}  // namespace fg::books
