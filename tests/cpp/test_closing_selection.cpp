// Which lots and rows a closing fill may take, and their order: the close-date rule by exchange
// and offset, the candidate tests of each list, and oldest first by whole numbers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trader/trades/closing_selection.hpp"
#include "trade_books_fixture.hpp"

using namespace fgtest;
namespace tr = fg::trades;

namespace {

std::vector<std::string> trade_ids(const List& l) {
  std::vector<std::string> out;
  for (const Value& v : l) out.push_back(v.as_map().at(Value("TradeID")).as_str());
  return out;
}

}  // namespace

TEST(ClosingSelection, CloseDateRuleByExchangeAndOffset) {
  const struct {
    const char* exchange;
    const char* offset;
    bool today, older;
  } cases[] = {
      // SHFE and INE: close today takes today's lots, close and close yesterday the older ones,
      // forced closes ("5", "6") any, and "2" none.
      {"SHFE", "3", true, false}, {"SHFE", "1", false, true}, {"SHFE", "4", false, true},
      {"SHFE", "2", false, false}, {"SHFE", "5", true, true}, {"SHFE", "6", true, true},
      {"INE", "3", true, false},  {"INE", "1", false, true},  {"INE", "4", false, true},
      {"INE", "2", false, false}, {"INE", "5", true, true},   {"INE", "6", true, true},
      // Every other exchange ignores the date, whatever the offset.
      {"CFFEX", "3", true, true}, {"CFFEX", "4", true, true}, {"DCE", "3", true, true},
      {"GFEX", "1", true, true},  {"CZCE", "2", true, true},  {"XYZ", "3", true, true},
  };
  for (const auto& c : cases) {
    Record trade = Fill{.exchange = c.exchange, .offset = c.offset}.record();
    EXPECT_EQ(tr::may_close(trade, Value(kToday), kToday), c.today) << c.exchange << " " << c.offset;
    EXPECT_EQ(tr::may_close(trade, Value(kYesterday), kToday), c.older) << c.exchange << " " << c.offset;
  }
}

TEST(ClosingSelection, CandidateLotsAndRows) {
  TradeBooks b;
  b.add(Lot{.trade_id = "1"});                               // long, ordinary
  b.add(Lot{.trade_id = "2", .type = "4"});                  // a combination's leg: not single
  b.add(Lot{.trade_id = "3", .type = "#"});                  // likewise
  b.add(Lot{.trade_id = "4", .volume = 0, .first = 2});      // only first-open count left
  b.add(Lot{.trade_id = "5", .volume = 0, .first = 0});      // empty
  b.add(Lot{.dir = "1", .trade_id = "6"});                   // the fill's own side
  b.add(Lot{.id = "rb2410", .trade_id = "7"});               // another instrument
  Record sell = Fill{.exchange = "DCE", .dir = "1"}.record();
  EXPECT_EQ(trade_ids(tr::select_lots(b.details, sell, "rb2405", tr::Side::Opposite, false, kToday)),
            (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(trade_ids(tr::select_lots(b.details, sell, "rb2405", tr::Side::Opposite, true, kToday)),
            (std::vector<std::string>{"1", "4"}));
  // Leg 2 of a combination close takes the fill's own side.
  EXPECT_EQ(trade_ids(tr::select_lots(b.details, sell, "rb2405", tr::Side::Same, false, kToday)),
            (std::vector<std::string>{"6"}));

  b.add(Row{.trade_id = "1", .id = "m2405", .comb = "SP m2405&m2409"});
  b.add(Row{.trade_id = "2", .id = "m2405", .comb = "SPC m2405&y2405"});
  b.add(Row{.trade_id = "3", .id = "m2405", .total = 0});
  b.add(Row{.trade_id = "4", .id = "m2405", .dir = "1"});
  EXPECT_EQ(trade_ids(tr::select_rows(b.combos, sell, "m2405", tr::Side::Opposite, "", kToday)),
            (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(trade_ids(tr::select_rows(b.combos, sell, "m2405", tr::Side::Opposite, "SP m2405&m2409", kToday)),
            (std::vector<std::string>{"1"}));
  // The date rule holds for rows too: a SHFE close-today finds no older row.
  Record close_today = Fill{.exchange = "SHFE", .dir = "1", .offset = "3"}.record();
  EXPECT_TRUE(tr::select_rows(b.combos, close_today, "m2405", tr::Side::Opposite, "", kToday).empty());
  EXPECT_TRUE(tr::select_lots(b.details, close_today, "rb2405", tr::Side::Opposite, false, kToday).empty());
}

TEST(ClosingSelection, OldestFirstByWholeNumbers) {
  List lots;
  for (const Lot& l : {Lot{.date = kToday, .trade_id = "1"}, Lot{.date = kYesterday, .trade_id = "  10"},
                       Lot{.date = kYesterday, .trade_id = "9"}, Lot{.date = kYesterday, .trade_id = "9 "},
                       Lot{.date = kYesterday, .trade_id = "123456789012345678901"},
                       Lot{.date = kYesterday, .trade_id = "x"}})
    lots.push_back(Value(l.record()));
  tr::order_lots(lots);
  // 9 before 10 although "10" sorts first as text; blanks anywhere are dropped and equal keys
  // keep their book order; an id beyond 64 bits still orders as a number; a text that is no
  // number comes first.
  EXPECT_EQ(trade_ids(lots), (std::vector<std::string>{"x", "9", "9 ", "  10", "123456789012345678901", "1"}));

  List rows;
  for (const Row& r : {Row{.com_trade_id = "20", .trade_id = "5"}, Row{.com_trade_id = "3", .trade_id = "5"},
                       Row{.com_trade_id = "1", .trade_id = "6"}})
    rows.push_back(Value(r.record()));
  tr::order_rows(rows);
  std::vector<std::string> com;
  for (const Value& v : rows) com.push_back(v.as_map().at(Value("ComTradeID")).as_str());
  EXPECT_EQ(com, (std::vector<std::string>{"3", "20", "1"}));
}
