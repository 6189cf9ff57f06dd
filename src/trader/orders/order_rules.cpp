// Order rules: ids, the trades of an order, fill price, linking and the frame twin.
#include "trader/orders/order_rules.hpp"

#include "trader/positions/position_rules.hpp"

namespace fg::books {

std::string order_id_of(const Record& o) {
  return plain(field(o, "FrontID")) + "_" + plain(field(o, "SessionID")) + "_" + plain(field(o, "OrderRef"));
}

namespace {

// The fills found for an order, kept only when their volumes add up to what it traded.
List complete_fills(const Record& order, List fills, double total) {
  double want = field(order, "VolumeTraded").as_float();
  if (plain(field(order, "InstrumentID")).find('&') != std::string::npos) want *= 2;
  if (total != want) fills.clear();
  return fills;
}

bool fills_order(const Record& trade, const Value& exch, const Value& sys) {
  return field(trade, "ExchangeID") == exch && field(trade, "OrderSysID") == sys;
}

}  // namespace

List trades_of_order(const Record& order, const Record& trades) {
  List out;
  if (trades.empty()) return out;
  const Value& exch = field(order, "ExchangeID");
  const Value& sys = field(order, "OrderSysID");
  double total = 0.0;
  for (const auto& [k, v] : trades) {
    const Record& t = v.as_map();
    if (fills_order(t, exch, sys)) {
      total += field(t, "Volume").as_float();
      out.push_back(v);
    }
  }
  return complete_fills(order, std::move(out), total);
}

std::string TradesByOrder::order_key(const Value& exchange_id, const Value& order_sys_id) {
  // The unit separator cannot occur in either id, so distinct pairs give distinct keys.
  return plain(exchange_id) + '\x1f' + plain(order_sys_id);
}

void TradesByOrder::add(const Value& key, const Value& trade) {
  if (!trade.is_map()) return;
  const Record& t = trade.as_map();
  const Value* exch = t.find(Value("ExchangeID"));
  const Value* sys = t.find(Value("OrderSysID"));
  if (!exch || !sys) return;
  by_order_[order_key(*exch, *sys)].push_back(key);
}

void TradesByOrder::refresh(const Record& trades) {
  const auto& entries = trades.entries();
  const bool changed = entries.size() < indexed_ || (indexed_ > 0 && entries[indexed_ - 1].first != last_key_);
  if (changed) {
    by_order_.clear();
    indexed_ = 0;
  }
  for (; indexed_ < entries.size(); ++indexed_) add(entries[indexed_].first, entries[indexed_].second);
  last_key_ = indexed_ > 0 ? entries[indexed_ - 1].first : Value();
}

const std::vector<Value>* TradesByOrder::keys_of(const Value& exchange_id, const Value& order_sys_id) const {
  auto it = by_order_.find(order_key(exchange_id, order_sys_id));
  return it == by_order_.end() ? nullptr : &it->second;
}

List trades_of_order(const Record& order, const Record& trades, TradesByOrder& index) {
  List out;
  if (trades.empty()) return out;
  index.refresh(trades);
  const Value& exch = field(order, "ExchangeID");
  const Value& sys = field(order, "OrderSysID");
  const std::vector<Value>* keys = index.keys_of(exch, sys);
  if (!keys) return complete_fills(order, std::move(out), 0.0);
  double total = 0.0;
  for (const Value& k : *keys) {
    const Value* v = trades.find(k);
    // A trade merged since it was indexed may name another order now: checked as the walk does.
    if (!v || !fills_order(v->as_map(), exch, sys)) continue;
    total += field(v->as_map(), "Volume").as_float();
    out.push_back(*v);
  }
  return complete_fills(order, std::move(out), total);
}

Value trade_price(const Record& order, const std::string& instrument_id, const List& trades) {
  if (trades.empty()) return Value();
  const double vt = field(order, "VolumeTraded").as_float();
  if (vt == 0.0) return Value();  // never divided by zero: no fill, no price
  double sum = 0.0;
  if (instrument_id.find('&') == std::string::npos) {
    for (const Value& t : trades) sum += field(t.as_map(), "Volume").as_float() * field(t.as_map(), "Price").as_float();
  } else {
    auto [leg1, leg2] = combination_legs(instrument_id);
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

void link_order_trades(Record& order, const Record& trades) {
  if (is_text(field(order, "OrderStatus"), "a")) return;
  List list = trades_of_order(order, trades);
  Value price;
  if (!list.empty()) price = trade_price(order, plain(field(order, "InstrumentID")), list);
  order.set(Value("trades_list"), Value(std::move(list)));
  if (!price.is_none()) order.set(Value("trade_price"), std::move(price));
}

void link_order_trades(Record& order, const Record& trades, TradesByOrder& index) {
  if (is_text(field(order, "OrderStatus"), "a")) return;
  List list = trades_of_order(order, trades, index);
  Value price;
  if (!list.empty()) price = trade_price(order, plain(field(order, "InstrumentID")), list);
  order.set(Value("trades_list"), Value(std::move(list)));
  if (!price.is_none()) order.set(Value("trade_price"), std::move(price));
}

std::vector<Value> fail_lost_placeholders(Record& orders, const Value& front_id, const Value& session_id) {
  std::vector<Value> failed;
  for (auto& [key, v] : orders) {
    if (!v.is_map()) continue;
    Record& o = v.as_map();
    const Value* status = o.find(Value("OrderStatus"));
    if (!status || !is_text(*status, "a")) continue;
    // A placeholder of this session may still be on its way (its answer has not come yet).
    if (o.get(Value("FrontID")) == front_id && o.get(Value("SessionID")) == session_id) continue;
    o.set(Value("OrderStatus"), Value("5"));
    o.set(Value("StatusMsg"), Value(kLostOrderStatusMsg));
    failed.push_back(key);
  }
  return failed;
}

Table orders_frame(const Record& orders) { return Table::from_records(book_records(orders)); }

}  // namespace fg::books
