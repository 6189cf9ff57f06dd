// Order rules: ids, the trades of an order, fill price, linking and the frame twin.
#include "trader/orders/order_rules.hpp"

#include "trader/common/combination_id.hpp"

namespace fg::books {

std::string order_id_of(const Record& o) {
  return plain(field(o, "FrontID")) + "_" + plain(field(o, "SessionID")) + "_" + plain(field(o, "OrderRef"));
}

namespace {

// The trades at `candidates` (positions in the trade book, in book order) that link to the order,
// copied, when their volumes add up to what the order has traded; else empty.
template <class Candidates>
List complete_trades(const Record& order, const Record& trades, const Candidates& candidates) {
  List out;
  const Value& exch = field(order, "ExchangeID");
  const Value& sys = field(order, "OrderSysID");
  double total = 0.0;
  for (std::size_t pos : candidates) {
    const Value& v = trades.entries()[pos].second;
    const Record& t = v.as_map();
    if (field(t, "ExchangeID") == exch && field(t, "OrderSysID") == sys) {
      total += field(t, "Volume").as_float();
      out.push_back(v);
    }
  }
  double want = field(order, "VolumeTraded").as_float();
  if (is_combination(plain(field(order, "InstrumentID")))) want *= 2;
  if (total != want) out.clear();
  return out;
}

// Every position of a book, as a range.
struct AllPositions {
  std::size_t n;
  struct It {
    std::size_t i;
    std::size_t operator*() const { return i; }
    It& operator++() { return ++i, *this; }
    bool operator!=(const It& o) const { return i != o.i; }
  };
  It begin() const { return {0}; }
  It end() const { return {n}; }
};

}  // namespace

List trades_of_order(const Record& order, const Record& trades) {
  if (trades.empty()) return {};
  return complete_trades(order, trades, AllPositions{trades.size()});
}

List trades_of_order(const Record& order, const Record& trades, TradeIndex& index) {
  if (trades.empty()) return {};
  const TradeIndex& x = in_step(trades, index);
  return complete_trades(order, trades, positions_of(x.by_link, link_key(order)));
}

Value trade_price(const Record& order, const std::string& instrument_id, const List& trades) {
  if (trades.empty()) return Value();
  const double vt = field(order, "VolumeTraded").as_float();
  if (vt == 0.0) return Value();  // never divided by zero: no fill, no price
  double sum = 0.0;
  if (!is_combination(instrument_id)) {
    for (const Value& t : trades) sum += field(t.as_map(), "Volume").as_float() * field(t.as_map(), "Price").as_float();
  } else {
    auto [leg1, leg2] = two_legs(instrument_id);
    double s1 = 0.0, s2 = 0.0;
    for (const Value& t : trades) {
      const Record& r = t.as_map();
      std::string id = plain(field(r, "InstrumentID"));
      double amount = field(r, "Volume").as_float() * field(r, "Price").as_float();
      if (id == leg1) s1 += amount;
      if (id == leg2) s2 += amount;
    }
    sum = s1 - s2;
  }
  return Value(sum / vt);
}

namespace {

void set_trades(Record& order, List list) {
  Value price;
  if (!list.empty()) price = trade_price(order, plain(field(order, "InstrumentID")), list);
  // Room for exactly the keys that are new: an order is kept all day, and an append past a full
  // record would double its room. A body the order still shares (a reader's snapshot) is copied
  // once straight into that room, not copied at its size and regrown.
  const std::size_t added = (order.contains(Value("trades_list")) ? 0 : 1) +
                            (!price.is_none() && !order.contains(Value("trade_price")) ? 1 : 0);
  if (added > 0) order.reserve_own(order.size() + added);
  order.set(Value("trades_list"), Value(std::move(list)));
  if (!price.is_none()) order.set(Value("trade_price"), std::move(price));
}

}  // namespace

void link_order_trades(Record& order, const Record& trades) {
  if (is_text(field(order, "OrderStatus"), "a")) return;
  set_trades(order, trades_of_order(order, trades));
}

void link_order_trades(Record& order, const Record& trades, TradeIndex& index) {
  if (is_text(field(order, "OrderStatus"), "a")) return;
  set_trades(order, trades_of_order(order, trades, index));
}

void keep_order_trades(Record& order) {
  if (is_text(field(order, "OrderStatus"), "a")) return;
  const Value* held = order.find(Value("trades_list"));
  set_trades(order, held && held->is_list() ? held->as_list() : List{});
}

std::vector<Value> fail_lost_placeholders(Record& orders, OrderIndex& index, const Value& front_id,
                                          const Value& session_id) {
  std::vector<Value> failed;
  for (const auto& [key, v] : orders) {
    if (!v.is_map()) continue;
    const Record& o = v.as_map();
    const Value* status = o.find(Value("OrderStatus"));
    if (!status || !is_text(*status, "a")) continue;
    // A placeholder of this session may still be on its way (its answer has not come yet).
    if (o.get(Value("FrontID")) == front_id && o.get(Value("SessionID")) == session_id) continue;
    failed.push_back(key);
  }
  // Through the store function, so that the index's alive set and copied status follow.
  for (const Value& key : failed)
    store_order(orders, index, plain(key),
                Record{{Value("OrderStatus"), Value("5")}, {Value("StatusMsg"), Value(kLostOrderStatusMsg)}});
  return failed;
}

Table orders_frame(const Record& orders) { return Table::from_records(book_records(orders)); }

}  // namespace fg::books
