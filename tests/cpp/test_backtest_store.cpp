// The back-test store: frames aligned on their time axis, the replay's steps, the first row a
// quote look-up falls back on, and members replaced while readers hold copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backtest/backtest_store.hpp"
#include "backtest/derived_columns.hpp"
#include "core/table.hpp"
#include "core/textforms.hpp"
#include "core/value.hpp"
#include "frame/quote_layout.hpp"
#include "platform/records/record_kinds.hpp"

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

// The axis holds an instant as often as the frame that holds it most often: each row of a frame
// has a step of its own, rows of one instant in the frame's order.
TEST(BackTestStoreTest, FramesAlignOnTheSortedInstantsOfAllFramesEveryRowAStep) {
  BackTestStore store;
  // a: 09:00:03 and 09:00:01 (out of order), b: 09:00:02 twice (two steps, in the frame's order)
  // and 03; a row without an instant takes no step.
  Record stray = quote("b", 0, 9.0);
  stray.set("datetime", Value());
  store.set_data_dfs({frame({quote("a", 3, 1.5), quote("a", 1, 1.0)}),
                      frame({quote("b", 2, 2.5), quote("b", 2, 2.0), stray, quote("b", 3, 3.0)})});
  store.derive_replay(true, true);

  EXPECT_EQ(times_of(store.union_time()), (std::vector<Value>{at(1), at(2), at(2), at(3)}));
  EXPECT_EQ(store.source_count(), 2u);
  EXPECT_EQ(steps_of(store), (std::vector<std::string>{"'a'@1.0 ''@None ",  //
                                                       "''@None 'b'@2.5 ",  //
                                                       "''@None 'b'@2.0 ",  //
                                                       "'a'@1.5 'b'@3.0 "}));
  // A blank row holds every column of its frame: nulls, the step's instant and an empty id.
  const Record blank = store.step(2)[0];
  EXPECT_EQ(blank, (Record{{"InstrumentID", ""}, {"LastPrice", Value()}, {"Volume", Value()},
                           {"datetime", at(2)}}));
  EXPECT_EQ(blank.keys(), (Record{{"InstrumentID", 0}, {"LastPrice", 0}, {"Volume", 0},
                                  {"datetime", 0}}.keys()));
  EXPECT_THROW(store.step(4), std::out_of_range);
}

// quote_dfs as a caller reads it: per source a row per step, the frame's own row (values of
// their kinds) or a blank row made when read; a frame without an InstrumentID column reads with
// one (None in its rows, "" in blank rows), as the frame laid out on the axis would.
TEST(BackTestStoreTest, AnAlignedSourceReadsRowByRowOnTheAxis) {
  BackTestStore store;
  Record no_id = quote("c", 3, 7.0);
  no_id.erase(Value("InstrumentID"));
  store.set_data_dfs({frame({quote("a", 1, 1.0), quote("a", 3, 3.0)}), frame({quote("b", 2, 2.0)}), frame({no_id})});
  store.derive_replay(true, true);
  const fg::SourceRows sources = store.quote_sources();
  ASSERT_EQ(sources.sources(), 3u);
  auto blank = [](unsigned second) {
    return Record{{"InstrumentID", ""}, {"LastPrice", Value()}, {"Volume", Value()}, {"datetime", at(second)}};
  };
  const std::vector<std::vector<Record>> want = {
      {quote("a", 1, 1.0), blank(2), quote("a", 3, 3.0)},
      {blank(1), quote("b", 2, 2.0), blank(3)},
      {Record{{"LastPrice", Value()}, {"Volume", Value()}, {"datetime", at(1)}, {"InstrumentID", ""}},
       Record{{"LastPrice", Value()}, {"Volume", Value()}, {"datetime", at(2)}, {"InstrumentID", ""}},
       Record{{"LastPrice", 7.0}, {"Volume", 1}, {"datetime", at(3)}, {"InstrumentID", Value()}}},
  };
  for (size_t k = 0; k < want.size(); ++k) {
    ASSERT_EQ(sources.source(k).steps(), 3u) << k;
    for (size_t s = 0; s < 3; ++s) {
      const Record row = sources.source(k).row(s);
      EXPECT_EQ(row, want[k][s]) << k << "/" << s;
      EXPECT_EQ(row.keys(), want[k][s].keys()) << k << "/" << s;
      EXPECT_EQ(row, store.step(s)[k]) << k << "/" << s;
    }
  }
  EXPECT_TRUE(sources.source(0).row(0).at("Volume").is_int());
  EXPECT_TRUE(sources.source(0).row(0).at("LastPrice").is_float());
  // A view keeps the sources it was taken over.
  store.set_quote_sources({});
  EXPECT_EQ(store.source_count(), 0u);
  EXPECT_EQ(sources.source(1).row(1), quote("b", 2, 2.0));
}

