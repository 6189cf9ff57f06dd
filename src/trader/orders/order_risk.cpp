// Order-risk statistics from the dict books and from the frame twins.
#include "trader/orders/order_risk.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/textforms.hpp"
#include "trader/common/books.hpp"

namespace fg::books {

namespace {

const Value kZero(0);

// A decimal integer text as sign and digits without leading zeros; false when it is none.
bool decimal_parts(std::string_view s, bool& negative, std::string& digits) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  negative = false;
  if (b < e && (s[b] == '+' || s[b] == '-')) negative = s[b++] == '-';
  if (b == e) return false;
  for (std::size_t i = b; i < e; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  while (b + 1 < e && s[b] == '0') ++b;
  digits.assign(s.substr(b, e - b));
  if (digits == "0") negative = false;
  return true;
}

// The digits of n + 1 for a non-negative n.
std::string successor(std::string d) {
  int i = static_cast<int>(d.size()) - 1;
  while (i >= 0 && d[i] == '9') d[i--] = '0';
  if (i < 0) return "1" + d;
  ++d[i];
  return d;
}

bool is_option_record(const Record& instrument) {
  const Value* t = instrument.find(Value("OptionsType"));
  if (!t) return false;
  return *t == Value("1") || *t == Value(1) || *t == Value("2") || *t == Value(2);
}

// Appends Python's exact-equality grouping key of a value: numbers by numeric value, texts by
// text, each part closed by a separator.
void append_key(std::string& out, const Value& v) {
  if (v.is_number()) {
    double d = v.as_float();
    if (d == 0.0) d = 0.0;  // -0.0 equals 0.0
    out.push_back('n');
    out.append(reinterpret_cast<const char*>(&d), sizeof d);
  } else if (v.is_str()) {
    out.push_back('s');
    out.append(v.as_str());
  } else {
    out.push_back('r');
    out.append(repr(v));
  }
  out.push_back('\x1f');
}

std::string key_part(const Value& v) {
  std::string out;
  append_key(out, v);
  return out;
}

// Counts of equal keys; repeats() is the sum of (count - 1) over the keys.
struct KeyCounts {
  std::unordered_map<std::string, std::int64_t> counts;
  std::int64_t total = 0;
  void add(const std::string& key) {
    ++total;
    ++counts[key];
  }
  void remove(const std::string& key) {
    --total;
    auto it = counts.find(key);
    if (--it->second == 0) counts.erase(it);
  }
  std::int64_t repeats() const { return total - static_cast<std::int64_t>(counts.size()); }
};

// Sum of (group size - 1) over the groups of equal keys.
template <class Keys>
std::int64_t repeats(const Keys& keys) {
  std::unordered_map<std::string, std::int64_t> groups;
  for (const std::string& k : keys) ++groups[k];
  std::int64_t n = 0;
  for (const auto& [k, c] : groups) n += c - 1;
  return n;
}

bool is_one_of(const Value& v, std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts)
    if (is_text(v, t)) return true;
  return false;
}

// A sum that stays an integer while every term is one (Python's sum from the integer 0).
struct Sum {
  std::int64_t i = 0;
  double f = 0.0;
  bool is_float = false;
  void add(const Value& v) {
    if (v.is_float()) is_float = true;
    if (v.is_int() || v.is_bool()) i += v.as_int();
    else f += v.as_float();
  }
  Value value() const { return is_float ? Value(static_cast<double>(i) + f) : Value(i); }
};

Value otr_by_exchange(const Value& exchange, std::int64_t order_exe) {
  if (is_one_of(exchange, {"SHFE", "INE"})) return Value(static_cast<double>(order_exe) / 1.0 - 1.0);
  if (is_text(exchange, "CFFEX")) return Value(1);
  if (is_one_of(exchange, {"DCE", "CZCE", "GFEX"})) return Value(3);
  return Value();
}

}  // namespace

bool differ_by_one(std::string_view a, std::string_view b) {
  bool na, nb;
  std::string da, db;
  if (!decimal_parts(a, na, da) || !decimal_parts(b, nb, db)) return false;
  if (na == nb) return successor(da) == db || successor(db) == da;
  // Opposite signs: only 0 and -1 are one apart.
  return (da == "0" && nb && db == "1") || (db == "0" && na && da == "1");
}

