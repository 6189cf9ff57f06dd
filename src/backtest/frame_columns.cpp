// A frame's columns held for the back-test store: Arrow arrays read in place, a table's columns
// shared, or columns converted once.
#include "backtest/frame_columns.hpp"

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace fg {

namespace {

// The array moved out of the producer's struct, released with the last holder.
std::shared_ptr<const void> hold_array(ArrowArray& array) {
  // Copies the producer's struct to the heap so the array outlives the caller's struct; with
  // `release` cleared on the original, only the heap copy can release the buffers, once.
  auto* held = new ArrowArray(array);
  array.release = nullptr;  // moved: the producer's struct no longer owns it
  // The deleter runs on whichever thread drops the last holder, and skips `release` when it has
  // already been cleared.
  return std::shared_ptr<const void>(held, [](const void* p) {
    auto* a = static_cast<ArrowArray*>(const_cast<void*>(p));
    if (a->release) a->release(a);
    delete a;
  });
}

// Bytes a converted column takes (its cells, its texts).
size_t bytes_of(const Column& c) {
  // An estimate of nine bytes a cell, plus each non-null text's length, plus one Value a cell for
  // objects: 1000 Float64 cells count 9000 bytes.
  size_t bytes = c.size() * (1 + 8);
  if (c.dtype() == DType::String)
    for (size_t i = 0; i < c.size(); ++i) bytes += c.is_null(i) ? 0 : c.str_at(i).size();
  if (c.dtype() == DType::Object) bytes += c.size() * sizeof(Value);
  return bytes;
}

// The cells [offset, offset + length) of a fixed-width array and their validity (when some are
// null) copied into one buffer: the validity bits from bit 0, then the values, 8-byte aligned.
struct OwnedCells {
  // Owns the buffer that `validity` and `values` point into.
  std::shared_ptr<const void> keep;
  const uint8_t* validity = nullptr;
  const void* values = nullptr;
  // Validity and value bytes only, without the alignment padding or the tail.
  size_t bytes = 0;  // copied
};

// Example: n=10, offset=3, width=8, some nulls: validity_bytes=2, values_at=8,
// words=(8+80+7)/8+1=12, so values fill bytes 8..88 and bytes 88..96 are cleared.
OwnedCells copy_cells(const ArrowArray& array, size_t width) {
  const auto n = static_cast<size_t>(array.length);
  const auto offset = static_cast<size_t>(array.offset);
  const auto* bits = static_cast<const uint8_t*>(array.buffers[0]);
  // A validity bitmap is copied only when nulls may exist (a null_count of -1, unknown, counts
  // too) and the array has one.
  const size_t validity_bytes = array.null_count != 0 && bits ? (n + 7) / 8 : 0;
  // Rounds up to a multiple of 8 so the values start 8-byte aligned: 2 validity bytes put them at
  // 8.
  const size_t values_at = (validity_bytes + 7) / 8 * 8;
  // The extra word keeps the buffer at least one word long, even for n=0.
  const size_t words = (values_at + n * width + 7) / 8 + 1;
  // Not zero-filled first: the copy below is each page's first write, and a pass over fresh memory
  // is what a large copy costs most of (the kernel clears every page it hands out). Only what the
  // copy leaves unwritten is cleared: the validity bits (set one by one) and the tail.
  auto buffer = std::make_shared_for_overwrite<uint64_t[]>(words);
  auto* base = reinterpret_cast<uint8_t*>(buffer.get());
  std::memset(base, 0, values_at);
  std::memset(base + values_at + n * width, 0, words * 8 - values_at - n * width);
  // Re-bases the bits so row i is bit i: with offset 3, source bit 3 becomes bit 0.
  for (size_t i = 0; i < n && validity_bytes; ++i) {
    const size_t at = offset + i;
    if ((bits[at >> 3] >> (at & 7)) & 1) base[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
  }
  // Skipped for n=0, where of_arrow never checked that buffers[1] is set.
  if (n) std::memcpy(base + values_at, static_cast<const uint8_t*>(array.buffers[1]) + offset * width, n * width);
  OwnedCells out;
  out.validity = validity_bytes ? base : nullptr;
  out.values = base + values_at;
  out.bytes = validity_bytes + n * width;
  out.keep = std::move(buffer);
  return out;
}

}  // namespace

// column_ is set from `table` before keep_ takes it: members initialise in declaration order, and
// column_ is declared before keep_, so moving keep_ above it would read a moved-from pointer.
FieldColumn::FieldColumn(std::shared_ptr<const Table> table, size_t index)
    : kind_(Kind::Column),
      dtype_(table->columns()[index].dtype()),
      name_(table->columns()[index].name()),
      size_(table->height()),
      column_(&table->columns()[index]),
      keep_(std::move(table)) {}

// The column moves into a shared holder; column_ points into it, and copies of this FieldColumn
// share the holder.
FieldColumn FieldColumn::converted(Column column) {
  FieldColumn f;
  f.kind_ = Kind::Column;
  f.dtype_ = column.dtype();
  f.name_ = column.name();
  f.size_ = column.size();
  f.converted_bytes_ = bytes_of(column);
  auto held = std::make_shared<const Column>(std::move(column));
  f.column_ = held.get();
  f.keep_ = std::move(held);
  return f;
}

// Matches `format` against the table below, rejects layouts it cannot read, then either keeps the
// array in place or, for fixed widths with `own_fixed_width`, copies its cells and releases it.
std::optional<FieldColumn> FieldColumn::of_arrow(std::string name, std::string_view format, ArrowArray& array,
                                                 bool own_fixed_width) {
  struct Form {
    std::string_view format;
    Kind kind;
    DType dtype;
    int64_t buffers;  // that the layout needs
    size_t width;     // bytes a cell, for fixed-width cells (else 0)
  };
  // Bools, texts and nulls have width 0, so own_fixed_width never copies them; "tsu:" matches only
  // a date-time with no time zone, since formats compare whole.
  static const Form forms[] = {
      {"n", Kind::Null, DType::Null, 0, 0},          {"b", Kind::Bool, DType::Bool, 2, 0},
      {"c", Kind::I8, DType::Int64, 2, 1},           {"s", Kind::I16, DType::Int64, 2, 2},
      {"i", Kind::I32, DType::Int64, 2, 4},          {"l", Kind::I64, DType::Int64, 2, 8},
      {"C", Kind::U8, DType::Int64, 2, 1},           {"S", Kind::U16, DType::Int64, 2, 2},
      {"I", Kind::U32, DType::UInt32, 2, 4},         {"f", Kind::F32, DType::Float64, 2, 4},
      {"g", Kind::F64, DType::Float64, 2, 8},        {"u", Kind::Utf8, DType::String, 3, 0},
      {"U", Kind::LargeUtf8, DType::String, 3, 0},   {"vu", Kind::View, DType::String, 3, 0},
      {"tdD", Kind::Date32, DType::Date, 2, 4},      {"tsu:", Kind::Micros, DType::DateTime, 2, 8},
  };
  const Form* form = nullptr;
  for (const Form& f : forms)
    if (f.format == format) form = &f;
  // A null `release` marks an array already released; every rejection returns before the array is
  // touched.
  if (!form || !array.release || array.n_children != 0 || array.dictionary || array.n_buffers < form->buffers ||
      array.length < 0 || array.offset < 0)
    return std::nullopt;
  // Buffers are checked only for rows to read; a view's buffer 2 may be null.
  if (array.length > 0)
    for (int64_t b = 1; b < form->buffers; ++b)
      if (!array.buffers[b] && !(form->kind == Kind::View && b == 2)) return std::nullopt;
  FieldColumn f;
  f.kind_ = form->kind;
  f.dtype_ = form->dtype;
  f.name_ = std::move(name);
  f.size_ = static_cast<size_t>(array.length);
  f.offset_ = array.offset;
  if (form->kind != Kind::Null) {
    // Arrow allows a bitmap while null_count is 0; it is ignored then, so is_null never reads it.
    f.validity_ = array.null_count == 0 ? nullptr : static_cast<const uint8_t*>(array.buffers[0]);
    f.values_ = array.buffers[1];
    if (form->kind == Kind::Utf8 || form->kind == Kind::LargeUtf8)
      f.data_ = static_cast<const char*>(array.buffers[2]);
    // buffers_ points at the array's own buffer list from index 2, so a view's buffer number 0
    // reads array.buffers[2]; that list lives as long as keep_ holds the array.
    if (form->kind == Kind::View) f.buffers_ = reinterpret_cast<const char* const*>(array.buffers + 2);
  }
  // The copy starts at row 0 and bit 0, hence offset_ is reset to 0.
  if (own_fixed_width && form->width) {
    OwnedCells cells = copy_cells(array, form->width);
    array.release(&array);
    array.release = nullptr;  // taken, and done with
    f.offset_ = 0;
    f.validity_ = cells.validity;
    f.values_ = cells.values;
    f.converted_bytes_ = cells.bytes;
    f.owned_ = true;
    f.keep_ = std::move(cells.keep);
    return f;
  }
  // In place: the array moves into the holder, leaving the caller's struct with no `release`.
  f.keep_ = hold_array(array);
  return f;
}

// The converted column holds one cell; size_ is then set to `size` and one_cell_ makes every row
// read cell 0. `name` is used before it is moved.
FieldColumn FieldColumn::constant(std::string name, Value cell, size_t size) {
  FieldColumn f = converted(Column::from_values(name, {std::move(cell)}));
  f.name_ = std::move(name);
  f.size_ = size;
  f.one_cell_ = true;
  return f;
}

// The copy shares keep_, so the cells stay alive while either name holds them.
FieldColumn FieldColumn::renamed(std::string name) const {
  FieldColumn f = *this;
  f.name_ = std::move(name);
  f.converted_bytes_ = 0;  // the cells are counted once, with the column they belong to
  return f;
}

// Arrow validity bits are 1 for a valid cell, least significant bit first: at=10 reads byte 1, bit
// 2.
bool FieldColumn::is_null(size_t i) const noexcept {
  switch (kind_) {
    case Kind::Column: return column_->is_null(cell(i));
    case Kind::Null: return true;
    default: {
      if (!validity_) return false;
      const auto at = static_cast<size_t>(offset_) + i;
      return ((validity_[at >> 3] >> (at & 7)) & 1) == 0;
    }
  }
}

// With no bitmap an Arrow field answers at once; a table column, including a one-cell one, is read
// row by row.
bool FieldColumn::any_null() const noexcept {
  if (kind_ == Kind::Null) return size_ > 0;
  if (kind_ != Kind::Column && !validity_) return false;
  for (size_t i = 0; i < size_; ++i)
    if (is_null(i)) return true;
  return false;
}

// Bools are bit-packed, read like validity bits; dates give days and date-times their raw
// micro-second count. Text and null kinds give 0.
int64_t FieldColumn::int_at(size_t i) const noexcept {
  const auto at = static_cast<size_t>(offset_) + i;
  switch (kind_) {
    case Kind::Column: return column_->int_at(cell(i));
    case Kind::Bool: return (static_cast<const uint8_t*>(values_)[at >> 3] >> (at & 7)) & 1;
    case Kind::I8: return static_cast<const int8_t*>(values_)[at];
    case Kind::I16: return static_cast<const int16_t*>(values_)[at];
    case Kind::I32:
    case Kind::Date32: return static_cast<const int32_t*>(values_)[at];
    case Kind::I64:
    case Kind::Micros: return static_cast<const int64_t*>(values_)[at];
    case Kind::U8: return static_cast<const uint8_t*>(values_)[at];
    case Kind::U16: return static_cast<const uint16_t*>(values_)[at];
    case Kind::U32: return static_cast<const uint32_t*>(values_)[at];
    default: return 0;
  }
}

// Only a table column and the two float kinds hold floats; every other kind gives 0.0.
double FieldColumn::float_at(size_t i) const noexcept {
  const auto at = static_cast<size_t>(offset_) + i;
  switch (kind_) {
    case Kind::Column: return column_->float_at(cell(i));
    case Kind::F32: return static_cast<const float*>(values_)[at];
    case Kind::F64: return static_cast<const double*>(values_)[at];
    default: return 0.0;
  }
}

// A text is the span between consecutive offsets: offset 2, row 0 reads data_[o[2], o[3]).
std::string_view FieldColumn::text_at(size_t i) const noexcept {
  const auto at = static_cast<size_t>(offset_) + i;
  switch (kind_) {
    case Kind::Column: return column_->str_at(cell(i));
    case Kind::Utf8: {
      const auto* o = static_cast<const int32_t*>(values_);
      return {data_ + o[at], static_cast<size_t>(o[at + 1] - o[at])};
    }
    case Kind::LargeUtf8: {
      const auto* o = static_cast<const int64_t*>(values_);
      return {data_ + o[at], static_cast<size_t>(o[at + 1] - o[at])};
    }
    case Kind::View: {
      // 16 bytes a view: the length, then the text itself when it is at most 12 bytes, else its
      // first 4 bytes, the data buffer it lies in and its offset there.
      const char* view = static_cast<const char*>(values_) + at * 16;
      int32_t length = 0;
      std::memcpy(&length, view, 4);
      // A short text lies inside the view itself, after the 4-byte length.
      if (length <= 12) return {view + 4, static_cast<size_t>(length)};
      int32_t buffer = 0, offset = 0;
      std::memcpy(&buffer, view + 8, 4);
      std::memcpy(&offset, view + 12, 4);
      // The buffer number counts from the array's buffer 2 (see of_arrow).
      return {buffers_[buffer] + offset, static_cast<size_t>(length)};
    }
    default: return {};
  }
}

// A table column answers itself; Arrow cells are tested for null, then built by the dtype they
// read as.
Value FieldColumn::get(size_t i) const {
  if (kind_ == Kind::Column) return column_->get(cell(i));
  if (is_null(i)) return Value();
  switch (dtype_) {
    case DType::Bool: return Value(int_at(i) != 0);
    case DType::Int64:
    case DType::UInt32: return Value(static_cast<long long>(int_at(i)));
    case DType::Float64: return Value(float_at(i));
    case DType::String: return Value(text_at(i));
    case DType::Date: return Value(Date{static_cast<int32_t>(int_at(i))});
    case DType::DateTime: return Value(DateTime{int_at(i)});
    default: return Value();
  }
}

// Numbers and nulls are written directly; a text goes into the existing string only when `dst`
// holds a non-interned text, otherwise a fresh value replaces it.
void FieldColumn::write(Value& dst, size_t i) const {
  if (kind_ == Kind::Column) {  // a table's column: its own typed reads, one test of the kind
    const Column& c = *column_;
    i = cell(i);
    if (c.is_null(i)) {
      dst = Value();
    } else if (dtype_ == DType::Float64) {
      dst = Value(c.float_at(i));
    } else if (dtype_ == DType::Int64 || dtype_ == DType::UInt32) {
      dst = Value(static_cast<long long>(c.int_at(i)));
    } else if (dtype_ == DType::String && dst.is_str() && !dst.interned()) {
      dst.as_str().assign(c.str_at(i));
    } else {
      dst = c.get(i);
    }
    return;
  }
  if (is_null(i)) {
    dst = Value();
    return;
  }
  switch (dtype_) {
    case DType::Float64: dst = Value(float_at(i)); return;
    case DType::Int64:
    case DType::UInt32: dst = Value(static_cast<long long>(int_at(i))); return;
    case DType::String: {
      const std::string_view s = text_at(i);
      if (dst.is_str() && !dst.interned())
        dst.as_str().assign(s);
      else
        dst = Value(s);
      return;
    }
    default: dst = get(i); return;
  }
}

// For texts the prefetched address is the cell's offset (4 bytes, or 8 for large texts), or its
// 16-byte view, not the text bytes.
void FieldColumn::prefetch(size_t i) const noexcept {
  const auto at = static_cast<size_t>(offset_) + i;
  const char* p = nullptr;
  switch (kind_) {
    case Kind::I8:
    case Kind::U8: p = static_cast<const char*>(values_) + at; break;
    case Kind::I16:
    case Kind::U16: p = static_cast<const char*>(values_) + 2 * at; break;
    case Kind::I32:
    case Kind::U32:
    case Kind::F32:
    case Kind::Date32:
    case Kind::Utf8: p = static_cast<const char*>(values_) + 4 * at; break;
    case Kind::I64:
    case Kind::F64:
    case Kind::Micros:
    case Kind::LargeUtf8: p = static_cast<const char*>(values_) + 8 * at; break;
    case Kind::View: p = static_cast<const char*>(values_) + 16 * at; break;
    default: return;
  }
  // Into the outer caches: the cell is read some rows later, after other work.
  __builtin_prefetch(p, 0, 2);
  if (validity_) __builtin_prefetch(validity_ + (at >> 3), 0, 2);
}

// A one-cell column returns Form::Column so every row goes through cell(i) to cell 0; otherwise
// `cells` is pre-advanced by the offset while the validity offset stays separate, since bits
// cannot be addressed by pointer.
FieldColumn::CellReader FieldColumn::reader() const noexcept {
  using Form = CellReader::Form;
  CellReader r;
  r.cells = this;
  if (one_cell_) return r;
  const auto at = static_cast<size_t>(offset_);
  auto straight = [&](Form form, uint8_t width) {
    r.form = form;
    r.width = width;
    r.cells = static_cast<const char*>(values_) + at * width;
    r.validity = validity_;
    r.offset = offset_;
  };
  switch (kind_) {
    case Kind::F64: straight(Form::F64, 8); break;
    case Kind::F32: straight(Form::F32, 4); break;
    case Kind::I64: straight(Form::I64, 8); break;
    case Kind::I32: straight(Form::I32, 4); break;
    case Kind::I16: straight(Form::I16, 2); break;
    case Kind::I8: straight(Form::I8, 1); break;
    case Kind::U32: straight(Form::U32, 4); break;
    case Kind::U16: straight(Form::U16, 2); break;
    case Kind::U8: straight(Form::U8, 1); break;
    case Kind::Micros: straight(Form::Micros, 8); break;
    case Kind::Date32: straight(Form::Date32, 4); break;
    // Copied cells keep a kind such as I64, so they are read straight as well.
    default: break;  // texts, bools, nulls, a table's column: read through the column
  }
  return r;
}

HeldFrame::HeldFrame(std::vector<FieldColumn> columns, size_t height, Value given)
    : columns_(std::move(columns)), height_(height), given_(std::move(given)) {}

// The table itself becomes the frame's given value, and each column shares it.
std::shared_ptr<const HeldFrame> HeldFrame::of_table(std::shared_ptr<const Table> table) {
  std::vector<FieldColumn> columns;
  columns.reserve(table->width());
  for (size_t c = 0; c < table->width(); ++c) columns.emplace_back(table, c);
  const size_t height = table->height();
  return std::make_shared<const HeldFrame>(std::move(columns), height, Value(std::move(table)));
}

// A linear search: with two columns of one name, the first is found.
const FieldColumn* HeldFrame::find(std::string_view name) const noexcept {
  for (const FieldColumn& c : columns_)
    if (c.name() == name) return &c;
  return nullptr;
}

// Each value comes from get(), so nulls become None.
Record HeldFrame::row(size_t i) const {
  Record r;
  r.reserve(columns_.size());
  for (const FieldColumn& c : columns_) r.append_new(Value(c.name()), c.get(i));
  return r;
}

// A renamed column counts 0, so shared cells are counted once.
size_t HeldFrame::converted_bytes() const noexcept {
  size_t bytes = 0;
  for (const FieldColumn& c : columns_) bytes += c.converted_bytes();
  return bytes;
}

// A copied (owned) column does not count as in place.
size_t HeldFrame::in_place_columns() const noexcept {
  size_t n = 0;
  for (const FieldColumn& c : columns_) n += c.in_place();
  return n;
}

}  // namespace fg
