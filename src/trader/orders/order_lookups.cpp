// Order and trade lookups over the dict books (through their indexes) and over the frame twins.
#include "trader/orders/order_lookups.hpp"

#include "trader/common/books.hpp"
#include "trader/common/combination_id.hpp"
#include "trader/orders/order_rules.hpp"

namespace fg::books {

namespace {

// An argument that is not truthy counts as not given and filters nothing: empty text and None, and
// any other falsy value.
bool given(const Value& v) { return v.truthy(); }

// pos is always a position within the book here, because it comes from the book's own index or
// from a loop bounded by the book's size.
const Value& value_at(const Record& book, std::size_t pos) { return book.entries()[pos].second; }

// The status word's test; null when the word is none of the two.
bool (*status_test(const Value& word))(const Value&) {
  // Returning null for an unknown word lets callers tell an unknown word apart from an absent one.
  // symbol_orders then lets no order pass, while symbol_order_rows filters nothing.
  if (is_text(word, "Alive")) return &is_alive_status;
  if (is_text(word, "Finished")) return &is_final_status;
  return nullptr;
}

bool is_open(const Value& flag) { return is_text(flag, "0"); }
// Any flag other than the text "0" counts as a close, including a missing or non-text value.
bool is_close(const Value& flag) { return !is_text(flag, "0"); }
bool (*offset_test(const Value& word))(const Value&) {
  if (is_text(word, "Open")) return &is_open;
  if (is_text(word, "Close")) return &is_close;
  return nullptr;
}

bool is_buy(const Value& d) { return is_text(d, "0"); }
bool is_sell(const Value& d) { return is_text(d, "1"); }
bool (*direction_test(const Value& word))(const Value&) {
  if (is_text(word, "Buy")) return &is_buy;
  if (is_text(word, "Sell")) return &is_sell;
  return nullptr;
}

// Runs f(position) over every position of a book of n records.
template <class F>
void each_position(std::size_t n, F&& f) {
  // Visits positions 0 to n-1 in book order, the same positions the index lists hold.
  for (std::size_t i = 0; i < n; ++i) f(i);
}

}  // namespace

List symbol_orders(const OrderTradeBooks& b, const Value& InstrumentID, const Value& OrderStatus,
                   const Value& CombOffsetFlag, const Value& Direction, const Value& OrderMemo) {
  List out;
  auto status = status_test(OrderStatus);
  auto offset = offset_test(CombOffsetFlag);
  auto direction = direction_test(Direction);
  // A given word that matches none of its words ends the lookup before any record is read.
  if ((given(OrderStatus) && !status) || (given(CombOffsetFlag) && !offset) || (given(Direction) && !direction))
    return out;
  const OrderIndex& x = in_step(b.orders, b.order_index);
  auto visit = [&](std::size_t pos) {
    const Value& v = value_at(b.orders, pos);
    const Record& o = v.as_map();
    // The word tests read the fields the store function copied beside the index (the record's
    // own when that copy is incomplete, so a missing field still raises).
    const OrderFacts* f = pos < x.facts.size() && x.facts[pos].complete() ? &x.facts[pos] : nullptr;
    if (given(InstrumentID) && field(o, "InstrumentID") != InstrumentID) return;
    if (status && !status(f ? f->status() : field(o, "OrderStatus"))) return;
    if (offset && !offset(f ? f->offset() : field(o, "CombOffsetFlag"))) return;
    if (direction && !direction(f ? f->direction() : field(o, "Direction"))) return;
    if (given(OrderMemo) && field(o, "OrderMemo") != OrderMemo) return;
    out.push_back(v);
  };
  // The index only narrows the candidates: visit applies every filter again. For example,
  // InstrumentID "rb" with "Alive" walks rb's positions and tests each status. "Alive" alone walks
  // the alive list, and anything else scans the whole book.
  if (given(InstrumentID)) {
    // A non-text id matches no order, so it returns an empty list rather than a full scan.
    if (!InstrumentID.is_str()) return out;  // no order's id is anything but a text
    for (std::size_t pos : positions_of(x.by_instrument, InstrumentID.as_str())) visit(pos);
  } else if (status == &is_alive_status) {
    for (std::size_t pos : x.alive) visit(pos);
  } else {
    each_position(b.orders.size(), visit);
  }
  return out;
}

List symbol_trades(const OrderTradeBooks& b, const Value& InstrumentID) {
  List out;
  if (!given(InstrumentID)) {
    // With no instrument given, every trade is returned in book order without using the index.
    for (const auto& [k, v] : b.trades) out.push_back(v);
    return out;
  }
  if (!InstrumentID.is_str()) return out;
  const TradeIndex& x = in_step(b.trades, b.trade_index);
  for (std::size_t pos : positions_of(x.by_instrument, InstrumentID.as_str())) {
    const Value& v = value_at(b.trades, pos);
    // The index is keyed by the id's text, so each record's value is compared again before it is
    // kept.
    if (field(v.as_map(), "InstrumentID") == InstrumentID) out.push_back(v);
  }
  return out;
}

Value id_order(const OrderTradeBooks& b, const Value& InstrumentID, const Value& order_id, const Value& OrderMemo) {
  if (const Value* known = b.orders.find(order_id)) return *known;
  // A given but unknown order_id yields an empty list. Only an empty text or None order_id falls
  // through to the InstrumentID and OrderMemo search.
  if (given(order_id)) return Value(List{});
  return Value(symbol_orders(b, InstrumentID, Value(), Value(), Value(), OrderMemo));
}

List trades_of_order_id(const OrderTradeBooks& b, const Value& order_id) {
  // An empty book on either side answers empty before any lookup is made.
  if (b.orders.empty() || b.trades.empty()) return {};
  const Value* order = b.orders.find(order_id);
  if (!order) return {};
  return trades_of_order(order->as_map(), b.trades, b.trade_index);
}

Record order_of_trade(const OrderTradeBooks& b, const Value& trade_id) {
  if (b.trades.empty() || b.orders.empty()) return {};
  const Value* trade = b.trades.find(trade_id);
  if (!trade) return {};
  const Record& t = trade->as_map();
  const Value& exch = field(t, "ExchangeID");
  const Value& sys = field(t, "OrderSysID");
  const OrderIndex& x = in_step(b.orders, b.order_index);
  // A link bucket may hold orders of other exchanges or numbers, so the first one whose ExchangeID
  // and OrderSysID both equal the trade's is returned.
  for (std::size_t pos : positions_of(x.by_link, link_key(t))) {
    const Record& o = value_at(b.orders, pos).as_map();
    if (field(o, "ExchangeID") == exch && field(o, "OrderSysID") == sys) return o;
  }
  return {};
}

// ------------------------------------------------------------------ frame variants

namespace {

// The rows of a frame whose cells pass `keep(row)`, as records.
template <class Keep>
List rows_where(const Table& t, Keep&& keep) {
  List out;
  for (std::size_t i = 0; i < t.height(); ++i)
    if (keep(i)) out.push_back(Value(t.row(i)));
  return out;
}

}  // namespace

List symbol_trade_rows(const Table& t, const Value& InstrumentID) {
  if (t.is_empty()) return {};
  // No instrument given: every row of the frame is kept.
  if (!given(InstrumentID)) return rows_where(t, [](std::size_t) { return true; });
  const Column& ids = t.column("InstrumentID");
  return rows_where(t, [&](std::size_t i) { return ids.get(i) == InstrumentID; });
}

List symbol_order_rows(const Table& t, const Value& InstrumentID, const Value& OrderStatus,
                       const Value& CombOffsetFlag) {
  if (t.is_empty()) return {};
  // Unlike symbol_orders, an unknown word here turns into a null test and filters nothing.
  // Direction and OrderMemo are not filtered at all.
  auto status = given(OrderStatus) ? status_test(OrderStatus) : nullptr;
  auto offset = given(CombOffsetFlag) ? offset_test(CombOffsetFlag) : nullptr;
  const Column& ids = t.column("InstrumentID");
  // A column is looked up only when its filter is active, so a frame lacking an unused column is
  // still read.
  const Column* statuses = status ? &t.column("OrderStatus") : nullptr;
  const Column* offsets = offset ? &t.column("CombOffsetFlag") : nullptr;
  return rows_where(t, [&](std::size_t i) {
    if (given(InstrumentID) && ids.get(i) != InstrumentID) return false;
    if (status && !status(statuses->get(i))) return false;
    if (offset && !offset(offsets->get(i))) return false;
    return true;
  });
}

List trade_rows_of_order(const Table& order_frame, const Record& orders, const Table& trades, const Value& order_id) {
  if (order_frame.is_empty() || trades.is_empty()) return {};
  const Value* found = orders.find(order_id);
  if (!found) return {};
  const Record& o = found->as_map();
  const Value& exch = field(o, "ExchangeID");
  const Value& sys = field(o, "OrderSysID");
  const Column& exchanges = trades.column("ExchangeID");
  const Column& sysids = trades.column("OrderSysID");
  const Column& volumes = trades.column("Volume");
  List out;
  double total = 0.0;
  for (std::size_t i = 0; i < trades.height(); ++i) {
    // A trade row belongs to the order only when both its ExchangeID and its OrderSysID match.
    if (exchanges.get(i) != exch || sysids.get(i) != sys) continue;
    total += volumes.get(i).as_float();
    out.push_back(Value(trades.row(i)));
  }
  double want = field(o, "VolumeTraded").as_float();
  // A combination order's trades count both legs. For example, VolumeTraded 3 needs trade volumes
  // totalling 6.
  if (is_combination(plain(field(o, "InstrumentID")))) want *= 2;
  // No matching row, or a total that differs even slightly from the wanted volume, answers empty.
  if (out.empty() || total != want) return {};
  return out;
}

}  // namespace fg::books
