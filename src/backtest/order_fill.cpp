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

#include "core/textforms.hpp"
#include "platform/records/record_kinds.hpp"
#include "trader/common/books.hpp"
#include "trader/common/instruments.hpp"
#include "trader/common/capped_text.hpp"
#include "trader/orders/entry_checks.hpp"

namespace fg {

namespace {

#define FG_KEY(name) const Value k##name = Value::key(#name)
FG_KEY(InstrumentID);
FG_KEY(ExchangeID);
FG_KEY(LimitPrice);
FG_KEY(Volume);
FG_KEY(Direction);
FG_KEY(Offset);
FG_KEY(TradingDay);
FG_KEY(VolumeMultiple);
FG_KEY(OpenRatioByMoney);
FG_KEY(OpenRatioByVolume);
FG_KEY(OptionsType);
FG_KEY(FrontID);
FG_KEY(SessionID);
FG_KEY(CombOffsetFlag);
FG_KEY(OrderSysID);
FG_KEY(PreBalance);
FG_KEY(PositionProfit);
FG_KEY(CloseProfit);
FG_KEY(CashIn);
FG_KEY(Commission);
FG_KEY(CurrMargin);
FG_KEY(FrozenMargin);
FG_KEY(FrozenCommission);
FG_KEY(FrozenCash);
FG_KEY(DeliveryMargin);
FG_KEY(Balance);
FG_KEY(Available);
FG_KEY(Price);
FG_KEY(TradeID);
FG_KEY(OffsetFlag);
FG_KEY(TradeDate);
FG_KEY(TradeTime);
FG_KEY(VolumeTotalOriginal);
FG_KEY(VolumeTraded);
FG_KEY(VolumeTotal);
FG_KEY(OrderStatus);
FG_KEY(OrderRef);
#undef FG_KEY
const Value kSignalQuote = Value::key("_signal_quote");
const Value kCtpDatetime = Value::key("ctp_datetime");
const Value kWaitReturn = Value::key("wait_return");
const Value kFloatProfit = Value::key("float_profit");
const Value kRiskRatio = Value::key("risk_ratio");
const Value kOrderId = Value::key("order_id");
const Value kTradeId = Value::key("trade_id");
const Value kTradesList = Value::key("trades_list");
const Value kWin = Value::key("win");
const Value kProfit = Value::key("profit");
const Value kMargin = Value::key("margin");
const Value kReturn = Value::key("return");
const Value kTradePrice = Value::key("trade_price");
const Value kPos = Value::key("pos"), kAccount = Value::key("account"), kOrder = Value::key("order"),
            kTrade = Value::key("trade");
const Value kCurrentDatetime = Value::key("current_datetime");
const Value kCurrentBalance = Value::key("current_balance");
const Value kPreBalanceKey = Value::key("pre_balance");
const Value kCurrentRiskRatio = Value::key("current_risk_ratio");
const Value kProductClass = Value::key("ProductClass");
const Value kMarginKeys[] = {Value::key("margin_rate_long"), Value::key("margin_rate_short"),
                             Value::key("margin_volume_long"), Value::key("margin_volume_short")};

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
const Value kRequestKeys[] = {kInstrumentID, kExchangeID, kLimitPrice, kVolume, kDirection, kOffset, kSignalQuote};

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
  const Value& id = i.at(kInstrumentID);
  const Value* ins = d.instruments.instruments.find(id);
  if (!ins || !ins->is_map() || !id.is_str()) return "不支持的合约" + str(id);
  if (!ins->as_map().contains(kProductClass)) throw KeyError("'ProductClass'");
  legs = entry::order_legs(id.as_str(), ins->as_map());
  for (const std::string& leg : legs)
    if (const Value* r = d.instruments.instruments.find(Value(leg)); !r || !r->is_map()) return "不支持的合约" + leg;

