// Rate look-ups answered from the instrument record.
#include "trader/positions/cached_rates.hpp"

#include <initializer_list>

namespace fg::books {

namespace {

// Builds a record whose keys follow `keys` in order, each holding the integer 0; the fallbacks
// below use it so an instrument without rates still answers with the full key set.
Record zeros(std::initializer_list<const char*> keys) {
  Record r;
  r.reserve(keys.size());
  for (const char* k : keys) r.append_new(Value(k), Value(0));
  return r;
}

// The keys of `keys` from the instrument, 0 for one it lacks.
Record copied(const Record& ins, std::initializer_list<const char*> keys) {
  Record r;
  r.reserve(keys.size());
  // get with a 0 default: a key the instrument lacks reads 0 instead of failing, so one marker key
  // being present is enough to copy the whole set.
  for (const char* k : keys) r.append_new(Value(k), ins.get(Value(k), Value(0)));
  return r;
}

// The order of these lists is the key order of the answers built from them.
const std::initializer_list<const char*> kMarginKeys = {"LongMarginRatioByMoney",  "ShortMarginRatioByMoney",
                                                        "LongMarginRatioByVolume", "ShortMarginRatioByVolume",
                                                        "LongMarginRatio",         "ShortMarginRatio"};
const std::initializer_list<const char*> kFeeKeys = {"OpenRatioByMoney",       "OpenRatioByVolume",
                                                     "CloseRatioByMoney",      "CloseRatioByVolume",
                                                     "CloseTodayRatioByMoney", "CloseTodayRatioByVolume"};

}  // namespace

Record cached_symbol_marginrate(const Record& ins) {
  // Only the presence of LongMarginRatioByMoney chooses the branch; the other five keys are not
  // checked.
  if (ins.contains(Value("LongMarginRatioByMoney"))) return copied(ins, kMarginKeys);
  Record r = zeros({"LongMarginRatioByMoney", "ShortMarginRatioByMoney", "LongMarginRatioByVolume",
                    "ShortMarginRatioByVolume"});
  // The fallback appends these two after the four zeros, so its key order matches kMarginKeys;
  // they are read with at, without the 0 default that copied gives.
  r.append_new(Value("LongMarginRatio"), ins.at(Value("LongMarginRatio")));
  r.append_new(Value("ShortMarginRatio"), ins.at(Value("ShortMarginRatio")));
  return r;
}

Record cached_symbol_commission(const Record& ins) {
  if (ins.contains(Value("OpenRatioByMoney"))) return copied(ins, kFeeKeys);
  return zeros(kFeeKeys);
}

Record cached_option_marginrate(const Record& ins) {
  const std::initializer_list<const char*> cost = {"FixedMargin", "MiniMargin", "Royalty", "ExchFixedMargin",
                                                   "ExchMiniMargin"};
  // Five cost keys, then all six margin keys appended as 0 whatever the instrument holds: eleven
  // keys in all.
  Record r = ins.contains(Value("FixedMargin")) ? copied(ins, cost) : zeros(cost);
  for (const char* k : kMarginKeys) r.append_new(Value(k), Value(0));
  return r;
}

Record cached_option_commission(const Record& ins) {
  const std::initializer_list<const char*> keys = {
      "OpenRatioByMoney",       "OpenRatioByVolume",       "CloseRatioByMoney",  "CloseRatioByVolume",
      "CloseTodayRatioByMoney", "CloseTodayRatioByVolume", "StrikeRatioByMoney", "StrikeRatioByVolume"};
  return ins.contains(Value("OpenRatioByMoney")) ? copied(ins, keys) : zeros(keys);
}

Record no_frozen_position() {
  return zeros({"short_frozen_today", "long_frozen_today", "short_frozen_his", "long_frozen_his"});
}

}  // namespace fg::books
