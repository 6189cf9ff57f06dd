// Opening a position lot from a fill: margins by direction, option and combination type, the
// lot's fields in order and kind, TimeFirstVolume by exchange, the one-time store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trader/positions/position_rules.hpp"
#include "trader/trades/opening_lots.hpp"
#include "trade_books_fixture.hpp"

using namespace fgtest;
namespace tr = fg::trades;

namespace {

Record opening_fill(const char* exchange, const char* dir, const char* type, int volume, double price) {
  return rec({{"BrokerID", Value("9999")},   {"InvestorID", Value("00001")}, {"HedgeFlag", Value("1")},
              {"Direction", Value(dir)},     {"TradingDay", Value(kToday)},  {"TradeID", Value("   12")},
              {"Volume", Value(volume)},     {"Price", Value(price)},        {"SettlementID", Value(1)},
              {"TradeType", Value(type)},    {"ExchangeID", Value(exchange)}, {"InvestUnitID", Value("")},
              {"InstrumentID", Value("x2405")}, {"OffsetFlag", Value("0")}});
}

Record position_rates() {
  return rec({{"margin_rate_long", Value(0.1)}, {"margin_volume_long", Value(0)},
              {"margin_rate_short", Value(0.12)}, {"margin_volume_short", Value(5.0)}});
}

Record instrument(Value options_type) {
  return Instrument{.id = "x2405", .options_type = options_type, .long_ratio = 0.08, .short_ratio = 0.09}.record();
}

// Counts the option-margin look-ups and answers 120.0 a contract.
struct OptionMargin {
  int calls = 0;
  tr::OptionMarginFn fn() {
    return [this](const std::string& id, double price) {
      ++calls;
      EXPECT_EQ(id, "x2405");
      EXPECT_EQ(price, 3500.0);
      return 120.0;
    };
  }
};

}  // namespace

TEST(OpeningLots, MarginsByDirectionOptionAndCombinationType) {
  const struct {
    const char* dir;
    Value options_type;
    const char* type;
    double margin, exch;
    int option_calls;
    bool ties_up;
  } cases[] = {
      // 2 x (3500.0 x 10 x 0.1 + 0) and 2 x (3500.0 x 10 x 0.08): the worked figures.
      {"0", Value("0"), "0", 7000.0, 5600.0, 0, true},
      // A sell at the short rates, the per-contract amount inside the bracket.
      {"1", Value("0"), "0", 2 * (3500.0 * 10 * 0.12 + 5.0), 2 * (3500.0 * 10 * 0.09), 0, true},
      // A combination's fill ties up nothing on the lot, either side.
      {"0", Value("0"), "4", 0.0, 0.0, 0, false},
      {"1", Value("0"), "#", 0.0, 0.0, 0, false},
      // A bought option pays its premium, no margin; the type test is not made for options.
      {"0", Value("1"), "0", 0.0, 0.0, 0, false},
      {"0", Value(2), "4", 0.0, 0.0, 0, false},
      // A sold option: Volume x one contract's option margin, on both fields, even as "4".
      {"1", Value("2"), "0", 240.0, 240.0, 1, true},
      {"1", Value(1), "4", 240.0, 240.0, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " " + fg::repr(c.options_type) + " " + c.type);
    OptionMargin om;
    auto m = tr::opening_margins(opening_fill("SHFE", c.dir, c.type, 2, 3500.0), instrument(c.options_type),
                                 position_rates(), 10, om.fn());
    EXPECT_EQ(m.margin, c.margin);
    EXPECT_EQ(m.exch_margin, c.exch);
    EXPECT_EQ(om.calls, c.option_calls);
    EXPECT_EQ(m.ties_up, c.ties_up);
  }
}

// A lot that ties up no margin carries the zero its trader writes for cleared lot figures: 0.0
// live, the integer 0 under the back-test's opening table; a lot that ties up margin its figure.
TEST(OpeningLots, AnUntiedLotWritesTheZeroItIsGiven) {
  tr::LotMargins untied;
  untied.ties_up = false;
  const struct {
    const char* dir;
    tr::LotMargins margins;
    Value zero, want;
  } cases[] = {
      {"0", untied, Value(0), Value(0)},                // a bought option, back-test
      {"0", untied, Value(0.0), Value(0.0)},            // the same, live
      {"1", {240.0, 240.0}, Value(0), Value(240.0)},    // a sold option keeps its figure
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " " + fg::repr(c.zero));
    Record lot = tr::opening_lot(opening_fill("SHFE", c.dir, "0", 2, 3500.0), position_rates(), c.margins, false,
                                 c.zero);
    EXPECT_TRUE(same(lot.at(Value("Margin")), c.want));
    EXPECT_TRUE(same(lot.at(Value("ExchMargin")), c.want));
  }
}

