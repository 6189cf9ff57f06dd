// The quote engine under the back-test policy: what each replayed row does to the position
// record, the account, the day rows and the notices, one table of row sequences over the back-test
// components (no threads); and the sum over held records against the sum over the whole book,
// also after other writers changed records between the quotes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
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

const double kNaN = std::nan("");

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

// Every instrument's flat record, as the back-test trader's construction stores them.
void seed(Engine& e) {
  std::lock_guard lk(e.lock);
  for (const auto& [id, record] : e.instruments.instruments.entries()) e.positions->get_position(id, Value(true), Value());
}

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
      // Two rows of one instant are two ticks of the data, the same figures or not: each is
      // taken and noticed, and revalues the held lot.
      {"a row equal to the one before, its instant too, is taken with its notice",
       [](Engine& e) {
         e.open_long("rb2410", 1, 300.0);
         EXPECT_TRUE(e.take(row("rb2410", "20240305", 0, 305.0)));
         EXPECT_TRUE(e.take(row("rb2410", "20240305", 0, 305.0)));
         EXPECT_TRUE(e.take(row("rb2410", "20240305", 0, 302.0)));
       },
       "pos account day quote quote pos account quote",
       [](Engine& e) {
         EXPECT_EQ(e.position("rb2410").at(Value("position_profit_long")), Value(20.0));  // (302 - 300) x 10
         EXPECT_EQ(e.trading_day, "20240305");
       }},
      {"an unsubscribed id is dropped",
       [](Engine& e) {
         {
           std::lock_guard lk(e.lock);
           e.positions->books().unsubscribed.insert("rb2410");
         }
         EXPECT_FALSE(e.take(row("rb2410", "20240305", 0, 300.0)));
       },
       ""},
      // A combination's frame gives its own rows, at its legs' instants: each row is one notice.
      // A leg's row moves the combination's cached quote (its LastPrice the legs' spread, what a
      // held combination is valued at) and hands on no notice of it: live would hand on two more
      // here, with prices no row holds.
      {"a leg's row moves its combination's quote without a notice of it",
       [](Engine& e) {
         const char* comb = "SP rb2410&ag2412";
         e.add_instrument(comb, "SHFE", 10, 0.0, 0, "3", "", -10.0);
         for (int64_t minute : {0, 1}) {
           e.take(row("rb2410", "20240305", minute, 300.0 + 3 * minute));
           e.take(row("ag2412", "20240305", minute, 310.0 - 5 * minute));
           e.take(row(comb, "20240305", minute, -10.0 + 8 * minute));
         }
         e.take(row("rb2410", "20240305", 2, 306.0));
       },
       "day quote quote quote quote quote quote quote",
       [](Engine& e) {
         std::string ids;
         for (const Value& n : e.notices)
           ids += fg::repr(n.as_map().at(Value("quote")).as_map().at(Value("InstrumentID"))) + " ";
         EXPECT_EQ(ids, "'rb2410' 'ag2412' 'SP rb2410&ag2412' 'rb2410' 'ag2412' 'SP rb2410&ag2412' 'rb2410' ");
         EXPECT_EQ(e.notices[5].as_map().at(Value("quote")).as_map().at(Value("LastPrice")), Value(-2.0));
         std::lock_guard lk(e.lock);
         // 306 - 305: the last leg row moved it.
         EXPECT_EQ(e.positions->books().quotes.at(Value("SP rb2410&ag2412")).as_map().at(Value("LastPrice")),
                   Value(1.0));
       }},
      // A leg's snapshot (its frame's first row, or a blank quote for a leg without a frame,
      // cached by a look-up) is no price the replay has reached: the combination keeps its own
      // row's LastPrice until both legs' rows are taken (300 - 300 = 0.0 before).
      {"a leg's snapshot is no price: the combination keeps its own until its legs' rows come",
       [](Engine& e) {
         const char* comb = "SP rb2410&ag2412";
         e.add_instrument(comb, "SHFE", 10, 0.0, 0, "3", "", -10.0);
         e.take(row(comb, "20240305", 0, -10.0));
         e.take(row("rb2410", "20240305", 0, 303.0));
         e.take(row(comb, "20240305", 1, -9.0));
         e.take(row("ag2412", "20240305", 1, 305.0));
         e.take(row(comb, "20240305", 2, -7.0));
       },
       "quote day quote quote quote quote",
       [](Engine& e) {
         std::string prices;
         for (const Value& n : e.notices) {
           const Record& q = n.as_map().at(Value("quote")).as_map();
           if (q.at(Value("InstrumentID")) == Value("SP rb2410&ag2412")) prices += fg::repr(q.at(Value("LastPrice"))) + " ";
         }
         EXPECT_EQ(prices, "-10.0 -9.0 -2.0 ");
       }},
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

// `q` with `changes` written over it.
Value changed(Value q, const Record& changes) {
  q.as_map().update(changes);
  return q;
}

