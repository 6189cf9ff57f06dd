// The account's derived figures: the rule over a table of accounts (a floating gain held back, a
// loss, a nan position profit, zero divisors, fields not there yet), and the quote engine and the
// recompute after a fill giving the same figures for the same books, a nan position profit
// included.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/textforms.hpp"
#include "marketdata/quote_intake.hpp"
#include "trader/accounting/account_figures.hpp"
#include "trader/common/same_figure.hpp"
#include "trader/common/marked_book.hpp"
#include "trader/positions/position_rules.hpp"
#include "trader/trades/account_recompute.hpp"

#include "positions_rig.hpp"
#include "test_depth.hpp"

using fg::Record;
using fg::Value;

namespace {

const double kNan = std::nan("");

const char* const kFigures[] = {"Balance", "Available", "market_balance", "risk_ratio", "market_risk_ratio"};

Record base_account() {
  return Record{{"static_balance", Value(1e6)},   {"CloseProfit", Value(30.0)},   {"CashIn", Value(0.0)},
                {"Commission", Value(12.5)},      {"CurrMargin", Value(5000.0)},  {"FrozenMargin", Value(100.0)},
                {"FrozenCommission", Value(3.0)}, {"FrozenCash", Value(7.0)},     {"DeliveryMargin", Value(11.0)},
                {"local_timestamp", Value(1.0)}};
}

// Exact, nan equal to nan: both writers sum the same figures in the same order.
::testing::AssertionResult alike(const Value& got, const Value& want) {
  if (fg::repr(got) == fg::repr(want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << fg::repr(got) << ", want " << fg::repr(want);
}

}  // namespace

TEST(AccountFigures, TheRuleOverATableOfAccounts) {
  const struct {
    const char* what;
    double static_balance, position_profit, option_value, curr_margin;
    double balance, available, market_balance, risk_ratio, market_risk_ratio;
  } cases[] = {
      // 1e6 + 500 + 30 + 0 - 12.5; the gain is held back from Available with the margins and
      // frozen amounts (5000 + 100 + 3 + 7 + 11).
      {"floating gain", 1e6, 500.0, 40.0, 5000.0, 1000517.5, 994896.5, 1000557.5, 5000.0 / 1000517.5,
       5000.0 / 1000557.5},
      // A loss lowers Available through Balance only.
      {"floating loss", 1e6, -500.0, 0.0, 5000.0, 999517.5, 994396.5, 999517.5, 5000.0 / 999517.5,
       5000.0 / 999517.5},
      // A lot marked at a missing price: nan goes through Balance, Available and both ratios (a
      // nan divisor is not 0); it does not turn into a held-back 0.
      {"nan position profit", 1e6, kNan, 40.0, 5000.0, kNan, kNan, kNan, kNan, kNan},
      // Balance 0: risk_ratio 0.0; market_balance is the option value alone.
      {"zero balance", -17.5, 0.0, 40.0, 5000.0, 0.0, -5121.0, 40.0, 0.0, 125.0},
      // market_balance 0: market_risk_ratio 0.0.
      {"zero market balance", -17.5, 0.0, 0.0, 5000.0, 0.0, -5121.0, 0.0, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Record a = base_account();
    a.set(Value("static_balance"), Value(c.static_balance));
    a.set(Value("PositionProfit"), Value(c.position_profit));
    a.set(Value("option_value"), Value(c.option_value));
    a.set(Value("CurrMargin"), Value(c.curr_margin));
    fg::books::recompute_account_figures(a);
    const double want[] = {c.balance, c.available, c.market_balance, c.risk_ratio, c.market_risk_ratio};
    for (size_t k = 0; k < 5; ++k) EXPECT_TRUE(alike(a.at(Value(kFigures[k])), Value(want[k]))) << kFigures[k];
  }
  // An account before its first answer: what is not there reads 0.0, so every figure is 0.0.
  Record empty;
  fg::books::recompute_account_figures(empty);
  for (const char* k : kFigures) EXPECT_TRUE(alike(empty.at(Value(k)), Value(0.0))) << k;
}

namespace {

// A future held both ways (a long opened today, a short from an earlier day, a closed lot with
// its close profit) and a bought call with no quote (valued at its settlement price), on a
// positions component; the account's CloseProfit is the lots' own.
struct Rig : fgtest::PositionsRig {
  Rig(double static_balance) {
    auto instrument = [](const char* id, const char* options_type) {
      return Record{{"InstrumentID", Value(id)},       {"ExchangeID", Value("SHFE")},
                    {"VolumeMultiple", Value(10)},     {"OptionsType", Value(options_type)},
                    {"PriceTick", Value(1.0)},         {"ProductClass", Value("1")}};
    };
    instruments.instruments.set(Value("f1"), Value(instrument("f1", "0")));
    instruments.instruments.set(Value("o1"), Value(instrument("o1", "1")));
    auto lot = [](const char* id, const char* date, const char* dir, const char* tid, int volume, double open,
                  double last_settle, double close_profit) {
      return Record{{"InstrumentID", Value(id)},           {"OpenDate", Value(date)},
                    {"Direction", Value(dir)},             {"TradeID", Value(tid)},
                    {"TradeType", Value("0")},             {"Volume", Value(volume)},
                    {"TimeFirstVolume", Value(volume)},    {"OpenPrice", Value(open)},
                    {"LastSettlementPrice", Value(last_settle)}, {"SettlementPrice", Value(4.0)},
                    {"PositionProfitByDate", Value(0.0)},  {"PositionProfitByTrade", Value(0.0)},
                    {"CloseProfitByDate", Value(close_profit)}};
    };
    for (Record l : {lot("f1", "20240305", "0", "1", 2, 100.0, 99.0, 0.0), lot("f1", "20240304", "1", "2", 1, 105.0, 102.0, 0.0),
                     lot("f1", "20240304", "0", "3", 0, 90.0, 95.0, 30.0), lot("o1", "20240305", "0", "4", 1, 5.0, 4.5, 0.0)}) {
      const std::string key = fg::books::lot_key(l);
      books().details.set(Value(key), Value(std::move(l)));
    }
    books().positions.set(Value("f1"), Value(Record{{"pos_long", Value(2)},
                                                    {"pos_short", Value(1)},
                                                    {"open_price_long", Value(100.0)},
                                                    {"position_price_long", Value(100.0)},
                                                    {"open_price_short", Value(105.0)},
                                                    {"position_price_short", Value(102.0)}}));
    positions->mark(fg::MarkedBook::Details);
    account() = base_account();
    account().set(Value("static_balance"), Value(static_balance));
  }

  // The account as the recompute after a fill leaves it for the books as they now stand: the
  // figures it fetches are the account's own, and the fill (a sold future) moves no cash.
  Record after_a_fill(const Record& before) {
    std::lock_guard lk(lock);
    Record a = before;
    const fg::Positions::AccountTotals s = positions->account_totals();
    const fg::trades::AccountInputs inputs{a.at(Value("FrozenMargin")), a.at(Value("FrozenCommission")),
                                           a.at(Value("CurrMargin")), 0.0};
    const Record trade{{"InstrumentID", Value("f1")}, {"Direction", Value("1")}, {"Volume", Value(1)},
                       {"Price", Value(100.0)}};
    EXPECT_TRUE(fg::trades::recompute_account(
        a, fg::trades::LotTotals{s.close_profit, s.position_profit, s.float_profit, s.option_value},
        instruments.instruments, trade, inputs, 2.0));
    return a;
  }
};

}  // namespace

TEST(AccountFigures, QuoteEngineAndFillRecomputeAgree) {
  const struct {
    const char* what;
    double static_balance, last, pre_settlement;
    double position_profit, balance, available;
  } cases[] = {
      // Long 2 x 10 x (110 - 100) + short 1 x 10 x (102 - 110) = 120; the gain is held back.
      {"floating gain", 1e6, 110.0, 100.0, 120.0, 1000137.5, 994896.5},
      // 2 x 10 x (90 - 100) + 10 x (102 - 90) = -80.
      {"floating loss", 1e6, 90.0, 100.0, -80.0, 999937.5, 994816.5},
      // A last price above its limit and no pre-settlement price: the lots are marked at nan.
      {"nan position profit", 1e6, 1000.0, kNan, kNan, kNan, kNan},
      // static_balance -137.5 brings Balance to 0: risk_ratio 0.0.
      {"zero balance", -137.5, 110.0, 100.0, 120.0, 0.0, -5241.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(c.static_balance);
    const Record before = rig.account();
    CThostFtdcDepthMarketDataField d = fgtest::full_depth("f1", c.last);
    d.UpperLimitPrice = 120.0;
    d.LowerLimitPrice = 80.0;
    d.PreSettlementPrice = c.pre_settlement;
    ASSERT_TRUE(rig.positions->take_quote(Value(fg::layout_quote(d))));
    const Record& engine = rig.account();
    const Record fill = rig.after_a_fill(before);

    EXPECT_TRUE(alike(engine.at(Value("PositionProfit")), Value(c.position_profit)));
    EXPECT_TRUE(alike(engine.at(Value("option_value")), Value(40.0)));  // 1 x 10 x settlement 4.0
    EXPECT_TRUE(alike(engine.at(Value("Balance")), Value(c.balance)));
    EXPECT_TRUE(alike(engine.at(Value("Available")), Value(c.available)));
    for (const char* k : {"PositionProfit", "float_profit", "option_value", "OptionValue", "CloseProfit", "Balance",
                          "Available", "market_balance", "risk_ratio", "market_risk_ratio"})
      EXPECT_TRUE(alike(fill.at(Value(k)), engine.at(Value(k)))) << k;
  }
}

// The quote revaluation by kept places against the same revaluation by key (the figures written
// by key, then the rule): random walks over accounts whose figures are missing, ints, texts,
// nan, -0.0, whose keys move (erased and appended again, the record rebuilt in another order)
// and whose base figures change between quotes, under both rules; after every step the record
// (keys, order, bits) and the changed flag are the walk's.
TEST(AccountFigures, RevaluationByPlacesIsTheRevaluationByKey) {
  const char* const base[] = {"static_balance", "PreBalance", "CloseProfit", "CashIn", "Commission", "CurrMargin",
                              "FrozenMargin", "FrozenCommission", "FrozenCash", "DeliveryMargin"};
  const char* const written[] = {"option_value", "OptionValue", "PositionProfit", "float_profit", "Balance",
                                 "Available", "market_balance", "risk_ratio", "market_risk_ratio"};
  auto by_key = [&](Record& a, fg::AccountRule rule, double ov, double pp, double fp, double held) {
    std::vector<Value> before(std::size(written));
    for (size_t n = 0; n < std::size(written); ++n)
      if (const Value* v = std::as_const(a).find(Value(written[n]))) before[n] = *v;
    if (rule == fg::AccountRule::Live) {
      a.set(Value("option_value"), Value(ov));
      a.set(Value("OptionValue"), Value(ov));
    }
    a.set(Value("PositionProfit"), Value(pp));
    a.set(Value("float_profit"), Value(fp));
    fg::books::recompute_account_figures(a, rule, held);
    for (size_t n = 0; n < std::size(written); ++n) {
      const Value* after = std::as_const(a).find(Value(written[n]));
      if (after && !fg::books::same_figure(before[n], *after)) return true;
    }
    return false;
  };
  auto same_record = [](const Record& x, const Record& y) {
    if (x.size() != y.size()) return false;
    for (size_t n = 0; n < x.size(); ++n)
      if (!(x.entries()[n].first == y.entries()[n].first) ||
          !fg::books::same_figure(x.entries()[n].second, y.entries()[n].second))
        return false;
    return true;
  };
  int by_places = 0, changed = 0, unchanged = 0;
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
    std::mt19937 rng(seed), holds_rng(seed + 100);
    auto uniform = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto figure = [&]() -> Value {
      switch (uniform(12)) {
        case 0: return Value(uniform(5));
        case 1: return Value(kNan);
        case 2: return Value(-0.0);
        case 3: return Value("text");
        default: return Value(1000.0 * uniform(50) + 0.1 * uniform(10));
      }
    };
    // Seed 5: an account on PreBalance with every base figure, revalued by places too.
    const fg::AccountRule rule = seed != 2 && seed != 5 ? fg::AccountRule::Live : fg::AccountRule::PreBalance;
    Record mine, theirs;
    for (const char* k : base)
      if (seed > 2 || uniform(6) != 0) mine.set(Value(k), figure());
    theirs = mine;
    fg::books::AccountPlaces places;
    double ov = 10.0, pp = 0.0, fp = 0.0, in_holds = 0.0;
    for (int step = 0; step < 3000; ++step) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
      const int op = uniform(100);
      if (op < 6) {
        // A base figure changes, appears or goes (the keys after it move up).
        const Value k(base[uniform(static_cast<int>(std::size(base)))]);
        if (uniform(8) == 0 && std::as_const(mine).find(k)) {
          mine.erase(k), theirs.erase(k);
        } else {
          const Value v = figure();
          mine.set(k, v), theirs.set(k, v);
        }
      } else if (op < 8) {
        // A written figure goes and comes back last.
        const Value k(written[uniform(static_cast<int>(std::size(written)))]);
        const Value* v = std::as_const(mine).find(k);
        const Value keep = v ? *v : figure();
        mine.erase(k), theirs.erase(k);
        mine.set(k, keep), theirs.set(k, keep);
      } else if (op < 9) {
        // The record rebuilt in reverse order.
        Record r;
        for (size_t n = mine.size(); n-- > 0;) r.set(mine.entries()[n].first, mine.entries()[n].second);
        mine = r, theirs = r;
      }
      // Most quotes move the profit a little, some leave everything as it was.
      if (uniform(4) != 0) {
        pp += uniform(7) - 3.0 + 0.1 * uniform(10);
        fp += uniform(5) - 2.0;
        if (uniform(10) == 0) ov = 0.5 * uniform(100);
        if (uniform(40) == 0) pp = kNan;
        if (std::isnan(pp) && uniform(3) == 0) pp = 0.0;
      }
      // An option's loss in its hold now and then, drawn apart so the walk above is the same.
      if (holds_rng() % 10 == 0) in_holds = holds_rng() % 3 == 0 ? 0.0 : 0.5 * static_cast<double>(holds_rng() % 40);
      const Record held = mine;  // a notice holds the account: it keeps what it had
      const std::string held_text = step % 5 == 0 ? fg::repr(Value(held)) : std::string();
      const bool want = by_key(theirs, rule, ov, pp, fp, in_holds);
      const bool got = fg::books::revalue_account_figures(mine, rule, ov, pp, fp, places, in_holds);
      ASSERT_EQ(got, want);
      ASSERT_TRUE(same_record(mine, theirs)) << fg::repr(Value(mine)) << "\n" << fg::repr(Value(theirs));
      if (step % 5 == 0) ASSERT_EQ(fg::repr(Value(held)), held_text);
      by_places += places.found;
      (want ? changed : unchanged) += 1;
    }
  }
  EXPECT_GT(by_places, 4000);  // the walks with every base figure revalue by places most of the time
  EXPECT_GT(changed, 3000);
  EXPECT_GT(unchanged, 1000);
}

// The gain held back from Available leaves out the loss that the holds took off already (a sold
// option side holds its margin less its loss, which lowered Balance too): rb2705 +1,000 beside a
// sold call that lost 200 within its hold, on 1,000,000 with 3 of fees, CurrMargin 3,000 + 1,800.
TEST(AccountFigures, TheGainHeldBackLeavesOutTheLossInTheHolds) {
  struct Case {
    const char* name;
    double position_profit, loss_in_holds, balance, available;
  };
  const Case cases[] = {
      // 1,000,000 + 800 - 3 = 1,000,797; 1,000,797 - (800 + 200) - 4,800 = 994,997.
      {"loss within the hold beside a gain", 800.0, 200.0, 1000797.0, 994997.0},
      // Without the loss in the holds: 1,000,797 - 800 - 4,800 = 995,197 (the figure that rose).
      {"no loss in the holds", 800.0, 0.0, 1000797.0, 995197.0},
      // A loss beyond the holds (-300 + 200 = -100 < 0): nothing held back; 999,697 - 4,800.
      {"loss beyond the gain", -300.0, 200.0, 999697.0, 994897.0},
  };
  for (const fg::AccountRule rule : {fg::AccountRule::PreBalance, fg::AccountRule::Live})
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Record a{{"PreBalance", 1000000.0}, {"static_balance", 1000000.0}, {"CloseProfit", 0.0}, {"CashIn", 0.0},
               {"Commission", 3.0},       {"CurrMargin", 4800.0},        {"FrozenMargin", 0.0}, {"FrozenCommission", 0.0},
               {"FrozenCash", 0.0},       {"DeliveryMargin", 0.0},       {"PositionProfit", c.position_profit}};
      Record b = a;
      fg::books::recompute_account_figures(a, rule, c.loss_in_holds);
      EXPECT_EQ(a.at(Value("Balance")).as_float(), c.balance);
      EXPECT_EQ(a.at(Value("Available")).as_float(), c.available);
      fg::books::AccountPlaces places;
      fg::books::revalue_account_figures(b, rule, 0.0, c.position_profit, 0.0, places, c.loss_in_holds);
      EXPECT_EQ(b.at(Value("Available")).as_float(), c.available);
    }
}
