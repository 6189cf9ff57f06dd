// The pre-trade checks of order entry as tables: limits, ticks, banding, the self-trade guard,
// market orders, CZCE combination legs, valuation, opening costs, available funds and the
// closable-volume table, with Python's comparison rules (NaN false, max keeps its first).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/textforms.hpp"
#include "trader/orders/entry_checks.hpp"
#include "trader/positions/instrument_lookup.hpp"

using fg::List;
using fg::Record;
using fg::Value;
namespace entry = fg::entry;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A fixed clock: texts are compared from their " -" on.
const fg::books::NowFn kNow = [] { return fg::books::SysClock::time_point(std::chrono::seconds(1800000000)); };

std::string body(const std::string& text) {
  const auto at = text.find(" -");
  return at == std::string::npos ? text : text.substr(at);
}

Record instrument(Value tick = 1.0) {
  return Record{{"ExchangeID", "SHFE"},        {"ProductClass", "1"},         {"PriceTick", tick},
                {"MaxLimitOrderVolume", 500}, {"MinLimitOrderVolume", 1},    {"MaxMarketOrderVolume", 30},
                {"MinMarketOrderVolume", 1},  {"VolumeMultiple", 10},        {"OptionsType", ""}};
}

Record quote(Value upper, Value lower, Value band_upper = 0.0, Value band_lower = 0.0) {
  return Record{{"UpperLimitPrice", upper},      {"LowerLimitPrice", lower}, {"BandingUpperPrice", band_upper},
                {"BandingLowerPrice", band_lower}, {"BidPrice1", 450.0},    {"AskPrice1", 451.0},
                {"LastPrice", 450.0},            {"PreSettlementPrice", 448.0}};
}

Record order(Value price, Value volume, const char* direction = "Buy", const char* offset = "Open") {
  return Record{{"InstrumentID", "rb2705"}, {"ExchangeID", "SHFE"}, {"LimitPrice", price},
                {"Volume", volume},         {"Direction", direction}, {"Offset", offset},
                {"avoid_self_trade", false}};
}

std::string req(const Record& i) { return fg::repr(Value(i)); }

}  // namespace

TEST(EntryChecks, ParametersRefuseWithTheThreeFragmentText) {
  struct Row {
    const char* why;
    Record i;
  };
  Record other_exchange = order(450.0, 1);
  other_exchange.set(Value("ExchangeID"), Value("DCE"));
  const Row rows[] = {
      {"NaN price", order(kNaN, 1)},
      {"volume 2.0 is no integer", order(450.0, 2.0)},
      {"direction in lower case", order(450.0, 1, "buy")},
      {"CloseYesterday is not taken", order(450.0, 1, "Sell", "CloseYesterday")},
      {"exchange other than the instrument's", other_exchange},
  };
  for (const Row& r : rows) {
    const std::string t = entry::check_parameters(r.i, instrument(), quote(500.0, 400.0), kNow);
    const Record& i = r.i;
    EXPECT_EQ(body(t), " -报单失败,输入参数不合法,价格:" + fg::str(i.at(Value("LimitPrice"))) + ",数量:" +
                           fg::str(i.at(Value("Volume"))) +
                           ",最小限价单数量:1,最大限价单数量:500,最小市价单数量:1, 最大市价单数量:30, ,跌停价:400.0,"
                           "涨停价:500.0,价格最小跳:1.0,交易方向:" +
                           fg::str(i.at(Value("Direction"))) + ",开平:" + fg::str(i.at(Value("Offset"))) +
                           ",合约交易所:SHFE")
        << r.why;
  }
  // None is a market order's price, and a text price equals itself: both pass here.
  EXPECT_EQ(entry::check_parameters(order(Value(), 1), instrument(), quote(500.0, 400.0), kNow), "");
  EXPECT_EQ(entry::check_parameters(order("450", 1), instrument(), quote(500.0, 400.0), kNow), "");
  // avoid_self_trade is the self-trade guard's: the parameter check passes without it.
  Record without_guard = order(450.0, 1);
  without_guard.erase(Value("avoid_self_trade"));
  EXPECT_EQ(entry::check_parameters(without_guard, instrument(), quote(500.0, 400.0), kNow), "");
  Record missing = order(450.0, 1);
  missing.erase(Value("Offset"));
  EXPECT_THROW(entry::check_parameters(missing, instrument(), quote(500.0, 400.0), kNow), entry::MissingField);
}

