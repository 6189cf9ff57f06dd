// A small columnar table: the frame twins of the books and their CSV files.
//
// Columns are typed (null, bool, 64-bit int, float, text, or "object" for nested values) and
// every cell may be null. The rules follow the data-frame library the strategy side sees
// (polars), so a table handed to Python becomes the same frame, and a CSV file written here reads
// back in polars as the frame it was written from:
//
// Building from records (Table::from_records): one row per record; the columns are the record
// keys in the order in which they first occur among the records; a record lacking a key gives a
// null there; each column's type is inferred from all rows:
//   only None            -> null column
//   bools                -> bool
//   ints (and bools)     -> int (True counts 1)
//   any float among ints/bools -> float
//   dates                -> date
//   date-times           -> date-time (polars' Datetime("us"))
//   any text among scalars     -> text; the other scalars written as text (int in decimal, float
//                                 as in CSV, bool as "true"/"false")
//   a date or date-time among other scalars (a date among date-times too) -> object column
//                                 (polars refuses texts or bools beside them, turns them among
//                                 numbers into counts and refuses dates among date-times)
//   any list, tuple, set, map or other nested value -> object column, every cell kept as it is
//                                 (polars would refuse a mix of nested and plain values; here the
//                                 values survive as they came).
//
// CSV (write_csv / read_csv) follows polars' default dialect: comma, a header line, "\n" line
// ends, a field quoted only when it holds the separator, a quote, CR or LF, or is the empty text
// (so an empty text and a null stay apart); floats in their shortest round-trip digits, fixed
// notation for 1e-5 <= |x| < 1e16 (with ".0" on whole values), otherwise d.ddde-6 / d.ddde+16;
// "NaN", "inf", "-inf"; bools as true/false; dates "2026-01-02"; date-times
// "2026-01-02T09:30:00.000500" (the fraction always in six digits, as polars writes them).
// Reading infers each column from up to `infer_schema_length` rows as polars does: an unquoted
// empty field or a text listed in null_values is null; "true"/"false" (any case) bool; -?digits
// int; the float forms polars accepts (1.5, .5, 1., 1e5, inf, +inf, NaN) float; int and float
// together float; everything else, and any other mix, text; a column of nulls only is text.
// An int beyond 64 bits makes its column text (polars would use a 128-bit int).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/value.hpp"

namespace fg {

// Date cells hold days since 1970-01-01 and read as date values; DateTime cells hold microseconds
// since 1970-01-01 00:00:00 and read as date-time values; UInt32 cells (a frame's row index) read
// as ints. They leave for polars as pl.Date, pl.Datetime("us") and pl.UInt32.
enum class DType : uint8_t { Null, Bool, Int64, Float64, String, Object, Date, DateTime, UInt32 };

// polars' name of the type: "Null", "Boolean", "Int64", "Float64", "String", "Object", "Date",
// "Datetime(time_unit='us', time_zone=None)", "UInt32".
const char* dtype_name(DType t) noexcept;

// Text form of a float as polars writes it in CSV and casts it to text.
std::string float_text(double d);
// The same text appended to `out`.
void append_float_text(std::string& out, double d);

// A failure of a table operation (unknown column, cast or parse failure, CSV error).
class TableError : public std::runtime_error {
 public:
  explicit TableError(const std::string& what) : std::runtime_error(what) {}
};

// The kinds of values behind a column's type as building from records infers it: one bit per
// kind of value (0 for None; kind_bits of them), and the type a set of kinds gives. Building from
// records infers through these two, so a caller counting kinds gets the types it gets.
inline constexpr std::size_t kind_bits = 7;
uint8_t kind_bit(const Value& v) noexcept;
DType dtype_of_kinds(uint8_t kinds) noexcept;

class Column {
 public:
  Column() = default;
  Column(std::string name, DType dtype);

  // A column of these values with its type inferred as Table::from_records does.
  static Column from_values(std::string name, const std::vector<Value>& values);

  const std::string& name() const noexcept { return name_; }
  void rename(std::string name) { name_ = std::move(name); }
  DType dtype() const noexcept { return dtype_; }
  size_t size() const noexcept { return d_->valid.size(); }
  size_t null_count() const noexcept;

  bool is_null(size_t i) const noexcept { return !d_->valid[i]; }
  // Typed reads of a non-null cell of the column's type.
  bool bool_at(size_t i) const noexcept { return d_->ints[i] != 0; }
  int64_t int_at(size_t i) const noexcept { return d_->ints[i]; }
  double float_at(size_t i) const noexcept { return d_->floats[i]; }
  std::string_view str_at(size_t i) const noexcept { return d_->texts[i]; }
  const Value& object_at(size_t i) const noexcept { return d_->objects[i]; }
  // The cell as a Value (None for a null cell).
  Value get(size_t i) const;

