// The position record by separate sums: the rate choice, the empty book, the combination figures
// through leg rows (worked examples), the marks, the look-ups made and their order, and a lot that
// leaves the book between the copies and the sums.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "trader/frames/position_sums.hpp"
#include "trader/positions/position_rules.hpp"

#include "book_rules_support.hpp"

using namespace booktest;

namespace {

// The trading day every build returns; lots and rows opened on it count as today's.
const std::string kDay = "20261214";
// NaN, the expected value of any price or profit that cannot be computed.
const double kNan = std::nan("");
const char* const kLeg1 = "m2705";
const char* const kLeg2 = "m2709";
// The combination id names leg 1 and leg 2 after "SP ", joined by &; an id that does not split
// into two legs throws.
const char* const kComb = "SP m2705&m2709";

// An instrument record with a volume multiple and the fallback margin ratios 0.07 and 0.08;
// options_type and strike matter only to options.
Record instrument(const char* exchange, int vm, const Value& options_type = Value(""), double strike = 0.0) {
  return rec({{"ExchangeID", Value(exchange)}, {"VolumeMultiple", Value(vm)}, {"OptionsType", options_type},
              {"StrikePrice", Value(strike)}, {"LongMarginRatio", Value(0.07)}, {"ShortMarginRatio", Value(0.08)}});
}

// A detail lot whose ExchMargin is half of Margin, so each expected exch_margin is half the
// margin.
Record lot(const char* ins, const char* date, const char* dir, const char* tid, int volume, int time_first,
           double open, double last_settle, double margin, const char* trade_type = "0") {
  return rec({{"InstrumentID", Value(ins)}, {"OpenDate", Value(date)}, {"Direction", Value(dir)},
              {"TradeID", Value(tid)}, {"TradeType", Value(trade_type)}, {"Volume", Value(volume)},
              {"TimeFirstVolume", Value(time_first)}, {"OpenPrice", Value(open)},
              {"LastSettlementPrice", Value(last_settle)}, {"Margin", Value(margin)},
              {"ExchMargin", Value(margin / 2)}});
}

// A combination leg row sharing ComTradeID 7001. LegID is 0 for leg 1 and 1 for any other leg, and
// ExchMargin is half of Margin.
Record leg_row(const char* leg, const char* dir, const char* date, const char* tid, int amount, double margin) {
  return rec({{"CombInstrumentID", Value(kComb)}, {"InstrumentID", Value(leg)}, {"Direction", Value(dir)},
              {"OpenDate", Value(date)}, {"TradeID", Value(tid)}, {"TotalAmt", Value(amount)},
              {"Margin", Value(margin)}, {"ExchMargin", Value(margin / 2)}, {"ComTradeID", Value("7001")},
              {"LegID", Value(leg == std::string(kLeg1) ? 0 : 1)}});
}

// A quote with its first levels and limits, for the spread quote and the plain mark.
Record quote(double last, double bid, double ask, double lo, double hi, double pre = 50.0) {
  // LastPrice is set apart from bid and ask, so the plain mark and the spread quote can differ.
  // PreSettlementPrice 50 is the mark when LastPrice is refused.
  Record q = rec({{"LastPrice", Value(last)}, {"LowerLimitPrice", Value(lo)}, {"UpperLimitPrice", Value(hi)},
                  {"PreSettlementPrice", Value(pre)}});
  for (int n = 1; n <= 5; ++n) {
    const std::string s = std::to_string(n);
    q.set(Value("BidPrice" + s), Value(bid));
    q.set(Value("AskPrice" + s), Value(ask));
    q.set(Value("BidVolume" + s), Value(3));
    q.set(Value("AskVolume" + s), Value(3));
  }
  return q;
}

// Only the long by-money and per-lot rates vary. The short ones stay 0.12 and 7.0, so the tests
// can see whether the short side was taken or fell back.
Record symbol_margin(const Value& long_money, const Value& long_volume) {
  return rec({{"LongMarginRatioByMoney", long_money}, {"ShortMarginRatioByMoney", Value(0.12)},
              {"LongMarginRatioByVolume", long_volume}, {"ShortMarginRatioByVolume", Value(7.0)},
              {"LongMarginRatio", Value(0.07)}, {"ShortMarginRatio", Value(0.08)}});
}

// Fee rates in which only OpenRatioByMoney varies.
Record fees(double open) {
  return rec({{"OpenRatioByMoney", Value(open)}, {"OpenRatioByVolume", Value(0.0)}, {"CloseRatioByMoney", Value(0.0)},
              {"CloseRatioByVolume", Value(0.0)}, {"CloseTodayRatioByMoney", Value(0.0)},
              {"CloseTodayRatioByVolume", Value(0.0)}});
}

// The books of one trader and look-ups that answer from fixed records, noting every call.
struct Books {
  // Handed to position_by_sums as the lock over the books; between takes it too.
  std::recursive_mutex lock;
  Record instruments, details, combine, quotes;
  // The symbol margin every look-up returns unless a test replaces it: 0.1 by money, 0 per lot.
  Record margin = symbol_margin(Value(0.1), Value(0.0));
  // Each look-up appends its kind and id, so tests can check which look-ups ran and in what order.
  std::vector<std::string> calls;
  // When set, it runs through after_snapshot, between the copies of the books and the sums, so a
  // test can change the books in that gap.
  std::function<void(Books&)> between;

