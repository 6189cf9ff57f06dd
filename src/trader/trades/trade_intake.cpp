// The trade-return intake: booking, order link, open or close, refreshes and notices of a fill.
#include "trader/trades/trade_intake.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/literal_key.hpp"
#include "core/settings.hpp"
#include "core/textforms.hpp"
#include "frame/gateway_common.hpp"
#include "trader/accounting/accounting.hpp"
#include "trader/common/book_index.hpp"
#include "trader/common/books.hpp"
#include "trader/common/combination_id.hpp"
#include "trader/orders/order_lookups.hpp"
#include "trader/orders/order_rules.hpp"
#include "trader/orders/orders.hpp"
#include "trader/positions/position_rules.hpp"
#include "trader/positions/positions.hpp"
#include "trader/common/capped_text.hpp"
#include "trader/trades/account_lot_sums.hpp"
#include "trader/trades/account_recompute.hpp"
#include "trader/trades/closing_passes.hpp"
#include "trader/trades/leg_fill_prices.hpp"
#include "trader/trades/opening_lots.hpp"
#include "trader/trades/trade_rules.hpp"
#include "trader/trades/trades.hpp"

namespace fg {

const char* const kOrderBookedWake = "OrderBookedWake";

namespace {

const Value kReturn("return");

bool is_wake(const Value& v) { return v.is_str() && v.as_str() == kOrderBookedWake; }

bool is_text(const Value& v, const char* s) { return v.is_str() && v.as_str() == s; }

std::string text_field(const Record& r, const Value& key) { return books::plain(r.at(key)); }

Value notice(const Value& name, Value body) {
  Record r;
  r.reserve(2);
  r.append_new(name, std::move(body));
  r.append_new(kReturn, Value(true));
  return Value(std::move(r));
}

// {key: v}; a trade id stays a plain text key (ids come without end over a day), as in the book.
Value keyed(Value key, Value v, bool plain = false) {
  Record r;
  r.reserve(1);
  if (plain)
    r.append_plain(std::move(key), std::move(v));
  else
    r.append_new(std::move(key), std::move(v));
  return Value(std::move(r));
}

// The options of a refresh query a fill sends: no answer back to the owner, no log line.
Record quiet_query(const Value* instrument_id = nullptr) {
  Record r;
  r.reserve(3);
  if (instrument_id) r.append_new(literal_key<"InstrumentID">(), *instrument_id);
  r.append_new(literal_key<"no_back">(), Value(true));
  r.append_new(literal_key<"no_log">(), Value(true));
  return r;
}

// The facts of a fill that a second one under the same key may not change: "key:old->new" for
// each that differs, joined by commas; empty when the two agree (a replay).
std::string changed_facts(const Record& booked, const Record& again) {
  std::string out;
  for (const char* key : {"InstrumentID", "Direction", "Volume", "Price"}) {
    const Value k(key);
    const Value* was = booked.find(k);
    const Value* now = again.find(k);
    if (was && now && *was == *now) continue;
    if (!was && !now) continue;
    if (!out.empty()) out += ",";
    out += std::string(key) + ":" + (was ? repr(*was) : "缺少") + "->" + (now ? repr(*now) : "缺少");
  }
  return out;
}

// The order a fill names by its exchange link (ExchangeID, OrderSysID), nullptr while none is
// booked. The caller holds data_lock.
const Record* order_of_link(const Record& fill, const Record& orders, books::OrderIndex& order_index) {
  const Value* exchange = fill.find(literal_key<"ExchangeID">());
  const Value* sys_id = fill.find(literal_key<"OrderSysID">());
  if (!exchange || !sys_id) return nullptr;
  for (std::size_t pos : books::positions_of(books::in_step(orders, order_index).by_link, books::link_key(fill))) {
    const Value& v = orders.entries()[pos].second;
    if (!v.is_map()) continue;
    const Value* e = v.as_map().find(literal_key<"ExchangeID">());
    const Value* s = v.as_map().find(literal_key<"OrderSysID">());
    if (e && s && *e == *exchange && *s == *sys_id) return &v.as_map();
  }
  return nullptr;
}

// A finite number of a record, nullopt when the key is missing or holds none.
std::optional<double> finite_member(const Record& r, const Value& key) {
  const Value* v = r.find(key);
  if (!v || !v->is_number() || v->is_bool()) return std::nullopt;
  const double x = v->as_float();
  return std::isfinite(x) ? std::optional<double>(x) : std::nullopt;
}

// Whether a fill whose order is not known yet may be a leg of a spread order: typed as a leg
// ("4", "#"), or of an instrument that a combination of the instrument book has for a leg (a
// front may type a leg fill as a plain one). Walks the instruments: asked only of a fill outside
// its own limits.
bool may_be_leg(const Record& fill, const std::string& id, const Record& instruments) {
  if (const Value* type = fill.find(literal_key<"TradeType">())) {
    const std::string t = books::plain(*type);
    if (t == "4" || t == "#") return true;
  }
  for (const auto& [key, v] : instruments) {
    const std::string cid = books::plain(key);
    if (!books::is_combination(cid)) continue;
    const std::vector<std::string> legs = books::combination_legs(cid);
    if (std::find(legs.begin(), legs.end(), id) != legs.end()) return true;
  }
  return false;
}

// A trade id as fronts pad it or not: its blanks left out.
std::string without_blanks(std::string id) {
  std::erase(id, ' ');
  return id;
}

// Whether the trade book holds a fill of `exchange` under TradeID `trade_id` (blanks left out) of
// `instrument`, other than the one under `key`: an exchange numbers every fill of a day once, so
// another fill under that number is no fill of its own. Walks the instrument's trades: asked only
// of a fill the checks refused. The caller holds data_lock.
bool trade_id_booked(const Record& trades, books::TradeIndex& index, const std::string& key,
                     const std::string& exchange, const std::string& instrument, const std::string& trade_id) {
  if (trade_id.empty()) return false;
  const auto& entries = trades.entries();
  for (std::size_t pos : books::positions_of(books::in_step(trades, index).by_instrument, instrument)) {
    if (pos >= entries.size() || !entries[pos].second.is_map() || books::plain(entries[pos].first) == key) continue;
    const Record& t = entries[pos].second.as_map();
    const Value* e = t.find(literal_key<"ExchangeID">());
    const Value* tid = t.find(literal_key<"TradeID">());
    if (e && tid && books::plain(*e) == exchange && without_blanks(books::plain(*tid)) == trade_id) return true;
  }
  return false;
}

// Trade ids in their order: as whole numbers, blanks left out (shorter first, then by text).
bool earlier_trade_id(std::string a, std::string b) {
  a = without_blanks(std::move(a));
  b = without_blanks(std::move(b));
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// Why the fill at `price` of leg `id` of the combination order on `ordered` is not one the spread
// can make (leg_fill_prices.hpp), empty when it can be or when the legs' quotes give no limits of
// the fill's day. The other leg's fill of the same match: the order's fills of each leg, in the
// order of their trade ids, pair the n-th of one leg with the n-th of the other (each match fills
// both legs); a fill of the other leg outside its own bound pairs with none. The caller holds
// data_lock.
std::string leg_fill_refusal(const Record& fill, const std::string& key, double price, const std::string& id,
                             const std::string& ordered, const Record& trades, books::TradeIndex& trade_index,
                             const Record& quotes, const std::string& fill_day) {
  const std::vector<std::string> legs = books::combination_legs(ordered);
  // A fill under the combination's own id is priced as the spread, by no leg's figures.
  if (legs.size() != 2 || legs[0] == legs[1] || (id != legs[0] && id != legs[1])) return {};
  auto limits_of = [&](const std::string& leg) -> std::optional<trades::PriceLimits> {
    const Value* q = quotes.find(Value(leg));
    if (!q || !q->is_map()) return std::nullopt;
    return trades::day_limits(q->as_map(), fill_day);
  };
  const std::optional<trades::PriceLimits> leg1 = limits_of(legs[0]), leg2 = limits_of(legs[1]);
  if (!leg1 || !leg2) return {};
  const bool first = id == legs[0];
  const std::string& other_leg = first ? legs[1] : legs[0];
  const Value* exchange = fill.find(literal_key<"ExchangeID">());
  const Value* sys_id = fill.find(literal_key<"OrderSysID">());
  const Value* own_id = fill.find(literal_key<"TradeID">());
  std::optional<double> other;
  if (exchange && sys_id && own_id) {
    const std::string own = books::plain(*own_id);
    std::vector<std::string> mine{own};
    std::vector<std::pair<std::string, double>> theirs;
    for (std::size_t pos : books::positions_of(books::in_step(trades, trade_index).by_link, books::link_key(fill))) {
      const auto& [k, v] = trades.entries()[pos];
      if (!v.is_map() || books::plain(k) == key) continue;
      const Record& t = v.as_map();
      const Value* e = t.find(literal_key<"ExchangeID">());
      const Value* s = t.find(literal_key<"OrderSysID">());
      const Value* i = t.find(literal_key<"InstrumentID">());
      const Value* tid = t.find(literal_key<"TradeID">());
      const Value* p = t.find(literal_key<"Price">());
      if (!e || !s || !i || !tid || !p || *e != *exchange || *s != *sys_id || !p->is_number()) continue;
      const std::string leg = books::plain(*i);
      if (leg == id) {
        mine.push_back(books::plain(*tid));
      } else if (leg == other_leg && std::isfinite(p->as_float()) &&
                 trades::within_leg_bound(p->as_float(), !first, *leg1, *leg2)) {
        theirs.emplace_back(books::plain(*tid), p->as_float());
      }
    }
    std::sort(mine.begin(), mine.end(), earlier_trade_id);
    std::sort(theirs.begin(), theirs.end(),
              [](const auto& a, const auto& b) { return earlier_trade_id(a.first, b.first); });
    const auto rank = static_cast<std::size_t>(std::find(mine.begin(), mine.end(), own) - mine.begin());
    if (rank < theirs.size()) other = theirs[rank].second;
  }
  return trades::leg_price_refusal(price, first, *leg1, *leg2, other);
}

// Why a fill no market can make is not booked, empty when it may be. Its own figures: the Volume
// is a whole number from 1; the Price, and the money it moves (Price x Volume x VolumeMultiple),
// are finite numbers. Against its order, once `order` is booked: the fill is of the order's
// instrument (a combination order's fills are of its legs), and its Volume does not exceed what
// the order has left on that instrument (VolumeTotalOriginal less the fills of that instrument
// booked on it under other keys; a combination order fills each leg by its own volume). Against
// the day's price limits, where the quote the trader holds of the instrument gives them for the
// fill's trading day: the Price lies within them; a leg fill of a combination order lies within
// what the spread allows instead. Before its order is known, a fill that may be a leg is not held
// to its own limits: with `judged_with_order` (the intake checks it again once its order comes)
// any that may be a leg (may_be_leg), else, where nothing checks it again, one typed "4".
// The caller holds data_lock.
std::string unbookable(const Record& fill, const std::string& key, const Record* order, const Record& trades,
                       books::TradeIndex& trade_index, const Record& quotes, const Record& instruments,
                       bool judged_with_order) {
  const Value* volume = fill.find(literal_key<"Volume">());
  if (!volume || !volume->is_int() || volume->as_int() < 1)
    return "成交数量不是正整数:" + (volume ? repr(*volume) : std::string("缺少"));
  const Value* price = fill.find(literal_key<"Price">());
  if (!price || !price->is_number() || !std::isfinite(price->as_float()))
    return "成交价格不是有限数:" + (price ? repr(*price) : std::string("缺少"));
  const Value* instrument = fill.find(literal_key<"InstrumentID">());
  if (!instrument) return {};
  const std::string id = books::plain(*instrument);
  if (const Value* ins = instruments.find(*instrument); ins && ins->is_map())
    if (const std::optional<double> vm = finite_member(ins->as_map(), literal_key<"VolumeMultiple">()))
      if (!std::isfinite(price->as_float() * static_cast<double>(volume->as_int()) * *vm))
        return "成交金额不是有限数:" + repr(*price) + "x" + std::to_string(volume->as_int()) + "x" + repr(Value(*vm));
  std::string ordered;  // the order's instrument ("" while the order is not booked)
  if (order) {
    if (const Value* oi = order->find(literal_key<"InstrumentID">())) ordered = books::plain(*oi);
    if (!ordered.empty() && ordered != id) {
      const std::vector<std::string> legs =
          books::is_combination(ordered) ? books::combination_legs(ordered) : std::vector<std::string>{};
      if (std::find(legs.begin(), legs.end(), id) == legs.end())
        return "成交合约与委托合约不符:" + id + ",委托合约:" + ordered;
    }
    const Value* original = order->find(literal_key<"VolumeTotalOriginal">());
    if (original && original->is_int()) {
      const std::string link = books::link_key(fill);
      const Value* exchange = fill.find(literal_key<"ExchangeID">());
      const Value* sys_id = fill.find(literal_key<"OrderSysID">());
      std::int64_t left = original->as_int();
      for (std::size_t pos : books::positions_of(books::in_step(trades, trade_index).by_link, link)) {
        const auto& [k, v] = trades.entries()[pos];
        if (!v.is_map() || books::plain(k) == key) continue;
        const Record& t = v.as_map();
        const Value* e = t.find(literal_key<"ExchangeID">());
        const Value* s = t.find(literal_key<"OrderSysID">());
        const Value* i = t.find(literal_key<"InstrumentID">());
        const Value* booked = t.find(literal_key<"Volume">());
        if (e && s && exchange && sys_id && *e == *exchange && *s == *sys_id && i && *i == *instrument && booked &&
            booked->is_int())
          left -= booked->as_int();
      }
      if (volume->as_int() > left)
        return "成交数量超过委托剩余数量:" + std::to_string(volume->as_int()) + ">" +
               std::to_string(std::max<std::int64_t>(left, 0));
    }
  }
  const double p = price->as_float();
  // The fill's day as every check reads it: one that is not a date is none, and lifts no limit.
  const std::string fill_day = books::record_day(fill);
  // A leg fill of a combination order is priced by the spread it makes (the second leg at the
  // first leg's price less the spread), not by its leg's own market: it is held to what the
  // spread allows (leg_fill_prices.hpp), not to its leg's limits.
  if (order && books::is_combination(ordered))
    return leg_fill_refusal(fill, key, p, id, ordered, trades, trade_index, quotes, fill_day);
  const Value* q = quotes.find(*instrument);
  if (!q || !q->is_map()) return {};
  // The limits are those of the quote's trading day: a fill dated another day is not held to them.
  const std::optional<trades::PriceLimits> limits = trades::day_limits(q->as_map(), fill_day);
  if (!limits || (limits->lower <= p && p <= limits->upper)) return {};
  // Before its order is known, a fill that may be a spread's leg (typed as one, or of an
  // instrument some combination has for a leg) cannot be judged by its own limits: its order
  // decides, and the intake checks it again when the order comes.
  if (!order) {
    const Value* type = fill.find(literal_key<"TradeType">());
    if (judged_with_order ? may_be_leg(fill, id, instruments) : (type && books::plain(*type) == "4")) return {};
  }
  return "成交价格超出当日涨跌停价:" + repr(*price) + ",跌停价:" + repr(Value(limits->lower)) + ",涨停价:" +
         repr(Value(limits->upper));
}

// A booked trade is kept all day: stamped with the layout of its shape (the front's trade return
// always gives the same keys), it finds them through the layout's table.
books::ShapeLayouts& trade_shapes() {
  static auto* shapes = new books::ShapeLayouts(4);  // never destroyed, as its layouts
  return *shapes;
}

}  // namespace

TradeIntake::TradeIntake(const ComponentContext& ctx, const InstrumentBook& instruments, TradeBooks& books,
                         Orders& orders, Positions& positions, Accounting& accounting)
    : ctx_(ctx), instruments_(instruments), books_(books), orders_(orders), positions_(positions),
      accounting_(accounting) {
  orders_.on_order_stored([this](Record& order) { order_booked(order); });
  orders_.on_unbooked_fills(
      [this](std::vector<Record>& lots, std::vector<Record>& money) { unbooked_fills(lots, money); });
  orders_.on_fills_in_books([this](const Record& order) { return fills_in_books(order); });
}

double TradeIntake::wall_now() const {
  using namespace std::chrono;
  return duration_cast<duration<double>>(ctx_.now().time_since_epoch()).count();
}

std::string TradeIntake::refusal_of(const Record& fill, const std::string& key) {
  return unbookable(fill, key, order_of_link(fill, orders_.books().orders, orders_.books().index), books_.trades,
                    books_.index, positions_.books().quotes, instruments_.instruments, false);
}

void TradeIntake::log_line(const std::string& text) { ctx_.log(now_text(ctx_) + text + "\n", true); }

std::vector<std::string> TradeIntake::parked() const {
  std::lock_guard lk(*ctx_.lock);
  std::vector<std::string> out;
  for (const auto& [fill, link] : parked_) out.push_back(fill.key);
  return out;
}

// ------------------------------------------------------------------ the store hook

void TradeIntake::order_booked(Record& order) {
  const std::string link = books::link_key(order);
  const books::TradeIndex& x = books::in_step(books_.trades, books_.index);
  // Only an order with booked fills gets a list: the others keep the fields the front sent.
  // Where an order holds its own fills, whoever stores it keeps that list (keep_order_trades):
  // relinking by the trade book here would empty the list of an order answered again with
  // another VolumeTraded and leave its earlier trade_price standing.
  if (!policy_of(ctx_).queries.trades_of_order_from_list && !books::positions_of(x.by_link, link).empty()) {
    try {
      books::link_order_trades(order, books_.trades, books_.index);
    } catch (const std::exception&) {
      // A record without the fields of an order: it is linked when the worker meets it.
    }
  }
  if (in_ && (link == awaited_link_ || parked_links_.count(link))) in_->put(Value(kOrderBookedWake));
  // Read through the const find: the writable one would copy the order's body while its sender
  // still shares it (the notice it sends), one copy of every order booked.
  const Record& booked = order;
  const Value* traded = booked.find(literal_key<"VolumeTraded">());
  const Value* oid = booked.find(literal_key<"order_id">());
  if (traded && traded->is_int() && traded->as_int() > 0 && oid && oid->is_str() && !link.empty())
    traded_orders_[link] = oid->as_str();
}

void TradeIntake::unbooked_fills(std::vector<Record>& lots, std::vector<Record>& money) {
  if (traded_orders_.empty()) return;
  const books::TradeIndex& x = books::in_step(books_.trades, books_.index);
  const auto& entries = books_.trades.entries();
  auto due = [](const std::unordered_map<std::string, std::int64_t>& m, const std::string& link) {
    auto at = m.find(link);
    return at == m.end() ? std::int64_t{0} : at->second;
  };
  for (auto it = traded_orders_.begin(); it != traded_orders_.end();) {
    const Value* live = orders_.books().orders.find(Value(it->second));
    const Value* traded = live && live->is_map() ? live->as_map().find(literal_key<"VolumeTraded">()) : nullptr;
    std::int64_t stored = 0;
    for (std::size_t pos : books::positions_of(x.by_link, it->first)) {
      if (pos >= entries.size() || !entries[pos].second.is_map()) continue;
      const Value* v = entries[pos].second.as_map().find(literal_key<"Volume">());
      if (v && v->is_int()) stored += v->as_int();
    }
    const std::int64_t volume = traded && traded->is_int() ? traded->as_int() : 0;
    // A fill is due in the account at least as long as in the lots.
    const std::int64_t for_lots = volume - (stored - due(lots_due_, it->first));
    const std::int64_t for_money = volume - (stored - due(money_due_, it->first));
    // Booked fills only grow until a return shows more traded, which names the order again.
    if (for_money <= 0 && for_lots <= 0) {
      it = traded_orders_.erase(it);
      continue;
    }
    auto working = [&](std::int64_t pending) {
      Record held = live->as_map();
      held.set(literal_key<"VolumeTotal">(), Value(pending));
      held.set(literal_key<"OrderStatus">(), Value("1"));
      return held;
    };
    if (for_lots > 0) lots.push_back(working(for_lots));
    if (for_money > 0) money.push_back(working(for_money));
    ++it;
  }
}

bool TradeIntake::fills_in_books(const Record& order) const {
  const Value* traded = order.find(literal_key<"VolumeTraded">());
  if (!traded || !traded->is_int() || traded->as_int() <= 0) return true;
  const Value* exchange = order.find(literal_key<"ExchangeID">());
  const Value* sys_id = order.find(literal_key<"OrderSysID">());
  const Value* instrument = order.find(literal_key<"InstrumentID">());
  // Without its exchange link no fill can name the order: nothing to wait for.
  if (!exchange || !sys_id || !instrument || books::plain(*sys_id).empty()) return true;
  const std::string link = books::link_key(order);
  // A fill of the order stored but not through its lots and account yet, or parked for it.
  if (money_due_.count(link) || lots_due_.count(link) || parked_links_.count(link)) return false;
  const std::string id = books::plain(*instrument);
  // The instruments it fills: its own, or each leg of a combination.
  std::vector<std::string> filled =
      books::is_combination(id) ? books::combination_legs(id) : std::vector<std::string>{id};
  std::vector<std::int64_t> volume(filled.size(), 0);
  const auto refused = refused_.find(link);
  std::unordered_set<std::string> booked_ids;  // with refusals: its booked fills' TradeIDs, blanks left out
  const auto& entries = books_.trades.entries();
  for (std::size_t pos : books::positions_of(books::in_step(books_.trades, books_.index).by_link, link)) {
    if (pos >= entries.size() || !entries[pos].second.is_map()) continue;
    const Record& t = entries[pos].second.as_map();
    const Value* e = t.find(literal_key<"ExchangeID">());
    const Value* s = t.find(literal_key<"OrderSysID">());
    const Value* i = t.find(literal_key<"InstrumentID">());
    const Value* v = t.find(literal_key<"Volume">());
    if (!e || !s || !i || !v || !v->is_int() || *e != *exchange || *s != *sys_id) continue;
    if (const Value* tid = t.find(literal_key<"TradeID">()); tid && refused != refused_.end())
      booked_ids.insert(without_blanks(books::plain(*tid)));
    const auto at = std::find(filled.begin(), filled.end(), books::plain(*i));
    if (at != filled.end()) volume[static_cast<std::size_t>(at - filled.begin())] += v->as_int();
  }
  // Refused fills that could be the order's count as in: waiting for them, a final return held
  // for its fills would wait out reply_timeout_s, and a login's ready signal behind that return
  // with it. One that could not be (see the header) counts for nothing: its order waits for its
  // true fills, which a front sends a moment later.
  if (refused != refused_.end()) {
    const Value* original = order.find(literal_key<"VolumeTotalOriginal">());
    const std::int64_t ordered = original && original->is_int() ? original->as_int() : traded->as_int();
    std::vector<std::int64_t> counted(filled.size(), 0);
    for (const Refused& r : refused->second) {
      if (r.day != books_.shelf.day() || r.volume < 1 || r.number_taken || booked_ids.count(r.trade_id)) continue;
      const auto at = std::find(filled.begin(), filled.end(), r.instrument);
      if (at == filled.end()) continue;
      const auto n = static_cast<std::size_t>(at - filled.begin());
      if (r.volume > ordered - volume[n] - counted[n]) continue;
      counted[n] += r.volume;
    }
    for (std::size_t n = 0; n < filled.size(); ++n) volume[n] += counted[n];
  }
  return std::all_of(volume.begin(), volume.end(), [&](std::int64_t n) { return n >= traded->as_int(); });
}

bool TradeIntake::first_refusal(const std::string& key, const std::string& day) {
  auto [at, added] = refused_logged_.try_emplace(key, day);
  if (added) return true;
  if (at->second == day) return false;
  at->second = day;
  return true;
}

void TradeIntake::count_refused(const std::string& link, Refused fill) {
  if (link.empty()) return;
  refused_[link].push_back(std::move(fill));
}

// ------------------------------------------------------------------ the worker

TradeIntake::Taken TradeIntake::next() {
  if (!ahead_.empty()) {
    Taken t = std::move(ahead_.front());
    ahead_.pop_front();
    return t;
  }
  return taken(in_->get());
}

TradeIntake::Taken TradeIntake::taken(Value item) {
  // Tokens (the wake item, the stop) are not trade returns.
  const std::int64_t arrival = item.is_map() ? ++arrivals_ : 0;
  return Taken{std::move(item), wall_now(), arrival};
}

void TradeIntake::run(ThreadChan& in) {
  {
    std::lock_guard lk(*ctx_.lock);
    in_ = &in;
  }
  for (;;) {
    if (later_due_.exchange(false)) release_later_days();
    Taken taken = next();
    if (is_exception_token(taken.item)) return;
    if (is_wake(taken.item)) {
      release_parked();
      if (stop_seen_) return;
      continue;
    }
    // A query that waited for the fills before it: each is booked, or parked for its order (a
    // parked fill may wait all day; the query does not wait for it).
    if (is_booked_query_mark(taken.item)) {
      if (ctx_.booked_query) ctx_.booked_query(taken.item);
      continue;
    }
    // Every fill that came before the login's last answer is booked (or parked for its order).
    if (is_login_booked_mark(taken.item)) {
      if (ctx_.login_booked) ctx_.login_booked(taken.item);
      continue;
    }
    // Held while logged out, in its place: a re-initialisation may be rewriting the books. The
    // trader's stop ends the wait.
    if (!ctx_.is_login() && !ctx_.wait_login()) return;
    // However this return ends, the lots are through it once it has.
    struct Through {
      TradeIntake& self;
      std::int64_t arrival;
      ~Through() {
        if (arrival <= 0) return;
        std::lock_guard lk(*self.ctx_.lock);
        // A return held for a later day comes back with its own, earlier place.
        self.lots_through_ = std::max(self.lots_through_, arrival);
      }
    } through{*this, taken.arrival};
    Fill fill;
    fill.t = taken.t;
    fill.arrival = taken.arrival;
    fill.epoch = ctx_.session_epoch ? ctx_.session_epoch() : 0;
    // The return is taken out of the item, which nothing reads again: when the item was the
    // only holder of its body, booking writes it in place instead of copying it.
    Value* rsp = taken.item.is_map() ? taken.item.as_map().find(literal_key<"rsp">()) : nullptr;
    if (!rsp || !rsp->is_map() || rsp->as_map().empty()) continue;
    try {
      std::string link;
      if (!book(std::move(rsp->as_map()), fill, link)) continue;
      Record order = await_order(fill, link);
      if (order.empty()) {
        if (stop_seen_) return;
        {
          std::lock_guard lk(*ctx_.lock);
          parked_.emplace_back(fill, link);
          ++parked_links_[link];
        }
        log_line(" -成交未找到对应委托,已暂存:" + fill.key);
        continue;
      }
      finish(fill, std::move(order));
      orders_.fills_booked();
    } catch (const std::exception& e) {
      // A trade whose handling failed is not kept out of the look-ups for good.
      if (!fill.key.empty()) {
        std::lock_guard lk(*ctx_.lock);
        books_.unsettled.erase(fill.key);
      }
      log_line(" -成交处理出错:" + std::string(e.what()) + ",成交:" + fill.key);
    }
    if (stop_seen_) return;
  }
}

bool TradeIntake::book(Record rsp, Fill& fill, std::string& link) {
  fill.key = books::trade_id_of(rsp);
  link = books::link_key(rsp);
  const auto [front, session] = ctx_.session();
  std::string changed, refused, shelved, later;
  bool held = false, apart = false;
  {
    std::lock_guard lk(*ctx_.lock);
    // A return whose TradingDay is not a date is today's: it takes the books' day, so it meets the
    // day's checks and opens its lot as a fill dated today does.
    books::date_as_today(rsp, books_.shelf);
    // A later day's return waits for the books to reach its day (a login that answers it): one
    // frame never moves the day, and nothing of today's books follows from it meanwhile.
    if (books_.shelf.later(rsp)) {
      const std::string day = books::record_day(rsp);
      held = books_.shelf.hold(day, Value(Record{{Value("rsp"), Value(std::move(rsp))},
                                                 {Value("arrival"), Value(fill.arrival)},
                                                 {Value("t"), Value(fill.t)}}));
      // A full pen is told once, not at every frame of a flood.
      if (held || books_.shelf.tell_full()) later = day;
      apart = true;
    }
    // A trade keeps to its trading day (trading_day_records.hpp): one of an earlier day goes on
    // its day's shelf and is not booked.
    // A return of a day's shelf it is already on (a front replaying that day) is not logged again.
    OrderBooks& ob = orders_.books();
    bool first = false;
    const bool set_aside =
        apart ||
        books::shelve_trade({ob.orders, ob.index, ob.shelf, books_.trades, books_.index, books_.shelf}, fill.key, rsp, &first);
    if (set_aside && first) shelved = books::record_day(rsp);
    // The duplicate test and the store are one hold: a trade-query answer of a re-initialisation
    // cannot book the same trade in between.
    const Value* had = set_aside ? nullptr : books_.trades.find(Value(fill.key));
    // A fill no market can make is logged (once per key) and never stored: the books, and the
    // fills an order finds, stay those of the fills taken.
    std::string why;
    if (!set_aside && !had) {
      const Record* order = order_of_link(rsp, orders_.books().orders, orders_.books().index);
      fill.order_checked = order != nullptr;
      why = unbookable(rsp, fill.key, order, books_.trades, books_.index, positions_.books().quotes,
                       instruments_.instruments, true);
    }
    if (set_aside) {
      // Kept on its day's shelf or held for its day; nothing of today's books follows from it.
    } else if (!why.empty()) {
      const std::string day = books::record_day(rsp);
      if (first_refusal(fill.key, day)) {
        refused = std::move(why);
        const Value* volume = rsp.find(literal_key<"Volume">());
        const Value* tid = rsp.find(literal_key<"TradeID">());
        const Value* instrument = rsp.find(literal_key<"InstrumentID">());
        const Value* exchange = rsp.find(literal_key<"ExchangeID">());
        Refused r{tid ? without_blanks(books::plain(*tid)) : std::string(),
                  instrument ? books::plain(*instrument) : std::string(),
                  volume && volume->is_int() ? volume->as_int() : 0, day};
        r.number_taken = trade_id_booked(books_.trades, books_.index, fill.key,
                                         exchange ? books::plain(*exchange) : std::string(), r.instrument, r.trade_id);
        count_refused(link, std::move(r));
      }
    } else if (!had) {
      // Room for exactly the two keys added here: a booked trade is kept all day, and an append
      // past a full record would double its room.
      rsp.reserve(rsp.size() + 2);
      books::normalise_trade_type(rsp);
      rsp.set(Value("FrontID_SessionID"), Value(books::plain(front) + "_" + books::plain(session)));
      rsp.set(Value("trade_id"), Value(fill.key));
      trade_shapes().stamp(rsp);
      const Value* volume = rsp.find(literal_key<"Volume">());
      fill.link = link;
      fill.volume = volume && volume->is_int() ? volume->as_int() : 0;
      fill.day = books::record_day(rsp);
      books::store_trade(books_.trades, books_.index, fill.key, std::move(rsp));
      books_.unsettled.insert(fill.key);  // until finish has the lots show it (or gives up)
      // Due until finish has changed the lots, then the account (or given up).
      if (fill.volume != 0) {
        lots_due_[link] += fill.volume;
        money_due_[link] += fill.volume;
      }
      return true;
    }
    // A replay is dropped quietly; a fill under a booked key whose facts differ is a fault of the
    // front worth a line, once per key (the booked fill stays).
    if (had && had->is_map() && !changed_logged_.count(fill.key)) {
      changed = changed_facts(had->as_map(), rsp);
      if (!changed.empty()) changed_logged_.insert(fill.key);
    }
  }
  if (!later.empty())
    log_line((held ? " -成交属于较晚交易日,暂存至该交易日开始:" : " -成交属于较晚交易日,暂存已满,此后的未保存:") +
             fill.key + ",交易日:" + later);
  if (!shelved.empty()) log_line(" -成交属于较早交易日,已归入该日记录:" + fill.key + ",交易日:" + shelved);
  if (!changed.empty())
    log_line(capped_text(" -成交编号已登记但内容不同,已忽略:" + fill.key + ",变化:" + changed));
  if (!refused.empty()) {
    log_line(capped_text(" -成交不合理,未入账:" + fill.key + ",原因:" + refused));
    // A final return of its order held for its fills waits for it no longer.
    orders_.fills_booked();
  }
  return false;
}

Record TradeIntake::await_order(const Fill& fill, const std::string& link) {
  const std::string& key = fill.key;
  const auto deadline =
      std::chrono::steady_clock::now() + runtime_settings().duration(RuntimeSettings::ReplyTimeout);
  auto lookup = [&] {
    std::lock_guard lk(*ctx_.lock);
    books::OrderTradeBooks b{orders_.books().orders, orders_.books().index, books_.trades,
                             books_.index};
    Record order = books::order_of_trade(b, Value(key));
    awaited_link_ = order.empty() ? link : std::string();
    return order;
  };
  for (;;) {
    // The awaited link is set under the same hold as the look-up, so an order booked after it
    // finds it and wakes this wait.
    Record order = lookup();
    if (!order.empty()) return order;
    std::optional<Value> got = in_->try_get_until(deadline);
    if (!got || is_exception_token(*got)) {
      if (got) stop_seen_ = true;
      std::lock_guard lk(*ctx_.lock);
      awaited_link_.clear();
      return Record{};
    }
    if (is_wake(*got)) continue;
    // The login's mark while this fill waits for its order: the fill's trade is booked, and when
    // the login's answers hold its lots (it came before them, or under an earlier connection)
    // and no other fill waits here, the books are whole for the ready signal already.
    if (is_login_booked_mark(*got)) {
      bool whole = std::none_of(ahead_.begin(), ahead_.end(), [](const Taken& t) { return t.item.is_map(); });
      if (whole) {
        std::lock_guard lk(*ctx_.lock);
        whole = (ctx_.session_epoch && ctx_.session_epoch() != fill.epoch) || lots_answered(fill);
      }
      if (whole) {
        if (ctx_.login_booked) ctx_.login_booked(*got);
        continue;
      }
    }
    ahead_.push_back(taken(std::move(*got)));
  }
}

void TradeIntake::withdraw_trade(const std::string& key, const std::string& order_id) {
  books_.trades.erase(Value(key));
  books_.index.marks.changed(key);
  books_.unsettled.erase(key);
  // The order's fills as the book now holds them (its store linked the withdrawn one).
  if (Value* live = orders_.books().orders.find(Value(order_id)); live && live->is_map())
    relink_order(live->as_map(), order_id);
}

void TradeIntake::relink_order(Record& order, const std::string& order_id) {
  // Where an order holds its own fills (get_trade_of_order answers its list), the list stays.
  if (policy_of(ctx_).queries.trades_of_order_from_list)
    books::keep_order_trades(order);
  else
    books::link_order_trades(order, books_.trades, books_.index);
  orders_.books().index.marks.changed(order_id);
}

void TradeIntake::day_moved() {
  ThreadChan* in = nullptr;
  {
    std::lock_guard lk(*ctx_.lock);
    // The refusals of the day that ended stand for no order of the new one, whose numbers may be
    // theirs again (fills_in_books already passes them over).
    const std::string& today = books_.shelf.day();
    std::erase_if(refused_logged_, [&](const auto& kept) { return kept.second != today; });
    for (auto it = refused_.begin(); it != refused_.end();) {
      std::erase_if(it->second, [&](const Refused& r) { return r.day != today; });
      it = it->second.empty() ? refused_.erase(it) : std::next(it);
    }
    // Fills parked on the day that ended wait no more either (release_parked lets them go).
    if (books_.shelf.held() == 0 && parked_.empty()) return;
    in = in_;
    if (books_.shelf.held() != 0) later_due_.store(true);
  }
  // Wakes a worker asleep on an empty channel; one busy finds the flag at its next item.
  if (in) in->put(Value(kOrderBookedWake));
}

void TradeIntake::release_later_days() {
  std::vector<Value> due;
  {
    std::lock_guard lk(*ctx_.lock);
    due = books_.shelf.take_due();
  }
  for (auto it = due.rbegin(); it != due.rend(); ++it) {
    Record& held = it->as_map();
    const Value arrival = held.get(Value("arrival"));
    const Value t = held.get(Value("t"));
    ahead_.push_front(Taken{Value(Record{{Value("rsp"), held.at(Value("rsp"))}}), t.is_float() ? t.as_float() : wall_now(),
                            arrival.is_int() ? arrival.as_int() : 0});
  }
}

void TradeIntake::release_parked() {
  std::vector<std::pair<Fill, Record>> ready;
  {
    std::lock_guard lk(*ctx_.lock);
    books::OrderTradeBooks b{orders_.books().orders, orders_.books().index, books_.trades,
                             books_.index};
    for (auto it = parked_.begin(); it != parked_.end();) {
      // A fill parked on a day since set aside waits no more: its trade is on that day's shelf,
      // and a trade under its key in the books is a later day's fill, booked on its own.
      const Fill& parked = it->first;
      if (!parked.day.empty() && parked.day < books_.shelf.day()) {
        for (auto* due : {&lots_due_, &money_due_})
          if (auto at = due->find(parked.link); at != due->end() && (at->second -= parked.volume) <= 0) due->erase(at);
        if (--parked_links_[it->second] == 0) parked_links_.erase(it->second);
        if (!books_.trades.contains(Value(parked.key))) books_.unsettled.erase(parked.key);
        it = parked_.erase(it);
        continue;
      }
      Record order = books::order_of_trade(b, Value(it->first.key));
      if (order.empty()) {
        ++it;
        continue;
      }
      if (--parked_links_[it->second] == 0) parked_links_.erase(it->second);
      ready.emplace_back(it->first, std::move(order));
      it = parked_.erase(it);
    }
  }
  for (auto& [fill, order] : ready) {
    // The account is recomputed from the books as they stand now, this fill's lot included;
    // a recompute of a later fill has already moved local_timestamp past its intake time.
    fill.t = wall_now();
    try {
      finish(fill, std::move(order));
    } catch (const std::exception& e) {
      log_line(" -成交处理出错:" + std::string(e.what()) + ",成交:" + fill.key);
    }
  }
  if (!ready.empty()) orders_.fills_booked();
}

// ------------------------------------------------------------------ after the order link

void TradeIntake::finish(const Fill& fill, Record order) {
  // However this ends, the fill's volume stops counting as not booked once the lots and the
  // account show it (or its booking failed and was logged).
  struct Booked {
    TradeIntake& self;
    const Fill& fill;
    bool lots_done = false;
    // The caller holds data_lock.
    void take(std::unordered_map<std::string, std::int64_t>& due) {
      auto at = due.find(fill.link);
      if (at != due.end() && (at->second -= fill.volume) == 0) due.erase(at);
    }
    void lots() {
      if (lots_done) return;
      lots_done = true;
      std::lock_guard lk(*self.ctx_.lock);
      // The trade look-ups show the trade from the same hold on.
      self.books_.unsettled.erase(fill.key);
      if (fill.volume != 0) take(self.lots_due_);
      // And an answer that counts this fill finds the lots through it: the fill's own follow-up
      // queries are asked right after, and an answer may be back before this return is done.
      if (fill.arrival > 0) self.lots_through_ = std::max(self.lots_through_, fill.arrival);
    }
    ~Booked() {
      std::lock_guard lk(*self.ctx_.lock);
      self.books_.unsettled.erase(fill.key);
      if (fill.volume == 0) return;
      if (!lots_done) take(self.lots_due_);
      take(self.money_due_);
    }
  } fill_due{*this, fill};
  // A fill that came before its order was measured only by its own figures: now that the order is
  // found, it is held to the order too, and a fill the order cannot have made leaves the trade
  // book again before anything else shows it.
  if (!fill.order_checked) {
    std::string why;
    {
      std::lock_guard lk(*ctx_.lock);
      const Value* booked = std::as_const(books_.trades).find(Value(fill.key));
      if (booked && booked->is_map())
        why = unbookable(booked->as_map(), fill.key, &order, books_.trades, books_.index, positions_.books().quotes,
                         instruments_.instruments, true);
      Refused refused;
      if (!why.empty() && booked && booked->is_map()) {
        const Record& t = booked->as_map();
        const Value* tid = t.find(literal_key<"TradeID">());
        const Value* instrument = t.find(literal_key<"InstrumentID">());
        refused = Refused{tid ? without_blanks(books::plain(*tid)) : std::string(),
                          instrument ? books::plain(*instrument) : std::string(), fill.volume, fill.day};
      }
      if (!why.empty()) {
        withdraw_trade(fill.key, text_field(order, literal_key<"order_id">()));
        const Value* exchange = order.find(literal_key<"ExchangeID">());
        refused.number_taken = trade_id_booked(books_.trades, books_.index, fill.key,
                                               exchange ? books::plain(*exchange) : std::string(),
                                               refused.instrument, refused.trade_id);
      }
      if (!why.empty() && !first_refusal(fill.key, fill.day)) why = "-";
      if (!why.empty() && why != "-") count_refused(fill.link, std::move(refused));
    }
    if (!why.empty()) {
      if (why != "-") log_line(capped_text(" -成交不合理,未入账:" + fill.key + ",原因:" + why));
      if (ctx_.save_data) ctx_.save_data(Value("trade"));
      return;
    }
  }
  Record trade;  // a copy of the booked trade: the book's record may be merged by an answer
  std::string id;
  bool known = false;
  {
    std::lock_guard lk(*ctx_.lock);
    // Read through the const book: a book shared with a reader is not copied for a read.
    trade = std::as_const(books_.trades).at(Value(fill.key)).as_map();
    const std::string order_id = text_field(order, literal_key<"order_id">());
    if (Value* live = orders_.books().orders.find(Value(order_id)); live && live->is_map()) {
      // The look-up's copy shares the book's record: let go of it while the link writes, or the
      // write would copy the whole order for every fill, then share the linked record again (the
      // same order, its fills list added). An order rewritten since the look-up keeps the copy.
      const bool same = std::as_const(*live).as_map().shares_body_with(order);
      if (same) order = Record();
      relink_order(live->as_map(), order_id);
      if (same) order = std::as_const(*live).as_map();
    }
    id = text_field(trade, literal_key<"InstrumentID">());
    const Value* ins = instruments_.instruments.find(Value(id));
    known = ins && ins->is_map();
  }

  std::vector<std::string> symbols{id};
  if (!known) {
    log_line(" -成交处理跳过:" + id + ",原因:合约信息不存在,成交:" + fill.key);
    symbols.clear();
  } else if (is_text(std::as_const(trade).at(literal_key<"OffsetFlag">()), "0")) {
    // The lot's margin rates: the stored position's, or those a record built now would carry
    // (the fill's own position record is built below, once the lot is in).
    const Value position = positions_.lot_margin_rates(Value(id));
    open_lot(trade, order, position.is_map() ? position.as_map() : Record{}, fill);
  } else {
    for (std::string& s : close_lots(trade, order, fill))
      if (std::find(symbols.begin(), symbols.end(), s) == symbols.end()) symbols.push_back(std::move(s));
  }

  // The front is asked again after a fill only while it holds the truth of the books.
  const bool ask_front = policy_of(ctx_).truth == BookTruth::Front;
  // Everything that may wait for the front comes first: the positions (a build may ask for a
  // rate and wait for the answer) and the account's figures (a rate not cached yet). A wake held
  // back in a batch while this thread waits would hold up the very query it waits for.
  std::vector<Value> positions;
  positions.reserve(symbols.size());
  for (const std::string& s : symbols) positions.push_back(positions_.get_position(Value(s), Value(true), Value(true)));
  // The lots and the position records show the fill from here.
  fill_due.lots();
  auto publish_positions = [&] {
    for (size_t n = 0; n < symbols.size(); ++n) {
      const std::string& s = symbols[n];
      ctx_.notify(notice(literal_key<"pos">(), keyed(Value(s), std::move(positions[n]))), true);
      if (ask_front) {
        const Value id(s);
        ctx_.send_once("ReqQryInvestorPosition", quiet_query(&id));
      }
    }
  };
  const bool lot_sums = policy_of(ctx_).fill_account_end == FillAccountEnd::LotSums;
  Value account;
  if (lot_sums) {
    // This account end pushes its own notice between its two steps: the positions' go first.
    {
      ThreadChan::WakeBatch wakes;
      publish_positions();
    }
    try {
      sum_lots_into_account(trade, fill);
    } catch (const std::exception& e) {
      log_line(" -成交后资金重算出错:" + std::string(e.what()) + ",成交:" + fill.key);
    }
  } else {
    try {
      account = recompute_account(trade, fill);
    } catch (const std::exception& e) {
      log_line(" -成交后资金重算出错:" + std::string(e.what()) + ",成交:" + fill.key);
    }
  }
  Value booked;
  {
    std::lock_guard lk(*ctx_.lock);
    booked = std::as_const(books_.trades).at(Value(fill.key));
  }
  // Nothing below waits for an answer: the positions' notices and queries, the account's notice
  // and query, the trade's notice and the snapshot token go out together, each consumer woken
  // once after them (a wake is a system call, and one between two notices holds the later up).
  ThreadChan::WakeBatch wakes;
  if (!lot_sums) publish_positions();
  if (!account.is_none()) ctx_.notify(notice(literal_key<"account">(), std::move(account)), true);
  if (ask_front)
    ctx_.send_once("ReqQryTradingAccount", quiet_query());
  ctx_.notify(notice(literal_key<"trade">(), keyed(Value(fill.key), std::move(booked), true)), true);
  if (ctx_.save_data) ctx_.save_data(Value("trade"));
}

void TradeIntake::open_lot(const Record& trade, const Record& order, const Record& position, const Fill& fill) {
  const std::string id = text_field(trade, literal_key<"InstrumentID">());
  Record instrument;
  {
    std::lock_guard lk(*ctx_.lock);
    instrument = instruments_.instruments.at(Value(id)).as_map();
  }
  const double vm = std::as_const(instrument).at(literal_key<"VolumeMultiple">()).as_float();
  const std::string exchange = text_field(trade, literal_key<"ExchangeID">());
  const bool is_dce = exchange == "DCE" || exchange == "GFEX";
  // The option margin may wait for a rate query: fetched before the lot is stored.
  trades::LotMargins margins = trades::opening_margins(
      trade, instrument, position, vm, [this](const std::string& option, double price) {
        return accounting_.get_option_magin(Value(option), Value(price), Value(0), Value("1"), Value(true))
            .as_float();
      });
  Record lot = trades::opening_lot(trade, position, margins, is_dce,
                                   policy_of(ctx_).lot_resets_integer_zero ? Value(0) : Value(0.0));
  {
    std::lock_guard lk(*ctx_.lock);
    // A re-initialisation that began after this fill passed the login hold queried the lots
    // again from the front, which already held this fill's lot; so did a login whose lots
    // answer came after this fill's return.
    if ((!ctx_.session_epoch || ctx_.session_epoch() == fill.epoch) && !lots_answered(fill)) {
      positions_.add_lot(std::move(lot));
    }
  }
  const Value& comb = order.at(literal_key<"InstrumentID">());
  if (books::is_combination(books::plain(comb)) && policy_of(ctx_).truth == BookTruth::Front)
    ctx_.send("ReqQryInvestorPositionCombineDetail",
              Record{{Value("CombInstrumentID"), comb}, {Value("no_back"), Value(true)}});
}

std::vector<std::string> TradeIntake::close_lots(const Record& trade, const Record& order, const Fill& fill) {
  // The rates pass D may read are fetched first, waiting as needed, so nothing waits for the
  // front while the close holds data_lock.
  std::vector<std::string> rate_ids;
  {
    std::lock_guard lk(*ctx_.lock);
    rate_ids = trades::close_rate_instruments(positions_.combine_details(), trade, order, positions_.row_index());
  }
  std::unordered_map<std::string, Record> rates;
  for (const std::string& rid : rate_ids) {
    try {
      Value r = accounting_.get_symbol_marginrate(Value(rid), Value(true));
      if (r.is_map()) rates.emplace(rid, r.as_map());
    } catch (const std::exception&) {
      // No instrument record: pass D passes over that leg's rows and says so.
    }
  }
  const trades::MarginRateFn rate_of = [this, &rates](const std::string& rid) -> Record {
    if (auto it = rates.find(rid); it != rates.end()) return it->second;
    return accounting_.get_symbol_marginrate(Value(rid), Value(false)).as_map();
  };

  // The leg lot opened beside `lot` by the same fill of a combination order: the order's open
  // fills of each leg, in the order of their trade ids, pair the n-th of one leg with the n-th
  // of the other (each fill of the order fills both legs). Read under data_lock, in the close.
  const trades::LegPartnerFn partner = [this](const Record& lot) -> std::optional<std::string> {
    const std::string trade_id = books::plain(lot.at(literal_key<"TradeID">()));
    const std::string leg = books::plain(lot.at(literal_key<"InstrumentID">()));
    const Record* own = nullptr;
    for (const auto& [key, v] : std::as_const(books_.trades)) {
      const Record& t = v.as_map();
      if (books::plain(t.at(literal_key<"TradeID">())) == trade_id &&
          books::plain(t.at(literal_key<"InstrumentID">())) == leg) {
        own = &t;
        break;
      }
    }
    if (!own) return std::nullopt;
    const Value& sys_id = own->at(literal_key<"OrderSysID">());
    const Value& exchange = own->at(literal_key<"ExchangeID">());
    std::vector<const Record*> mine, other;
    for (const auto& [key, v] : std::as_const(books_.trades)) {
      const Record& t = v.as_map();
      if (t.at(literal_key<"OrderSysID">()) != sys_id || t.at(literal_key<"ExchangeID">()) != exchange ||
          !is_text(t.at(literal_key<"OffsetFlag">()), "0"))
        continue;
      (books::plain(t.at(literal_key<"InstrumentID">())) == leg ? mine : other).push_back(&t);
    }
    auto older = [](const Record* a, const Record* b) {
      const std::string x = books::plain(a->at(literal_key<"TradeID">()));
      const std::string y = books::plain(b->at(literal_key<"TradeID">()));
      return x.size() != y.size() ? x.size() < y.size() : x < y;
    };
    std::sort(mine.begin(), mine.end(), older);
    std::sort(other.begin(), other.end(), older);
    const std::size_t at = std::find(mine.begin(), mine.end(), own) - mine.begin();
    if (at >= other.size() || mine.size() != other.size()) return std::nullopt;
    const Record& mate = *other[at];
    return books::lot_key(mate.at(literal_key<"InstrumentID">()), lot.at(literal_key<"OpenDate">()),
                          mate.at(literal_key<"Direction">()), mate.at(literal_key<"TradeID">()), Value("4"));
  };

  trades::CloseOutcome outcome;
  bool rows_apart = false;  // the login's lots answer holds this close, its rows answer does not
  const std::string day = ctx_.trading_day();
  {
    std::lock_guard lk(*ctx_.lock);
    const Record& instrument = instruments_.instruments.at(trade.at(literal_key<"InstrumentID">())).as_map();
    const trades::CloseContext cc{trade, order, instrument.at(literal_key<"VolumeMultiple">()).as_float(), day, fill.key};
    rows_apart = lots_answered(fill) && !rows_answered(fill);
    if ((!ctx_.session_epoch || ctx_.session_epoch() == fill.epoch) && !lots_answered(fill)) {
      // The close takes the lots it closes from the front of the lot index's open lots, oldest
      // first, and writes the books only when it has succeeded; the positions component, which
      // owns them, runs it and takes up what it wrote.
      positions_.close_on_books([&](Record& lots, Record& rows, const Positions::SeriesOf& series,
                                    const books::RowIndex* rows_index) {
        outcome = trades::close_fill(lots, rows, instruments_.instruments, cc, rate_of, series, rows_index,
                                     policy_of(ctx_).lot_resets_integer_zero ? Value(0) : Value(0.0), partner);
        return Positions::WrittenKeys{outcome.changed_lots, outcome.changed_rows};
      });
    } else {
      // Only the instruments to refresh: the re-queried books hold the close already.
      Record empty_details, empty_rows;
      outcome = trades::close_fill(empty_details, empty_rows, instruments_.instruments, cc, rate_of);
    }
  }
  for (const std::string& line : outcome.log_lines) log_line(line);
  // Leg lots closed without their rows: the rows the open fill's query brings may have been
  // composed before this close filled at the front and be taken in after it, giving back rows
  // the lots no longer hold. Rows closed: an answer composed once this close had filled may have
  // been taken in before it was booked (answers and fills come in on two workers), and the close
  // then took from rows the answer had already shrunk. A query sent now is answered after either
  // answer, with the rows as the close left them.
  if ((outcome.unrowed_legs || !outcome.changed_rows.empty() || rows_apart) &&
      policy_of(ctx_).truth == BookTruth::Front) {
    std::vector<Value> combinations;
    const Value& ordered = order.at(literal_key<"InstrumentID">());
    if (books::is_combination(books::plain(ordered))) {
      combinations.push_back(ordered);
    } else {
      const std::string leg = text_field(trade, literal_key<"InstrumentID">());
      std::lock_guard lk(*ctx_.lock);
      for (const auto& [key, v] : std::as_const(instruments_.instruments)) {
        const std::string cid = books::plain(key);
        if (!books::is_combination(cid)) continue;
        const std::vector<std::string> legs = books::combination_legs(cid);
        if (std::find(legs.begin(), legs.end(), leg) != legs.end()) combinations.push_back(key);
      }
    }
    for (const Value& c : combinations)
      ctx_.send("ReqQryInvestorPositionCombineDetail",
                Record{{Value("CombInstrumentID"), c}, {Value("no_back"), Value(true)}});
  }
  return outcome.symbols;
}

bool TradeIntake::lots_answered(const Fill& fill) const {
  return positions_.login_picture().lots_hold(fill.arrival);
}

bool TradeIntake::rows_answered(const Fill& fill) const {
  return positions_.login_picture().rows_hold(fill.arrival);
}

bool TradeIntake::counted_by_an_answer(const Fill& fill) const {
  return fill.arrival > 0 && accounting_.trades_counted() >= fill.arrival;
}

trades::AccountInputs TradeIntake::account_inputs(const Record& trade) {
  Accounting& a = accounting_;
  return {a.get_frozen_margin(Value(""), Value(true)), a.get_frozen_commission(Value(""), Value(true)),
          positions_.get_pos_margin(),
          a.get_trade_commission(trade.at(literal_key<"InstrumentID">()), trade.at(literal_key<"TradeID">()), Value(true)).as_float()};
}

Value TradeIntake::recompute_account(const Record& trade, const Fill& fill) {
  // An account answer that came after this fill's return counts the fill already (the front
  // sends a fill's return before any answer it composes after the fill): applying the fill on
  // top of it would count its fee and premium twice. Tested again in the hold below, since an
  // answer may be merged meanwhile. An answer that came before the return does not count it,
  // even when the dispatcher merged it after this worker took the fill: the fill goes on top of
  // it, stamped just after it.
  auto counted = [&] { return counted_by_an_answer(fill); };
  auto stamp = [&] {
    const double at = accounting_.account().at(literal_key<"local_timestamp">()).as_float();
    return trades::account_recompute_due(accounting_.account(), fill.t) ? fill.t
                                                                        : std::nextafter(at, HUGE_VAL);
  };
  {
    std::lock_guard lk(*ctx_.lock);
    if (counted()) return Value();
  }
  // The figures that may wait for the front first, without data_lock.
  Accounting& a = accounting_;
  const trades::AccountInputs inputs = account_inputs(trade);
  Value account;
  {
    std::lock_guard lk(*ctx_.lock);
    // Recomputed in place: the recompute reads and checks every input before it writes its
    // first figure, and the writes cannot fail, so a failing recompute leaves the account as it
    // was (a copy would be made of the whole record only to be merged back key by key).
    Record& figures = a.books().account;
    // The lot totals come from the positions component's per-instrument subtotals, which the
    // marks of every writer keep current: the book is not walked per fill.
    const Positions::AccountTotals s = positions_.account_totals();
    const trades::LotTotals totals{s.close_profit, s.position_profit, s.float_profit, s.option_value};
    if (counted() || !trades::recompute_account(figures, totals, instruments_.instruments, trade, inputs, stamp()))
      return Value();
    a.books().fills_applied = std::max(a.books().fills_applied, fill.arrival);
    account = Value(a.account());
  }
  return account;
}

void TradeIntake::sum_lots_into_account(const Record& trade, const Fill& fill) {
  const double t = fill.t;
  auto counted = [&] { return counted_by_an_answer(fill); };
  {
    std::lock_guard lk(*ctx_.lock);
    if (counted() || !trades::lot_sums_due(accounting_.account(), t)) return;
  }
  Accounting& a = accounting_;
  const trades::AccountInputs inputs = account_inputs(trade);
  Value account;
  {
    std::lock_guard lk(*ctx_.lock);
    if (counted() || !trades::lot_sums_due(a.account(), t)) return;
    a.set_account_figures(trades::lot_sum_figures(a.account(), positions_.details(), inputs));
    account = Value(a.account());
  }
  ctx_.notify(notice(literal_key<"account">(), std::move(account)), true);
  // The pushed account keeps the time it had; an answer merged meanwhile keeps its newer one.
  std::lock_guard lk(*ctx_.lock);
  if (trades::lot_sums_due(a.account(), t)) a.set_account_figures(Record{{Value("local_timestamp"), Value(t)}});
}

}  // namespace fg
