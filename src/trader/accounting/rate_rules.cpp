// Rate rules: kinds, keys, merge into the instrument book and the waited answer.
#include "trader/accounting/rate_rules.hpp"

#include <array>
#include <cmath>

#include "core/literal_key.hpp"
#include "core/textforms.hpp"

namespace fg::books {

// Only these four callback names match exactly; any other name gives nullopt, so a caller can tell
// rate answers apart from other callbacks.
std::optional<RateKind> rate_kind_of(std::string_view cb) {
  if (cb == "OnRspQryInstrumentMarginRate") return RateKind::Margin;
  if (cb == "OnRspQryInstrumentCommissionRate") return RateKind::Commission;
  if (cb == "OnRspQryOptionInstrTradeCost") return RateKind::OptionTradeCost;
  if (cb == "OnRspQryOptionInstrCommRate") return RateKind::OptionCommission;
  return std::nullopt;
}

// Each list is a function-local static built once on first use, so the returned reference stays
// valid. Its order is the order in which merge_rates and rate_answer write the keys.
const std::vector<std::string>& rate_keys(RateKind k) {
  static const std::vector<std::string> margin = {"LongMarginRatioByMoney", "ShortMarginRatioByMoney",
                                                  "LongMarginRatioByVolume", "ShortMarginRatioByVolume"};
  static const std::vector<std::string> commission = {"OpenRatioByMoney",       "OpenRatioByVolume",
                                                      "CloseRatioByMoney",      "CloseRatioByVolume",
                                                      "CloseTodayRatioByMoney", "CloseTodayRatioByVolume"};
  static const std::vector<std::string> cost = {"FixedMargin", "MiniMargin", "Royalty", "ExchFixedMargin",
                                                "ExchMiniMargin"};
  static const std::vector<std::string> option_commission = {
      "OpenRatioByMoney",       "OpenRatioByVolume",       "CloseRatioByMoney",  "CloseRatioByVolume",
      "CloseTodayRatioByMoney", "CloseTodayRatioByVolume", "StrikeRatioByMoney", "StrikeRatioByVolume"};
  switch (k) {
    case RateKind::Margin: return margin;
    case RateKind::Commission: return commission;
    case RateKind::OptionTradeCost: return cost;
    case RateKind::OptionCommission: return option_commission;
  }
  // Reached only by a value outside the four enumerators, such as a cast integer; it falls back to
  // the margin keys.
  return margin;
}

// An instrument keyed by the exact InstrumentID wins. Only when there is none does the packet
// spread by product: a packet whose InstrumentID is "X" updates every instrument whose ProductID
// is "X". When nothing matches, the function returns 0.
size_t merge_rates(Record& instruments, const Record& rsp, RateKind k) {
  const std::vector<std::string>& keys = rate_keys(k);
  std::vector<Value> values;
  values.reserve(keys.size());
  for (const std::string& key : keys) values.push_back(field(rsp, key));
  const Value& id = field(rsp, "InstrumentID");
  std::vector<Record*> targets;
  if (Value* one = instruments.find(id)) {
    targets.push_back(&one->as_map());
  } else {
    // Each instrument's value is taken as a record, and every record whose ProductID equals the
    // packet's id becomes a target.
    for (auto& [iid, rec] : instruments) {
      Record& r = rec.as_map();
      if (field(r, "ProductID") == id) targets.push_back(&r);
    }
  }
  // Every target gets every key of the kind, overwriting what it held; keys of the other kinds
  // stay as they were.
  for (Record* r : targets)
    for (size_t i = 0; i < keys.size(); ++i) r->set(Value(keys[i]), values[i]);
  return targets.size();
}

// A null or empty last packet sets every key to `zero`. Otherwise each key takes the packet's
// value through field, in rate_keys order.
Record rate_answer(RateKind k, const Record* last_rsp, const Value& zero) {
  Record out;
  for (const std::string& key : rate_keys(k)) {
    if (last_rsp && !last_rsp->empty()) {
      out.set(Value(key), field(*last_rsp, key));
    } else {
      out.set(Value(key), zero);
    }
  }
  return out;
}

// The table is indexed by the enumerator's value, so its rows must stay in RateQuery's declared
// order: symbol margin, symbol commission, option margin, option commission.
const RateQueryInfo& rate_query_info(RateQuery q) {
  static const RateQueryInfo infos[] = {
      {"ReqQryInstrumentMarginRate", "LongMarginRatioByMoney", " -查询合约", "保证金率超时或其他错误,请检查网络\n",
       "保证金率超时,请检查网络\n"},
      {"ReqQryInstrumentCommissionRate", "OpenRatioByMoney", " -查询合约", "手续费率超时或其他错误,请检查网络\n",
       "手续费率超时,请检查网络\n"},
      {"ReqQryOptionInstrTradeCost", "FixedMargin", " -查询期权", "保证金超时或其他错误,请检查网络\n",
       "保证金超时,请检查网络\n"},
      // StrikeRatioByVolume, not OpenRatioByMoney: only an option fee answer writes it (a futures
      // fee answer merged into an option record must not pass for a cached option fee), and it
      // is the key the request builder skips on.
      {"ReqQryOptionInstrCommRate", "StrikeRatioByVolume", " -查询期权", "手续费超时或其他错误,请检查网络\n",
       "手续费超时,请检查网络\n"},
  };
  return infos[static_cast<int>(q)];
}

// Positions carry meaning. In the symbol margin list, LongMarginRatio and ShortMarginRatio sit at
// 4 and 5, which rate_default copies from the record. In the option margin list, the five
// trade-cost keys come first, and rate_cached zeroes every key from index 5 on.
const std::vector<std::string>& rate_result_keys(RateQuery q) {
  static const std::vector<std::string> margin = {"LongMarginRatioByMoney",   "ShortMarginRatioByMoney",
                                                  "LongMarginRatioByVolume",  "ShortMarginRatioByVolume",
                                                  "LongMarginRatio",          "ShortMarginRatio"};
  static const std::vector<std::string> option_margin = {
      "FixedMargin",           "MiniMargin",          "Royalty",
      "ExchFixedMargin",       "ExchMiniMargin",      "LongMarginRatioByMoney",
      "ShortMarginRatioByMoney", "LongMarginRatioByVolume", "ShortMarginRatioByVolume",
      "LongMarginRatio",       "ShortMarginRatio"};
  switch (q) {
    case RateQuery::SymbolMargin: return margin;
    case RateQuery::SymbolCommission: return rate_keys(RateKind::Commission);
    case RateQuery::OptionMargin: return option_margin;
    case RateQuery::OptionCommission: return rate_keys(RateKind::OptionCommission);
  }
  return margin;
}

namespace {

// The result keys and the probe of each query as values, made once: a cached look-up builds no
// key text.
struct QueryKeys {
  std::vector<Value> keys;
  Value probe;
};

const QueryKeys& query_keys(RateQuery q) {
  // The loop covers enumerator values 0 to 3, matching the four RateQuery values and the row order
  // of rate_query_info's table.
  static const std::array<QueryKeys, 4> all = [] {
    std::array<QueryKeys, 4> out;
    for (int n = 0; n < 4; ++n) {
      const auto q = static_cast<RateQuery>(n);
      for (const std::string& k : rate_result_keys(q)) out[n].keys.push_back(Value::key(k));
      out[n].probe = Value::key(rate_query_info(q).probe);
    }
    return out;
  }();
  return all[static_cast<int>(q)];
}

}  // namespace

// Only the symbol margin default reads the record: indices 4 and 5 are copied with at(). For
// example, a record with LongMarginRatio 0.12 yields four integer zeros, then 0.12, then its
// ShortMarginRatio. Every other query yields integer zeros only.
Record rate_default(RateQuery q, const Record& instrument) {
  Record out;
  const auto& keys = query_keys(q).keys;
  out.reserve(keys.size());
  const bool margin = q == RateQuery::SymbolMargin;
  for (size_t i = 0; i < keys.size(); ++i)
    out.append_new(keys[i], margin && i >= 4 ? instrument.at(keys[i]) : Value(0));
  return out;
}

// Apart from the zeroed option margin keys, every key is copied with at(). A record that holds the
// probe but lacks some other result key fails here, even though rate_is_cached answered yes.
Record rate_cached(RateQuery q, const Record& instrument) {
  Record out;
  const auto& keys = query_keys(q).keys;
  out.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    // An option margin result takes only the five trade-cost keys from the record.
    const bool fixed_zero = q == RateQuery::OptionMargin && i >= 5;
    out.append_new(keys[i], fixed_zero ? Value(0) : instrument.at(keys[i]));
  }
  return out;
}

