// Rules of the fees of booked trades: the replay order of records by date-time (or open date)
// and numeric ids, the fee of a trade at a rate set, and the replay that splits a close outside
// SHFE and INE into its close-today and close shares.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"
#include "trader/common/books.hpp"

namespace fg::books {

// The ascending order of `records` by their sort keys, stable (equal keys keep input order):
//   "trade": date-time of TradeDate, a blank and TradeTime ("00:00:00" for an empty one),
//            parsed as "%Y%m%d %H:%M:%S"; then the integer TradeID with every blank removed;
//   "pos":   the integer OpenDate; then the integer TradeID;
//   other:   the integer OpenDate, TradeID, then ComTradeID (KeyError when a record lacks it).
// std::invalid_argument for an id or date that does not read as its integer or date-time.
std::vector<std::size_t> datetime_tradeid_order(const std::vector<const Record*>& records, std::string_view mode);
// The temporary keys a sort used to leave in a record; callers remove them from what they sort.
const std::vector<std::string>& sort_scratch_keys();
// The sort keys of one trade in the "trade" order (its date-time as one ordered number, its
// integer TradeID); std::invalid_argument as datetime_tradeid_order.
std::array<std::int64_t, 2> replay_key(const Record& trade);
// The records in that order, each without the temporary sort keys.
List sort_by_datetime_and_tradeid(const List& records, std::string_view mode);

// The fee of `lots` of a trade at the rates named `money_key` / `volume_key` of `m`:
// lots * (Price * multiple * money + volume), in that order.
double trade_fee(double lots, const Record& trade, double multiple, const Record& m, const char* money_key,
                 const char* volume_key);
// The fees of the opens of `trades` at open rates, summed in order from 0.
double open_fees(const std::vector<Record>& trades, double multiple, const Record& m);
// The fees of the SHFE and INE closes of `trades`: close-today rates for flag "3", close rates
// for any other close, summed in order from 0.
double shfe_close_fees(const std::vector<Record>& trades, double multiple, const Record& m);

// The fee of the close `item` of `volume` lots in the replay of its side, after the side opened
// `opened` lots and earlier closes took `closed_before`: close-today rates for what the side
// still holds of today's opens, close rates for the rest.
double side_close_fee(double volume, const Record& item, double opened, double closed_before, double multiple,
                      const Record& m);

// The replay of one position side of one instrument's trades (outside SHFE and INE): the side of
// (Direction, OffsetFlag) is the records with both equal or both different. Returns the integer
// 0 for an empty side, or when `TradeID` is given and no record of the side carries it; with
// `TradeID`, the fee of the first close carrying it in replay order; otherwise the sum of the
// side's close fees (0.0 without a close). Each close pays close-today rates for the volume the
// side opened before it less what earlier closes took, close rates for the rest.
Value replay_side_fee(const std::vector<Record>& trades, const Value& Direction, const Value& OffsetFlag,
                      const Value& TradeID, double multiple, const Record& m);

}  // namespace fg::books
