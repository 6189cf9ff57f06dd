// The position record of an instrument, of a combination through its rows, and the combination
// position paired from its legs' lots, with the figures of the worked examples.
#include <gtest/gtest.h>

#include "trader/common/price_check.hpp"
#include "trader/positions/cached_rates.hpp"
#include "trader/positions/position_record.hpp"
#include "trader/positions/position_rules.hpp"

#include "book_rules_support.hpp"

using namespace booktest;

namespace {

// The trading day of every view: a lot whose OpenDate equals it counts as today's, any other date
// as history, as pos_long_today and pos_long_his show below.
const std::string kDay = "20240305";

// Builds one detail lot. A negative time_first makes TimeFirstVolume equal to Volume, so the lot
// counts its full volume wherever the count is TimeFirstVolume. SettlementPrice copies
// last_settle, and every lot carries Margin 10 and ExchMargin 8, so the margins below are 10 and 8
// per counted lot.
Record lot(const char* ins, const char* date, const char* dir, const char* tid, int vol, double open,
           double last_settle = 0.0, const char* trade_type = "0", int time_first = -1) {
  return rec({{"InstrumentID", Value(ins)}, {"OpenDate", Value(date)}, {"Direction", Value(dir)},
              {"TradeID", Value(tid)}, {"TradeType", Value(trade_type)}, {"Volume", Value(vol)},
              {"TimeFirstVolume", Value(time_first < 0 ? vol : time_first)}, {"OpenPrice", Value(open)},
              {"LastSettlementPrice", Value(last_settle)}, {"SettlementPrice", Value(last_settle)},
              {"Margin", Value(10.0)}, {"ExchMargin", Value(8.0)}});
}

// A quote whose first bid and ask sit one below and one above LastPrice. The default limits leave
// LastPrice unbounded in practice. PreSettlementPrice 77 is the mark the tests expect whenever
// LastPrice is refused.
Record quote(double last, double lo = 0.0, double hi = 1e9, double pre = 77.0) {
  return rec({{"LastPrice", Value(last)}, {"LowerLimitPrice", Value(lo)}, {"UpperLimitPrice", Value(hi)},
              {"PreSettlementPrice", Value(pre)}, {"BidPrice1", Value(last - 1)}, {"AskPrice1", Value(last + 1)},
              {"BidVolume1", Value(1)}, {"AskVolume1", Value(1)}});
}

// A quote with every level filled, for the spread marking.
Record book_quote(double bid, double ask, double lo = 0.0, double hi = 1e9) {
  // LastPrice is the midpoint of bid and ask, and PreSettlementPrice is 0.
  Record q = rec({{"LastPrice", Value((bid + ask) / 2)}, {"LowerLimitPrice", Value(lo)}, {"UpperLimitPrice", Value(hi)},
                  {"PreSettlementPrice", Value(0.0)}});
  // Levels 1 to 5 all hold the same bid and ask, each with volume 1.
  for (int n = 1; n <= 5; ++n) {
    const std::string s = std::to_string(n);
    q.set(Value("BidPrice" + s), Value(bid));
    q.set(Value("AskPrice" + s), Value(ask));
    q.set(Value("BidVolume" + s), Value(1));
    q.set(Value("AskVolume" + s), Value(1));
  }
  return q;
}

// Sets the instrument's own margin ratios. The record falls back to these values when no by-money
// or per-lot rate is set on the long side.
Record with_rates(Record ins) {
  ins.set(Value("LongMarginRatio"), Value(0.1));
  ins.set(Value("ShortMarginRatio"), Value(0.12));
  return ins;
}

// Holds the four books one position is read from; each call wraps them in a PositionView for kDay.
struct World {
  Record instruments, details, combine, quotes;
  void add_lot(const Record& l) { details.set(Value(bk::lot_key(l)), Value(l)); }
  // Takes the rate plan for id, then the cached rates of the instrument the plan names. The option
  // or symbol caches are chosen by plan.option, and the record is built with no frozen volumes.
  // The instrument named by plan.id must be in the instrument book for at() to find it.
  Record build(const std::string& id) {
    const bk::PositionView v{instruments, details, combine, quotes, kDay};
    const bk::RatePlan plan = bk::position_rate_plan(id, instruments, quotes);
    const Record& ins = instruments.at(Value(plan.id)).as_map();
    Record margin = plan.option ? bk::cached_option_marginrate(ins) : bk::cached_symbol_marginrate(ins);
    Record fees = plan.option ? bk::cached_option_commission(ins) : bk::cached_symbol_commission(ins);
    return bk::position_record(id, v, margin, fees, bk::no_frozen_position());
  }
  // Builds the combination position by pairing its legs' lots, and best decides which leg-1 lots
  // pair first. Each leg quote is screened by check_price with no extra arguments; a refused quote
  // leaves the profit NaN.
  Record pair(const std::string& comb, bool best) {
    const bk::PositionView v{instruments, details, combine, quotes, kDay};
    const bk::RatePlan plan = bk::comb_rate_plan(comb, instruments, quotes);
    const Record& ins = instruments.at(Value(plan.id)).as_map();
    return bk::comb_position_record(comb, best, v, bk::cached_symbol_marginrate(ins),
                                    bk::cached_symbol_commission(ins), bk::no_frozen_position(),
                                    [](const Record& q) { return bk::check_price(q, Value(), Record{}); });
  }
};

// f reads a figure as a float; nan_at tells whether a figure is NaN, the value of a price or
// profit with no lots behind it.
double f(const Record& r, const char* k) { return r.at(Value(k)).as_float(); }
bool nan_at(const Record& r, const char* k) { return std::isnan(f(r, k)); }

}  // namespace