std::int64_t czce_self_trades(const std::vector<std::pair<std::string, Value>>& ids) {
  std::int64_t n = 0;
  for (std::size_t i = 1; i < ids.size(); ++i)
    if (differ_by_one(ids[i].first, ids[i - 1].first) && ids[i].second != ids[i - 1].second) ++n;
  return n;
}

Record zero_order_risk() {
  return Record{{"cancel_count", kZero}, {"open_volume", kZero}, {"order_count", kZero},
                {"self_trade_count", kZero}, {"order_exe", kZero}, {"otr", kZero}, {"repeat", kZero}};
}

namespace {

// The counts both rules take from the selected orders and trades (positions in their books).
struct RiskCounts {
  std::int64_t cancel_count = 0, has_volume_count = 0, order_count = 0, self_trade_count = 0;
  std::int64_t repeat_open = 0, repeat_close = 0;
  Value open_volume;
};

// The figures of one order the statistics read.
struct Fields {
  Value status, offset, direction, traded, original, price;
};

// The facts the store function copied beside the index; the record itself when they are
// incomplete (a missing field raises KeyError there).
Fields order_fields(const OrderTradeBooks& b, const OrderIndex& ox, std::size_t pos) {
  if (pos < ox.facts.size() && ox.facts[pos].complete()) {
    const OrderFacts& f = ox.facts[pos];
    return Fields{f.status(), f.offset(), f.direction(), f.traded(), f.original(), f.price()};
  }
  const Record& o = b.orders.entries()[pos].second.as_map();
  return Fields{field(o, "OrderStatus"), field(o, "CombOffsetFlag"), field(o, "Direction"),
                field(o, "VolumeTraded"), field(o, "VolumeTotalOriginal"), field(o, "LimitPrice")};
}

// One order's share of the order-side counts; `sign` -1 takes it back out.
struct OrderTally {
  std::int64_t cancel_count = 0, has_volume_count = 0, order_count = 0;
  Sum open_volume;
  KeyCounts open_keys, close_keys;
  std::string key;
  void add(const Fields& o) {
    ++order_count;
    if (is_one_of(o.status, {"2", "4", "5"})) ++cancel_count;
    if (is_text(o.offset, "0")) open_volume.add(o.traded);
    if (o.traded != kZero && is_final_status(o.status)) ++has_volume_count;
    (is_text(o.offset, "0") ? open_keys : close_keys).add(group_key(o));
  }
  // Only for the figures add() took of the same fields; the caller keeps the volume an integer.
  void remove(const Fields& o) {
    --order_count;
    if (is_one_of(o.status, {"2", "4", "5"})) --cancel_count;
    if (is_text(o.offset, "0")) open_volume.i -= o.traded.as_int();
    if (o.traded != kZero && is_final_status(o.status)) --has_volume_count;
    (is_text(o.offset, "0") ? open_keys : close_keys).remove(group_key(o));
  }
  const std::string& group_key(const Fields& o) {
    key.clear();
    append_key(key, o.direction);
    append_key(key, o.offset);
    append_key(key, o.original);
    append_key(key, o.price);
    return key;
  }
  void into(RiskCounts& out) const {
    out.cancel_count = cancel_count;
    out.has_volume_count = has_volume_count;
    out.order_count = order_count;
    out.repeat_open = open_keys.repeats();
    out.repeat_close = close_keys.repeats();
    out.open_volume = open_volume.value();
  }
};

// Whether a memo can keep the order's figures by adding and taking back: a traded volume that is
// an integer (a float would turn the sum into one whose rounding depends on the order of terms).
bool plain_fields(const Fields& o) { return o.traded.is_int() && !o.traded.is_bool(); }

void count_trades(const OrderTradeBooks& b, const TradeIndex& tx, const Positions& trades, RiskCounts& out);

RiskCounts risk_counts(const OrderTradeBooks& b, const OrderIndex& ox, const TradeIndex& tx, const Positions& orders,
                       const Positions& trades) {
  OrderTally t;
  for (std::size_t pos : orders) t.add(order_fields(b, ox, pos));
  RiskCounts out;
  t.into(out);
  count_trades(b, tx, trades, out);
  return out;
}

void count_trades(const OrderTradeBooks& b, const TradeIndex& tx, const Positions& trades, RiskCounts& out) {
  std::string key;
  KeyCounts pairs;
  std::vector<std::pair<std::string, Value>> czce;
  for (std::size_t pos : trades) {
    // The facts the store function copied beside the index; the record's own fields when they
    // are incomplete.
    Value exchange, direction;
    const Value* trade_id = nullptr;
    if (pos < tx.facts.size() && tx.facts[pos].complete()) {
      const TradeFacts& t = tx.facts[pos];
      exchange = t.exchange();
      trade_id = &t.trade_id();
      direction = t.direction();
    } else {
      const Record& r = b.trades.entries()[pos].second.as_map();
      exchange = field(r, "ExchangeID");
      trade_id = &field(r, "TradeID");
      direction = field(r, "Direction");
    }
    if (is_text(exchange, "CZCE"))
      czce.emplace_back(plain(*trade_id), direction);
    else {
      key.clear();
      append_key(key, *trade_id);
      append_key(key, exchange);
      pairs.add(key);
    }
  }
  out.self_trade_count = pairs.repeats() + czce_self_trades(czce);
}

}  // namespace

