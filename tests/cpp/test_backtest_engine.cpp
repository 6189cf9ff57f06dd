// The quote engine under the back-test policy: what each replayed row does to the position
// record, the account, the day rows and the notices, one table of row sequences over the back-test
// components (no threads); and the sum over held records against the sum over the whole book.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "backtest_fill_rig.hpp"
#include "core/textforms.hpp"
#include "platform/records/record_kinds.hpp"

using fg::Record;
using fg::Value;
using fgtest::FillRig;

namespace {

// A replayed row as the replay feeds it: a blank quote with the row's fields.
Value row(const std::string& id, const std::string& day, int64_t minute, double last) {
  Record q = fg::blank_record(fg::RecordKind::Quote);
  q.update(Record{{"InstrumentID", id},
                  {"ExchangeID", "SHFE"},
                  {"TradingDay", day},
                  {"datetime", Value(fg::DateTime{1709602200000000 + minute * 60000000})},
                  {"LastPrice", last},
                  {"Volume", 10},
                  {"Turnover", last * 10 * 10},
                  {"UpperLimitPrice", 400.0},
                  {"LowerLimitPrice", 200.0},
                  {"PreSettlementPrice", 300.0},
                  {"BidPrice1", last - 1},
                  {"AskPrice1", last + 1}});
  return Value(std::move(q));
}

struct Engine : FillRig {
  std::vector<Record> days;  // what the engine handed the host at each new trading day
  Engine() : FillRig(100000.0) {
    policy.new_trading_day = [this](const Record& quote, const Record&, const std::string& day) {
      days.push_back(Record{{"day", day}, {"InstrumentID", quote.at(Value("InstrumentID"))}});
      return std::function<void()>([this] { events.push_back("day"); });
    };
    policy.item_done = [this](bool end_marker) {
      if (end_marker) events.push_back("forwarded");
    };
    add("rb2410");
    add("ag2412");
  }
  // An instrument with its price tick and its flat position record.
  void add(const std::string& id) {
    add_instrument(id, "SHFE", 10, 0.1, 3, "1", "", 300.0);
    std::lock_guard lk(lock);
    instruments.instruments.at(Value(id)).as_map().set(Value("PriceTick"), Value(1.0));
    positions->mark(fg::MarkedBook::Instruments, id);
    positions->get_position(Value(id), Value(true), Value());  // flat from the start, as seeded
  }
  void open_long(const std::string& id, int volume, double price) {
    Record r = request(id, "SHFE", "Buy", "Open", volume, price);
    const Value result = insert(r);
    EXPECT_TRUE(result.is_map()) << fg::repr(result);
    events.clear();
    notices.clear();
  }
  bool take(Value q) { return positions->take_quote(std::move(q)); }
};

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

struct Case {
  const char* name;
  std::function<void(Engine&)> run;
  const char* events;                       // what left the engine, in order
  std::function<void(Engine&)> check = {};  // the books afterwards
};

TEST(BacktestEngine, RowsUnderTheBacktestPolicy) {
  const Case cases[] = {
      {"a row revalues the held record and the account on PreBalance",
       [](Engine& e) {
         e.open_long("rb2410", 2, 300.0);
         e.take(row("rb2410", "20240305", 0, 310.0));
       },
       "pos account day quote",
       [](Engine& e) {
         const Record p = e.position("rb2410");
         EXPECT_EQ(p.at(Value("position_profit_long")), Value(200.0));  // (310 - 300) * 2 * 10
         EXPECT_EQ(p.at(Value("float_profit_long")), Value(200.0));
         EXPECT_TRUE(std::isnan(p.at(Value("position_profit_short")).as_float()));
         const Record a = e.account();
         EXPECT_EQ(a.at(Value("PositionProfit")), Value(200.0));
         const double fee = a.at(Value("Commission")).as_float();
         EXPECT_EQ(a.at(Value("Balance")).as_float(), 100000.0 + 200.0 + 0.0 + 0.0 - fee);
         // Available holds back the gain; no market figures, no option value on this account.
         EXPECT_EQ(a.at(Value("Available")).as_float(),
                   a.at(Value("Balance")).as_float() - 200.0 - a.at(Value("CurrMargin")).as_float());
         EXPECT_FALSE(a.contains(Value("market_balance")));
         EXPECT_FALSE(a.contains(Value("option_value")));
         EXPECT_EQ(e.trading_day, "20240305");
       }},
      {"margins recomputed from the open price on a new day only",
       [](Engine& e) {
         e.open_long("rb2410", 2, 300.0);
         e.set_position("rb2410", Record{{"margin_long", 1.0}, {"margin", 1.0}});
         e.take(row("rb2410", "20240305", 0, 310.0));  // the first row starts the first day
         e.set_position("rb2410", Record{{"margin_long", 1.0}, {"margin", 1.0}});
         e.take(row("rb2410", "20240305", 1, 311.0));  // same day: left as it is
         EXPECT_EQ(e.position("rb2410").at(Value("margin_long")), Value(1.0));
         e.take(row("rb2410", "20240306", 2, 312.0));  // new day: 0.1 * 2 * 300 * 10
       },
       "pos account day quote pos account quote pos account day quote",
       [](Engine& e) {
         EXPECT_EQ(e.position("rb2410").at(Value("margin_long")), Value(600.0));
         EXPECT_EQ(e.position("rb2410").at(Value("margin")), Value(600.0));
         EXPECT_EQ(e.account().at(Value("CurrMargin")), Value(600.0));
         ASSERT_EQ(e.days.size(), 2u);
         EXPECT_EQ(e.days[1].at(Value("day")), Value("20240306"));
       }},
      {"one day row per trading day, from the first row of a position",
       [](Engine& e) {
         e.take(row("rb2410", "20240305", 0, 300.0));
         e.take(row("ag2412", "20240305", 0, 300.0));
         e.take(row("rb2410", "20240306", 1, 301.0));
         e.take(row("ag2412", "20240306", 1, 301.0));
       },
       "day quote quote day quote quote",
       [](Engine& e) {
         ASSERT_EQ(e.days.size(), 2u);
         EXPECT_EQ(e.days[0].at(Value("InstrumentID")), Value("rb2410"));
         EXPECT_EQ(e.days[1].at(Value("day")), Value("20240306"));
       }},
      {"an unchanged row (same datetime and figures) is dropped, its trading day kept",
       [](Engine& e) {
         e.take(row("rb2410", "20240305", 0, 300.0));
         EXPECT_FALSE(e.take(row("rb2410", "20240306", 0, 300.0)));
         EXPECT_TRUE(e.take(row("rb2410", "20240306", 1, 300.0)));  // another time stamp passes
       },
       "day quote day quote", [](Engine& e) { EXPECT_EQ(e.trading_day, "20240306"); }},
      {"an unsubscribed id is dropped",
       [](Engine& e) {
         {
           std::lock_guard lk(e.lock);
           e.positions->books().unsubscribed.insert("rb2410");
         }
         EXPECT_FALSE(e.take(row("rb2410", "20240305", 0, 300.0)));
       },
       ""},
      {"the end marker is forwarded once and the engine goes on",
       [](Engine& e) {
         e.take(Value(Record{{"backtestfinished", "backtestfinished"}}));
         e.take(row("rb2410", "20240305", 0, 300.0));
       },
       "backtestfinished forwarded day quote",
       [](Engine& e) {
         EXPECT_EQ(fg::repr(e.notices.front()), "{'backtestfinished': 'backtestfinished', 'return': True}");
       }},
      {"a row without datetime breaks the input rules: skipped",
       [](Engine& e) {
         Record q = row("rb2410", "20240305", 0, 300.0).as_map();
         q.erase(Value("datetime"));
         EXPECT_FALSE(e.take(Value(std::move(q))));
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e;
    c.run(e);
    EXPECT_EQ(joined(e.events), c.events) << joined(e.logged);
    if (c.check) c.check(e);
  }
}

// The account's profits sum the held records only, in book order: the same bits as the sum over
// every record, whose flat sides add 0.0.
TEST(BacktestEngine, HeldRecordSumEqualsTheWholeBookSum) {
  Engine e;
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> price(250.0, 350.0);
  for (int n = 0; n < 30; ++n) e.add("x" + std::to_string(n));
  for (int n = 0; n < 30; n += 3) e.open_long("x" + std::to_string(n), 1 + n % 4, price(gen));
  for (int k = 0; k < 200; ++k) {
    const std::string id = "x" + std::to_string(k % 30);
    e.take(row(id, "20240305", k, price(gen)));
    double whole = 0.0, whole_float = 0.0;
    std::lock_guard lk(e.lock);
    for (const auto& [key, rec] : e.positions->books().positions) {
      const Record& r = rec.as_map();
      const bool l = r.at(Value("pos_long")).as_float() != 0, s = r.at(Value("pos_short")).as_float() != 0;
      whole += (l ? r.at(Value("position_profit_long")).as_float() : 0.0) +
               (s ? r.at(Value("position_profit_short")).as_float() : 0.0);
      whole_float += (l ? r.at(Value("float_profit_long")).as_float() : 0.0) +
                     (s ? r.at(Value("float_profit_short")).as_float() : 0.0);
    }
    const Record& a = e.accounting->account();
    ASSERT_TRUE(fg::Value(whole).same_word(a.at(Value("PositionProfit")))) << k;
    ASSERT_TRUE(fg::Value(whole_float).same_word(a.at(Value("float_profit")))) << k;
  }
}

}  // namespace
