// The quote columns a back-test frame may leave out, made from what the frame holds, so that the
// replay, the fill, the report and the rows read back from the data object all see one quote.
//
// Why: the engine reads more of a quote than the data checks require (InstrumentID, TradingDay,
// datetime, LastPrice). A column it reads and the frame lacks would otherwise take the blank
// quote's value: a held lot valued at a PreSettlementPrice of 0, an order refused for want of
// its quote's ctp_datetime, a blank UpdateTime stamped with the machine's clock. Each rule below
// takes only what the data gives; what it does not give stays absent in a way no figure can
// mistake for a price.
//
//   TradingDay, ActionDay  integers: their eight-digit text (20261214 -> "20261214"); the data
//                          checks refuse an integer of another length.
//   ctp_datetime           absent: the cells of datetime (the same instant; nothing copied).
//   UpdateTime             absent, or a null or "" cell: HH:MM:SS of the row's datetime.
//   UpperLimitPrice,       both absent: +inf and -inf, limits that hold every price (the fill
//   LowerLimitPrice        tests no limit it is not given, and a lot is valued at LastPrice).
//                          One without the other is refused by the data checks. A null cell
//                          reads the same for its row (+inf, -inf): no row is passed over for it.
//   PreSettlementPrice     absent, or a null cell: NaN, so a lot valued at it (a LastPrice
//                          outside given limits) is never valued at 0. With limits given the
//                          data checks require the column.
//   AskPrice1..5,          absent: NaN (no book given; a combination is valued from its legs'
//   BidPrice1..5           first levels, which 0.0 within no limits would make a price).
//
// A frame without rows, or (a replay source's blank steps) without datetime, is left as it is.
// Pure functions, any thread. ctp_datetime shares datetime's cells, a price column holds its one
// value once; only the day texts, UpdateTime and a price column with null cells are made row by
// row.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "backtest/frame_columns.hpp"

namespace fg {

// The frame with the columns above derived; the frame itself when nothing is to be derived.
std::shared_ptr<const HeldFrame> with_derived_columns(std::shared_ptr<const HeldFrame> frame);

// The eight-digit text of an integer trading day (YYYYMMDD), as the derived column holds it; false
// for an integer that has not eight digits.
bool day_text(int64_t day, std::string& text);

}  // namespace fg