struct OrderRiskMemo::Parts {
  std::uint64_t rebuilds = 0;  // of the index the figures follow
  std::uint64_t cursor = 0;    // the stores read so far (OrderIndex::touched)
  bool taken = false;
  OrderTally tally;  // the plain orders
  std::unordered_map<std::size_t, Fields> held;  // what each counted order added, by position
  std::size_t irregular = 0;  // counted orders whose figures are not plain (not in the tally)
};

OrderRiskMemo::OrderRiskMemo() = default;
OrderRiskMemo::~OrderRiskMemo() = default;

struct OrderRiskReader {
  // The tally of the orders of `id` (its own and the combinations naming it as a leg) as the
  // book is now; null when one of them is not plain.
  static const OrderTally* read(OrderRiskMemo& memo, const OrderTradeBooks& b, const OrderIndex& ox,
                                const std::string& id) {
    std::unique_ptr<OrderRiskMemo::Parts>& slot = memo.parts_[id];
    if (!slot) slot = std::make_unique<OrderRiskMemo::Parts>();
    OrderRiskMemo::Parts& p = *slot;
    const Positions& own = positions_of(ox.by_instrument, id);
    const Positions& legs = positions_of(ox.by_leg, id);
    auto take = [&](std::size_t pos) {
      Fields f = order_fields(b, ox, pos);
      if (plain_fields(f))
        p.tally.add(f);
      else
        ++p.irregular;
      p.held.emplace(pos, std::move(f));
    };
    const std::uint64_t end = ox.touched_base + ox.touched.size();
    // An order the figures cannot be read from raises (as the walk does) and leaves no half-kept
    // figures: the next reading takes the book whole.
    try {
    if (!p.taken || p.rebuilds != ox.rebuilds || p.cursor < ox.touched_base) {
      p = OrderRiskMemo::Parts{};
      for (std::size_t pos : merged(own, legs)) take(pos);
      p.taken = true;
      p.rebuilds = ox.rebuilds;
    } else {
      for (std::uint64_t k = p.cursor; k < end; ++k) {
        const std::size_t pos = ox.touched[k - ox.touched_base];
        if (auto it = p.held.find(pos); it != p.held.end()) {
          if (plain_fields(it->second))
            p.tally.remove(it->second);
          else
            --p.irregular;
          p.held.erase(it);
        }
        if (std::binary_search(own.begin(), own.end(), pos) || std::binary_search(legs.begin(), legs.end(), pos))
          take(pos);
      }
    }
    } catch (...) {
      slot.reset();
      throw;
    }
    p.cursor = end;
    return p.irregular ? nullptr : &p.tally;
  }
};

namespace {

// The order-to-trade ratio: 0 without orders, messages per filled order less one, else what an
// unfilled book counts (`unfilled`).
template <class Unfilled>
Value order_to_trade(const RiskCounts& c, Unfilled&& unfilled) {
  const std::int64_t order_exe = c.order_count + c.cancel_count;
  if (c.order_count == 0) return kZero;
  if (c.has_volume_count != 0) return Value(static_cast<double>(order_exe) / static_cast<double>(c.has_volume_count) - 1.0);
  return unfilled(order_exe);
}

Record seven_keys(const RiskCounts& c, Value otr) {
  return Record{{"cancel_count", Value(c.cancel_count)},
                {"open_volume", c.open_volume},
                {"order_count", Value(c.order_count)},
                {"self_trade_count", Value(c.self_trade_count)},
                {"order_exe", Value(c.order_count + c.cancel_count)},
                {"otr", std::move(otr)},
                {"repeat", Value(c.repeat_open + c.repeat_close)}};
}

}  // namespace