  Books() {
    // All three ids are DCE instruments with multiplier 10, so lots count by TimeFirstVolume and
    // every profit is scaled by 10.
    instruments.set(Value(kLeg1), Value(instrument("DCE", 10)));
    instruments.set(Value(kLeg2), Value(instrument("DCE", 10)));
    instruments.set(Value(kComb), Value(instrument("DCE", 10)));
  }
  void add_lot(const Record& l) { details.set(Value(bk::lot_key(l)), Value(l)); }
  void add_row(const Record& r) { combine.set(Value(bk::combine_detail_key(r)), Value(r)); }
  // A long spread of 2 lots opened on `date`: leg 1 bought at `p1`, leg 2 sold at `p2`, their
  // combination lots settled last at s1 and s2.
  void long_spread(const char* date, double p1, double p2, double s1, double s2) {
    // The lots carry TradeType 4, the combination lots the rows select. Their Margin is zero, so
    // only the rows' 300 and 20 make the margin.
    add_lot(lot(kLeg1, date, "0", "7001", 2, 2, p1, s1, 0.0, "4"));
    add_lot(lot(kLeg2, date, "1", "7002", 2, 2, p2, s2, 0.0, "4"));
    add_row(leg_row(kLeg1, "0", date, "7001", 2, 300.0));
    add_row(leg_row(kLeg2, "1", date, "7002", 2, 20.0));
  }
  void quote_legs(double bid1, double ask1, double bid2, double ask2) {
    // LastPrice equals each bid; leg 1's band is 95 to 107 and leg 2's is 86 to 98.
    quotes.set(Value(kLeg1), Value(quote(bid1, bid1, ask1, 95.0, 107.0)));
    quotes.set(Value(kLeg2), Value(quote(bid2, bid2, ask2, 86.0, 98.0)));
  }

