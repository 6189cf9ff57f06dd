// The quote columns a back-test frame lacks, derived from the columns it holds: a table of frames,
// each with the cells its derived columns hold, and the replay's quotes built from them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "backtest/backtest_store.hpp"
#include "backtest/derived_columns.hpp"
#include "core/table.hpp"
#include "core/textforms.hpp"
#include "core/value.hpp"

using fg::HeldFrame;
using fg::Record;
using fg::Table;
using fg::Value;

namespace {

// 2026-12-14 09:<minute>:<second>.<micros>
Value at(unsigned minute, unsigned second, unsigned micros = 0) {
  return Value(*fg::DateTime::from_civil({2026, 12, 14, 9, minute, second, micros}));
}

std::shared_ptr<const HeldFrame> held(const std::vector<Record>& rows) {
  return HeldFrame::of_table(std::make_shared<const Table>(Table::from_records(rows)));
}

// A row of the four required columns.
Record row(Value when, double price) {
  return Record{{"InstrumentID", "rb2705"}, {"TradingDay", "20261214"}, {"datetime", when}, {"LastPrice", price}};
}

Record with(Record r, const char* key, Value v) {
  r.set(Value(key), std::move(v));
  return r;
}

// Column `name` of the frame, cell by cell, as repr texts ("-" when the frame has no such column).
std::vector<std::string> cells(const HeldFrame& f, const char* name) {
  const fg::FieldColumn* c = f.find(name);
  if (!c) return {"-"};
  std::vector<std::string> out;
  for (size_t r = 0; r < c->size(); ++r) out.push_back(fg::repr(c->get(r)));
  return out;
}

}  // namespace

