// A login's picture of the position books: a table of what a login's answers list against what
// the books hold, the fills each answer holds by their arrival, and the login's asks again.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "trader/positions/login_picture.hpp"

#include "book_rules_support.hpp"

using namespace booktest;
using fg::LoginPicture;

namespace {

using Book = LoginPicture::Book;

Record lot(const char* id, Value volume) {
  return rec({{"InstrumentID", Value(id)},
              {"Volume", volume},
              {"Margin", Value(3010.5)},
              {"ExchMargin", Value(2800.0)},
              {"PositionProfitByDate", Value(-40.0)},
              {"PositionProfitByTrade", Value(120.0)},
              {"TimeFirstVolume", Value(2)},
              {"CloseVolume", Value(1)},
              {"OpenPrice", Value(2950.0)}});
}

// The books before the login: two m2705 lots, an i2705 lot, a closed rb2705 lot.
Record lots_before() {
  Record r;
  r.set(Value("m2705-A"), Value(lot("m2705", Value(2))));
  r.set(Value("m2705-B"), Value(lot("m2705", Value(1))));
  r.set(Value("i2705-C"), Value(lot("i2705", Value(4))));
  r.set(Value("rb2705-D"), Value(lot("rb2705", Value(0))));
  return r;
}

// What the lot under `key` now reads: (Volume, Margin, PositionProfitByTrade).
std::tuple<Value, Value, Value> lot_reads(const Record& lots, const char* key) {
  const Record& r = lots.at(Value(key)).as_map();
  return {r.at(Value("Volume")), r.at(Value("Margin")), r.at(Value("PositionProfitByTrade"))};
}

struct LotsMoment {
  const char* name;
  std::vector<const char*> listed;     // keys the login's lots answer listed
  std::vector<std::string> ended_ids;  // instruments whose lots ended, in book order
  std::vector<const char*> held;       // lots still held afterwards (untouched)
};

// Rows:
//  - every lot listed: nothing ends;
//  - m2705-B not listed (another session closed it while the link was down): it ends, A stays;
//  - the answer empty: every lot still held ends; the rb2705 lot, closed already, is no news;
//  - a lot closed overnight and one expired: both instruments named once each, in book order.
const LotsMoment kLotsMoments[] = {
    {"all listed", {"m2705-A", "m2705-B", "i2705-C"}, {}, {"m2705-A", "m2705-B", "i2705-C"}},
    {"one closed elsewhere", {"m2705-A", "i2705-C"}, {"m2705"}, {"m2705-A", "i2705-C"}},
    {"nothing listed", {}, {"m2705", "i2705"}, {}},
    {"two instruments ended", {"m2705-A"}, {"m2705", "i2705"}, {"m2705-A"}},
};

TEST(LoginPicture, ALotTheLoginsAnswerDoesNotListEndsAtVolumeZero) {
  for (const LotsMoment& m : kLotsMoments) {
    SCOPED_TRACE(m.name);
    LoginPicture picture;
    Record lots = lots_before();
    for (const char* key : m.listed) picture.listed(Book::Lots, 12, key);
    EXPECT_EQ(picture.end_unlisted(Book::Lots, 12, lots), m.ended_ids);
    EXPECT_EQ(lots.size(), 4u);  // an ended lot keeps its place, as a close leaves it
    for (const char* key : {"m2705-A", "m2705-B", "i2705-C"}) {
      const bool held = std::find_if(m.held.begin(), m.held.end(),
                                     [&](const char* k) { return std::string(k) == key; }) != m.held.end();
      const Value volume = lots_before().at(Value(key)).as_map().at(Value("Volume"));
      if (held)
        EXPECT_EQ(lot_reads(lots, key), std::make_tuple(volume, Value(3010.5), Value(120.0))) << key;
      else
        EXPECT_EQ(lot_reads(lots, key), std::make_tuple(Value(0), Value(0.0), Value(0.0))) << key;
    }
    EXPECT_EQ(lots.at(Value("rb2705-D")), Value(lot("rb2705", Value(0))));
  }
}

TEST(LoginPicture, AnEndedLotKeepsEachFiguresKindAndItsOtherFields) {
  LoginPicture picture;
  Record lots;
  lots.set(Value("m2705-A"), Value(lot("m2705", Value(3))));
  picture.end_unlisted(Book::Lots, 3, lots);
  const Record& r = lots.at(Value("m2705-A")).as_map();
  // An int stays an int (0, not 0.0), a float a float; the open price is the lot's still.
  EXPECT_TRUE(r.at(Value("Volume")).is_int());
  EXPECT_TRUE(r.at(Value("TimeFirstVolume")).is_int());
  EXPECT_EQ(r.at(Value("TimeFirstVolume")), Value(0));
  EXPECT_TRUE(r.at(Value("ExchMargin")).is_float());
  EXPECT_EQ(r.at(Value("PositionProfitByDate")), Value(0.0));
  EXPECT_EQ(r.at(Value("OpenPrice")), Value(2950.0));
  // Its 3 lots counted closed beside the 1 closed before: 4, what its trade opened.
  EXPECT_EQ(r.at(Value("CloseVolume")), Value(4));
  // A record without the fields gets none added.
  Record bare;
  bare.set(Value("x"), Value(rec({{"InstrumentID", Value("m2705")}, {"Volume", Value(1)}})));
  picture.end_unlisted(Book::Lots, 4, bare);
  EXPECT_EQ(bare.at(Value("x")), Value(rec({{"InstrumentID", Value("m2705")}, {"Volume", Value(0)}})));
}

TEST(LoginPicture, RowsEndAtTotalAmtZeroAndSummariesLeaveTheBook) {
  LoginPicture picture;
  Record rows;
  auto row = [](const char* comb, int total) {
    return Value(rec({{"CombInstrumentID", Value(comb)},
                      {"TotalAmt", Value(total)},
                      {"Margin", Value(5151.6)},
                      {"ExchMargin", Value(4800.0)}}));
  };
  rows.set(Value("r1"), row("SP m2705&m2709", 2));
  rows.set(Value("r2"), row("SP m2705&m2709", 2));
  rows.set(Value("r3"), row("SP c2705&c2709", 1));
  picture.listed(Book::Rows, 8, "r3");
  // The two rows of one spread name it once.
  EXPECT_EQ(picture.end_unlisted(Book::Rows, 8, rows), std::vector<std::string>{"SP m2705&m2709"});
  EXPECT_EQ(rows.at(Value("r1")), Value(rec({{"CombInstrumentID", Value("SP m2705&m2709")},
                                             {"TotalAmt", Value(0)},
                                             {"Margin", Value(0.0)},
                                             {"ExchMargin", Value(0.0)}})));
  EXPECT_EQ(rows.at(Value("r3")), row("SP c2705&c2709", 1));

  Record summaries;
  summaries.set(Value("m270523"), Value(rec({{"InstrumentID", Value("m2705")}, {"Position", Value(3)}})));
  summaries.set(Value("i270522"), Value(rec({{"InstrumentID", Value("i2705")}, {"Position", Value(1)}})));
  picture.listed(Book::Summaries, 9, "i270522");
  EXPECT_EQ(picture.end_unlisted(Book::Summaries, 9, summaries), std::vector<std::string>{"m2705"});
  EXPECT_EQ(summaries.keys(), std::vector<Value>{Value("i270522")});
}

// The keys an answer listed belong to that answer and that book alone: an answer cut by a lost
// link (request 5, never ended) lends its keys to no later one, and the rows answer's keys are
// no lots answer's.
TEST(LoginPicture, AnAnswersListBelongsToItsRequestAndBook) {
  LoginPicture picture;
  Record lots = lots_before();
  picture.listed(Book::Lots, 5, "m2705-B");
  picture.listed(Book::Rows, 7, "i2705-C");
  picture.listed(Book::Lots, 7, "m2705-A");
  EXPECT_EQ(picture.end_unlisted(Book::Lots, 7, lots), (std::vector<std::string>{"m2705", "i2705"}));
  EXPECT_EQ(std::get<0>(lot_reads(lots, "m2705-A")), Value(2));
  EXPECT_EQ(std::get<0>(lot_reads(lots, "m2705-B")), Value(0));
  // Request 5's list went with it: a late end of it finds nothing listed.
  Record again = lots_before();
  EXPECT_EQ(picture.end_unlisted(Book::Lots, 5, again), (std::vector<std::string>{"m2705", "i2705"}));
}

// Which fills each answer holds: the n-th trade return (from 1) came before an answer that
// counted m of them when n <= m; items that are no return (arrival 0) are held by none.
TEST(LoginPicture, AnAnswerHoldsTheFillsWhoseReturnsCameBeforeIt) {
  LoginPicture picture;
  EXPECT_FALSE(picture.lots_hold(1));  // no login answer yet
  picture.lots_answered(4);
  picture.rows_answered(2);
  struct Row {
    std::int64_t arrival;
    bool lots, rows;
  };
  for (const Row& r : {Row{0, false, false}, Row{1, true, true}, Row{2, true, true}, Row{3, true, false},
                       Row{4, true, false}, Row{5, false, false}}) {
    EXPECT_EQ(picture.lots_hold(r.arrival), r.lots) << r.arrival;
    EXPECT_EQ(picture.rows_hold(r.arrival), r.rows) << r.arrival;
  }
  // The lots are held against the trades only when both came after the same fills.
  EXPECT_FALSE(picture.lots_after_trades(0));  // no trades answer yet
  picture.trades_answered(4);
  EXPECT_TRUE(picture.lots_after_trades(4));
  EXPECT_FALSE(picture.lots_after_trades(5));
  // An account answer after the 5th return counts a fill the lots answer (4) does not.
  EXPECT_FALSE(picture.fills_after_lots(4));
  EXPECT_TRUE(picture.fills_after_lots(5));
}

TEST(LoginPicture, TheLoginAsksRowsAndLotsAgainAFewTimesAtMost) {
  LoginPicture picture;
  // Apart: three asks in a row, then the login goes on; met, the count starts afresh.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(picture.ask_rows_and_lots_again()) << i;
  EXPECT_FALSE(picture.ask_rows_and_lots_again());
  picture.lots_met();
  EXPECT_TRUE(picture.ask_rows_and_lots_again());
  picture.lots_met();
  // Fills after the lots answer: two asks, then the account ends the login.
  EXPECT_FALSE(picture.asked_for_fills());
  EXPECT_TRUE(picture.ask_for_fills_after_lots());
  EXPECT_TRUE(picture.asked_for_fills());
  EXPECT_TRUE(picture.ask_for_fills_after_lots());
  EXPECT_FALSE(picture.ask_for_fills_after_lots());
  picture.login_ended();
  EXPECT_FALSE(picture.asked_for_fills());
  EXPECT_TRUE(picture.ask_for_fills_after_lots());
  EXPECT_EQ(picture.asks_total(), 7);
}

}  // namespace

