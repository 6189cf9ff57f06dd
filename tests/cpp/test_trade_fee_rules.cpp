// The trade-fee rules: the replay order of trades and lots, and the replay of one position side.
#include <gtest/gtest.h>

#include "trader/accounting/trade_fee_rules.hpp"

#include "book_rules_support.hpp"

using namespace booktest;

namespace {

// Every record built here has Price 3000.0 and date 20250110 unless a date is given; the ids and
// times are what each case varies.
Record t(const char* tid, const char* dir, const char* flag, int volume, const char* time, const char* date = "20250110") {
  return rec({{"TradeID", Value(tid)}, {"Direction", Value(dir)}, {"OffsetFlag", Value(flag)},
              {"Volume", Value(volume)}, {"Price", Value(3000.0)}, {"TradeDate", Value(date)},
              {"TradeTime", Value(time)}});
}

std::vector<std::string> ids(const List& l) {
  std::vector<std::string> out;
  // TradeID is read as stored, so " 3" and "3" stay distinct in the expected lists.
  for (const Value& v : l) out.push_back(v.as_map().at(Value("TradeID")).as_str());
  return out;
}

}  // namespace

TEST(TradeFeeRules, ReplayOrder) {
  // Equal date-time: numeric TradeID (blanks dropped), then input order; an empty time is
  // midnight.
  List trades = {Value(t("  100", "0", "0", 1, "09:00:00")), Value(t("   99", "0", "0", 1, "09:00:00")),
                 Value(t("7", "0", "0", 1, "")), Value(t("99", "0", "0", 1, "09:00:00")),
                 Value(t("1", "0", "0", 1, "9:0:1"))};
  trades[0].as_map().set(Value("_TradeID"), Value(5));  // a stale scratch key leaves too
  const List sorted = bk::sort_by_datetime_and_tradeid(trades, "trade");
  // "7" has an empty time, so it counts as midnight and comes first. "   99", "99" and "  100"
  // share 09:00:00 and sort by their numbers, 99 before 100, with the two 99s in input order.
  // "9:0:1" is read as 09:00:01, so it comes last.
  EXPECT_EQ(ids(sorted), (std::vector<std::string>{"7", "   99", "99", "  100", "1"}));
  // The sorted records never carry _TradeID, even the one whose input held it.
  for (const Value& v : sorted) EXPECT_FALSE(v.as_map().contains(Value("_TradeID")));
  EXPECT_EQ(ids(trades)[0], "  100");  // the input keeps its order
  // pos: numeric OpenDate, then TradeID; another mode also ComTradeID, which must be there.
  List lots = {Value(rec({{"OpenDate", Value("20250102")}, {"TradeID", Value(" 3")}, {"ComTradeID", Value("2")}})),
               Value(rec({{"OpenDate", Value("20250101")}, {"TradeID", Value("9")}, {"ComTradeID", Value("1")}})),
               Value(rec({{"OpenDate", Value("20250102")}, {"TradeID", Value("3")}, {"ComTradeID", Value("1")}}))};
  // Under "pos", 20250101 comes first. " 3" and "3" tie on both OpenDate and number, so input
  // order puts " 3" first.
  EXPECT_EQ(ids(bk::sort_by_datetime_and_tradeid(lots, "pos")), (std::vector<std::string>{"9", " 3", "3"}));
  // Under "pos_combin", ComTradeID 1 comes before 2, so "3" now precedes " 3".
  EXPECT_EQ(ids(bk::sort_by_datetime_and_tradeid(lots, "pos_combin")), (std::vector<std::string>{"9", "3", " 3"}));
  lots[0].as_map().erase(Value("ComTradeID"));
  EXPECT_THROW(bk::sort_by_datetime_and_tradeid(lots, "pos_combin"), fg::KeyError);
  // Values that do not read as their integer or date-time.
  for (const Record& bad : {t("x1", "0", "0", 1, "09:00:00"), t("1", "0", "0", 1, "25:00:00"),
                            t("1", "0", "0", 1, "09:00:00", "2025011"), t("1", "0", "0", 1, "09:00:00", "20250230")})
    EXPECT_THROW(bk::sort_by_datetime_and_tradeid(List{Value(bad)}, "trade"), std::invalid_argument) << fg::repr(Value(bad));
}

TEST(TradeFeeRules, ReplayOfOneSide) {
  // Only the per-volume rates are set: open 1, close 1 and close-today 3. Each row's fee is
  // therefore lots times rate.
  const Record m = rec({{"OpenRatioByMoney", Value(0.0)}, {"OpenRatioByVolume", Value(1.0)},
                        {"CloseRatioByMoney", Value(0.0)}, {"CloseRatioByVolume", Value(1.0)},
                        {"CloseTodayRatioByMoney", Value(0.0)}, {"CloseTodayRatioByVolume", Value(3.0)}});
  // Long opens are 2 lots at 09:01 and 1 at 10:00. Its closes are 3 lots at 09:30 and 1 at 10:30.
  // Trade 5 opens short, so the short side has no close.
  const std::vector<Record> day = {t("1", "0", "0", 2, "09:01:00"), t("2", "1", "1", 3, "09:30:00"),
                                   t("3", "0", "0", 1, "10:00:00"), t("4", "1", "1", 1, "10:30:00"),
                                   t("5", "1", "0", 4, "11:00:00")};
  struct Row {
    const char* name;
    const char* dir;
    const char* trade_id;
    Value expect;
  } rows[] = {
      {"long side total: 2x3+1x1, then 1x1", "0", "", Value(8.0)},
      {"the first close", "0", "2", Value(7.0)},
      {"the second close pays close rates", "0", "4", Value(1.0)},
      {"an open's id on its side: the side's total", "0", "1", Value(8.0)},
      {"short side without a close", "1", "", Value(0.0)},
      {"an id the side lacks", "1", "2", Value(0)},
  };
  for (const Row& r : rows) {
    const Value got = bk::replay_side_fee(day, Value(r.dir), Value("0"), Value(r.trade_id), 10, m);
    EXPECT_EQ(got, r.expect) << r.name;
    // A side without a fee gives the integer 0, not 0.0; the row with an id the side lacks expects
    // the same.
    EXPECT_EQ(got.is_int(), r.expect.is_int()) << r.name;
  }
  // An empty day also gives an integer 0.
  EXPECT_EQ(bk::replay_side_fee({}, Value("0"), Value("0"), Value(""), 10, m), Value(0));
  EXPECT_TRUE(bk::replay_side_fee({}, Value("0"), Value("0"), Value(""), 10, m).is_int());
}
