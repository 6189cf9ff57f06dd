// The account's derived figures from its base fields.
#include "trader/accounting/account_figures.hpp"

namespace fg::books {

namespace {

const Value kStaticBalance(Value::key("static_balance")), kPreBalance(Value::key("PreBalance")), kPositionProfit(Value::key("PositionProfit")),
    kCloseProfit(Value::key("CloseProfit")), kCashIn(Value::key("CashIn")), kCommission(Value::key("Commission")),
    kCurrMargin(Value::key("CurrMargin")), kFrozenMargin(Value::key("FrozenMargin")),
    kFrozenCommission(Value::key("FrozenCommission")), kFrozenCash(Value::key("FrozenCash")),
    kDeliveryMargin(Value::key("DeliveryMargin")), kOptionValue(Value::key("option_value")),
    kBalance(Value::key("Balance")), kAvailable(Value::key("Available")), kMarketBalance(Value::key("market_balance")),
    kRiskRatio(Value::key("risk_ratio")), kMarketRiskRatio(Value::key("market_risk_ratio"));

double number(const Record& r, const Value& key) {
  const Value* v = r.find(key);
  return v && v->is_number() ? v->as_float() : 0.0;
}

}  // namespace

double ratio_or_zero(double numerator, double divisor) { return divisor == 0.0 ? 0.0 : numerator / divisor; }

void recompute_account_figures(Record& account, AccountRule rule) {
  const bool live = rule == AccountRule::Live;
  const double position_profit = number(account, kPositionProfit);
  const double curr_margin = number(account, kCurrMargin);
  const double balance = number(account, live ? kStaticBalance : kPreBalance) + position_profit + number(account, kCloseProfit) +
                         number(account, kCashIn) - number(account, kCommission);
  const double gain = position_profit < 0.0 ? 0.0 : position_profit;
  const double available = balance - gain - curr_margin - number(account, kFrozenMargin) -
                           number(account, kFrozenCommission) - number(account, kFrozenCash) -
                           number(account, kDeliveryMargin);
  account.set(kBalance, Value(balance));
  account.set(kAvailable, Value(available));
  if (!live) {
    account.set(kRiskRatio, Value(ratio_or_zero(curr_margin, balance)));
    return;
  }
  const double market_balance = balance + number(account, kOptionValue);
  account.set(kMarketBalance, Value(market_balance));
  account.set(kRiskRatio, Value(ratio_or_zero(curr_margin, balance)));
  account.set(kMarketRiskRatio, Value(ratio_or_zero(curr_margin, market_balance)));
}

}  // namespace fg::books
