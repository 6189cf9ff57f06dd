// The columnar table: type inference, sort, unique, casts and the CSV dialect. The expected
// figures are what polars gives for the same input (the Python tests hold the two together).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/table.hpp"
#include "core/textforms.hpp"

using fg::Column;
using fg::CsvReadOptions;
using fg::CsvWriteOptions;
using fg::DType;
using fg::List;
using fg::Record;
using fg::Table;
using fg::Value;

namespace {

const double kNan = std::nan("");

Record rec(std::initializer_list<std::pair<const char*, Value>> kv) {
  Record r;
  for (const auto& [k, v] : kv) r.set(Value(k), v);
  return r;
}

std::string cells(const Table& t, const std::string& col) {
  std::string out;
  for (size_t i = 0; i < t.height(); ++i) {
    if (i) out += ",";
    out += fg::repr(t.cell(i, col));
  }
  return out;
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    path = std::filesystem::temp_directory_path() /
           ("fg_table_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  static int& counter() {
    static int c = 0;
    return c;
  }
};

}  // namespace

TEST(Table, FloatTextIsPolarsCsvForm) {
  const struct {
    double d;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {1e-5, "0.00001"},
      {1.5000000000000002e-05, "0.000015000000000000002"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {2.5e-10, "2.5e-10"},
      {1e-4, "0.0001"},
      {123456789.0, "123456789.0"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1234567890123456.8, "1234567890123456.8"},
      {1e16, "1e+16"},
      {1.2345678901234568e16, "1.2345678901234568e+16"},
      {1.5e20, "1.5e+20"},
      {-1e16, "-1e+16"},
      {-1e-5, "-0.00001"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {kNan, "NaN"},
      {HUGE_VAL, "inf"},
      {-HUGE_VAL, "-inf"},
      {3500.0, "3500.0"},
      // Whole numbers below 1e15 take a short road of their own: its edges.
      {-3500.0, "-3500.0"},
      {999999999999999.0, "999999999999999.0"},
      {-999999999999999.0, "-999999999999999.0"},
      {999999999999999.9, "999999999999999.9"},
      {100000000000000.0, "100000000000000.0"},
      {7.0e14 + 0.5, "700000000000000.5"},
      {0.30000000000000004, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fg::float_text(c.d), c.text) << c.text;
    std::string line = "x,";  // a CSV line appends each cell's text to what it holds
    fg::append_float_text(line, c.d);
    EXPECT_EQ(line, std::string("x,") + c.text);
  }
}

// Column types from all rows, as polars builds a frame from dicts (infer_schema_length=None).
TEST(Table, InfersColumnTypesOverAllRows) {
  const struct {
    List values;
    DType dtype;
    const char* cells;  // repr of the cells
  } cases[] = {
      {{Value(1), Value(2.5)}, DType::Float64, "1.0,2.5"},
      {{Value(2.5), Value(1)}, DType::Float64, "2.5,1.0"},
      {{Value(1), Value("x")}, DType::String, "'1','x'"},
      {{Value("x"), Value(1.5), Value(true)}, DType::String, "'x','1.5','true'"},
      {{Value(true), Value(1)}, DType::Int64, "1,1"},
      {{Value(true), Value(1.5)}, DType::Float64, "1.0,1.5"},
      {{Value(true), Value(false)}, DType::Bool, "True,False"},
      {{Value(), Value()}, DType::Null, "None,None"},
      {{Value(), Value(3)}, DType::Int64, "None,3"},
      {{Value(1), Value(), Value(2.0)}, DType::Float64, "1.0,None,2.0"},
      {{Value(List{Value(1)}), Value(List{})}, DType::Object, "[1],[]"},
      {{Value(List{Value(1)}), Value("x")}, DType::Object, "[1],'x'"},
      {{Value(fg::Date{20455}), Value()}, DType::Date, "datetime.date(2026, 1, 2),None"},
      // A date beside another scalar: polars refuses a text or a bool there and turns the date
      // into its day count beside numbers; the values are kept as they came instead.
      {{Value(fg::Date{20455}), Value("x")}, DType::Object, "datetime.date(2026, 1, 2),'x'"},
      {{Value(1), Value(fg::Date{20455})}, DType::Object, "1,datetime.date(2026, 1, 2)"},
      {{Value(fg::Date{0}), Value(true)}, DType::Object, "datetime.date(1970, 1, 1),True"},
      {{Value(), Value(fg::DateTime{1767346200000500})}, DType::DateTime, "None,datetime.datetime(2026, 1, 2, 9, 30, 0, 500)"},
      // A date-time beside a date: polars refuses the pair when it builds a frame from records.
      {{Value(fg::DateTime{0}), Value(fg::Date{0})}, DType::Object,
       "datetime.datetime(1970, 1, 1, 0, 0),datetime.date(1970, 1, 1)"},
      {{Value(fg::DateTime{0}), Value(0)}, DType::Object, "datetime.datetime(1970, 1, 1, 0, 0),0"},
      {{Value("x"), Value(fg::DateTime{0})}, DType::Object, "'x',datetime.datetime(1970, 1, 1, 0, 0)"},
  };
  for (const auto& c : cases) {
    std::vector<Record> rows;
    for (const Value& v : c.values) rows.push_back(rec({{"a", v}}));
    Table t = Table::from_records(rows);
    ASSERT_EQ(t.width(), 1u);
    EXPECT_EQ(t.columns()[0].dtype(), c.dtype) << c.cells;
    EXPECT_EQ(cells(t, "a"), c.cells);
    // A caller counting kinds (the snapshot writer checks its frame's types so) gets the same type.
    uint8_t kinds = 0;
    for (const Value& v : c.values) kinds |= fg::kind_bit(v);
    EXPECT_EQ(fg::dtype_of_kinds(kinds), c.dtype) << "kinds of " << c.cells;
  }
}

TEST(Table, ColumnsInFirstSeenOrderAndMissingKeysNull) {
  std::vector<Record> rows = {
      rec({{"b", Value(1)}, {"a", Value("x")}}),
      rec({{"a", Value("y")}, {"c", Value(2.0)}}),
      rec({{"d", Value(true)}, {"b", Value(3)}, {"a", Value("z")}}),
  };
  Table t = Table::from_records(rows);
  EXPECT_EQ(t.column_names(), (std::vector<std::string>{"b", "a", "c", "d"}));
  EXPECT_EQ(cells(t, "b"), "1,None,3");
  EXPECT_EQ(cells(t, "c"), "None,2.0,None");
  EXPECT_EQ(cells(t, "d"), "None,None,True");
  EXPECT_EQ(fg::repr(Value(t.row(1))), "{'b': None, 'a': 'y', 'c': 2.0, 'd': None}");
  EXPECT_TRUE(Table::from_records(std::vector<Record>{}).is_empty());
  Table one_empty = Table::from_records(std::vector<Record>{Record()});
  EXPECT_EQ(one_empty.height(), 1u);  // polars: shape (1, 0)
  EXPECT_EQ(one_empty.width(), 0u);
}

TEST(Table, SortIsStableMultiKeyWithNullsAndNaNPlacedAsPolars) {
  std::vector<Record> rows;
  const Value a[] = {Value(3.0), Value(), Value(kNan), Value(1.0), Value(-HUGE_VAL), Value(1.0)};
  for (int i = 0; i < 6; ++i) rows.push_back(rec({{"a", a[i]}, {"b", Value(i)}, {"s", Value(i % 2 ? "x" : "y")}}));
  Table t = Table::from_records(rows);
  const struct {
    std::vector<fg::SortKey> keys;
    const char* b_order;
  } cases[] = {
      {{{"a"}}, "1,4,3,5,0,2"},                       // nulls first, NaN above numbers, stable
      {{{"a", true}}, "1,2,0,3,5,4"},                 // descending: nulls still first
      {{{"a", false, true}}, "4,3,5,0,2,1"},          // nulls last
      {{{"s"}, {"a", true}}, "1,3,5,2,0,4"},          // x before y, then a descending
      {{{"s", true}, {"b", true}}, "4,2,0,5,3,1"},
  };
  for (const auto& c : cases) EXPECT_EQ(cells(t.sort(c.keys), "b"), c.b_order);
  EXPECT_THROW(t.sort({{"missing"}}), fg::TableError);
}

TEST(Table, UniqueKeepsLastOrFirstInRowOrder) {
  std::vector<Record> rows;
  const int k[] = {1, 2, 1, 3, 2};
  for (int i = 0; i < 5; ++i) rows.push_back(rec({{"k", Value(k[i])}, {"v", Value(i + 1)}}));
  Table t = Table::from_records(rows);
  EXPECT_EQ(cells(t.unique({"k"}), "v"), "3,4,5");
  EXPECT_EQ(cells(t.unique({"k"}, false), "v"), "1,2,4");
  // A key of several columns, text and number kept apart.
  std::vector<Record> mixed = {rec({{"a", Value("1")}, {"b", Value(1)}}), rec({{"a", Value("1")}, {"b", Value(2)}}),
                               rec({{"a", Value("1")}, {"b", Value(1)}})};
  EXPECT_EQ(cells(Table::from_records(mixed).unique({"a", "b"}), "b"), "2,1");
}

TEST(Table, CastsAreStrict) {
  Table t = Table::from_records(std::vector<Record>{rec({{"s", Value("20240105")}, {"f", Value(1.9)}}),
                                                    rec({{"s", Value("-7")}, {"f", Value(-2.5)}})});
  EXPECT_EQ(cells(t.cast("s", DType::Int64), "s"), "20240105,-7");
  EXPECT_EQ(cells(t.cast("f", DType::Int64), "f"), "1,-2");
  EXPECT_EQ(cells(t.cast("f", DType::String), "f"), "'1.9','-2.5'");
  Table bad = Table::from_records(std::vector<Record>{rec({{"s", Value(" 1")}})});
  EXPECT_THROW(bad.cast("s", DType::Int64), fg::TableError);
  EXPECT_THROW(t.cast("nope", DType::Int64), fg::TableError);
  // Dates: to their ISO text and day count, and back from an ISO text.
  Table d = Table::from_records(std::vector<Record>{rec({{"d", Value(fg::Date{20455})}}), rec({{"d", Value()}})});
  EXPECT_EQ(cells(d.cast("d", DType::String), "d"), "'2026-01-02',None");
  EXPECT_EQ(cells(d.cast("d", DType::Int64), "d"), "20455,None");
  EXPECT_EQ(cells(d.cast("d", DType::String).cast("d", DType::Date), "d"), "datetime.date(2026, 1, 2),None");
  EXPECT_THROW(t.cast("s", DType::Date), fg::TableError);  // "20240105" is no ISO date
  // Date-times as polars casts them: to text with a space and six fraction digits, to their
  // microseconds and to the day they fall on; from a date (its midnight) and from microseconds.
  // polars casts no text to a Datetime.
  Table m = Table::from_records(std::vector<Record>{rec({{"t", Value(fg::DateTime{1767346200000000})}}),
                                                    rec({{"t", Value(fg::DateTime{-1})}}), rec({{"t", Value()}})});
  EXPECT_EQ(cells(m.cast("t", DType::String), "t"), "'2026-01-02 09:30:00.000000','1969-12-31 23:59:59.999999',None");
  EXPECT_EQ(cells(m.cast("t", DType::Int64), "t"), "1767346200000000,-1,None");
  EXPECT_EQ(cells(m.cast("t", DType::Date), "t"), "datetime.date(2026, 1, 2),datetime.date(1969, 12, 31),None");
  EXPECT_EQ(cells(d.cast("d", DType::DateTime), "d"), "datetime.datetime(2026, 1, 2, 0, 0),None");
  EXPECT_EQ(cells(m.cast("t", DType::Int64).cast("t", DType::DateTime), "t"), cells(m, "t"));
  EXPECT_THROW(m.cast("t", DType::String).cast("t", DType::DateTime), fg::TableError);
  EXPECT_THROW(m.cast("t", DType::Float64), fg::TableError);
  // A day whose midnight lies beyond 64 bits of microseconds has no date-time.
  Table far = Table::from_records(std::vector<Record>{rec({{"d", Value(fg::Date{std::numeric_limits<int32_t>::max()})}})});
  EXPECT_THROW(far.cast("d", DType::DateTime), fg::TableError);
}

// A column of dates: sorted and made unique by day, its cells pushed as dates (or ISO texts),
// and the front's compact texts read as dates.
TEST(Table, DateColumnsHoldDateValues) {
  Table t = Table::from_records(std::vector<Record>{rec({{"d", Value(fg::Date{20455})}, {"n", Value(0)}}),
                                                    rec({{"d", Value(fg::Date{-1})}, {"n", Value(1)}}),
                                                    rec({{"d", Value(fg::Date{20455})}, {"n", Value(2)}})});
  EXPECT_EQ(cells(t.sort({{"d"}}), "n"), "1,0,2");
  EXPECT_EQ(cells(t.unique({"d"}), "n"), "1,2");
  EXPECT_EQ(fg::repr(Value(t.row(1))), "{'d': datetime.date(1969, 12, 31), 'n': 1}");
  Column c("d", DType::Date);
  c.push(Value(fg::Date{7}));
  c.push(Value("1970-01-09"));
  c.push(Value());
  EXPECT_EQ(fg::repr(c.get(0)) + fg::repr(c.get(1)) + fg::repr(c.get(2)),
            "datetime.date(1970, 1, 8)datetime.date(1970, 1, 9)None");
  EXPECT_THROW(c.push(Value(8)), fg::TableError);
  Column compact = Column::from_values("e", {Value("20270410"), Value()}).parse_ymd();
  EXPECT_EQ(compact.dtype(), DType::Date);
  EXPECT_EQ(compact.get(0), Value(*fg::Date::from_civil(2027, 4, 10)));
}

// A column of date-times: sorted (before 1970 too) and made unique to the microsecond; only
// date-time values go in.
TEST(Table, DateTimeColumnsHoldDateTimeValues) {
  Table t = Table::from_records(std::vector<Record>{rec({{"t", Value(fg::DateTime{1767346200000500})}, {"n", Value(0)}}),
                                                    rec({{"t", Value(fg::DateTime{-1})}, {"n", Value(1)}}),
                                                    rec({{"t", Value(fg::DateTime{1767346200000501})}, {"n", Value(2)}}),
                                                    rec({{"t", Value(fg::DateTime{1767346200000500})}, {"n", Value(3)}})});
  EXPECT_EQ(t.column("t").dtype(), DType::DateTime);
  EXPECT_EQ(cells(t.sort({{"t", true}}), "n"), "2,0,3,1");
  EXPECT_EQ(cells(t.unique({"t"}), "n"), "1,2,3");
  EXPECT_EQ(fg::repr(Value(t.row(1))), "{'t': datetime.datetime(1969, 12, 31, 23, 59, 59, 999999), 'n': 1}");
  Column c("t", DType::DateTime);
  c.push(Value(fg::DateTime{7}));
  c.push(Value());
  EXPECT_EQ(fg::repr(c.get(0)) + fg::repr(c.get(1)), "datetime.datetime(1970, 1, 1, 0, 0, 0, 7)None");
  for (const Value& v : {Value(7), Value(fg::Date{0}), Value("1970-01-01 00:00:00")})
    EXPECT_THROW(c.push(v), fg::TableError) << fg::repr(v);
}

TEST(Table, SelectDropFilterWithColumn) {
  std::vector<Record> rows;
  for (int i = 0; i < 4; ++i) rows.push_back(rec({{"a", Value(i)}, {"b", Value(i * 2)}, {"c", Value("t")}}));
  Table t = Table::from_records(rows);
  EXPECT_EQ(t.select({"c", "a"}).column_names(), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(t.drop({"b", "zz"}).column_names(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(cells(t.filter({true, false, false, true}), "b"), "0,6");
  Table w = t.with_column(Column::from_values("b", {Value("x"), Value(), Value(1), Value(2)}));
  EXPECT_EQ(w.column_names(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(cells(w, "b"), "'x',None,'1','2'");
  EXPECT_THROW(t.with_column(Column::from_values("z", {Value(1)})), fg::TableError);
}

TEST(Table, CsvWriterQuotesOnlyWhereNeededAndWritesNullsAsGiven) {
  std::vector<Record> rows = {
      rec({{"s", Value("a")}, {"i", Value(1)}, {"b", Value(true)}, {"f", Value(1e-6)}}),
      rec({{"s", Value("a,b")}, {"i", Value(2)}, {"b", Value(false)}, {"f", Value(2.0)}}),
      rec({{"s", Value("q\"x")}, {"i", Value(3)}, {"b", Value()}, {"f", Value(kNan)}}),
      rec({{"s", Value("line\nbreak")}, {"i", Value(4)}, {"b", Value(true)}, {"f", Value(-HUGE_VAL)}}),
      rec({{"s", Value(" sp ")}, {"i", Value(5)}, {"b", Value(true)}, {"f", Value(0.1)}}),
      rec({{"s", Value("")}, {"i", Value(6)}, {"b", Value(true)}, {"f", Value(1e16)}}),
      rec({{"s", Value()}, {"i", Value()}, {"b", Value(true)}, {"f", Value()}}),
      rec({{"s", Value("cr\rx")}, {"i", Value(8)}, {"b", Value(true)}, {"f", Value(3500.0)}}),
  };
  Table t = Table::from_records(rows);
  EXPECT_EQ(t.to_csv(),
            "s,i,b,f\n"
            "a,1,true,1e-6\n"
            "\"a,b\",2,false,2.0\n"
            "\"q\"\"x\",3,,NaN\n"
            "\"line\nbreak\",4,true,-inf\n"
            " sp ,5,true,0.1\n"
            "\"\",6,true,1e+16\n"
            ",,true,\n"
            "\"cr\rx\",8,true,3500.0\n");
  CsvWriteOptions o;
  o.null_value = "null";
  EXPECT_EQ(t.select({"i"}).to_csv(o), "i\n1\n2\n3\n4\n5\n6\nnull\n8\n");
  Table nested = Table::from_records(std::vector<Record>{rec({{"l", Value(List{Value(1)})}})});
  EXPECT_THROW(nested.to_csv(), fg::TableError);
}

// Inference of the reader, from what polars.read_csv gives for the same text.
TEST(Table, CsvReaderInfersAsPolars) {
  CsvReadOptions o;
  o.null_values = {"null"};
  o.infer_schema_length = 100000;
  const struct {
    const char* text;
    DType dtype;
    const char* cells;
  } cases[] = {
      {"a\n1\n2\n", DType::Int64, "1,2"},
      {"a\n1\n2.5\n", DType::Float64, "1.0,2.5"},
      {"a\n1e-6\nNaN\n", DType::Float64, "1e-06,nan"},
      {"a\ninf\n-inf\n+inf\n", DType::Float64, "inf,-inf,inf"},
      {"a\nnan\n", DType::String, "'nan'"},
      {"a\n-NaN\n", DType::Float64, "nan"},
      {"a\ntrue\nFALSE\n", DType::Bool, "True,False"},
      {"a\ntrue\n1\n", DType::String, "'true','1'"},
      {"a\n1\nx\n", DType::String, "'1','x'"},
      {"a\n\n\n", DType::String, "None,None"},
      {"a\n1\n\"\"\n", DType::String, "'1',''"},
      {"a\n1\nnull\n", DType::Int64, "1,None"},
      {"a\n\"null\"\n1\n", DType::Int64, "None,1"},
      {"a\n\"1\"\n", DType::Int64, "1"},
      {"a\n 1\n", DType::String, "' 1'"},
      {"a\n+1\n", DType::String, "'+1'"},
      {"a\n+1.5\n", DType::Float64, "1.5"},
      {"a\n1.\n.5\n-.5\n", DType::Float64, "1.0,0.5,-0.5"},
      {"a\n1.e5\n", DType::String, "'1.e5'"},
      {"a\n1E5\n1.5E+3\n", DType::Float64, "100000.0,1500.0"},
      {"a\n01\n-0\n", DType::Int64, "1,0"},
      {"a\n20240101\n", DType::Int64, "20240101"},
      {"a\n2024-01-01\n", DType::String, "'2024-01-01'"},
      {"a\n1e400\n", DType::Float64, "inf"},
      {"a\n9223372036854775808\n", DType::String, "'9223372036854775808'"},
      {"a\n9223372036854775808\n1.5\n", DType::Float64, "9.223372036854776e+18,1.5"},
      {"a\n-9223372036854775808\n", DType::Int64, "-9223372036854775808"},
      {"a\n\"x\ny\"\n", DType::String, "'x\\ny'"},
      {"a\r\n1\r\n2\n", DType::Int64, "1,2"},
      {"a\n", DType::String, ""},
  };
  for (const auto& c : cases) {
    Table t = Table::read_csv_text(c.text, o);
    ASSERT_EQ(t.width(), 1u) << c.text;
    EXPECT_EQ(t.columns()[0].dtype(), c.dtype) << c.text;
    EXPECT_EQ(cells(t, "a"), c.cells) << c.text;
  }
}

TEST(Table, CsvReaderOptionsAndShapes) {
  CsvReadOptions o;
  o.null_values = {"null"};
  o.schema_overrides = {{"a", DType::String}, {"PosiDirection", DType::String}};
  Table t = Table::read_csv_text("a,b,a\n1,x,2\n,\"\",3\n\"007\"\n", o);
  EXPECT_EQ(t.column_names(), (std::vector<std::string>{"a", "b", "a_duplicated_0"}));
  EXPECT_EQ(cells(t, "a"), "'1',None,'007'");
  EXPECT_EQ(cells(t, "b"), "'x','',None");
  EXPECT_EQ(cells(t, "a_duplicated_0"), "2,3,None");
  EXPECT_THROW(Table::read_csv_text("a,b\n1,2,3\n", o), fg::TableError);
  EXPECT_THROW(Table::read_csv_text("", o), fg::TableError);
  EXPECT_THROW(Table::read_csv_text("a\n\"open\n", o), fg::TableError);
  // Types come from the first rows only; a later row that does not parse fails the read.
  o.infer_schema_length = 1;
  EXPECT_THROW(Table::read_csv_text("c\n1\nx\n", o), fg::TableError);
  EXPECT_THROW(Table::read_csv_text("c\n1\n2.5\n", o), fg::TableError);
}

TEST(Table, CsvRoundTripKeepsTheTable) {
  std::vector<Record> rows;
  for (int i = 0; i < 50; ++i) {
    rows.push_back(rec({{"InstrumentID", Value("rb24" + std::to_string(i % 12))},
                        {"Volume", Value(i)},
                        {"Price", Value(3500.0 + i * 0.2)},
                        {"Small", Value(i * 1e-7)},
                        {"Flag", Value(i % 3 == 0)},
                        {"Text", i % 7 == 0 ? Value("") : Value("t,\"" + std::to_string(i))},
                        {"Maybe", i % 5 == 0 ? Value() : Value(i * 1.5)},
                        {"Day", i % 4 == 0 ? Value() : Value(fg::Date{19000 + i * 97})},
                        {"Stamp", i % 6 == 0 ? Value() : Value(fg::DateTime{1767346200000500 - i * 86399999999LL})}}));
  }
  Table t = Table::from_records(rows);
  CsvWriteOptions w;
  CsvReadOptions r;
  r.null_values = {"null"};
  r.infer_schema_length = 0;
  r.schema_overrides = {{"Day", DType::Date}, {"Stamp", DType::DateTime}};  // polars reads them with try_parse_dates so
  EXPECT_NE(t.to_csv(w).find(",2022-04-15,2026-01-01T09:30:00.000501\n"), std::string::npos);
  Table back = Table::read_csv_text(t.to_csv(w), r);
  ASSERT_EQ(back.column_names(), t.column_names());
  for (size_t c = 0; c < t.width(); ++c) EXPECT_EQ(back.columns()[c].dtype(), t.columns()[c].dtype());
  for (size_t i = 0; i < t.height(); ++i) EXPECT_EQ(fg::repr(Value(back.row(i))), fg::repr(Value(t.row(i))));
}

TEST(Table, WriteCsvReplacesTheFileWholeAndLeavesNoTemporary) {
  TempDir dir;
  const std::string path = (dir.path / "order.csv").string();
  Table t1 = Table::from_records(std::vector<Record>{rec({{"a", Value(1)}}), rec({{"a", Value(2)}})});
  Table t2 = Table::from_records(std::vector<Record>{rec({{"b", Value("x")}})});
  t1.write_csv(path);
  // A temporary a crashed write of this file left behind: the replace every file writer shares
  // (flushed to disk before the rename) clears it.
  std::ofstream(path + ".tmp" + std::to_string(::getpid()) + "-77") << "a\n1\n";
  t2.write_csv(path);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "b\nx\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator()), 1);
  EXPECT_THROW(t1.write_csv((dir.path / "no" / "such" / "f.csv").string()), std::system_error);
  EXPECT_EQ(cells(Table::read_csv(path), "b"), "'x'");
  EXPECT_THROW(Table::read_csv((dir.path / "missing.csv").string()), std::system_error);
}

// Rows written over, inserted and removed in place equal the table built from the records edited
// the same way, in every column type; a copy taken before the edits keeps its rows. Texts of
// every length are written over and removed until their buffer drops its dead bytes several
// times (a cell set from the table itself included: its text is read from the buffer it goes
// into). A column copied whole holds the same cells.
TEST(Table, RowEditsInPlaceEqualTheTableOfTheEditedRecords) {
  std::mt19937 rng(23);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto record = [&] {
    Record r;
    const int len = pick(5) == 0 ? 0 : pick(60);
    r.set(Value("s"), pick(7) == 0 ? Value() : Value(std::string(static_cast<size_t>(len), static_cast<char>('a' + pick(26)))));
    r.set(Value("i"), pick(7) == 0 ? Value() : Value(pick(1000) - 500));
    r.set(Value("f"), Value(pick(1000) / 8.0));
    r.set(Value("d"), pick(7) == 0 ? Value() : Value(fg::Date{pick(20000)}));
    r.set(Value("t"), pick(7) == 0 ? Value() : Value(fg::DateTime{static_cast<int64_t>(rng()) * 1000 + pick(1000)}));
    r.set(Value("b"), Value(pick(2) == 0));
    return r;
  };
  // Every column keeps its type whatever the rows: one row of each kind stays first.
  std::vector<Record> rows{rec({{"s", Value("x")}, {"i", Value(1)}, {"f", Value(0.5)}, {"d", Value(fg::Date{1})},
                                {"t", Value(fg::DateTime{1})}, {"b", Value(true)}})};
  for (int i = 0; i < 200; ++i) rows.push_back(record());
  Table t = Table::from_records(rows);
  for (int step = 0; step < 3000; ++step) {
    const Table before = t;
    const std::string before_csv = before.to_csv();
    std::vector<Record> fresh{rows.front(), record()};
    const Table src = Table::from_records(fresh);
    const size_t at = 1 + static_cast<size_t>(pick(static_cast<int>(rows.size()) - 1));
    switch (pick(rows.size() > 300 ? 4 : rows.size() < 100 ? 3 : 5)) {
      case 0:
      case 1:
        t.set_row(at, src, 1);
        rows[at] = fresh[1];
        break;
      case 2: {
        const size_t from = static_cast<size_t>(pick(static_cast<int>(rows.size())));
        t.set_row(at, t, from);
        rows[at] = rows[from];
        break;
      }
      case 3:
        t.insert_row(at, src, 1);
        rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(at), fresh[1]);
        break;
      default:
        t.erase_row(at);
        rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(at));
        break;
    }
    ASSERT_EQ(before.to_csv(), before_csv) << "step " << step;
    if (step % 50 == 0 || step == 2999) {
      const Table want = Table::from_records(rows);
      ASSERT_EQ(t.height(), want.height()) << "step " << step;
      for (size_t c = 0; c < want.width(); ++c) ASSERT_EQ(t.columns()[c].dtype(), want.columns()[c].dtype());
      for (size_t r = 0; r < want.height(); ++r) ASSERT_EQ(t.row(r), want.row(r)) << "step " << step << " row " << r;
      ASSERT_EQ(t.to_csv(), want.to_csv()) << "step " << step;
      // A copy of its own (the dead bytes of the texts left behind) holds the same cells, and
      // edits of it leave the table as it is.
      std::vector<Column> own;
      for (const Column& c : t.columns()) own.push_back(c.copy(t.height() + 8));
      Table copy = Table::from_columns(std::move(own), t.height());
      ASSERT_EQ(copy.to_csv(), want.to_csv()) << "step " << step;
      copy.set_row(1, src, 1);
      ASSERT_EQ(t.to_csv(), want.to_csv()) << "step " << step;
    }
  }
}
