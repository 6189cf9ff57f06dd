// A frame's columns as the back-test store holds them: read in place where the frame's own
// buffers allow (Arrow arrays that the frame library exported through the Arrow C data
// interface), else one compact column per field (a Table's own column, shared, or a column
// converted once and counted).
//
// A held frame is immutable once made and may be read from any thread. The Arrow arrays it reads
// are released (their producer's release callback) when the last copy of the frame goes, on
// whichever thread that is: the producer's release must not need the caller's interpreter lock
// (polars' does not).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/table.hpp"
#include "core/value.hpp"

// The Arrow C data and stream interfaces: the published ABI through which Arrow producers hand
// out their buffers.
#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE
extern "C" {
struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  void (*release)(struct ArrowSchema*);
  void* private_data;
};
struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};
}
#endif
#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE
extern "C" {
struct ArrowArrayStream {
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  const char* (*get_last_error)(struct ArrowArrayStream*);
  void (*release)(struct ArrowArrayStream*);
  void* private_data;
};
}
#endif

namespace fg {

// One field of a held frame. Its cells read as the cells of the Column that converting the field
// would make (its dtype()): ints of every width as Int64 (UInt32 as UInt32), floats of both widths
// as Float64, texts, dates, naive micro-second date-times, bools, nulls.
class FieldColumn {
 public:
  // Column `index` of a table (the table is shared, not copied).
  FieldColumn(std::shared_ptr<const Table> table, size_t index);
  // A column converted from a field that cannot be read in place; its bytes are counted.
  static FieldColumn converted(Column column);
  // A single Arrow array of this format read in place: "n" (null), "b", "c" "s" "i" "l" (ints),
  // "C" "S" "I" (unsigned ints up to 32 bits), "f" "g" (floats), "u" "U" "vu" (texts), "tdD"
  // (dates), "tsu:" (naive micro-second date-times). Takes the array (it is released with the
  // last copy of the column). Returns nothing, the array untouched, for another format or an
  // array of another layout (children, a dictionary, missing buffers).
  // With `own_fixed_width`, a column of fixed-width cells (ints, floats, dates, date-times) copies
  // its cells and their validity into memory of its own, counted, and releases the array at once:
  // such buffers may be memory the producer only borrowed (a numpy array polars wraps), which
  // their owner can still write. Texts, bools and nulls are read in place either way.
  static std::optional<FieldColumn> of_arrow(std::string name, std::string_view format, ArrowArray& array,
                                             bool own_fixed_width = false);

  // `size` cells that all hold `cell` (one cell is kept, of the column type its value gives).
  static FieldColumn constant(std::string name, Value cell, size_t size);
  // The same cells under another name (nothing copied: the cells stay shared).
  FieldColumn renamed(std::string name) const;

  const std::string& name() const noexcept { return name_; }
  size_t size() const noexcept { return size_; }
  DType dtype() const noexcept { return dtype_; }
  // Whether the cells are the frame's own buffers (else a column of a table, a converted one or
  // one copied from the frame's buffers).
  bool in_place() const noexcept { return kind_ != Kind::Column && !owned_; }
  // Bytes of a copy held for this column: a converted column, one copied from the frame's
  // buffers, or the one array made of a field that came in several (0 for one read in place or
  // taken from a table).
  size_t converted_bytes() const noexcept { return converted_bytes_; }
  // Counts the column as a copy of `bytes` (an array made of several before it was read).
  void count_copy(size_t bytes) noexcept { converted_bytes_ = bytes; }

  bool is_null(size_t i) const noexcept;
  // Whether any cell is null (an Arrow field without a validity bitmap has none: no cell read).
  bool any_null() const noexcept;
  // The cell of a non-null Int64, UInt32, Bool, Date or DateTime cell as a number.
  int64_t int_at(size_t i) const noexcept;
  // The cell as a Value (None for a null cell), as Column::get gives it.
  Value get(size_t i) const;
  // The text of a non-null String cell.
  std::string_view text_at(size_t i) const noexcept;
  // Writes the cell over `dst`: a text over a text into the string already there (no allocation
  // while the length fits), anything else as a fresh value.
  void write(Value& dst, size_t i) const;
  // Asks for the memory of cell i (its value, or a text's offsets) to be brought near the core
  // ahead of its read; nothing for a column of a table or cells of no fixed place.
  void prefetch(size_t i) const noexcept;

  // The column's cells as a reader that is read row after row (CellReader): a fixed-width number
  // field in place or copied (ints, floats, dates, date-times) is read straight from its cells;
  // any other reads through this column, which must outlive the reader.
  struct CellReader;
  CellReader reader() const noexcept;

 private:
  enum class Kind : uint8_t { Column, Null, Bool, I8, I16, I32, I64, U8, U16, U32, F32, F64, Utf8, LargeUtf8, View, Date32, Micros };
  FieldColumn() = default;
  size_t cell(size_t i) const noexcept { return one_cell_ ? 0 : i; }
  double float_at(size_t i) const noexcept;

