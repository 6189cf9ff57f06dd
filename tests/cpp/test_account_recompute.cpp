// The account after a fill: skipped when an account answer is newer, the fetched figures and the
// totals of the lot book written in order, balance and available funds, ratios on a zero
// divisor, options valued at the last price within its limits, the premium of a bought option.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trader/trades/account_recompute.hpp"
#include "trade_books_fixture.hpp"

using namespace fgtest;
namespace tr = fg::trades;

namespace {

// Six fields of the account's own, in this order; the order check below skips exactly these six.
// local_timestamp is the time of the last account answer, which recompute_account compares with
// the fill time it is given.
Record account(double local_timestamp = 100.0) {
  return rec({{"static_balance", Value(100000.0)}, {"Commission", Value(0.0)}, {"CashIn", Value(0.0)},
              {"FrozenCash", Value(0.0)}, {"DeliveryMargin", Value(0.0)}, {"local_timestamp", Value(local_timestamp)}});
}

// The fields are FrozenMargin, FrozenCommission, CurrMargin and the fill's fee, in that order. The
// fee is added to Commission, so the defaults take Commission from 0 to 10.
tr::AccountInputs inputs(double curr_margin = 7000.0, double trade_fee = 10.0) {
  return {Value(0.0), Value(0.0), Value(curr_margin), trade_fee};
}

// Futures lots whose totals are PositionProfit 500.0 and CloseProfit -200.0: an open lot and a
// closed one (Volume 0), whose position profits must not count.
TradeBooks futures_book(double position_profit = 500.0) {
  TradeBooks b;
  b.add(Instrument{});
  // Only this open lot gives PositionProfit (its ppbd) and float_profit (its ppbt, 300).
  b.add(Lot{.trade_id = "1", .volume = 2, .ppbd = position_profit, .ppbt = 300.0, .cpbd = -50.0});
  // Volume 0: its 999s are left out, while its close profit -150 joins -50 to make CloseProfit
  // -200.
  b.add(Lot{.trade_id = "2", .volume = 0, .ppbd = 999.0, .ppbt = 999.0, .cpbd = -150.0});
  return b;
}

Record future_fill() { return Fill{}.record(); }

}  // namespace

TEST(AccountRecompute, BalanceAvailableAndRatios) {
  TradeBooks b = futures_book();
  Record acc = account();
  // Balance is 100000 - 200 + 500 + 0 - 10 = 100290. Available takes off the 500 gain and
  // CurrMargin 7000, giving 92790. With no options, market_balance equals Balance.
  ASSERT_TRUE(tr::recompute_account(acc, b.details, b.instruments, Record(), future_fill(), inputs(), 101.0));
  const std::vector<std::pair<const char*, Value>> want = {
      {"FrozenMargin", Value(0.0)},      {"FrozenCommission", Value(0.0)}, {"CurrMargin", Value(7000.0)},
      {"Commission", Value(10.0)},       {"CloseProfit", Value(-200.0)},   {"PositionProfit", Value(500.0)},
      {"float_profit", Value(300.0)},    {"option_value", Value(0.0)},     {"OptionValue", Value(0.0)},
      {"Balance", Value(100290.0)},      {"Available", Value(92790.0)},    {"market_balance", Value(100290.0)},
      {"risk_ratio", Value(7000.0 / 100290.0)}, {"market_risk_ratio", Value(7000.0 / 100290.0)},
  };
  for (const auto& [k, v] : want) EXPECT_TRUE(same(acc.at(Value(k)), v)) << k;
  // The stamp becomes the fill time passed in, so a second recompute for the same fill is not due.
  EXPECT_TRUE(same(acc.at(Value("local_timestamp")), Value(101.0)));
  // The fields arrive in the order they are written, after the account's own.
  std::vector<std::string> order;
  for (const auto& [k, v] : acc) order.push_back(k.as_str());
  // Commission is among the six fields already there, so it keeps its place and is not appended.
  EXPECT_EQ(std::vector<std::string>(order.begin() + 6, order.end()),
            (std::vector<std::string>{"FrozenMargin", "FrozenCommission", "CurrMargin", "CloseProfit", "PositionProfit",
                                      "float_profit", "option_value", "OptionValue", "Balance", "Available",
                                      "market_balance", "risk_ratio", "market_risk_ratio"}));
}

TEST(AccountRecompute, OnlyAFloatingGainIsHeldBack) {
  TradeBooks b = futures_book(-500.0);
  Record acc = account();
  tr::recompute_account(acc, b.details, b.instruments, Record(), future_fill(), inputs(), 101.0);
  // A loss of 500 goes into Balance: 100000 - 200 - 500 - 10 = 99290. Available is 99290 - 7000,
  // with nothing held back.
  EXPECT_TRUE(same(acc.at(Value("Balance")), Value(99290.0)));
  EXPECT_TRUE(same(acc.at(Value("Available")), Value(92290.0)));
}