TEST_F(Books, PlainFutureFromItsLots) {
  World w;
  w.instruments = instrument_book({with_rates(instrument("rb1", "rb"))});
  w.add_lot(lot("rb1", kDay.c_str(), "0", "1", 2, 100.0, 99.0));
  w.add_lot(lot("rb1", "20240301", "0", "2", 3, 90.0, 95.0));
  // A lot of another instrument, left out of every rb1 figure.
  w.add_lot(lot("other", kDay.c_str(), "1", "3", 4, 1.0, 1.0));
  w.quotes.set(Value("rb1"), Value(quote(105.0, 90.0, 120.0)));
  const Record r = w.build("rb1");
  ASSERT_EQ(r.size(), 38u);
  EXPECT_EQ(r.at(Value("pos_long")), Value(5));
  EXPECT_EQ(r.at(Value("pos_long_today")), Value(2));
  EXPECT_EQ(r.at(Value("pos_long_his")), Value(3));
  // The open price is (2 × 100 + 3 × 90) / 5 = 94. The position price takes today's lot at its
  // OpenPrice and the history lot at its LastSettlementPrice: (2 × 100 + 3 × 95) / 5 = 97. At mark
  // 105 and 10 per point, (105 − 97) × 5 × 10 = 400 and (105 − 94) × 5 × 10 = 550.
  EXPECT_EQ(f(r, "open_price_long"), 94.0);
  EXPECT_EQ(f(r, "position_price_long"), 97.0);
  EXPECT_EQ(f(r, "position_profit_long"), 400.0);
  EXPECT_EQ(f(r, "float_profit_long"), 550.0);
  EXPECT_EQ(r.at(Value("pos_short")), Value(0));
  // With no short lots the short count is 0, but the short prices and profits are NaN rather than
  // zero.
  for (const char* k : {"open_price_short", "position_price_short", "position_profit_short", "float_profit_short"})
    EXPECT_TRUE(nan_at(r, k)) << k;
  // Two counted lots at 10 each; the exchange margin is two at 8.
  EXPECT_EQ(f(r, "margin"), 20.0);
  EXPECT_EQ(f(r, "margin_long"), 20.0);
  EXPECT_EQ(f(r, "exch_margin"), 16.0);
  // Rates not loaded: the instrument's own ratios, nothing per lot.
  EXPECT_EQ(r.at(Value("margin_rate_long")), Value(0.1));
  EXPECT_EQ(r.at(Value("margin_rate_short")), Value(0.12));
  EXPECT_EQ(r.at(Value("margin_volume_long")), Value(0.0));
  EXPECT_EQ(r.at(Value("ins_class")), Value("FUTURE"));
  EXPECT_EQ(r.at(Value("instrument_id")), Value("rb1"));
  EXPECT_EQ(r.at(Value("ExchangeID")), Value("SHFE"));
  // The frozen volumes and fees were merged over their placeholders, keeping their places.
  EXPECT_EQ(r.entries()[5].first, Value("long_frozen_today"));
  EXPECT_EQ(r.entries()[37].first, Value("CloseTodayRatioByVolume"));
}