// The ready signal owed at the end of a login: sent once the dispatcher and both return consumers
// are done under its mark, for the connection it was owed for; a later login's owe drops an
// earlier one, whose late parts count for nothing. The login's order notice rides with it, once.
TEST(LoginPicture, TheReadySignalIsOwedUntilEveryPartIsDoneUnderItsMark) {
  LoginPicture picture;
  auto first = std::make_shared<int>(1), second = std::make_shared<int>(2);
  EXPECT_EQ(picture.ready_part_done(first.get()), std::nullopt);  // nothing owed
  picture.owe_ready(first, 3, 7);
  EXPECT_EQ(picture.ready_part_done(second.get()), std::nullopt);  // another mark
  EXPECT_EQ(picture.ready_part_done(first.get()), std::nullopt);
  EXPECT_EQ(picture.ready_part_done(first.get()), std::nullopt);
  EXPECT_EQ(picture.ready_part_done(first.get()), std::optional<std::uint64_t>(7));
  EXPECT_EQ(picture.ready_part_done(first.get()), std::nullopt);  // sent once
  // A login cut short: the next login's owe replaces it.
  picture.owe_ready(first, 3, 8);
  picture.owe_ready(second, 2, 9);
  EXPECT_EQ(picture.ready_part_done(first.get()), std::nullopt);
  EXPECT_EQ(picture.ready_part_done(second.get()), std::nullopt);
  EXPECT_EQ(picture.ready_part_done(second.get()), std::optional<std::uint64_t>(9));

  EXPECT_FALSE(picture.take_orders_notice());
  picture.owe_orders_notice();
  EXPECT_TRUE(picture.take_orders_notice());
  EXPECT_FALSE(picture.take_orders_notice());
}