TEST(OpeningLots, TheLotHoldsItsFieldsInOrderWithIntegerZeros) {
  Record lot = tr::opening_lot(opening_fill("SHFE", "0", "0", 2, 3500.0), position_rates(), {7000.0, 5600.0}, false);
  const std::vector<std::pair<const char*, Value>> want = {
      {"BrokerID", Value("9999")},       {"InvestorID", Value("00001")},     {"HedgeFlag", Value("1")},
      {"Direction", Value("0")},         {"OpenDate", Value(kToday)},        {"TradeID", Value("   12")},
      {"Volume", Value(2)},              {"OpenPrice", Value(3500.0)},       {"TradingDay", Value(kToday)},
      {"SettlementID", Value(1)},        {"TradeType", Value("0")},          {"ExchangeID", Value("SHFE")},
      {"CloseProfitByDate", Value(0)},   {"CloseProfitByTrade", Value(0)},   {"PositionProfitByDate", Value(0)},
      {"PositionProfitByTrade", Value(0)}, {"Margin", Value(7000.0)},        {"ExchMargin", Value(5600.0)},
      {"MarginRateByMoney", Value(0.1)}, {"MarginRateByVolume", Value(0)},   {"LastSettlementPrice", Value(3500.0)},
      {"SettlementPrice", Value(3500.0)}, {"CloseVolume", Value(0)},         {"CloseAmount", Value(0)},
      {"TimeFirstVolume", Value(0)},     {"InvestUnitID", Value("")},        {"SpecPosiType", Value(0)},
      {"InstrumentID", Value("x2405")},  {"CombInstrumentID", Value("")},
  };
  ASSERT_EQ(lot.size(), want.size());
  size_t i = 0;
  for (const auto& [k, v] : lot) {
    EXPECT_EQ(k, Value(want[i].first)) << "field " << i;
    EXPECT_TRUE(same(v, want[i].second)) << want[i].first;
    ++i;
  }
  // A sell takes the short rates for the two rate fields, whatever its own type.
  Record sold = tr::opening_lot(opening_fill("SHFE", "1", "4", 2, 3500.0), position_rates(), {}, false);
  EXPECT_TRUE(same(sold.at(Value("MarginRateByMoney")), Value(0.12)));
  EXPECT_TRUE(same(sold.at(Value("MarginRateByVolume")), Value(5.0)));
  EXPECT_TRUE(same(sold.at(Value("TradeType")), Value("4")));
}

TEST(OpeningLots, TimeFirstVolumeByExchange) {
  const struct {
    const char* exchange;
    Value first;
  } cases[] = {{"DCE", Value(2)}, {"GFEX", Value(2)}, {"SHFE", Value(0)}, {"INE", Value(0)},
               {"CFFEX", Value(0)}, {"CZCE", Value(0)}};
  for (const auto& c : cases) {
    const bool is_dce = std::string(c.exchange) == "DCE" || std::string(c.exchange) == "GFEX";
    Record lot = tr::opening_lot(opening_fill(c.exchange, "0", "0", 2, 3500.0), position_rates(), {}, is_dce);
    EXPECT_TRUE(same(lot.at(Value("TimeFirstVolume")), c.first)) << c.exchange;
  }
}

TEST(OpeningLots, StoredOnceUnderTheOneLotKey) {
  Record details;
  Record lot = tr::opening_lot(opening_fill("DCE", "0", "0", 2, 3500.0), position_rates(), {7000.0, 5600.0}, true);
  EXPECT_EQ(fg::books::store_new_lot(details, lot), "x2405202403010   120");
  // The same key again (a position-detail answer loaded it, say): the stored lot stays.
  Record again = lot;
  again.set(Value("Volume"), Value(9));
  EXPECT_EQ(fg::books::store_new_lot(details, again), "");
  ASSERT_EQ(details.size(), 1u);
  EXPECT_TRUE(same(details.at(Value("x2405202403010   120")).as_map().at(Value("Volume")), Value(2)));
  // A combination's lot keys "4"; a "#" fill keys "0" as the detail answers do, keeping "#".
  const struct {
    const char* type;
    const char* key;
  } cases[] = {{"4", "x240520240301112   124"}, {"#", "x240520240301112   120"}};
  for (const auto& c : cases) {
    Record d;
    Record l = tr::opening_lot(opening_fill("DCE", "1", c.type, 1, 3500.0), position_rates(), {}, true);
    l.set(Value("TradeID"), Value("12   12"));
    EXPECT_EQ(fg::books::store_new_lot(d, l), c.key);
    EXPECT_TRUE(same(d.at(Value(c.key)).as_map().at(Value("TradeType")), Value(c.type)));
  }
}