TEST_F(Books, MarkOfAPlainInstrument) {
  const struct {
    bool quoted;
    double last;
    double want_mark;
    const char* why;
  } cases[] = {
      {true, 120.0, 120.0, "a LastPrice equal to the upper limit is used"},
      {true, 121.0, 77.0, "above the upper limit: PreSettlementPrice"},
      {true, 89.0, 77.0, "below the lower limit: PreSettlementPrice"},
      {true, kNan, 77.0, "NaN: PreSettlementPrice"},
      {false, 0.0, 95.0, "no quote: the first lot's LastSettlementPrice, a closed lot's too"},
  };
  for (const auto& c : cases) {
    World w;
    w.instruments = instrument_book({with_rates(instrument("rb1", "rb"))});
    w.add_lot(lot("rb1", "20240301", "1", "0", 0, 50.0, 95.0));  // closed: only its fallback price counts
    w.add_lot(lot("rb1", "20240301", "1", "1", 1, 100.0, 100.0));
    if (c.quoted) w.quotes.set(Value("rb1"), Value(quote(c.last, 90.0, 120.0)));
    const Record r = w.build("rb1");
    EXPECT_EQ(r.at(Value("pos_short")), Value(1)) << c.why;
    // Short profit is the open price less the mark, times 10 per point. For example, LastPrice 121
    // lies above the 120 limit, so the mark is 77: (100 − 77) × 10 = 230.
    EXPECT_EQ(f(r, "float_profit_short"), (100.0 - c.want_mark) * 10) << c.why;
    // Only the open lot's Margin is added; the closed lot of volume 0 adds none.
    EXPECT_EQ(f(r, "margin"), 10.0) << c.why;
  }
}

TEST_F(Books, LotCountOnDceAndGfexIsTimeFirstVolume) {
  World w;
  Record ins = with_rates(instrument("m1", "m"));
  // On DCE a lot's count is its TimeFirstVolume, not its Volume.
  ins.set(Value("ExchangeID"), Value("DCE"));
  w.instruments = instrument_book({ins});
  w.add_lot(lot("m1", kDay.c_str(), "0", "1", 2, 100.0, 0.0, "0", 0));  // Volume 2, TimeFirstVolume 0: left out
  w.add_lot(lot("m1", kDay.c_str(), "0", "2", 5, 110.0, 0.0, "0", 2));  // counts 2 whatever its Volume
  w.add_lot(lot("m1", kDay.c_str(), "9", "3", 1, 120.0, 0.0));          // a Direction other than "0" is short
  const Record r = w.build("m1");
  EXPECT_EQ(r.at(Value("pos_long")), Value(2));
  // Only the lot that counts enters the average open price.
  EXPECT_EQ(f(r, "open_price_long"), 110.0);
  EXPECT_EQ(r.at(Value("pos_short")), Value(1));
  // The two counted lots give 2 × 10; the lot counted as 0 adds no margin.
  EXPECT_EQ(f(r, "margin"), 20.0);
}

TEST_F(Books, MarginRateFieldsFollowTheLongSide) {
  const struct {
    Value long_money, long_volume;
    const char* want_rate;
    bool per_lot;
  } cases[] = {
      {Value(0.08), Value(0), "0.08", true},
      {Value(0), Value(5.0), "0", true},
      {Value(kNan), Value(0), "nan", true},  // NaN counts as set
      {Value(0), Value(0), "0.1", false},    // falls back although the short per-money ratio is set
  };
  for (const auto& c : cases) {
    World w;
    Record ins = with_rates(instrument("rb1", "rb"));
    // Only the long rates vary by case; the short by-money 0.09 and per-lot 6 stay fixed.
    ins.set(Value("LongMarginRatioByMoney"), c.long_money);
    ins.set(Value("ShortMarginRatioByMoney"), Value(0.09));
    ins.set(Value("LongMarginRatioByVolume"), c.long_volume);
    ins.set(Value("ShortMarginRatioByVolume"), Value(6.0));
    w.instruments = instrument_book({ins});
    const Record r = w.build("rb1");
    // Compared through repr, so a NaN rate is matched as the text nan.
    EXPECT_EQ(fg::repr(r.at(Value("margin_rate_long"))), c.want_rate);
    // The short fields follow the choice made on the long side. Once a long rate is set, the short
    // by-money and per-lot rates are taken as given. With both long rates zero, the ratios 0.1 and
    // 0.12 and a per-lot rate of 0 are used instead.
    EXPECT_EQ(r.at(Value("margin_volume_short")), c.per_lot ? Value(6.0) : Value(0.0));
    EXPECT_EQ(r.at(Value("margin_rate_short")), c.per_lot ? Value(0.09) : Value(0.12));
  }
}

