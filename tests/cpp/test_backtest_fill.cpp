// The back-test order entry over the four components under the back-test policy: the worked
// example of two opens and a close, what leaves after data_lock and in which order, the numbering,
// the refusals (funds, every closable-volume row, requests the fill could not carry out) with the
// books left as they were, and the check price of a leg.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "backtest_fill_rig.hpp"
#include "core/textforms.hpp"

using fg::List;
using fg::Record;
using fg::Value;
using fgtest::FillRig;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Texts are compared from their " -" on: the stamp before it is the policy clock's.
std::string body(const Value& text) {
  const std::string& s = text.as_str();
  const auto at = s.find(" -");
  return at == std::string::npos ? s : s.substr(at);
}

std::string req(const Record& i) { return fg::repr(Value(i)); }

double num(const Record& r, const char* key) { return r.at(Value(key)).as_float(); }

// The quote engine's revaluation as the worked example has it: both long profits of the record
// and the account's profit totals at `profit`.
void revalue(FillRig& r, const std::string& id, double profit) {
  r.set_position(id, Record{{"position_profit_long", profit}, {"float_profit_long", profit}});
  std::lock_guard lk(r.lock);
  r.accounting->set_account_figures(Record{{"PositionProfit", profit}, {"float_profit", profit}});
}

// Every instrument's position record, as the back-test trader's construction stores them.
void seed_positions(FillRig& r) {
  std::lock_guard lk(r.lock);
  for (const auto& [id, record] : r.instruments.instruments.entries()) r.positions->get_position(id, Value(true), Value());
}

// The whole position book as text: records, lots, position summaries and combination legs (a
// flat side's prices are NaN, which compares unequal to itself).
std::string position_books(FillRig& r) {
  std::lock_guard lk(r.lock);
  const fg::PositionBooks& b = r.positions->books();
  return req(b.positions) + "\n" + req(b.details) + "\n" + req(b.summaries) + "\n" + req(b.combine_details);
}

}  // namespace

// VolumeMultiple 10, margin ratio 0.1, 3 per lot; PreBalance 20000, nothing else held.
TEST(BacktestFill, WorkedExampleOfTwoOpensAndAClose) {
  struct Step {
    const char* direction;
    const char* offset;
    int volume;
    double price;
    bool revalue_first;  // the quote engine set both long profits and the account's to 120
    double open_price, margin_long, margin, commission, balance, available, position_profit, close_profit;
    int pos_long, pos_long_today;
    Value win, profit;
    double point_balance, point_risk;
  };
  const Step steps[] = {
      {"Buy", "Open", 2, 300.0, false, 300, 600, 600, 6, 19994, 19394, 0, 0, 2, 2, Value(), 0.0, 19994, 0.03},
      {"Buy", "Open", 1, 303.0, false, 301, 903, 903, 9, 19991, 19088, 0, 0, 3, 3, Value(), 0.0, 19991, 0.0452},
      // One third of the side is closed: 40 of each profit and 301 of margin leave; 4 a unit gained.
      {"Sell", "Close", 1, 305.0, true, 301, 602, 602, 12, 20108, 19426, 80, 40, 2, 3, Value(1), 40.0, 20108, 0.0299},
  };
  FillRig r;
  r.check_lock = true;
  r.add_instrument("m2405", "DCE");
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.direction) + " " + s.offset + " " + std::to_string(s.volume));
    if (s.revalue_first) revalue(r, "m2405", 120.0);
    Record i = FillRig::request("m2405", "DCE", s.direction, s.offset, s.volume, s.price);
    const Value result = r.insert(i);
    ASSERT_TRUE(result.is_map()) << result.as_str();
    EXPECT_EQ(i.at(Value("wait_return")), Value(true));
    const Record p = r.position("m2405");
    EXPECT_DOUBLE_EQ(num(p, "open_price_long"), s.open_price);
    EXPECT_DOUBLE_EQ(num(p, "margin_long"), s.margin_long);
    EXPECT_DOUBLE_EQ(num(p, "margin"), s.margin);
    EXPECT_EQ(p.at(Value("pos_long")), Value(s.pos_long));
    EXPECT_EQ(p.at(Value("pos_long_today")), Value(s.pos_long_today));
    EXPECT_DOUBLE_EQ(num(p, "margin_rate_long"), 0.1);
    const Record a = r.account();
    EXPECT_DOUBLE_EQ(num(a, "CurrMargin"), s.margin);
    EXPECT_DOUBLE_EQ(num(a, "Commission"), s.commission);
    EXPECT_DOUBLE_EQ(num(a, "Balance"), s.balance);
    EXPECT_DOUBLE_EQ(num(a, "Available"), s.available);
    EXPECT_DOUBLE_EQ(num(a, "PositionProfit"), s.position_profit);
    EXPECT_DOUBLE_EQ(num(a, "CloseProfit"), s.close_profit);
    EXPECT_DOUBLE_EQ(num(a, "risk_ratio"), s.margin / s.balance);
    const Record order = result.as_map().entries().front().second.as_map();
    EXPECT_EQ(order.at(Value("win")), s.win);
    EXPECT_EQ(order.at(Value("profit")), s.profit);
    ASSERT_FALSE(r.points.empty());
    const Record& point = r.points.back();
    EXPECT_EQ(point.at(Value("current_balance")).as_float(), s.point_balance);
    EXPECT_EQ(point.at(Value("pre_balance")).as_float(), 20000.0);
    EXPECT_EQ(point.at(Value("current_risk_ratio")).as_float(), s.point_risk);
  }
  // The close left both profits of the side at two thirds.
  const Record p = r.position("m2405");
  EXPECT_DOUBLE_EQ(num(p, "position_profit_long"), 80.0);
  EXPECT_DOUBLE_EQ(num(p, "float_profit_long"), 80.0);
  EXPECT_DOUBLE_EQ(num(r.account(), "float_profit"), 80.0);
  EXPECT_EQ(r.results.size(), 3u);
  EXPECT_TRUE(r.lock_free_outside);
  EXPECT_TRUE(r.sent.empty());  // no query, no wait under the back-test policy
}

TEST(BacktestFill, ClosingPartOfASideReleasesItsShare) {
  struct Row {
    int volume;
    double released_profit, released_margin, realised;
  };
  for (const Row& row : {Row{1, 40, 301, 40}, Row{2, 80, 602, 80}, Row{3, 120, 903, 120}}) {
    SCOPED_TRACE(row.volume);
    FillRig r;
    r.add_instrument("m2405", "DCE");
    for (auto [v, price] : {std::pair{2, 300.0}, std::pair{1, 303.0}}) {
      Record i = FillRig::request("m2405", "DCE", "Buy", "Open", v, price);
      ASSERT_TRUE(r.insert(i).is_map());
    }
    revalue(r, "m2405", 120.0);
    Record i = FillRig::request("m2405", "DCE", "Sell", "Close", row.volume, 305.0);
    ASSERT_TRUE(r.insert(i).is_map());
    const Record p = r.position("m2405");
    const Record a = r.account();
    EXPECT_EQ(p.at(Value("pos_long")), Value(3 - row.volume));
    EXPECT_EQ(p.at(Value("pos_long_today")), Value(3));  // a close never lowers today's volume
    EXPECT_DOUBLE_EQ(num(a, "CloseProfit"), row.realised);
    if (row.volume < 3) {
      EXPECT_DOUBLE_EQ(num(p, "position_profit_long"), 120 - row.released_profit);
      EXPECT_DOUBLE_EQ(num(p, "float_profit_long"), 120 - row.released_profit);
      EXPECT_DOUBLE_EQ(num(p, "margin_long"), 903 - row.released_margin);
      EXPECT_DOUBLE_EQ(num(p, "open_price_long"), 301.0);
    } else {
      // The side is flat: its open price, margin and profits start afresh; its position price stays.
      for (const char* key : {"open_price_long", "margin_long", "position_profit_long", "float_profit_long", "margin"})
        EXPECT_EQ(p.at(Value(key)), Value(0.0)) << key;
      EXPECT_DOUBLE_EQ(num(p, "position_price_long"), 301.0);
    }
    EXPECT_DOUBLE_EQ(num(a, "PositionProfit"), 120 - row.released_profit);
    EXPECT_DOUBLE_EQ(num(a, "float_profit"), 120 - row.released_profit);
  }
}