TEST(DerivedColumns, EachColumnAFrameLacksIsMadeFromWhatItHolds) {
  const double kLimits[] = {3498.0, 3102.0, 3300.0};
  auto full = [&](Record r) {
    r.set(Value("UpperLimitPrice"), Value(kLimits[0]));
    r.set(Value("LowerLimitPrice"), Value(kLimits[1]));
    r.set(Value("PreSettlementPrice"), Value(kLimits[2]));
    r.set(Value("UpdateTime"), Value("09:00:00"));
    r.set(Value("ctp_datetime"), at(0, 0));
    for (const char* level : {"AskPrice1", "BidPrice1", "AskPrice2", "BidPrice2", "AskPrice3", "BidPrice3",
                              "AskPrice4", "BidPrice4", "AskPrice5", "BidPrice5"})
      r.set(Value(level), Value(0.0));
    return r;
  };
  struct Case {
    const char* name;
    std::vector<Record> rows;
    const char* column;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"ctp_datetime from datetime", {row(at(0, 1, 500000), 1.0), row(at(0, 2), 2.0)}, "ctp_datetime",
       {"datetime.datetime(2026, 12, 14, 9, 0, 1, 500000)", "datetime.datetime(2026, 12, 14, 9, 0, 2)"}},
      {"ctp_datetime given stays", {with(row(at(0, 1), 1.0), "ctp_datetime", Value("2026-12-14T09:00:01"))},
       "ctp_datetime", {"'2026-12-14T09:00:01'"}},
      {"UpdateTime from datetime", {row(at(0, 1, 500000), 1.0), row(at(59, 59), 2.0)}, "UpdateTime",
       {"'09:00:01'", "'09:59:59'"}},
      {"blank and null UpdateTime from datetime, a given one kept",
       {with(row(at(0, 1), 1.0), "UpdateTime", Value("")), with(row(at(0, 2), 1.0), "UpdateTime", Value()),
        with(row(at(0, 3), 1.0), "UpdateTime", Value("10:11:12"))},
       "UpdateTime", {"'09:00:01'", "'09:00:02'", "'10:11:12'"}},
      // The first row gives its time: the blank and null cells below it are read from datetime
      // all the same (every row is looked at, not the first alone).
      {"a given UpdateTime, then blank and null ones",
       {with(row(at(0, 1), 1.0), "UpdateTime", Value("10:11:12")), with(row(at(0, 2), 1.0), "UpdateTime", Value("")),
        with(row(at(0, 3), 1.0), "UpdateTime", Value())},
       "UpdateTime", {"'10:11:12'", "'09:00:02'", "'09:00:03'"}},
      {"integer TradingDay as its text", {with(row(at(0, 1), 1.0), "TradingDay", Value(20261214))}, "TradingDay",
       {"'20261214'"}},
      {"integer ActionDay as its text", {with(row(at(0, 1), 1.0), "ActionDay", Value(20261211))}, "ActionDay",
       {"'20261211'"}},
      {"no limits: none tested", {row(at(0, 1), 1.0)}, "UpperLimitPrice", {"inf"}},
      {"no limits: none tested (lower)", {row(at(0, 1), 1.0)}, "LowerLimitPrice", {"-inf"}},
      {"no PreSettlementPrice: no price", {row(at(0, 1), 1.0)}, "PreSettlementPrice", {"nan"}},
      {"no book: no price", {row(at(0, 1), 1.0)}, "BidPrice3", {"nan"}},
      {"a book level given stays", {with(row(at(0, 1), 1.0), "AskPrice1", Value(3301.0))}, "AskPrice1", {"3301.0"}},
      {"limits given stay", {full(row(at(0, 1), 1.0))}, "LowerLimitPrice", {"3102.0"}},
      {"PreSettlementPrice given stays", {full(row(at(0, 1), 1.0))}, "PreSettlementPrice", {"3300.0"}},
      // A null cell is that figure absent for its row, as for a frame without the column: no row
      // is passed over for it.
      {"null PreSettlementPrice cells: no price in those rows",
       {full(row(at(0, 1), 1.0)), with(full(row(at(0, 2), 1.0)), "PreSettlementPrice", Value()),
        full(row(at(0, 3), 1.0))},
       "PreSettlementPrice", {"3300.0", "nan", "3300.0"}},
      {"null upper limit cells: no limit in those rows",
       {with(full(row(at(0, 1), 1.0)), "UpperLimitPrice", Value()), full(row(at(0, 2), 1.0))}, "UpperLimitPrice",
       {"inf", "3498.0"}},
      {"null lower limit cells: no limit in those rows",
       {full(row(at(0, 1), 1.0)), with(full(row(at(0, 2), 1.0)), "LowerLimitPrice", Value())}, "LowerLimitPrice",
       {"3102.0", "-inf"}},
      {"limits all null (a column of nulls only): none tested",
       {with(with(full(row(at(0, 1), 1.0)), "UpperLimitPrice", Value()), "LowerLimitPrice", Value()),
        with(with(full(row(at(0, 2), 1.0)), "UpperLimitPrice", Value()), "LowerLimitPrice", Value())},
       "LowerLimitPrice", {"-inf", "-inf"}},
      {"an integer limit column with a null cell reads as figures", 
       {with(full(row(at(0, 1), 1.0)), "UpperLimitPrice", Value(3498)), with(full(row(at(0, 2), 1.0)), "UpperLimitPrice", Value())},
       "UpperLimitPrice", {"3498.0", "inf"}},
  };
  for (const Case& c : cases) {
    const auto frame = held(c.rows);
    const auto derived = fg::with_derived_columns(frame);
    EXPECT_EQ(cells(*derived, c.column), c.want) << c.name;
    EXPECT_EQ(derived->height(), frame->height()) << c.name;
    EXPECT_TRUE(derived->given().is_table()) << c.name;  // the frame as given is kept for readers
  }
  // A frame that lacks nothing is held as it is; ctp_datetime taken from datetime copies nothing.
  const auto complete = held({full(row(at(0, 1), 1.0))});
  EXPECT_EQ(fg::with_derived_columns(complete), complete);
  std::vector<Record> many;
  for (unsigned r = 0; r < 1000; ++r) many.push_back(row(at(r / 60, r % 60), 1.0));
  const auto thin = fg::with_derived_columns(held(many));
  EXPECT_EQ(thin->find("ctp_datetime")->converted_bytes(), 0u);
  // A price the frame lacks is one value held once, read in every row.
  const fg::FieldColumn& pre = *thin->find("PreSettlementPrice");
  EXPECT_LT(pre.converted_bytes(), 64u);
  EXPECT_EQ(pre.size(), 1000u);
  EXPECT_TRUE(std::isnan(pre.get(999).as_float()));
  EXPECT_EQ(thin->find("LowerLimitPrice")->get(999), Value(-std::numeric_limits<double>::infinity()));
  EXPECT_EQ(thin->row(999).at("UpdateTime"), Value("09:16:39"));
  // A frame without rows or without datetime is left as it is.
  const auto empty = HeldFrame::of_table(std::make_shared<const Table>(Table::from_columns({}, 0)));
  EXPECT_EQ(fg::with_derived_columns(empty), empty);
  const auto timeless = held({Record{{"InstrumentID", ""}, {"LastPrice", Value()}}});
  EXPECT_EQ(fg::with_derived_columns(timeless), timeless);
}