TEST_F(Books, OptionRecordHasFortyKeys) {
  World w;
  Record opt = with_rates(instrument("m1-C-3000", "m_o", "1"));
  opt.set(Value("StrikePrice"), Value(3000.0));
  opt.set(Value("OpenRatioByMoney"), Value(0.0001));
  opt.set(Value("StrikeRatioByVolume"), Value(1.5));
  w.instruments = instrument_book({opt});
  // Without a quote, the option's rate plan is priced at its strike.
  const bk::RatePlan plan = bk::position_rate_plan("m1-C-3000", w.instruments, w.quotes);
  EXPECT_TRUE(plan.option);
  EXPECT_EQ(plan.input_price, Value(3000.0));  // no quote: asked with its strike
  w.quotes.set(Value("m1-C-3000"), Value(quote(kNan)));
  // With a quote, its LastPrice is used even when it is NaN; the strike is not a fallback then.
  EXPECT_TRUE(std::isnan(bk::position_rate_plan("m1-C-3000", w.instruments, w.quotes).input_price.as_float()));
  const Record r = w.build("m1-C-3000");
  // An option record has 40 keys: the 38 of a future, then the two strike fee rates.
  ASSERT_EQ(r.size(), 40u);
  EXPECT_EQ(r.entries()[38].first, Value("StrikeRatioByMoney"));
  EXPECT_EQ(r.at(Value("StrikeRatioByVolume")), Value(1.5));
  EXPECT_EQ(r.at(Value("OpenRatioByMoney")), Value(0.0001));
  EXPECT_EQ(r.at(Value("ins_class")), Value("CALL"));
  EXPECT_EQ(f(r, "strike_price"), 3000.0);
  // The option's long margin rate is the int 0, not the instrument's 0.1.
  EXPECT_EQ(r.at(Value("margin_rate_long")), Value(0));
  EXPECT_EQ(r.at(Value("margin_volume_long")), Value(0.0));
}

TEST_F(Books, CombinationThroughItsRows) {
  World w;
  w.instruments = instrument_book({with_rates(instrument("a2405", "a")), with_rates(instrument("a2409", "a")),
                                   with_rates(instrument("SP a2405&a2409", "a", "0", "3"))});
  // The leg lots the combination trade opened (TradeType "4").
  w.add_lot(lot("a2405", kDay.c_str(), "0", "T1", 2, 4000.0, 0.0, "4"));
  w.add_lot(lot("a2409", kDay.c_str(), "1", "T2", 2, 4100.0, 0.0, "4"));
  // A leg row of the combination, tied to its lot through TradeID, bringing TotalAmt 2 and Margin
  // 100.
  auto row = [](const char* leg, const char* dir, const char* tid) {
    return rec({{"CombInstrumentID", Value("SP a2405&a2409")}, {"InstrumentID", Value(leg)},
                {"OpenDate", Value(kDay)}, {"Direction", Value(dir)}, {"TradeID", Value(tid)},
                {"TotalAmt", Value(2)}, {"Margin", Value(100.0)}, {"ExchMargin", Value(90.0)}});
  };
  // Leg 1 bought and leg 2 sold, each row pointing at its lot.
  w.combine.set(Value("c1"), Value(row("a2405", "0", "T1")));
  w.combine.set(Value("c2"), Value(row("a2409", "1", "T2")));
  w.combine.set(Value("c3"), Value(row("a2409", "1", "missing")));  // its leg lot is gone: not selected
  // Valued at its legs' marks, as a broker's statement values them: leg 1's LastPrice 4011 less
  // leg 2's 4099, -88 (not the spread's bid, 4010 - 4100 = -90): (-88 + 100) x 2 x 10 = 240.
  w.quotes.set(Value("a2405"), Value(book_quote(4010.0, 4012.0)));
  w.quotes.set(Value("a2409"), Value(book_quote(4098.0, 4100.0)));
  Record r = w.build("SP a2405&a2409");
  EXPECT_EQ(r.at(Value("pos_long")), Value(2));
  EXPECT_EQ(r.at(Value("pos_long_today")), Value(2));
  EXPECT_EQ(r.at(Value("pos_short")), Value(0));  // a leg-2 row never adds lots
  // Leg 1's open 4000 less leg 2's 4100.
  EXPECT_EQ(f(r, "open_price_long"), -100.0);
  EXPECT_EQ(f(r, "float_profit_long"), 240.0);
  // The two selected rows at 100 each; row c3 adds nothing.
  EXPECT_EQ(f(r, "margin"), 200.0);
  EXPECT_EQ(f(r, "margin_long"), 200.0);  // leg 1 long and leg 2 short both margin the long side
  EXPECT_EQ(r.at(Value("ins_class")), Value("COMB"));
  // One leg without a quote: every profit NaN.
  w.quotes.erase(Value("a2409"));
  r = w.build("SP a2405&a2409");
  EXPECT_TRUE(nan_at(r, "float_profit_long"));
  // The open price comes from the lots, so it stands without a quote.
  EXPECT_EQ(f(r, "open_price_long"), -100.0);
  // Not itself an instrument: lots and margins counted, prices NaN.
  w.instruments.erase(Value("SP a2405&a2409"));
  r = w.build("SP a2405&a2409");
  EXPECT_EQ(r.at(Value("pos_long")), Value(2));
  // Lots and margins still come from the rows, but no price is given.
  EXPECT_TRUE(nan_at(r, "open_price_long"));
}