  // block is passed through to position_by_sums unchanged.
  Record build(const std::string& id, bool block = true) {
    fg::PositionSumsBooks b;
    b.lock = &lock;
    b.instruments = &instruments;
    b.details = &details;
    b.combine_details = &combine;
    b.quotes = &quotes;
    b.trading_day = [] { return kDay; };
    auto note = [this](const std::string& what, const Value& id) { calls.push_back(what + " " + bk::plain(id)); };
    // Captures this, so the look-up returns whatever margin was set on w before build.
    b.rates.symbol_marginrate = [=, this](const Value& id, bool) {
      note("margin", id);
      return margin;
    };
    b.rates.symbol_commission = [=](const Value& id, bool) {
      note("fees", id);
      return fees(0.0001);
    };
    // The option margin look-up records the price it was asked at, the price the rate plan chose.
    b.rates.option_marginrate = [=](const Value& id, const Value& price, bool) {
      note("option margin at " + bk::plain(price), id);
      return rec({{"FixedMargin", Value(900.0)}, {"MiniMargin", Value(800.0)}, {"Royalty", Value(55.0)},
                  {"ExchFixedMargin", Value(700.0)}, {"ExchMiniMargin", Value(600.0)},
                  {"LongMarginRatioByMoney", Value(0)}, {"ShortMarginRatioByMoney", Value(0)},
                  {"LongMarginRatioByVolume", Value(0)}, {"ShortMarginRatioByVolume", Value(0)},
                  {"LongMarginRatio", Value(0)}, {"ShortMarginRatio", Value(0)}});
    };
    b.rates.option_commission = [=](const Value& id, bool) {
      note("option fees", id);
      Record f = fees(0.0);
      f.set(Value("StrikeRatioByMoney"), Value(0.0));
      f.set(Value("StrikeRatioByVolume"), Value(1.0));
      return f;
    };
    // Every build reports one lot frozen today on the long side.
    b.rates.frozen_pos = [=](const Value& id) {
      note("frozen", id);
      return rec({{"short_frozen_today", Value(0)}, {"long_frozen_today", Value(1)}, {"short_frozen_his", Value(0)},
                  {"long_frozen_his", Value(0)}});
    };
    // after_snapshot is only set when a test gives between.
    if (between) b.after_snapshot = [this] { between(*this); };
    return fg::position_by_sums(b, Value(id), block);
  }
};

// Same value and kind (an int is not a float; NaN equals NaN).
void expect_figure(const Record& r, const char* key, const Value& want) {
  const Value& got = r.at(Value(key));
  // Compares the kind too, so an int 0 does not pass for 0.0.
  EXPECT_EQ(got.is_int(), want.is_int()) << key << ": " << fg::repr(got);
  if (want.is_float() && std::isnan(want.as_float())) {
    EXPECT_TRUE(got.is_float() && std::isnan(got.as_float())) << key << ": " << fg::repr(got);
  } else {
    EXPECT_EQ(got, want) << key;
  }
}

TEST(PositionSums, RecordKeysInOrderAndTheEmptyBook) {
  Books w;
  const Record r = w.build(kLeg1);
  const std::vector<std::string> keys = {
      "pos_long", "pos_long_today", "pos_long_his", "open_price_long", "position_price_long", "long_frozen_today",
      "long_frozen_his", "pos_short", "pos_short_today", "pos_short_his", "open_price_short", "position_price_short",
      "short_frozen_today", "short_frozen_his", "position_profit_long", "float_profit_long", "position_profit_short",
      "float_profit_short", "margin", "exch_margin", "margin_long", "margin_short", "margin_rate_long",
      "margin_rate_short", "margin_volume_long", "margin_volume_short", "instrument_id", "exchange_id",
      "InstrumentID", "ExchangeID", "ins_class", "strike_price", "OpenRatioByMoney", "OpenRatioByVolume",
      "CloseRatioByMoney", "CloseRatioByVolume", "CloseTodayRatioByMoney", "CloseTodayRatioByVolume"};
  std::vector<std::string> got;
  for (const auto& [k, v] : r) got.push_back(k.as_str());
  EXPECT_EQ(got, keys);
  // An empty book gives int zeros for every count.
  for (const char* k : {"pos_long", "pos_long_today", "pos_long_his", "pos_short", "pos_short_today", "pos_short_his"})
    expect_figure(r, k, Value(0));
  // With no lots, every price and profit is NaN, and so is the strike of a future.
  for (const char* k : {"open_price_long", "position_price_long", "open_price_short", "position_price_short",
                        "position_profit_long", "float_profit_long", "position_profit_short", "float_profit_short",
                        "strike_price"})
    expect_figure(r, k, Value(kNan));
  // Margins start as float zeros.
  for (const char* k : {"margin", "exch_margin", "margin_long", "margin_short"}) expect_figure(r, k, Value(0.0));
  // The frozen volumes are merged over the record, the fee rates last.
  expect_figure(r, "long_frozen_today", Value(1));
  expect_figure(r, "OpenRatioByMoney", Value(0.0001));
  expect_figure(r, "ins_class", Value("FUTURE"));
  expect_figure(r, "exchange_id", Value("DCE"));
  // Margin, then fees, then the frozen volumes, each asked once for the plain id.
  EXPECT_EQ(w.calls, (std::vector<std::string>{"margin m2705", "fees m2705", "frozen m2705"}));
}

// Only the long keys decide: a NaN counts as set, a zero by-money rate with a per-lot one is taken.
TEST(PositionSums, MarginRateChoice) {
  struct Case {
    const char* why;
    Value long_money, long_volume;
    Value rate_long, rate_short, volume_long, volume_short;
  };
  // With both long rates zero, the ratios 0.07 and 0.08 replace both sides and both per-lot rates
  // read 0, although the short ones are 0.12 and 7.0.
  const Case cases[] = {
      {"by money", Value(0.1), Value(0.0), Value(0.1), Value(0.12), Value(0.0), Value(7.0)},
      {"per lot only", Value(0.0), Value(5.0), Value(0.0), Value(0.12), Value(5.0), Value(7.0)},
      {"NaN counts as set", Value(kNan), Value(0.0), Value(kNan), Value(0.12), Value(0.0), Value(7.0)},
      {"both zero: the ratios", Value(0.0), Value(0.0), Value(0.07), Value(0.08), Value(0.0), Value(0.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Books w;
    w.margin = symbol_margin(c.long_money, c.long_volume);
    const Record r = w.build(kLeg1);
    expect_figure(r, "margin_rate_long", c.rate_long);
    expect_figure(r, "margin_rate_short", c.rate_short);
    expect_figure(r, "margin_volume_long", c.volume_long);
    expect_figure(r, "margin_volume_short", c.volume_short);
  }
}

// DCE lots count by TimeFirstVolume; a lot of count 0 adds its margin and nothing else; the mark
// is the quote's LastPrice within its limits (bounds included), else PreSettlementPrice; no
// quote: the first lot's LastSettlementPrice.
TEST(PositionSums, PlainLotsAndTheirMark) {
  struct Case {
    const char* why;
    bool quoted;
    double last;
    double mark;
  };
  const Case cases[] = {{"inside", true, 104.0, 104.0},
                        {"at the upper limit", true, 107.0, 107.0},
                        {"above it", true, 108.0, 50.0},
                        {"NaN", true, kNan, 50.0},
                        {"no quote", false, 0.0, 99.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Books w;
    // A history lot opened 20261211 that counts 3 of its 9 by TimeFirstVolume.
    w.add_lot(lot(kLeg1, "20261211", "0", "1", 9, 3, 100.0, 99.0, 30.0));
    // Today's lot, counting 1.
    w.add_lot(lot(kLeg1, kDay.c_str(), "0", "2", 1, 1, 103.0, 98.0, 10.0));
    // A lot counting 0: it adds its Margin 5 and nothing else.
    w.add_lot(lot(kLeg1, "20261210", "0", "3", 0, 0, 90.0, 97.0, 5.0));
    // Leg 2's lot is not part of leg 1's figures.
    w.add_lot(lot(kLeg2, kDay.c_str(), "1", "4", 4, 4, 90.0, 91.0, 40.0));
    // A band of 95 to 107 around the case's LastPrice, with PreSettlementPrice 50.
    if (c.quoted) w.quotes.set(Value(kLeg1), Value(quote(c.last, c.last, c.last, 95.0, 107.0)));
    const Record r = w.build(kLeg1);
    expect_figure(r, "pos_long", Value(4));
    expect_figure(r, "pos_long_today", Value(1));
    expect_figure(r, "pos_long_his", Value(3));
    // (300 + 103) / 4 = 100.75.
    expect_figure(r, "open_price_long", Value((3 * 100.0 + 1 * 103.0 + 0 * 90.0) / 4));
    // Today's lot at its OpenPrice and the history lot at its LastSettlementPrice: (297 + 103) / 4
    // = 100.
    expect_figure(r, "position_price_long", Value((3 * 99.0 + 1 * 103.0 + 0 * 97.0) / 4));
    // 30 + 10 + 5 = 45, the zero-count lot included; the exchange margin is half of it.
    expect_figure(r, "margin", Value(45.0));
    expect_figure(r, "exch_margin", Value(22.5));
    expect_figure(r, "margin_long", Value(45.0));
    expect_figure(r, "margin_short", Value(0.0));
    expect_figure(r, "pos_short", Value(0));
    expect_figure(r, "position_profit_short", Value(kNan));
    // With mark 104: (104 − 100) × 4 × 10 = 160 and (104 − 100.75) × 4 × 10 = 130. With no quote,
    // the mark 99 is lot 1's LastSettlementPrice, the first lot added, not the earlier-dated lot
    // 3's 97.
    expect_figure(r, "position_profit_long", Value((c.mark - 400.0 / 4) * 4 * 10.0));
    expect_figure(r, "float_profit_long", Value((c.mark - 403.0 / 4) * 4 * 10.0));
  }
}

// The worked spreads: 2 lots long, legs opened at 100 and 90 (settled last at 101 and 92).
TEST(PositionSums, CombinationFiguresThroughLegRows) {
  struct Case {
    const char* why;
    const char* date;
    double position_price;
  };
  // Opened today, the position price is the open spread 100 − 90 = 10; opened before, it is the
  // settled spread 101 − 92 = 9.
  const Case cases[] = {{"opened today", "20261214", 10.0}, {"opened before", "20261211", 9.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Books w;
    w.long_spread(c.date, 100.0, 90.0, 101.0, 92.0);
    w.quote_legs(105.0, 106.0, 93.0, 94.0);
    const Record r = w.build(kComb);
    const bool today = c.date == kDay;
    expect_figure(r, "pos_long", Value(2));
    expect_figure(r, "pos_long_today", Value(today ? 2 : 0));
    expect_figure(r, "pos_long_his", Value(today ? 0 : 2));
    expect_figure(r, "open_price_long", Value(10.0));
    expect_figure(r, "position_price_long", Value(c.position_price));
    // Leg 2's sold row adds to the long margin, not to the count.
    expect_figure(r, "margin_long", Value(320.0));
    expect_figure(r, "margin", Value(320.0));
    // Half of each row's Margin: 150 + 10.
    expect_figure(r, "exch_margin", Value(160.0));
    expect_figure(r, "margin_short", Value(0.0));
    expect_figure(r, "pos_short", Value(0));
    expect_figure(r, "open_price_short", Value(kNan));
    // Long mark: leg 1's bid less leg 2's ask, 105 - 94.
    expect_figure(r, "position_profit_long", Value((11 - c.position_price) * 2 * 10.0));
    // Open price 10 against mark 11: (11 − 10) × 2 × 10 = 20.
    expect_figure(r, "float_profit_long", Value((11 - 10.0) * 2 * 10.0));
    expect_figure(r, "position_profit_short", Value(kNan));
    // This builder reports the combination's class as FUTURE.
    expect_figure(r, "ins_class", Value("FUTURE"));
    // Leg 1's rates, then leg 2's for their effect, the frozen volumes of the combination last.
    EXPECT_EQ(w.calls, (std::vector<std::string>{"margin m2705", "fees m2705", "margin m2709", "fees m2709",
                                                 "frozen SP m2705&m2709"}));
  }
}

// A short spread is marked at the spread's ask: leg 1's ask less leg 2's bid.
TEST(PositionSums, ShortCombinationMarkedAtTheAsk) {
  Books w;
  // Leg 1 sold and leg 2 bought: a short spread of 3 lots opened before today.
  w.add_lot(lot(kLeg1, "20261211", "1", "7001", 3, 3, 100.0, 101.0, 0.0, "4"));
  w.add_lot(lot(kLeg2, "20261211", "0", "7002", 3, 3, 90.0, 92.0, 0.0, "4"));
  w.add_row(leg_row(kLeg1, "1", "20261211", "7001", 3, 300.0));
  w.add_row(leg_row(kLeg2, "0", "20261211", "7002", 3, 30.0));
  w.quote_legs(105.0, 106.0, 93.0, 94.0);
  const Record r = w.build(kComb);
  expect_figure(r, "pos_short", Value(3));
  expect_figure(r, "pos_short_his", Value(3));
  // The rows' 300 + 30 both go to the short side.
  expect_figure(r, "margin_short", Value(330.0));
  expect_figure(r, "open_price_short", Value(10.0));
  expect_figure(r, "position_price_short", Value(9.0));
  // The mark is 106 − 93 = 13, and short profit is price less mark: (9 − 13) × 3 × 10 = −120 and
  // (10 − 13) × 3 × 10 = −90.
  expect_figure(r, "position_profit_short", Value((9.0 - 13) * 3 * 10.0));
  expect_figure(r, "float_profit_short", Value((10.0 - 13) * 3 * 10.0));
  expect_figure(r, "pos_long", Value(0));
  expect_figure(r, "position_profit_long", Value(kNan));
}

// Prices or profits that cannot be computed are NaN; counts and margins stand.
TEST(PositionSums, CombinationWithoutPrices) {
  struct Case {
    const char* why;
    std::function<void(Books&)> change;
    bool prices;
  };
  // Each case breaks the pricing in one way. The first three keep the lot prices; only the last
  // loses them too.
  const Case cases[] = {
      {"one leg quoted", [](Books& w) { w.quotes.erase(Value(kLeg2)); }, true},
      {"second leg's multiplier 0",
       [](Books& w) { w.instruments.at(Value(kLeg2)).as_map().set(Value("VolumeMultiple"), Value(0)); }, true},
      {"leg 2's ask outside its band",
       [](Books& w) { w.quotes.set(Value(kLeg2), Value(quote(93.0, 93.0, 99.0, 86.0, 98.0))); }, true},
      {"combination id not an instrument", [](Books& w) { w.instruments.erase(Value(kComb)); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Books w;
    w.long_spread("20261211", 100.0, 90.0, 101.0, 92.0);
    w.quote_legs(105.0, 106.0, 93.0, 94.0);
    c.change(w);
    const Record r = w.build(kComb);
    expect_figure(r, "pos_long", Value(2));
    expect_figure(r, "margin_long", Value(320.0));
    // Prices come from the lots and need the combination to be an instrument, but not a quote.
    expect_figure(r, "open_price_long", Value(c.prices ? 10.0 : kNan));
    expect_figure(r, "position_price_long", Value(c.prices ? 9.0 : kNan));
    expect_figure(r, "position_profit_long", Value(kNan));
    expect_figure(r, "float_profit_long", Value(kNan));
  }
}

// Rows whose lots are ordinary ones (type "0") under the same keys give an empty copy.
TEST(PositionSums, LegRowsWithoutCombinationLots) {
  Books w;
  // These lots share the rows' keys but carry TradeType 0 and #, so no combination lot is found.
  w.add_lot(lot(kLeg1, "20261211", "0", "7001", 2, 2, 100.0, 101.0, 50.0, "0"));
  w.add_lot(lot(kLeg2, "20261211", "1", "7002", 2, 2, 90.0, 92.0, 40.0, "#"));
  w.add_row(leg_row(kLeg1, "0", "20261211", "7001", 2, 300.0));
  w.add_row(leg_row(kLeg2, "1", "20261211", "7002", 2, 20.0));
  w.quote_legs(105.0, 106.0, 93.0, 94.0);
  const Record r = w.build(kComb);
  expect_figure(r, "pos_long", Value(0));
  // Not even the rows' margins are added when their lots are missing from the copy.
  expect_figure(r, "margin", Value(0.0));
  expect_figure(r, "open_price_long", Value(kNan));
  expect_figure(r, "position_profit_long", Value(kNan));
}

// A lot that leaves the book between the copies and the sums: NaN terms on that side, no error.
TEST(PositionSums, CombinationLotLeavingAfterTheCopies) {
  Books w;
  w.long_spread("20261211", 100.0, 90.0, 101.0, 92.0);
  w.quote_legs(105.0, 106.0, 93.0, 94.0);
  // The key of leg 2's combination lot, which between removes.
  const Value gone(bk::lot_key(lot(kLeg2, "20261211", "1", "7002", 2, 2, 90.0, 92.0, 0.0, "4")));
  ASSERT_TRUE(w.details.contains(gone));
  w.between = [&gone](Books& b) {
    // Takes the books' lock before erasing, the lock position_by_sums was given over these books.
    std::lock_guard lk(b.lock);
    b.details.erase(gone);
  };
  Record r;
  ASSERT_NO_THROW(r = w.build(kComb));
  // Counts and margins come from the rows and stand.
  expect_figure(r, "pos_long", Value(2));
  expect_figure(r, "margin_long", Value(320.0));
  // With one leg's lot gone, every price and profit on the long side is NaN.
  expect_figure(r, "open_price_long", Value(kNan));
  expect_figure(r, "position_price_long", Value(kNan));
  expect_figure(r, "position_profit_long", Value(kNan));
  expect_figure(r, "float_profit_long", Value(kNan));
  // The short side holds nothing and keeps its starting values.
  expect_figure(r, "pos_short", Value(0));
  expect_figure(r, "margin_short", Value(0.0));
}

// A combination whose first leg is an option takes leg 1's option look-ups, as a plain option:
// 40 keys, priced for the margin look-up at leg 1's LastPrice.
TEST(PositionSums, OptionAndOptionLedCombination) {
  const char* call = "m2705-C-100";
  const std::string comb = std::string("SP ") + call + "&m2709";
  Books w;
  // A call on DCE with strike 100, quoted at LastPrice 6 inside its 0.5 to 10 band.
  w.instruments.set(Value(call), Value(instrument("DCE", 10, Value(1), 100.0)));
  w.quotes.set(Value(call), Value(quote(6.0, 5.5, 6.5, 0.5, 10.0)));
  // The plain call and a combination led by it give the same figures.
  for (const std::string& id : {std::string(call), comb}) {
    SCOPED_TRACE(id);
    w.calls.clear();
    const Record r = w.build(id);
    EXPECT_EQ(r.size(), 40u);
    expect_figure(r, "ins_class", Value("CALL"));
    expect_figure(r, "strike_price", Value(100.0));
    expect_figure(r, "margin_rate_long", Value(0));
    expect_figure(r, "margin_volume_long", Value(0.0));
    expect_figure(r, "StrikeRatioByVolume", Value(1.0));
    // For the call itself, the option look-ups are priced at its LastPrice 6.0; the frozen volumes
    // are asked for the id being built.
    EXPECT_EQ(w.calls, (std::vector<std::string>{std::string("option margin at 6.0 ") + call,
                                                 std::string("option fees ") + call, "frozen " + id}));
  }
}

TEST(PositionSums, FailuresReachTheCaller) {
  Books w;
  // An id absent from the instrument book throws KeyError to the caller.
  EXPECT_THROW(w.build("zz9999"), fg::KeyError);
  // A combination id that does not split fails before any look-up.
  EXPECT_THROW(w.build("SP a&b&c"), std::invalid_argument);
  // Neither failure made a look-up.
  EXPECT_TRUE(w.calls.empty());
}

}  // namespace