  void reserve(size_t n);
  void push_null();
  void push_bool(bool b);
  void push_int(int64_t i);
  void push_float(double d);
  void push_str(std::string_view s);
  void push_object(Value v);
  // Appends a value converted to the column's type (the conversions of type inference); throws
  // TableError when it does not fit (a text into an int column, say).
  void push(const Value& v);

  // The rows at these positions, in this order, in a column with room for `room` rows.
  Column take(const std::vector<size_t>& rows, size_t room = 0) const;
  // A copy whose cells are its own (none shared), with room for `room` rows (a text column also
  // for their texts, at the length of its live ones).
  Column copy(size_t room = 0) const;
  // Whether edits in place that add `rows` cells and `bytes` text bytes, and leave at most `dead`
  // text bytes unused, fit the room the cells hold: no cell is copied (the cells are this
  // column's alone), no buffer moves to a bigger one and no text is packed, so an edit costs only
  // the cells it writes and the ones it shifts.
  bool has_room(size_t rows, size_t bytes, size_t dead) const noexcept;
  // Edits in place (the cells are made this column's own first): cell i replaced by cell j of
  // `src`, a column of the same type; a cell inserted before i holding cell j of `src`; cell i
  // removed.
  void set_from(size_t i, const Column& src, size_t j);
  void insert_from(size_t i, const Column& src, size_t j);
  void erase_at(size_t i);
  // The column converted to another type (strict: a cell that does not convert throws).
  Column cast(DType to) const;
  // A text column parsed as dates of the form %Y%m%d (eight digits); TableError otherwise.
  Column parse_ymd() const;
  // A UInt32 column 0, 1, ... n-1.
  static Column row_index(std::string name, size_t n);

 private:
  friend class Table;
  std::string name_;
  DType dtype_ = DType::Null;
  // The cells of a text column: each a span of one buffer of bytes, so a cell costs 8 bytes
  // beside its text (a std::string each took 32, and a heap block of its own past 15 bytes).
  // A cell written over or removed leaves its bytes behind; they are dropped (the live ones
  // packed in cell order) once they outweigh the live ones.
  class Texts {
   public:
    std::string_view operator[](size_t i) const noexcept {
      const Cell c = cells_[i];
      return {bytes_.data() + c.at, c.size};
    }
    size_t size() const noexcept { return cells_.size(); }
    void reserve(size_t n) { cells_.reserve(n); }
    void reserve_bytes(size_t n) { bytes_.reserve(n); }
    // A copy with room for `room` cells and their texts (at the length of the live ones), its
    // dead bytes left behind.
    Texts copy(size_t room) const;
    // Whether `cells` more cells, `bytes` more bytes and `dead` more dead bytes fit without a
    // buffer moving or the texts being packed.
    bool has_room(size_t cells, size_t bytes, size_t dead) const noexcept;
    size_t live_bytes() const noexcept { return bytes_.size() - dead_; }
    void push_back(std::string_view s) { cells_.push_back(put(s)); }
    void push_empty() { cells_.push_back(Cell{}); }
    void set(size_t i, std::string_view s);
    void insert(size_t i, std::string_view s);
    void erase(size_t i);
    // Bytes held that no cell refers to (for tests).
    size_t dead_bytes() const noexcept { return dead_; }

   private:
    struct Cell {
      uint32_t at = 0, size = 0;
    };
    Cell put(std::string_view s);  // `s` may be a cell of this column
    void drop_dead();
    std::vector<Cell> cells_;
    std::string bytes_;
    size_t dead_ = 0;
  };
  // The cells, shared between copies of the column until one of them changes (so selecting,
  // dropping or adding columns copies no cells).
  struct Data {
    std::vector<uint8_t> valid;
    std::vector<int64_t> ints;       // Bool (0/1) and Int64
    std::vector<double> floats;      // Float64
    Texts texts;                     // String
    std::vector<Value> objects;      // Object
  };
  Data& mut();  // the cells, made this column's own first
  // A cell appended as building from records makes it: `v` converted to type `t` as type
  // inference does (a scalar into a text column as its text), or a null cell.
  static void push_cell(Data& d, DType t, const Value& v);
  static void push_null_cell(Data& d, DType t);
  std::shared_ptr<Data> d_ = std::make_shared<Data>();
};

// A text as a cast to Int64 reads it (an optional '-', then digits, within 64 bits); false when
// the cast would fail.
bool int_of_text(std::string_view s, int64_t& out) noexcept;

// The part of one cell in the key by which unique() tells rows apart (typed: "1" and 1 differ).
std::string cell_key(const Column& c, size_t row);

struct SortKey {
  std::string column;
  bool descending = false;
  bool nulls_last = false;  // polars' default puts nulls first, whatever the direction
};

struct CsvWriteOptions {
  std::string null_value;  // text of a null cell (polars' write_csv(null_value=...))
  char separator = ',';
  bool include_header = true;
};

struct CsvReadOptions {
  std::vector<std::string> null_values;  // unquoted field texts that mean null
  size_t infer_schema_length = 100;      // rows used to infer types; 0: all rows
  std::vector<std::pair<std::string, DType>> schema_overrides;  // unknown names are ignored
  char separator = ',';
};

class Table {
 public:
  Table() = default;