TEST_F(Books, CombinationPairingWalks) {
  World w;
  w.instruments = instrument_book({with_rates(instrument("c1", "c")), with_rates(instrument("c2", "c")),
                                   with_rates(instrument("SP c1&c2", "c", "0", "3"))});
  // Leg 1, all long and opened today: 2 at 105, 1 at 100 and 3 at 102, six lots in all.
  w.add_lot(lot("c1", kDay.c_str(), "0", "1", 2, 105.0));
  w.add_lot(lot("c1", kDay.c_str(), "0", "2", 1, 100.0));
  w.add_lot(lot("c1", kDay.c_str(), "0", "3", 3, 102.0));
  // Leg 2, short and older: 1 at 98 and 3 at 99. Only four lots pair, the size of the smaller
  // side.
  w.add_lot(lot("c2", "20240301", "1", "4", 1, 98.0));
  w.add_lot(lot("c2", "20240301", "1", "5", 3, 99.0));
  Record q1 = book_quote(103.0, 104.0), q2 = book_quote(99.0, 99.5);
  w.quotes.set(Value("c1"), Value(q1));
  w.quotes.set(Value("c2"), Value(q2));
  const struct {
    bool best;
    double open, profit;
  } cases[] = {{true, 2.75, 30.0}, {false, 4.75, -50.0}};
  for (const auto& c : cases) {
    const Record r = w.pair("SP c1&c2", c.best);
    EXPECT_EQ(r.at(Value("pos_long")), Value(4));
    EXPECT_EQ(r.at(Value("pos_long_today")), Value(0));  // leg 2's lots are older
    EXPECT_EQ(r.at(Value("pos_long_his")), Value(4));
    EXPECT_EQ(f(r, "open_price_long"), c.open);
    EXPECT_EQ(f(r, "position_price_long"), c.open);
    EXPECT_EQ(f(r, "float_profit_long"), c.profit);
    // A paired combination reports no position profit and no margin.
    EXPECT_TRUE(nan_at(r, "position_profit_long"));
    EXPECT_EQ(f(r, "margin"), 0.0);
  }
  // A leg quote that fails the check: NaN profit, counts and prices as before.
  q2.set(Value("BidPrice1"), Value(99.5));
  w.quotes.set(Value("c2"), Value(q2));
  EXPECT_TRUE(nan_at(w.pair("SP c1&c2", true), "float_profit_long"));
  // Both legs long: no combination on either side.
  World both;
  // The same instruments with fresh lots: 5 long on leg 1 and 3 long on leg 2.
  both.instruments = w.instruments;
  both.add_lot(lot("c1", kDay.c_str(), "0", "1", 5, 100.0));
  both.add_lot(lot("c2", kDay.c_str(), "0", "2", 3, 100.0));
  const Record r = both.pair("SP c1&c2", true);
  EXPECT_EQ(r.at(Value("pos_long")), Value(0));
  EXPECT_EQ(r.at(Value("pos_short")), Value(0));
  // Nothing pairs, so the prices are NaN, yet the record keeps its 38 keys.
  EXPECT_TRUE(nan_at(r, "open_price_long"));
  EXPECT_EQ(r.size(), 38u);
}