// The line beside the parameter check's text: each field that breaks its rule, with the value
// given (its repr, so the text "1" and the number 1 differ) and the rule; the exchange given, not
// only the instrument's.
TEST(EntryChecks, ParameterFaultsNameEveryFieldAndTheValueGiven) {
  struct Row {
    const char* why;
    Record i;
    std::string expected;  // from " -" on; empty: no fault
  };
  Record other_exchange = order(450.0, 1);
  other_exchange.set(Value("ExchangeID"), Value("DCE"));
  Record number_exchange = order(450.0, 1);
  number_exchange.set(Value("ExchangeID"), Value(1));
  Record two = order(450.0, 1, "buy", "open");
  Record no_exchange = order(450.0, 1.5);
  no_exchange.erase(Value("ExchangeID"));
  const std::string head = " -报单失败,不合法的参数:";
  const Row rows[] = {
      {"NaN price", order(kNaN, 1), head + "LimitPrice:nan(不可为NaN)"},
      {"volume 1.5", order(450.0, 1.5), head + "Volume:1.5(应为整数)"},
      {"volume in text", order(450.0, "1"), head + "Volume:'1'(应为整数)"},
      {"direction in lower case", order(450.0, 1, "buy"), head + "Direction:'buy'(应为'Buy'或'Sell')"},
      {"offset in lower case", order(450.0, 1, "Buy", "open"),
       head + "Offset:'open'(应为'Open','Close'或'CloseToday')"},
      {"CloseYesterday", order(450.0, 1, "Sell", "CloseYesterday"),
       head + "Offset:'CloseYesterday'(应为'Open','Close'或'CloseToday')"},
      {"another exchange", other_exchange, head + "ExchangeID:'DCE'(合约交易所为SHFE)"},
      {"an exchange that is no text", number_exchange, head + "ExchangeID:1(合约交易所为SHFE)"},
      {"two fields at once", two,
       head + "Direction:'buy'(应为'Buy'或'Sell'),Offset:'open'(应为'Open','Close'或'CloseToday')"},
      {"a missing exchange beside a bad volume", no_exchange,
       head + "Volume:1.5(应为整数),ExchangeID:缺少(合约交易所为SHFE)"},
      {"a valid order", order(450.0, 1), ""},
      {"a market order", order(Value(), 1, "Sell", "CloseToday"), ""},
  };
  for (const Row& r : rows) {
    const std::string t = entry::parameter_faults(r.i, instrument(), kNow);
    EXPECT_EQ(t.empty() ? t : body(t), r.expected) << r.why;
    // A fault here is a refusal of the check, and no fault none.
    EXPECT_EQ(entry::check_parameters(r.i, instrument(), quote(500.0, 400.0), kNow).empty(), r.expected.empty())
        << r.why;
  }
}

TEST(EntryChecks, LimitOrderChecksInTheirOrder) {
  const std::string limits = ":报单价格超过停板价范围,涨停价:";
  const std::string band = ":报单价格超过上下带价范围,上带价:";
  struct Row {
    const char* why;
    Value price, volume;
    Record q;
    std::string expected;  // empty: passes; else the text from " -报单" on, less the request
    Value tick = 1.0;
  };
  const Row rows[] = {
      {"both limits are inside", 500.0, 1, quote(500.0, 400.0), ""},
      {"lower limit", 400.0, 1, quote(500.0, 400.0), ""},
      {"half a tick above the upper limit: the limits come before the tick", 500.5, 1, quote(500.0, 400.0),
       limits + "500.0,跌停价:400.0"},
      {"below the lower limit", 399.0, 1, quote(500.0, 400.0), limits + "500.0,跌停价:400.0"},
      {"U = L: below passes", 499.0, 1, quote(500.0, 500.0), ""},
      {"U = L: the limit itself is refused", 500.0, 1, quote(500.0, 500.0), limits + "500.0,跌停价:500.0"},
      {"U = L = 0 before the first quote: a negative price is refused", -5.0, 1, quote(0.0, 0.0),
       limits + "0.0,跌停价:0.0"},
      {"U = L: a negative integer price too", -1, 1, quote(500.0, 500.0), limits + "500.0,跌停价:500.0"},
      {"U = L: a zero price is not negative", 0.0, 1, quote(500.0, 500.0), ""},
      {"limits below zero of the front's own: a negative price inside passes", -5.0, 1, quote(0.0, -10.0), ""},
      {"NaN limits refuse every price", 450.0, 1, quote(kNaN, kNaN), limits + "nan,跌停价:nan"},
      {"integer price", 450, 1, quote(500.0, 400.0), ""},
      {"off the tick", 450.5, 1, quote(500.0, 400.0), ":报单价格不是最小变动价位整数倍,最小变动价位:1.0"},
      {"0.1 + 0.2 is no multiple of 0.1 in binary, but 0.3 is", 0.3, 1, quote(500.0, 0.0), "", 0.1},
      {"band edges pass", 440.0, 1, quote(500.0, 400.0, 460.0, 440.0), ""},
      {"band edges pass (upper)", 460.0, 1, quote(500.0, 400.0, 460.0, 440.0), ""},
      {"under the band", 439.0, 1, quote(500.0, 400.0, 460.0, 440.0), band + "460.0,下带价:440.0"},
      {"over the band", 461.0, 1, quote(500.0, 400.0, 460.0, 440.0), band + "460.0,下带价:440.0"},
      {"equal band prices let any price pass", 499.0, 1, quote(500.0, 400.0, 450.0, 450.0), ""},
      {"a band wider than the limits: the limits bound it (max keeps the larger)", 401.0, 1,
       quote(500.0, 400.0, 900.0, 100.0), ""},
      {"NaN band lower: max keeps NaN, nothing passes", 450.0, 1, quote(500.0, 400.0, 460.0, kNaN),
       band + "460.0,下带价:nan"},
      {"over the limit volume", 450.0, 501, quote(500.0, 400.0),
       ":报单数量超过限价单最大下单量,限价单最大下单量:500"},
      {"volume 0 is refused by the minimum, not the type check", 450.0, 0, quote(500.0, 400.0),
       ":报单数量小于限价单最小下单量,限价单最小下单量:1"},
      {"a text price is refused by the type check", "450", 1, quote(500.0, 400.0), ":输入价格或下单数量错误"},
  };
  for (const Row& r : rows) {
    const Record i = order(r.price, r.volume);
    const std::string t = entry::check_limit_order(i, instrument(r.tick), r.q, kNow);
    if (r.expected.empty()) {
      EXPECT_EQ(t, "") << r.why;
    } else {
      EXPECT_EQ(body(t), " -报单" + r.expected + ",报单参数:" + req(i) + "\n") << r.why;
    }
  }
  // The volume limit of an instrument record that holds no number fails its check.
  Record odd = instrument();
  odd.set(Value("MaxLimitOrderVolume"), Value());
  EXPECT_NE(entry::check_limit_order(order(450.0, 1), odd, quote(500.0, 400.0), kNow).find("限价单最大下单量:None"),
            std::string::npos);
}

