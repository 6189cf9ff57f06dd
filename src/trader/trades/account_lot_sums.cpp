// The account end of a fill as the plain sum of the lots.
#include "trader/trades/account_lot_sums.hpp"

#include <cstdint>

#include "core/literal_key.hpp"

namespace fg::trades {

namespace {

// A running sum with Python's sum() kinds: integers while only integers were added, a float
// from the first float on (the integer part so far converted once, as Python's addition does).
class KindedSum {
 public:
  void add(const Value& v) {
    if (!floating_ && v.is_int()) {
      whole_ += v.as_int();
      return;
    }
    const double x = v.as_float();
    if (!floating_) {
      real_ = static_cast<double>(whole_);
      floating_ = true;
    }
    real_ += x;
  }
  Value value() const { return floating_ ? Value(real_) : Value(whole_); }

 private:
  bool floating_ = false;
  std::int64_t whole_ = 0;
  double real_ = 0.0;
};

}  // namespace

bool lot_sums_due(const Record& account, double t) {
  const Value* stamp = account.find(Value("local_timestamp"));
  return !stamp || stamp->is_none() || stamp->as_float() < t;
}

Record lot_sum_figures(const Record& account, const Record& lots, const AccountInputs& inputs) {
  const double commission = account.at(Value("Commission")).as_float() + inputs.trade_commission;
  KindedSum close_profit, position_profit, float_profit;
  for (const auto& [key, v] : lots) {
    const Record& lot = v.as_map();
    close_profit.add(lot.at(literal_key<"CloseProfitByDate">()));
    position_profit.add(lot.at(literal_key<"PositionProfitByDate">()));
    float_profit.add(lot.at(literal_key<"PositionProfitByTrade">()));
  }
  return Record{{Value("FrozenMargin"), inputs.frozen_margin},
                {Value("FrozenCommission"), inputs.frozen_commission},
                {Value("CurrMargin"), inputs.position_margin},
                {Value("Commission"), Value(commission)},
                {Value("CloseProfit"), close_profit.value()},
                {Value("PositionProfit"), position_profit.value()},
                {Value("float_profit"), float_profit.value()}};
}

}  // namespace fg::trades