// An aligned source holds its own frame's rows and the step of each, nothing per step of the
// axis: frames whose stamps all differ hold one entry a row, and a row repeated at an instant
// one more, at a step of its own.
TEST(BackTestStoreTest, AnAlignedSourceHoldsOnlyItsOwnRows) {
  BackTestStore store;
  std::vector<Value> frames;
  for (unsigned k = 0; k < 6; ++k) {
    std::vector<Record> rows;
    for (unsigned r = 0; r < 5; ++r) rows.push_back(quote("x", k + 6 * r, 1.0));
    if (k == 0) rows.push_back(quote("x", 24, 2.0));  // 09:00:24 again: the step after the first
    frames.push_back(frame(rows));
  }
  store.set_data_dfs(frames);
  store.derive_replay(true, true);
  ASSERT_EQ(store.union_time().as_table()->height(), 31u);
  const fg::SourceRows sources = store.quote_sources();
  for (size_t k = 0; k < 6; ++k) {
    const fg::ReplaySource& source = sources.source(k);
    EXPECT_EQ(source.steps(), 31u);
    ASSERT_TRUE(source.present);
    EXPECT_EQ(source.present->size(), k == 0 ? 6u : 5u) << k;
    EXPECT_EQ(source.present.get(), sources.source(k).present.get());
  }
  EXPECT_EQ(sources.source(0).row(24).at("LastPrice"), Value(1.0));
  EXPECT_EQ(sources.source(0).row(25).at("LastPrice"), Value(2.0));
  EXPECT_EQ(sources.source(0).row(25).at("datetime"), at(24));
  EXPECT_EQ(sources.source(1).row(25).at("InstrumentID"), Value(""));  // a blank row at 09:00:24
  // Every source shares the one axis.
  EXPECT_EQ(sources.source(0).instants.get(), sources.source(5).instants.get());
}

