// The back-test order entry: reading the request, the admission over order entry's own leg and
// check code, and the simulated fill with its book updates.
#include "backtest/order_fill.hpp"

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/literal_key.hpp"
#include "core/textforms.hpp"
#include "platform/records/record_kinds.hpp"
#include "trader/common/books.hpp"
#include "trader/common/combination_id.hpp"
#include "trader/common/instruments.hpp"
#include "trader/common/capped_text.hpp"
#include "trader/accounting/frozen_rules.hpp"
#include "trader/accounting/spread_money.hpp"
#include "trader/orders/entry_checks.hpp"

namespace fg {

namespace {

const Value kMarginKeys[] = {literal_key<"margin_rate_long">(), literal_key<"margin_rate_short">(),
                             literal_key<"margin_volume_long">(), literal_key<"margin_volume_short">()};

// The keys of one side of a position record.
struct SideKeys {
  Value pos, pos_today, open_price, position_price, position_profit, float_profit, margin, margin_rate;
  explicit SideKeys(const std::string& s)
      : pos(Value::key("pos_" + s)), pos_today(Value::key("pos_" + s + "_today")),
        open_price(Value::key("open_price_" + s)), position_price(Value::key("position_price_" + s)),
        position_profit(Value::key("position_profit_" + s)), float_profit(Value::key("float_profit_" + s)),
        margin(Value::key("margin_" + s)), margin_rate(Value::key("margin_rate_" + s)) {}
};
const SideKeys kLong("long"), kShort("short");

// The keys the admission reads, in the order a missing one is reported.
const Value kRequestKeys[] = {literal_key<"InstrumentID">(), literal_key<"ExchangeID">(), literal_key<"LimitPrice">(),
                              literal_key<"Volume">(), literal_key<"Direction">(), literal_key<"Offset">(),
            literal_key<"_signal_quote">()};

// Python's arithmetic on numbers: an int stays an int unless a float takes part; `/` is always
// true division. Lot counts and money are checked: an int result beyond 64 bits, or a float
// result that leaves the finite range from finite operands, throws Overflow, which refuses the
// order (every figure is worked out before the first book is written). A NaN or an infinity
// already in a book is carried, not refused.
struct Overflow : std::runtime_error {
  Overflow() : std::runtime_error("overflow") {}
};
bool whole(const Value& v) { return v.is_int() || v.is_bool(); }
Value checked(double x, double y, double r) {
  if (!std::isfinite(r) && std::isfinite(x) && std::isfinite(y)) throw Overflow();
  return Value(r);
}
Value add(const Value& a, const Value& b) {
  std::int64_t r;
  if (!(whole(a) && whole(b))) return checked(a.as_float(), b.as_float(), a.as_float() + b.as_float());
  if (__builtin_add_overflow(a.as_int(), b.as_int(), &r)) throw Overflow();
  return Value(r);
}
Value sub(const Value& a, const Value& b) {
  std::int64_t r;
  if (!(whole(a) && whole(b))) return checked(a.as_float(), b.as_float(), a.as_float() - b.as_float());
  if (__builtin_sub_overflow(a.as_int(), b.as_int(), &r)) throw Overflow();
  return Value(r);
}
Value mul(const Value& a, const Value& b) {
  std::int64_t r;
  if (!(whole(a) && whole(b))) return checked(a.as_float(), b.as_float(), a.as_float() * b.as_float());
  if (__builtin_mul_overflow(a.as_int(), b.as_int(), &r)) throw Overflow();
  return Value(r);
}
Value div(const Value& a, const Value& b) { return checked(a.as_float(), b.as_float(), a.as_float() / b.as_float()); }
bool is_zero(const Value& v) { return v == Value(0); }
// Python's round(x, n): a float half-even, an int as it is.
Value rounded(const Value& v, int n) { return v.is_float() ? Value(py_round(v.as_float(), n)) : v; }

// A blank record of `kind` whose keys, and then `added` (the keys a fill appends, in the order it
// appends them), form a key layout: the books keep these records, and one with a layout finds its
// keys through the layout's shared table, so it carries no index of its own, and a copy of the
// blank has room for the added keys from the start. Its texts are interned, as its keys are: every
// entry is then one word each side, and a fill copies the blank without making a single text.
struct FillShape {
  KeyLayout layout;
  Record blank;
  FillShape(RecordKind kind, std::initializer_list<std::string_view> added)
      : layout(keys_of(kind, added)), blank(blank_record(kind)) {
    auto values = blank.values_in_place();
    for (std::size_t n = 0; n < values.size(); ++n)
      if (values[n].is_str() && !values[n].interned()) values[n] = Value::key(values[n].as_str());
    blank.stamp(layout);
  }
  static std::vector<std::string_view> keys_of(RecordKind kind, std::initializer_list<std::string_view> added) {
    std::vector<std::string_view> keys;
    for (const auto& [k, v] : blank_record(kind).entries()) keys.push_back(k.as_str());
    keys.insert(keys.end(), added);
    return keys;
  }
};

const Record& fill_order_blank() {
  static const FillShape shape(RecordKind::Order, {"trade_price", "trades_list", "win", "profit"});
  return shape.blank;
}
const Record& fill_trade_blank() {
  static const FillShape shape(RecordKind::Trade, {"Offset", "trade_id"});
  return shape.blank;
}

// The refusal of a request the fill could not carry out.
std::string unreadable_text(const FillDesk& d, const std::string& reason, const Record& i) {
  return entry::stamp(d.ctx.now) + "报单:" + reason + ",报单参数:" + entry::request_text(i) + "\n";
}

// What a request must hold before anything is numbered or cached; the reason of its refusal, or
// empty with `legs` filled. The caller holds data_lock.
std::string unreadable(const FillDesk& d, const Record& i, std::vector<std::string>& legs) {
  for (const Value& key : kRequestKeys)
    if (!i.contains(key)) return "报单参数缺少" + key.as_str();
  const Value& id = i.at(literal_key<"InstrumentID">());
  const Value* ins = d.instruments.instruments.find(id);
  if (!ins || !ins->is_map() || !id.is_str()) return "不支持的合约" + str(id);
  if (!ins->as_map().contains(literal_key<"ProductClass">())) throw KeyError("'ProductClass'");
  legs = entry::order_legs(id.as_str(), ins->as_map());
  for (const std::string& leg : legs)
    if (const Value* r = d.instruments.instruments.find(Value(leg)); !r || !r->is_map()) return "不支持的合约" + leg;
  // A fill at its limit price would be at a price no market had, its lots never valued: the
  // snapshot of an instrument without rows is a blank quote, which has no price limits to test
  // the limit price against, and another instrument's signal quote prices nothing of it. A
  // spread is such an instrument too: before its own first row a buy far below its legs'
  // spread would be filled there and booked as a gain. Its legs are checked as it is costed.
  if (d.unpriced && !d.positions.quote_taken(id.as_str()))
    if (const std::string why = d.unpriced(id.as_str()); !why.empty())
      return "合约" + id.as_str() + "在回放中尚无行情" + why + ",无法成交";

  if (i.at(literal_key<"LimitPrice">()).is_none()) return "回测不支持市价单";
  const Value& signal = i.at(literal_key<"_signal_quote">());
  for (const Value* key : {&literal_key<"TradingDay">(), &literal_key<"ctp_datetime">()})
    if (!signal.is_map() || !signal.as_map().contains(*key)) return "报单参数缺少_signal_quote." + key->as_str();
  return {};
}

// Whether a quote gives price limits to test against: both a finite number, the upper above the
// lower. The sample format writes a limit it lacks as 0.0, and a blank quote holds 0.0 / 0.0.
bool has_limits(const Record& quote) {
  const Value* upper = quote.find(literal_key<"UpperLimitPrice">());
  const Value* lower = quote.find(literal_key<"LowerLimitPrice">());
  auto finite = [](const Value* v) { return v && (v->is_int() || v->is_float()) && std::isfinite(v->as_float()); };
  return finite(upper) && finite(lower) && upper->as_float() > lower->as_float();
}

// The request's terms, before anything is numbered: live order entry's own checks (the parameter
// check; price and volume type; the price limits; hedge flag, advanced and MinVolume, which a
// back-test request may leave out), then what a fill at the limit price needs: a whole volume
// (not a truth value) and a finite price, above 0 for a plain instrument (an empty book level
// reads 0.0; a combination's spread may be 0 or below). The limits are the signal quote's when it
// is this instrument's quote, else the instrument's own current quote (`order_quote`); a quote
// without limits tests none. The refusal text, or empty. The caller holds data_lock.
std::string refused_terms(const FillDesk& d, const Record& i, const Record& instrument, const Record& order_quote) {
  if (std::string t = entry::check_parameters(i, instrument, order_quote, d.ctx.now); !t.empty()) return t;
  if (std::string t = entry::check_price_and_volume(i, d.ctx.now); !t.empty()) return t;
  const Value& volume = i.at(literal_key<"Volume">());
  if (volume.is_bool()) return unreadable_text(d, "委托数量应为整数,Volume:" + capped_repr(volume), i);
  const Value& price = i.at(literal_key<"LimitPrice">());
  const bool combination = books::is_text(instrument.at(literal_key<"ProductClass">()), "3");
  if (price.is_bool() || !std::isfinite(price.as_float()) || !(combination || price.as_float() > 0.0))
    return unreadable_text(d, std::string(combination ? "委托价格应为有限数" : "委托价格应为有限正数") +
                                  ",LimitPrice:" + capped_repr(price), i);
  const Record& signal = i.at(literal_key<"_signal_quote">()).as_map();
  const Value* named = signal.find(literal_key<"InstrumentID">());
  const Record& quote = !named || *named == i.at(literal_key<"InstrumentID">()) ? signal : order_quote;
  if (has_limits(quote))
    if (std::string t = entry::check_price_limits(i, instrument, quote, d.ctx.now); !t.empty()) return t;
  return entry::check_order_terms(i, d.ctx.now, true);
}

// TradeDate (YYYYMMDD) and TradeTime (HH:MM:SS) of the signal quote's ctp_datetime, a date-time
// or its text; blank texts when it is neither.
std::pair<std::string, std::string> trade_stamp(const Value& ctp_datetime) {
  std::optional<DateTime> t;
  if (ctp_datetime.is_datetime()) t = ctp_datetime.as_datetime();
  else if (ctp_datetime.is_str()) t = parse_iso_datetime(ctp_datetime.as_str());
  if (!t) return {};
  const DateTime::Civil c = t->civil();
  char day[16], time[16];
  std::snprintf(day, sizeof day, "%04d%02u%02u", c.year, c.month, c.day);
  std::snprintf(time, sizeof time, "%02u:%02u:%02u", c.hour, c.minute, c.second);
  return {day, time};
}

// The admission's outcome: a refusal text, or the fee rates of the last leg examined and, for an
// opening order on an option itself, what the funds check charged for one lot (its premium
// bought, its margin sold; None otherwise); for a spread its legs as the check valued them, at
// their latest replayed prices, from which the fill takes its margin and fees.
struct Admission {
  std::string refusal;
  Record fees;
  Value option_lot;
  std::optional<books::SpreadLegs> spread;
};

// The price a spread's leg is valued at: order entry's check price of its latest replayed quote
// (its LastPrice within the limits, else its PreSettlementPrice). None, with `why` the refusal's
// reason naming the leg, when the replay has given the leg no price yet: no quote of it taken by
// the quote engine (not in the data set, not replayed so far, or unsubscribed: a snapshot of its
// frame's first row is no latest price) or no finite price in it. The caller holds data_lock.
Value spread_leg_price(FillDesk& d, const Record& i, const std::string& leg, const Value& quote, std::string& why) {
  Value price;
  if (d.positions.quote_taken(leg) && quote.is_map()) price = entry::valuation_price(i, quote.as_map());
  if (price.is_number() && !price.is_bool() && std::isfinite(price.as_float())) return price;
  why = "组合合约子合约" + leg + "在回放中尚无行情(回测数据中没有它的行情,或尚未回放到),无法估算保证金和手续费";
  return Value();
}

// The funds check of opening legs, the closable-volume check of the others (order entry's own
// leg code and checks). The caller holds data_lock.
Admission admit(FillDesk& d, const Record& i, const std::vector<std::string>& legs, const Value& order_quote) {
  Admission out;
  const Value& id = i.at(literal_key<"InstrumentID">());
  const bool opening = books::is_text(i.at(literal_key<"Offset">()), "Open");
  const bool combination = !(legs.size() == 1 && legs.front() == id.as_str());
  // A spread is costed by its two legs; an id that names another number of legs has no such rule.
  const bool spread = combination && legs.size() == 2;
  if (spread) out.spread.emplace();
  double required = 0.0;
  for (std::size_t n = 0; n < legs.size(); ++n) {
    const std::string& leg = legs[n];
    const Value vleg(leg);
    // A spread's second leg trades on the other side: valued there.
    const bool other_side = books::leg_trades_other_side(id.as_str(), leg);
    // The order's own id was asked for a moment ago, under the same hold: the same answer.
    Value quote = order_quote;
    if (vleg != id) {
      Record ask{{literal_key<"InstrumentID">(), vleg}, {literal_key<"wait_return">(), Value(true)}};
      quote = d.accounting.get_quote(ask);
    }
    Value price;
    if (spread) {
      std::string why;
      price = spread_leg_price(d, i, leg, quote, why);
      if (price.is_none()) {
        // A close takes back the margin its lots hold and needs the price only for a fee by money.
        const Record rates = d.accounting.get_symbol_commission(vleg, Value(true)).as_map();
        const books::FeePair pair = books::order_fee_rates(
            Value(opening ? "0" : books::is_text(i.at(literal_key<"Offset">()), "Close") ? "1" : "3"),
            i.at(literal_key<"ExchangeID">()), rates);
        if (opening || pair.money != 0.0) {
          out.refusal = unreadable_text(d, why, i);
          return out;
        }
        price = Value(0.0);  // the fee by money is 0 whatever the price
      }
    } else {
      price = leg_check_price(i, quote.is_map() ? quote.as_map() : Record{});
    }
    const Record leg_record = d.instruments.instruments.at(vleg).as_map();
    const bool option = books::is_option_type(leg_record.at(literal_key<"OptionsType">()));
    const Value fees = option ? d.accounting.get_option_commission(vleg, Value(true))
                              : d.accounting.get_symbol_commission(vleg, Value(true));
    out.fees = fees.as_map();
    Record position = d.positions.get_position(vleg, Value(true), Value()).as_map();
    for (const Value& key : kMarginKeys) std::as_const(position).at(key);  // read: no copy of the record
    const Value& multiple = leg_record.at(literal_key<"VolumeMultiple">());
    const Value& exchange = leg_record.at(literal_key<"ExchangeID">());
    if (spread) {
      books::SpreadLeg& l = (*out.spread)[n];
      l.multiple = multiple.as_float();
      l.margin = books::margin_rate_set(d.accounting.get_symbol_marginrate(vleg, Value(true)).as_map());
      l.fees = out.fees;
      l.mark = price.as_float();
    }
    const double margins = d.accounting.get_frozen_margin(Value(""), Value(true)).as_float();
    const double commissions = d.accounting.get_frozen_commission(Value(""), Value(true)).as_float();
    if (opening) {
      Value per_lot;
      if (option)
        per_lot = entry::leg_buys(i, other_side)
                      ? d.accounting.get_option_royalty(vleg, price)
                      : d.accounting.get_option_magin(vleg, price, Value(0), Value("1"), Value(false));
      required += entry::opening_cost(i, price, multiple, out.fees, position, option, per_lot, other_side).cost;
      if (option && vleg == id) out.option_lot = per_lot;
      const double available =
          entry::available_funds(d.accounting.account(), margins, commissions, d.accounting.loss_in_holds());
      if (std::string t = entry::check_funds(i, required, available, d.ctx.now); !t.empty()) {
        out.refusal = std::move(t);
        return out;
      }
    } else if (!combination) {
      // A combination's close takes none of its legs' lots here (its fill closes the lots of
      // its own record, checked below), so their single lots neither allow nor bar it.
      const Record frozen = d.accounting.get_frozen_pos(vleg).as_map();
      // Let go of the stored record before it is written, so the write needs no copy of it; then
      // read it again with its fresh frozen volumes.
      position = Record{};
      d.positions.store_frozen(vleg, frozen);
      position = d.positions.get_position(vleg, Value(true), Value()).as_map();
      if (std::string t = entry::check_closable(i, exchange, position, d.ctx.now); !t.empty()) {
        out.refusal = std::move(t);
        return out;
      }
    }
  }
  // A combination's fill closes lots of the combination's own record: it must hold them too, or
  // the close would take lots it does not have (and divide by zero when it has none).
  if (!opening && combination) {
    const Record position = d.positions.get_position(id, Value(true), Value()).as_map();
    const Value& exchange = d.instruments.instruments.at(id).as_map().at(literal_key<"ExchangeID">());
    out.refusal = entry::check_closable(i, exchange, position, d.ctx.now);
  }
  return out;
}

// What the fill hands out after data_lock is released.
struct Outbox {
  std::vector<Value> notices;
  Record account;  // the account as the fill left it: the equity point's figures
  Value ctp_datetime;
};

Value notice(const Value& name, Value body) {
  return Value(Record{{name, std::move(body)}, {literal_key<"return">(), Value(true)}});
}

// The fill: order, trade, position, account, result row. Everything it reads is read before the
// first book is written, so a missing field raises with the books as they were. The caller holds
// data_lock.
Value fill(FillDesk& d, const Record& i, const Record& new_order, std::int64_t order_ref, std::int64_t request_no,
           const Record& fees, const Value& option_lot, const std::optional<books::SpreadLegs>& spread, Outbox& out) {
  const Value& id = i.at(literal_key<"InstrumentID">());
  const Record& instrument = d.instruments.instruments.at(id).as_map();
  const Value multiple = instrument.at(literal_key<"VolumeMultiple">());
  const Value rate = instrument.at(literal_key<"OpenRatioByMoney">());
  const Value by_money = fees.at(literal_key<"OpenRatioByMoney">());
  const Value by_volume = fees.at(literal_key<"OpenRatioByVolume">());
  const Value price = i.at(literal_key<"LimitPrice">());
  const Value volume = i.at(literal_key<"Volume">());
  const Record& signal = i.at(literal_key<"_signal_quote">()).as_map();
  const Value ctp_datetime = signal.at(literal_key<"ctp_datetime">());
  const bool opening = books::is_text(i.at(literal_key<"Offset">()), "Open");
  const bool buy = books::is_text(i.at(literal_key<"Direction">()), "Buy");

  // Finished order and its trade.
  Record order = fill_order_blank();
  order.update(new_order);
  const std::string order_id =
      books::plain(order.at(literal_key<"FrontID">())) + "_" + books::plain(order.at(literal_key<"SessionID">())) +
      "_" + std::to_string(order_ref);
  order.set(literal_key<"order_id">(), Value(order_id));
  const Value& sys_id = new_order.at(literal_key<"OrderSysID">());
  const Value& flag = new_order.at(literal_key<"CombOffsetFlag">());
  const std::string trade_id =
      books::plain(i.at(literal_key<"ExchangeID">())) + "_" + sys_id.as_str() + "_" + std::to_string(request_no);
  Record trade = fill_trade_blank();
  // Written one by one, in the order of a merge, straight into the copy of the blank.
  trade.set(literal_key<"InstrumentID">(), id);
  trade.set(literal_key<"Price">(), price);
  trade.set(literal_key<"Volume">(), volume);
  trade.set(literal_key<"Direction">(), new_order.at(literal_key<"Direction">()));
  trade.set(literal_key<"TradeID">(), Value(std::to_string(request_no)));
  trade.set(literal_key<"Offset">(), flag);
  trade.set(literal_key<"trade_id">(), Value(trade_id));
  trade.set(literal_key<"OrderSysID">(), sys_id);
  trade.set(literal_key<"ExchangeID">(), i.at(literal_key<"ExchangeID">()));
  trade.set(literal_key<"TradingDay">(), signal.at(literal_key<"TradingDay">()));
  // Dated by its signal quote, as the fee replay reads a trade.
  auto [trade_date, trade_time] = trade_stamp(ctp_datetime);
  trade.set(literal_key<"OffsetFlag">(), flag);
  trade.set(literal_key<"TradeDate">(), Value(std::move(trade_date)));
  trade.set(literal_key<"TradeTime">(), Value(std::move(trade_time)));
  order.set(literal_key<"trades_list">(), Value(List{Value(trade)}));

  // Position: the changes, then the account's.
  Record& position = d.positions.position_for_fill(id);
  const Record& held_now = position;  // reads leave the stored record's body as it is
  const Record& account = d.accounting.account();
  Record changes, figures;
  Value win, profit(0.0);
  Value position_profit = account.at(literal_key<"PositionProfit">());
  if (opening) {
    const SideKeys& k = buy ? kLong : kShort;
    const Value held = held_now.at(k.pos);
    if (is_zero(held)) {
      changes.set(k.open_price, price);
      changes.set(k.position_price, price);
      changes.set(k.position_profit, Value(0.0));
      changes.set(k.float_profit, Value(0.0));
    } else {
      const Value total = add(held, volume);
      changes.set(k.open_price,
                  div(add(mul(held_now.at(k.open_price), held), mul(price, volume)), total));
      changes.set(k.position_price,
                  div(add(mul(held_now.at(k.position_price), held), mul(price, volume)), total));
    }
    changes.set(k.pos, add(held, volume));
    changes.set(k.pos_today, add(held_now.at(k.pos_today), volume));
    changes.set(k.margin_rate, rate);
    // An option's lots hold what a broker would hold back for them until they are closed. A
    // bought lot its premium (which so leaves Available; the quote engine then holds back no more
    // of it than the lots are worth, their floating loss having lowered Balance already). A sold
    // lot its margin less the premium received: a broker credits the premium and holds the
    // margin; Balance here is never credited with it (valued at market, it counts the premium
    // through the side's profit), so holding the whole margin would hold the premium twice. The
    // record's money ratio, 0 for an option, would hold nothing.
    // A spread's lots hold what the front holds for them, the larger of their legs' margins at
    // the prices the check valued the legs at (its own price, a difference, holds nothing).
    Value added;
    if (spread) added = checked(volume.as_float(), 0.0, books::spread_lots_margin(*spread, volume.as_float(), buy));
    else if (option_lot.is_none()) added = mul(mul(mul(rate, volume), price), multiple);
    else if (buy) added = mul(volume, option_lot);
    else added = mul(volume, sub(option_lot, mul(price, multiple)));
    changes.set(k.margin, add(held_now.at(k.margin), added));
    changes.set(literal_key<"margin">(), add(held_now.at(literal_key<"margin">()), added));
  } else {
    const SideKeys& k = buy ? kShort : kLong;
    const SideKeys& other = buy ? kLong : kShort;
    const Value held = held_now.at(k.pos);
    const Value pp = held_now.at(k.position_profit);
    const Value fp = held_now.at(k.float_profit);
    const Value margin_side = held_now.at(k.margin);
    const Value margin = held_now.at(literal_key<"margin">());
    const Value open_price = held_now.at(k.open_price);
    const Value other_held = held_now.at(other.pos);
    const Value account_float = account.at(literal_key<"float_profit">());
    const Value close_profit = account.at(literal_key<"CloseProfit">());
    // Admission let no close take more than the side holds. A close of no lots releases nothing
    // (there is no share of a side to take, and a flat side has none to divide by).
    Value released_pp(0.0), released_fp(0.0), released_margin(0.0);
    if (!is_zero(volume)) {
      const Value share = div(volume, held);
      released_pp = mul(pp, share);
      released_fp = mul(fp, share);
      released_margin = mul(margin_side, share);
    }
    changes.set(k.position_profit, sub(pp, released_pp));
    changes.set(k.float_profit, sub(fp, released_fp));
    position_profit = sub(position_profit, released_pp);
    figures.set(literal_key<"PositionProfit">(), position_profit);
    figures.set(literal_key<"float_profit">(), sub(account_float, released_fp));
    changes.set(k.margin, sub(margin_side, released_margin));
    changes.set(literal_key<"margin">(), sub(margin, released_margin));
    const Value left = sub(held, volume);
    changes.set(k.pos, left);
    const Value gain = buy ? sub(open_price, price) : sub(price, open_price);
    const Value realised = is_zero(volume) ? Value(0.0) : mul(mul(volume, gain), multiple);
    figures.set(literal_key<"CloseProfit">(), add(close_profit, realised));
    win = Value(gain.as_float() > 0.0 ? 1 : -1);
    profit = realised;
    if (is_zero(left)) {
      changes.set(k.open_price, Value(0.0));
      changes.set(k.margin, Value(0.0));
      changes.set(k.position_profit, Value(0.0));
      changes.set(k.float_profit, Value(0.0));
      if (is_zero(other_held)) changes.set(literal_key<"margin">(), Value(0.0));
    }
  }
  order.set(literal_key<"win">(), win);
  order.set(literal_key<"profit">(), profit);
  // The account fields the account rule reads, before anything is written: a missing one raises
  // with the books as they were.
  for (const Value* key : {&literal_key<"PreBalance">(), &literal_key<"CashIn">(), &literal_key<"FrozenMargin">(),
                           &literal_key<"FrozenCommission">(), &literal_key<"FrozenCash">(),
                           &literal_key<"DeliveryMargin">()})
    account.at(*key);
  const Value commission = account.at(literal_key<"Commission">());
  // A spread pays both legs' fees, as its check counted them.
  const Value fee = spread ? checked(volume.as_float(), 0.0,
                                     books::spread_lots_fees(*spread, volume.as_float(), flag, i.at(literal_key<"ExchangeID">())))
                           : mul(volume, add(mul(mul(price, multiple), by_money), by_volume));
  const Value total_commission = add(commission, fee);

  // Writes.
  const Record& stored = d.orders.store_filled_order(order_id, order);
  Value booked_order(stored);
  const Record& booked_trade = d.trades.store_trade(trade_id, trade);
  Value trade_copy(booked_trade);
  position.update(changes);

  const Value curr_margin = d.positions.get_pos_margin();
  figures.set(literal_key<"CurrMargin">(), curr_margin);
  figures.set(literal_key<"Commission">(), total_commission);
  // Balance, Available and risk_ratio by the trader's one account rule, as the quote engine's.
  d.accounting.set_account_figures(figures, true);
  // Valued at once, on the row it was decided on: a fill away from the instrument's price (or a
  // sale that joins a sold option side) shows its worth before the next row, which may never come.
  d.positions.value_filled(id);
  Value position_copy(position);

  // The row: the account after the fill, the order's entries over it, then the request's texts.
  out.account = d.accounting.account();
  out.ctp_datetime = ctp_datetime;
  d.results.append(out.account, booked_order.as_map(),
                   Record{{literal_key<"ctp_datetime">(), ctp_datetime},
                          {literal_key<"Direction">(), i.at(literal_key<"Direction">())},
                          {literal_key<"CombOffsetFlag">(), i.at(literal_key<"Offset">())}});
  Value account_copy(out.account);

  // The notices, copied now: the books go on changing after the release.
  out.notices.push_back(notice(literal_key<"pos">(), Value(Record{{id, std::move(position_copy)}})));
  out.notices.push_back(notice(literal_key<"account">(), std::move(account_copy)));
  out.notices.push_back(notice(literal_key<"order">(), Value(Record{{Value(order_id), booked_order}})));
  out.notices.push_back(notice(literal_key<"trade">(), Value(Record{{Value(trade_id), std::move(trade_copy)}})));
  // The result is the order as built; it equals the booked one unless the id was booked before.
  return Value(Record{{Value(order_id), Value(std::move(order))}});
}

}  // namespace

Value leg_check_price(const Record& request, const Record& leg_quote) {
  return entry::valuation_price(request, leg_quote);
}

namespace {

// The admission, and the fill when `fill_it` and the order passed: the refusal text, None for an
// admitted order not filled, or the fill's result with `out` holding what leaves after the lock.
Value admit_and_fill(FillDesk& d, Record& i, bool fill_it, Outbox& out) {
  i.set(literal_key<"wait_return">(), Value(true));
  // Read through a const view: a writable read would make the request's shared parts (its signal
  // quote is the quote cache's) its own copies.
  const Record& request = i;
  std::lock_guard lk(*d.ctx.lock);
  // After close() nothing more is filled: the snapshot writer that keeps order.csv is gone.
  if (d.stopped && d.stopped()) return Value(unreadable_text(d, "交易接口已停止,报单未执行", request));
  // After the end the report is what the run booked: nothing more is filled into it.
  if (d.ended && d.ended()) return Value(unreadable_text(d, "回测已结束,报单未执行", request));
  std::vector<std::string> legs;
  if (std::string reason = unreadable(d, request, legs); !reason.empty()) return Value(unreadable_text(d, reason, request));
  try {
    Record ask{{literal_key<"InstrumentID">(), request.at(literal_key<"InstrumentID">())},
               {literal_key<"wait_return">(), Value(true)}};
    const Value order_quote = d.accounting.get_quote(ask);  // leaves the quote cached
    if (std::string t = refused_terms(d, request,
                                      d.instruments.instruments.at(request.at(literal_key<"InstrumentID">())).as_map(),
                                      order_quote.is_map() ? order_quote.as_map() : Record{});
        !t.empty())
      return Value(std::move(t));
    const auto [order_ref, request_no] = d.next_numbers();
    const Value& offset = request.at(literal_key<"Offset">());
    Record new_order{{literal_key<"LimitPrice">(), request.at(literal_key<"LimitPrice">())},
                     {literal_key<"InstrumentID">(), request.at(literal_key<"InstrumentID">())},
                     {literal_key<"VolumeTotalOriginal">(), request.at(literal_key<"Volume">())},
                     {literal_key<"VolumeTraded">(), request.at(literal_key<"Volume">())},
                     {literal_key<"VolumeTotal">(), Value(0)},
                     {literal_key<"OrderSysID">(), Value(std::to_string(order_ref) + "_" + std::to_string(request_no))},
                     {literal_key<"OrderStatus">(), Value("0")},
                     {literal_key<"ExchangeID">(), request.at(literal_key<"ExchangeID">())},
                     {literal_key<"OrderRef">(), Value(std::to_string(order_ref))},
                     {literal_key<"trade_price">(), request.at(literal_key<"LimitPrice">())},
                     {literal_key<"TradingDay">(),
                      request.at(literal_key<"_signal_quote">()).as_map().at(literal_key<"TradingDay">())},
                     {literal_key<"Direction">(),
                      Value(books::is_text(request.at(literal_key<"Direction">()), "Buy") ? "0" : "1")},
                     {literal_key<"CombOffsetFlag">(), Value(books::is_text(offset, "Open")    ? "0"
                                             : books::is_text(offset, "Close") ? "1"
                                                                               : "3")},
                     // What the live record reads once the front echoes the order as sent.
                     {literal_key<"CombHedgeFlag">(), entry::hedge_as_sent(request)},
                     {literal_key<"OrderMemo">(), entry::memo_as_sent(request)}};
    Admission a = admit(d, request, legs, order_quote);
    if (!a.refusal.empty()) return Value(std::move(a.refusal));
    if (!fill_it) return Value();
    try {
      return fill(d, request, new_order, order_ref, request_no, a.fees, a.option_lot, a.spread, out);
    } catch (const Overflow&) {
      return Value(unreadable_text(d, "成交后的持仓数量或资金超出可计算范围,报单未成交", request));
    }
  } catch (const entry::MissingField& f) {
    // The checks' own name for a missing field; a back-test lookup raises the key as Python does.
    throw KeyError(repr(Value(f.key)));
  }
}

}  // namespace

Value admit_order(FillDesk& d, Record& i) {
  Outbox unused;
  return admit_and_fill(d, i, false, unused);
}

Value insert_order(FillDesk& d, Record& i) {
  Outbox out;
  Value result = admit_and_fill(d, i, true, out);
  if (!result.is_map()) return result;
  for (Value& n : out.notices) d.ctx.push(std::move(n));
  if (d.ctx.save_data) {
    d.ctx.save_data(Value("trade"));
    d.ctx.save_data(Value("order"));
  }
  if (d.draw_line && d.push_draw_data && d.draw_line()) {
    // The row's figures: the order merged over the account holds none of these four.
    const Record& a = out.account;
    d.push_draw_data(Record{{literal_key<"current_datetime">(), out.ctp_datetime},
                            {literal_key<"current_balance">(), rounded(a.at(literal_key<"Balance">()), 2)},
                            {literal_key<"pre_balance">(), rounded(a.at(literal_key<"PreBalance">()), 2)},
                            {literal_key<"current_risk_ratio">(), rounded(a.at(literal_key<"risk_ratio">()), 4)}});
  }
  return result;
}

}  // namespace fg
