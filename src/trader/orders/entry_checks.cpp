// The pre-trade checks of order entry: texts, comparisons and the funds and closable-volume
// arithmetic.
#include "trader/orders/entry_checks.hpp"

#include <cmath>
#include <cstdint>

#include "core/textforms.hpp"
#include "platform/ctp/ctp_fields.hpp"
#include "trader/accounting/account_figures.hpp"
#include "trader/common/combination_id.hpp"
#include "trader/positions/instrument_lookup.hpp"
#include "trader/common/capped_text.hpp"

namespace fg::entry {

static_assert(sizeof(CThostFtdcInputOrderField{}.OrderMemo) == kMemoBytes + 1,
              "the memo check holds the order's memo field to its size");

namespace {

// Python's numbers: bool, int, float.
bool number(const Value& v) { return v.is_bool() || v.is_int() || v.is_float(); }

// Ordering comparisons with Python's meaning on numbers (a NaN makes them false). A value that
// is no number cannot be ordered: `bad` is set and the comparison is false, so the check that
// asked fails.
struct Compare {
  bool bad = false;
  bool ordered(const Value& a, const Value& b) {
    if (number(a) && number(b)) return true;
    bad = true;
    return false;
  }
  static bool ints(const Value& a, const Value& b) { return !a.is_float() && !b.is_float(); }
  bool lt(const Value& a, const Value& b) {
    if (!ordered(a, b)) return false;
    return ints(a, b) ? a.as_int() < b.as_int() : a.as_float() < b.as_float();
  }
  bool le(const Value& a, const Value& b) {
    if (!ordered(a, b)) return false;
    return ints(a, b) ? a.as_int() <= b.as_int() : a.as_float() <= b.as_float();
  }
  bool gt(const Value& a, const Value& b) { return lt(b, a); }
  bool ge(const Value& a, const Value& b) { return le(b, a); }
  // Python's max / min of two: the first unless the second is greater (smaller).
  const Value& max(const Value& a, const Value& b) { return gt(b, a) ? b : a; }
  const Value& min(const Value& a, const Value& b) { return lt(b, a) ? b : a; }
};

// A value of the request as a message shows it: its text, capped like the request text.
std::string shown(const Value& v) { return capped_text(str(v)); }

// Equality as Python's == (never fails; NaN unequal to everything).
bool eq(const Value& a, const Value& b) { return a == b; }

// The standard form: the operation text, the check's fragment and value, the request.
std::string standard(const books::NowFn& now, const char* fragment, const Value& value, const Record& i) {
  return stamp(now) + "报单" + fragment + str(value) + ",报单参数:" + request_text(i) + "\n";
}

double number_of(const Value& v, const char* key, const char* whose) {
  if (!number(v)) throw MissingField(whose, std::string(key) + "(数值)");
  return v.as_float();
}

}  // namespace

const Value& need(const Record& r, const char* key, const char* whose) {
  // An interned key: the records' own keys are interned, so the lookup compares addresses.
  const Value* v = r.find(Value::key(key));
  if (!v) throw MissingField(whose, key);
  return *v;
}

const Value& need(const Record& r, const Value& key, const char* whose) {
  const Value* v = r.find(key);
  if (!v) throw MissingField(whose, key.as_str());
  return *v;
}

std::string stamp(const books::NowFn& now) {
  return (now ? datetime_str(now()) : now_str()) + " -";
}

std::string request_text(const Record& i) { return capped_repr(Value(i)); }

std::string check_instrument(const Record& i, const Record& instruments, const books::NowFn& now) {
  const Value& id = need(i, literal_key<"InstrumentID">(), "报单参数");
  if (instruments.contains(id)) return {};
  return stamp(now) + "报单失败,不支持的合约" + shown(id) + "\n";
}

namespace {

// The parameter check's rules, one per field, in the order the check tests them.
bool price_valid(const Value& price) { return eq(price, price); }  // a NaN price fails
bool volume_valid(const Value& volume) { return volume.is_int() || volume.is_bool(); }
bool direction_valid(const Value& direction) {
  return books::is_text(direction, "Buy") || books::is_text(direction, "Sell");
}
bool offset_valid(const Value& offset) {
  return books::is_text(offset, "Open") || books::is_text(offset, "Close") || books::is_text(offset, "CloseToday");
}
bool exchange_valid(const Value& given, const Value& exchange) {
  return given.is_str() && exchange.is_str() && given.as_str() == exchange.as_str();
}

}  // namespace

std::string check_parameters(const Record& i, const Record& instrument, const Record& quote,
                             const books::NowFn& now) {
  const Value& price = need(i, literal_key<"LimitPrice">(), "报单参数");
  const Value& volume = need(i, literal_key<"Volume">(), "报单参数");
  const Value& direction = need(i, literal_key<"Direction">(), "报单参数");
  const Value& offset = need(i, literal_key<"Offset">(), "报单参数");
  const Value& tick = need(instrument, literal_key<"PriceTick">(), "合约信息");
  const Value& max_limit = need(instrument, literal_key<"MaxLimitOrderVolume">(), "合约信息");
  const Value& min_limit = need(instrument, literal_key<"MinLimitOrderVolume">(), "合约信息");
  const Value& max_market = need(instrument, literal_key<"MaxMarketOrderVolume">(), "合约信息");
  const Value& min_market = need(instrument, literal_key<"MinMarketOrderVolume">(), "合约信息");
  const Value& exchange = need(instrument, literal_key<"ExchangeID">(), "合约信息");

  const bool invalid = !price_valid(price) || !volume_valid(volume) || !direction_valid(direction) ||
                       !offset_valid(offset) ||
                       !exchange_valid(need(i, literal_key<"ExchangeID">(), "报单参数"), exchange);
  if (!invalid) return {};
  // The quote's limits are read only for the text.
  const Value& lower = need(quote, literal_key<"LowerLimitPrice">(), "行情");
  const Value& upper = need(quote, literal_key<"UpperLimitPrice">(), "行情");
  return stamp(now) + "报单失败,输入参数不合法,价格:" + shown(price) + ",数量:" + shown(volume) +
         ",最小限价单数量:" + str(min_limit) + ",最大限价单数量:" + str(max_limit) + "," +
         "最小市价单数量:" + str(min_market) + ", 最大市价单数量:" + str(max_market) + ", ,跌停价:" + str(lower) +
         ",涨停价:" + str(upper) + "," + "价格最小跳:" + str(tick) + ",交易方向:" + shown(direction) +
         ",开平:" + shown(offset) + ",合约交易所:" + str(exchange);
}

std::string parameter_faults(const Record& i, const Record& instrument, const books::NowFn& now) {
  std::string faults;
  auto add = [&](const char* field, const Value* given, const std::string& rule) {
    faults += faults.empty() ? "" : ",";
    faults += std::string(field) + ":" + (given ? capped_repr(*given) : std::string("缺少")) + "(" + rule + ")";
  };
  const Value* price = i.find(literal_key<"LimitPrice">());
  const Value* volume = i.find(literal_key<"Volume">());
  const Value* direction = i.find(literal_key<"Direction">());
  const Value* offset = i.find(literal_key<"Offset">());
  const Value* given = i.find(literal_key<"ExchangeID">());
  const Value* exchange = instrument.find(literal_key<"ExchangeID">());
  if (!price || !price_valid(*price)) add("LimitPrice", price, "不可为NaN");
  if (!volume || !volume_valid(*volume)) add("Volume", volume, "应为整数");
  if (!direction || !direction_valid(*direction)) add("Direction", direction, "应为'Buy'或'Sell'");
  if (!offset || !offset_valid(*offset)) add("Offset", offset, "应为'Open','Close'或'CloseToday'");
  if (!given || !exchange || !exchange_valid(*given, *exchange))
    add("ExchangeID", given, "合约交易所为" + (exchange ? str(*exchange) : std::string("未知")));
  if (faults.empty()) return {};
  return stamp(now) + "报单失败,不合法的参数:" + faults;
}

bool on_tick(const Value& price, const Value& tick) {
  constexpr double kExact = 9007199254740992.0;  // 2^53: every whole double below it is exact
  auto whole = [&](const Value& v, double& out) {
    if (v.is_int()) {
      const std::int64_t n = v.as_int();
      if (n >= static_cast<std::int64_t>(kExact) || n <= -static_cast<std::int64_t>(kExact)) return false;
      out = static_cast<double>(n);
      return true;
    }
    if (!v.is_float()) return false;  // a bool, a text: the rule's own answer (or its error)
    const double d = v.as_float();
    if (!(std::fabs(d) < kExact) || d != std::trunc(d)) return false;  // NaN fails the first test
    out = d;
    return true;
  };
  double p = 0.0, t = 0.0;
  if (whole(price, p) && whole(tick, t) && t != 0.0) return std::fmod(p, t) == 0.0;
  return books::multiple_of_decimal(price, tick);
}

std::string check_price_and_volume(const Record& i, const books::NowFn& now) {
  const Value& price = i.at(literal_key<"LimitPrice">());
  Compare c;
  if (!(price.is_float() || price.is_int() || price.is_bool()) || c.le(i.at(literal_key<"Volume">()), Value(0)))
    return stamp(now) + "报单:输入价格或下单数量错误,报单参数:" + request_text(i) + "\n";
  return {};
}

std::string check_price_limits(const Record& i, const Record& instrument, const Record& quote,
                               const books::NowFn& now) {
  const Value& price = i.at(literal_key<"LimitPrice">());
  const Value& upper = need(quote, literal_key<"UpperLimitPrice">(), "行情");
  const Value& lower = need(quote, literal_key<"LowerLimitPrice">(), "行情");
  // Equal limits (0/0 before the first quote, say) let any price below them pass; a negative
  // price of a plain instrument the front can only refuse. A combination's spread may be
  // negative.
  const bool combination = books::is_text(need(instrument, literal_key<"ProductClass">(), "合约信息"), "3");
  Compare c;
  const bool inside = (c.gt(upper, lower) && c.le(lower, price) && c.le(price, upper)) ||
                      (c.lt(price, upper) && eq(upper, lower) && (combination || !c.lt(price, Value(0))));
  if (inside) return {};
  return stamp(now) + "报单:报单价格超过停板价范围,涨停价:" + str(upper) + ",跌停价:" + str(lower) + ",报单参数:" +
         request_text(i) + "\n";
}

std::string check_limit_order(const Record& i, const Record& instrument, const Record& quote,
                              const books::NowFn& now) {
  const Value& price = i.at(literal_key<"LimitPrice">());
  const Value& volume = i.at(literal_key<"Volume">());
  const Value& max_limit = need(instrument, literal_key<"MaxLimitOrderVolume">(), "合约信息");
  const Value& min_limit = need(instrument, literal_key<"MinLimitOrderVolume">(), "合约信息");
  {
    Compare c;
    if (c.gt(volume, max_limit) || c.bad)
      return standard(now, ":报单数量超过限价单最大下单量,限价单最大下单量:", max_limit, i);
  }
  {
    Compare c;
    if (c.lt(volume, min_limit) || c.bad)
      return standard(now, ":报单数量小于限价单最小下单量,限价单最小下单量:", min_limit, i);
  }
  if (std::string t = check_price_and_volume(i, now); !t.empty()) return t;
  if (std::string t = check_price_limits(i, instrument, quote, now); !t.empty()) return t;
  const Value& tick = need(instrument, literal_key<"PriceTick">(), "合约信息");
  if (!on_tick(price, tick))
    return standard(now, ":报单价格不是最小变动价位整数倍,最小变动价位:", tick, i);
  const Value& upper = quote.at(literal_key<"UpperLimitPrice">());  // read by the price limits
  const Value& lower = quote.at(literal_key<"LowerLimitPrice">());
  const Value& band_lower = need(quote, literal_key<"BandingLowerPrice">(), "行情");
  const Value& band_upper = need(quote, literal_key<"BandingUpperPrice">(), "行情");
  {
    Compare c;
    const bool inside = eq(band_lower, band_upper) ||
                        (c.lt(band_lower, band_upper) && c.le(c.max(band_lower, lower), price) &&
                         c.le(price, c.min(band_upper, upper)));
    if (!inside)
      return stamp(now) + "报单:报单价格超过上下带价范围,上带价:" + str(band_upper) + ",下带价:" + str(band_lower) +
             ",报单参数:" + request_text(i) + "\n";
  }
  return {};
}

std::string check_self_trade(const Record& i, const Record& quote, const std::vector<Record>& opposite,
                             const books::NowFn& now) {
  const Value& price = i.at(literal_key<"LimitPrice">());
  const bool sell = books::is_text(i.at(literal_key<"Direction">()), "Sell");
  for (const Record& order : opposite) {
    const Value& resting = need(order, literal_key<"LimitPrice">(), "委托单");
    Compare c;  // a resting order without a usable price cannot trade with this one
    if (sell) {
      const Value& bid = need(quote, literal_key<"BidPrice1">(), "行情");
      if (c.le(price, resting) && eq(resting, bid))
        return stamp(now) + "报单:买一价" + str(bid) + "存在未成交的挂单,未成交数量" +
               str(need(order, literal_key<"VolumeTotal">(), "委托单")) + ",有自成交可能,报单参数:" +
               request_text(i) + "\n";
    } else {
      const Value& ask = need(quote, literal_key<"AskPrice1">(), "行情");
      if (c.ge(price, resting) && eq(resting, ask))
        return stamp(now) + "报单:卖一价" + str(ask) + "存在未成交的挂单,未成交数量" +
               str(need(order, literal_key<"VolumeTotal">(), "委托单")) + ",有自成交可能,报单参数:" +
               request_text(i) + "\n";
    }
  }
  return {};
}

std::string check_market_order(const Record& i, const Record& instrument, const books::NowFn& now) {
  if (books::is_text(need(instrument, literal_key<"ProductClass">(), "合约信息"), "3"))
    return stamp(now) + "组合合约不支持市价单,报单参数:" + request_text(i) + "\n";
  const Value& volume = i.at(literal_key<"Volume">());
  const Value& max_market = need(instrument, literal_key<"MaxMarketOrderVolume">(), "合约信息");
  const Value& min_market = need(instrument, literal_key<"MinMarketOrderVolume">(), "合约信息");
  {
    Compare c;
    if (c.gt(volume, max_market) || c.bad)
      return standard(now, ":报单数量超过市价单最大下单量,市价单最大下单量:", max_market, i);
  }
  Compare c;
  if (c.lt(volume, min_market) || c.bad)
    return standard(now, ":报单数量小于市价单最小下单量,市价单最小下单量:", min_market, i);
  return {};
}

std::string check_order_terms(const Record& i, const books::NowFn& now, bool absent_as_default) {
  // The values are shown in their repr, so a blank or a text that looks like a number shows as one.
  static const Value kSpeculation("1"), kPlain;
  auto term = [&](const Value& key, const Value& otherwise) -> const Value& {
    if (!absent_as_default) return need(i, key, "报单参数");
    const Value* v = i.find(key);
    return v ? *v : otherwise;
  };
  const Value& hedge = term(literal_key<"HedgeFlag">(), kSpeculation);
  if (!(books::is_text(hedge, "1") || books::is_text(hedge, "2") || books::is_text(hedge, "3")))
    return stamp(now) + "报单:投机套保标志不合法,应为'1'、'2'或'3',HedgeFlag:" + capped_repr(hedge) + ",报单参数:" +
           request_text(i) + "\n";
  const Value& advanced = term(literal_key<"advanced">(), kPlain);
  if (!(advanced.is_none() || books::is_text(advanced, "FAK") || books::is_text(advanced, "FOK")))
    return stamp(now) + "报单:报单类型不合法,advanced应为None、'FAK'或'FOK',advanced:" + capped_repr(advanced) +
           ",报单参数:" + request_text(i) + "\n";
  if (!advanced.is_none() && i.at(literal_key<"LimitPrice">()).is_none())
    return stamp(now) + "报单:市价单不支持FAK/FOK,advanced:" + capped_repr(advanced) + ",报单参数:" + request_text(i) +
           "\n";
  if (const Value* least = i.find(literal_key<"MinVolume">()); least && !least->is_none()) {
    const Value& volume = i.at(literal_key<"Volume">());
    Compare c;
    if (!least->is_int() || c.lt(*least, Value(1)) || c.gt(*least, volume) || c.bad)
      return stamp(now) + "报单:最小成交量不合法,应为1到报单数量" + str(volume) + "之间的整数,MinVolume:" +
             capped_repr(*least) + ",报单参数:" + request_text(i) + "\n";
  }
  if (!absent_as_default) need(i, literal_key<"OrderMemo">(), "报单参数");
  const Value& memo = memo_as_sent(i);
  std::string fault;
  if (!memo.is_str()) fault = "报单备注应为文本,OrderMemo:" + capped_repr(memo);
  else if (memo.as_str().find('\0') != std::string::npos) fault = "报单备注不合法,OrderMemo: text holds a NUL character";
  else if (memo.as_str().size() > kMemoBytes)
    fault = "报单备注过长,OrderMemo: text of " + std::to_string(memo.as_str().size()) + " bytes exceeds " +
            std::to_string(kMemoBytes);
  if (!fault.empty()) return stamp(now) + "报单:" + fault + ",报单参数:" + request_text(i) + "\n";
  return {};
}

const Value& memo_as_sent(const Record& i) {
  static const Value kDefaultMemo = Value::key("roruz");
  const Value* memo = i.find(literal_key<"OrderMemo">());
  return memo && memo->truthy() ? *memo : kDefaultMemo;
}

const Value& hedge_as_sent(const Record& i) {
  static const Value kSpeculation = Value::key("1");
  const Value* hedge = i.find(literal_key<"HedgeFlag">());
  return hedge ? *hedge : kSpeculation;
}

std::vector<std::string> order_legs(const std::string& instrument_id, const Record& instrument) {
  if (!books::is_text(need(instrument, literal_key<"ProductClass">(), "合约信息"), "3")) return {instrument_id};
  std::vector<std::string> legs = books::combination_legs(instrument_id);
  if (legs.empty()) {  // a combination id without "&" is its own single leg
    const std::size_t blank = instrument_id.rfind(' ');
    legs.push_back(blank == std::string::npos ? instrument_id : instrument_id.substr(blank + 1));
  }
  return legs;
}

std::string check_czce_leg(const Record& i, const std::string& leg, const Record& quote, const books::NowFn& now) {
  const Value& upper = need(quote, literal_key<"UpperLimitPrice">(), "行情");
  const Value& ask = need(quote, literal_key<"AskPrice1">(), "行情");
  const Value& bid = need(quote, literal_key<"BidPrice1">(), "行情");
  const Value& lower = need(quote, literal_key<"LowerLimitPrice">(), "行情");
  Compare c;
  if (c.ge(upper, ask) && c.gt(ask, bid) && c.ge(bid, lower)) return {};
  return stamp(now) + "报单:CZCE的组合合约子合约" + leg + "双边无报价或停板不允许报单,报单参数:" + request_text(i) +
         "\n";
}

Value valuation_price(const Record& i, const Record& quote) {
  const Value& limit = i.at(literal_key<"LimitPrice">());
  const Value& id = i.at(literal_key<"InstrumentID">());
  const bool combination = id.is_str() && books::is_combination(id.as_str());
  if (!limit.is_none() && !combination) return limit;
  const Value& last = need(quote, literal_key<"LastPrice">(), "行情");
  Compare c;
  if (c.ge(need(quote, literal_key<"UpperLimitPrice">(), "行情"), last) &&
      c.ge(last, need(quote, literal_key<"LowerLimitPrice">(), "行情")))
    return last;
  return need(quote, literal_key<"PreSettlementPrice">(), "行情");
}

bool leg_buys(const Record& i, bool other_side) {
  return books::is_text(i.at(literal_key<"Direction">()), "Buy") != other_side;
}

LegCost opening_cost(const Record& i, const Value& price, const Value& volume_multiple, const Record& fee_rates,
                     const Record& position, bool option, const Value& option_lot, bool other_side) {
  // Evaluated in Python's order, one operation at a time, so the figures match to the last bit.
  const double v = number_of(i.at(literal_key<"Volume">()), "Volume", "报单参数");
  const double p = number_of(price, "LastPrice", "行情");
  const double mult = number_of(volume_multiple, "VolumeMultiple", "合约信息");
  const double by_money =
      number_of(need(fee_rates, literal_key<"OpenRatioByMoney">(), "手续费率"), "OpenRatioByMoney", "手续费率");
  const double by_volume =
      number_of(need(fee_rates, literal_key<"OpenRatioByVolume">(), "手续费率"), "OpenRatioByVolume",
                "手续费率");
  LegCost out;
  out.commission = v * (p * mult * by_money + by_volume);
  const bool buy = leg_buys(i, other_side);
  double per_lot_part;
  if (option) {
    out.cost = out.commission + v * number_of(option_lot, buy ? "权利金" : "期权保证金", "期权");
    return out;
  }
  const char* rate_key = buy ? "margin_rate_long" : "margin_rate_short";
  const char* volume_key = buy ? "margin_volume_long" : "margin_volume_short";
  const double rate = number_of(need(position, rate_key, "持仓"), rate_key, "持仓");
  const double by_lot = number_of(need(position, volume_key, "持仓"), volume_key, "持仓");
  per_lot_part = p * mult * rate + by_lot;
  out.cost = out.commission + v * per_lot_part;
  return out;
}

double available_funds(const Record& account, double margins, double commissions, double loss_in_holds) {
  auto get = [&](const Value& key) {
    return number_of(need(account, key, "账户资金"), key.as_str().c_str(), "账户资金");
  };
  // max(a, b) as Python's: a unless b is greater (a NaN first argument stays).
  auto pymax = [](double a, double b) { return b > a ? b : a; };
  // The front freezes a resting option buy's premium as FrozenCash, and our own working orders'
  // margins count that premium too: the two are weighed together, so the premium is held once.
  const double front_frozen = get(literal_key<"FrozenMargin">()) + get(literal_key<"FrozenCash">());
  return get(literal_key<"Balance">()) - books::held_gain(get(literal_key<"PositionProfit">()), loss_in_holds) -
         get(literal_key<"CurrMargin">()) - pymax(front_frozen, margins) -
         pymax(get(literal_key<"FrozenCommission">()), commissions) - get(literal_key<"DeliveryMargin">());
}

std::string check_funds(const Record& i, double margin, double available, const books::NowFn& now) {
  // Admitted only when both are numbers and the margin is not above the funds: a NaN compares
  // false either way, so "refuse when greater" would let it through.
  if (!std::isfinite(margin) || !std::isfinite(available))
    return stamp(now) + "报单:可用资金或下单保证金/权利金不是有限数值,可用资金:" + repr_float(available) +
           ",下单保证金/权利金" + repr_float(margin) + ",下单参数:" + request_text(i) + "\n";
  if (margin <= available) return {};
  return stamp(now) + "报单:可用资金不足,可用资金:" + repr_float(available) + ",下单保证金/权利金" +
         repr_float(margin) + ",下单参数:" + request_text(i) + "\n";
}

std::string check_closable(const Record& i, const Value& exchange, const Record& position, const books::NowFn& now,
                           bool other_side) {
  const bool shfe = books::is_text(exchange, "SHFE") || books::is_text(exchange, "INE");
  // Any direction but "Buy" closes the long side (order entry's parameter check lets only "Buy"
  // and "Sell" reach here, in live order entry and in the back-test alike); a leg trading on the
  // other side closes the other one.
  const bool buy = leg_buys(i, other_side);
  const bool today = books::is_text(i.at(literal_key<"Offset">()), "CloseToday");
  const bool close = books::is_text(i.at(literal_key<"Offset">()), "Close");
  if (!(today || close)) return {};
  const char *held, *frozen, *fragment;
  if (shfe) {
    if (buy && today) {
      held = "pos_short_today", frozen = "short_frozen_today", fragment = ":空头平今仓数量超过可用今持仓量,可用:";
    } else if (buy) {
      held = "pos_short_his", frozen = "short_frozen_his", fragment = ":空头平昨仓数量超过可用昨持仓量,可用:";
    } else if (today) {
      held = "pos_long_today", frozen = "long_frozen_today", fragment = ":多头平今仓数量超过可用今持仓量,可用:";
    } else {
      held = "pos_long_his", frozen = "long_frozen_his", fragment = ":多头平昨仓数量超过可用昨持仓量,可用:";
    }
  } else if (buy) {
    held = "pos_short", frozen = "short_frozen_today", fragment = ":空头平仓数量超过可用持仓量,可用:";
  } else {
    held = "pos_long", frozen = "long_frozen_today", fragment = ":多头平仓数量超过可用持仓量,可用:";
  }
  const Value& h = need(position, held, "持仓");
  const Value& f = need(position, frozen, "持仓");
  if (!number(h) || !number(f)) throw MissingField("持仓", std::string(held) + "(数值)");
  // The available volume keeps Python's type: int - int stays an int.
  Value avail = (h.is_float() || f.is_float()) ? Value(h.as_float() - f.as_float()) : Value(h.as_int() - f.as_int());
  // Never more than the side holds: where today's volume outlives the closes (a back-test never
  // lowers it), a close could otherwise take lots the side no longer has. Books from the front
  // hold side = today + history, so there the cap never binds.
  const char* side = buy ? "pos_short" : "pos_long";
  const Value& whole = need(position, side, "持仓");
  if (!number(whole)) throw MissingField("持仓", std::string(side) + "(数值)");
  {
    Compare c;
    if (c.lt(whole, avail)) avail = whole;
  }
  Compare c;
  if (c.gt(i.at(literal_key<"Volume">()), avail) || c.bad) return standard(now, fragment, avail, i);
  return {};
}

}  // namespace fg::entry