  // What building read of each record, in patterns (a book's records mostly share a few): the
  // column each entry went to and each entry's kind_bit, record after record in order (a caller
  // that needs them reads no record again).
  struct EntryFacts {
    std::vector<std::vector<uint32_t>> columns;  // the patterns of columns
    std::vector<std::vector<uint8_t>> kinds;     // the patterns of kinds
    std::vector<uint32_t> record_columns;        // by record: its pattern in `columns`
    std::vector<uint32_t> record_kinds;          // by record: its pattern in `kinds`
  };
  // One row per record (see the file comment). Keys must be texts. `room`: rows each column
  // reserves (more rows appended later need not move the cells then); `facts`, when given, gets
  // what building read of each record.
  static Table from_records(const std::vector<const Record*>& records, size_t room = 0,
                            EntryFacts* facts = nullptr);
  static Table from_records(const std::vector<Record>& records);
  // Columns of equal length (a table of no columns has `height` rows).
  static Table from_columns(std::vector<Column> columns, size_t height = 0);

  size_t height() const noexcept { return height_; }
  size_t width() const noexcept { return columns_.size(); }
  bool is_empty() const noexcept { return height_ == 0; }

  const std::vector<Column>& columns() const noexcept { return columns_; }
  std::vector<std::string> column_names() const;
  bool has_column(std::string_view name) const noexcept;
  const Column& column(std::string_view name) const;  // throws TableError when missing
  Value cell(size_t row, std::string_view column) const;

  // A row as a record of every column (nulls as None), as polars' to_dicts gives it.
  Record row(size_t i) const;
  std::vector<Record> to_records() const;

  // Rows where mask is true.
  Table filter(const std::vector<bool>& mask) const;
  // Rows at these positions, in this order.
  Table take(const std::vector<size_t>& rows) const;
  // Stable multi-key sort: floats order NaN above every number; texts by their bytes.
  Table sort(const std::vector<SortKey>& keys) const;
  // One row per distinct combination of the subset's values (all columns when empty); keeps
  // the last (keep_last) or first row of each, in the order of the kept rows.
  Table unique(const std::vector<std::string>& subset, bool keep_last = true) const;
  Table select(const std::vector<std::string>& names) const;
  Table drop(const std::vector<std::string>& names) const;  // unknown names are ignored
  Table cast(std::string_view name, DType to) const;
  // Replaces the column of the same name in place, or appends it.
  Table with_column(Column c) const;

  // Edits in place, column by column (a column shared with a copy of the table is copied first):
  // row i replaced by row j of `src`, a table of the same columns and types; a row inserted
  // before i holding row j of `src`; row i removed.
  void set_row(size_t i, const Table& src, size_t j);
  void insert_row(size_t i, const Table& src, size_t j);
  void erase_row(size_t i);
  // A list of such edits made in turn, as those calls make them, column by column (a column's
  // cells stay in cache from one edit to the next). `row` is the row of `src` (unused by Erase).
  struct RowEdit {
    enum Kind : uint8_t { Set, Erase, Insert } kind;
    size_t pos, row;
  };
  void edit_rows(const std::vector<RowEdit>& edits, const Table& src);

  std::string to_csv(const CsvWriteOptions& opts = {}) const;
  // The header line as to_csv writes it ("\n" included), leaving out the column at `skip` (none
  // when it is npos). Object columns are the caller's to refuse.
  std::string csv_header(const CsvWriteOptions& opts = {}, size_t skip = std::string::npos) const;
  // The line of row r as to_csv writes it, likewise, appended to `out` (a buffer reused from row
  // to row allocates nothing).
  void append_csv_row(std::string& out, size_t r, const CsvWriteOptions& opts = {},
                      size_t skip = std::string::npos) const;
  // Replaces the file at `path` through replace_file (core/file_replace.hpp): a reader never
  // sees half a file, a crash leaves the old or the new one. Throws std::system_error (with the
  // path) when it cannot.
  void write_csv(const std::string& path, const CsvWriteOptions& opts = {}) const;

  static Table read_csv_text(std::string_view text, const CsvReadOptions& opts = {});
  static Table read_csv(const std::string& path, const CsvReadOptions& opts = {});

 private:
  size_t index_of(std::string_view name) const;  // npos when missing
  std::vector<Column> columns_;
  size_t height_ = 0;
};

}  // namespace fg
