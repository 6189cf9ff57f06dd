// Rate rules: kinds, keys, merge into the instrument book and the waited answer.
#include "trader/accounting/rate_rules.hpp"

namespace fg::books {

std::optional<RateKind> rate_kind_of(std::string_view cb) {
  if (cb == "OnRspQryInstrumentMarginRate") return RateKind::Margin;
  if (cb == "OnRspQryInstrumentCommissionRate") return RateKind::Commission;
  if (cb == "OnRspQryOptionInstrTradeCost") return RateKind::OptionTradeCost;
  if (cb == "OnRspQryOptionInstrCommRate") return RateKind::OptionCommission;
  return std::nullopt;
}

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
  return margin;
}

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
    for (auto& [iid, rec] : instruments) {
      Record& r = rec.as_map();
      if (field(r, "ProductID") == id) targets.push_back(&r);
    }
  }
  for (Record* r : targets)
    for (size_t i = 0; i < keys.size(); ++i) r->set(Value(keys[i]), values[i]);
  return targets.size();
}

Record rate_answer(RateKind k, const Record* last_rsp) {
  Record out;
  for (const std::string& key : rate_keys(k)) {
    if (last_rsp && !last_rsp->empty()) {
      out.set(Value(key), field(*last_rsp, key));
    } else {
      out.set(Value(key), Value(0.0));
    }
  }
  return out;
}

}  // namespace fg::books
