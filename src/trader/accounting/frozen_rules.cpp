// Frozen volumes, margin rate sets and fee pairs of working orders.
#include "trader/accounting/frozen_rules.hpp"

#include <algorithm>
#include <cmath>

#include "core/literal_key.hpp"
#include "trader/common/combination_id.hpp"

namespace fg::books {

// True when the order's instrument text is `id` itself or one of the legs that combination_legs
// splits it into. A non-text value names nothing.
bool order_names_instrument(const Value& v, const std::string& id) {
  if (!v.is_str()) return false;
  const std::string& s = v.as_str();
  if (s == id) return true;
  for (const std::string& leg : combination_legs(s))
    if (leg == id) return true;
  return false;
}



// Adds each order's frozen volume into the slot its share names. With `id` given, an order whose
// combination trades `id` on the other side has its share flipped first. Only slots 1 to 4 reach
// the record, so volume sorted to slot 0 is summed and then dropped.
Record frozen_position(const std::vector<const Record*>& orders, const std::string& id) {
  std::int64_t sums[5] = {0, 0, 0, 0, 0};  // by FrozenSlot
  for (const Record* o : orders) {
    FrozenShare share = frozen_share(*o);
    if (!id.empty()) {
      const Value& named = o->at(literal_key<"InstrumentID">());
      if (named.is_str() && leg_trades_other_side(named.as_str(), id)) share = other_side(share);
    }
    sums[static_cast<int>(share.slot)] += share.volume;
  }
  return frozen_counts_record(FrozenCounts{sums[1], sums[2], sums[3], sums[4]});
}

Record frozen_counts_record(const FrozenCounts& c) {
  // Keys interned once (literal keys): every position record asks for one of these.
  Record r;
  // Four keys follow, so the room is taken once before the appends.
  r.reserve(4);
  r.append_new(literal_key<"short_frozen_today">(), Value(c.short_today));
  r.append_new(literal_key<"long_frozen_today">(), Value(c.long_today));
  r.append_new(literal_key<"short_frozen_his">(), Value(c.short_his));
  r.append_new(literal_key<"long_frozen_his">(), Value(c.long_his));
  return r;
}

MarginRateSet margin_rate_set(const Record& r) {
  MarginRateSet s;
  const double lm = r.at(literal_key<"LongMarginRatioByMoney">()).as_float();
  // `lm == lm` is false only for NaN. A NaN long by-money rate sends both sides to the plain
  // LongMarginRatio and ShortMarginRatio keys.
  if (lm == lm) {
    s.long_money = lm;
    s.short_money = r.at(literal_key<"ShortMarginRatioByMoney">()).as_float();
  } else {
    // Only the long by-money rate is tested; the short side follows it.
    s.long_money = r.at(literal_key<"LongMarginRatio">()).as_float();
    s.short_money = r.at(literal_key<"ShortMarginRatio">()).as_float();
  }
  s.long_volume = r.at(literal_key<"LongMarginRatioByVolume">()).as_float();
  s.short_volume = r.at(literal_key<"ShortMarginRatioByVolume">()).as_float();
  return s;
}

namespace {

double larger(const Record& m, const char* close, const char* today) {
  const double c = field(m, close).as_float(), t = field(m, today).as_float();
  return c > t ? c : t;  // equal, or either NaN: the close-today rate
}

}  // namespace

// Flag "0" (open) takes the open rates. SHFE and INE split close-today (flag "3") from other
// closes. Every other exchange takes, key by key, the larger of the close and close-today rates,
// so the money rate and the volume rate may come from different kinds.
FeePair order_fee_rates(const Value& flag, const Value& exchange, const Record& m) {
  if (is_text(flag, "0"))
    return {m.at(literal_key<"OpenRatioByMoney">()).as_float(), m.at(literal_key<"OpenRatioByVolume">()).as_float()};
  if (is_shfe_or_ine(exchange)) {
    if (is_text(flag, "3"))
      return {m.at(literal_key<"CloseTodayRatioByMoney">()).as_float(), m.at(literal_key<"CloseTodayRatioByVolume">()).as_float()};
    return {m.at(literal_key<"CloseRatioByMoney">()).as_float(), m.at(literal_key<"CloseRatioByVolume">()).as_float()};
  }
  return {larger(m, "CloseRatioByMoney", "CloseTodayRatioByMoney"),
          larger(m, "CloseRatioByVolume", "CloseTodayRatioByVolume")};
}

// Money rate on the notional plus a fixed rate per lot: 2 lots at 100 with multiple 10, money
// 0.0001 and volume 1 give 2 * (0.1 + 1) = 2.2.
double lots_fee(double lots, double price, double multiple, FeePair r) {
  return lots * (price * multiple * r.money + r.volume);
}

std::optional<double> working_price(const Record& order, const Record* quote) {
  const Value& p = order.at(literal_key<"LimitPrice">());
  // A market order as the front returns it carries LimitPrice 0.0, no price it can trade at.
  if (p.is_number() && !p.is_bool() && !is_market_order(order)) return p.as_float();
  // With no usable limit price, a buy (Direction "0") is priced at the quote's upper limit and a
  // sell at its lower limit. It is nullopt without a quote or a numeric limit.
  if (!quote) return std::nullopt;
  const bool buy = is_text(order.at(literal_key<"Direction">()), "0");
  const Value* limit = quote->find(Value(buy ? "UpperLimitPrice" : "LowerLimitPrice"));
  if (!limit || !limit->is_number()) return std::nullopt;
  return limit->as_float();
}

std::optional<double> leg_mark_price(const Record* quote) {
  if (!quote) return std::nullopt;
  auto number = [&](const char* key) -> std::optional<double> {
    const Value* v = quote->find(Value(key));
    if (!v || !v->is_number() || v->is_bool()) return std::nullopt;
    return v->as_float();
  };
  const auto last = number("LastPrice"), upper = number("UpperLimitPrice"), lower = number("LowerLimitPrice");
  // LastPrice is the mark only when all three are numbers and it lies within the limits. With last
  // 105 and upper 104, PreSettlementPrice is used instead, or nullopt when that is missing.
  if (last && upper && lower && *upper >= *last && *last >= *lower) return last;
  return number("PreSettlementPrice");
}

}  // namespace fg::books
