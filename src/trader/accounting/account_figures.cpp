// The account's derived figures from its base fields.
#include "trader/accounting/account_figures.hpp"

#include <utility>

#include "core/literal_key.hpp"
#include "trader/common/same_figure.hpp"

namespace fg::books {

namespace {

double number(const Record& r, const Value& key) {
  const Value* v = r.find(key);
  return v && v->is_number() ? v->as_float() : 0.0;
}

double number(const Value& v) { return v.is_number() ? v.as_float() : 0.0; }

// The figures of AccountPlaces, in its order: the nine the revaluation writes first.
enum Place : std::size_t {
  OptionValueLow, OptionValueHigh, PositionProfit, FloatProfit, Balance, Available, MarketBalance, RiskRatio,
  MarketRiskRatio, StaticBalance, CloseProfit, CashIn, Commission, CurrMargin, FrozenMargin, FrozenCommission,
  FrozenCash, DeliveryMargin
};

const Value* const kPlaced[AccountPlaces::kCount] = {
    &literal_key<"option_value">(), &literal_key<"OptionValue">(), &literal_key<"PositionProfit">(),
    &literal_key<"float_profit">(), &literal_key<"Balance">(), &literal_key<"Available">(),
    &literal_key<"market_balance">(),
    &literal_key<"risk_ratio">(), &literal_key<"market_risk_ratio">(), &literal_key<"static_balance">(),
    &literal_key<"CloseProfit">(), &literal_key<"CashIn">(), &literal_key<"Commission">(), &literal_key<"CurrMargin">(),
    &literal_key<"FrozenMargin">(), &literal_key<"FrozenCommission">(), &literal_key<"FrozenCash">(),
    &literal_key<"DeliveryMargin">()};

// The figures the revaluation under AccountRule::PreBalance reads and writes, in the order of
// kPrePlaced: the five it writes first, then the ones it reads.
enum PrePlace : std::size_t {
  PrePositionProfit, PreFloatProfit, PreBalanceOut, PreAvailable, PreRiskRatio, PreCurrMargin, PreBalanceIn,
  PreCloseProfit, PreCashIn, PreCommission, PreFrozenMargin, PreFrozenCommission, PreFrozenCash,
  PreDeliveryMargin, kPreCount
};
static_assert(kPreCount <= AccountPlaces::kCount);

const Value* const kPrePlaced[kPreCount] = {
    &literal_key<"PositionProfit">(), &literal_key<"float_profit">(), &literal_key<"Balance">(),
    &literal_key<"Available">(), &literal_key<"risk_ratio">(), &literal_key<"CurrMargin">(),
    &literal_key<"PreBalance">(), &literal_key<"CloseProfit">(), &literal_key<"CashIn">(),
    &literal_key<"Commission">(), &literal_key<"FrozenMargin">(), &literal_key<"FrozenCommission">(),
    &literal_key<"FrozenCash">(), &literal_key<"DeliveryMargin">()};

// Whether every figure of `keys` stands at its kept place, found again by key when not (false
// when one is missing). The kept places are checked key by key, so places found for another
// table are found again.
bool places_hold(const Record& account, AccountPlaces& places, const Value* const* keys = kPlaced,
                 std::size_t count = AccountPlaces::kCount) {
  const Record::Entries& entries = account.entries();
  if (places.found) {
    bool kept = true;
    for (std::size_t n = 0; kept && n < count; ++n)
      kept = places.at[n] < entries.size() && entries[places.at[n]].first.same_word(*keys[n]);
    if (kept) return true;
  }
  places.found = false;
  for (std::size_t n = 0; n < count; ++n) {
    const std::size_t at = account.position_of(*keys[n]);
    if (at == Record::npos) return false;
    places.at[n] = static_cast<std::uint32_t>(at);
  }
  places.found = true;
  return true;
}

}  // namespace

double ratio_or_zero(double numerator, double divisor) { return divisor == 0.0 ? 0.0 : numerator / divisor; }

// The profit, the loss the holds took off already left out.
double held_gain(double position_profit, double loss_in_holds) {
  const double counted = position_profit + loss_in_holds;
  return counted < 0.0 ? 0.0 : counted;
}

void recompute_account_figures(Record& account, AccountRule rule, double loss_in_holds) {
  const bool live = rule == AccountRule::Live;
  const double position_profit = number(account, literal_key<"PositionProfit">());
  const double curr_margin = number(account, literal_key<"CurrMargin">());
  const double balance = number(account, live ? literal_key<"static_balance">() : literal_key<"PreBalance">()) +
                         position_profit + number(account, literal_key<"CloseProfit">()) +
                         number(account, literal_key<"CashIn">()) - number(account, literal_key<"Commission">());
  const double gain = held_gain(position_profit, loss_in_holds);
  const double available = balance - gain - curr_margin - number(account, literal_key<"FrozenMargin">()) -
                           number(account, literal_key<"FrozenCommission">()) -
                           number(account, literal_key<"FrozenCash">()) -
                           number(account, literal_key<"DeliveryMargin">());
  account.set(literal_key<"Balance">(), Value(balance));
  account.set(literal_key<"Available">(), Value(available));
  if (!live) {
    account.set(literal_key<"risk_ratio">(), Value(ratio_or_zero(curr_margin, balance)));
    return;
  }
  const double market_balance = balance + number(account, literal_key<"option_value">());
  account.set(literal_key<"market_balance">(), Value(market_balance));
  account.set(literal_key<"risk_ratio">(), Value(ratio_or_zero(curr_margin, balance)));
  account.set(literal_key<"market_risk_ratio">(), Value(ratio_or_zero(curr_margin, market_balance)));
}

bool revalue_account_figures(Record& a, AccountRule rule, double option_value, double position_profit,
                             double float_profit, AccountPlaces& places, double loss_in_holds) {
  static_assert(DeliveryMargin + 1 == AccountPlaces::kCount);
  // The figures the revaluation writes: the first ones of kPlaced.
  constexpr std::size_t kWritten = MarketRiskRatio + 1;
  const Value* const* written = kPlaced;
  if (rule == AccountRule::Live && places_hold(std::as_const(a), places)) {
    // By place, the same sums in the same order as below. The body is made the account's own
    // before anything of it is read: another holder may let go of a shared one at any time.
    const Record::ValuesInPlace values = a.values_in_place();
    const Record::Entries& now = std::as_const(a).entries();
    auto read = [&](Place p) { return number(now[places.at[p]].second); };
    const double curr_margin = read(CurrMargin);
    const double balance = read(StaticBalance) + position_profit + read(CloseProfit) + read(CashIn) - read(Commission);
    const double gain = held_gain(position_profit, loss_in_holds);
    const double available = balance - gain - curr_margin - read(FrozenMargin) - read(FrozenCommission) -
                             read(FrozenCash) - read(DeliveryMargin);
    const double market_balance = balance + option_value;
    const double figures[kWritten] = {option_value, option_value, position_profit, float_profit, balance, available,
                                      market_balance, ratio_or_zero(curr_margin, balance),
                                      ratio_or_zero(curr_margin, market_balance)};
    bool changed = false;
    for (std::size_t n = 0; n < kWritten; ++n) {
      const Value v(figures[n]);
      if (same_figure(now[places.at[n]].second, v)) continue;
      values[places.at[n]] = v;
      changed = true;
    }
    return changed;
  }
  if (rule == AccountRule::PreBalance && places_hold(std::as_const(a), places, kPrePlaced, kPreCount)) {
    // By place, the same writes, sums and comparisons as the general path below (which writes
    // the two figures, then recomputes, then compares the nine figures before and after). The
    // body is made the account's own before anything of it is read.
    const Record::ValuesInPlace values = a.values_in_place();
    const Record::Entries& now = std::as_const(a).entries();
    auto at = [&](PrePlace p) -> const Value& { return now[places.at[p]].second; };
    auto read = [&](PrePlace p) { return number(at(p)); };
    // The four figures the rule does not write compare as they stand (the same before and after).
    bool changed = false;
    for (const std::size_t n : {OptionValueLow, OptionValueHigh, MarketBalance, MarketRiskRatio})
      if (const Value* v = std::as_const(a).find(*written[n]); v && !same_figure(*v, *v)) changed = true;
    const std::array<Value, PreRiskRatio + 1> before = {at(PrePositionProfit), at(PreFloatProfit),
                                                        at(PreBalanceOut), at(PreAvailable), at(PreRiskRatio)};
    values[places.at[PrePositionProfit]] = Value(position_profit);
    values[places.at[PreFloatProfit]] = Value(float_profit);
    const double profit = read(PrePositionProfit);
    const double curr_margin = read(PreCurrMargin);
    const double balance = read(PreBalanceIn) + profit + read(PreCloseProfit) + read(PreCashIn) - read(PreCommission);
    const double gain = held_gain(profit, loss_in_holds);
    const double available = balance - gain - curr_margin - read(PreFrozenMargin) - read(PreFrozenCommission) -
                             read(PreFrozenCash) - read(PreDeliveryMargin);
    values[places.at[PreBalanceOut]] = Value(balance);
    values[places.at[PreAvailable]] = Value(available);
    values[places.at[PreRiskRatio]] = Value(ratio_or_zero(curr_margin, balance));
    for (std::size_t n = 0; n < before.size(); ++n)
      if (!same_figure(before[n], at(static_cast<PrePlace>(n)))) changed = true;
    return changed;
  }
  std::array<Value, kWritten> before;  // figures are single words: copying them allocates nothing
  for (std::size_t n = 0; n < kWritten; ++n)
    if (const Value* v = std::as_const(a).find(*written[n])) before[n] = *v;
  // An account on PreBalance keeps no option value.
  if (rule == AccountRule::Live) {
    a.set(*written[0], Value(option_value));
    a.set(*written[1], Value(option_value));
  }
  a.set(*written[2], Value(position_profit));
  a.set(*written[3], Value(float_profit));
  recompute_account_figures(a, rule, loss_in_holds);
  for (std::size_t n = 0; n < kWritten; ++n) {
    const Value* after = std::as_const(a).find(*written[n]);
    if (after && !same_figure(before[n], *after)) return true;
  }
  return false;
}

}  // namespace fg::books
