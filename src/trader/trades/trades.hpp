// The trades component: the trade book and the trade-return worker that keeps it.
//
// Locking: books() hands out the trade book to a caller that holds data_lock; run_returns() is
// the body of the trade-return worker.
#pragma once

#include <set>
#include <string>

#include "core/value.hpp"
#include "trader/orders/order_rules.hpp"
#include "platform/channels/thread_chan.hpp"
#include "trader/session/component_context.hpp"
#include "trader/session/instrument_book.hpp"

namespace fg {

struct TradeBooks {
  Record trades;  // trade_id -> trade record    (TradeDict)
  Value frame;    // its frame twin              (TradeData)
  std::set<std::string> odd_stamps_logged;  // trades whose unreadable date-time was logged once
  books::TradesByOrder by_order;            // the trades indexed by the order they fill
};

class Trades {
 public:
  Trades(ComponentContext ctx, const InstrumentBook& instruments);

  // The books; the caller holds data_lock.
  TradeBooks& books() noexcept { return books_; }
  const TradeBooks& books() const noexcept { return books_; }

  // Body of the trade-return worker: takes trade returns off `in` until the stop token.
  void run_returns(ThreadChan& in);

 private:
  ComponentContext ctx_;
  const InstrumentBook& instruments_;
  TradeBooks books_;
};

}  // namespace fg
