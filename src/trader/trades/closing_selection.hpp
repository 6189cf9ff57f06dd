// Which lots and combination rows a closing fill may take, and in which order: the close-date
// rule, the candidate lists and their oldest-first ordering.
//
// Free functions over records. The caller holds data_lock: every list is a set of deep copies
// taken in the same hold in which the closing passes run, so the passes read the values the
// records had before the fill.
#pragma once

#include <string>
#include <string_view>

#include "core/value.hpp"
#include "trader/positions/row_index.hpp"

namespace fg::trades {

// Whether a fill may take a record opened on `open_date` (compared as text with the trader's
// `trading_day`): on SHFE and INE a close-today ("3") takes only today's records, a close ("1")
// or close-yesterday ("4") only older ones, "5" and "6" any, "2" none; other exchanges any date.
bool may_close(const Record& trade, const Value& open_date, const std::string& trading_day);
// The same with the record's OpenDate already as text.
bool may_close_text(const Record& trade, const std::string& open_date, const std::string& trading_day);

// Direction a candidate must have relative to the fill: a plain close and leg 1 of a combination
// close take the opposite side, leg 2 the fill's own side.
enum class Side { Opposite, Same };

// Candidate lots of `instrument_id` on `side`, copied in book order: Volume + TimeFirstVolume
// non-zero and allowed by may_close; with `single_only` also TradeType neither "4" nor "#".
List select_lots(const Record& details, const Record& trade, std::string_view instrument_id, Side side,
                 bool single_only, const std::string& trading_day);

// Candidate combination rows of the leg `instrument_id` on `side`, copied in book order: TotalAmt
// non-zero and allowed by may_close; with a non-empty `comb_instrument_id` only the rows of that
// combination instrument. With `index` (built over `combos` as it stands, usable) only the rows
// it lists under `instrument_id` are read: the same rows, since no other passes the first test.
List select_rows(const Record& combos, const Record& trade, std::string_view instrument_id, Side side,
                 std::string_view comb_instrument_id, const std::string& trading_day,
                 const books::RowIndex* index = nullptr);

// Orders lots oldest first, stably: by OpenDate, then TradeID with its blanks removed, each read
// as a whole number of any size. A value that does not read as one sorts before every number.
void order_lots(List& lots);
// Orders rows the same way with ComTradeID (blanks removed) as the third key.
void order_rows(List& rows);

}  // namespace fg::trades