// The tick test answers whole numbers below 2^53 (a tick other than zero) by the double remainder:
// on every such pair it must agree with the decimal rule. The other pairs it hands to the rule;
// their answers are the table after the loop, worked by hand.
TEST(EntryChecks, TickTestAgreesWithTheDecimalRule) {
  const double big = 9007199254740992.0;  // 2^53
  const std::vector<Value> values = {
      Value(0), Value(1), Value(2), Value(3), Value(5), Value(10), Value(-10), Value(3500), Value(3501),
      Value(int64_t{9007199254740991}), Value(int64_t{9007199254740992}), Value(int64_t{-9007199254740992}),
      Value(int64_t{123456789012345678}), Value(0.0), Value(-0.0), Value(1.0), Value(2.0), Value(5.0),
      Value(3500.0), Value(3501.0), Value(-3500.0), Value(0.5), Value(0.2), Value(0.1), Value(3500.2),
      Value(3500.5), Value(1e15), Value(1e16), Value(big - 2), Value(big), Value(big * 4), Value(1e300),
      Value(std::numeric_limits<double>::infinity()), Value(std::numeric_limits<double>::quiet_NaN()),
      Value("5"), Value("0.2")};
  auto whole = [&](const Value& v) {
    if (v.is_int()) return v.as_int() > -int64_t{9007199254740992} && v.as_int() < int64_t{9007199254740992};
    return v.is_float() && std::fabs(v.as_float()) < big && v.as_float() == std::trunc(v.as_float());
  };
  int fast = 0;
  for (const Value& price : values)
    for (const Value& tick : values) {
      if (!whole(price) || !whole(tick) || (tick.is_int() ? tick.as_int() == 0 : tick.as_float() == 0.0)) continue;
      ++fast;
      bool want = false, got = false;
      bool want_threw = false, got_threw = false;
      try {
        want = fg::books::multiple_of_decimal(price, tick);
      } catch (const std::exception&) {
        want_threw = true;
      }
      try {
        got = fg::entry::on_tick(price, tick);
      } catch (const std::exception&) {
        got_threw = true;
      }
      EXPECT_EQ(got_threw, want_threw) << fg::repr(price) << " / " << fg::repr(tick);
      EXPECT_EQ(got, want) << fg::repr(price) << " / " << fg::repr(tick);
    }
  EXPECT_EQ(fast, 20 * 17);  // 20 whole values, 17 of them ticks (0, 0.0 and -0.0 are not)

  // The rule's answer: whether the price is a whole multiple of the tick in exact decimals on the
  // shortest texts of both; false for NaN, an infinite price or tick, a zero tick, and a quotient
  // beyond the 28 digits decimal arithmetic keeps.
  struct Row {
    Value price, tick;
    bool on;
  };
  const Row rows[] = {
      // The double remainder.
      {Value(3500), Value(5), true},
      {Value(3501), Value(5), false},
      {Value(3501.0), Value(3), true},
      {Value(-3500.0), Value(10), true},
      {Value(3500.0), Value(-10), true},
      {Value(0), Value(5), true},
      {Value(-10), Value(3), false},
      {Value(int64_t{9007199254740991}), Value(3), false},  // digit sum 76
      {Value(big - 2), Value(10), true},
      {Value(1e15), Value(3), false},
      // Handed on: ticks that are no whole number.
      {Value(3500.2), Value(0.1), true},
      {Value(3500.5), Value(0.2), false},
      {Value(0.3), Value(0.1), true},  // 0.1 * 3 is 0.30000000000000004 in binary: decimals say yes
      {Value(0.1), Value(0.2), false},
      {Value(5), Value(0.5), true},
      {Value(1e15), Value(0.5), true},
      {Value(0.0), Value(0.1), true},
      {Value(-0.0), Value(0.5), true},
      // Zero ticks.
      {Value(5), Value(0), false},
      {Value(0), Value(0), false},
      {Value(5.0), Value(-0.0), false},
      // 2^53 and beyond.
      {Value(int64_t{9007199254740992}), Value(2), true},
      {Value(int64_t{9007199254740992}), Value(3), false},  // digit sum 77
      {Value(int64_t{-9007199254740992}), Value(2), true},
      {Value(int64_t{123456789012345678}), Value(3), true},  // digit sum 81
      {Value(int64_t{123456789012345678}), Value(5), false},
      {Value(big), Value(2), true},
      {Value(big), Value(3), false},
      // 2^55 = 36028797018963968, whose shortest text is 3.602879701896397e+16: a multiple of 5
      // and of 10 by the rule, though the double itself is not.
      {Value(big * 4), Value(5), true},
      {Value(big * 4), Value(10), true},
      {Value(big * 4), Value(3), false},  // 3602879701896397: digit sum 85
      {Value(1e16), Value(10), true},
      {Value(1e16), Value(3), false},
      {Value(1e300), Value(10), false},  // the quotient 1e299 is past 28 digits
      {Value(1e300), Value(1e300), true},
      // NaN and infinities.
      {Value(std::numeric_limits<double>::infinity()), Value(1), false},
      {Value(1), Value(std::numeric_limits<double>::infinity()), false},
      {Value(std::numeric_limits<double>::quiet_NaN()), Value(1), false},
      {Value(1), Value(std::numeric_limits<double>::quiet_NaN()), false},
      // Texts read as decimals.
      {Value("5"), Value(1), true},
      {Value("0.2"), Value(0.1), true},
      {Value(1), Value("0.2"), true},
      {Value("5"), Value("0.2"), true},
      {Value("0.2"), Value("5"), false},
      {Value(0.5), Value("0.2"), false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(fg::entry::on_tick(r.price, r.tick), r.on) << fg::repr(r.price) << " / " << fg::repr(r.tick);
    EXPECT_EQ(fg::books::multiple_of_decimal(r.price, r.tick), r.on) << fg::repr(r.price) << " / " << fg::repr(r.tick);
  }
}

TEST(EntryChecks, SelfTradeGuardLooksAtTheBestOppositePriceOnly) {
  auto resting = [](Value price, int volume) { return Record{{"LimitPrice", price}, {"VolumeTotal", volume}}; };
  struct Row {
    const char* why;
    const char* direction;
    Value price;
    std::vector<Record> opposite;
    std::string expected;
  };
  const Row rows[] = {
      {"sell into own buy at the bid", "Sell", 450.0, {resting(450.0, 3)}, ":买一价450.0存在未成交的挂单,未成交数量3"},
      {"own buy below the bid never blocks", "Sell", 450.0, {resting(449.0, 3)}, ""},
      {"the first order meeting the condition decides", "Sell", 440.0, {resting(449.0, 1), resting(450.0, 2)},
       ":买一价450.0存在未成交的挂单,未成交数量2"},
      {"sell above own buy", "Sell", 451.0, {resting(450.0, 3)}, ""},
      {"buy into own sell at the ask", "Buy", 452.0, {resting(451.0, 4)}, ":卖一价451.0存在未成交的挂单,未成交数量4"},
      {"a working market order has no price: never blocks", "Sell", 450.0, {resting(Value(), 1)}, ""},
  };
  for (const Row& r : rows) {
    const Record i = order(r.price, 1, r.direction);
    const std::string t = entry::check_self_trade(i, quote(500.0, 400.0), r.opposite, kNow);
    if (r.expected.empty())
      EXPECT_EQ(t, "") << r.why;
    else
      EXPECT_EQ(body(t), " -报单" + r.expected + ",有自成交可能,报单参数:" + req(i) + "\n") << r.why;
  }
}

// A combination's spread may be negative: under equal limits its negative price passes.
TEST(EntryChecks, EqualLimitsLetANegativeSpreadPass) {
  Record comb = instrument();
  comb.set(Value("ProductClass"), Value("3"));
  EXPECT_EQ(entry::check_limit_order(order(-5.0, 1), comb, quote(0.0, 0.0), kNow), "");
}

// The terms the request builder reads: every value it would send blank or drop silently is
// refused, naming the field and its value.
TEST(EntryChecks, OrderTermsTheFrontWouldRefuse) {
  const std::string hedge = "投机套保标志不合法,应为'1'、'2'或'3',HedgeFlag:";
  const std::string kind = "报单类型不合法,advanced应为None、'FAK'或'FOK',advanced:";
  const std::string least = "最小成交量不合法,应为1到报单数量3之间的整数,MinVolume:";
  auto with = [](Record change, Value price = 450.0) {
    Record i = order(std::move(price), 3);
    i.set(Value("HedgeFlag"), Value("1"));
    i.set(Value("advanced"), Value());
    i.set(Value("OrderMemo"), Value(""));
    for (const auto& [k, v] : change) i.set(k, v);
    return i;
  };
  const std::string long_memo = "报单备注过长,OrderMemo: text of ";
  struct Row {
    const char* why;
    Record i;
    std::string expected;  // empty: passes; else the text from " -报单:" on, less the request
  };
  const Row rows[] = {
      {"speculation", with({}), ""},
      {"arbitrage and hedge", with({{"HedgeFlag", "3"}}), ""},
      {"blank hedge flag", with({{"HedgeFlag", ""}}), hedge + "''"},
      {"a word is no flag", with({{"HedgeFlag", "x"}}), hedge + "'x'"},
      {"two flags", with({{"HedgeFlag", "11"}}), hedge + "'11'"},
      {"the number 1 is not the text '1'", with({{"HedgeFlag", 1}}), hedge + "1"},
      {"FAK and FOK on a limit order", with({{"advanced", "FOK"}}), ""},
      {"advanced in lower case", with({{"advanced", "fak"}}), kind + "'fak'"},
      {"advanced blank", with({{"advanced", ""}}), kind + "''"},
      {"FAK on a market order has no price type", with({{"advanced", "FAK"}}, Value()),
       "市价单不支持FAK/FOK,advanced:'FAK'"},
      {"MinVolume None is no minimum", with({{"MinVolume", Value()}}), ""},
      {"MinVolume 1 and Volume itself", with({{"MinVolume", 3}}), ""},
      {"MinVolume 0", with({{"MinVolume", 0}}), least + "0"},
      {"MinVolume above Volume", with({{"MinVolume", 4}}), least + "4"},
      {"MinVolume NaN", with({{"MinVolume", kNaN}}), least + "nan"},
      {"MinVolume 2.0 is no integer", with({{"MinVolume", 2.0}}), least + "2.0"},
      {"MinVolume as text", with({{"MinVolume", "2"}}), least + "'2'"},
      {"MinVolume True", with({{"MinVolume", true}}), least + "True"},
      // The memo goes out in a field of 12 bytes: a blank one goes out as the default memo.
      {"a memo of 12 bytes", with({{"OrderMemo", "abcdefghijkl"}}), ""},
      {"a memo of 13 bytes", with({{"OrderMemo", "abcdefghijklm"}}), long_memo + "13 bytes exceeds 12"},
      {"four characters of 3 bytes each fit", with({{"OrderMemo", "这是四个"}}), ""},
      {"five characters of 3 bytes each do not", with({{"OrderMemo", "这是五个字"}}), long_memo + "15 bytes exceeds 12"},
      {"None is the default memo", with({{"OrderMemo", Value()}}), ""},
      {"a number is no text", with({{"OrderMemo", 7}}), "报单备注应为文本,OrderMemo:7"},
      {"a NUL cannot go out", with({{"OrderMemo", std::string("a\0b", 3)}}),
       "报单备注不合法,OrderMemo: text holds a NUL character"},
  };
  for (const Row& r : rows) {
    const std::string t = entry::check_order_terms(r.i, kNow);
    if (r.expected.empty())
      EXPECT_EQ(t, "") << r.why;
    else
      EXPECT_EQ(body(t), " -报单:" + r.expected + ",报单参数:" + req(r.i) + "\n") << r.why;
  }
  Record missing = with({});
  missing.erase(Value("HedgeFlag"));
  EXPECT_THROW(entry::check_order_terms(missing, kNow), entry::MissingField);
  Record no_memo = with({});
  no_memo.erase(Value("OrderMemo"));
  EXPECT_THROW(entry::check_order_terms(no_memo, kNow), entry::MissingField);
  // Where absent terms take their defaults (the back-test), a request without a memo has none
  // to refuse, and the memo it goes out with is the default one.
  EXPECT_EQ(entry::check_order_terms(no_memo, kNow, true), "");
  EXPECT_EQ(entry::memo_as_sent(no_memo), Value("roruz"));
  EXPECT_EQ(entry::memo_as_sent(with({{"OrderMemo", "tag1"}})), Value("tag1"));
  EXPECT_EQ(entry::hedge_as_sent(no_memo), Value("1"));
  no_memo.erase(Value("HedgeFlag"));
  EXPECT_EQ(entry::hedge_as_sent(no_memo), Value("1"));
}

TEST(EntryChecks, MarketOrders) {
  Record comb = instrument();
  comb.set(Value("ProductClass"), Value("3"));
  const Record big = order(Value(), 999);
  EXPECT_EQ(body(entry::check_market_order(big, comb, kNow)), " -组合合约不支持市价单,报单参数:" + req(big) + "\n");
  const Record many = order(Value(), 31), none = order(Value(), 0), fine = order(Value(), 30);
  EXPECT_EQ(body(entry::check_market_order(many, instrument(), kNow)),
            " -报单:报单数量超过市价单最大下单量,市价单最大下单量:30,报单参数:" + req(many) + "\n");
  EXPECT_EQ(body(entry::check_market_order(none, instrument(), kNow)),
            " -报单:报单数量小于市价单最小下单量,市价单最小下单量:1,报单参数:" + req(none) + "\n");
  EXPECT_EQ(entry::check_market_order(fine, instrument(), kNow), "");
}

TEST(EntryChecks, LegsCzceQuotesAndValuation) {
  Record comb = instrument();
  comb.set(Value("ProductClass"), Value("3"));
  EXPECT_EQ(entry::order_legs("SPD TA705&TA709", comb), (std::vector<std::string>{"TA705", "TA709"}));
  EXPECT_EQ(entry::order_legs("rb2705", instrument()), (std::vector<std::string>{"rb2705"}));

  const double max = std::numeric_limits<double>::max();
  struct Leg {
    const char* why;
    Value upper, ask, bid, lower;
    bool passes;
  };
  const Leg legs[] = {
      {"both sides inside", 500.0, 451.0, 450.0, 400.0, true},
      {"ask at the upper limit", 500.0, 500.0, 499.0, 400.0, true},
      {"no ask (NaN)", 500.0, kNaN, 450.0, 400.0, false},
      {"no bid (NaN)", 500.0, 451.0, kNaN, 400.0, false},
      {"crossed", 500.0, 450.0, 450.0, 400.0, false},
      {"an ask beyond the limit (an empty side sent as the largest double)", 500.0, max, 450.0, 400.0, false},
  };
  const Record i = order(450.0, 1);
  for (const Leg& l : legs) {
    Record q = quote(l.upper, l.lower);
    q.set(Value("AskPrice1"), l.ask);
    q.set(Value("BidPrice1"), l.bid);
    const std::string t = entry::check_czce_leg(i, "TA709", q, kNow);
    if (l.passes)
      EXPECT_EQ(t, "") << l.why;
    else
      EXPECT_EQ(body(t), " -报单:CZCE的组合合约子合约TA709双边无报价或停板不允许报单,报单参数:" + req(i) + "\n")
          << l.why;
  }

  struct Price {
    const char* why;
    Record i;
    Value last;
    Value expected;
  };
  Record comb_limit = order(10.0, 1);
  comb_limit.set(Value("InstrumentID"), Value("SPD TA705&TA709"));
  const Price prices[] = {
      {"a limit order on a single id: its limit", order(455.0, 1), 450.0, 455.0},
      {"a market order: the last price", order(Value(), 1), 450.0, 450.0},
      {"last price outside the limits: pre-settlement", order(Value(), 1), 501.0, 448.0},
      {"NaN last price: pre-settlement", order(Value(), 1), kNaN, 448.0},
      {"a limit order on a combination: the quote's last", comb_limit, 450.0, 450.0},
  };
  for (const Price& p : prices) {
    Record q = quote(500.0, 400.0);
    q.set(Value("LastPrice"), p.last);
    EXPECT_EQ(entry::valuation_price(p.i, q), p.expected) << p.why;
  }
}

TEST(EntryChecks, OpeningCostsAndAvailableFunds) {
  const Record fees{{"OpenRatioByMoney", 0.0001}, {"OpenRatioByVolume", 0.0}};
  const Record option_fees{{"OpenRatioByMoney", 0.0}, {"OpenRatioByVolume", 1.0}};
  const Record position{{"margin_rate_long", 0.09},
                        {"margin_rate_short", 0.1},
                        {"margin_volume_long", 0.0},
                        {"margin_volume_short", 5.0}};
  struct Cost {
    const char* why;
    Record i;
    Value price;
    Record fees;
    bool option;
    Value per_lot;
    double commission, cost;
    bool other_side = false;  // a spread's second leg: it trades opposite to the order
  };
  const Cost costs[] = {
      {"future bought: long margin rate", order(3300.0, 2, "Buy"), 3300.0, fees, false, Value(),
       2 * (3300.0 * 10 * 0.0001 + 0.0), 2 * (3300.0 * 10 * 0.0001 + 0.0) + 2 * (3300.0 * 10 * 0.09 + 0.0)},
      {"future sold: short rate and per-lot margin", order(3300.0, 2, "Sell"), 3300.0, fees, false, Value(),
       2 * (3300.0 * 10 * 0.0001 + 0.0), 2 * (3300.0 * 10 * 0.0001 + 0.0) + 2 * (3300.0 * 10 * 0.1 + 5.0)},
      {"option bought: commission plus V premiums", order(50.0, 3, "Buy"), 50.0, option_fees, true, 500.0, 3.0,
       3.0 + 3 * 500.0},
      {"option sold: commission plus V sold-lot margins", order(50.0, 3, "Sell"), 50.0, option_fees, true, 2000.0,
       3.0, 3.0 + 3 * 2000.0},
      // A spread bought sells its second leg: that leg opens short lots, at the short rates.
      {"second leg of a spread bought: short rate and per-lot margin", order(3300.0, 2, "Buy"), 3300.0, fees, false,
       Value(), 2 * (3300.0 * 10 * 0.0001 + 0.0), 2 * (3300.0 * 10 * 0.0001 + 0.0) + 2 * (3300.0 * 10 * 0.1 + 5.0),
       true},
      {"second leg of a spread sold: long margin rate", order(3300.0, 2, "Sell"), 3300.0, fees, false, Value(),
       2 * (3300.0 * 10 * 0.0001 + 0.0), 2 * (3300.0 * 10 * 0.0001 + 0.0) + 2 * (3300.0 * 10 * 0.09 + 0.0), true},
      {"option leg bought by a spread sold: its premium", order(50.0, 3, "Sell"), 50.0, option_fees, true, 500.0, 3.0,
       3.0 + 3 * 500.0, true},
  };
  EXPECT_TRUE(entry::leg_buys(order(1.0, 1, "Buy"), false));
  EXPECT_FALSE(entry::leg_buys(order(1.0, 1, "Buy"), true));
  EXPECT_TRUE(entry::leg_buys(order(1.0, 1, "Sell"), true));
  for (const Cost& c : costs) {
    const entry::LegCost got =
        entry::opening_cost(c.i, c.price, Value(10), c.fees, position, c.option, c.per_lot, c.other_side);
    EXPECT_EQ(got.commission, c.commission) << c.why;
    EXPECT_EQ(got.cost, c.cost) << c.why;
  }

  auto account = [](double balance, double profit, double frozen_margin, double frozen_fees,
                    double frozen_cash = 0.0) {
    return Record{{"Balance", balance},           {"PositionProfit", profit},   {"CurrMargin", 0.0},
                  {"FrozenMargin", frozen_margin}, {"FrozenCommission", frozen_fees}, {"FrozenCash", frozen_cash},
                  {"DeliveryMargin", 0.0}};
  };
  struct Funds {
    const char* why;
    Record account;
    double margins, commissions, expected;
    double loss_in_holds = 0.0;
  };
  const Funds funds[] = {
      {"a floating profit is taken out", account(1000, 50, 0, 0), 0.0, 0.0, 950.0},
      {"a floating loss stays in", account(1000, -50, 0, 0), 0.0, 0.0, 1000.0},
      {"own working orders' margin above the account's", account(1000, 0, 30, 0), 40.0, 0.0, 960.0},
      {"the account's frozen margin above own", account(1000, 0, 50, 0), 40.0, 0.0, 950.0},
      {"frozen fees: the larger of the two", account(1000, 0, 0, 5), 0.0, 7.0, 993.0},
      // One resting option buy of 2 lots at a 150 premium (300) beside a future's 40 of margin:
      // the front freezes 40 as margin and 300 as cash, our orders' margins are 340 with the
      // premium in them. The premium is held once: 1000 - 340.
      {"a resting option buy's premium, frozen by both sides, held once", account(1000, 0, 40, 0, 300), 340.0,
       0.0, 660.0},
      // The front has not heard of the option buy yet: our 340 is the larger.
      {"premium our orders hold, the front not yet", account(1000, 0, 40, 0, 0), 340.0, 0.0, 660.0},
      // Our own figure lags (the order filled part, the front froze more): the front's 40 + 300.
      {"the front's frozen margin and premium above own", account(1000, 0, 40, 0, 300), 100.0, 0.0, 660.0},
      {"frozen premium, no working orders of our own", account(1000, 0, 0, 0, 250), 0.0, 0.0, 750.0},
      // The account's own rule of the gain held back: PositionProfit + the loss an option side's
      // hold took off already, when 0 or more. A 70 gain beside a 20 loss that lowered a hold:
      // 70 is held back, not 50.
      {"a gain beside a loss the holds took off: the gain held back whole", account(1000, 50, 0, 0), 0.0, 0.0,
       930.0, 20.0},
      // -10 of profit, 30 of it a hold's loss: the other positions gain 20, held back.
      {"a loss in holds above the loss: the rest is a gain held back", account(1000, -10, 0, 0), 0.0, 0.0, 980.0,
       30.0},
      {"a loss beyond the holds' loss: nothing held back", account(1000, -50, 0, 0), 0.0, 0.0, 1000.0, 30.0},
  };
  for (const Funds& f : funds)
    EXPECT_EQ(entry::available_funds(f.account, f.margins, f.commissions, f.loss_in_holds), f.expected) << f.why;
  // max(NaN, 0) keeps the NaN, and NaN funds refuse (FundsAdmitOnlyFiniteFigures).
  const double nan_funds = entry::available_funds(account(1000, kNaN, 0, 0), 0.0, 0.0, 0.0);
  EXPECT_TRUE(std::isnan(nan_funds));
  EXPECT_NE(entry::check_funds(order(1.0, 1), 1e12, nan_funds, kNow), "");

  const Record i = order(450.0, 1);
  EXPECT_EQ(entry::check_funds(i, 950.0, 950.0, kNow), "") << "a margin equal to the funds passes";
  EXPECT_EQ(body(entry::check_funds(i, 950.01, 950.0, kNow)),
            " -报单:可用资金不足,可用资金:950.0,下单保证金/权利金950.01,下单参数:" + req(i) + "\n");
  Record missing = account(1000, 0, 0, 0);
  missing.erase(Value("DeliveryMargin"));
  EXPECT_THROW(entry::available_funds(missing, 0.0, 0.0, 0.0), entry::MissingField);
}

TEST(EntryChecks, ClosableVolumeTable) {
  const Record position{{"pos_long", 8},        {"pos_short", 9},       {"pos_long_today", 3},
                        {"pos_short_today", 4}, {"pos_long_his", 5},    {"pos_short_his", 5},
                        {"long_frozen_today", 1}, {"short_frozen_today", 2}, {"long_frozen_his", 1},
                        {"short_frozen_his", 3}};
  struct Row {
    const char* exchange;
    const char* direction;
    const char* offset;
    int available;
    const char* fragment;
    bool other_side = false;  // a spread's second leg: a buying order closes its long lots
  };
  const Row rows[] = {
      {"SHFE", "Buy", "CloseToday", 4 - 2, ":空头平今仓数量超过可用今持仓量,可用:"},
      {"SHFE", "Buy", "Close", 5 - 3, ":空头平昨仓数量超过可用昨持仓量,可用:"},
      {"INE", "Sell", "CloseToday", 3 - 1, ":多头平今仓数量超过可用今持仓量,可用:"},
      {"INE", "Sell", "Close", 5 - 1, ":多头平昨仓数量超过可用昨持仓量,可用:"},
      // Elsewhere both offsets meet the whole position less the frozen-today volume.
      {"DCE", "Buy", "CloseToday", 9 - 2, ":空头平仓数量超过可用持仓量,可用:"},
      {"CZCE", "Buy", "Close", 9 - 2, ":空头平仓数量超过可用持仓量,可用:"},
      {"DCE", "Sell", "CloseToday", 8 - 1, ":多头平仓数量超过可用持仓量,可用:"},
      {"CFFEX", "Sell", "Close", 8 - 1, ":多头平仓数量超过可用持仓量,可用:"},
      // A spread's second leg: a sell closes the leg's short lots, a buy its long ones.
      {"DCE", "Sell", "Close", 9 - 2, ":空头平仓数量超过可用持仓量,可用:", true},
      {"CZCE", "Buy", "CloseToday", 8 - 1, ":多头平仓数量超过可用持仓量,可用:", true},
      {"SHFE", "Sell", "CloseToday", 4 - 2, ":空头平今仓数量超过可用今持仓量,可用:", true},
      {"SHFE", "Buy", "Close", 5 - 1, ":多头平昨仓数量超过可用昨持仓量,可用:", true},
  };
  for (const Row& r : rows) {
    const Record fits = order(450.0, r.available, r.direction, r.offset);
    EXPECT_EQ(entry::check_closable(fits, Value(r.exchange), position, kNow, r.other_side), "")
        << r.exchange << r.offset;
    const Record over = order(450.0, r.available + 1, r.direction, r.offset);
    EXPECT_EQ(body(entry::check_closable(over, Value(r.exchange), position, kNow, r.other_side)),
              std::string(" -报单") + r.fragment + std::to_string(r.available) + ",报单参数:" + req(over) + "\n")
        << r.exchange << r.direction << r.offset;
  }
  // An opening order meets no row.
  EXPECT_EQ(entry::check_closable(order(450.0, 100), Value("SHFE"), position, kNow), "");
}

// A check admits only what it has proved: a NaN or an infinity on either side refuses, with both
// figures named; a cost that overflowed (a price of 1e308 times the multiplier is inf, and inf
// times a zero rate is NaN) comes out of opening_cost as such a figure.
TEST(EntryChecks, FundsAdmitOnlyFiniteFigures) {
  const double kInf = std::numeric_limits<double>::infinity();
  const Record i = order(450.0, 1);
  const std::string tail = ",下单参数:" + req(i) + "\n";
  const std::string head = " -报单:可用资金或下单保证金/权利金不是有限数值,可用资金:";
  struct Row {
    const char* why;
    double margin, available;
    std::string text;  // empty: admitted
  };
  const Row rows[] = {
      {"NaN funds", 100.0, kNaN, head + "nan,下单保证金/权利金100.0" + tail},
      {"NaN cost", kNaN, 1000.0, head + "1000.0,下单保证金/权利金nan" + tail},
      {"both NaN", kNaN, kNaN, head + "nan,下单保证金/权利金nan" + tail},
      {"an overflowed cost", kInf, 1000.0, head + "1000.0,下单保证金/权利金inf" + tail},
      {"infinite funds", 100.0, kInf, head + "inf,下单保证金/权利金100.0" + tail},
      {"a negative infinite cost", -kInf, 1000.0, head + "1000.0,下单保证金/权利金-inf" + tail},
      {"finite and equal", 1000.0, 1000.0, ""},
  };
  for (const Row& r : rows) EXPECT_EQ(body(entry::check_funds(i, r.margin, r.available, kNow)), r.text) << r.why;

  // The figures that reach the check: a NaN multiplier or fee ratio, and a price of 1e308.
  const Record fees{{"OpenRatioByMoney", 0.0001}, {"OpenRatioByVolume", 3.0}};
  const Record position{{"margin_rate_long", 0.1}, {"margin_volume_long", 0.0}, {"margin_rate_short", 0.1},
                        {"margin_volume_short", 0.0}};
  EXPECT_TRUE(std::isnan(entry::opening_cost(i, Value(450.0), Value(kNaN), fees, position, false, Value()).cost));
  const Record nan_fees{{"OpenRatioByMoney", kNaN}, {"OpenRatioByVolume", 3.0}};
  EXPECT_TRUE(std::isnan(entry::opening_cost(i, Value(450.0), Value(10), nan_fees, position, false, Value()).cost));
  const Record no_fees{{"OpenRatioByMoney", 0.0}, {"OpenRatioByVolume", 0.0}};
  const Record no_margin{{"margin_rate_long", 0.0}, {"margin_volume_long", 0.0}, {"margin_rate_short", 0.0},
                         {"margin_volume_short", 0.0}};
  EXPECT_TRUE(std::isnan(entry::opening_cost(i, Value(1e308), Value(10), no_fees, no_margin, false, Value()).cost));
  EXPECT_TRUE(std::isinf(entry::opening_cost(i, Value(1e308), Value(10), fees, position, false, Value()).cost));
}

// The order terms where a request may leave them out (the back-test's requests): absent is
// speculation without conditions, present is checked as live order entry checks it.
TEST(EntryChecks, OrderTermsWithAbsentTermsAsDefaults) {
  Record bare = order(450.0, 1);
  EXPECT_EQ(entry::check_order_terms(bare, kNow, true), "");
  EXPECT_THROW(entry::check_order_terms(bare, kNow), entry::MissingField);
  struct Row {
    const char* key;
    Value value;
    std::string fragment;
  };
  const Row rows[] = {
      {"HedgeFlag", Value(), "投机套保标志不合法,应为'1'、'2'或'3',HedgeFlag:None"},
      {"HedgeFlag", Value("speculation"), "投机套保标志不合法,应为'1'、'2'或'3',HedgeFlag:'speculation'"},
      {"advanced", Value(false), "报单类型不合法,advanced应为None、'FAK'或'FOK',advanced:False"},
      {"MinVolume", Value(1.0), "最小成交量不合法,应为1到报单数量1之间的整数,MinVolume:1.0"},
  };
  for (const Row& r : rows) {
    Record i = bare;
    i.set(Value(r.key), r.value);
    EXPECT_EQ(body(entry::check_order_terms(i, kNow, true)), " -报单:" + r.fragment + ",报单参数:" + req(i) + "\n")
        << r.key;
  }
}
