// The const views through which a component reads the books of a component above it, whose
// types the layer order keeps it from naming: the owner builds each from the component that owns
// the books and hands it over once, before the workers start.
//
// Read with data_lock held. The books are const: only their owner writes them, through its
// operations. The indexes are not: in_step rebuilds a stale one before it is read.
#pragma once

#include <string>
#include <unordered_set>

#include "core/value.hpp"
#include "trader/common/book_index.hpp"

namespace fg::books {

// The order book (the orders component's) and its index.
struct OrderBookView {
  const Record& orders;
  OrderIndex& index;
};

// The trade book (the trades component's), its index and its frame twin.
struct TradeBookView {
  const Record& trades;
  TradeIndex& index;
  const Value& frame;
  // Trades booked whose lots are not in the position records yet: the trade look-ups leave them
  // out until then, so a trade seen there is always in get_position too.
  const std::unordered_set<std::string>& unsettled;
};

// What the positions component's books give the components below it: the combination rows, the
// quote cache and the ids the owner unsubscribed.
struct PositionBookView {
  const Record& combine_details;
  const Record& quotes;
  const std::unordered_set<std::string>& unsubscribed;
};

}  // namespace fg::books