Record order_risk(const OrderTradeBooks& b, const Record& instruments, const Value& InstrumentID,
                  OrderRiskMemo* memo) {
  if (b.orders.empty()) return zero_order_risk();
  const Record& instrument = instruments.at(InstrumentID).as_map();
  const bool is_option = is_option_record(instrument);
  const Value underlying = instrument.get(Value("UnderlyingInstrID"));

  const OrderIndex& ox = in_step(b.orders, b.order_index);
  const TradeIndex& tx = in_step(b.trades, b.trade_index);
  Positions orders, trades;
  std::optional<RiskCounts> kept;
  if (!is_option) {
    const std::string id = InstrumentID.is_str() ? InstrumentID.as_str() : plain(InstrumentID);
    if (const OrderTally* t = memo ? OrderRiskReader::read(*memo, b, ox, id) : nullptr) {
      kept.emplace();
      t->into(*kept);
      count_trades(b, tx, positions_of(tx.by_instrument, id), *kept);
    } else {
      orders = merged(positions_of(ox.by_instrument, id), positions_of(ox.by_leg, id));
    }
    trades = positions_of(tx.by_instrument, id);
  } else {
    // The pool of one underlying: every instrument with orders or trades whose record names it.
    auto pooled = [&](const std::unordered_map<std::string, Positions>& by_instrument) {
      Positions out;
      for (const auto& [id, list] : by_instrument) {
        const Value* rec = instruments.find(Value(id));
        if (!rec || !rec->is_map()) continue;
        const Value* u = rec->as_map().find(Value("UnderlyingInstrID"));
        if (u && *u == underlying) out.insert(out.end(), list.begin(), list.end());
      }
      std::sort(out.begin(), out.end());
      return out;
    };
    orders = pooled(ox.by_instrument);
    trades = pooled(tx.by_instrument);
  }

  const RiskCounts c = kept ? std::move(*kept) : risk_counts(b, ox, tx, orders, trades);
  const Value& exchange = instrument.get(Value("ExchangeID"));
  Record out = seven_keys(c, order_to_trade(c, [&](std::int64_t order_exe) { return otr_by_exchange(exchange, order_exe); }));
  out.set(Value("repeat_open"), Value(c.repeat_open));
  out.set(Value("repeat_close"), Value(c.repeat_close));
  return out;
}

Record order_risk_by_code(const OrderTradeBooks& b, const Record& instruments, const Value& InstrumentID) {
  if (b.orders.empty()) return zero_order_risk();
  const std::string code = InstrumentID.is_str() ? InstrumentID.as_str() : plain(InstrumentID);
  const OrderIndex& ox = in_step(b.orders, b.order_index);
  const TradeIndex& tx = in_step(b.trades, b.trade_index);
  // Every order whose code holds the requested one (its options and combinations among them): a
  // walk of the book, in book order.
  Positions orders, trades;
  const auto& entries = b.orders.entries();
  for (std::size_t pos = 0; pos < entries.size(); ++pos) {
    const Value& id = field(entries[pos].second.as_map(), "InstrumentID");
    if (id.is_str() && id.as_str().find(code) != std::string::npos) orders.push_back(pos);
  }
  for (std::size_t pos : positions_of(tx.by_instrument, code))
    if (field(b.trades.entries()[pos].second.as_map(), "InstrumentID") == InstrumentID) trades.push_back(pos);
  const RiskCounts c = risk_counts(b, ox, tx, orders, trades);
  // A code without a record has no exchange: only the code's own test can count.
  Value exchange;
  if (const Value* rec = instruments.find(InstrumentID); rec && rec->is_map()) exchange = rec->as_map().get(Value("ExchangeID"));
  return seven_keys(c, order_to_trade(c, [&](std::int64_t) {
    if (is_one_of(exchange, {"SHFE", "INE"}) || code.find('T') != std::string::npos) return Value(1);
    if (is_one_of(exchange, {"DCE", "CZCE", "GFEX", "CFFEX"})) return Value(3);
    return Value();
  }));
}

// ------------------------------------------------------------------ from the frame twins

