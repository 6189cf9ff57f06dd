// The back-test order entry: admission (funds or closable volume, per leg) and the simulated
// fill that completes the order at once, in whole, at its limit price, booking the order, its one
// trade, the position record, the account, a result row and an equity point.
//
// Threads and locks: insert_order runs on its caller's thread (the operation dispatcher, a
// strategy thread) and holds data_lock once, across the admission and the fill, so the quote
// engine, the snapshot writer and readers of the books see a fill whole or not at all. The
// notices, the snapshot tokens and the equity point (the host's push_draw_data, which may call
// into Python) leave after the release, in that order. Under data_lock the components are asked
// only what never waits under a back-test policy, which must give a quote snapshot for ids the
// cache lacks (rates come from the instrument record; orders never rest, so the frozen figures
// are zeros).
//
// Closes: no close takes more lots than its side holds (the closable volume is capped at
// pos_<side>); a combination's close must also find the lots in the combination's own record,
// which is the one the fill lowers; a close of no lots releases nothing.
//
// Results: the refusal text (a string), or the map {order_id: finished order}. The request gets
// wait_return = True in either case. Refused before anything changes (no number drawn, no quote
// cached): an order after the trader's close() or after the back-test ended, a request the fill
// could not read (a missing key, an unknown instrument or leg), an order for an instrument, a
// spread included, that the replay has not priced (no row of it taken by the quote engine, and
// none in the data set or its first row not replayed yet; named, whatever its signal quote), a
// market order, a signal quote without TradingDay or ctp_datetime. Refused after the instrument's quote is fetched, with no number drawn: a request
// whose terms live order entry refuses (its parameter check: NaN price, volume no integer,
// direction other than "Buy"/"Sell", offset, exchange other than the instrument's; price and
// volume type; the quote's price limits; HedgeFlag, advanced, MinVolume when given), a volume
// that is a truth value, a price that is not finite or, for a plain instrument, not above 0.
// The price limits are the signal quote's, unless it is another instrument's quote: then the
// instrument's own current quote gives them (the signal quote still dates the order). Volume
// limits, tick and banding stay live order entry's alone: a data set's instrument fields need
// not hold them (a blank record's 0 would refuse every order).
// Past the numbers: a spread's open whose leg the replay has given no price yet (named), the
// funds check (a NaN or overflowing figure refuses), the closable volume,
// and a fill whose lot counts or money would leave the range of their arithmetic (refused before
// any book is written). An instrument record or rate map that lacks a field the fill reads raises
// KeyError after the numbers are drawn but before any book is written.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "core/value.hpp"
#include "backtest/result_book.hpp"
#include "trader/accounting/accounting.hpp"
#include "trader/common/component_context.hpp"
#include "trader/common/instrument_book.hpp"
#include "trader/orders/orders.hpp"
#include "trader/positions/positions.hpp"
#include "trader/trades/trades.hpp"

namespace fg {

struct FillDesk {
  ComponentContext ctx;  // lock (data_lock), now, push (notices), save_data (snapshot tokens)
  const InstrumentBook& instruments;
  Accounting& accounting;
  Positions& positions;
  Orders& orders;
  Trades& trades;
  // Raises _OrderRef, then _nRequestID, and gives both (atomic in the trader).
  std::function<std::pair<std::int64_t, std::int64_t>()> next_numbers;
  ResultBook& results;
  // The back-test object's draw_line flag, and its push_draw_data, called with the equity point
  // after data_lock is released.
  std::function<bool()> draw_line;
  std::function<void(const Record& point)> push_draw_data;
  // True once the trader is closed: every later order is refused. Empty: never.
  std::function<bool()> stopped;
  // True once the back-test has ended (its end notice is out, or the run was cut short): every
  // later order is refused, so the report holds what the run booked and nothing after. Read
  // under data_lock. Empty: never.
  std::function<bool()> ended;
  // Why the replay has given the instrument no market price: empty when the data set holds a
  // row of it that has been replayed (a snapshot of its frame's first row is then a market
  // price); else the reason, in brackets, that the refusal shows. An instrument with such a
  // reason, and whose row the quote engine has not taken, has no price the replay could fill or
  // value it at. Empty function: every instrument has one.
  std::function<std::string(const std::string& id)> unpriced;
};

// The back-test insert_order over `request`; see above.
Value insert_order(FillDesk& desk, Record& request);

// The admission alone, with every effect it has in insert_order (wait_return, the numbers drawn,
// quotes cached, frozen volumes stored) and no fill: the refusal text, or None for an order that
// would be filled. What the benchmark measures as admission.
Value admit_order(FillDesk& desk, Record& request);

// The price a leg is checked at, order entry's own rule: a plain instrument's limit order at its
// LimitPrice; otherwise, a spread's legs included, the check price of the leg's quote (its last
// price within the limits, else its previous settlement price). Never the spread's own price, a
// difference of prices: a spread's legs are valued at their latest replayed quotes, and a spread
// whose leg the replay has not priced yet cannot be costed (its open is refused, naming the leg).
Value leg_check_price(const Record& request, const Record& leg_quote);

}  // namespace fg
