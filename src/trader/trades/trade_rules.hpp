// Rules of the trade book: a trade's id, its trade type, the trade frame twin and the sort by
// date and time the frames share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/table.hpp"
#include "core/value.hpp"
#include "trader/common/books.hpp"

namespace fg::books {

// ExchangeID "_" OrderSysID "_" TradeID, as delivered (padding blanks included).
std::string trade_id_of(const Record& trade);
// A TradeType holding the NUL character becomes "0".
void normalise_trade_type(Record& trade);

// Seconds since 1970-01-01 of a date ("%Y%m%d") and a time ("%H:%M:%S") read together; nullopt
// when either is absent or does not read so ("9:31:05", "2024-03-01", a 30th of February).
std::optional<std::int64_t> datetime_seconds(const Value& date, const Value& time);

// The trade frame twin: trades sorted by the date-time of TradeDate and TradeTime
// (keep_last_of_lot: only the last record of each InstrumentID, Direction, TradeID first, as the
// snapshot writer does). A trade whose stamp does not read sorts as a null date-time (first, as
// polars puts nulls); its book key goes to `odd_keys` when given, so the caller can log it.
Table trades_frame(const Record& trades, bool keep_last_of_lot = false,
                   std::vector<std::string>* odd_keys = nullptr);
// The frame sorted ascending by date_col and time_col read together as "%Y%m%d %H:%M:%S"
// (stable); a row whose values do not read so sorts as null, before every other row.
Table sort_by_datetime(const Table& t, const std::string& date_col = "TradeDate",
                       const std::string& time_col = "TradeTime");

}  // namespace fg::books