// Only the probe key is tested; other result keys may still be missing.
bool rate_is_cached(RateQuery q, const Record& instrument) { return instrument.contains(query_keys(q).probe); }

// This check is stricter than rate_is_cached: the probe and every result key must be present
// before a reader may take the keys from the record directly.
bool rate_cached_whole(RateQuery q, const Record& instrument) {
  if (q == RateQuery::OptionMargin) return false;  // its result is not a plain copy
  const QueryKeys& k = query_keys(q);
  if (!instrument.contains(k.probe)) return false;
  for (const Value& key : k.keys)
    if (!instrument.contains(key)) return false;
  return true;
}

// Symbol queries use the reading member when it is set. OptionCommission probes OpenRatioByMoney
// rather than its table probe. OptionMargin, and symbol queries with no member set, fall through
// to the probe test below.
Record rate_from_record(RateQuery q, const Record& instrument, const RateReading& reading) {
  switch (q) {
    case RateQuery::SymbolMargin:
      if (reading.symbol_margin) return reading.symbol_margin(instrument);
      break;
    case RateQuery::SymbolCommission:
      if (reading.symbol_commission) return reading.symbol_commission(instrument);
      break;
    case RateQuery::OptionCommission:
      // The record's own fee keys: no futures fee answer is ever merged into a record here, so
      // OpenRatioByMoney is probe enough (the cache of the querying road needs StrikeRatioByVolume).
      return instrument.contains(literal_key<"OpenRatioByMoney">()) ? rate_cached(q, instrument) : rate_default(q,
          instrument);
    case RateQuery::OptionMargin:
      break;
  }
  return rate_is_cached(q, instrument) ? rate_cached(q, instrument) : rate_default(q, instrument);
}

