// Whether a login's lots show the volumes the booked trades of today opened: a table of lots and
// trades, with the lot counted too many, too few, and the records the check passes over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trader/positions/lots_and_trades.hpp"
#include "trader/positions/position_rules.hpp"

#include "book_rules_support.hpp"

using namespace booktest;

namespace {

const char* kDay = "20261214";

// A long TA709 lot of trade `trade_id`, held `volume`, closed `closed`.
Record lot(const char* trade_id, int volume, int closed = 0, const char* day = kDay, const char* type = "0",
           const char* instrument = "TA709") {
  return rec({{"InstrumentID", Value(instrument)},
              {"OpenDate", Value(day)},
              {"Direction", Value("0")},
              {"TradeID", Value(trade_id)},
              {"TradeType", Value(type)},
              {"Volume", Value(volume)},
              {"CloseVolume", Value(closed)}});
}

// A trade of TA709 bought today, opening (offset "0") unless told otherwise.
Record trade(const char* trade_id, int volume, const char* offset = "0", const char* day = kDay,
             const char* type = "0", const char* instrument = "TA709") {
  return rec({{"InstrumentID", Value(instrument)},
              {"Direction", Value("0")},
              {"TradeID", Value(trade_id)},
              {"TradeType", Value(type)},
              {"OffsetFlag", Value(offset)},
              {"TradingDay", Value(day)},
              {"Volume", Value(volume)}});
}

struct Case {
  const char* why;
  std::vector<Record> lots, trades;
  std::vector<std::string> apart;
};

}  // namespace

TEST(LotsAndTrades, LotsApartFromTrades) {
  const Case cases[] = {
      {"a lot and its trade", {lot("21", 15)}, {trade("21", 15)}, {}},
      {"a lot partly closed", {lot("21", 9, 6)}, {trade("21", 15), trade("22", 6, "3")}, {}},
      {"a lot closed in full", {lot("21", 0, 15)}, {trade("21", 15)}, {}},
      // The fault: the answer counts one lot more than the trade opened.
      {"one lot too many", {lot("21", 16)}, {trade("21", 15)}, {"TA709"}},
      {"one lot too few", {lot("21", 14)}, {trade("21", 15)}, {"TA709"}},
      {"closed beyond the trade", {lot("21", 10, 6)}, {trade("21", 15)}, {"TA709"}},
      // Padded ids read as their plain form.
      {"a padded trade id", {lot("      21", 15)}, {trade("21", 15)}, {}},
      {"only the instrument apart",
       {lot("21", 16), lot("31", 2, 0, kDay, "0", "m2705")},
       {trade("21", 15), trade("31", 2, "0", kDay, "0", "m2705")},
       {"TA709"}},
      // Passed over: nothing to hold the lot against.
      {"a lot whose trade is not booked", {lot("23", 4)}, {trade("21", 15)}, {}},
      {"a trade without a lot", {}, {trade("21", 15)}, {}},
      {"an earlier day's lot", {lot("21", 16, 0, "20261211")}, {trade("21", 15)}, {}},
      {"an earlier day's trade", {lot("21", 16)}, {trade("21", 15, "0", "20261211")}, {}},
      {"a close", {lot("21", 16)}, {trade("21", 15, "1")}, {}},
      {"a combination's leg lot", {lot("21", 16, 0, kDay, "4")}, {trade("21", 15, "0", kDay, "4")}, {}},
  };
  for (const Case& c : cases) {
    Record details, trades;
    for (const Record& l : c.lots) details.set(Value(bk::lot_key(l)), Value(l));
    int n = 0;
    for (const Record& t : c.trades) trades.set(Value("CZCE_1_" + std::to_string(++n)), Value(t));
    EXPECT_EQ(bk::lots_apart_from_trades(details, trades, kDay), c.apart) << c.why;
  }
}
