// The back-test result table: rows read back as the merge made at append time, whatever the
// account did between appends, and no row holds the account book's body.
#include "backtest/result_book.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/literal_key.hpp"
#include "core/textforms.hpp"

using fg::Record;
using fg::Value;

namespace {

// A series of random account changes as the books make them (figures moved, an int figure
// becoming the equal float, texts rewritten with the same or other words, a key appended or
// erased, nothing changed at all), with a row appended after each: every row read back equals, in
// repr (so 0 and 0.0 differ), the whole merge of the account as it stood then.
TEST(ResultBook, RowsEqualTheWholeMergeAfterRandomChanges) {
  const std::vector<std::string> figures = {"Balance", "Available", "CurrMargin", "Commission",
                                            "CloseProfit", "PositionProfit", "risk_ratio"};
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    Record account{{"BrokerID", "9999"}, {"TradingDay", "20240305"}, {"SettlementID", 0}};
    for (const std::string& f : figures) account.set(Value(f), Value(0.0));
    fg::ResultBook book;
    std::vector<std::string> expected;
    book.append(account);  // a whole row first, as the host appends it
    expected.push_back(fg::repr(Value(account)));
    for (int step = 0; step < 200; ++step) {
      switch (pick(7)) {
        case 0:
        case 1: account.set(Value(figures[pick(figures.size())]), Value(static_cast<double>(rng() % 1000) / 8)); break;
        case 2: account.set(Value("SettlementID"), pick(2) ? Value(0) : Value(0.0)); break;
        case 3: account.set(Value("TradingDay"), pick(2) ? Value("20240305") : fg::literal_key<"20240306">()); break;
        case 4: account.set(Value("extra_" + std::to_string(pick(3))), Value(1)); break;
        case 5: account.erase(Value("extra_" + std::to_string(pick(3)))); break;
        default: break;  // an append with nothing changed
      }
      const Record order{{"order_id", "1_1_" + std::to_string(step)}, {"BrokerID", ""}};
      const Record tail{{"ctp_datetime", step}, {"Direction", "Buy"}};
      book.append(account, order, tail);
      Record whole = account;
      whole.update(order);
      whole.update(tail);
      expected.push_back(fg::repr(Value(whole)));
      // The book's account is its own again once the call is over: its next write copies nothing.
      ASSERT_FALSE(account.shared()) << seed << " " << step;
    }
    const fg::List rows = book.rows();
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t n = 0; n < rows.size(); ++n) EXPECT_EQ(fg::repr(rows[n]), expected[n]) << seed << " " << n;
  }
}

}  // namespace
