// Rules of the trade book: a trade's id, its trade type, the trade frame twin and the sort by
// date and time the frames share.
#pragma once

#include <string>

#include "core/table.hpp"
#include "core/value.hpp"
#include "trader/responses/books.hpp"

namespace fg::books {

// ExchangeID "_" OrderSysID "_" TradeID, as delivered (padding blanks included).
std::string trade_id_of(const Record& trade);
// A TradeType holding the NUL character becomes "0".
void normalise_trade_type(Record& trade);

// The trade frame twin: trades sorted by the date-time of TradeDate and TradeTime
// (keep_last_of_lot: only the last record of each InstrumentID, Direction, TradeID first, as the
// snapshot writer does).
Table trades_frame(const Record& trades, bool keep_last_of_lot = false);
// The frame sorted ascending by date_col and time_col read together as "%Y%m%d %H:%M:%S"
// (stable). A value that does not read so throws TableError.
Table sort_by_datetime(const Table& t, const std::string& date_col = "TradeDate",
                       const std::string& time_col = "TradeTime");

}  // namespace fg::books