namespace {

// The rows of a frame whose InstrumentID equals the argument.
std::vector<std::size_t> rows_of(const Table& t, const Value& InstrumentID) {
  std::vector<std::size_t> out;
  if (t.is_empty() || !t.has_column("InstrumentID")) return out;
  const Column& ids = t.column("InstrumentID");
  for (std::size_t i = 0; i < t.height(); ++i)
    if (ids.get(i) == InstrumentID) out.push_back(i);
  return out;
}

// A TradeID with every blank removed, read as a 64-bit integer.
std::optional<std::int64_t> trade_number(const std::string& id) {
  std::string s;
  for (char c : id)
    if (!std::isspace(static_cast<unsigned char>(c))) s.push_back(c);
  bool negative;
  std::string digits;
  if (!decimal_parts(s, negative, digits) || digits.size() > 19) return std::nullopt;
  try {
    const std::int64_t v = std::stoll(digits);
    return negative ? -v : v;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

Record order_risk_from_frames(const Table& of, const Table& tf, const Value& InstrumentID) {
  if (of.is_empty()) return zero_order_risk();
  const std::vector<std::size_t> rows = rows_of(of, InstrumentID);
  std::int64_t cancel_count = 0, has_volume_count = 0;
  Sum open_volume;
  bool shfe_like = false, other_exchange = false;
  std::vector<std::string> keys;
  if (!rows.empty()) {
    const Column& status = of.column("OrderStatus");
    const Column& offset = of.column("CombOffsetFlag");
    const Column& traded = of.column("VolumeTraded");
    const Column& total = of.column("VolumeTotal");
    const Column& exchange = of.column("ExchangeID");
    const Column& direction = of.column("Direction");
    const Column& original = of.column("VolumeTotalOriginal");
    const Column& price = of.column("LimitPrice");
    for (std::size_t i : rows) {
      const Value s = status.get(i), o = offset.get(i), vt = traded.get(i), ex = exchange.get(i);
      if (total.get(i).as_float() > 0 && is_one_of(s, {"0", "4", "5"})) ++cancel_count;
      if (is_text(o, "0")) open_volume.add(vt);
      if (vt.as_float() > 0) ++has_volume_count;
      if (is_one_of(ex, {"SHFE", "INE"})) shfe_like = true;
      if (is_one_of(ex, {"DCE", "CZCE", "GFEX", "CFFEX"})) other_exchange = true;
      keys.push_back(key_part(InstrumentID) + '\x1f' + key_part(o) + '\x1f' + key_part(direction.get(i)) + '\x1f' +
                     key_part(original.get(i)) + '\x1f' + key_part(price.get(i)));
    }
  }
  const auto order_count = static_cast<std::int64_t>(rows.size());

  std::int64_t self_trade_count = 0;
  const std::vector<std::size_t> trade_rows = rows_of(tf, InstrumentID);
  if (!trade_rows.empty()) {
    const Column& exchange = tf.column("ExchangeID");
    const Column& trade_id = tf.column("TradeID");
    const Column& direction = tf.column("Direction");
    std::vector<std::string> outside;
    std::vector<std::pair<std::int64_t, Value>> czce;
    for (std::size_t i : trade_rows) {
      if (is_text(exchange.get(i), "CZCE")) {
        if (auto n = trade_number(plain(trade_id.get(i)))) czce.emplace_back(*n, direction.get(i));
      } else {
        outside.push_back(key_part(trade_id.get(i)));
      }
    }
    if (!outside.empty()) {
      self_trade_count = repeats(outside);
    } else {
      std::stable_sort(czce.begin(), czce.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (std::size_t i = 1; i < czce.size(); ++i)
        if (czce[i].first == czce[i - 1].first + 1 && czce[i].second != czce[i - 1].second) ++self_trade_count;
    }
  }

  const std::int64_t order_exe = order_count + cancel_count;
  Value otr;
  if (order_count == 0)
    otr = kZero;
  else if (has_volume_count != 0)
    otr = Value(static_cast<double>(order_exe) / static_cast<double>(has_volume_count) - 1.0);
  else if (shfe_like || plain(InstrumentID).find('T') != std::string::npos)
    otr = Value(1);
  else if (other_exchange)
    otr = Value(3);

  return Record{{"cancel_count", Value(cancel_count)}, {"open_volume", open_volume.value()},
                {"order_count", Value(order_count)},   {"self_trade_count", Value(self_trade_count)},
                {"order_exe", Value(order_exe)},       {"otr", otr},
                {"repeat", Value(repeats(keys))}};
}

}  // namespace fg::books
