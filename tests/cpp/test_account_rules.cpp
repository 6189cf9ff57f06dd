// The account rules: packet merge, ratios with zero divisors and the floating profit.
#include <gtest/gtest.h>

#include "trader/accounting/account_rules.hpp"

#include "book_rules_support.hpp"

using namespace booktest;

TEST_F(Books, AccountFiguresAndZeroDivisors) {
  const struct {
    double pre, dep, wd, curr, balance;
    Value option_value;  // None: the last packet has no OptionValue
    // A market_balance of -1 in the table means the key must be absent.
    double static_balance, risk, market_balance, market_risk;
  } cases[] = {
      {1000, 100, 50, 210, 1050, Value(0.0), 1050, 0.2, 1050, 0.2},
      {1000, 0, 0, 100, 0, Value(0.0), 1000, 0.0, 0.0, 0.0},
      {1000, 0, 0, 100, 0, Value(500.0), 1000, 0.0, 500.0, 0.2},
      {1000, 0, 0, 100, 400, Value(-400.0), 1000, 0.25, 0.0, 0.0},
      {1000, 0, 0, 100, 400, Value(), 1000, 0.25, -1, -1},
  };
  // static_balance is PreBalance + Deposit - Withdraw (1000 + 100 - 50 = 1050). risk_ratio is
  // CurrMargin / Balance (210 / 1050 = 0.2), or 0.0 on a zero Balance. market_balance is Balance +
  // OptionValue: 400 - 400 = 0 gives market_risk_ratio 0.0, and 0 + 500 gives 100 / 500 = 0.2.
  for (const auto& c : cases) {
    Record account = rec({{"keep", Value("me")}});
    Record r = rec({{"PreBalance", Value(c.pre)}, {"Deposit", Value(c.dep)}, {"Withdraw", Value(c.wd)},
                    {"CurrMargin", Value(c.curr)}, {"Balance", Value(c.balance)}});
    if (!c.option_value.is_none()) r.set(Value("OptionValue"), c.option_value);
    // account_merge returns the merged record and writes the receive time into the account,
    // keeping the account's other keys.
    Record merged = bk::account_merge(account, r, 1700000000.5);
    EXPECT_EQ(merged.at(Value("static_balance")), Value(c.static_balance));
    EXPECT_EQ(account.at(Value("local_timestamp")), Value(1700000000.5));
    EXPECT_EQ(account.at(Value("keep")), Value("me"));
    // The ratios are taken with the merged record and written into the account.
    bk::account_ratios(account, &merged);
    EXPECT_EQ(account.at(Value("risk_ratio")), Value(c.risk));
    if (c.market_balance >= 0) {
      EXPECT_EQ(account.at(Value("market_balance")), Value(c.market_balance));
      EXPECT_EQ(account.at(Value("market_risk_ratio")), Value(c.market_risk));
    } else {
      // Without OptionValue in the packet, no market_balance is written.
      EXPECT_FALSE(account.contains(Value("market_balance")));
    }
  }
  // A packet missing a key changes nothing.
  Record account = rec({{"Balance", Value(1.0)}});
  // The missing key throws before anything is written; not even local_timestamp reaches the
  // account.
  EXPECT_THROW(bk::account_merge(account, rec({{"PreBalance", Value(1.0)}}), 0), fg::KeyError);
  EXPECT_EQ(account.size(), 1u);
  // A last packet without record: the ratios from what was merged so far, market keys kept.
  Record acc2 = rec({{"CurrMargin", Value(10.0)}, {"Balance", Value(40.0)}, {"market_balance", Value(7.0)}});
  // With no record, CurrMargin and Balance come from the account itself: 10 / 40 = 0.25. The
  // market_balance already there is neither redone nor erased.
  bk::account_ratios(acc2, nullptr);
  EXPECT_EQ(acc2.at(Value("risk_ratio")), Value(0.25));
  EXPECT_EQ(acc2.at(Value("market_balance")), Value(7.0));
}

