// The back-test store: frames aligned on their time axis, the replay's steps, the first row a
// quote look-up falls back on, and members replaced while readers hold copies.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backtest/backtest_store.hpp"
#include "core/table.hpp"
#include "core/textforms.hpp"
#include "core/value.hpp"

using fg::BackTestStore;
using fg::DType;
using fg::Record;
using fg::Table;
using fg::Value;

namespace {

// 2026-12-14 09:00:<second>
Value at(unsigned second) { return Value(*fg::DateTime::from_civil({2026, 12, 14, 9, 0, second, 0})); }

Value frame(const std::vector<Record>& rows) {
  return Value(std::make_shared<const Table>(Table::from_records(rows)));
}

// A quote row of one instrument at 09:00:<second>.
Record quote(const char* id, unsigned second, double price) {
  return Record{{"InstrumentID", id}, {"LastPrice", price}, {"Volume", 1}, {"datetime", at(second)}};
}

Value empty_frame() {
  std::vector<fg::Column> columns;
  columns.emplace_back("InstrumentID", DType::String);
  columns.emplace_back("datetime", DType::DateTime);
  return Value(std::make_shared<const Table>(Table::from_columns(std::move(columns), 0)));
}

std::vector<Value> times_of(const Value& axis) {
  std::vector<Value> out;
  const fg::Column& c = axis.as_table()->column("datetime");
  for (size_t i = 0; i < c.size(); ++i) out.push_back(c.get(i));
  return out;
}

// Per step, the InstrumentID and LastPrice of every source's row (blank rows give "" and None).
std::vector<std::string> steps_of(const BackTestStore& store) {
  std::vector<std::string> out;
  for (size_t s = 0; s < store.step_count(); ++s) {
    std::string line;
    for (const Record& row : store.step(s))
      line += fg::repr(row.at("InstrumentID")) + "@" + fg::repr(row.at("LastPrice")) + " ";
    out.push_back(line);
  }
  return out;
}

// ------------------------------------------------------------------ alignment on the time axis

TEST(BackTestStoreTest, FramesAlignOnTheSortedDistinctInstantsOfAllFrames) {
  BackTestStore store;
  // a: 09:00:03 and 09:00:01 (out of order), b: 09:00:02 twice (the later row stands) and 03;
  // a row without an instant takes no step.
  Record stray = quote("b", 0, 9.0);
  stray.set("datetime", Value());
  store.set_data_dfs({frame({quote("a", 3, 1.5), quote("a", 1, 1.0)}),
                      frame({quote("b", 2, 2.0), quote("b", 2, 2.5), stray, quote("b", 3, 3.0)})});
  store.derive_replay(true, true);

  EXPECT_EQ(times_of(store.union_time()), (std::vector<Value>{at(1), at(2), at(3)}));
  EXPECT_EQ(store.source_count(), 2u);
  EXPECT_EQ(steps_of(store), (std::vector<std::string>{"'a'@1.0 ''@None ",  //
                                                       "''@None 'b'@2.5 ",  //
                                                       "'a'@1.5 'b'@3.0 "}));
  // A blank row holds every column of its frame: nulls, the step's instant and an empty id.
  const Record blank = store.step(1)[0];
  EXPECT_EQ(blank, (Record{{"InstrumentID", ""}, {"LastPrice", Value()}, {"Volume", Value()},
                           {"datetime", at(2)}}));
  EXPECT_EQ(blank.keys(), (Record{{"InstrumentID", 0}, {"LastPrice", 0}, {"Volume", 0},
                                  {"datetime", 0}}.keys()));
  EXPECT_THROW(store.step(3), std::out_of_range);
}

TEST(BackTestStoreTest, AnAlignedSourceReadsAsATableOfOneRowPerStepKeepingItsTypes) {
  BackTestStore store;
  store.set_data_dfs({frame({quote("a", 1, 1.0), quote("a", 3, 3.0)}), frame({quote("b", 2, 2.0)})});
  store.derive_replay(true, true);
  const std::vector<Value> sources = store.quote_sources();
  ASSERT_EQ(sources.size(), 2u);
  const Table& a = *sources[0].as_table();
  ASSERT_EQ(a.height(), 3u);
  EXPECT_EQ(a.column_names(), (std::vector<std::string>{"InstrumentID", "LastPrice", "Volume", "datetime"}));
  EXPECT_EQ(a.column("LastPrice").dtype(), DType::Float64);
  EXPECT_EQ(a.column("Volume").dtype(), DType::Int64);
  EXPECT_EQ(a.column("datetime").dtype(), DType::DateTime);
  for (size_t s = 0; s < 3; ++s) EXPECT_EQ(a.row(s), store.step(s)[0]) << s;
}

TEST(BackTestStoreTest, FramesWithoutRowsGiveSourcesWithoutSteps) {
  struct Case {
    const char* name;
    std::vector<Value> frames;
    size_t sources;
  };
  const std::vector<Case> cases = {
      {"no frames", {}, 0},
      {"one empty frame", {empty_frame()}, 1},
      {"two empty frames", {empty_frame(), empty_frame()}, 2},
  };
  for (const Case& c : cases) {
    BackTestStore store;
    store.set_data_dfs(c.frames);
    store.derive_replay(true, true);
    const Table& axis = *store.union_time().as_table();
    EXPECT_EQ(axis.height(), 0u) << c.name;
    EXPECT_EQ(axis.column_names(), std::vector<std::string>{"datetime"}) << c.name;
    EXPECT_EQ(axis.column("datetime").dtype(), DType::DateTime) << c.name;
    EXPECT_EQ(store.source_count(), c.sources) << c.name;
    EXPECT_EQ(store.step_count(), 0u) << c.name;
  }
  // An empty frame beside a full one is a source of blank rows only.
  BackTestStore store;
  store.set_data_dfs({empty_frame(), frame({quote("a", 1, 1.0)})});
  store.derive_replay(true, true);
  ASSERT_EQ(store.step_count(), 1u);
  EXPECT_EQ(store.step(0)[0], (Record{{"InstrumentID", ""}, {"datetime", at(1)}}));
}

TEST(BackTestStoreTest, AFrameTheAxisCannotBeTakenFromIsRefusedAndTheStoreKept) {
  Record text_time = quote("x", 1, 1.0);
  text_time.set("datetime", "2026-12-14 09:00:01");
  struct Case {
    const char* name;
    Value bad;
    bool key_error;  // else a type error
  };
  const std::vector<Case> cases = {
      {"no datetime column", frame({Record{{"InstrumentID", "x"}}}), true},
      {"datetime as text", frame({text_time}), false},
      {"not a frame", Value(fg::List{}), false},
  };
  for (const Case& c : cases) {
    BackTestStore store;
    store.set_data_dfs({frame({quote("a", 1, 1.0)})});
    store.derive_replay(true, true);
    if (c.bad.is_table()) {
      store.set_data_dfs({frame({quote("a", 1, 1.0)}), c.bad});
      if (c.key_error)
        EXPECT_THROW(store.derive_replay(true, true), fg::KeyError) << c.name;
      else
        EXPECT_THROW(store.derive_replay(true, true), fg::TypeError) << c.name;
    } else {
      EXPECT_THROW(store.set_data_dfs({frame({quote("b", 1, 1.0)}), c.bad}), fg::TypeError) << c.name;
      EXPECT_EQ(store.first_row("a")->at("InstrumentID"), Value("a")) << c.name;
    }
    EXPECT_EQ(store.step_count(), 1u) << c.name;
    EXPECT_EQ(times_of(store.union_time()), std::vector<Value>{at(1)}) << c.name;
  }
}

// ------------------------------------------------------------------ replay steps

TEST(BackTestStoreTest, GivenSourcesStepRowByRowAndEndWithTheShortest) {
  BackTestStore store;
  store.set_quote_sources({frame({quote("a", 1, 1.0), quote("a", 2, 2.0), quote("a", 3, 3.0)}),
                           frame({quote("b", 7, 7.0), quote("b", 8, 8.0)})});
  EXPECT_EQ(steps_of(store), (std::vector<std::string>{"'a'@1.0 'b'@7.0 ", "'a'@2.0 'b'@8.0 "}));
  EXPECT_TRUE(store.union_time().is_none());  // nothing derived unless asked
  // The axis alone comes from data_dfs; the given sources stay.
  store.set_data_dfs({frame({quote("c", 5, 5.0)})});
  store.derive_replay(false, true);
  EXPECT_EQ(times_of(store.union_time()), std::vector<Value>{at(5)});
  EXPECT_EQ(store.step_count(), 2u);
  EXPECT_THROW(store.set_quote_sources({Value(1)}), fg::TypeError);
  EXPECT_EQ(store.step_count(), 2u);
  EXPECT_THROW(store.set_union_time(Value(fg::List{})), fg::TypeError);
  store.set_union_time(Value());
  EXPECT_TRUE(store.union_time().is_none());
}

// ------------------------------------------------------------------ first rows of data_dfs

TEST(BackTestStoreTest, FirstRowIsThatOfTheFirstNonEmptyFrameWhoseFirstRowHasTheId) {
  BackTestStore store;
  EXPECT_EQ(store.first_row("a"), std::nullopt);  // no frames
  store.set_data_dfs({empty_frame(), frame({quote("a", 1, 1.0), quote("b", 2, 2.0)}),
                      frame({quote("b", 3, 3.0)}), frame({quote("a", 4, 4.0)})});
  struct Case {
    const char* id;
    std::optional<Record> row;
  };
  const std::vector<Case> cases = {
      {"a", quote("a", 1, 1.0)},
      {"b", quote("b", 3, 3.0)},  // b's row in a's frame is not a first row
      {"c", std::nullopt},
      {"", std::nullopt},  // the empty frame is passed over, not matched
  };
  for (const Case& c : cases) EXPECT_EQ(store.first_row(c.id), c.row) << c.id;

  // A non-empty frame without InstrumentID fails the look-up that reaches it (not one before it).
  store.set_data_dfs({frame({quote("a", 1, 1.0)}), frame({Record{{"LastPrice", 1.0}}}),
                      frame({quote("b", 2, 2.0)})});
  EXPECT_EQ(store.first_row("a"), quote("a", 1, 1.0));
  EXPECT_THROW(store.first_row("b"), fg::KeyError);
  try {
    store.first_row("b");
  } catch (const fg::KeyError& e) {
    EXPECT_STREQ(e.what(), "'InstrumentID'");
  }
}

TEST(BackTestStoreTest, EmptyingDataDfsLeavesTheReplayAndReadersCopies) {
  BackTestStore store;
  store.set_data_dfs({frame({quote("a", 1, 1.0)}), frame({quote("b", 2, 2.0)})});
  store.derive_replay(true, true);
  const std::vector<Value> held = store.data_dfs();
  store.set_data_dfs({});
  EXPECT_TRUE(store.data_dfs().empty());
  EXPECT_EQ(store.first_row("a"), std::nullopt);
  EXPECT_EQ(store.step_count(), 2u);
  EXPECT_EQ(store.step(0)[0].at("InstrumentID"), Value("a"));
  EXPECT_EQ(times_of(store.union_time()), (std::vector<Value>{at(1), at(2)}));
  ASSERT_EQ(held.size(), 2u);  // a reader's copy outlives the replacement
  EXPECT_EQ(held[1].as_table()->row(0), quote("b", 2, 2.0));
}

// ------------------------------------------------------------------ plain members

TEST(BackTestStoreTest, MembersReadAsCopiesOfWhatWasSet) {
  BackTestStore store;
  EXPECT_EQ(store.balance(), Value(0.0));
  EXPECT_FALSE(store.draw_line());
  EXPECT_TRUE(store.symbol_infos().empty());
  EXPECT_TRUE(store.start_datetime().is_none());

  Record infos{{"rb2705", Record{{"ExchangeID", "SHFE"}, {"VolumeMultiple", 10}}}};
  store.set_symbol_infos(infos);
  Record read = store.symbol_infos();
  read.at("rb2705").as_map().set("ExchangeID", "DCE");  // a reader's write stays its own
  EXPECT_EQ(store.symbol_infos(), infos);

  store.set_balance(Value(2000000));
  EXPECT_TRUE(store.balance().is_int());
  store.set_draw_line(true);
  EXPECT_TRUE(store.draw_line());
  store.set_start_datetime(at(1));
  store.set_end_datetime(at(9));
  EXPECT_EQ(store.start_datetime(), at(1));
  EXPECT_EQ(store.end_datetime(), at(9));
  store.set_result_file("/tmp/results");
  EXPECT_EQ(store.result_file(), "/tmp/results");

  const Record point{{"current_datetime", at(1)}, {"current_balance", 20000.5},
                     {"pre_balance", 20000.0}, {"current_risk_ratio", 0.0299}};
  store.add_point(point);
  store.add_point(Record{{"current_datetime", at(2)}});
  const std::vector<Record> points = store.points();
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0], point);
  EXPECT_EQ(points[0].keys(), point.keys());
}

}  // namespace