// An open option lot holds, until it is closed, what a broker would hold back for it: a bought
// lot its premium, a sold lot its margin less the premium received (a broker credits the premium
// and holds the margin; Balance here is never credited with it, so the whole margin would hold
// the premium twice). A close releases the closed side's share, as a future's margin does.
// A call at 20, multiplier 10, 1.5 a lot, PreBalance 100000; no revaluation between the steps
// (PositionProfit stays 0), so Balance = 100000 + CloseProfit - Commission and Available =
// Balance - CurrMargin: after a sale, the broker's Available, 100000 + premiums received -
// premiums paid - fees - margins (the whole margin of each sold lot, the premium of each bought).
TEST(BacktestFill, AnOpenOptionLotHoldsWhatTheFundsCheckCharged) {
  struct Step {
    const char* direction;
    const char* offset;
    int volume;
    double price;
    double margin_long, margin_short, commission, balance, available;
  };
  struct Case {
    const char* name;
    double fixed_margin, mini_margin;
    std::vector<Step> steps;
    double fee = 1.5;
  };
  const Case cases[] = {
      // A sold lot's margin: the greater of 200 + 3000 and 2000, 3200; it holds 3200 - 200 = 3000.
      // Sold 2: 6000 held, 3 of fees; the broker: 100000 + 400 - 3 - 6400 = 93997.
      {"sold, released by half",
       3000.0,
       2000.0,
       {{"Sell", "Open", 2, 20.0, 0, 6000, 3, 99997, 93997},
        // Bought back 1 at 18: half of what the side holds leaves, (20 - 18) x 10 = 20 realised.
        // The broker: 100000 + 400 - 180 - 4.5 - 3200 = 97015.5.
        {"Buy", "Close", 1, 18.0, 0, 3000, 4.5, 100015.5, 97015.5},
        {"Buy", "Close", 1, 18.0, 0, 0, 6, 100034, 100034}}},
      // MiniMargin above premium + FixedMargin: 3500 a lot, 3300 held. The broker: 100000 + 400 -
      // 3 - 7000 = 93397.
      {"sold at MiniMargin", 3000.0, 3500.0, {{"Sell", "Open", 2, 20.0, 0, 6600, 3, 99997, 93397}}},
      // The sample's call m2705-C-2900 (FixedMargin 2655, MiniMargin 1327.5, 1.0 a lot), 3 sold at
      // 86.0: a lot's margin is 860 + 2655 = 3515, 10545 for 3; 2580 of premium received. 7965
      // held, so Available falls by 7965 + 3 = 7968, as the broker's: 10545 - 2580 + 3.
      {"the sample's call, 3 sold at 86.0",
       2655.0,
       1327.5,
       {{"Sell", "Open", 3, 86.0, 0, 7965, 3, 99997, 92032},
        {"Buy", "Close", 3, 86.0, 0, 0, 6, 99994, 99994}},
       1.0},
      // A bought lot: its premium, 20 x 10 = 200, leaves Available with the fee; Balance loses
      // only the fee.
      {"bought, released by half",
       3000.0,
       2000.0,
       {{"Buy", "Open", 2, 20.0, 400, 0, 3, 99997, 99597},
        // Sold 1 at 25: half the premium leaves, (25 - 20) x 10 = 50 realised.
        {"Sell", "Close", 1, 25.0, 200, 0, 4.5, 100045.5, 99845.5},
        // A second buy adds its own premium, 22 x 10 x 2.
        {"Buy", "Open", 2, 22.0, 640, 0, 7.5, 100042.5, 99402.5}}},
      // Both sides on one record: a close releases a share of its own side, never of the
      // record's whole margin.
      {"bought and sold on one record",
       3000.0,
       2000.0,
       {{"Buy", "Open", 1, 20.0, 200, 0, 1.5, 99998.5, 99798.5},
        {"Sell", "Open", 1, 20.0, 200, 3000, 3, 99997, 96797},
        {"Sell", "Open", 1, 20.0, 200, 6000, 4.5, 99995.5, 93795.5},
        // Half the sold side, 3000, leaves (half of the record's 6200 would be 3100); 20 realised.
        {"Buy", "Close", 1, 18.0, 200, 3000, 6, 100014, 96814},
        // The whole bought side, 200, leaves (the whole record would leave nothing); 50 realised.
        {"Sell", "Close", 1, 25.0, 0, 3000, 7.5, 100062.5, 97062.5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FillRig r(100000.0);
    r.add_option("m2405-C-3000", c.fixed_margin, c.mini_margin, 20.0, c.fee);
    for (const Step& s : c.steps) {
      SCOPED_TRACE(std::string(s.direction) + " " + s.offset + " " + std::to_string(s.volume));
      Record i = FillRig::request("m2405-C-3000", "DCE", s.direction, s.offset, s.volume, s.price);
      const Value result = r.insert(i);
      ASSERT_TRUE(result.is_map()) << result.as_str();
      const Record p = r.position("m2405-C-3000");
      EXPECT_DOUBLE_EQ(num(p, "margin_long"), s.margin_long);
      EXPECT_DOUBLE_EQ(num(p, "margin_short"), s.margin_short);
      EXPECT_DOUBLE_EQ(num(p, "margin"), s.margin_long + s.margin_short);
      const Record a = r.account();
      EXPECT_DOUBLE_EQ(num(a, "CurrMargin"), s.margin_long + s.margin_short);
      EXPECT_DOUBLE_EQ(num(a, "Commission"), s.commission);
      EXPECT_DOUBLE_EQ(num(a, "Balance"), s.balance);
      EXPECT_DOUBLE_EQ(num(a, "Available"), s.available);
      // The record keeps the instrument's money ratio, 0 for an option.
      EXPECT_EQ(num(p, s.margin_short > 0 ? "margin_rate_short" : "margin_rate_long"), 0.0);
    }
  }
}

// As many option lots fill as the money allows: what a filled lot holds counts in the next funds
// check. A sold lot is charged 3201.5 with its fee (its whole margin, 3200) and, once filled,
// holds 3000 (its margin less the 200 of premium received) and 1.5 of fee: 3 fill on 10000, the
// fourth finds 10000 - 3 x 3001.5 = 995.5 available.
TEST(BacktestFillRefusals, OptionLotsFillAsFarAsTheMoneyGoes) {
  struct Row {
    const char* direction;
    int filled;
    const char* refusal;
  };
  // A bought lot: 201.5 with its fee; 49 fill on 10000 (9873.5), the 50th finds 126.5.
  for (const Row& row : {Row{"Sell", 3, " -报单:可用资金不足,可用资金:995.5,下单保证金/权利金3201.5"},
                         Row{"Buy", 49, " -报单:可用资金不足,可用资金:126.5,下单保证金/权利金201.5"}}) {
    SCOPED_TRACE(row.direction);
    FillRig r(10000.0);
    r.add_option("m2405-C-3000");
    int filled = 0;
    Value last;
    for (int n = 0; n < 60; ++n) {
      Record i = FillRig::request("m2405-C-3000", "DCE", row.direction, "Open", 1, 20.0);
      last = r.insert(i);
      if (!last.is_map()) break;
      ++filled;
    }
    EXPECT_EQ(filled, row.filled);
    ASSERT_TRUE(last.is_str());
    EXPECT_EQ(body(last).substr(0, std::string(row.refusal).size()), row.refusal);
    EXPECT_GE(num(r.account(), "Available"), 0.0);
  }
}

TEST(BacktestFill, TheFourthOrderOnShfeAndWhatLeavesAfterTheLock) {
  FillRig r;
  r.check_lock = true;
  r.add_instrument("m2405", "DCE");
  r.add_instrument("rb2405", "SHFE");
  for (auto [dir, off] : {std::pair{"Buy", "Open"}, std::pair{"Buy", "Open"}, std::pair{"Sell", "Close"}}) {
    Record i = FillRig::request("m2405", "DCE", dir, off, 1, 300.0);
    ASSERT_TRUE(r.insert(i).is_map());
  }
  r.events.clear();
  r.notices.clear();
  Record i = FillRig::request("rb2405", "SHFE", "Sell", "Open", 1, 300.0);
  const Value result = r.insert(i);
  ASSERT_TRUE(result.is_map());
  const auto& [oid, order] = result.as_map().entries().front();
  EXPECT_EQ(oid, Value("0_0_4"));  // the blank order's FrontID and SessionID, then _OrderRef
  EXPECT_EQ(order.as_map().at(Value("order_id")), oid);
  EXPECT_EQ(order.as_map().at(Value("OrderSysID")), Value("4_4"));
  EXPECT_EQ(order.as_map().at(Value("OrderRef")), Value("4"));
  EXPECT_EQ(order.as_map().at(Value("OrderStatus")), Value("0"));
  EXPECT_EQ(order.as_map().at(Value("Direction")), Value("1"));
  EXPECT_EQ(order.as_map().at(Value("CombOffsetFlag")), Value("0"));
  const Record& trade = order.as_map().at(Value("trades_list")).as_list().at(0).as_map();
  EXPECT_EQ(trade.at(Value("trade_id")), Value("SHFE_4_4_4"));
  EXPECT_EQ(trade.at(Value("TradeID")), Value("4"));
  EXPECT_EQ(trade.at(Value("Offset")), Value("0"));
  EXPECT_EQ(trade.at(Value("OffsetFlag")), Value("0"));
  EXPECT_EQ(trade.at(Value("TradeDate")), Value("20240305"));
  EXPECT_EQ(trade.at(Value("TradeTime")), Value("09:30:05"));
  EXPECT_EQ(trade.at(Value("TradingDay")), Value("20240305"));
  {
    // A blank record of its kind with the fill's entries: the blank's keys in their order, then
    // the keys the fill adds.
    auto keys = [](const Record& r) {
      std::vector<std::string> out;
      for (const auto& [k, v] : r.entries()) out.push_back(k.as_str());
      return out;
    };
    std::vector<std::string> order_keys = keys(fg::blank_record(fg::RecordKind::Order));
    order_keys.insert(order_keys.end(), {"trade_price", "trades_list", "win", "profit"});
    EXPECT_EQ(keys(order.as_map()), order_keys);
    std::vector<std::string> trade_keys = keys(fg::blank_record(fg::RecordKind::Trade));
    trade_keys.insert(trade_keys.end(), {"Offset", "trade_id"});
    EXPECT_EQ(keys(trade), trade_keys);
  }
  {
    // The result is the order the book holds, and the trade the trade book holds.
    std::lock_guard lk(r.lock);
    EXPECT_EQ(fg::repr(r.orders->books().orders.at(oid)), fg::repr(order));
    EXPECT_EQ(fg::repr(r.trades->books().trades.at(Value("SHFE_4_4_4"))), fg::repr(Value(trade)));
  }
  // Notices, then the snapshot tokens, then the equity point: all after data_lock is released.
  EXPECT_EQ(r.events, (std::vector<std::string>{"pos", "account", "order", "trade", "token:trade", "token:order",
                                                "draw"}));
  EXPECT_TRUE(r.lock_free_outside);
  EXPECT_TRUE(r.notices[0].as_map().at(Value("pos")).as_map().contains(Value("rb2405")));
  EXPECT_EQ(r.notices[2].as_map().at(Value("order")).as_map().at(oid).as_map().at(Value("OrderSysID")),
            Value("4_4"));
  EXPECT_EQ(r.notices[3].as_map().at(Value("return")), Value(true));
  // The row: the account after the fill, the order's entries, the request's own texts.
  const Record row = r.results.rows().back().as_map();
  EXPECT_EQ(row.at(Value("Direction")), Value("Sell"));
  EXPECT_EQ(row.at(Value("CombOffsetFlag")), Value("Open"));
  EXPECT_EQ(row.at(Value("ctp_datetime")), Value(fg::DateTime{1709631005000000}));
  EXPECT_EQ(row.at(Value("win")), Value());
  EXPECT_EQ(row.at(Value("Balance")), r.account().at(Value("Balance")));
  // No drawing: no point, the row all the same.
  r.draw = false;
  r.events.clear();
  Record again = FillRig::request("rb2405", "SHFE", "Sell", "Open", 1, 300.0);
  ASSERT_TRUE(r.insert(again).is_map());
  EXPECT_EQ(r.events.back(), "token:order");
  EXPECT_EQ(r.results.size(), 5u);
}

TEST(BacktestFill, CloseOutcomes) {
  struct Row {
    const char* why;
    const char* open_direction;
    double open_price, close_price;
    const char* close_offset;
    Value win;
    double profit;
  };
  const Row rows[] = {
      {"a gain on the long side", "Buy", 300, 305, "Close", Value(1), 50},
      {"a close at the open price counts as a loss", "Buy", 300, 300, "Close", Value(-1), 0},
      {"the short side gains as the price falls", "Sell", 300, 290, "Close", Value(1), 100},
      {"close-today books as a close", "Sell", 300, 290, "CloseToday", Value(1), 100},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    FillRig r;
    r.add_instrument("m2405", "DCE");
    Record open = FillRig::request("m2405", "DCE", row.open_direction, "Open", 1, row.open_price);
    ASSERT_TRUE(r.insert(open).is_map());
    const char* back = std::string(row.open_direction) == "Buy" ? "Sell" : "Buy";
    Record close = FillRig::request("m2405", "DCE", back, row.close_offset, 1, row.close_price);
    const Value result = r.insert(close);
    ASSERT_TRUE(result.is_map()) << result.as_str();
    const Record& order = result.as_map().entries().front().second.as_map();
    EXPECT_EQ(order.at(Value("win")), row.win);
    EXPECT_DOUBLE_EQ(order.at(Value("profit")).as_float(), row.profit);
    EXPECT_DOUBLE_EQ(num(r.account(), "CloseProfit"), row.profit);
    EXPECT_DOUBLE_EQ(num(r.account(), "Commission"), 6.0);  // the open fee rule for every offset
    EXPECT_EQ(r.position("m2405").at(Value("margin")), Value(0.0));
  }
}

TEST(BacktestFill, RiskRatioOfAZeroBalanceIsZero) {
  FillRig r(6.0);  // the fee of two lots takes the whole balance
  r.add_instrument("m2405", "DCE", 10, 0.0, 3);
  Record i = FillRig::request("m2405", "DCE", "Buy", "Open", 2, 300.0);
  ASSERT_TRUE(r.insert(i).is_map());
  EXPECT_EQ(r.account().at(Value("Balance")), Value(0.0));
  EXPECT_EQ(r.account().at(Value("risk_ratio")), Value(0.0));
}

// ------------------------------------------------------------------ refusals

TEST(BacktestFillRefusals, FundsAtEqualityPassAndOneLotMoreIsRefused) {
  // Two lots at 9997 need 2 * (3 + 9997) = 20000, the whole balance.
  FillRig r;
  r.add_instrument("m2405", "DCE");
  Record over = FillRig::request("m2405", "DCE", "Buy", "Open", 3, 9997.0);
  const Value refused = r.insert(over);
  ASSERT_TRUE(refused.is_str());
  EXPECT_EQ(body(refused), " -报单:可用资金不足,可用资金:20000.0,下单保证金/权利金30000.0,下单参数:" + req(over) + "\n");
  EXPECT_EQ(r.order_count(), 0u);
  EXPECT_EQ(r.order_ref, 1);  // a refused order draws its numbers all the same
  Record fits = FillRig::request("m2405", "DCE", "Buy", "Open", 2, 9997.0);
  const Value admitted = r.insert(fits);
  ASSERT_TRUE(admitted.is_map()) << admitted.as_str();
  EXPECT_EQ(admitted.as_map().entries().front().first, Value("0_0_2"));
}

TEST(BacktestFillRefusals, ATwoLegCombinationRefusedOnItsSecondLegShowsBothLegs) {
  FillRig r;
  r.add_instrument("m2405", "DCE", 10, 0.1, 3, "1", "", 9000.0);
  r.add_instrument("m2409", "DCE", 10, 0.1, 3, "1", "", 11000.0);
  r.add_instrument("SP m2405&m2409", "DCE", 10, 0.1, 3, "3", "", -2000.0);
  for (const char* leg : {"m2405", "m2409"}) r.replay_quote(leg);
  // Each leg is valued at its own replayed price, never at the spread's: 3 + 0.1 x 9000 x 10 =
  // 9003 for m2405 fits, with 3 + 11000 for m2409 the sum 20006 does not.
  Record i = FillRig::request("SP m2405&m2409", "DCE", "Buy", "Open", 1, -2000.0);
  const Value refused = r.insert(i);
  ASSERT_TRUE(refused.is_str());
  EXPECT_EQ(body(refused), " -报单:可用资金不足,可用资金:20000.0,下单保证金/权利金20006.0,下单参数:" + req(i) + "\n");
}

TEST(BacktestFillRefusals, AnOptionBuyerPaysThePremiumAndASellerTheMarginOfASoldLot) {
  // A call at 20, multiplier 10, 1.5 a lot: premium 200; a sold lot's margin is the greater of
  // MiniMargin (2000) and premium + FixedMargin (3200). A balance of 100 refuses both.
  struct Row {
    const char* direction;
    const char* required;
  };
  for (const Row& row : {Row{"Buy", "201.5"}, Row{"Sell", "3201.5"}}) {
    SCOPED_TRACE(row.direction);
    FillRig r(100.0);
    r.add_option("m2405-C-3000");
    Record i = FillRig::request("m2405-C-3000", "DCE", row.direction, "Open", 1, 20.0);
    const Value refused = r.insert(i);
    ASSERT_TRUE(refused.is_str());
    EXPECT_EQ(body(refused), std::string(" -报单:可用资金不足,可用资金:100.0,下单保证金/权利金") + row.required +
                                 ",下单参数:" + req(i) + "\n");
  }
}

TEST(BacktestFillRefusals, ClosableVolumeTable) {
  // Both sides: 5 short (2 today, 3 history) and 6 long (4 today, 2 history); no frozen lots.
  const Record held{{"pos_short", 5}, {"pos_short_today", 2}, {"pos_short_his", 3},
                    {"pos_long", 6},  {"pos_long_today", 4},  {"pos_long_his", 2}};
  struct Row {
    const char* exchange;
    const char* direction;
    const char* offset;
    Record position;
    int closable;
    const char* fragment;
  };
  const Row rows[] = {
      {"SHFE", "Buy", "CloseToday", held, 2, ":空头平今仓数量超过可用今持仓量,可用:"},
      {"SHFE", "Buy", "Close", held, 3, ":空头平昨仓数量超过可用昨持仓量,可用:"},
      {"INE", "Sell", "CloseToday", held, 4, ":多头平今仓数量超过可用今持仓量,可用:"},
      {"SHFE", "Sell", "Close", held, 2, ":多头平昨仓数量超过可用昨持仓量,可用:"},
      {"DCE", "Buy", "Close", held, 5, ":空头平仓数量超过可用持仓量,可用:"},
      {"DCE", "Buy", "CloseToday", held, 5, ":空头平仓数量超过可用持仓量,可用:"},
      {"CZCE", "Sell", "Close", held, 6, ":多头平仓数量超过可用持仓量,可用:"},
      {"GFEX", "Sell", "CloseToday", held, 6, ":多头平仓数量超过可用持仓量,可用:"},
      // Today's volume outlived the closes: never more than the side holds.
      {"SHFE", "Sell", "CloseToday", Record{{"pos_long", 1}, {"pos_long_today", 3}}, 1,
       ":多头平今仓数量超过可用今持仓量,可用:"},
      // A flat side closes nothing (a close of no lots is refused as a volume below 1).
      {"DCE", "Buy", "Close", Record{{"pos_short", 0}}, 0, ":空头平仓数量超过可用持仓量,可用:"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.exchange) + " " + row.direction + " " + row.offset);
    FillRig r;
    r.add_instrument("x1", row.exchange);
    Record figures{{"open_price_long", 300.0},      {"open_price_short", 300.0},  {"position_profit_long", 0.0},
                   {"position_profit_short", 0.0}, {"float_profit_long", 0.0},   {"float_profit_short", 0.0}};
    figures.update(row.position);
    r.set_position("x1", figures);
    const std::string position_before = req(r.position("x1"));
    const std::string account_before = req(r.account());
    Record over = FillRig::request("x1", row.exchange, row.direction, row.offset, row.closable + 1, 300.0);
    const Value refused = r.insert(over);
    ASSERT_TRUE(refused.is_str());
    EXPECT_EQ(body(refused), std::string(" -报单") + row.fragment + std::to_string(row.closable) + ",报单参数:" +
                                 req(over) + "\n");
    EXPECT_EQ(req(r.position("x1")), position_before);
    EXPECT_EQ(req(r.account()), account_before);
    EXPECT_EQ(r.order_count() + r.trade_count() + r.results.size(), 0u);
    if (row.closable == 0) continue;
    Record fits = FillRig::request("x1", row.exchange, row.direction, row.offset, row.closable, 300.0);
    const Value admitted = r.insert(fits);
    ASSERT_TRUE(admitted.is_map()) << admitted.as_str();
    EXPECT_FALSE(std::isnan(num(r.account(), "Balance")));
  }
}

TEST(BacktestFillRefusals, ACombinationClosesOnlyWhatItsOwnRecordHolds) {
  // Both legs hold a lot each, opened on their own; the combination holds nothing to close.
  FillRig r;
  r.add_instrument("m2405", "DCE");
  r.add_instrument("m2409", "DCE");
  r.add_instrument("SP m2405&m2409", "DCE", 10, 0.1, 3, "3");
  for (const char* leg : {"m2405", "m2409"}) {
    Record open = FillRig::request(leg, "DCE", "Buy", "Open", 1, 300.0);
    ASSERT_TRUE(r.insert(open).is_map());
  }
  Record close = FillRig::request("SP m2405&m2409", "DCE", "Sell", "Close", 1, 5.0);
  const Value refused = r.insert(close);
  ASSERT_TRUE(refused.is_str());
  EXPECT_EQ(body(refused), " -报单:多头平仓数量超过可用持仓量,可用:0,报单参数:" + req(close) + "\n");
  EXPECT_EQ(r.order_count(), 2u);
}

// A back-test books a spread on its own record alone: its close takes none of its legs' lots, so
// their single lots, on either side or none, neither allow nor bar it; only the spread's own lots
// do. Opened and closed at the same spread, the money comes back to the start less the fees of
// both legs at the open and at the close, 3 a lot each (the legs' rate by volume; the data set
// charges nothing by money).
TEST(BacktestFill, ASpreadBoughtOrSoldIsClosedOnItsOwnLots) {
  const char* kSp = "SP m2405&m2409";
  const struct {
    const char* why;
    const char* open;     // the spread's side opened, nullptr: none
    const char* close;    // the closing direction
    const char* offset;
    int volume;
    const char* single1;  // m2405 single lot bought (Buy) or sold (Sell) beforehand, nullptr: none
    const char* single2;  // m2409 likewise
    const char* refusal;  // nullptr: filled
  } rows[] = {
      {"bought, sold back, no single lots", "Buy", "Sell", "Close", 1, nullptr, nullptr, nullptr},
      {"bought, sold back today", "Buy", "Sell", "CloseToday", 1, nullptr, nullptr, nullptr},
      {"sold, bought back", "Sell", "Buy", "Close", 1, nullptr, nullptr, nullptr},
      {"sold, bought back today", "Sell", "Buy", "CloseToday", 1, nullptr, nullptr, nullptr},
      {"single lots on the legs' own sides", "Buy", "Sell", "Close", 1, "Buy", "Sell", nullptr},
      {"single lots on the other sides", "Buy", "Sell", "Close", 1, "Sell", "Buy", nullptr},
      {"more than the spread holds", "Buy", "Sell", "Close", 2, "Buy", "Sell", ":多头平仓数量超过可用持仓量,可用:1"},
      {"the wrong side of the spread", "Buy", "Buy", "Close", 1, "Sell", "Buy", ":空头平仓数量超过可用持仓量,可用:0"},
      {"no spread, single lots on both legs", nullptr, "Sell", "CloseToday", 1, "Buy", "Sell",
       ":多头平仓数量超过可用持仓量,可用:0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    FillRig r;
    r.add_instrument("m2405", "DCE");
    r.add_instrument("m2409", "DCE");
    r.add_instrument(kSp, "DCE", 10, 0.1, 3, "3");
    for (const char* leg : {"m2405", "m2409"}) r.replay_quote(leg);
    for (auto [leg, side] : {std::pair{"m2405", row.single1}, std::pair{"m2409", row.single2}}) {
      if (!side) continue;
      Record single = FillRig::request(leg, "DCE", side, "Open", 1, 300.0);
      ASSERT_TRUE(r.insert(single).is_map());
    }
    // The legs' records as they stand (none before a leg was ever looked at).
    auto legs = [&] {
      std::lock_guard lk(r.lock);
      std::string out;
      for (const char* leg : {"m2405", "m2409"})
        if (const Value* p = r.positions->books().positions.find(Value(leg))) out += fg::repr(*p);
      return out;
    };
    const std::string legs_before = legs();
    const Record start = r.account();
    if (row.open) {
      Record open = FillRig::request(kSp, "DCE", row.open, "Open", 1, 5.0);
      ASSERT_TRUE(r.insert(open).is_map());
    }
    Record close = FillRig::request(kSp, "DCE", row.close, row.offset, row.volume, 5.0);
    const Value got = r.insert(close);
    if (row.refusal) {
      ASSERT_TRUE(got.is_str());
      EXPECT_EQ(body(got), std::string(" -报单") + row.refusal + ",报单参数:" + req(close) + "\n");
      continue;
    }
    ASSERT_TRUE(got.is_map()) << got.as_str();
    const Record sp = r.position(kSp);
    EXPECT_EQ(sp.at(Value("pos_long")), Value(0));
    EXPECT_EQ(sp.at(Value("pos_short")), Value(0));
    if (row.single1) EXPECT_EQ(legs(), legs_before);  // the legs' single lots untouched
    const Record a = r.account();
    EXPECT_DOUBLE_EQ(num(a, "Balance"), num(start, "Balance") - 12.0);
    EXPECT_DOUBLE_EQ(num(a, "Available"), num(start, "Available") - 12.0);
    EXPECT_DOUBLE_EQ(num(a, "CurrMargin"), num(start, "CurrMargin"));
    EXPECT_DOUBLE_EQ(num(a, "PositionProfit"), 0.0);
    EXPECT_DOUBLE_EQ(num(a, "CloseProfit"), 0.0);
  }
}

TEST(BacktestFillRefusals, RequestsTheFillCannotCarryOutChangeNothing) {
  using Mutate = std::function<void(Record&)>;
  auto drop = [](const char* key) { return Mutate([key](Record& i) { i.erase(Value(key)); }); };
  auto put = [](const char* key, Value v) { return Mutate([key, v](Record& i) { i.set(Value(key), v); }); };
  auto signal_drop = [](const char* key) {
    return Mutate([key](Record& i) { i.at(Value("_signal_quote")).as_map().erase(Value(key)); });
  };
  struct Row {
    Mutate mutate;
    std::string reason;
  };
  const Row rows[] = {
      {drop("InstrumentID"), "报单参数缺少InstrumentID"},
      {drop("ExchangeID"), "报单参数缺少ExchangeID"},
      {drop("LimitPrice"), "报单参数缺少LimitPrice"},
      {drop("Volume"), "报单参数缺少Volume"},
      {drop("Direction"), "报单参数缺少Direction"},
      {drop("Offset"), "报单参数缺少Offset"},
      {drop("_signal_quote"), "报单参数缺少_signal_quote"},
      {put("InstrumentID", Value("zz9999")), "不支持的合约zz9999"},
      {put("InstrumentID", Value("Y2405")), "不支持的合约Y2405"},
      {put("InstrumentID", Value("")), "不支持的合约"},
      {put("InstrumentID", Value()), "不支持的合约None"},
      {put("InstrumentID", Value("SP y2405&zz9999")), "不支持的合约zz9999"},
      {put("LimitPrice", Value()), "回测不支持市价单"},
      {signal_drop("TradingDay"), "报单参数缺少_signal_quote.TradingDay"},
      {signal_drop("ctp_datetime"), "报单参数缺少_signal_quote.ctp_datetime"},
      {put("_signal_quote", Value()), "报单参数缺少_signal_quote.TradingDay"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    FillRig r;
    int snapshots = 0;
    r.policy.quote_snapshot = [&](const std::string& id) {
      ++snapshots;
      Record q = fg::blank_record(fg::RecordKind::Quote);
      q.set(Value("InstrumentID"), Value(id));
      return Value(std::move(q));
    };
    r.add_instrument("y2405", "DCE");
    {
      // No quote cached for it yet: a refused request must not fetch one.
      std::lock_guard lk(r.lock);
      r.positions->books().quotes.erase(Value("y2405"));
    }
    r.add_instrument("SP y2405&zz9999", "DCE", 10, 0.1, 3, "3");
    {
      std::lock_guard lk(r.lock);
      r.positions->books().quotes.erase(Value("SP y2405&zz9999"));
    }
    const std::string account_before = req(r.account());
    Record i = FillRig::request("y2405", "DCE", "Buy", "Open", 1, 300.0);
    row.mutate(i);
    const Value refused = r.insert(i);
    ASSERT_TRUE(refused.is_str());
    EXPECT_EQ(body(refused), " -报单:" + row.reason + ",报单参数:" + req(i) + "\n");
    EXPECT_EQ(i.at(Value("wait_return")), Value(true));
    EXPECT_EQ(r.order_ref + r.request_no, 0);
    EXPECT_EQ(snapshots, 0);
    std::lock_guard lk(r.lock);
    EXPECT_FALSE(r.positions->books().quotes.contains(Value("y2405")));
    EXPECT_TRUE(r.positions->books().positions.empty());
    EXPECT_EQ(r.order_count() + r.trade_count() + r.results.size(), 0u);
    EXPECT_EQ(req(r.accounting->account()), account_before);
  }
}

// Hostile orders, every request field in turn: each is refused with its text before a number is
// drawn (or by the funds check, which draws them), and no book changes. The base order buys one
// lot of m2405 at 300 (limits 270 to 330 in its signal quote and in the cached quote).
TEST(BacktestFillRefusals, HostileOrdersAreRefusedAndChangeNothing) {
  using Mutate = std::function<void(Record&)>;
  auto put = [](const char* key, Value v) { return Mutate([key, v](Record& i) { i.set(Value(key), v); }); };
  const double kInf = std::numeric_limits<double>::infinity();
  const Value k2e62(std::int64_t{1} << 62);
  // The live parameter check's text, with the blank instrument record's volume limits and tick.
  auto parameters = [](const std::string& price, const std::string& volume, const std::string& direction,
                       const std::string& offset) {
    return " -报单失败,输入参数不合法,价格:" + price + ",数量:" + volume +
           ",最小限价单数量:0,最大限价单数量:0,最小市价单数量:0, 最大市价单数量:0, ,跌停价:270.0,涨停价:330.0,"
           "价格最小跳:0.0,交易方向:" + direction + ",开平:" + offset + ",合约交易所:DCE";
  };
  // The other texts end with the request and a line feed, added below.
  const std::string price_volume = " -报单:输入价格或下单数量错误";
  const std::string limits = " -报单:报单价格超过停板价范围,涨停价:330.0,跌停价:270.0";
  const std::string hedge = " -报单:投机套保标志不合法,应为'1'、'2'或'3',HedgeFlag:";
  const std::string least = " -报单:最小成交量不合法,应为1到报单数量1之间的整数,MinVolume:";
  struct Row {
    const char* why;
    Mutate mutate;
    std::string text;     // the body from " -"
    bool whole = false;   // the text is whole (the parameter check's has no request and no line feed)
    bool numbered = false;  // refused by the funds check, after the numbers are drawn
  };
  const Row rows[] = {
      {"ExchangeID in lower case", put("ExchangeID", Value("dce")), parameters("300.0", "1", "Buy", "Open"), true},
      {"ExchangeID empty", put("ExchangeID", Value("")), parameters("300.0", "1", "Buy", "Open"), true},
      {"ExchangeID None", put("ExchangeID", Value()), parameters("300.0", "1", "Buy", "Open"), true},
      {"another instrument's exchange", put("ExchangeID", Value("SHFE")), parameters("300.0", "1", "Buy", "Open"), true},
      {"price NaN", put("LimitPrice", Value(kNaN)), parameters("nan", "1", "Buy", "Open"), true},
      {"price as text", put("LimitPrice", Value("300")), price_volume},
      {"price negative", put("LimitPrice", Value(-100.0)), " -报单:委托价格应为有限正数,LimitPrice:-100.0"},
      {"price 0, an empty book level", put("LimitPrice", Value(0.0)), " -报单:委托价格应为有限正数,LimitPrice:0.0"},
      {"price inf", put("LimitPrice", Value(kInf)), " -报单:委托价格应为有限正数,LimitPrice:inf"},
      {"price -inf", put("LimitPrice", Value(-kInf)), " -报单:委托价格应为有限正数,LimitPrice:-inf"},
      {"price True", put("LimitPrice", Value(true)), " -报单:委托价格应为有限正数,LimitPrice:True"},
      {"price 1.0, below the lower limit", put("LimitPrice", Value(1.0)), limits},
      {"price 1e6, above the upper limit", put("LimitPrice", Value(1e6)), limits},
      {"price 1e308", put("LimitPrice", Value(1e308)), limits},
      {"price 2**62", put("LimitPrice", k2e62), limits},
      {"volume 0", put("Volume", Value(0)), price_volume},
      {"volume negative", put("Volume", Value(-1)), price_volume},
      {"volume 2.0", put("Volume", Value(2.0)), parameters("300.0", "2.0", "Buy", "Open"), true},
      {"volume 1.5", put("Volume", Value(1.5)), parameters("300.0", "1.5", "Buy", "Open"), true},
      {"volume NaN", put("Volume", Value(kNaN)), parameters("300.0", "nan", "Buy", "Open"), true},
      {"volume inf", put("Volume", Value(kInf)), parameters("300.0", "inf", "Buy", "Open"), true},
      {"volume as text", put("Volume", Value("2")), parameters("300.0", "2", "Buy", "Open"), true},
      {"volume None", put("Volume", Value()), parameters("300.0", "None", "Buy", "Open"), true},
      {"volume True", put("Volume", Value(true)), " -报单:委托数量应为整数,Volume:True"},
      // 2**62 lots need 2**62 * (3 + 300) = 1.3973408635834985e21.
      {"volume 2**62", put("Volume", k2e62),
       " -报单:可用资金不足,可用资金:20000.0,下单保证金/权利金1.3973408635834985e+21,下单参数:", false, true},
      {"direction in lower case", put("Direction", Value("buy")), parameters("300.0", "1", "buy", "Open"), true},
      {"direction in upper case", put("Direction", Value("BUY")), parameters("300.0", "1", "BUY", "Open"), true},
      {"direction empty", put("Direction", Value("")), parameters("300.0", "1", "", "Open"), true},
      {"direction None", put("Direction", Value()), parameters("300.0", "1", "None", "Open"), true},
      {"direction junk", put("Direction", Value("Short")), parameters("300.0", "1", "Short", "Open"), true},
      {"offset in lower case", put("Offset", Value("open")), parameters("300.0", "1", "Buy", "open"), true},
      {"offset empty", put("Offset", Value("")), parameters("300.0", "1", "Buy", ""), true},
      {"offset None", put("Offset", Value()), parameters("300.0", "1", "Buy", "None"), true},
      {"offset CloseYesterday", put("Offset", Value("CloseYesterday")),
       parameters("300.0", "1", "Buy", "CloseYesterday"), true},
      {"hedge flag junk", put("HedgeFlag", Value("x")), hedge + "'x'"},
      {"hedge flag empty", put("HedgeFlag", Value("")), hedge + "''"},
      {"hedge flag None", put("HedgeFlag", Value()), hedge + "None"},
      {"hedge flag 1 as a number", put("HedgeFlag", Value(1)), hedge + "1"},
      {"advanced in lower case", put("advanced", Value("fak")),
       " -报单:报单类型不合法,advanced应为None、'FAK'或'FOK',advanced:'fak'"},
      {"advanced 0", put("advanced", Value(0)), " -报单:报单类型不合法,advanced应为None、'FAK'或'FOK',advanced:0"},
      {"MinVolume 0", put("MinVolume", Value(0)), least + "0"},
      {"MinVolume above the volume", put("MinVolume", Value(2)), least + "2"},
      {"MinVolume NaN", put("MinVolume", Value(kNaN)), least + "nan"},
      {"MinVolume as text", put("MinVolume", Value("1")), least + "'1'"},
      // Its limits (3600 to 4400) are another instrument's: m2405's own (270 to 330) hold.
      {"the signal quote of another instrument",
       [](Record& i) {
         i.set(Value("LimitPrice"), Value(4000.0));
         i.set(Value("_signal_quote"),
               Value(Record{{"InstrumentID", "rb2405"}, {"TradingDay", "20240305"},
                            {"ctp_datetime", Value(fg::DateTime{1709631005000000})}, {"UpperLimitPrice", 4400.0},
                            {"LowerLimitPrice", 3600.0}}));
       },
       limits},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    FillRig r;
    r.add_instrument("m2405", "DCE");
    r.add_instrument("rb2405", "SHFE", 10, 0.1, 3, "1", "", 4000.0);
    seed_positions(r);
    const std::string account_before = req(r.account());
    const std::string books_before = position_books(r);
    Record i = FillRig::request("m2405", "DCE", "Buy", "Open", 1, 300.0);
    i.at(Value("_signal_quote")).as_map().update(Record{{"UpperLimitPrice", 330.0}, {"LowerLimitPrice", 270.0}});
    row.mutate(i);
    const Value refused = r.insert(i);
    ASSERT_TRUE(refused.is_str()) << fg::repr(refused);
    EXPECT_EQ(body(refused), row.whole ? row.text : row.text + (row.numbered ? "" : ",报单参数:") + req(i) + "\n");
    EXPECT_EQ(i.at(Value("wait_return")), Value(true));
    EXPECT_EQ(r.order_ref, row.numbered ? 1 : 0);
    EXPECT_EQ(r.order_count() + r.trade_count() + r.results.size(), 0u);
    EXPECT_EQ(req(r.account()), account_before);
    EXPECT_TRUE(r.events.empty());
    EXPECT_EQ(position_books(r), books_before);
  }
}

// The price limits of the order's own quote: the signal quote's when it has them, inclusive; a
// quote without limits (none given, or 0.0 / 0.0) tests none; a combination's limits are its
// spread's, and its price may be 0 or below.
TEST(BacktestFillRefusals, PriceLimitsOfTheSignalQuote) {
  struct Row {
    const char* why;
    const char* id;
    Value upper, lower;  // None: the signal quote has no such key
    double price;
    bool filled;
  };
  const Row rows[] = {
      {"at the upper limit", "m2405", 330.0, 270.0, 330.0, true},
      {"at the lower limit", "m2405", 330.0, 270.0, 270.0, true},
      {"a tick above", "m2405", 330.0, 270.0, 331.0, false},
      {"a tick below", "m2405", 330.0, 270.0, 269.0, false},
      {"no limits in the signal quote", "m2405", Value(), Value(), 500.0, true},
      {"blank limits 0.0 / 0.0", "m2405", 0.0, 0.0, 500.0, true},
      {"NaN limits", "m2405", kNaN, kNaN, 500.0, true},
      {"a spread below zero inside its limits", "SP m2405&m2409", 20.0, -20.0, -5.0, true},
      {"a spread of zero", "SP m2405&m2409", 20.0, -20.0, 0.0, true},
      {"a spread outside its limits", "SP m2405&m2409", 20.0, -20.0, -25.0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    FillRig r;
    r.add_instrument("m2405", "DCE");
    r.add_instrument("m2409", "DCE");
    r.add_instrument("SP m2405&m2409", "DCE", 10, 0.1, 3, "3");
    for (const char* leg : {"m2405", "m2409"}) r.replay_quote(leg);
    Record i = FillRig::request(row.id, "DCE", "Buy", "Open", 1, row.price);
    Record& signal = i.at(Value("_signal_quote")).as_map();
    if (!row.upper.is_none()) signal.update(Record{{"UpperLimitPrice", row.upper}, {"LowerLimitPrice", row.lower}});
    const Value got = r.insert(i);
    EXPECT_EQ(got.is_map(), row.filled) << fg::repr(got);
    if (!row.filled)
      EXPECT_EQ(body(got), " -报单:报单价格超过停板价范围,涨停价:" + fg::str(row.upper) + ",跌停价:" +
                               fg::str(row.lower) + ",报单参数:" + req(i) + "\n");
  }
}

// The funds check prices the leg from its position record, which get_position stores first when
// the book has none: a flat record of the leg is the one thing a funds refusal may leave (the
// trader's construction stores one for every instrument, so there the book stays as it was).
// Nothing is held, nothing is frozen, no lot and no money: only the instrument's facts and rates.
TEST(BacktestFillRefusals, AFundsRefusalLeavesAtMostAFlatRecordOfTheLeg) {
  FillRig r;
  r.add_instrument("m2405", "DCE");
  Record i = FillRig::request("m2405", "DCE", "Buy", "Open", Value(std::int64_t{1} << 62), 300.0);
  const Value refused = r.insert(i);
  ASSERT_TRUE(refused.is_str()) << fg::repr(refused);
  EXPECT_NE(refused.as_str().find(":可用资金不足,"), std::string::npos) << refused.as_str();
  EXPECT_EQ(r.order_count() + r.trade_count() + r.results.size(), 0u);
  std::lock_guard lk(r.lock);
  const fg::PositionBooks& b = r.positions->books();
  EXPECT_EQ(b.details.size() + b.summaries.size() + b.combine_details.size(), 0u);
  ASSERT_EQ(b.positions.size(), 1u);
  const Record& p = b.positions.at(Value("m2405")).as_map();
  for (const char* key : {"pos_long", "pos_long_today", "pos_long_his", "long_frozen_today", "long_frozen_his", "pos_short",
                          "pos_short_today", "pos_short_his", "short_frozen_today", "short_frozen_his"})
    EXPECT_EQ(p.at(Value(key)), Value(0)) << key;
  for (const char* key : {"margin", "exch_margin", "margin_long", "margin_short"}) EXPECT_EQ(p.at(Value(key)), Value(0.0)) << key;
  // The rates are the instrument's: 0.1 of the value as margin, 3 a lot as fee.
  EXPECT_EQ(p.at(Value("margin_rate_long")), Value(0.1));
  EXPECT_EQ(p.at(Value("margin_rate_short")), Value(0.1));
  EXPECT_EQ(p.at(Value("OpenRatioByVolume")), Value(3));
}

// Lot counts and money in checked arithmetic: with no margin and no fee the funds check admits
// any size, and the second open of 2**62 lots would take the long side past 2**63 - 1.
TEST(BacktestFillRefusals, LotCountsThatWouldOverflowAreRefused) {
  FillRig r;
  r.add_instrument("m2405", "DCE", 10, 0.0, 0);
  const Value lots(std::int64_t{1} << 62);
  Record first = FillRig::request("m2405", "DCE", "Buy", "Open", lots, 300.0);
  ASSERT_TRUE(r.insert(first).is_map());
  const std::string position_before = req(r.position("m2405"));
  const std::string account_before = req(r.account());
  Record second = FillRig::request("m2405", "DCE", "Buy", "Open", lots, 300.0);
  const Value refused = r.insert(second);
  ASSERT_TRUE(refused.is_str());
  EXPECT_EQ(body(refused), " -报单:成交后的持仓数量或资金超出可计算范围,报单未成交,报单参数:" + req(second) + "\n");
  EXPECT_EQ(r.position("m2405").at(Value("pos_long")), lots);
  EXPECT_EQ(req(r.position("m2405")), position_before);
  EXPECT_EQ(req(r.account()), account_before);
  EXPECT_EQ(r.order_count() + r.trade_count() + r.results.size(), 3u);  // the first order's
  // A whole price times a whole volume is checked the same way.
  Record third = FillRig::request("m2405", "DCE", "Buy", "Open", lots, Value(std::int64_t{300}));
  EXPECT_TRUE(r.insert(third).is_str());
  EXPECT_EQ(req(r.position("m2405")), position_before);
}

// A trader that is closed fills nothing more.
TEST(BacktestFillRefusals, AfterCloseNothingIsFilled) {
  FillRig r;
  r.add_instrument("m2405", "DCE");
  bool closed = false;
  r.desk->stopped = [&closed] { return closed; };
  Record before = FillRig::request("m2405", "DCE", "Buy", "Open", 1, 300.0);
  ASSERT_TRUE(r.insert(before).is_map());
  closed = true;
  Record after = FillRig::request("m2405", "DCE", "Buy", "Open", 1, 300.0);
  const Value refused = r.insert(after);
  ASSERT_TRUE(refused.is_str());
  EXPECT_EQ(body(refused), " -报单:交易接口已停止,报单未执行,报单参数:" + req(after) + "\n");
  EXPECT_EQ(r.order_count(), 1u);
  EXPECT_EQ(r.order_ref, 1);
}

// An instrument the replay has given no row of is refused by name, before anything is numbered,
// whatever its signal quote: a plain one, and a spread whose legs are both replayed, which
// otherwise would be filled at a limit price no market had (its snapshot, a blank quote, has no
// limits to test it against). Once the engine has taken its row, the same order is filled.
TEST(BacktestFillRefusals, AnInstrumentTheReplayHasNotGivenIsRefusedByNameASpreadToo) {
  const char* const why = "(回放尚未到它的第一行行情2024-03-05 09:33:00)";
  struct Case {
    const char* id;
    double price;
  };
  for (const Case c : {Case{"m2405", 300.0}, Case{"SP m2405&m2409", -1000.0}}) {
    SCOPED_TRACE(c.id);
    FillRig r;
    r.add_instrument("m2405", "DCE");
    r.add_instrument("m2409", "DCE");
    r.add_instrument("SP m2405&m2409", "DCE", 10, 0.0, 0, "3", "", -100.0);
    seed_positions(r);
    for (const char* leg : {"m2405", "m2409"})
      if (std::string(leg) != c.id) r.replay_quote(leg);
    std::vector<std::string> asked;
    r.desk->unpriced = [&asked, why](const std::string& id) {
      asked.push_back(id);
      return std::string(why);
    };
    Record before = FillRig::request(c.id, "DCE", "Buy", "Open", 1, c.price);
    const Value refused = r.insert(before);
    ASSERT_TRUE(refused.is_str());
    EXPECT_EQ(body(refused), std::string(" -报单:合约") + c.id + "在回放中尚无行情" + why + ",无法成交,报单参数:" +
                                 req(before) + "\n");
    EXPECT_EQ(asked, std::vector<std::string>{c.id});
    EXPECT_EQ(r.order_count(), 0u);
    EXPECT_EQ(r.order_ref, 0);
    EXPECT_EQ(num(r.account(), "Balance"), 20000.0);
    // Its row taken by the engine: the reason is no longer asked, and the order is filled.
    r.replay_quote(c.id);
    Record after = FillRig::request(c.id, "DCE", "Buy", "Open", 1, c.price);
    ASSERT_TRUE(r.insert(after).is_map());
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_EQ(r.order_count(), 1u);
  }
}

// ------------------------------------------------------------------ check price

TEST(BacktestFill, LegCheckPrice) {
  // Limits 270 to 330, previous settlement 300.
  auto quote = [](double last) {
    return Record{{"LastPrice", last}, {"UpperLimitPrice", 330.0}, {"LowerLimitPrice", 270.0},
                  {"PreSettlementPrice", 300.0}};
  };
  struct Row {
    const char* why;
    const char* id;
    Value limit;
    double last, expected;
  };
  const Row rows[] = {
      {"a limit order at its price", "m2405", Value(305.0), 310.0, 305.0},
      {"a combination's leg at its own quote's price, never the combination's", "SP m2405&m2409", Value(5.0), 310.0,
       310.0},
      {"a market order at the last price within the limits", "m2405", Value(), 310.0, 310.0},
      {"the last price at the upper limit", "m2405", Value(), 330.0, 330.0},
      {"the last price at the lower limit", "m2405", Value(), 270.0, 270.0},
      {"above the upper limit: the previous settlement", "m2405", Value(), 331.0, 300.0},
      {"below the lower limit: the previous settlement", "m2405", Value(), 269.0, 300.0},
      {"no last price: the previous settlement", "m2405", Value(), kNaN, 300.0},
  };
  for (const Row& row : rows) {
    const Record i{{"InstrumentID", row.id}, {"LimitPrice", row.limit}};
    EXPECT_EQ(fg::leg_check_price(i, quote(row.last)).as_float(), row.expected) << row.why;
  }
}
