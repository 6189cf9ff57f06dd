// The depth rules: price decimals and the enrichment of a depth snapshot. Times are local
// times of Asia/Shanghai.
#include <gtest/gtest.h>

#include "trader/positions/depth_rules.hpp"

#include "book_rules_support.hpp"

using namespace booktest;

// One rule for every path (depth answer, quote engine, back-test quote snapshot): the tick as
// Python writes it.
TEST_F(Books, PriceDecimals) {
  // Each case pairs a tick with the decimals expected from its text: 0.2 reads "0.2", one digit
  // after the point, so 1, while 1e-05 reads with no point at all, so 0.
  const struct {
    Value tick;
    int64_t decs;
  } cases[] = {{Value(0.2), 1},    {Value(0.01), 2},   {Value(0.05), 2}, {Value(0.0001), 4},
               {Value(1e-05), 0},  {Value(1.0), 1},    {Value(5.0), 1},  {Value(0.5), 1},
               {Value(2.5e-05), 5},  // "2.5e-05": five characters after the point
               {Value(5), 0},        // an int has no point
               {Value(1), 0},
               {Value("0.50"), 2},   // a text as it is
               {Value("1.2.3"), 1}};  // up to the next point
  // The tick's repr in the failure message names the case that broke.
  for (const auto& c : cases) EXPECT_EQ(bk::price_decs(c.tick), c.decs) << fg::repr(c.tick);
}

namespace {
// A raw snapshot in which bid level 2 and ask level 5 have zero volume, so enrichment should blank
// those prices; ClosePrice is 0.0 and AveragePrice a raw 1.0 that enrichment must replace.
Record depth(const char* exch, int volume, double turnover, const char* update_time) {
  Record q = rec({{"InstrumentID", Value("x")}, {"ExchangeID", Value(exch)}, {"LastPrice", Value(3500.0)},
                  {"OpenPrice", Value(3490.0)}, {"ClosePrice", Value(0.0)}, {"HighestPrice", Value(3510.0)},
                  {"LowestPrice", Value(3480.0)}, {"Volume", Value(volume)}, {"Turnover", Value(turnover)},
                  {"UpdateTime", Value(update_time)}, {"AveragePrice", Value(1.0)}, {"TradingDay", Value("19700101")},
                  {"ActionDay", Value("19700101")}});
  for (int l = 1; l <= 5; ++l) {
    std::string n = std::to_string(l);
    q.set(Value("BidPrice" + n), Value(3499.0));
    q.set(Value("BidVolume" + n), Value(l == 2 ? 0 : 5));
    q.set(Value("AskPrice" + n), Value(3501.0));
    q.set(Value("AskVolume" + n), Value(l == 5 ? 0 : 5));
  }
  return q;
}
}  // namespace

TEST_F(Books, DepthSnapshotsAreEnriched) {
  // A blank UpdateTime is filled from this clock (09:30:05) and ActionDay from its date, while
  // TradingDay comes from the argument, one day later.
  const bk::SysClock::time_point now = local(2024, 3, 4, 9, 30, 5);
  const struct {
    const char* exch;
    int volume;
    double turnover;
    // The instrument's VolumeMultiple; the SHFE average is turnover / (volume * multiple):
    // 35000000 / (1000 * 10) = 3500.
    int vm;
    Value options_type;
    double avg;
    // The expected ins_class, chosen from OptionsType: "0" gives FUTURE, "1" CALL, 2 PUT.
    const char* cls;
  } cases[] = {
      {"SHFE", 1000, 35000000.0, 10, Value("0"), 3500.0, "FUTURE"},
      {"CZCE", 1000, 35000000.0, 10, Value("0"), 35000.0, "FUTURE"},
      {"DCE", 1000, 0.0, 10, Value(2), kNan, "PUT"},
      {"SHFE", 1000, 35000000.0, 0, Value("1"), kNan, "CALL"},  // no multiplier: no average
      {"SHFE", 0, 0.0, 10, Value("0"), kNan, "FUTURE"},
  };
  for (const auto& c : cases) {
    Record ins = rec({{"VolumeMultiple", Value(c.vm)}, {"PriceTick", Value(0.2)},
                      {"OptionsType", c.options_type}, {"ProductClass", Value("1")}});
    // An empty UpdateTime makes the clock time the expected one.
    Record q = depth(c.exch, c.volume, c.turnover, "");
    bk::enrich_depth(q, ins, "20240305", now);
    double avg = q.at(Value("AveragePrice")).as_float();
    if (std::isnan(c.avg)) {
      EXPECT_TRUE(std::isnan(avg)) << c.exch << c.volume;
    } else {
      EXPECT_EQ(avg, c.avg) << c.exch;
    }
    EXPECT_EQ(q.at(Value("ins_class")), Value(c.cls));
    EXPECT_EQ(q.at(Value("TradingDay")), Value("20240305"));
    EXPECT_EQ(q.at(Value("ActionDay")), Value("20240304"));
    // PriceTick 0.2 gives one decimal.
    EXPECT_EQ(q.at(Value("price_decs")), Value(1));
    EXPECT_EQ(q.at(Value("UpdateTime")), Value("09:30:05"));
    EXPECT_TRUE(std::isnan(q.at(Value("BidPrice2")).as_float()));  // untraded levels
    EXPECT_TRUE(std::isnan(q.at(Value("AskPrice5")).as_float()));
    EXPECT_EQ(q.at(Value("BidPrice1")), Value(3499.0));
    // A snapshot with zero volume is untraded, so its last and open prices become NaN.
    EXPECT_EQ(std::isnan(q.at(Value("LastPrice")).as_float()), c.volume == 0);
    EXPECT_EQ(std::isnan(q.at(Value("OpenPrice")).as_float()), c.volume == 0);
  }
  Record ins = rec({{"VolumeMultiple", Value(10)}, {"PriceTick", Value(1.0)}, {"OptionsType", Value("0")},
                    {"ProductClass", Value("1")}});
  // A given UpdateTime stays as it is rather than taking the clock.
  Record q = depth("SHFE", 10, 100.0, "10:11:12");
  bk::enrich_depth(q, ins, "20240305", now);
  EXPECT_EQ(q.at(Value("UpdateTime")), Value("10:11:12"));
  Record missing = depth("SHFE", 10, 100.0, "");
  // Without Turnover the enrichment throws KeyError before it writes anything, so the record keeps
  // its raw AveragePrice.
  missing.erase(Value("Turnover"));
  EXPECT_THROW(bk::enrich_depth(missing, ins, "20240305", now), fg::KeyError);
  EXPECT_EQ(missing.at(Value("AveragePrice")), Value(1.0));  // nothing changed
}