  Kind kind_ = Kind::Null;
  DType dtype_ = DType::Null;
  std::string name_;
  size_t size_ = 0;
  size_t converted_bytes_ = 0;
  bool one_cell_ = false;  // Kind::Column: every row reads the column's one cell
  bool owned_ = false;     // the cells are a copy of the frame's buffers
  // Kind::Column: the column, and whatever keeps it alive.
  const Column* column_ = nullptr;
  std::shared_ptr<const void> keep_;
  // Arrow: the validity bitmap (null: no nulls), the array's offset, the values (or the offsets,
  // or the views) and the text data (or the view's data buffers).
  const uint8_t* validity_ = nullptr;
  int64_t offset_ = 0;
  const void* values_ = nullptr;
  const char* data_ = nullptr;
  const char* const* buffers_ = nullptr;
};

// A column's cells as a replay reads them, one row after the other, writing each over the cell of
// the row before: 32 bytes, so the readers of a row of 48 columns lie in 24 cache lines, where
// the columns themselves (their names, holders and kinds) take three times that, and a read is
// one test of the form. write() gives the value FieldColumn::write gives.
struct FieldColumn::CellReader {
  enum class Form : uint8_t { Column, F64, F32, I64, I32, I16, I8, U32, U16, U8, Micros, Date32 };
  // The cell of row 0 (the array's offset taken in), or the column itself (Form::Column).
  const void* cells = nullptr;
  const uint8_t* validity = nullptr;  // null: no cell is null
  int64_t offset = 0;                 // of row 0 in the validity bitmap
  uint32_t place = 0;                 // free for the user (the replay: the cell's place in its row)
  Form form = Form::Column;
  uint8_t width = 0;                  // bytes a cell (0: Form::Column)

  bool is_null(size_t i) const noexcept {
    if (!validity) return false;
    const auto at = static_cast<size_t>(offset) + i;
    return ((validity[at >> 3] >> (at & 7)) & 1) == 0;
  }
  void write(Value& dst, size_t i) const {
    if (form == Form::Column) return static_cast<const FieldColumn*>(cells)->write(dst, i);
    if (is_null(i)) {
      dst = Value();
      return;
    }
    switch (form) {
      case Form::F64: dst = Value(static_cast<const double*>(cells)[i]); return;
      case Form::F32: dst = Value(static_cast<double>(static_cast<const float*>(cells)[i])); return;
      case Form::I64: dst = Value(static_cast<long long>(static_cast<const int64_t*>(cells)[i])); return;
      case Form::I32: dst = Value(static_cast<long long>(static_cast<const int32_t*>(cells)[i])); return;
      case Form::I16: dst = Value(static_cast<long long>(static_cast<const int16_t*>(cells)[i])); return;
      case Form::I8: dst = Value(static_cast<long long>(static_cast<const int8_t*>(cells)[i])); return;
      case Form::U32: dst = Value(static_cast<long long>(static_cast<const uint32_t*>(cells)[i])); return;
      case Form::U16: dst = Value(static_cast<long long>(static_cast<const uint16_t*>(cells)[i])); return;
      case Form::U8: dst = Value(static_cast<long long>(static_cast<const uint8_t*>(cells)[i])); return;
      case Form::Micros: dst = Value(DateTime{static_cast<const int64_t*>(cells)[i]}); return;
      case Form::Date32: dst = Value(Date{static_cast<const int32_t*>(cells)[i]}); return;
      case Form::Column: return;
    }
  }
  // FieldColumn::prefetch of cell i.
  void prefetch(size_t i) const noexcept {
    if (form == Form::Column) return static_cast<const FieldColumn*>(cells)->prefetch(i);
    // Into the outer caches: the cell is read some rows later, after other work.
    __builtin_prefetch(static_cast<const char*>(cells) + i * width, 0, 2);
    if (validity) __builtin_prefetch(validity + ((static_cast<size_t>(offset) + i) >> 3), 0, 2);
  }
};
static_assert(sizeof(FieldColumn::CellReader) == 32);

// A frame's columns, in order, and what the frame was given as (a Table, or the frame library's
// own object, which the store hands back when asked for its frames).
class HeldFrame {
 public:
  HeldFrame(std::vector<FieldColumn> columns, size_t height, Value given);
  static std::shared_ptr<const HeldFrame> of_table(std::shared_ptr<const Table> table);

  size_t height() const noexcept { return height_; }
  size_t width() const noexcept { return columns_.size(); }
  bool is_empty() const noexcept { return height_ == 0; }
  const std::vector<FieldColumn>& columns() const noexcept { return columns_; }
  // The column of this name, or null.
  const FieldColumn* find(std::string_view name) const noexcept;
  // Row i as a record of every column, as polars' to_dicts gives it.
  Record row(size_t i) const;
  const Value& given() const noexcept { return given_; }
  // Bytes of the columns converted because they could not be read in place.
  size_t converted_bytes() const noexcept;
  // How many columns are read in place.
  size_t in_place_columns() const noexcept;

 private:
  std::vector<FieldColumn> columns_;
  size_t height_ = 0;
  Value given_;
};

}  // namespace fg