// The replay's quotes carry the data's time: a blank UpdateTime reads the row's datetime, never
// the clock (the quote engine stamps only a blank one); so does the first quote of a look-up.
TEST(DerivedColumns, TheReplayedQuotesCarryTheDerivedColumns) {
  fg::BackTestStore store;
  store.set_data_dfs({Value(std::make_shared<const Table>(Table::from_records(
      {with(row(at(0, 1), 3300.0), "UpdateTime", Value("")), with(row(at(0, 2), 3301.0), "UpdateTime", Value())})))});
  store.derive_replay(true, true);
  const fg::ReplayRows rows = store.replay_rows();
  ASSERT_EQ(rows.steps(), 2u);
  const char* want[] = {"09:00:01", "09:00:02"};
  for (size_t s = 0; s < 2; ++s) {
    Record quote;
    ASSERT_TRUE(rows.fill(s, 0, quote));
    EXPECT_EQ(quote.at("UpdateTime"), Value(want[s])) << s;
    EXPECT_EQ(quote.at("ctp_datetime"), quote.at("datetime")) << s;
    EXPECT_EQ(quote.at("UpperLimitPrice"), Value(std::numeric_limits<double>::infinity())) << s;
    EXPECT_TRUE(std::isnan(quote.at("PreSettlementPrice").as_float())) << s;
  }
  // The look-up of an instrument's first quote reads the same quote; the rows read back are the
  // frame's own.
  const Record first = *store.first_row("rb2705");
  EXPECT_EQ(first.at("UpdateTime"), Value("09:00:01"));
  EXPECT_EQ(first.at("ctp_datetime"), at(0, 1));
  EXPECT_EQ(store.step(0)[0].at("UpdateTime"), Value(""));
  EXPECT_EQ(store.step(0)[0].find(Value("ctp_datetime")), nullptr);
}

// An integer day is read as its text only with eight digits; the data checks refuse any other
// length through this one rule, one digit short or one too many alike.
TEST(DerivedColumns, AnIntegerDayHasATextOnlyWithEightDigits) {
  struct Case {
    int64_t day;
    const char* text;  // nullptr: no text
  };
  const Case cases[] = {
      {20261214, "20261214"}, {10000000, "10000000"}, {99999999, "99999999"},
      {9999999, nullptr},     {2026121, nullptr},     {100000000, nullptr},
      {202612140, nullptr},   {0, nullptr},           {-20261214, nullptr},
  };
  for (const Case& c : cases) {
    std::string text;
    EXPECT_EQ(fg::day_text(c.day, text), c.text != nullptr) << c.day;
    if (c.text) {
      EXPECT_EQ(text, c.text) << c.day;
    }
  }
}
