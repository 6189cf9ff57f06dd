// The book queries of the trader's components under the back-test policy, over books seeded as a
// back-test seeds and fills them (backtest_fill_rig.hpp): fees, margins, lookups, order risk,
// instruments and options, spread quotes and combination positions, with the worked figures.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "backtest_fill_rig.hpp"
#include "core/table.hpp"
#include "core/textforms.hpp"

using fg::List;
using fg::Record;
using fg::Value;
using fgtest::FillRig;

namespace {

// An option's record with its own fee rates (a back-test future's are all its per-lot fee).
Record option_record(const std::string& id, const char* exchange, const Record& rates) {
  Record r{{"InstrumentID", id},       {"ExchangeID", exchange},  {"ProductClass", "2"},
           {"OptionsType", "1"},       {"VolumeMultiple", 10},    {"StrikePrice", 2900.0},
           {"FixedMargin", 30.0},      {"MiniMargin", 40.0},      {"Royalty", 0.0},
           {"ExchFixedMargin", 0.0},   {"ExchMiniMargin", 0.0},   {"OpenRatioByMoney", 0.0},
           {"OpenRatioByVolume", 0.0}, {"CloseRatioByMoney", 0.0}, {"CloseRatioByVolume", 0.0},
           {"CloseTodayRatioByMoney", 0.0}, {"CloseTodayRatioByVolume", 0.0}, {"StrikeRatioByMoney", 0.0},
           {"StrikeRatioByVolume", 0.0}};
  r.update(rates);
  return r;
}

void add_record(FillRig& rig, const std::string& id, Record r) {
  std::lock_guard lk(rig.lock);
  rig.instruments.instruments.set(Value(id), Value(std::move(r)));
}

// A trade as the back-test fill books it (its offset also under OffsetFlag, dated by its signal).
void book_trade(FillRig& rig, const std::string& id, const char* exchange, int number, const char* direction,
                const char* flag, Value volume, Value price, const char* date = "20240305",
                const char* time = "09:30:05") {
  Record t = fg::blank_record(fg::RecordKind::Trade);
  const std::string key = std::string(exchange) + "_" + std::to_string(number) + "_" + std::to_string(number);
  t.update(Record{{"InstrumentID", id},       {"Price", price},         {"Volume", volume},
                  {"Direction", direction},   {"TradeID", std::to_string(number)},
                  {"Offset", flag},           {"trade_id", key},        {"OrderSysID", std::to_string(number)},
                  {"ExchangeID", exchange},   {"TradingDay", date},     {"OffsetFlag", flag},
                  {"TradeDate", date},        {"TradeTime", time}});
  std::lock_guard lk(rig.lock);
  rig.trades->store_trade(key, std::move(t));
}

// An order as the back-test fill books it (status "0", wholly traded unless told otherwise).
void book_order(FillRig& rig, const std::string& order_id, const std::string& id, const char* direction,
                const char* flag, Value volume, Value price, Value traded = Value(), const char* status = "0") {
  Record o = fg::blank_order();
  o.update(Record{{"InstrumentID", id},          {"Direction", direction},    {"CombOffsetFlag", flag},
                  {"VolumeTotalOriginal", volume}, {"VolumeTraded", traded.is_none() ? volume : traded},
                  {"VolumeTotal", 0},            {"LimitPrice", price},       {"OrderStatus", status},
                  {"OrderSysID", order_id},      {"order_id", order_id},      {"trades_list", List{}}});
  std::lock_guard lk(rig.lock);
  rig.orders->store_filled_order(order_id, std::move(o));
}

Value table(const std::vector<Record>& rows) {
  return Value(std::make_shared<const fg::Table>(fg::Table::from_records(rows)));
}

// ------------------------------------------------------------------ trade fees and margins

TEST(BackTestQueries, TradeFeesReplayTheRunAndRoundHalfEven) {
  // Options, so each offset has a rate of its own (a back-test future's are one per-lot fee).
  FillRig rig;
  add_record(rig, "o1", option_record("o1", "DCE", Record{{"OpenRatioByVolume", 1}, {"CloseRatioByVolume", 2},
                                                          {"CloseTodayRatioByVolume", 5}}));
  // Buy-open 3, buy-open 2, sell-close 4 (A), sell-close 3 (B); A and B on the next day: the
  // replay runs over the whole run, not one trading day.
  book_trade(rig, "o1", "DCE", 1, "0", "0", 3, 100.0, "20240305", "09:30:00");
  book_trade(rig, "o1", "DCE", 2, "0", "0", 2, 100.0, "20240305", "10:00:00");
  book_trade(rig, "o1", "DCE", 3, "1", "1", 4, 100.0, "20240306", "09:00:00");
  book_trade(rig, "o1", "DCE", 4, "1", "3", 3, 100.0, "20240306", "09:00:00");
  add_record(rig, "s1", option_record("s1", "SHFE", Record{{"CloseTodayRatioByMoney", 0.0002}}));
  book_trade(rig, "s1", "SHFE", 5, "1", "3", 2, 3500.0);
  add_record(rig, "r1", option_record("r1", "DCE", Record{{"OpenRatioByVolume", 0.125}}));
  book_trade(rig, "r1", "DCE", 6, "0", "0", 1, 10.0);
  add_record(rig, "r2", option_record("r2", "DCE", Record{{"OpenRatioByVolume", 2.675}}));
  book_trade(rig, "r2", "DCE", 7, "0", "0", 1, 10.0);

  struct Case {
    const char* instrument;
    const char* trade_id;
    double fee;
  };
  const Case cases[] = {
      {"o1", "", 34.0},  // opens 5, A 4 lots close-today 20, B 1 close-today + 2 close 9
      {"o1", "3", 20.0},
      {"o1", "4", 9.0},
      {"o1", "1", 3.0},
      {"", "3", 0.0},    // a TradeID without an instrument selects nothing
      {"zz", "", 0.0},   // an instrument without trades
      {"s1", "", 14.0},  // SHFE close today: 2 x 3500 x 10 x 0.0002
      {"r1", "", 0.12},  // exactly 0.125: the even hundredth
      {"r2", "", 2.67},  // 2.675 is just below on the double
  };
  for (const Case& c : cases) {
    const Value fee = rig.accounting->get_trade_commission(Value(c.instrument), Value(c.trade_id), Value(true));
    EXPECT_EQ(fg::repr(fee), fg::repr(Value(c.fee))) << c.instrument << " " << c.trade_id;
  }
}

TEST(BackTestQueries, TradeFeesOfFillsReadTheirOffsetAndStamp) {
  // A future's fills: each lot costs its per-lot fee, a close marked close or close today alike.
  for (const char* close : {"Close", "CloseToday"}) {
    FillRig rig;
    rig.add_instrument("m2705", "DCE", 10, 0.1, 3);
    Record open = FillRig::request("m2705", "DCE", "Buy", "Open", 2, 300.0);
    ASSERT_TRUE(rig.insert(open).is_map());
    Record shut = FillRig::request("m2705", "DCE", "Sell", close, 2, 301.0);
    ASSERT_TRUE(rig.insert(shut).is_map()) << close;
    EXPECT_EQ(rig.accounting->get_trade_commission(Value("m2705"), Value(""), Value(true)), Value(12.0)) << close;
    EXPECT_EQ(rig.accounting->get_trade_commission(Value(""), Value(""), Value(true)), Value(12.0)) << close;
  }
}

TEST(BackTestQueries, PositionMarginSumsTheBook) {
  FillRig rig;
  EXPECT_EQ(rig.positions->get_pos_margin(), Value(0.0));
  rig.add_instrument("a", "DCE");
  rig.add_instrument("b", "DCE");
  rig.set_position("a", Record{{"margin", 100.5}});
  rig.set_position("b", Record{{"margin", 200}});
  EXPECT_EQ(rig.positions->get_pos_margin(), Value(300.5));
}

TEST(BackTestQueries, OptionMarginOfASoldLotAndTheLookupTheRecordCannotAnswer) {
  FillRig rig;
  rig.add_instrument("m2705", "DCE");
  for (double mini : {40.0, 60.0, 50.0}) {
    add_record(rig, "c", option_record("c", "DCE", Record{{"MiniMargin", mini}}));
    // Premium 2 x 10 = 20 plus FixedMargin 30, against MiniMargin.
    const Value m = rig.accounting->get_option_magin(Value("c"), Value(2), Value(0), Value("1"), Value(true));
    EXPECT_EQ(m.as_float(), std::max(50.0, mini)) << mini;
  }
  // A future asked as an option: a waiting look-up gets the zero record at once; a non-waiting
  // one gets it too, silently. The record stays as it was.
  const Value waited = rig.accounting->get_option_marginrate(Value("m2705"), Value(300.0), Value(0), Value("1"),
                                                              Value(true));
  EXPECT_EQ(waited.as_map().size(), 11u);
  for (const auto& [k, v] : waited.as_map()) EXPECT_EQ(fg::repr(v), "0") << fg::repr(k);
  const Value plain = rig.accounting->get_option_marginrate(Value("m2705"), Value(300.0), Value(0), Value("1"),
                                                             Value(false));
  EXPECT_EQ(plain, waited);
  EXPECT_TRUE(rig.sent.empty());
  std::lock_guard lk(rig.lock);
  EXPECT_FALSE(rig.instruments.instruments.at(Value("m2705")).as_map().contains(Value("FixedMargin")));
}

// ------------------------------------------------------------------ order and trade lookups

TEST(BackTestQueries, OrderLookupsAnswerTheStoredFill) {
  FillRig rig;
  rig.add_instrument("m2705", "DCE");
  Record open = FillRig::request("m2705", "DCE", "Buy", "Open", 1, 300.0);
  const Value filled = rig.insert(open);
  ASSERT_TRUE(filled.is_map());
  const Value oid = filled.as_map().keys().front();

  // The order's own trade, as it holds it; nothing for an unknown id.
  const Value trades = rig.orders->get_trade_of_order(oid);
  ASSERT_EQ(trades.as_list().size(), 1u);
  EXPECT_EQ(trades.as_list()[0].as_map().at(Value("InstrumentID")), Value("m2705"));
  EXPECT_EQ(rig.orders->get_trade_of_order(Value("nope")), Value(List{}));
  // get_id_order reads only order_id: the record, whatever the other two say, or None.
  EXPECT_TRUE(rig.orders->get_id_order(Value("other"), oid, Value("memo")).is_map());
  EXPECT_TRUE(rig.orders->get_id_order(Value("m2705"), Value("nope"), Value("")).is_none());
  EXPECT_TRUE(rig.orders->get_id_order(Value("m2705"), Value(""), Value("")).is_none());

  struct Case {
    const char* status;
    const char* offset;
    std::size_t found;
  };
  const Case cases[] = {{"", "", 1}, {"Finished", "", 1}, {"Alive", "", 0}, {"finished", "", 0},
                        {"", "Open", 1}, {"", "Close", 0}, {"", "open", 0}};
  for (const Case& c : cases)
    EXPECT_EQ(rig.orders->get_symbol_order(Value("m2705"), Value(c.status), Value(c.offset), Value(""), Value(""))
                  .as_list()
                  .size(),
              c.found)
        << c.status << "/" << c.offset;
  EXPECT_EQ(rig.orders->get_symbol_trade(Value("m2705")).as_list().size(), 1u);
  EXPECT_EQ(rig.orders->get_symbol_trade(Value("m27")).as_list().size(), 0u);
}

TEST(BackTestQueries, OrderRiskCountsOrdersByCodeAndTradesExactly) {
  const Record zero{{"cancel_count", 0}, {"open_volume", 0},     {"order_count", 0}, {"self_trade_count", 0},
                    {"order_exe", 0},    {"otr", 0},             {"repeat", 0}};
  {
    FillRig rig;
    EXPECT_EQ(fg::repr(rig.orders->get_order_risk(Value("zz"))), fg::repr(Value(zero)));
  }
  // The future, one of its options and a combination naming it: three counted orders; only the
  // future's own trade is its.
  FillRig rig;
  rig.add_instrument("m2705", "DCE");
  book_order(rig, "o1", "m2705", "0", "0", 1, 300.0);
  book_order(rig, "o2", "m2705-C-2900", "0", "0", 2, 12.0);
  book_order(rig, "o3", "SP m2705&m2709", "1", "0", 1, 5.0);
  book_order(rig, "o4", "rb2705", "0", "0", 1, 300.0);
  book_trade(rig, "m2705", "DCE", 1, "0", "0", 1, 300.0);
  book_trade(rig, "m2705-C-2900", "DCE", 1, "0", "0", 2, 12.0);  // same TradeID: not its own
  const Record r = rig.orders->get_order_risk(Value("m2705")).as_map();
  EXPECT_EQ(fg::repr(Value(r)),
            "{'cancel_count': 0, 'open_volume': 4, 'order_count': 3, 'self_trade_count': 0, 'order_exe': 3, "
            "'otr': 0.0, 'repeat': 0}");
  // An instrument of the table without orders of its own while others have some.
  rig.add_instrument("y2705", "DCE");
  EXPECT_EQ(fg::repr(rig.orders->get_order_risk(Value("y2705"))), fg::repr(Value(zero)));
}

TEST(BackTestQueries, OrderRiskSelfTradesRepeatsAndTheUnfilledRatio) {
  {
    // CZCE: alternating fills one trade number apart count as self-trades.
    FillRig rig;
    rig.add_instrument("SR705", "CZCE");
    for (const char* d : {"Buy", "Sell", "Buy"}) {
      Record o = FillRig::request("SR705", "CZCE", d, "Open", 1, 300.0);
      ASSERT_TRUE(rig.insert(o).is_map());
    }
    const Record r = rig.orders->get_order_risk(Value("SR705")).as_map();
    EXPECT_EQ(r.at(Value("self_trade_count")), Value(2));
    EXPECT_EQ(r.at(Value("repeat")), Value(1));  // the two equal buy-opens
  }
  {
    FillRig rig;
    rig.add_instrument("m2705", "DCE");
    for (int n = 0; n < 3; ++n) book_order(rig, "b" + std::to_string(n), "m2705", "0", "0", 1, 300.0);
    book_order(rig, "s", "m2705", "1", "0", 1, 300.0);
    EXPECT_EQ(rig.orders->get_order_risk(Value("m2705")).as_map().at(Value("repeat")), Value(2));
  }
  // Counted orders, none filled: by exchange, or 1 for any code holding a capital T.
  struct Case {
    const char* id;
    const char* exchange;  // "" : no instrument record
    const char* otr;
  };
  const Case cases[] = {{"rb2705", "SHFE", "1"}, {"sc2705", "INE", "1"},  {"m2705", "DCE", "3"},
                        {"IF2705", "CFFEX", "3"}, {"T2706", "CFFEX", "1"}, {"SR705", "CZCE", "3"},
                        {"ap2705", "GFEX", "3"},  {"zz705", "", "None"},   {"Tzz", "", "1"}};
  for (const Case& c : cases) {
    FillRig rig;
    if (*c.exchange) rig.add_instrument(c.id, c.exchange);
    book_order(rig, "o", c.id, "0", "0", 1, 300.0, Value(0));
    const Record r = rig.orders->get_order_risk(Value(c.id)).as_map();
    EXPECT_EQ(fg::repr(r.at(Value("otr"))), c.otr) << c.id;
    EXPECT_EQ(r.size(), 7u);
  }
}

// ------------------------------------------------------------------ instruments, options, spreads

TEST(BackTestQueries, InstrumentLookupsOverTheColumnlessFrame) {
  FillRig rig;
  {
    std::lock_guard lk(rig.lock);
    rig.instruments.frame = Value(std::make_shared<const fg::Table>());  // as the trader makes it
  }
  rig.add_instrument("m2705", "DCE");
  const Value rec = rig.positions->get_symbol_info(Value("m2705"), Value(true));
  EXPECT_EQ(rec.as_map().at(Value("ExchangeID")), Value("DCE"));
  EXPECT_THROW(rig.positions->get_symbol_info(Value("zz"), Value(true)), fg::KeyError);
  // The whole-frame case answers the frame; every other search an empty frame, or [].
  const Value none;
  for (const char* exchange : {"", "DCE"}) {
    const Value f = rig.positions->get_symbols_info(Value(""), Value(exchange), Value(""), Value(""), none, none);
    ASSERT_TRUE(f.is_table()) << exchange;
    EXPECT_EQ(f.as_table()->height(), 0u);
  }
  const Value opt = rig.positions->get_symbols_info(Value("m"), Value(""), Value("Option"), Value("PUT"), none, none);
  EXPECT_TRUE(opt.is_table());
  EXPECT_EQ(rig.positions->get_symbol_option(Value("m2705"), Value("CALL")), Value(List{}));
}

TEST(BackTestQueries, OptionLevelsOfAChain) {
  FillRig rig;
  std::vector<Record> rows;
  for (int k = 0; k < 5; ++k) {
    const double strike = 5000.0 + 100 * k;
    rows.push_back(Record{{"InstrumentID", "c" + std::to_string(static_cast<int>(strike))},
                          {"OptionsType", "1"},
                          {"StrikePrice", strike},
                          {"expire_rest_days", 30},
                          {"ExpireDate", "20240621"}});
  }
  const Value chain = table(rows);
  struct Case {
    int level;
    const char* option;
  };
  // The underlying at 5160: 5200 is at the money (40 up against 60 down).
  const Case cases[] = {{0, "c5200"}, {1, "c5100"}, {-2, "c5400"}, {-3, ""}, {3, ""}};
  for (const Case& c : cases) {
    const Value got = rig.positions->get_option(Value(5160.0), Value(c.level), chain);
    ASSERT_TRUE(got.is_map()) << c.level;
    const Record& r = got.as_map();
    EXPECT_EQ(r.keys(), (List{Value("option"), Value("strike_price"), Value("expire_rest_days"), Value("ExpireDate"),
                              Value("spread")}));
    EXPECT_EQ(r.at(Value("option")), Value(c.option)) << c.level;
    EXPECT_EQ(r.at(Value("expire_rest_days")), Value(30));
    if (*c.option) {
      EXPECT_EQ(r.at(Value("spread")), Value(100.0)) << c.level;
      EXPECT_EQ(r.at(Value("strike_price")), Value(std::stod(std::string(c.option).substr(1))));
    } else {
      EXPECT_EQ(r.at(Value("spread")), Value(""));
      EXPECT_EQ(r.at(Value("strike_price")), Value(""));
    }
  }
  // 5150 lies halfway: the lower strike is at the money. Above every strike: no level.
  EXPECT_EQ(rig.positions->get_option(Value(5150.0), Value(0), chain).as_map().at(Value("option")), Value("c5100"));
  EXPECT_TRUE(rig.positions->get_option(Value(5500.0), Value(0), chain).is_none());
}

TEST(BackTestQueries, SpreadQuoteHasNoLimitPrices) {
  FillRig rig;
  auto leg = [](double last, double lower, double upper) {
    Record q = fg::blank_record(fg::RecordKind::Quote);
    q.update(Record{{"LastPrice", last}, {"LowerLimitPrice", lower}, {"UpperLimitPrice", upper},
                    {"AskPrice1", last + 1}, {"BidPrice1", last - 1}, {"AskVolume1", 3}, {"BidVolume1", 7}});
    return Value(std::move(q));
  };
  const Record s = rig.positions->spread_price(leg(520.0, 480.0, 560.0), leg(490.0, 450.0, 530.0)).as_map();
  EXPECT_EQ(s.size(), 21u);
  EXPECT_EQ(s.at(Value("LastPrice")), Value(30.0));
  EXPECT_EQ(s.at(Value("AskPrice1")), Value(32.0));
  EXPECT_EQ(s.at(Value("AskVolume1")), Value(3));
  EXPECT_FALSE(s.contains(Value("LowerLimitPrice")));
  EXPECT_FALSE(s.contains(Value("UpperLimitPrice")));
}

// ------------------------------------------------------------------ positions and account

TEST(BackTestQueries, CombinationAnswersFlatWhileTheDetailBookIsEmpty) {
  FillRig rig;
  rig.add_instrument("m2705", "DCE", 10, 0.1, 3);
  rig.add_instrument("m2709", "DCE", 10, 0.2, 4);
  rig.add_instrument("SP m2705&m2709", "DCE", 10, 0.1, 3, "3");
  // Fills in both legs leave the detail book empty: still flat.
  Record a = FillRig::request("m2705", "DCE", "Buy", "Open", 1, 300.0);
  Record b = FillRig::request("m2709", "DCE", "Sell", "Open", 1, 300.0);
  ASSERT_TRUE(rig.insert(a).is_map());
  ASSERT_TRUE(rig.insert(b).is_map());
  const Record r =
      rig.positions->get_comb_position(Value("SP m2705&m2709"), Value(true), Value(true)).as_map();
  EXPECT_EQ(r.size(), 38u);
  for (const char* k : {"pos_long", "pos_short", "pos_long_today", "long_frozen_today", "short_frozen_his"})
    EXPECT_EQ(fg::repr(r.at(Value(k))), "0") << k;
  for (const char* k : {"open_price_long", "float_profit_short", "strike_price"})
    EXPECT_TRUE(std::isnan(r.at(Value(k)).as_float())) << k;
  EXPECT_EQ(r.at(Value("ins_class")), Value("FUTURE"));
  EXPECT_EQ(r.at(Value("margin_rate_long")), Value(0.1));  // the first leg's
  EXPECT_EQ(r.at(Value("OpenRatioByVolume")), Value(3));
  EXPECT_EQ(r.at(Value("CloseTodayRatioByVolume")), Value(3));
  EXPECT_EQ(fg::repr(r.at(Value("CloseTodayRatioByMoney"))), "0");
  // Not a combination of the table: {}.
  EXPECT_EQ(rig.positions->get_comb_position(Value("m2705"), Value(true), Value(true)), Value(Record{}));
  EXPECT_EQ(rig.positions->get_comb_position(Value(""), Value(true), Value(true)), Value(Record{}));
}

TEST(BackTestQueries, PositionCtpIsTheLocalRecordAndAsksNothing) {
  FillRig rig;
  rig.add_instrument("m2705", "DCE");
  Record open = FillRig::request("m2705", "DCE", "Buy", "Open", 2, 300.0);
  ASSERT_TRUE(rig.insert(open).is_map());
  const Value one = rig.positions->get_position_ctp(Value("m2705"));
  EXPECT_EQ(one.as_map().at(Value("pos_long")), Value(2));
  EXPECT_EQ(fg::repr(one), fg::repr(Value(rig.position("m2705"))));  // NaN prices: compared as text
  EXPECT_TRUE(rig.positions->get_position_ctp(Value("")).as_map().contains(Value("m2705")));
  EXPECT_TRUE(rig.positions->get_position_ctp(Value("zz")).is_none());  // no record can be built
  EXPECT_TRUE(rig.sent.empty());
  // The account is the record the fills keep.
  EXPECT_EQ(fg::repr(rig.accounting->get_account()), fg::repr(Value(rig.account())));
}

}  // namespace