// An option's row: a quote of m2405-C-3000 at `last` inside limits 0.5 and 60.
Value option_row(const std::string& day, int64_t minute, double last) {
  return changed(row("m2405-C-3000", day, minute, last),
                 Record{{"ExchangeID", "DCE"}, {"UpperLimitPrice", 60.0}, {"LowerLimitPrice", 0.5},
                        {"PreSettlementPrice", 20.0}, {"Turnover", last * 100}});
}

// A row of frames that give prices alone: no book levels (NaN, as the data's derived columns
// read), and for `no_settlement` no PreSettlementPrice either.
Value thin_row(const std::string& id, const std::string& day, int64_t minute, double last, bool no_settlement = false) {
  Record c{{"ExchangeID", "DCE"}, {"BidPrice1", kNaN}, {"AskPrice1", kNaN}};
  if (no_settlement) c.set(Value("PreSettlementPrice"), Value(kNaN));
  return changed(row(id, day, minute, last), c);
}

bool insert_filled(Engine& e, const std::string& id, const char* direction, int volume, double price) {
  Record r = FillRig::request(id, "DCE", direction, "Open", volume, price);
  const Value result = e.insert(r);
  EXPECT_TRUE(result.is_map()) << fg::repr(result);
  return result.is_map();
}

// What an option's lots hold and the prices held records are valued at, figures worked by hand:
// PreBalance 100000; an option at multiplier 10, 1.5 a lot, a sold lot's margin 200 + 3000 at 20;
// futures at multiplier 10, 3 a lot, margin ratio 0.1; a combination of two of them with no margin
// ratio of its own (its lots hold their legs' margin). After
// each row: the record's long or short profit and margin, CurrMargin, Balance and Available.
TEST(BacktestEngine, OptionMoneyAndPricesTheDataGives) {
  struct Step {
    Value row;
    const char* id;      // the record looked at
    double profit;       // its position_profit of the held side
    double margin;       // its margin of the held side (and the record's margin)
    double curr_margin, balance, available;
  };
  struct Case {
    const char* name;
    std::function<void(Engine&)> setup;
    std::vector<Step> steps;
  };
  const char* option = "m2405-C-3000";
  const Case cases[] = {
      // Bought 2 at 20: 400 of premium and 3 of fees paid, so Available is 99597 while they are
      // held, whatever their price. Balance follows the price: 99997 + the position profit. The
      // side holds the premium, or the lots' value once a loss has taken part of it.
      {"a bought option holds its premium, never more than it is worth",
       [](Engine& e) { insert_filled(e, "m2405-C-3000", "Buy", 2, 20.0); },
       {{option_row("20240305", 0, 25.0), option, 100, 400, 400, 100097, 99597},
        {option_row("20240305", 1, 15.0), option, -100, 300, 300, 99897, 99597},
        {option_row("20240305", 2, 0.5), option, -390, 10, 10, 99607, 99597},
        // A new trading day recomputes no option's margin from its money ratio (0).
        {option_row("20240306", 3, 15.0), option, -100, 300, 300, 99897, 99597},
        {option_row("20240306", 4, 20.0), option, 0, 400, 400, 99997, 99597}}},
      // Sold 2 at 20: 6400 of margin, 400 of premium received, 3 of fees. A broker holds the
      // margin, credits the premium and leaves a sold option's floating loss out of Available
      // until it settles: 100000 + 400 - 3 - 6400 = 93997 while they are held, whatever their
      // price. Balance follows the price, 99997 + the position profit, and counts the premium
      // through it; so the side holds 6400 - 400 = 6000, less a floating loss (which has lowered
      // Balance already), never below 0.
      {"a sold option holds its margin less the premium and its floating loss, a new day too",
       [](Engine& e) { insert_filled(e, "m2405-C-3000", "Sell", 2, 20.0); },
       {{option_row("20240305", 0, 25.0), option, -100, 5900, 5900, 99897, 93997},
        {option_row("20240306", 1, 25.5), option, -110, 5890, 5890, 99887, 93997},
        {option_row("20240306", 2, 18.0), option, 40, 6000, 6000, 100037, 93997},
        // Worth 2 x 340 x 10 = 6800: a loss of 6400, beyond the 6000 held: 0 held, and Available
        // is Balance, 93597 (the loss past the margin counts, as a broker's call for margin would).
        {changed(option_row("20240306", 3, 340.0), Record{{"UpperLimitPrice", 500.0}}), option, -6400, 0, 0, 93597,
         93597},
        // The price back: the side holds again what it held at that price.
        {option_row("20240306", 4, 25.0), option, -100, 5900, 5900, 99897, 93997}}},
      // The legs replayed at 300 and 310, then bought 1 at -5: both legs' fees, 3 + 3, and the
      // larger of their margins, leg 2 on the other side: 0.1 x 300 x 10 = 300 long m2405,
      // 0.1 x 310 x 10 = 310 short m2409, so 310 held. Without book levels the combination is
      // valued at its legs' LastPrice spread: 300 - 310 = -10, (-10 + 5) x 10 = -50; Available
      // is Balance less the 310 held. The combination's own row (-8, -9) moves nothing: a broker's
      // statement values the legs.
      {"a combination without book levels is valued at its legs' LastPrice spread",
       [](Engine& e) {
         e.take(thin_row("m2405", "20240305", 0, 300.0));
         e.take(thin_row("m2409", "20240305", 0, 310.0));
         insert_filled(e, "SP m2405&m2409", "Buy", 1, -5.0);
       },
       {{thin_row("SP m2405&m2409", "20240305", 0, -8.0), "SP m2405&m2409", -50, 310, 310, 99944, 99634},
        // A leg outside its limits is valued as its own lots would be, at its PreSettlementPrice:
        // 300 - 300 = 0, (0 + 5) x 10 = 50, a gain Available leaves out.
        {thin_row("m2409", "20240305", 1, 450.0), "m2409", 0, 0, 310, 100044, 99684},
        {thin_row("SP m2405&m2409", "20240305", 1, -9.0), "SP m2405&m2409", 50, 310, 310, 100044, 99684},
        // The leg's row moves the spread to 300 - 301 = -1: the held combination is valued at it
        // at once, (-1 + 5) x 10 = 40, a gain Available leaves out.
        {thin_row("m2409", "20240305", 2, 301.0), "SP m2405&m2409", 40, 310, 310, 100034, 99684},
        {thin_row("SP m2405&m2409", "20240305", 2, -9.0), "SP m2405&m2409", 40, 310, 310, 100034, 99684}}},
      // No leg quoted any more: the combination's own LastPrice, (-8 + 5) x 10 = -30.
      {"a combination whose legs are not quoted is valued at its own LastPrice",
       [](Engine& e) {
         e.take(thin_row("m2405", "20240305", 0, 300.0));
         e.take(thin_row("m2409", "20240305", 0, 310.0));
         insert_filled(e, "SP m2405&m2409", "Buy", 1, -5.0);
         std::lock_guard lk(e.lock);
         for (const char* leg : {"m2405", "m2409"}) e.positions->books().quotes.erase(Value(leg));
       },
       {{thin_row("SP m2405&m2409", "20240305", 0, -8.0), "SP m2405&m2409", -30, 310, 310, 99964, 99654}}},
      // Bought 2 rb2410 at 300 (600 of margin, 6 of fees). A LastPrice outside the limits of a row
      // without PreSettlementPrice gives no price: the record stays at the last one.
      {"a row without a price leaves the record as it stood",
       [](Engine& e) { e.open_long("rb2410", 2, 300.0); },
       {{thin_row("rb2410", "20240305", 0, 310.0, true), "rb2410", 200, 600, 600, 100194, 99394},
        {thin_row("rb2410", "20240305", 1, 450.0, true), "rb2410", 200, 600, 600, 100194, 99394},
        {thin_row("rb2410", "20240305", 2, 290.0, true), "rb2410", -200, 600, 600, 99794, 99194}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e;
    e.add_option(option);
    for (const char* id : {"m2405", "m2409"}) e.add_instrument(id, "DCE", 10, 0.1, 3, "1", "", 300.0);
    e.add_instrument("SP m2405&m2409", "DCE", 10, 0.0, 0, "3", "", -10.0);
    seed(e);
    c.setup(e);
    for (const Step& s : c.steps) {
      SCOPED_TRACE(fg::repr(s.row.as_map().at(Value("InstrumentID"))) + " " +
                   fg::repr(s.row.as_map().at(Value("LastPrice"))));
      e.take(s.row);
      const Record p = e.position(s.id);
      const bool short_side = p.at(Value("pos_short")).as_float() != 0;
      if (p.at(Value("pos_long")).as_float() != 0 || short_side) {
        EXPECT_DOUBLE_EQ(p.at(Value(short_side ? "position_profit_short" : "position_profit_long")).as_float(), s.profit);
        EXPECT_DOUBLE_EQ(p.at(Value(short_side ? "margin_short" : "margin_long")).as_float(), s.margin);
        EXPECT_DOUBLE_EQ(p.at(Value("margin")).as_float(), s.margin);
      }
      const Record a = e.account();
      EXPECT_DOUBLE_EQ(a.at(Value("CurrMargin")).as_float(), s.curr_margin);
      EXPECT_DOUBLE_EQ(a.at(Value("Balance")).as_float(), s.balance);
      EXPECT_DOUBLE_EQ(a.at(Value("Available")).as_float(), s.available);
    }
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
    // Other writers between the quotes, each marking the record it writes: a fill of a flat
    // instrument (a new held record), and a held record's figure written over (as an answer
    // would) before the quote of another instrument.
    if (k == 70) e.open_long("x1", 2, price(gen));
    if (k == 130) {
      std::lock_guard lk(e.lock);
      e.positions->books().positions.at(Value("x3")).as_map().set(Value("position_profit_long"), Value(1234.5));
      e.positions->books().positions.at(Value("x3")).as_map().set(Value("float_profit_long"), Value(-6.25));
      e.positions->mark(fg::MarkedBook::Positions, "x3");
    }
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