// The pieces join as stamp, prefix, InstrumentID, tail; `timed_out` picks the timeout tail,
// otherwise the failure tail is used.
std::string rate_message(RateQuery q, const std::string& stamp, const std::string& instrument_id, bool timed_out) {
  const RateQueryInfo& info = rate_query_info(q);
  return stamp + info.prefix + instrument_id + (timed_out ? info.timeout_tail : info.failure_tail);
}

std::string rate_stopped_message(RateQuery q, const std::string& stamp, const std::string& instrument_id) {
  const RateQueryInfo& info = rate_query_info(q);
  // What is asked for ("保证金率"): the failure tail up to its "超时".
  const std::string_view tail(info.failure_tail);
  // If a tail lacked the word, find would return npos and substr would keep the whole tail. Every
  // tail in the table holds it, so the cut always applies.
  return stamp + info.prefix + instrument_id + std::string(tail.substr(0, tail.find("超时"))) + ":交易接口已停止,请求未发送\n";
}

namespace {

// Bools are refused even where is_number accepts them.
void need_number(const Value& v) {
  if (!v.is_number() || v.is_bool()) throw TypeError("a number is needed, not " + repr(v));
}

}  // namespace

// For example, 12 and 10 give the int 120, while 12.5 and 10 give the float 125.0. The result is
// an int only when both inputs are ints.
Value option_royalty(const Value& price, const Value& volume_multiple) {
  need_number(price);
  need_number(volume_multiple);
  if (price.is_int() && volume_multiple.is_int()) return Value(price.as_int() * volume_multiple.as_int());
  return Value(price.as_float() * volume_multiple.as_float());
}

// For example, premium 300, FixedMargin 200 and MiniMargin 600 give the int sum 500; since 600 >
// 500, the result is 600. With MiniMargin 500 the tie returns the sum. Whichever value wins keeps
// its own int or float kind.
Value option_margin(const Value& premium, const Value& FixedMargin, const Value& MiniMargin) {
  need_number(premium);
  need_number(FixedMargin);
  need_number(MiniMargin);
  const Value sum = premium.is_int() && FixedMargin.is_int() ? Value(premium.as_int() + FixedMargin.as_int())
                                                             : Value(premium.as_float() + FixedMargin.as_float());
  // Compared as Python compares numbers: exactly when both are ints.
  const bool mini_larger = MiniMargin.is_int() && sum.is_int() ? MiniMargin.as_int() > sum.as_int()
                                                               : MiniMargin.as_float() > sum.as_float();
  return mini_larger ? MiniMargin : sum;
}

}  // namespace fg::books
