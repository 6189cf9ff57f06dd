// Whether a login's combination rows and leg lots tell the same moment: a table of rows, lots and
// booked trades, with the moments a fill or a close between the two answers leaves behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trader/positions/combination_books.hpp"
#include "trader/positions/position_rules.hpp"

#include "book_rules_support.hpp"

using namespace booktest;

namespace {

const char* kDay = "20261214";

// A leg lot of leg 1 (m2705) of SP m2705&m2709, bought.
Record lot(const char* trade_id, int volume, const char* type = "4", const char* day = kDay) {
  return rec({{"InstrumentID", Value("m2705")},
              {"OpenDate", Value(day)},
              {"Direction", Value("0")},
              {"TradeID", Value(trade_id)},
              {"TradeType", Value(type)},
              {"Volume", Value(volume)}});
}

// The row of leg 1 that holds that lot.
Record row(const char* trade_id, int total, const char* day = kDay) {
  return rec({{"CombInstrumentID", Value("SP m2705&m2709")},
              {"InstrumentID", Value("m2705")},
              {"OpenDate", Value(day)},
              {"Direction", Value("0")},
              {"TradeID", Value(trade_id)},
              {"LegID", Value(0)},
              {"ComTradeID", Value(trade_id)},
              {"TotalAmt", Value(total)}});
}

Record trade(const char* trade_id) {
  return rec({{"InstrumentID", Value("m2705")}, {"TradeID", Value(trade_id)}, {"Volume", Value(1)}});
}

struct Case {
  const char* why;
  std::vector<Record> lots, rows, trades;
  bool whole;
};

}  // namespace

TEST(CombinationBooks, RowsMeetLots) {
  const Case cases[] = {
      {"a row and its lot", {lot("11", 2)}, {row("11", 2)}, {trade("11")}, true},
      {"nothing held", {}, {}, {}, true},
      // The rows answered after the lots: a fill between them has a row without its lot.
      {"a row whose lot is not in", {}, {row("12", 2)}, {}, false},
      // A close between the rows answer and the lots answer: the row still holds the lot.
      {"a row whose lot is closed", {lot("11", 0)}, {row("11", 2)}, {trade("11")}, false},
      {"a closed row and its closed lot", {lot("11", 0)}, {row("11", 0)}, {trade("11")}, true},
      {"a closed row whose lot is not in", {}, {row("11", 0)}, {}, true},
      // The fault: filled after the trade answer and after the rows answer, before the lots one.
      {"a lot of today no row holds, its fill unknown", {lot("13", 3)}, {}, {}, false},
      {"beside a row that holds another lot", {lot("11", 2), lot("13", 3)}, {row("11", 2)}, {trade("11")}, false},
      // A combination broken by a close of the other leg: its fill is booked, no row holds it.
      {"a lot of today no row holds, its fill booked", {lot("13", 3)}, {}, {trade("13")}, true},
      // Not judged: an earlier day's lot (its trade is not in today's book), a plain lot.
      {"a lot of an earlier day no row holds", {lot("9", 3, "4", "20261211")}, {}, {}, true},
      {"a plain lot", {lot("14", 1, "0")}, {}, {}, true},
  };
  for (const Case& c : cases) {
    Record details, rows, trades;
    for (const Record& l : c.lots) details.set(Value(bk::lot_key(l)), Value(l));
    for (const Record& r : c.rows) rows.set(Value(bk::combine_detail_key(r)), Value(r));
    int n = 0;
    for (const Record& t : c.trades) trades.set(Value("DCE_1_" + std::to_string(++n)), Value(t));
    EXPECT_EQ(bk::rows_meet_lots(details, rows, trades, kDay), c.whole) << c.why;
  }
}
