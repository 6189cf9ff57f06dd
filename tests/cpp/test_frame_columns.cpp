// A frame's columns held for the back-test store: Arrow arrays built here by hand read in place
// (every format taken, nulls, an array starting at an offset, texts inside their views and in
// the data buffers), arrays of other layouts refused untouched, each array released once with the
// last copy of its column; fixed-width cells taken as the column's own copied and counted; a
// table's columns shared; a converted column counted.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backtest/frame_columns.hpp"
#include "core/table.hpp"
#include "core/value.hpp"

using fg::DType;
using fg::FieldColumn;
using fg::Value;

namespace {

// An array over buffers kept by the test; its release counts its calls.
struct Arrays {
  std::vector<std::vector<uint8_t>> bytes;  // every buffer
  std::vector<std::vector<const void*>> pointers;
  int releases = 0;

  ArrowArray make(int64_t length, int64_t offset, std::vector<std::vector<uint8_t>> buffers, bool nulls) {
    std::vector<const void*> ptrs;
    for (size_t b = 0; b < buffers.size(); ++b) {
      bytes.push_back(std::move(buffers[b]));
      ptrs.push_back(bytes.back().empty() ? nullptr : bytes.back().data());
    }
    if (!nulls) ptrs[0] = nullptr;
    pointers.push_back(std::move(ptrs));
    ArrowArray a{};
    a.length = length;
    a.null_count = nulls ? -1 : 0;
    a.offset = offset;
    a.n_buffers = static_cast<int64_t>(pointers.back().size());
    a.buffers = pointers.back().data();
    a.private_data = &releases;
    a.release = [](ArrowArray* self) {
      ++*static_cast<int*>(self->private_data);
      self->release = nullptr;
    };
    return a;
  }
};

template <class T>
std::vector<uint8_t> bytes_of(std::vector<T> values) {
  std::vector<uint8_t> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// A 16-byte view of a text: inline up to 12 bytes, else its prefix, buffer 0 and its offset.
void put_view(std::vector<uint8_t>& views, std::string& data, const std::string& text) {
  uint8_t v[16] = {};
  const int32_t length = static_cast<int32_t>(text.size());
  std::memcpy(v, &length, 4);
  if (text.size() <= 12) {
    std::memcpy(v + 4, text.data(), text.size());
  } else {
    std::memcpy(v + 4, text.data(), 4);
    const int32_t buffer = 0, offset = static_cast<int32_t>(data.size());
    std::memcpy(v + 8, &buffer, 4);
    std::memcpy(v + 12, &offset, 4);
    data += text;
  }
  views.insert(views.end(), v, v + 16);
}

std::vector<Value> cells_of(const FieldColumn& c) {
  std::vector<Value> out;
  for (size_t i = 0; i < c.size(); ++i) out.push_back(c.get(i));
  return out;
}

TEST(FrameColumns, ArrowArraysReadInPlaceGiveTheCellsOfTheirConvertedColumn) {
  Arrays arrays;
  // Validity 0b1011 (cell 2 null); the arrays below start at offset 1 where they say so.
  const std::vector<uint8_t> valid = {0b1011};
  std::vector<uint8_t> views;
  std::string data;
  for (const char* t : {"rb2705", "", "skipped", "a text longer than twelve bytes"}) put_view(views, data, t);
  struct Case {
    const char* format;
    ArrowArray array;
    DType dtype;
    std::vector<Value> cells;
  };
  std::vector<Case> cases;
  cases.push_back({"l", arrays.make(4, 0, {valid, bytes_of<int64_t>({7, -1, 99, 1LL << 40})}, true), DType::Int64,
                   {Value(7), Value(-1), Value(), Value(1LL << 40)}});
  cases.push_back({"c", arrays.make(4, 0, {{}, bytes_of<int8_t>({-128, 0, 5, 127})}, false), DType::Int64,
                   {Value(-128), Value(0), Value(5), Value(127)}});
  cases.push_back({"I", arrays.make(2, 0, {{}, bytes_of<uint32_t>({4000000000u, 1})}, false), DType::UInt32,
                   {Value(4000000000LL), Value(1)}});
  cases.push_back({"f", arrays.make(2, 0, {{}, bytes_of<float>({1.5f, 0.1f})}, false), DType::Float64,
                   {Value(1.5), Value(static_cast<double>(0.1f))}});
  // Offset 1: the cells are bits 1..3 of the validity and values 1..3.
  cases.push_back({"g", arrays.make(3, 1, {valid, bytes_of<double>({9.0, 2.5, 8.0, -0.5})}, true), DType::Float64,
                   {Value(2.5), Value(), Value(-0.5)}});
  cases.push_back({"b", arrays.make(4, 0, {valid, {0b0101}}, true), DType::Bool,
                   {Value(true), Value(false), Value(), Value(false)}});
  cases.push_back({"tdD", arrays.make(2, 0, {{}, bytes_of<int32_t>({20801, -1})}, false), DType::Date,
                   {Value(fg::Date{20801}), Value(fg::Date{-1})}});
  cases.push_back({"tsu:", arrays.make(1, 0, {{}, bytes_of<int64_t>({1797238800000250})}, false), DType::DateTime,
                   {Value(fg::DateTime{1797238800000250})}});
  cases.push_back({"u", arrays.make(3, 0, {{}, bytes_of<int32_t>({0, 2, 2, 5}), bytes_of<char>({'a', 'b', 'x', 'y', 'z'})}, false),
                   DType::String, {Value("ab"), Value(""), Value("xyz")}});
  cases.push_back({"U", arrays.make(1, 1, {{}, bytes_of<int64_t>({0, 1, 3}), bytes_of<char>({'q', 'h', 'i'})}, false),
                   DType::String, {Value("hi")}});
  cases.push_back({"vu", arrays.make(4, 0, {valid, views, std::vector<uint8_t>(data.begin(), data.end()), bytes_of<int64_t>({static_cast<int64_t>(data.size())})}, true),
                   DType::String, {Value("rb2705"), Value(""), Value(), Value("a text longer than twelve bytes")}});
  cases.push_back({"n", arrays.make(2, 0, {{}}, false), DType::Null, {Value(), Value()}});

  std::vector<FieldColumn> kept;
  for (Case& c : cases) {
    SCOPED_TRACE(c.format);
    std::optional<FieldColumn> col = FieldColumn::of_arrow("x", c.format, c.array);
    ASSERT_TRUE(col);
    EXPECT_EQ(c.array.release, nullptr);  // taken
    EXPECT_TRUE(col->in_place());
    EXPECT_EQ(col->converted_bytes(), 0u);
    EXPECT_EQ(col->dtype(), c.dtype);
    EXPECT_EQ(cells_of(*col), c.cells);
    for (size_t i = 0; i < c.cells.size(); ++i) EXPECT_EQ(col->is_null(i), c.cells[i].is_none() || c.dtype == DType::Null);
    // Written over a text, a text lands in the string already there.
    Value dst("a previous text of some length");
    col->write(dst, 0);
    EXPECT_EQ(dst, c.cells[0]);
    // The replay's compact reader writes the same cells, each over the one before (the offset
    // and the null bits taken as the column takes them).
    const FieldColumn::CellReader reader = col->reader();
    Value over("a previous text of some length");
    for (size_t i = 0; i < c.cells.size(); ++i) {
      reader.write(over, i);
      EXPECT_EQ(over, c.cells[i]) << "row " << i;
      EXPECT_EQ(over.kind(), c.cells[i].kind()) << "row " << i;
    }
    kept.push_back(*col);  // a copy: the array stays while any copy does
  }
  EXPECT_EQ(arrays.releases, 0);
  kept.clear();
  EXPECT_EQ(arrays.releases, 12);  // each array once, with the last copy of its column
}

TEST(FrameColumns, FixedWidthCellsTakenAsTheirOwnAreCopiesTheProducersBuffersNoLongerReach) {
  Arrays arrays;
  const std::vector<uint8_t> valid = {0b1011};  // cell 2 null
  struct Case {
    const char* format;
    ArrowArray array;
    std::vector<Value> cells;
    size_t copied;  // bytes: the validity bits (when some cell is null) and the cells
  };
  std::vector<Case> cases;
  cases.push_back({"l", arrays.make(4, 0, {valid, bytes_of<int64_t>({7, -1, 99, 1LL << 40})}, true),
                   {Value(7), Value(-1), Value(), Value(1LL << 40)}, 1 + 4 * 8});
  // Offset 1: the cells are bits 1..3 of the validity and values 1..3, copied from bit 0.
  cases.push_back({"g", arrays.make(3, 1, {valid, bytes_of<double>({9.0, 2.5, 8.0, -0.5})}, true),
                   {Value(2.5), Value(), Value(-0.5)}, 1 + 3 * 8});
  cases.push_back({"tdD", arrays.make(2, 0, {{}, bytes_of<int32_t>({20801, -1})}, false),
                   {Value(fg::Date{20801}), Value(fg::Date{-1})}, 2 * 4});
  cases.push_back({"S", arrays.make(1, 2, {{}, bytes_of<uint16_t>({1, 2, 65535})}, false), {Value(65535)}, 2});
  // Not of fixed width: read in place, released with the column.
  cases.push_back({"u", arrays.make(2, 0, {{}, bytes_of<int32_t>({0, 2, 3}), bytes_of<char>({'a', 'b', 'c'})}, false),
                   {Value("ab"), Value("c")}, 0});
  cases.push_back({"b", arrays.make(4, 0, {valid, {0b0101}}, true), {Value(true), Value(false), Value(), Value(false)}, 0});

  std::vector<FieldColumn> kept;
  for (Case& c : cases) {
    SCOPED_TRACE(c.format);
    std::optional<FieldColumn> col = FieldColumn::of_arrow("x", c.format, c.array, true);
    ASSERT_TRUE(col);
    EXPECT_EQ(c.array.release, nullptr);
    EXPECT_EQ(col->in_place(), c.copied == 0);
    EXPECT_EQ(col->converted_bytes(), c.copied);
    kept.push_back(*col);
  }
  EXPECT_EQ(arrays.releases, 4);  // the four copied at once
  for (std::vector<uint8_t>& b : arrays.bytes)  // the producer reuses its buffers
    if (!b.empty() && b.size() != 3) std::memset(b.data(), 0xff, b.size());  // (the 3 text bytes are read in place)
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(cells_of(kept[k]), cases[k].cells) << cases[k].format;
    const FieldColumn::CellReader reader = kept[k].reader();  // reads the copy, from its own bit 0
    for (size_t i = 0; i < cases[k].cells.size(); ++i) {
      Value cell;
      reader.write(cell, i);
      EXPECT_EQ(cell, cases[k].cells[i]) << cases[k].format << " row " << i;
    }
  }
  kept.clear();
  EXPECT_EQ(arrays.releases, 6);
}

TEST(FrameColumns, ArraysOfOtherLayoutsAreLeftUntouched) {
  Arrays arrays;
  ArrowArray child{};
  ArrowArray* children[] = {&child};
  struct Case {
    const char* name;
    const char* format;
    ArrowArray array;
  };
  std::vector<Case> cases = {
      {"a list", "+l", arrays.make(1, 0, {{}}, false)},
      {"a zoned stamp", "tsu:Asia/Shanghai", arrays.make(1, 0, {{}, bytes_of<int64_t>({1})}, false)},
      {"nanoseconds", "tsn:", arrays.make(1, 0, {{}, bytes_of<int64_t>({1})}, false)},
      {"a decimal", "d:10,2", arrays.make(1, 0, {{}, bytes_of<int64_t>({1, 0})}, false)},
      {"ints with a child", "l", arrays.make(1, 0, {{}, bytes_of<int64_t>({1})}, false)},
      {"ints without values", "l", arrays.make(1, 0, {{}, {}}, false)},
      {"released", "l", arrays.make(1, 0, {{}, bytes_of<int64_t>({1})}, false)},
  };
  cases[4].array.n_children = 1;
  cases[4].array.children = children;
  cases[6].array.release = nullptr;
  for (Case& c : cases) {
    EXPECT_FALSE(FieldColumn::of_arrow("x", c.format, c.array)) << c.name;
    if (c.array.release) c.array.release(&c.array);  // still the caller's
  }
  EXPECT_EQ(arrays.releases, 6);
}

TEST(FrameColumns, AHeldFrameSharesATablesColumnsAndCountsConvertedOnes) {
  auto table = std::make_shared<const fg::Table>(fg::Table::from_records(
      std::vector<fg::Record>{fg::Record{{"InstrumentID", "a"}, {"LastPrice", 1.5}},
                              fg::Record{{"InstrumentID", "b"}, {"LastPrice", Value()}}}));
  const auto frame = fg::HeldFrame::of_table(table);
  EXPECT_EQ(frame->height(), 2u);
  EXPECT_EQ(frame->converted_bytes(), 0u);
  EXPECT_EQ(frame->in_place_columns(), 0u);
  EXPECT_EQ(frame->row(1), table->row(1));
  EXPECT_EQ(frame->find("LastPrice")->get(0), Value(1.5));
  // A table's column is read through the column by its compact reader too.
  Value cell("x");
  frame->find("LastPrice")->reader().write(cell, 0);
  EXPECT_EQ(cell, Value(1.5));
  frame->find("LastPrice")->reader().write(cell, 1);
  EXPECT_TRUE(cell.is_none());
  EXPECT_EQ(frame->find("nothing"), nullptr);
  EXPECT_TRUE(frame->given().is_table());

  // A converted text column counts a cell's flag and word, and its bytes.
  fg::Column texts("t", DType::String);
  texts.push_str("abcd");
  texts.push_null();
  const FieldColumn converted = FieldColumn::converted(std::move(texts));
  EXPECT_FALSE(converted.in_place());
  EXPECT_EQ(converted.converted_bytes(), 2u * 9 + 4);
  const fg::HeldFrame mixed({converted, FieldColumn(table, 0)}, 2, Value());
  EXPECT_EQ(mixed.converted_bytes(), 22u);
  EXPECT_EQ(mixed.row(0), (fg::Record{{"t", "abcd"}, {"InstrumentID", "a"}}));
}

}  // namespace