// The rows present, walked in replay order: step by step, sources in order within a step, blank
// rows passed over; given sources have a row at every step, up to the shortest source.
TEST(BackTestStoreTest, TheCursorWalksTheRowsPresentInReplayOrder) {
  struct Case {
    const char* name;
    bool aligned;
    std::vector<std::vector<unsigned>> seconds;  // per frame, its rows' seconds
    std::vector<std::string> walk;               // "step:source"
  };
  const std::vector<Case> cases = {
      {"aligned, stamps shared and not", true, {{1, 3}, {2, 3}, {}}, {"0:0", "1:1", "2:0", "2:1"}},
      {"aligned, a frame ending early", true, {{1}, {1, 2, 4}}, {"0:0", "0:1", "1:1", "2:1"}},
      // 09:00:01 twice in the first frame: two steps, the second frame's row at the first.
      {"aligned, an instant repeated", true, {{1, 1, 2}, {1, 2}}, {"0:0", "0:1", "1:0", "2:0", "2:1"}},
      {"aligned, no frames", true, {}, {}},
      {"given, the shortest ends the walk", false, {{1, 2, 3}, {5, 6}}, {"0:0", "0:1", "1:0", "1:1"}},
      {"given, an empty source", false, {{1, 2}, {}}, {}},
  };
  for (const Case& c : cases) {
    BackTestStore store;
    std::vector<Value> frames;
    for (const auto& secs : c.seconds) {
      std::vector<Record> rows;
      for (unsigned sec : secs) rows.push_back(quote("x", sec, 1.0));
      frames.push_back(rows.empty() ? empty_frame() : frame(rows));
    }
    if (c.aligned) {
      store.set_data_dfs(frames);
      store.derive_replay(true, true);
    } else {
      store.set_quote_sources(frames);
    }
    const fg::ReplayRows rows = store.replay_rows();
    std::vector<std::string> walk;
    for (fg::ReplayRows::Cursor at = rows.cursor(); at.next();)
      walk.push_back(std::to_string(at.step()) + ":" + std::to_string(at.source()));
    EXPECT_EQ(walk, c.walk) << c.name;
  }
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
  // An empty frame beside a full one is a source of blank rows only; so is a frame without
  // columns (it has no datetime to take instants from, and needs none).
  const Value no_columns(std::make_shared<const Table>(Table::from_columns({}, 0)));
  for (const Value& empty : {empty_frame(), no_columns}) {
    BackTestStore store;
    store.set_data_dfs({empty, frame({quote("a", 1, 1.0)})});
    store.derive_replay(true, true);
    ASSERT_EQ(store.step_count(), 1u);
    const Record blank = store.step(0)[0];
    EXPECT_EQ(blank.at("InstrumentID"), Value(""));
    EXPECT_EQ(blank.at("datetime"), at(1));
    const fg::ReplayRows rows = store.replay_rows();
    Record quote_row;
    EXPECT_FALSE(rows.fill(0, 0, quote_row));  // names no instrument: not replayed
    EXPECT_TRUE(rows.fill(0, 1, quote_row));
  }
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

// ------------------------------------------------------------------ replay rows as quotes

namespace {

// A table of `height` random rows over columns of every kind: quote members (some null, a NaN
// price, empty and missing ids, texts of changing lengths) and columns the quote has not.
Value random_frame(std::mt19937& rng, size_t height, bool with_id, int64_t first_second, bool reversed = false) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::vector<std::vector<Value>> cells(9);
  for (size_t r = 0; r < height; ++r) {
    const int id = pick(6);
    cells[0].push_back(id == 0 ? Value() : id == 1 ? Value("") : Value(id == 2 ? "SP m2705&m2709" : "rb2705"));
    const int price = pick(8);
    cells[1].push_back(price == 0 ? Value() : price == 1 ? Value(std::nan("")) : Value(3000.0 + pick(100) * 0.5));
    cells[2].push_back(pick(5) == 0 ? Value() : Value(pick(1000)));
    cells[3].push_back(pick(4) == 0 ? Value() : Value(std::string(static_cast<size_t>(pick(40)), 'x')));
    // Repeated and skipped instants: an aligned source gets blank rows and last-wins rows.
    cells[4].push_back(pick(9) == 0 ? Value() : Value(fg::DateTime{(first_second + pick(static_cast<int>(height))) * 1000000}));
    cells[5].push_back(pick(3) == 0 ? Value() : Value(pick(2) == 0));
    cells[6].push_back(pick(3) == 0 ? Value() : Value(fg::List{Value(pick(9)), Value("tag")}));
    cells[7].push_back(Value());
    cells[8].push_back(Value(std::to_string(20270101 + pick(3))));
  }
  const char* names[] = {"InstrumentID", "LastPrice", "Volume", "UpdateTime", "datetime", "flag", "tags", "nothing", "TradingDay"};
  std::vector<fg::Column> columns;
  for (size_t c = 0; c < cells.size(); ++c)
    if (with_id || c != 0) columns.push_back(fg::Column::from_values(names[c], cells[c]));
  if (reversed) std::reverse(columns.begin(), columns.end());  // the same keys in another order
  return Value(std::make_shared<const Table>(Table::from_columns(std::move(columns), height)));
}

// The frame's Float64, Int64 and date-time columns as the frame library hands them over (Arrow
// arrays of 8-byte cells with a validity bitmap), taken as copies; its other columns as they are.
std::shared_ptr<const fg::HeldFrame> as_arrow(const std::shared_ptr<const fg::HeldFrame>& f) {
  std::vector<fg::FieldColumn> columns;
  for (const fg::FieldColumn& c : f->columns()) {
    const char* format = c.dtype() == DType::Float64    ? "g"
                         : c.dtype() == DType::Int64    ? "l"
                         : c.dtype() == DType::DateTime ? "tsu:"
                                                        : nullptr;
    if (!format) {
      columns.push_back(c);
      continue;
    }
    std::vector<uint8_t> bits((c.size() + 7) / 8, 0);
    std::vector<uint64_t> words(c.size(), 0);
    for (size_t i = 0; i < c.size(); ++i) {
      if (c.is_null(i)) continue;
      bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
      const Value v = c.get(i);
      words[i] = v.is_float() ? std::bit_cast<uint64_t>(v.as_float())
                              : static_cast<uint64_t>(v.is_datetime() ? v.as_datetime().micros : v.as_int());
    }
    const void* buffers[2] = {bits.data(), words.data()};
    ArrowArray a{};
    a.length = static_cast<int64_t>(c.size());
    a.null_count = -1;
    a.n_buffers = 2;
    a.buffers = buffers;
    a.release = [](ArrowArray* self) { self->release = nullptr; };
    std::optional<fg::FieldColumn> taken = fg::FieldColumn::of_arrow(c.name(), format, a, true);  // copied
    EXPECT_TRUE(taken) << c.name();
    if (taken) columns.push_back(*taken);
  }
  return std::make_shared<const fg::HeldFrame>(std::move(columns), f->height(), f->given());
}

// Keys in order, each value's kind and text.
std::vector<std::string> shape_of(const Record& r) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r) out.push_back(fg::repr(k) + ":" + v.type_name() + ":" + fg::repr(v));
  return out;
}