TEST_F(Books, FloatingProfitOfOpenDetails) {
  Record ins = instrument_book({instrument("rb", "rb"), instrument("op", "o", "1"), instrument("nq", "rb")});
  Record quotes;
  quotes.set(Value("rb"), Value(rec({{"LastPrice", Value(3510.0)}, {"LowerLimitPrice", Value(3000.0)},
                                     {"UpperLimitPrice", Value(4000.0)}})));
  // The option's last price is nan, so it is valued at its SettlementPrice 3495.
  quotes.set(Value("op"), Value(rec({{"LastPrice", Value(kNan)}, {"LowerLimitPrice", Value(1.0)},
                                     {"UpperLimitPrice", Value(100.0)}})));
  // nq's last price equals its upper limit. float_profit does not take it and marks the lot at
  // SettlementPrice 3495 instead.
  quotes.set(Value("nq"), Value(rec({{"LastPrice", Value(4000.0)}, {"LowerLimitPrice", Value(3000.0)},
                                     {"UpperLimitPrice", Value(4000.0)}})));
  auto detail = [](const char* id, const char* dir, int vol, double open, const char* date) {
    return rec({{"InstrumentID", Value(id)}, {"Direction", Value(dir)}, {"Volume", Value(vol)},
                {"OpenPrice", Value(open)}, {"OpenDate", Value(date)}, {"LastSettlementPrice", Value(3490.0)},
                {"SettlementPrice", Value(3495.0)}, {"PositionProfitByTrade", Value(-1.0)},
                {"PositionProfitByDate", Value(-1.0)}});
  };
  Record details;
  details.set(Value("a"), Value(detail("rb", "0", 2, 3500.0, "20240304")));  // today: against OpenPrice
  details.set(Value("b"), Value(detail("rb", "1", 1, 3520.0, "20240301")));  // older: LastSettlementPrice
  details.set(Value("c"), Value(detail("nq", "0", 1, 3500.0, "20240301")));  // at the limit: settlement
  details.set(Value("d"), Value(detail("op", "1", 3, 20.0, "20240301")));    // option: total only
  details.set(Value("e"), Value(detail("rb", "0", 0, 1.0, "20240301")));     // closed: nothing
  details.set(Value("f"), Value(detail("gone", "0", 5, 1.0, "20240301")));   // no instrument: left out
  // The trading day is 20240304. Lots opened that day are marked by date against OpenPrice, older
  // ones against LastSettlementPrice.
  double total = bk::float_profit(details, ins, quotes, "20240304");
  auto get = [&](const char* k, const char* f) { return details.at(Value(k)).as_map().at(Value(f)).as_float(); };
  EXPECT_EQ(get("a", "PositionProfitByTrade"), 2 * 10 * (3510.0 - 3500.0));
  EXPECT_EQ(get("a", "PositionProfitByDate"), (3510.0 - 3500.0) * 2 * 10);
  EXPECT_EQ(get("b", "PositionProfitByTrade"), 1 * 10 * (3510.0 - 3520.0) * -1);
  // For the older short lot, by trade is 10 x (3510 - 3520) x -1 = 100 and by date is 10 x (3510 -
  // 3490) x -1 = -200.
  EXPECT_EQ(get("b", "PositionProfitByDate"), (3510.0 - 3490.0) * 1 * 10 * -1);
  EXPECT_EQ(get("c", "PositionProfitByTrade"), 1 * 10 * (3495.0 - 3500.0));
  // Lots d, e and f keep the -1 they had: the option, the closed lot and the lot without an
  // instrument are not rewritten.
  EXPECT_EQ(get("d", "PositionProfitByTrade"), -1.0);
  EXPECT_EQ(get("e", "PositionProfitByTrade"), -1.0);
  EXPECT_EQ(get("f", "PositionProfitByTrade"), -1.0);
  // The total sums the by-trade figures 200 + 100 - 50 and the sold option's 3 x 10 x (3495 - 20)
  // x -1 at settlement. The closed lot and the lot without an instrument add nothing.
  EXPECT_EQ(total, 200.0 + 100.0 + -50.0 + 3 * 10 * (3495.0 - 20.0) * -1);
}

