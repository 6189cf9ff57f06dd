// Rules of the instrument and option lookups over the instrument frame: instrument lists by
// exchange, product, class, option type and days to expiry; single records; option chains by
// expiry; the option a number of strikes from the money.
//
// Free functions over a frame (and the instrument book); the caller holds data_lock while they
// read the trader's. A frame without the columns a lookup reads (instruments not loaded yet)
// gives an empty answer.
#pragma once

#include "core/table.hpp"
#include "core/value.hpp"

namespace fg::books {

// The instruments frame filtered as get_symbols_info asks; the frame itself (a Value holding
// `frame_value`) when no class, exchange or product narrows it. A None bound of the expiry window
// leaves that side open.
Value symbols_info(const Value& frame_value, const Value& ProductID, const Value& ExchangeID,
                   const Value& ProductClass, const Value& OptionsType, const Value& min_expire_rest_days,
                   const Value& max_expire_rest_days);
// One instrument's record (a copy; {} for an unknown id) for a text id with to_dicts; the frame
// rows of the listed ids otherwise, as a list of records (to_dicts) or a frame.
Value symbol_info(const Record& instruments, const Value& frame_value, const Value& InstrumentID,
                  const Value& to_dicts);
// The option chain of an underlying: one frame per expiry (earliest first), rows by strike with
// a leading UInt32 row_index.
Value symbol_option(const Value& frame_value, const Value& UnderlyingInstrID, const Value& OptionsType);
// The OptionLevel {option, strike_price, expire_rest_days, ExpireDate, spread} `price_level`
// strikes from the money, or None (no strike at or above the price, a position off the frame, an
// empty option, a frame of no single option type, a non-number strike before the money).
// `spread` is NaN when the first strike at or above the price is the first row. With
// `off_chain_level`, a position off the frame answers the OptionLevel with option, strike_price
// and spread the empty text, and the row's InstrumentID is taken whatever it holds.
Value option_level(const Value& underlying_price, const Value& price_level, const Value& group_option,
                   bool off_chain_level = false);

}  // namespace fg::books

namespace fg::books {

// Whether `dividend` is a whole multiple of `divisor` in exact decimal arithmetic on their
// shortest texts (0.1 + 0.2 is no multiple of 0.1). False for a NaN, a zero or infinite divisor
// and an infinite dividend.
bool multiple_of_decimal(const Value& dividend, const Value& divisor);

}  // namespace fg::books