// The cells of a quote the table below looks at, as repr texts ("-" for a key it has not).
const char* const kLookedAt[] = {"InstrumentID",    "LastPrice",          "Volume",    "UpdateTime",
                                 "TradingDay",      "datetime",           "ctp_datetime", "UpperLimitPrice",
                                 "PreSettlementPrice", "AskPrice1",       "OpenPrice", "flag"};
std::vector<std::string> cells_of(const Record& r) {
  std::vector<std::string> out;
  for (const char* key : kLookedAt) {
    const Value* v = r.find(Value(key));
    out.push_back(v ? fg::repr(*v) : "-");
  }
  return out;
}

// The keys of a quote past the blank quote's own, in order.
std::vector<std::string> added_keys(const Record& r) {
  std::vector<std::string> out;
  size_t place = 0;
  for (const auto& [k, v] : r)
    if (place++ >= fg::blank_record(fg::RecordKind::Quote).size()) out.push_back(k.as_str());
  return out;
}

}  // namespace

// The replay's quotes are the blank quote updated with the source's row, the columns the frame
// lacks derived, worked by hand cell by cell: A names rb2705 with an integer TradingDay, a blank,
// a null and a given UpdateTime and a column the quote has not (flag); B has no InstrumentID
// column and no UpdateTime. Given as sources, the steps are their rows side by side; laid on
// their time axis (09:00:01 to 04), each frame has a blank row where it has no instant: every
// column None but the instant and an empty id, the blank quote's own cells as they are. The
// record written is fresh, another source's (odd steps) or one a copy still holds, which keeps
// what it held; each reads by position as a quote.
TEST(BackTestStoreTest, ReplayRowsAreTheBlankQuoteUpdatedWithEachSourcesRow) {
  const Value a = frame({Record{{"InstrumentID", "rb2705"}, {"LastPrice", 3500.5}, {"Volume", 3}, {"UpdateTime", ""},
                                {"datetime", at(1)}, {"TradingDay", 20261214}, {"flag", true}},
                         Record{{"InstrumentID", ""}, {"LastPrice", Value()}, {"Volume", Value()},
                                {"UpdateTime", Value()}, {"datetime", at(2)}, {"TradingDay", 20261214},
                                {"flag", Value()}},
                         Record{{"InstrumentID", "rb2705"}, {"LastPrice", 3501.0}, {"Volume", 4},
                                {"UpdateTime", "10:11:12"}, {"datetime", at(4)}, {"TradingDay", 20261214},
                                {"flag", false}}});
  const Value b = frame({Record{{"LastPrice", 7.5}, {"datetime", at(2)}, {"TradingDay", "20261214"}},
                         Record{{"LastPrice", 8.0}, {"datetime", at(3)}, {"TradingDay", "20261214"}},
                         Record{{"LastPrice", Value()}, {"datetime", at(4)}, {"TradingDay", "20261214"}}});
  auto when = [](int second) { return "datetime.datetime(2026, 12, 14, 9, 0, " + std::to_string(second) + ")"; };
  using Cells = std::vector<std::string>;
  // InstrumentID, LastPrice, Volume, UpdateTime, TradingDay, datetime, ctp_datetime, UpperLimitPrice,
  // PreSettlementPrice, AskPrice1, OpenPrice, flag.
  const Cells a1 = {"'rb2705'", "3500.5", "3", "'09:00:01'", "'20261214'", when(1), when(1), "inf", "nan", "nan", "0.0", "True"};
  const Cells a2 = {"''", "None", "None", "'09:00:02'", "'20261214'", when(2), when(2), "inf", "nan", "nan", "0.0", "None"};
  const Cells a4 = {"'rb2705'", "3501.0", "4", "'10:11:12'", "'20261214'", when(4), when(4), "inf", "nan", "nan", "0.0", "False"};
  auto b_row = [&](const char* id, const char* last, int second) {
    return Cells{id, last, "0", "'09:00:0" + std::to_string(second) + "'", "'20261214'", when(second), when(second),
                 "inf", "nan", "nan", "0.0", "-"};
  };
  const Cells a_blank3 = {"''", "None", "None", "None", "None", when(3), "None", "None", "None", "None", "0.0", "None"};
  const Cells b_blank1 = {"''", "None", "0", "None", "None", when(1), "None", "None", "None", "None", "0.0", "-"};
  struct Row {
    bool named;
    Cells cells;
  };
  struct Case {
    const char* name;
    bool aligned;
    std::vector<std::vector<Row>> steps;  // per step, per source
  };
  const Case cases[] = {
      {"given sources: row by row, B's id the blank quote's",
       false,
       {{{true, a1}, {false, b_row("''", "7.5", 2)}},
        {{false, a2}, {false, b_row("''", "8.0", 3)}},
        {{true, a4}, {false, b_row("''", "None", 4)}}}},
      {"aligned on the axis: blank rows, B's id None",
       true,
       {{{true, a1}, {false, b_blank1}},
        {{false, a2}, {false, b_row("None", "7.5", 2)}},
        {{false, a_blank3}, {false, b_row("None", "8.0", 3)}},
        {{true, a4}, {false, b_row("None", "None", 4)}}}},
  };
  const std::vector<std::vector<std::string>> added = {{"datetime", "flag", "ctp_datetime"},
                                                       {"datetime", "ctp_datetime"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackTestStore store;
    if (c.aligned) {
      store.set_data_dfs({a, b});
      store.derive_replay(true, true);
    } else {
      store.set_quote_sources({a, b});
    }
    const fg::ReplayRows rows = store.replay_rows();
    ASSERT_EQ(rows.sources(), 2u);
    ASSERT_EQ(rows.steps(), c.steps.size());
    std::vector<Record> kept(2), held(2);
    for (size_t s = 0; s < rows.steps(); ++s)
      for (size_t k = 0; k < 2; ++k) {
        Record& into = s % 2 == 1 ? kept[1 - k] : kept[k];
        EXPECT_EQ(rows.fill(s, k, into), c.steps[s][k].named) << s << "/" << k;
        EXPECT_EQ(cells_of(into), c.steps[s][k].cells) << s << "/" << k;
        EXPECT_EQ(added_keys(into), added[k]) << s << "/" << k;
        ASSERT_NE(fg::quote_places(into.layout()), nullptr) << s << "/" << k;
        for (size_t pos = 0; pos < fg::quote_layout().size(); ++pos)
          ASSERT_EQ(fg::quote_member(into, pos), std::as_const(into).find(fg::quote_layout().key(pos))) << pos;
        if (s == 0) held[k] = into;
      }
    for (size_t k = 0; k < 2; ++k) EXPECT_EQ(cells_of(held[k]), c.steps[0][k].cells) << k;
  }
}

// The same quotes, built by position from the columns, over random frames of every kind of cell
// (nulls, NaN, empty and missing ids, texts of changing lengths, columns in another order): key
// for key and in key order the rows the store reads by name for each step, over the blank
// quote, for given and aligned sources (blank rows included), whether the record written over is
// the source's previous row, another source's or a copy still held elsewhere (which keeps what
// it held). Both roads read the frames with their columns derived, so the derived cells are the
// table's above.
TEST(BackTestStoreTest, ReplayRowsByPositionAreTheStepsRowsByName) {
  std::mt19937 rng(20261214);
  for (const bool aligned : {false, true}) {
    SCOPED_TRACE(aligned ? "aligned sources" : "given sources");
    BackTestStore store;
    std::vector<Value> frames = {random_frame(rng, 60, true, 0), random_frame(rng, 45, false, 10),
                                 random_frame(rng, 50, true, 5, true)};
    if (aligned) {
      store.set_data_dfs(frames);
      store.derive_replay(true, true);
    } else {
      store.set_quote_sources(frames);
    }
    // The quotes carry the columns a frame lacks, derived: the rows of the derived frames.
    BackTestStore wanted;
    fg::HeldFrames derived;
    for (const Value& f : frames) derived.push_back(fg::with_derived_columns(fg::HeldFrame::of_table(f.as_table())));
    if (aligned) {
      wanted.set_data_frames(derived);
      wanted.derive_replay(true, true);
    } else {
      wanted.set_quote_frames(derived);
    }
    const fg::ReplayRows rows = store.replay_rows();
    ASSERT_EQ(rows.sources(), 3u);
    ASSERT_EQ(rows.steps(), store.step_count());
    ASSERT_GT(rows.steps(), 20u);
    std::vector<Record> kept(rows.sources()), held(rows.sources());
    std::vector<std::vector<std::string>> held_shape(rows.sources());
    size_t named = 0;
    for (size_t s = 0; s < rows.steps(); ++s) {
      const std::vector<Record> want_rows = wanted.step(s);
      for (size_t k = 0; k < rows.sources(); ++k) {
        Record want = fg::blank_record(fg::RecordKind::Quote);
        want.update(want_rows[k]);
        const Value* id = want_rows[k].find(Value("InstrumentID"));
        const bool names = id && !id->is_none() && !(id->is_str() && id->as_str().empty());
        // Every fifth step writes over another source's record; every third keeps a copy.
        Record& into = s % 5 == 4 ? kept[(k + 1) % kept.size()] : kept[k];
        EXPECT_EQ(rows.fill(s, k, into), names) << s << "/" << k;
        named += names;
        EXPECT_EQ(shape_of(into), shape_of(want)) << s << "/" << k;
        // Read by position as the quote engine reads a quote: every member of the quote layout
        // is the very value under its key.
        ASSERT_NE(fg::quote_places(into.layout()), nullptr) << s << "/" << k;
        for (size_t pos = 0; pos < fg::quote_layout().size(); ++pos)
          ASSERT_EQ(fg::quote_member(into, pos), std::as_const(into).find(fg::quote_layout().key(pos))) << pos;
        if (!held[k].empty()) EXPECT_EQ(shape_of(held[k]), held_shape[k]) << s << "/" << k;
        if (s % 3 == 0) {
          held[k] = into;
          held_shape[k] = shape_of(into);
        }
      }
    }
    EXPECT_GT(named, 0u);

    // The replay's walk over frames of Arrow arrays, whose number columns are read by blocks of
    // rows: the same rows, written over each source's row before as the replay writes them.
    BackTestStore arrow;
    fg::HeldFrames arrays;
    for (const Value& f : frames) arrays.push_back(as_arrow(fg::HeldFrame::of_table(f.as_table())));
    if (aligned) {
      arrow.set_data_frames(arrays);
      arrow.derive_replay(true, true);
    } else {
      arrow.set_quote_frames(arrays);
    }
    const fg::ReplayRows by_blocks = arrow.replay_rows();
    ASSERT_EQ(by_blocks.steps(), rows.steps());
    std::vector<Record> over(by_blocks.sources());
    size_t walked = 0;
    for (fg::ReplayRows::Cursor at = by_blocks.cursor(); at.next(); ++walked) {
      Record want;
      const bool names = rows.fill(at.step(), at.source(), want);
      EXPECT_EQ(by_blocks.fill(at, over[at.source()]), names) << at.step() << "/" << at.source();
      EXPECT_EQ(shape_of(over[at.source()]), shape_of(want)) << at.step() << "/" << at.source();
    }
    EXPECT_GT(walked, 2 * fg::ReplayRows::kBlockRows);
  }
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
  // The row's own cells, then the columns the frame lacks derived (a quote: see
  // test_derived_columns.cpp).
  auto own_cells = [](const std::optional<Record>& row, const std::optional<Record>& given) {
    if (!row || !given) return row.has_value() == given.has_value();
    for (const auto& [k, v] : *given)
      if (!(row->at(k) == v)) return false;
    return row->at("ctp_datetime") == given->at("datetime");
  };
  for (const Case& c : cases) EXPECT_TRUE(own_cells(store.first_row(c.id), c.row)) << c.id;

  // A non-empty frame without InstrumentID fails the look-up that reaches it (not one before it).
  store.set_data_dfs({frame({quote("a", 1, 1.0)}), frame({Record{{"LastPrice", 1.0}}}),
                      frame({quote("b", 2, 2.0)})});
  EXPECT_TRUE(own_cells(store.first_row("a"), quote("a", 1, 1.0)));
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
