// Rules of a depth snapshot taken into the quote book: the decimals of a price tick and the
// fields a snapshot gains from its instrument and the clock.
#pragma once

#include <cstdint>
#include <string>

#include "core/value.hpp"
#include "trader/common/books.hpp"

namespace fg::books {


// Decimals of a price tick, as Python writes the tick: a text as it is, an int without a point, a
// float as its shortest round-trip text; the characters from the first "." to the next "." or the
// end (0 for a text without "."): 0.2 -> 1, 0.01 -> 2, 1.0 -> 1, the int 5 -> 0, 1e-05 -> 0. One
// rule for the depth answer, the quote engine and the back-test's quote snapshot.
int64_t price_decs(const Value& tick);
// Enriches a depth snapshot for its instrument: untraded prices as NaN, AveragePrice (Turnover /
// Volume / VolumeMultiple, without the multiplier on CZCE; NaN when Volume or Turnover is 0, or
// when the multiplier is 0), TradingDay, ActionDay (local date of `now`), price_decs, ins_class,
// and UpdateTime (local HH:MM:SS of `now`) when empty. one_average_rule: the multiplier divides
// on CZCE too; keep_untraded: the untraded prices stay as they came.
void enrich_depth(Record& quote, const Record& instrument, const std::string& trading_day,
                  SysClock::time_point now, bool one_average_rule = false, bool keep_untraded = false);

}  // namespace fg::books
