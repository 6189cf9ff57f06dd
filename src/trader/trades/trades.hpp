// The trades component: the trade book and the trade-return worker that keeps it.
//
// Locking: books() hands out the trade book to a caller that holds data_lock; run_returns() is
// the body of the trade-return worker.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <unordered_set>

#include "core/value.hpp"
#include "platform/channels/thread_chan.hpp"
#include "trader/common/book_index.hpp"
#include "trader/common/book_views.hpp"
#include "trader/common/component_context.hpp"
#include "trader/common/instrument_book.hpp"
#include "trader/common/trading_day_records.hpp"
#include "trader/trades/trade_intake.hpp"

namespace fg {

struct TradeBooks {
  Record trades;  // trade_id -> trade record    (TradeDict)
  Value frame;    // its frame twin              (TradeData)
  // Kept by books::store_trade, the one way every writer stores a trade.
  books::TradeIndex index;
  std::set<std::string> odd_stamps_logged;  // trades whose unreadable date-time was logged once
  // Booked by the trade-return worker, their lot change not yet in the position records (see
  // books::TradeBookView).
  std::unordered_set<std::string> unsettled;
  // The earlier trading days' trades and the books' day (trading_day_records.hpp).
  books::DayShelf shelf;
};

class Trades {
 public:
  // The trade-return worker reads and asks the components below (orders, positions,
  // accounting); building it installs the order book's store hook.
  Trades(ComponentContext ctx, const InstrumentBook& instruments, Orders& orders, Positions& positions,
         Accounting& accounting);
  ~Trades();

  TradeIntake& intake() noexcept { return *intake_; }

  // The books; the caller holds data_lock.
  TradeBooks& books() noexcept { return books_; }
  const TradeBooks& books() const noexcept { return books_; }
  // The trade book as other components read it; the caller holds data_lock.
  books::TradeBookView view() noexcept { return {books_.trades, books_.index, books_.frame, books_.unsettled}; }

  // Body of the trade-return worker: takes trade returns off `in` until the stop token.
  void run_returns(ThreadChan& in);

 private:
  ComponentContext ctx_;
  const InstrumentBook& instruments_;
  TradeBooks books_;
  std::unique_ptr<TradeIntake> intake_;

 public:
  // Stores a simulated fill's trade under `trade_id` through the trade book's one store function
  // and returns the book's record. The caller holds data_lock.
  const Record& store_trade(const std::string& trade_id, Record trade);
};

}  // namespace fg