  if (i.at(kLimitPrice).is_none()) return "回测不支持市价单";
  const Value& signal = i.at(kSignalQuote);
  for (const Value* key : {&kTradingDay, &kCtpDatetime})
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
  const Value& volume = i.at(kVolume);
  if (volume.is_bool()) return unreadable_text(d, "委托数量应为整数,Volume:" + capped_repr(volume), i);
  const Value& price = i.at(kLimitPrice);
  const bool combination = books::is_text(instrument.at(kProductClass), "3");
  if (price.is_bool() || !std::isfinite(price.as_float()) || !(combination || price.as_float() > 0.0))
    return unreadable_text(d, std::string(combination ? "委托价格应为有限数" : "委托价格应为有限正数") +
                                  ",LimitPrice:" + capped_repr(price), i);
  const Record& signal = i.at(kSignalQuote).as_map();
  const Value* named = signal.find(kInstrumentID);
  const Record& quote = !named || *named == i.at(kInstrumentID) ? signal : order_quote;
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

// The admission's outcome: a refusal text, or the fee rates of the last leg examined.
struct Admission {
  std::string refusal;
  Record fees;
};

// The funds check of opening legs, the closable-volume check of the others (order entry's own
// leg code and checks). The caller holds data_lock.
Admission admit(FillDesk& d, const Record& i, const std::vector<std::string>& legs, const Value& order_quote) {
  Admission out;
  const Value& id = i.at(kInstrumentID);
  const bool opening = books::is_text(i.at(kOffset), "Open");
  const bool buy = books::is_text(i.at(kDirection), "Buy");
  double required = 0.0;
  for (const std::string& leg : legs) {
    const Value vleg(leg);
    // The order's own id was asked for a moment ago, under the same hold: the same answer.
    Value quote = order_quote;
    if (vleg != id) {
      Record ask{{kInstrumentID, vleg}, {kWaitReturn, Value(true)}};
      quote = d.accounting.get_quote(ask);
    }
    const Value price = leg_check_price(i, quote.is_map() ? quote.as_map() : Record{});
    const Record leg_record = d.instruments.instruments.at(vleg).as_map();
    const bool option = books::is_option_type(leg_record.at(kOptionsType));
    const Value fees = option ? d.accounting.get_option_commission(vleg, Value(true))
                              : d.accounting.get_symbol_commission(vleg, Value(true));
    out.fees = fees.as_map();
    Record position = d.positions.get_position(vleg, Value(true), Value()).as_map();
    for (const Value& key : kMarginKeys) std::as_const(position).at(key);  // read: no copy of the record
    const Value& multiple = leg_record.at(kVolumeMultiple);
    const Value& exchange = leg_record.at(kExchangeID);
    const double margins = d.accounting.get_frozen_margin(Value(""), Value(true)).as_float();
    const double commissions = d.accounting.get_frozen_commission(Value(""), Value(true)).as_float();
    if (opening) {
      Value per_lot;
      if (option)
        per_lot = buy ? d.accounting.get_option_royalty(vleg, price)
                      : d.accounting.get_option_magin(vleg, price, Value(0), Value("1"), Value(false));
      required += entry::opening_cost(i, price, multiple, out.fees, position, option, per_lot).cost;
      const double available = entry::available_funds(d.accounting.account(), margins, commissions);
      if (std::string t = entry::check_funds(i, required, available, d.ctx.now); !t.empty()) {
        out.refusal = std::move(t);
        return out;
      }
    } else {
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
  if (!opening && !(legs.size() == 1 && legs.front() == id.as_str())) {
    const Record position = d.positions.get_position(id, Value(true), Value()).as_map();
    const Value& exchange = d.instruments.instruments.at(id).as_map().at(kExchangeID);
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
  return Value(Record{{name, std::move(body)}, {kReturn, Value(true)}});
}

// The fill: order, trade, position, account, result row. Everything it reads is read before the
// first book is written, so a missing field raises with the books as they were. The caller holds
// data_lock.
Value fill(FillDesk& d, const Record& i, const Record& new_order, std::int64_t order_ref, std::int64_t request_no,
           const Record& fees, Outbox& out) {
  const Value& id = i.at(kInstrumentID);
  const Record& instrument = d.instruments.instruments.at(id).as_map();
  const Value multiple = instrument.at(kVolumeMultiple);
  const Value rate = instrument.at(kOpenRatioByMoney);
  const Value by_money = fees.at(kOpenRatioByMoney);
  const Value by_volume = fees.at(kOpenRatioByVolume);
  const Value price = i.at(kLimitPrice);
  const Value volume = i.at(kVolume);
  const Record& signal = i.at(kSignalQuote).as_map();
  const Value ctp_datetime = signal.at(kCtpDatetime);
  const bool opening = books::is_text(i.at(kOffset), "Open");
  const bool buy = books::is_text(i.at(kDirection), "Buy");

  // Finished order and its trade.
  Record order = fill_order_blank();
  order.update(new_order);
  const std::string order_id =
      books::plain(order.at(kFrontID)) + "_" + books::plain(order.at(kSessionID)) + "_" + std::to_string(order_ref);
  order.set(kOrderId, Value(order_id));
  const Value& sys_id = new_order.at(kOrderSysID);
  const Value& flag = new_order.at(kCombOffsetFlag);
  const std::string trade_id =
      books::plain(i.at(kExchangeID)) + "_" + sys_id.as_str() + "_" + std::to_string(request_no);
  Record trade = fill_trade_blank();
  // Written one by one, in the order of a merge, straight into the copy of the blank.
  trade.set(kInstrumentID, id);
  trade.set(kPrice, price);
  trade.set(kVolume, volume);
  trade.set(kDirection, new_order.at(kDirection));
  trade.set(kTradeID, Value(std::to_string(request_no)));
  trade.set(kOffset, flag);
  trade.set(kTradeId, Value(trade_id));
  trade.set(kOrderSysID, sys_id);
  trade.set(kExchangeID, i.at(kExchangeID));
  trade.set(kTradingDay, signal.at(kTradingDay));
  // Dated by its signal quote, as the fee replay reads a trade.
  auto [trade_date, trade_time] = trade_stamp(ctp_datetime);
  trade.set(kOffsetFlag, flag);
  trade.set(kTradeDate, Value(std::move(trade_date)));
  trade.set(kTradeTime, Value(std::move(trade_time)));
  order.set(kTradesList, Value(List{Value(trade)}));

  // Position: the changes, then the account's.
  Record& position = d.positions.position_for_fill(id);
  const Record& held_now = position;  // reads leave the stored record's body as it is
  const Record& account = d.accounting.account();
  Record changes, figures;
  Value win, profit(0.0);
  Value position_profit = account.at(kPositionProfit);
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
    const Value added = mul(mul(mul(rate, volume), price), multiple);
    changes.set(k.margin, add(held_now.at(k.margin), added));
    changes.set(kMargin, add(held_now.at(kMargin), added));
  } else {
    const SideKeys& k = buy ? kShort : kLong;
    const SideKeys& other = buy ? kLong : kShort;
    const Value held = held_now.at(k.pos);
    const Value pp = held_now.at(k.position_profit);
    const Value fp = held_now.at(k.float_profit);
    const Value margin_side = held_now.at(k.margin);
    const Value margin = held_now.at(kMargin);
    const Value open_price = held_now.at(k.open_price);
    const Value other_held = held_now.at(other.pos);
    const Value account_float = account.at(kFloatProfit);
    const Value close_profit = account.at(kCloseProfit);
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
    figures.set(kPositionProfit, position_profit);
    figures.set(kFloatProfit, sub(account_float, released_fp));
    changes.set(k.margin, sub(margin_side, released_margin));
    changes.set(kMargin, sub(margin, released_margin));
    const Value left = sub(held, volume);
    changes.set(k.pos, left);
    const Value gain = buy ? sub(open_price, price) : sub(price, open_price);
    const Value realised = is_zero(volume) ? Value(0.0) : mul(mul(volume, gain), multiple);
    figures.set(kCloseProfit, add(close_profit, realised));
    win = Value(gain.as_float() > 0.0 ? 1 : -1);
    profit = realised;
    if (is_zero(left)) {
      changes.set(k.open_price, Value(0.0));
      changes.set(k.margin, Value(0.0));
      changes.set(k.position_profit, Value(0.0));
      changes.set(k.float_profit, Value(0.0));
      if (is_zero(other_held)) changes.set(kMargin, Value(0.0));
    }
  }
  order.set(kWin, win);
  order.set(kProfit, profit);
  // The account fields the account rule reads, before anything is written: a missing one raises
  // with the books as they were.
  for (const Value* key : {&kPreBalance, &kCashIn, &kFrozenMargin, &kFrozenCommission, &kFrozenCash, &kDeliveryMargin})
    account.at(*key);
  const Value commission = account.at(kCommission);
  const Value fee = mul(volume, add(mul(mul(price, multiple), by_money), by_volume));
  const Value total_commission = add(commission, fee);

  // Writes.
  const Record& stored = d.orders.store_filled_order(order_id, order);
  Value booked_order(stored);
  const Record& booked_trade = d.trades.store_trade(trade_id, trade);
  Value trade_copy(booked_trade);
  position.update(changes);
  Value position_copy(position);

  const Value curr_margin = d.positions.get_pos_margin();
  figures.set(kCurrMargin, curr_margin);
  figures.set(kCommission, total_commission);
  // Balance, Available and risk_ratio by the trader's one account rule, as the quote engine's.
  d.accounting.set_account_figures(figures, true);

  // The row: the account after the fill, the order's entries over it, then the request's texts.
  out.account = d.accounting.account();
  out.ctp_datetime = ctp_datetime;
  d.results.append(out.account, booked_order.as_map(),
                   Record{{kCtpDatetime, ctp_datetime}, {kDirection, i.at(kDirection)}, {kCombOffsetFlag, i.at(kOffset)}});
  Value account_copy(out.account);

  // The notices, copied now: the books go on changing after the release.
  out.notices.push_back(notice(kPos, Value(Record{{id, std::move(position_copy)}})));
  out.notices.push_back(notice(kAccount, std::move(account_copy)));
  out.notices.push_back(notice(kOrder, Value(Record{{Value(order_id), booked_order}})));
  out.notices.push_back(notice(kTrade, Value(Record{{Value(trade_id), std::move(trade_copy)}})));
  // The result is the order as built; it equals the booked one unless the id was booked before.
  return Value(Record{{Value(order_id), Value(std::move(order))}});
}

}  // namespace

Value leg_check_price(const Record& request, const Record& leg_quote) {
  const Value& limit = request.at(kLimitPrice);
  if (!limit.is_none()) return limit;
  return entry::valuation_price(request, leg_quote);
}

namespace {

// The admission, and the fill when `fill_it` and the order passed: the refusal text, None for an
// admitted order not filled, or the fill's result with `out` holding what leaves after the lock.
Value admit_and_fill(FillDesk& d, Record& i, bool fill_it, Outbox& out) {
  i.set(kWaitReturn, Value(true));
  // Read through a const view: a writable read would make the request's shared parts (its signal
  // quote is the quote cache's) its own copies.
  const Record& request = i;
  std::lock_guard lk(*d.ctx.lock);
  // After close() nothing more is filled: the snapshot writer that keeps order.csv is gone.
  if (d.stopped && d.stopped()) return Value(unreadable_text(d, "交易接口已停止,报单未执行", request));
  std::vector<std::string> legs;
  if (std::string reason = unreadable(d, request, legs); !reason.empty()) return Value(unreadable_text(d, reason, request));
  try {
    Record ask{{kInstrumentID, request.at(kInstrumentID)}, {kWaitReturn, Value(true)}};
    const Value order_quote = d.accounting.get_quote(ask);  // leaves the quote cached
    if (std::string t = refused_terms(d, request, d.instruments.instruments.at(request.at(kInstrumentID)).as_map(),
                                      order_quote.is_map() ? order_quote.as_map() : Record{});
        !t.empty())
      return Value(std::move(t));
    const auto [order_ref, request_no] = d.next_numbers();
    const Value& offset = request.at(kOffset);
    Record new_order{{kLimitPrice, request.at(kLimitPrice)},
                     {kInstrumentID, request.at(kInstrumentID)},
                     {kVolumeTotalOriginal, request.at(kVolume)},
                     {kVolumeTraded, request.at(kVolume)},
                     {kVolumeTotal, Value(0)},
                     {kOrderSysID, Value(std::to_string(order_ref) + "_" + std::to_string(request_no))},
                     {kOrderStatus, Value("0")},
                     {kExchangeID, request.at(kExchangeID)},
                     {kOrderRef, Value(std::to_string(order_ref))},
                     {kTradePrice, request.at(kLimitPrice)},
                     {kTradingDay, request.at(kSignalQuote).as_map().at(kTradingDay)},
                     {kDirection, Value(books::is_text(request.at(kDirection), "Buy") ? "0" : "1")},
                     {kCombOffsetFlag, Value(books::is_text(offset, "Open")    ? "0"
                                             : books::is_text(offset, "Close") ? "1"
                                                                               : "3")}};
    Admission a = admit(d, request, legs, order_quote);
    if (!a.refusal.empty()) return Value(std::move(a.refusal));
    if (!fill_it) return Value();
    try {
      return fill(d, request, new_order, order_ref, request_no, a.fees, out);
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
    d.push_draw_data(Record{{kCurrentDatetime, out.ctp_datetime},
                            {kCurrentBalance, rounded(a.at(kBalance), 2)},
                            {kPreBalanceKey, rounded(a.at(kPreBalance), 2)},
                            {kCurrentRiskRatio, rounded(a.at(kRiskRatio), 4)}});
  }
  return result;
}

}  // namespace fg