TEST(AccountRecompute, ZeroDivisorsGiveZeroRatios) {
  TradeBooks b;
  b.add(Instrument{});
  Record acc = account();
  acc.set(Value("static_balance"), Value(10.0));
  // CurrMargin 5 and fee 10 on static_balance 10 give Balance 10 - 10 = 0, and both ratios read
  // 0.0 instead of 5 / 0.
  tr::recompute_account(acc, b.details, b.instruments, Record(), future_fill(), inputs(5.0, 10.0), 101.0);
  EXPECT_TRUE(same(acc.at(Value("Balance")), Value(0.0)));
  EXPECT_TRUE(same(acc.at(Value("risk_ratio")), Value(0.0)));
  EXPECT_TRUE(same(acc.at(Value("market_risk_ratio")), Value(0.0)));
}

TEST(AccountRecompute, OptionsValuedAtTheLastPriceWithinItsLimits) {
  const struct {
    const char* what;
    const char* dir;
    int volume;
    Record quotes;
    double option_value, float_profit;
  } cases[] = {
      {"bought call, quote within", "0", 2,
       rec({{"o", Value(rec({{"LastPrice", Value(55.0)}, {"LowerLimitPrice", Value(1.0)}, {"UpperLimitPrice", Value(99.0)}}))}}),
       1100.0, 100.0},
      {"the limit itself counts as within", "0", 2,
       rec({{"o", Value(rec({{"LastPrice", Value(55.0)}, {"LowerLimitPrice", Value(1.0)}, {"UpperLimitPrice", Value(55.0)}}))}}),
       1100.0, 100.0},
      {"outside: settlement price", "0", 2,
       rec({{"o", Value(rec({{"LastPrice", Value(56.0)}, {"LowerLimitPrice", Value(1.0)}, {"UpperLimitPrice", Value(55.0)}}))}}),
       600.0, -400.0},
      {"sold, no quote: settlement price", "1", 1, Record(), -300.0, 50.0},
      {"closed option adds nothing", "0", 0, Record(), 0.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TradeBooks b;
    b.add(Instrument{});
    // An int OptionsType 2 still counts as an option: every case below gets an option value from
    // it.
    b.add(Instrument{.id = "o", .options_type = Value(2)});
    // Bought lots open at 50, sold ones at 35. At the lot's price of 30, case three gives 2 x 10 x
    // 30 = 600 and float 2 x 10 x (30 - 50) = -400. The sold lot gives -1 x 10 x 30 = -300 and
    // float -10 x (30 - 35) = 50.
    double open = std::string(c.dir) == "0" ? 50.0 : 35.0;
    b.add(Lot{.id = "o", .dir = c.dir, .volume = c.volume, .open = open, .last_settle = 30.0, .cpbd = 777.0});
    Record acc = account();
    // Fee and margin are 0, so Balance stays 100000 and market_balance is that plus option_value.
    tr::recompute_account(acc, b.details, b.instruments, c.quotes, future_fill(), inputs(0.0, 0.0), 101.0);
    EXPECT_TRUE(same(acc.at(Value("option_value")), Value(c.option_value)));
    EXPECT_TRUE(same(acc.at(Value("OptionValue")), Value(c.option_value)));
    EXPECT_TRUE(same(acc.at(Value("float_profit")), Value(c.float_profit)));
    EXPECT_TRUE(same(acc.at(Value("CloseProfit")), Value(0.0)));  // an option's close profit never counts
    EXPECT_TRUE(same(acc.at(Value("market_balance")), Value(100000.0 + c.option_value)));
  }
}

TEST(AccountRecompute, BoughtOptionsPayTheirPremium) {
  const struct {
    const char* dir;
    Value options_type;
    Value cash_in;
  } cases[] = {
      {"0", Value("1"), Value(-125.0)},  // 1 x 10 x 12.5
      {"1", Value("1"), Value(0)},        // a sale leaves CashIn as it was
      {"0", Value("0"), Value(0)},        // so does a future
  };
  for (const auto& c : cases) {
    TradeBooks b;
    b.add(Instrument{.id = "o", .options_type = c.options_type});
    Record acc = account();
    acc.set(Value("CashIn"), Value(0));
    // One lot bought at 12.5 with multiplier 10: the premium 125 comes off CashIn and so off
    // Balance.
    Record fill = Fill{.id = "o", .dir = c.dir, .volume = 1, .price = 12.5}.record();
    tr::recompute_account(acc, b.details, b.instruments, Record(), fill, inputs(0.0, 0.0), 101.0);
    EXPECT_TRUE(same(acc.at(Value("CashIn")), c.cash_in)) << c.dir << " " << fg::repr(c.options_type);
    EXPECT_TRUE(same(acc.at(Value("Balance")), Value(100000.0 + c.cash_in.as_float())));
  }
}

TEST(AccountRecompute, SkippedWhenAnAccountAnswerIsNotOlderThanTheFill) {
  for (double stamp : {101.0, 102.0}) {
    TradeBooks b = futures_book();
    Record acc = account(stamp);
    const Record before = acc;
    // A stamp equal to the fill time counts as not older. Both 101 and 102 skip, and only 100 is
    // due.
    EXPECT_FALSE(tr::account_recompute_due(acc, 101.0));
    EXPECT_FALSE(tr::recompute_account(acc, b.details, b.instruments, Record(), future_fill(), inputs(), 101.0));
    // A skipped recompute returns false and leaves every field, the stamp included, as it was.
    EXPECT_EQ(acc, before);
  }
  EXPECT_TRUE(tr::account_recompute_due(account(100.0), 101.0));
}
