// The columnar table: text forms of cells, columns, table operations and CSV write and read.
#include "core/table.hpp"

#include "core/textforms.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "core/file_replace.hpp"

namespace fg {

// ------------------------------------------------------------------ text forms

const char* dtype_name(DType t) noexcept {
  switch (t) {
    case DType::Null: return "Null";
    case DType::Bool: return "Boolean";
    case DType::Int64: return "Int64";
    case DType::Float64: return "Float64";
    case DType::String: return "String";
    case DType::Object: return "Object";
    case DType::Date: return "Date";
    case DType::DateTime: return "Datetime(time_unit='us', time_zone=None)";
    case DType::UInt32: return "UInt32";
  }
  return "?";
}

namespace {

// A date from "YYYY-MM-DD" (iso) or "YYYYMMDD"; false when it is no valid date.
bool parse_date(std::string_view t, bool iso, int64_t& days) {
  // The `iso` flag picks `parse_iso_date`, otherwise `parse_compact_date`; `days` is written only
  // on success, so a caller's default survives a false return.
  const std::optional<Date> d = iso ? parse_iso_date(t) : parse_compact_date(t);
  if (!d) return false;
  days = d->days;
  return true;
}

// Days narrow to the int32 that a Date holds, then `date_text` gives the ISO form.
std::string iso_date(int64_t days) { return date_text(Date{static_cast<int32_t>(days)}); }

// polars' texts of a Datetime("us"), the fraction always in six digits: write_csv puts a "T"
// between day and time ("2026-01-02T09:30:00.000500"), a cast to text a space.
std::string polars_datetime_text(int64_t micros, char separator) {
  // `%04d` pads the year to four digits and `%06u` pads microseconds, so 500 us prints as
  // ".000500"; `snprintf` stops at the 48 bytes of `buf` rather than overrunning it.
  const DateTime::Civil c = DateTime{micros}.civil();
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u%c%02u:%02u:%02u.%06u", c.year, c.month, c.day, separator, c.hour,
                c.minute, c.second, c.microsecond);
  return buf;
}

}  // namespace

// Appends to `out` instead of returning, so `put_cell` writes float cells straight into the CSV
// text; NaN and the infinities get the spellings "NaN", "inf" and "-inf", which `parse_float`
// accepts back.
void append_float_text(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "inf" : "-inf";
    return;
  }
  // A whole number below 1e15 reads as its integer digits and ".0" (-0.0 keeps its sign): the
  // shortest digits below give the same, at several times the cost, and prices and money in
  // the books are mostly such.
  char buf[64];
  if (std::fabs(d) < 1e15 && d == std::trunc(d)) {
    char* p = buf;
    if (std::signbit(d)) *p++ = '-';
    // The cast is exact because every whole double under 1e15 fits in int64; e.g. -3.0 writes '-',
    // "3", ".0" to give "-3.0", and -0.0 gives "-0.0" since its sign bit is set while `fabs` is 0.
    p = std::to_chars(p, buf + sizeof buf, static_cast<int64_t>(std::fabs(d))).ptr;
    *p++ = '.';
    *p++ = '0';
    out.append(buf, p);
    return;
  }
  // The shortest digits in scientific form ("-1.2345e+16", "1e-05"), laid out again here
  // without a text of their own.
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  const bool neg = s.front() == '-';
  const size_t e = s.find('e');
  char digits[32];
  size_t n = 0;
  // `digits` gathers the mantissa without sign and point, e.g. "-1.2345e+02" gives "12345" and n =
  // 5; a shortest double never needs more than 17 digits, well inside 32.
  for (char c : s.substr(neg ? 1 : 0, e - (neg ? 1 : 0)))
    if (c != '.') digits[n++] = c;
  int exp = 0;
  // The exponent is read past 'e', skipping a '+' that `from_chars` would not take: "e+02" yields
  // 2, "e-05" yields -5.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  if (neg) out += '-';
  // Exponents from -5 through 15 are laid out positionally; all others keep a mantissa and
  // exponent.
  if (exp >= -5 && exp < 16) {
    if (exp >= 0) {
      // `whole` counts the digits before the point: digits "12345" with exp 2 give "123.45";
      // digits "15" with exp 15 give whole 16, so "15" plus 14 zeros plus ".0".
      const size_t whole = static_cast<size_t>(exp) + 1;
      if (n <= whole) {
        out.append(digits, n);
        out.append(whole - n, '0');
        out += ".0";
      } else {
        out.append(digits, whole);
        out += '.';
        out.append(digits + whole, n - whole);
      }
    } else {
      // A negative exponent puts -exp-1 zeros after "0.": digits "1" with exp -5 give "0.00001".
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out.append(digits, n);
    }
  } else {
    // Outside the range: digits "12345" with exp 16 give "1.2345e+16"; the exponent loses
    // `to_chars`' leading zero, so "1e-07" becomes "1e-7".
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, n - 1);
    }
    out += exp < 0 ? "e-" : "e+";
    char ebuf[8];
    const auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, exp < 0 ? -exp : exp);
    out.append(ebuf, er.ptr);
  }
}

// Returns the same text in a fresh string, for callers that need a value, such as `scalar_text`
// and `cell_key`.
std::string float_text(double d) {
  std::string out;
  append_float_text(out, d);
  return out;
}

namespace {

// The text a scalar gets when put into a String column or cast to text: bools lowercase,
// date-times with a space between day and time; None and nested kinds reach the default and throw.
std::string scalar_text(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool: return v.as_bool() ? "true" : "false";
    case Value::Kind::Int: return std::to_string(v.as_int());
    case Value::Kind::Float: return float_text(v.as_float());
    case Value::Kind::Date: return date_text(v.as_date());
    case Value::Kind::DateTime: return polars_datetime_text(v.as_datetime().micros, ' ');
    case Value::Kind::Str: return v.as_str();
    default: throw TableError(std::string("cannot write a ") + v.type_name() + " as text");
  }
}

// Only the seven scalar kinds, None among them, count as not nested; every other kind is nested.
bool is_nested(const Value& v) noexcept {
  switch (v.kind()) {
    case Value::Kind::None:
    case Value::Kind::Bool:
    case Value::Kind::Int:
    case Value::Kind::Float:
    case Value::Kind::Date:
    case Value::Kind::DateTime:
    case Value::Kind::Str: return false;
    default: return true;
  }
}

}  // namespace

// One bit per kind, so a column's kinds OR together into one byte for `dtype_of_kinds`; None adds
// no bit, and every kind not listed shares 32, the Object bit.
uint8_t kind_bit(const Value& v) noexcept {
  switch (v.kind()) {
    case Value::Kind::None: return 0;
    case Value::Kind::Bool: return 1;
    case Value::Kind::Int: return 2;
    case Value::Kind::Float: return 4;
    case Value::Kind::Date: return 8;
    case Value::Kind::Str: return 16;
    case Value::Kind::DateTime: return 64;
    default: return 32;
  }
}

// E.g. kinds 2|4 (ints and floats) give Float64, 1|2 give Int64, 16|2 give String, 8|64 give
// Object, and 0 (nulls only) gives Null.
DType dtype_of_kinds(uint8_t kinds) noexcept {
  const bool b = kinds & 1, i = kinds & 2, f = kinds & 4, d = kinds & 8, s = kinds & 16, o = kinds & 32,
             t = kinds & 64;
  // Dates or date-times with anything else: polars refuses texts and bools beside them, turns
  // them among numbers into counts and refuses a date among date-times when building a frame
  // from records; here the values stay as they came.
  const bool plain = b || i || f || s;
  if (o || (d && (plain || t)) || (t && plain)) return DType::Object;
  if (d) return DType::Date;
  if (t) return DType::DateTime;
  if (s) return DType::String;
  if (f) return DType::Float64;
  if (i) return DType::Int64;
  if (b) return DType::Bool;
  return DType::Null;
}

// ------------------------------------------------------------------ Column

Column::Column(std::string name, DType dtype) : name_(std::move(name)), dtype_(dtype) {}

// A cell is a 32-bit offset and length into one shared byte buffer, so the buffer must stay at or
// under 4 GiB; past that the dead bytes are packed out once, and if the text still does not fit it
// throws.
Column::Texts::Cell Column::Texts::put(std::string_view s) {
  if (bytes_.size() + s.size() > UINT32_MAX) {
    const std::string own(s);  // packing the buffer moves a cell `s` may be
    drop_dead();
    if (bytes_.size() + own.size() > UINT32_MAX) throw TableError("a text column holds more than 4 GiB of text");
    // The retry puts the copy, which lives outside the buffer just packed.
    return put(own);
  }
  // The cell points at the current end, where the bytes are appended next.
  Cell c{static_cast<uint32_t>(bytes_.size()), static_cast<uint32_t>(s.size())};
  bytes_.append(s);  // std::string's append copes with `s` inside the buffer
  return c;
}

// Rebuilds the buffer from the live cells in cell order, rewriting each offset, so bytes of
// replaced or erased cells vanish; a quarter over the live size is reserved for growth.
void Column::Texts::drop_dead() {
  std::string packed;
  size_t live = bytes_.size() - dead_;
  packed.reserve(live + live / 4);
  for (Cell& c : cells_) {
    const uint32_t at = static_cast<uint32_t>(packed.size());
    packed.append(bytes_, c.at, c.size);
    c.at = at;
  }
  bytes_ = std::move(packed);
  dead_ = 0;
}

// The new text is put before the old cell is counted dead, so `s` may view the old cell's own
// bytes; packing runs once the dead bytes are over 4096 and over half the buffer.
void Column::Texts::set(size_t i, std::string_view s) {
  const Cell c = put(s);
  dead_ += cells_[i].size;
  cells_[i] = c;
  if (dead_ > 4096 && dead_ > bytes_.size() / 2) drop_dead();
}

// The bytes go to the buffer's end while only the cell list shifts, so cell order and byte order
// may differ from here on.
void Column::Texts::insert(size_t i, std::string_view s) {
  const Cell c = put(s);
  cells_.insert(cells_.begin() + static_cast<std::ptrdiff_t>(i), c);
}

// The erased cell's bytes stay in the buffer as dead until a pack.
void Column::Texts::erase(size_t i) {
  dead_ += cells_[i].size;
  cells_.erase(cells_.begin() + static_cast<std::ptrdiff_t>(i));
  if (dead_ > 4096 && dead_ > bytes_.size() / 2) drop_dead();
}

// `room` asks for spare cells; bytes are reserved for them at the average live length per cell,
// e.g. 100 cells, 2000 live bytes and room 150 reserve 2000 + 20*50 = 3000 bytes.
Column::Texts Column::Texts::copy(size_t room) const {
  Texts t;
  t.cells_.reserve(std::max(room, cells_.size()));
  const size_t live = live_bytes();
  size_t byte_room = live;
  if (room > cells_.size() && !cells_.empty())
    byte_room += static_cast<size_t>(static_cast<double>(live) / static_cast<double>(cells_.size()) *
                                     static_cast<double>(room - cells_.size()));
  t.bytes_.reserve(byte_room);
  // With no dead bytes the buffer copies whole with its offsets; otherwise cells are pushed one by
  // one, so the copy comes out packed.
  if (dead_ == 0) {
    t.cells_.assign(cells_.begin(), cells_.end());
    t.bytes_.append(bytes_);
  } else {
    for (size_t i = 0; i < cells_.size(); ++i) t.push_back((*this)[i]);
  }
  return t;
}

// Whether `cells` more cells with `bytes` more bytes and `dead` more dead bytes fit without a
// reallocation, the 4 GiB limit or a pack.
bool Column::Texts::has_room(size_t cells, size_t bytes, size_t dead) const noexcept {
  if (cells_.size() + cells > cells_.capacity()) return false;
  if (bytes_.size() + bytes > bytes_.capacity() || bytes_.size() + bytes > UINT32_MAX) return false;
  // set() and erase() pack once the dead bytes pass 4096 and half of all bytes; the bytes only
  // grow meanwhile, so staying under half of today's bytes is enough.
  const size_t after = dead_ + dead;
  return after <= 4096 || after <= bytes_.size() / 2;
}

// Data may be shared between Columns; any writer goes through here first and, while another owner
// holds the Data, takes its own copy, so the other holders never see the change.
Column::Data& Column::mut() {
  if (d_.use_count() > 1) d_ = std::make_shared<Data>(*d_);
  return *d_;
}

// The first pass ORs all kinds to pick one type, so every push in the second fits it; e.g. {1,
// 2.5, None} gives a Float64 column of 1.0, 2.5 and a null.
Column Column::from_values(std::string name, const std::vector<Value>& values) {
  uint8_t seen = 0;
  for (const Value& v : values) seen |= kind_bit(v);
  Column c(std::move(name), dtype_of_kinds(seen));
  c.reserve(values.size());
  for (const Value& v : values) c.push(v);
  return c;
}

// Counts the zero flags in `valid`, which mark null cells in every type.
size_t Column::null_count() const noexcept {
  return static_cast<size_t>(std::count(d_->valid.begin(), d_->valid.end(), uint8_t{0}));
}

// A null cell gives None whatever the type; UInt32 cells come back as int Values like Int64.
Value Column::get(size_t i) const {
  if (!d_->valid[i]) return Value();
  switch (dtype_) {
    case DType::Null: return Value();
    case DType::Bool: return Value(d_->ints[i] != 0);
    case DType::Int64: return Value(static_cast<long long>(d_->ints[i]));
    case DType::Float64: return Value(d_->floats[i]);
    case DType::String: return Value(d_->texts[i]);
    case DType::Object: return d_->objects[i];
    case DType::Date: return Value(Date{static_cast<int32_t>(d_->ints[i])});
    case DType::DateTime: return Value(DateTime{d_->ints[i]});
    case DType::UInt32: return Value(static_cast<long long>(d_->ints[i]));
  }
  return Value();
}

// Only the vector the type uses grows, beside `valid`; `mut()` comes first so shared Data is never
// changed.
void Column::reserve(size_t n) {
  mut();
  d_->valid.reserve(n);
  switch (dtype_) {
    case DType::Bool:
    case DType::Int64:
    case DType::Date:
    case DType::DateTime:
    case DType::UInt32: d_->ints.reserve(n); break;
    case DType::Float64: d_->floats.reserve(n); break;
    case DType::String: d_->texts.reserve(n); break;
    case DType::Object: d_->objects.reserve(n); break;
    case DType::Null: break;
  }
}

// A null still takes a placeholder in the type's vector, so index i means the same cell in `valid`
// and in the data vector.
void Column::push_null() {
  mut();
  push_null_cell(*d_, dtype_);
}

// The `push_*` members write the vector named without checking `dtype_`; `push()` is the checked
// way in.
void Column::push_bool(bool b) {
  mut();
  d_->valid.push_back(1);
  d_->ints.push_back(b ? 1 : 0);
}
void Column::push_int(int64_t i) {
  mut();
  d_->valid.push_back(1);
  d_->ints.push_back(i);
}
void Column::push_float(double d) {
  mut();
  d_->valid.push_back(1);
  d_->floats.push_back(d);
}
void Column::push_str(std::string_view s) {
  mut();
  d_->valid.push_back(1);
  d_->texts.push_back(s);
}
void Column::push_object(Value v) {
  mut();
  d_->valid.push_back(1);
  d_->objects.push_back(std::move(v));
}

// None always goes in as a null, even into a Null column; any other value must suit the type or
// the column name and both types are thrown.
void Column::push(const Value& v) {
  if (v.is_none()) {
    push_null();
    return;
  }
  auto refuse = [&]() -> void {
    throw TableError(std::string("cannot put a ") + v.type_name() + " into the " +
                     dtype_name(dtype_) + " column '" + name_ + "'");
  };
  switch (dtype_) {
    case DType::Null: refuse(); break;
    case DType::Bool:
      if (!v.is_bool()) refuse();
      push_bool(v.as_bool());
      break;
    case DType::Int64:
      // Int64 also takes bools, stored through `as_int`.
      if (!v.is_int() && !v.is_bool()) refuse();
      push_int(v.as_int());
      break;
    case DType::Float64:
      if (!v.is_number()) refuse();
      push_float(v.as_float());
      break;
    case DType::String:
      // A String column takes any scalar as its text, so the int 3 goes in as "3".
      if (is_nested(v)) refuse();
      push_str(scalar_text(v));
      break;
    case DType::Object: push_object(v); break;
    case DType::Date: {
      int64_t days = 0;
      if (v.is_date())
        days = v.as_date().days;
      else if (!v.is_str() || !parse_date(v.as_str(), true, days))  // an ISO text, as a cast reads it
        refuse();
      push_int(days);
      break;
    }
    case DType::DateTime:
      if (!v.is_datetime()) refuse();
      push_int(v.as_datetime().micros);
      break;
    case DType::UInt32:
      // UInt32 takes only ints from 0 to 4294967295.
      if (!v.is_int() || v.as_int() < 0 || v.as_int() > 0xFFFFFFFFLL) refuse();
      push_int(v.as_int());
      break;
  }
}

// Reads compact "YYYYMMDD" texts, e.g. "20260102", into a new Date column; nulls stay null, and
// the first unreadable text throws, naming itself and the column.
Column Column::parse_ymd() const {
  if (dtype_ != DType::String) throw TableError("column '" + name_ + "' holds no text to read as dates");
  Column c(name_, DType::Date);
  c.reserve(size());
  for (size_t i = 0; i < size(); ++i) {
    int64_t days = 0;
    if (!d_->valid[i]) {
      c.push_null();
    } else if (parse_date(d_->texts[i], false, days)) {
      c.push_int(days);
    } else {
      throw TableError("could not parse '" + std::string(d_->texts[i]) + "' as a date of the form %Y%m%d in column '" + name_ + "'");
    }
  }
  return c;
}

// Cells 0 to n-1 in order, e.g. n = 3 gives 0, 1, 2; all are valid.
Column Column::row_index(std::string name, size_t n) {
  Column c(std::move(name), DType::UInt32);
  c.reserve(n);
  for (size_t i = 0; i < n; ++i) c.push_int(static_cast<int64_t>(i));
  return c;
}

// A deep copy, unlike copying the Column object, which leaves both sharing Data until one writes;
// each vector is reserved for max(size, room) so pushes up to `room` rows do not reallocate.
Column Column::copy(size_t room) const {
  Column c(name_, dtype_);
  Data& d = *c.d_;
  const Data& o = *d_;
  const size_t cap = std::max(size(), room);
  auto copy_of = [cap](auto& to, const auto& from) {
    to.reserve(cap);
    to.assign(from.begin(), from.end());
  };
  copy_of(d.valid, o.valid);
  switch (dtype_) {
    case DType::Bool:
    case DType::Int64:
    case DType::Date:
    case DType::DateTime:
    case DType::UInt32: copy_of(d.ints, o.ints); break;
    case DType::Float64: copy_of(d.floats, o.floats); break;
    case DType::String: d.texts = o.texts.copy(room); break;
    case DType::Object: copy_of(d.objects, o.objects); break;
    case DType::Null: break;
  }
  return c;
}

// False while Data is shared, since the next write would copy it anyway; otherwise whether `rows`
// more cells fit every vector the type uses without reallocation.
bool Column::has_room(size_t rows, size_t bytes, size_t dead) const noexcept {
  if (d_.use_count() != 1) return false;
  const Data& d = *d_;
  auto fits = [rows](const auto& v) { return v.size() + rows <= v.capacity(); };
  if (!fits(d.valid)) return false;
  switch (dtype_) {
    case DType::Bool:
    case DType::Int64:
    case DType::Date:
    case DType::DateTime:
    case DType::UInt32: return fits(d.ints);
    case DType::Float64: return fits(d.floats);
    case DType::String: return d.texts.has_room(rows, bytes, dead);
    case DType::Object: return fits(d.objects);
    case DType::Null: return true;
  }
  return true;
}

// Gathers `rows` in the order given, so rows may repeat or reorder; the byte reserve equals the
// source's live bytes, enough for any selection without repeats.
Column Column::take(const std::vector<size_t>& rows, size_t room) const {
  Column c(name_, dtype_);
  Data& d = *c.d_;
  const size_t cap = std::max(rows.size(), room);
  d.valid.reserve(cap);
  for (size_t r : rows) d.valid.push_back(d_->valid[r]);
  switch (dtype_) {
    case DType::Bool:
    case DType::Int64:
    case DType::Date:
    case DType::DateTime:
    case DType::UInt32:
      d.ints.reserve(cap);
      for (size_t r : rows) d.ints.push_back(d_->ints[r]);
      break;
    case DType::Float64:
      d.floats.reserve(cap);
      for (size_t r : rows) d.floats.push_back(d_->floats[r]);
      break;
    case DType::String:
      d.texts.reserve(cap);
      d.texts.reserve_bytes(d_->texts.live_bytes());
      for (size_t r : rows) d.texts.push_back(d_->texts[r]);
      break;
    case DType::Object:
      d.objects.reserve(cap);
      for (size_t r : rows) d.objects.push_back(d_->objects[r]);
      break;
    case DType::Null: break;
  }
  return c;
}

namespace {

// polars' number patterns (CSV inference and text casts).
bool is_int_text(std::string_view s) noexcept {
  // An optional '-' and then at least one digit: "+5", "", "-" and "1.0" fail; length is not
  // bounded, so digits past int64 pass here and `parse_int` tells them apart.
  size_t p = (!s.empty() && s[0] == '-') ? 1 : 0;
  if (p == s.size()) return false;
  for (size_t k = p; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return false;
  return true;
}

// ^[-+]?((\d*\.\d+)([eE][-+]?\d+)?|inf|NaN|(\d+)[eE][-+]?\d+|\d+\.)$
bool is_float_text(std::string_view s) noexcept {
  // A sign of either kind, then the pattern's alternatives checked by hand: "1.5", ".5", "5.",
  // "1e5", "1.5e-3" and "-inf" pass, while "1", "e5", "." and "1.e5" fail.
  size_t p = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  std::string_view r = s.substr(p);
  if (r == "inf" || r == "NaN") return true;
  auto digits = [&](size_t& k) {
    size_t start = k;
    while (k < r.size() && r[k] >= '0' && r[k] <= '9') ++k;
    return k - start;
  };
  auto exponent = [&](size_t& k) {  // [eE][-+]?\d+ to the end
    if (k >= r.size() || (r[k] != 'e' && r[k] != 'E')) return false;
    ++k;
    if (k < r.size() && (r[k] == '-' || r[k] == '+')) ++k;
    return digits(k) > 0 && k == r.size();
  };
  size_t k = 0;
  size_t whole = digits(k);
  if (k < r.size() && r[k] == '.') {
    ++k;
    size_t frac = digits(k);
    if (frac == 0) return whole > 0 && k == r.size();  // "5."
    if (k == r.size()) return true;                    // "1.5", ".5"
    return exponent(k);
  }
  return whole > 0 && exponent(k);  // "1e5"
}

bool is_bool_text(std::string_view s, bool* value) noexcept {
  // Case-insensitive "true" and "false", so "TRUE" and "False" pass; `value` may be null when only
  // the answer is wanted.
  auto ieq = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k)
      if (std::tolower(static_cast<unsigned char>(a[k])) != b[k]) return false;
    return true;
  };
  if (ieq(s, "true")) {
    if (value) *value = true;
    return true;
  }
  if (ieq(s, "false")) {
    if (value) *value = false;
    return true;
  }
  return false;
}

bool parse_int(std::string_view s, int64_t& out) noexcept {
  if (!is_int_text(s)) return false;
  // Digits beyond int64, e.g. "9223372036854775808", give out-of-range here and a false return,
  // which CSV inference counts as BigInt.
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool parse_float(std::string_view s, double& out) noexcept {
  if (!is_float_text(s)) return false;
  // The sign is stripped before `from_chars`, which takes no leading '+', and put back at the end,
  // so "-inf" gives minus infinity.
  bool neg = s[0] == '-';
  if (s[0] == '-' || s[0] == '+') s.remove_prefix(1);
  if (s == "inf") {
    out = HUGE_VAL;
  } else if (s == "NaN") {
    out = std::nan("");
  } else {
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    if (r.ec == std::errc::result_out_of_range) {
      // from_chars leaves out unchanged on overflow: saturate as strtod does.
      out = std::strtod(std::string(s).c_str(), nullptr);
    } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
      return false;
    }
  }
  if (neg) out = -out;
  return true;
}

}  // namespace

// Exposes `parse_int`, with its pattern and int64 range, outside this file.
bool int_of_text(std::string_view s, int64_t& out) noexcept { return parse_int(s, out); }

// The same type returns the column itself, sharing Data. Each valid cell converts by its target
// and source types, nulls stay null in every target, and the first cell that cannot convert throws
// with its value and, for texts, the text.
Column Column::cast(DType to) const {
  if (to == dtype_) return *this;
  Column c(name_, to);
  c.reserve(size());
  auto fail = [&](size_t i) -> void {
    throw TableError(std::string("conversion from ") + dtype_name(dtype_) + " to " + dtype_name(to) +
                     " failed in column '" + name_ + "' for the value " + get(i).type_name() +
                     " " + (dtype_ == DType::String ? "'" + std::string(d_->texts[i]) + "'" : std::string()));
  };
  for (size_t i = 0; i < size(); ++i) {
    if (!d_->valid[i]) {
      c.push_null();
      continue;
    }
    switch (to) {
      case DType::Null: c.push_null(); break;
      case DType::Object: c.push_object(get(i)); break;
      case DType::Date: {
        int64_t days = 0;
        // From Date the days stay, from DateTime its day is kept, and from String an ISO
        // "YYYY-MM-DD" is read; any other source fails.
        if (dtype_ == DType::Date) {
          days = d_->ints[i];
        } else if (dtype_ == DType::DateTime) {
          days = DateTime{d_->ints[i]}.date().days;
        } else if (dtype_ != DType::String || !parse_date(d_->texts[i], true, days)) {
          fail(i);
        }
        c.push_int(days);
        break;
      }
      case DType::DateTime:
        // As polars casts: a date to its midnight, an int as microseconds; texts are refused
        // (polars casts no text to a Datetime).
        if (dtype_ == DType::DateTime || dtype_ == DType::Int64)
          c.push_int(d_->ints[i]);
        else if (const std::optional<DateTime> t =
                     dtype_ == DType::Date ? DateTime::at_midnight(Date{static_cast<int32_t>(d_->ints[i])}) : std::nullopt)
          c.push_int(t->micros);
        else
          fail(i);
        break;
      case DType::UInt32:
        // Only Int64, UInt32 and Bool sources, and only values from 0 to 0xFFFFFFFF.
        if (dtype_ != DType::Int64 && dtype_ != DType::UInt32 && dtype_ != DType::Bool) fail(i);
        if (d_->ints[i] < 0 || d_->ints[i] > 0xFFFFFFFFLL) fail(i);
        c.push_int(d_->ints[i]);
        break;
      case DType::String:
        // Other sources write their scalar text, e.g. Float64 2.0 becomes "2.0" and a date
        // "2026-01-02".
        if (dtype_ == DType::Object) fail(i);
        c.push_str(scalar_text(get(i)));
        break;
      case DType::Bool:
        // Numbers turn true when not zero, texts must read as true or false in any case, and Date,
        // DateTime and Object sources fail.
        if (dtype_ == DType::Int64) {
          c.push_bool(d_->ints[i] != 0);
        } else if (dtype_ == DType::Float64) {
          c.push_bool(d_->floats[i] != 0.0);
        } else if (dtype_ == DType::String) {
          bool b = false;
          if (!is_bool_text(d_->texts[i], &b)) fail(i);
          c.push_bool(b);
        } else {
          fail(i);
        }
        break;
      case DType::Int64:
        if (dtype_ == DType::Bool || dtype_ == DType::UInt32 || dtype_ == DType::Date || dtype_ == DType::DateTime) {
          c.push_int(d_->ints[i]);
        } else if (dtype_ == DType::Float64) {
          // E.g. -2.7 gives -2 and 2.9 gives 2.
          double d = d_->floats[i];
          // Truncation toward zero, as polars casts; out-of-range and NaN fail.
          if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) fail(i);
          c.push_int(static_cast<int64_t>(d));
        } else if (dtype_ == DType::String) {
          int64_t v = 0;
          if (!parse_int(d_->texts[i], v)) fail(i);
          c.push_int(v);
        } else {
          fail(i);
        }
        break;
      case DType::Float64:
        if (dtype_ == DType::Bool || dtype_ == DType::Int64) {
          c.push_float(static_cast<double>(d_->ints[i]));
        } else if (dtype_ == DType::String) {
          double d = 0;
          int64_t v = 0;
          // Int texts go through `parse_int` first, so "12" gives 12.0; others need the float
          // pattern, e.g. "1e3" gives 1000.0, while "12abc" fails.
          if (parse_int(d_->texts[i], v)) {
            d = static_cast<double>(v);
          } else if (!parse_float(d_->texts[i], d)) {
            fail(i);
          }
          c.push_float(d);
        } else {
          fail(i);
        }
        break;
    }
  }
  return c;
}

// ------------------------------------------------------------------ Table

Table Table::from_records(const std::vector<Record>& records) {
  std::vector<const Record*> ptrs;
  ptrs.reserve(records.size());
  for (const Record& r : records) ptrs.push_back(&r);
  return from_records(ptrs);
}

// A cell of a column of type `t` built from records: `v` converted as type inference says, or
// the placeholder of a null cell.
void Column::push_null_cell(Data& d, DType t) {
  // `valid` gets 0, and the type's vector a zero, empty text or default Value; a Null column keeps
  // only `valid`.
  d.valid.push_back(0);
  switch (t) {
    case DType::Bool:
    case DType::Int64:
    case DType::Date:
    case DType::DateTime:
    case DType::UInt32: d.ints.push_back(0); break;
    case DType::Float64: d.floats.push_back(0.0); break;
    case DType::String: d.texts.push_empty(); break;
    case DType::Object: d.objects.emplace_back(); break;
    case DType::Null: break;
  }
}

// Kinds are not checked here: the caller must pick `t` through `dtype_of_kinds` from kinds that
// include this value's, so the `as_*` reads fit it.
void Column::push_cell(Data& d, DType t, const Value& v) {
  if (v.is_none()) {
    push_null_cell(d, t);
    return;
  }
  d.valid.push_back(1);
  switch (t) {
    case DType::Bool:
    case DType::Int64:
    case DType::UInt32: d.ints.push_back(v.as_int()); break;
    case DType::Date: d.ints.push_back(v.as_date().days); break;
    case DType::DateTime: d.ints.push_back(v.as_datetime().micros); break;
    case DType::Float64: d.floats.push_back(v.as_float()); break;
    case DType::String:
      if (v.is_str()) {
        d.texts.push_back(v.as_str());
      } else {
        d.texts.push_back(scalar_text(v));
      }
      break;
    case DType::Object: d.objects.push_back(v); break;
    case DType::Null: break;  // only None values: not reached
  }
}

namespace {

// The columns of a table being built from records, found by key: books hold records of one
// shape, so the column of the entry at the same position in the previous record is tried first.
struct ColumnFinder {
  // Column names in the order first seen; `index` maps each name to its position here.
  std::vector<std::string> names;
  std::unordered_map<std::string, uint32_t> index;
  // For each entry position, the column the last entry looked up at that position went to.
  std::vector<uint32_t> guess;
  // The text the guess was last confirmed by: keys are interned (one text for equal keys), so
  // the same text is the same key without comparing bytes (a key not interned is a text of its
  // own record, and every record lives while the table is built: no other key takes its place).
  std::vector<const std::string*> guessed_by;
  // The column of key `key` at position `pos` of its record, and whether it is new.
  std::pair<uint32_t, bool> find(const Value& k, size_t pos) {
    // Keys must be texts. The same string object as last time at this position hits at once, then
    // equal text, and only then a hash lookup, which adds the name as a new column if unseen; e.g.
    // records {a,b},{a,b} find both keys of the second record by guess.
    if (!k.is_str()) throw TableError("a column name must be a text, not " + std::string(k.type_name()));
    const std::string& key = k.as_str();
    if (pos < guess.size()) {
      if (guessed_by[pos] == &key) return {guess[pos], false};
      if (names[guess[pos]] == key) {
        guessed_by[pos] = &key;
        return {guess[pos], false};
      }
    }
    uint32_t col;
    bool fresh = false;
    auto it = index.find(key);
    if (it == index.end()) {
      col = static_cast<uint32_t>(names.size());
      names.push_back(key);
      index.emplace(key, col);
      fresh = true;
    } else {
      col = it->second;
    }
    if (pos < guess.size()) {
      guess[pos] = col;
      guessed_by[pos] = &key;
    } else {
      guess.push_back(col);
      guessed_by.push_back(&key);
    }
    return {col, fresh};
  }
};

// Each record's columns and kinds as one of the patterns seen so far (a book's records mostly
// share one: the record before is tried first).
struct PatternFinder {
  // Distinct column lists and kind lists, each mapped to its index in the facts' lists, so records
  // of one shape share one entry.
  std::map<std::vector<uint32_t>, uint32_t> column_at;
  std::map<std::vector<uint8_t>, uint32_t> kinds_at;
  // UINT32_MAX marks that no record has been noted yet.
  uint32_t last_columns = UINT32_MAX, last_kinds = UINT32_MAX;
  // Compares with the previous record's patterns first and searches the maps only when one
  // differs; `record_columns` and `record_kinds` get one index per record, in record order.
  void note(Table::EntryFacts& f, const std::vector<uint32_t>& cols, const std::vector<uint8_t>& kinds) {
    if (last_columns == UINT32_MAX || f.columns[last_columns] != cols) {
      auto [it, fresh] = column_at.try_emplace(cols, static_cast<uint32_t>(f.columns.size()));
      if (fresh) f.columns.push_back(cols);
      last_columns = it->second;
    }
    if (last_kinds == UINT32_MAX || f.kinds[last_kinds] != kinds) {
      auto [it, fresh] = kinds_at.try_emplace(kinds, static_cast<uint32_t>(f.kinds.size()));
      if (fresh) f.kinds.push_back(kinds);
      last_kinds = it->second;
    }
    f.record_columns.push_back(last_columns);
    f.record_kinds.push_back(last_kinds);
  }
};

}  // namespace

// `room` reserves every column for that many rows in all; `facts`, when given, is reset and
// receives each record's column and kind pattern.
Table Table::from_records(const std::vector<const Record*>& records, size_t room, EntryFacts* facts) {
  const size_t n = records.size();
  if (facts) {
    *facts = EntryFacts();
    facts->record_columns.reserve(n);
    facts->record_kinds.reserve(n);
  }
  std::vector<uint32_t> row_columns;
  std::vector<uint8_t> row_kinds;
  // One pass, record by record, each value into its column as the kinds seen so far type it: a
  // book's columns mostly keep one kind, or start with nulls. A column whose type changes past
  // that (an int among floats seen after them, say) has cells of the wrong type: the table is
  // then built again in two passes, the types first.
  {
    ColumnFinder finder;
    PatternFinder patterns;
    Table t;
    t.height_ = n;
    std::vector<uint8_t> seen;  // kind bits, by column
    std::vector<size_t> stamp;  // the last row that set the column
    bool typed = true;
    constexpr size_t kSample = 1024;
    for (size_t row = 0; row < n; ++row) {
      // Only once, at row 1024, and only for books over 2048 rows: e.g. 20480 live bytes in the
      // first 1024 rows and n = 10000 reserve 20 * 10000 + 64 bytes.
      if (row == kSample && n > 2 * kSample) {
        // The text columns' bytes for all rows at the length of the first ones: a big book's
        // columns then grow without being copied whole over and over.
        for (Column& col : t.columns_)
          if (col.dtype_ == DType::String)
            col.d_->texts.reserve_bytes(col.d_->texts.live_bytes() / kSample * std::max(n, room) + 64);
      }
      row_columns.clear();
      row_kinds.clear();
      size_t pos = 0;
      // `pos` counts entries within the record, the position `ColumnFinder` keys its guesses by.
      for (const auto& [k, v] : *records[row]) {
        const auto [c, fresh] = finder.find(k, pos++);
        if (fresh) {
          // A column new at this row: nulls above (of no type yet).
          t.columns_.emplace_back(finder.names[c], DType::Null);
          Column& added = t.columns_.back();
          added.reserve(std::max(n, room));
          // `valid` gets a zero for each row above; a Null column keeps no data vector, so nothing
          // else needs filling yet.
          added.mut().valid.resize(row, 0);
          seen.push_back(0);
          stamp.push_back(SIZE_MAX);
        }
        Column& col = t.columns_[c];
        const uint8_t kind = kind_bit(v);
        // A kind this column has not seen yet may change its type.
        if ((seen[c] | kind) != seen[c]) {
          const DType to = dtype_of_kinds(seen[c] | kind);
          if (to != col.dtype_) {
            // A typed column that would change type already holds cells of the old one, so the
            // single pass stops; an all-null column can still be retyped in place.
            if (col.dtype_ != DType::Null) {
              typed = false;
              break;
            }
            // The nulls so far get the placeholders of the type.
            Column::Data& d = *col.d_;
            const size_t had = d.valid.size();
            col.dtype_ = to;
            col.reserve(std::max(n, room));
            d.valid.clear();
            // E.g. a column first seen at row 5 with a float gets five null placeholders 0.0
            // before the value.
            for (size_t i = 0; i < had; ++i) Column::push_null_cell(d, to);
          }
          seen[c] |= kind;
        }
        Column::push_cell(*col.d_, col.dtype_, v);
        // `stamp` marks the columns this record set, so the loop after it finds the ones it left
        // out.
        stamp[c] = row;
        row_columns.push_back(c);
        row_kinds.push_back(kind);
      }
      if (!typed) break;
      // Each column the record left out gets a null, keeping every column at row+1 cells.
      for (size_t c = 0; c < t.columns_.size(); ++c)
        if (stamp[c] != row) Column::push_null_cell(*t.columns_[c].d_, t.columns_[c].dtype_);
      if (facts) patterns.note(*facts, row_columns, row_kinds);
    }
    // When every row fit, the single-pass table is done; otherwise it is dropped and the two
    // passes below start over.
    if (typed) return t;
  }
  // The facts are reset because the stopped pass may already have noted records.
  if (facts) *facts = EntryFacts();
  // Pass 1: columns in order of first appearance, the kinds seen, and the column of every entry.
  ColumnFinder finder;
  PatternFinder patterns;
  std::vector<uint8_t> seen;  // kind bits, by column
  // The column of every entry in record order, so pass 2 makes no key lookups; all entries are
  // counted first to reserve it once.
  std::vector<uint32_t> colseq;
  size_t total = 0;
  for (const Record* r : records) total += r->size();
  colseq.reserve(total);
  for (size_t row = 0; row < n; ++row) {
    row_columns.clear();
    row_kinds.clear();
    size_t pos = 0;
    for (const auto& [k, v] : *records[row]) {
      const auto [col, fresh] = finder.find(k, pos++);
      if (fresh) seen.push_back(0);
      colseq.push_back(col);
      const uint8_t kind = kind_bit(v);
      seen[col] |= kind;
      if (facts) {
        row_columns.push_back(col);
        row_kinds.push_back(kind);
      }
    }
    if (facts) patterns.note(*facts, row_columns, row_kinds);
  }
  // Pass 2, row by row: each value into its column, nulls where a record lacks the key.
  const size_t width = finder.names.size();
  Table t;
  t.height_ = n;
  t.columns_.reserve(width);
  // Each column's own Data taken through `mut()`, written directly by `push_cell` below.
  std::vector<Column::Data*> data(width);
  std::vector<DType> types(width);
  for (size_t c = 0; c < width; ++c) {
    types[c] = dtype_of_kinds(seen[c]);
    t.columns_.emplace_back(finder.names[c], types[c]);
    t.columns_.back().reserve(std::max(n, room));
    data[c] = &t.columns_.back().mut();
  }
  std::vector<size_t> stamp(width, SIZE_MAX);
  size_t k = 0;
  for (size_t row = 0; row < n; ++row) {
    for (const auto& entry : *records[row]) {
      // `k` walks `colseq` in the same order pass 1 filled it.
      const uint32_t c = colseq[k++];
      stamp[c] = row;
      Column::push_cell(*data[c], types[c], entry.second);
    }
    for (size_t c = 0; c < width; ++c)
      if (stamp[c] != row) Column::push_null_cell(*data[c], types[c]);
  }
  return t;
}

// `height` counts only when there are no columns; otherwise the first column's size sets it, and
// every column must match it and have a name of its own.
Table Table::from_columns(std::vector<Column> columns, size_t height) {
  Table t;
  if (!columns.empty()) height = columns.front().size();
  std::unordered_set<std::string> names;
  for (const Column& c : columns) {
    if (c.size() != height)
      throw TableError("column '" + c.name() + "' has " + std::to_string(c.size()) +
                       " rows, expected " + std::to_string(height));
    if (!names.insert(c.name()).second) throw TableError("duplicate column name '" + c.name() + "'");
  }
  t.columns_ = std::move(columns);
  t.height_ = height;
  return t;
}

std::vector<std::string> Table::column_names() const {
  std::vector<std::string> out;
  out.reserve(columns_.size());
  for (const Column& c : columns_) out.push_back(c.name());
  return out;
}

// A linear search giving the first column of that name, or npos.
size_t Table::index_of(std::string_view name) const {
  for (size_t c = 0; c < columns_.size(); ++c)
    if (columns_[c].name() == name) return c;
  return std::string::npos;
}

bool Table::has_column(std::string_view name) const noexcept { return index_of(name) != std::string::npos; }

const Column& Table::column(std::string_view name) const {
  size_t c = index_of(name);
  if (c == std::string::npos) throw TableError("column not found: " + std::string(name));
  return columns_[c];
}

Value Table::cell(size_t row, std::string_view name) const { return column(name).get(row); }

// A record of name to cell for row i, in column order, with None for null cells.
Record Table::row(size_t i) const {
  Record r;
  r.reserve(columns_.size());
  for (const Column& c : columns_) r.append_new(Value(c.name()), c.get(i));
  return r;
}

std::vector<Record> Table::to_records() const {
  std::vector<Record> out;
  out.reserve(height_);
  for (size_t i = 0; i < height_; ++i) out.push_back(row(i));
  return out;
}

// Copies cell j of `src` into cell i; `src` must have this column's type, since only `dtype_`
// chooses the vector read.
void Column::set_from(size_t i, const Column& src, size_t j) {
  Data& d = mut();
  const Data& o = *src.d_;
  d.valid[i] = o.valid[j];
  switch (dtype_) {
    case DType::Bool:
    case DType::Int64:
    case DType::Date:
    case DType::DateTime:
    case DType::UInt32: d.ints[i] = o.ints[j]; break;
    case DType::Float64: d.floats[i] = o.floats[j]; break;
    case DType::String: d.texts.set(i, o.texts[j]); break;
    case DType::Object: d.objects[i] = o.objects[j]; break;
    case DType::Null: break;
  }
}

// Shifts the later cells of every vector in use, so each call costs time in the column's size.
void Column::insert_from(size_t i, const Column& src, size_t j) {
  Data& d = mut();
  const Data& o = *src.d_;
  d.valid.insert(d.valid.begin() + static_cast<std::ptrdiff_t>(i), o.valid[j]);
  const auto at = static_cast<std::ptrdiff_t>(i);
  switch (dtype_) {
    case DType::Bool:
    case DType::Int64:
    case DType::Date:
    case DType::DateTime:
    case DType::UInt32: d.ints.insert(d.ints.begin() + at, o.ints[j]); break;
    case DType::Float64: d.floats.insert(d.floats.begin() + at, o.floats[j]); break;
    case DType::String: d.texts.insert(i, o.texts[j]); break;
    case DType::Object: d.objects.insert(d.objects.begin() + at, o.objects[j]); break;
    case DType::Null: break;
  }
}

// Removes cell i from `valid` and the type's vector; a String cell's bytes turn dead.
void Column::erase_at(size_t i) {
  Data& d = mut();
  const auto at = static_cast<std::ptrdiff_t>(i);
  d.valid.erase(d.valid.begin() + at);
  switch (dtype_) {
    case DType::Bool:
    case DType::Int64:
    case DType::Date:
    case DType::DateTime:
    case DType::UInt32: d.ints.erase(d.ints.begin() + at); break;
    case DType::Float64: d.floats.erase(d.floats.begin() + at); break;
    case DType::String: d.texts.erase(i); break;
    case DType::Object: d.objects.erase(d.objects.begin() + at); break;
    case DType::Null: break;
  }
}

// Columns pair by position, so `src` must have the same columns in the same order and types.
void Table::set_row(size_t i, const Table& src, size_t j) {
  for (size_t c = 0; c < columns_.size(); ++c) columns_[c].set_from(i, src.columns_[c], j);
}

// Inserts src's row j before row i in every column.
void Table::insert_row(size_t i, const Table& src, size_t j) {
  for (size_t c = 0; c < columns_.size(); ++c) columns_[c].insert_from(i, src.columns_[c], j);
  ++height_;
}

void Table::erase_row(size_t i) {
  for (Column& c : columns_) c.erase_at(i);
  --height_;
}

// Edits apply column by column, in the order given, so each `pos` refers to the rows as the edits
// before it left them; e.g. Erase 2 then Insert 0 moves the old row 0 to 1.
void Table::edit_rows(const std::vector<RowEdit>& edits, const Table& src) {
  for (size_t c = 0; c < columns_.size(); ++c) {
    Column& col = columns_[c];
    const Column& from = src.columns_[c];
    for (const RowEdit& e : edits) switch (e.kind) {
        case RowEdit::Set: col.set_from(e.pos, from, e.row); break;
        case RowEdit::Erase: col.erase_at(e.pos); break;
        case RowEdit::Insert: col.insert_from(e.pos, from, e.row); break;
      }
  }
  // The height follows once all columns are edited: -1 per erase, +1 per insert.
  for (const RowEdit& e : edits) height_ = e.kind == RowEdit::Erase ? height_ - 1 : e.kind == RowEdit::Insert ? height_ + 1 : height_;
}

// Each column gathers the same rows, so the result's height is `rows.size()`.
Table Table::take(const std::vector<size_t>& rows) const {
  Table t;
  t.height_ = rows.size();
  t.columns_.reserve(columns_.size());
  for (const Column& c : columns_) t.columns_.push_back(c.take(rows));
  return t;
}

// The mask needs one entry per row; the kept rows keep their order.
Table Table::filter(const std::vector<bool>& mask) const {
  if (mask.size() != height_)
    throw TableError("filter mask has " + std::to_string(mask.size()) + " rows, expected " +
                     std::to_string(height_));
  std::vector<size_t> rows;
  for (size_t i = 0; i < height_; ++i)
    if (mask[i]) rows.push_back(i);
  return take(rows);
}

namespace {

// Three-way comparison of two non-null cells of one column.
int compare_cells(const Column& c, size_t a, size_t b) {
  switch (c.dtype()) {
    case DType::Null: return 0;
    case DType::Bool:
    case DType::Int64:
    case DType::Date:
    case DType::DateTime:
    case DType::UInt32: {
      int64_t x = c.int_at(a), y = c.int_at(b);
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    case DType::Float64: {
      double x = c.float_at(a), y = c.float_at(b);
      bool nx = std::isnan(x), ny = std::isnan(y);
      if (nx || ny) return nx == ny ? 0 : (nx ? 1 : -1);  // NaN above every number
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    case DType::String: {
      int r = c.str_at(a).compare(c.str_at(b));  // byte order, as UTF-8 sorts
      return r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    case DType::Object: throw TableError("cannot sort by the nested column '" + c.name() + "'");
  }
  return 0;
}

}  // namespace

// Stable, so rows equal on every key keep their order. Nulls are placed before `desc` is looked
// at, so they go first or last as `nulls_last` says, whatever the direction: values 3, null, 1
// descending, nulls first, give null, 3, 1.
Table Table::sort(const std::vector<SortKey>& keys) const {
  struct K {
    const Column* col;
    bool desc, nulls_last;
  };
  std::vector<K> ks;
  for (const SortKey& k : keys) {
    const Column& c = column(k.column);
    // Object keys are refused before sorting, so `compare_cells` never throws inside the sort.
    if (c.dtype() == DType::Object) throw TableError("cannot sort by the nested column '" + c.name() + "'");
    ks.push_back({&c, k.descending, k.nulls_last});
  }
  std::vector<size_t> order(height_);
  std::iota(order.begin(), order.end(), size_t{0});
  // The comparator returns true only when a goes strictly before b, at the first key that tells
  // them apart.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    for (const K& k : ks) {
      bool na = k.col->is_null(a), nb = k.col->is_null(b);
      if (na || nb) {
        if (na == nb) continue;
        return k.nulls_last ? nb : na;
      }
      int r = compare_cells(*k.col, a, b);
      if (r != 0) return k.desc ? r > 0 : r < 0;
    }
    return false;
  });
  return take(order);
}

// Each key starts with \x01 and a letter for the value's class; texts carry their length, so
// joined keys keep cell borders: "a","bc" gives "\x01S1:a\x01S2:bc" and "ab","c" gives
// "\x01S2:ab\x01S1:c".
std::string cell_key(const Column& c, size_t row) {
  if (c.is_null(row)) return "\x01N";
  switch (c.dtype()) {
    case DType::Bool:
    case DType::Int64:
    case DType::Date:
    case DType::DateTime:
    case DType::UInt32: return "\x01I" + std::to_string(c.int_at(row));
    case DType::Float64: {
      double d = c.float_at(row);
      if (d == 0.0) d = 0.0;  // -0.0 and 0.0 are one value
      return "\x01F" + float_text(d);
    }
    case DType::String: {
      const std::string_view s = c.str_at(row);
      std::string key = "\x01S" + std::to_string(s.size()) + ":";
      key.append(s);
      return key;
    }
    case DType::Object: return "\x01O" + std::to_string(c.object_at(row).hash());
    case DType::Null: return "\x01N";
  }
  return "\x01N";
}

// An empty subset means every column. Rows keep their order; the first row of each key stays, or
// with `keep_last` the last: keys A, B, A keep rows 0, 1, or rows 1, 2.
Table Table::unique(const std::vector<std::string>& subset, bool keep_last) const {
  std::vector<const Column*> cols;
  if (subset.empty()) {
    for (const Column& c : columns_) cols.push_back(&c);
  } else {
    for (const std::string& n : subset) cols.push_back(&column(n));
  }
  // Key of a row: the subset's cells, each tagged with its kind so "1" and 1 stay apart.
  auto key_of = [&](size_t row) {
    std::string key;
    for (const Column* c : cols) key += cell_key(*c, row);
    return key;
  };
  std::unordered_map<std::string, size_t> kept;  // key -> row kept
  kept.reserve(height_);
  std::vector<uint8_t> keep(height_, 0);
  for (size_t i = 0; i < height_; ++i) {
    // `emplace` returns the row already kept under this key when there is one.
    auto [it, fresh] = kept.emplace(key_of(i), i);
    if (fresh) {
      keep[i] = 1;
    } else if (keep_last) {
      keep[it->second] = 0;
      it->second = i;
      keep[i] = 1;
    }
  }
  std::vector<size_t> rows;
  for (size_t i = 0; i < height_; ++i)
    if (keep[i]) rows.push_back(i);
  return take(rows);
}

// Columns come in the order named and share this table's Data; `from_columns` throws on a name
// listed twice.
Table Table::select(const std::vector<std::string>& names) const {
  std::vector<Column> cols;
  for (const std::string& n : names) cols.push_back(column(n));
  return from_columns(std::move(cols), height_);
}

// Names that match no column are ignored; the kept columns share Data.
Table Table::drop(const std::vector<std::string>& names) const {
  Table t;
  t.height_ = height_;
  for (const Column& c : columns_)
    if (std::find(names.begin(), names.end(), c.name()) == names.end()) t.columns_.push_back(c);
  return t;
}

// Copies the table, its columns sharing Data, and replaces only the cast column.
Table Table::cast(std::string_view name, DType to) const {
  size_t c = index_of(name);
  if (c == std::string::npos) throw TableError("column not found: " + std::string(name));
  Table t = *this;
  t.columns_[c] = columns_[c].cast(to);
  return t;
}

// A column of the same name is replaced in place, otherwise appended; on a table with no columns
// the new column's size becomes the height.
Table Table::with_column(Column col) const {
  if (!columns_.empty() && col.size() != height_)
    throw TableError("column '" + col.name() + "' has " + std::to_string(col.size()) +
                     " rows, expected " + std::to_string(height_));
  Table t = *this;
  if (columns_.empty()) t.height_ = col.size();
  size_t c = index_of(col.name());
  if (c == std::string::npos) {
    t.columns_.push_back(std::move(col));
  } else {
    t.columns_[c] = std::move(col);
  }
  return t;
}

// ------------------------------------------------------------------ CSV

namespace {

// Quotes a field that is empty or holds the separator, a quote or a line break, doubling inner
// quotes: a"b becomes "a""b"; an empty text becomes "" so it reads back as text, not null.
void put_field(std::string& out, std::string_view s, char sep) {
  bool quote = s.empty();
  for (char ch : s) {
    if (ch == sep || ch == '"' || ch == '\n' || ch == '\r') {
      quote = true;
      break;
    }
  }
  if (!quote) {
    out += s;
    return;
  }
  out += '"';
  for (char ch : s) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
}

}  // namespace

namespace {

// Nulls write `opts.null_value`; only String cells go through `put_field`, so numbers, bools and
// dates are never quoted.
void put_cell(std::string& out, const Column& col, size_t r, const CsvWriteOptions& opts) {
  if (col.is_null(r)) {
    out += opts.null_value;
    return;
  }
  char buf[32];
  switch (col.dtype()) {
    case DType::Null: out += opts.null_value; break;
    case DType::Bool: out += col.bool_at(r) ? "true" : "false"; break;
    case DType::Int64: {
      auto res = std::to_chars(buf, buf + sizeof buf, col.int_at(r));
      out.append(buf, res.ptr);
      break;
    }
    case DType::Float64: append_float_text(out, col.float_at(r)); break;
    case DType::String: put_field(out, col.str_at(r), opts.separator); break;
    case DType::Object: break;  // refused by the caller
    case DType::Date: out += iso_date(col.int_at(r)); break;
    case DType::DateTime: out += polars_datetime_text(col.int_at(r), 'T'); break;
    case DType::UInt32: out += std::to_string(col.int_at(r)); break;
  }
}

}  // namespace

// Column index `skip` is left out, and an index past the end leaves all columns in; the newline
// follows only when some name was written.
std::string Table::csv_header(const CsvWriteOptions& opts, size_t skip) const {
  std::string out;
  bool first = true;
  for (size_t c = 0; c < columns_.size(); ++c) {
    if (c == skip) continue;
    if (!first) out += opts.separator;
    first = false;
    put_field(out, columns_[c].name(), opts.separator);
  }
  if (!first) out += '\n';
  return out;
}

// Writes one row with the same skip rule as `csv_header`, always ending with a newline.
void Table::append_csv_row(std::string& out, size_t r, const CsvWriteOptions& opts, size_t skip) const {
  bool first = true;
  for (size_t c = 0; c < columns_.size(); ++c) {
    if (c == skip) continue;
    if (!first) out += opts.separator;
    first = false;
    put_cell(out, columns_[c], r, opts);
  }
  out += '\n';
}

// Object columns are refused before anything is written; the reserve guesses 16 bytes per cell,
// header row included.
std::string Table::to_csv(const CsvWriteOptions& opts) const {
  for (const Column& c : columns_)
    if (c.dtype() == DType::Object)
      throw TableError("CSV format does not support nested data (column '" + c.name() + "')");
  std::string out;
  out.reserve(64 * (height_ + 1) * std::max<size_t>(columns_.size(), 1) / 4);
  const char sep = opts.separator;
  if (opts.include_header && !columns_.empty()) out += csv_header(opts);
  // A table with no columns writes nothing, whatever its height.
  if (columns_.empty()) return out;
  for (size_t r = 0; r < height_; ++r) {
    for (size_t c = 0; c < columns_.size(); ++c) {
      if (c) out += sep;
      put_cell(out, columns_[c], r, opts);
    }
    out += '\n';
  }
  return out;
}

void Table::write_csv(const std::string& path, const CsvWriteOptions& opts) const {
  // The whole text is built first, so a refused column throws before `replace_file` touches the
  // path.
  replace_file(path, to_csv(opts));
}

namespace {

// `quoted` tells a quoted empty field from an unquoted one, which `read_csv_text` reads as null.
struct Field {
  std::string text;
  bool quoted = false;
};

// Splits CSV text into records of fields (quotes, doubled quotes, CRLF line ends).
std::vector<std::vector<Field>> split_csv(std::string_view s, char sep) {
  std::vector<std::vector<Field>> rows;
  size_t p = 0;
  // Three marker bytes at the very start of the text are skipped, so the first header name does
  // not begin with them.
  if (s.substr(0, 3) == "\xEF\xBB\xBF") p = 3;
  while (p < s.size()) {
    std::vector<Field> row;
    while (true) {
      Field f;
      if (p < s.size() && s[p] == '"') {
        f.quoted = true;
        ++p;
        while (true) {
          // A quote left open to the end of the text throws.
          if (p >= s.size()) throw TableError("unterminated quoted field in CSV");
          if (s[p] == '"') {
            if (p + 1 < s.size() && s[p + 1] == '"') {
              f.text += '"';
              p += 2;
              continue;
            }
            ++p;
            break;
          }
          f.text += s[p++];
        }
        // Anything between the closing quote and the separator is kept as it stands.
        while (p < s.size() && s[p] != sep && s[p] != '\n') f.text += s[p++];
        // The '\r' of a CRLF after a quoted field came in with the kept text and is dropped only
        // when '\n' follows.
        if (!f.text.empty() && f.text.back() == '\r' && p < s.size() && s[p] == '\n') f.text.pop_back();
      } else {
        size_t start = p;
        while (p < s.size() && s[p] != sep && s[p] != '\n') ++p;
        size_t end = p;
        // An unquoted field before a CRLF loses the '\r'.
        if (p < s.size() && s[p] == '\n' && end > start && s[end - 1] == '\r') --end;
        f.text.assign(s.substr(start, end - start));
      }
      row.push_back(std::move(f));
      // The end of the text ends the record, newline or not; a final newline ends the last record,
      // so no empty record follows it.
      if (p >= s.size()) break;
      if (s[p] == sep) {
        ++p;
        continue;
      }
      ++p;  // '\n'
      break;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Inference classes of one field; BigInt is an int text beyond int64.
enum class Cls : uint8_t { Null, Bool, Int, BigInt, Float, Str };

}  // namespace

// The first record is the header and the rest are rows, which may be shorter than the header,
// their missing fields read as null, but not longer.
Table Table::read_csv_text(std::string_view text, const CsvReadOptions& opts) {
  std::vector<std::vector<Field>> rows = split_csv(text, opts.separator);
  if (rows.empty()) throw TableError("empty CSV");
  // Header, with repeated names made unique as polars does.
  std::vector<std::string> names;
  {
    std::unordered_map<std::string, int> dup;
    std::unordered_set<std::string> taken;
    for (Field& f : rows.front()) {
      std::string n = f.text;
      // E.g. header a,a,a gives a, a_duplicated_0, a_duplicated_1.
      if (!taken.insert(n).second) {
        int& k = dup[f.text];
        n = f.text + "_duplicated_" + std::to_string(k++);
        taken.insert(n);
      }
      names.push_back(std::move(n));
    }
  }
  const size_t width = names.size();
  const size_t height = rows.size() - 1;
  for (size_t r = 1; r < rows.size(); ++r)
    if (rows[r].size() > width)
      throw TableError("found more fields than defined in the header (line " + std::to_string(r + 1) + ")");

  std::unordered_set<std::string> nulls(opts.null_values.begin(), opts.null_values.end());
  auto is_null = [&](const Field& f) {
    // An unquoted empty field, or any field, quoted or not, whose text is one of `null_values`.
    return (!f.quoted && f.text.empty()) || (!nulls.empty() && nulls.count(f.text));
  };
  auto classify = [&](const Field& f) {
    if (is_null(f)) return Cls::Null;
    // A quoted empty field is an empty text.
    if (f.text.empty()) return Cls::Str;
    if (is_bool_text(f.text, nullptr)) return Cls::Bool;
    if (is_int_text(f.text)) {
      int64_t v;
      return parse_int(f.text, v) ? Cls::Int : Cls::BigInt;
    }
    if (is_float_text(f.text)) return Cls::Float;
    return Cls::Str;
  };

  Table t;
  t.height_ = height;
  // An `infer_schema_length` of 0 means all rows.
  const size_t infer_rows = opts.infer_schema_length == 0 ? height : std::min(height, opts.infer_schema_length);
  for (size_t c = 0; c < width; ++c) {
    DType dt = DType::String;
    bool forced = false;
    // When one name is overridden more than once, the last override wins.
    for (const auto& [name, type] : opts.schema_overrides) {
      if (name == names[c]) {
        dt = type;
        forced = true;
      }
    }
    if (!forced) {
      bool b = false, i = false, big = false, fl = false, s = false;
      // Stops at the first plain text, since String is then certain.
      for (size_t r = 1; r <= infer_rows && !s; ++r) {
        if (c >= rows[r].size()) continue;
        switch (classify(rows[r][c])) {
          case Cls::Null: break;
          case Cls::Bool: b = true; break;
          case Cls::Int: i = true; break;
          case Cls::BigInt: big = true; break;
          case Cls::Float: fl = true; break;
          case Cls::Str: s = true; break;
        }
      }
      // E.g. 1, 2.5 and an empty field give Float64; 1 and true give String; a column with only
      // nulls is String.
      if (s || (b && (i || big || fl))) {
        dt = DType::String;
      } else if (fl) {
        dt = DType::Float64;
      } else if (big) {
        dt = DType::String;  // beyond 64 bits: kept as its digits
      } else if (i) {
        dt = DType::Int64;
      } else if (b) {
        dt = DType::Bool;
      } else {
        dt = DType::String;
      }
    }
    Column col(names[c], dt);
    col.reserve(height);
    for (size_t r = 1; r <= height; ++r) {
      if (c >= rows[r].size() || is_null(rows[r][c])) {
        col.push_null();
        continue;
      }
      Field& f = rows[r][c];
      auto fail = [&]() -> void {
        throw TableError("could not parse '" + f.text + "' as " + dtype_name(dt) + " in column '" +
                         names[c] + "' (line " + std::to_string(r + 1) + ")");
      };
      switch (dt) {
        // The field's text is moved out, as it is not read again.
        case DType::String: col.push_str(std::move(f.text)); break;
        case DType::Date: {
          int64_t days = 0;
          if (!parse_date(f.text, true, days)) fail();
          col.push_int(days);
          break;
        }
        case DType::DateTime: {
          const std::optional<DateTime> t = parse_iso_datetime(f.text);
          if (!t) fail();
          col.push_int(t->micros);
          break;
        }
        case DType::UInt32: {
          int64_t v = 0;
          if (!parse_int(f.text, v) || v < 0 || v > 0xFFFFFFFFLL) fail();
          col.push_int(v);
          break;
        }
        case DType::Bool: {
          bool v = false;
          if (!is_bool_text(f.text, &v)) fail();
          col.push_bool(v);
          break;
        }
        case DType::Int64: {
          int64_t v = 0;
          if (!parse_int(f.text, v)) fail();
          col.push_int(v);
          break;
        }
        case DType::Float64: {
          double v = 0;
          int64_t iv = 0;
          if (parse_int(f.text, iv)) {
            v = static_cast<double>(iv);
          } else if (!parse_float(f.text, v)) {
            // An int beyond 64 bits among floats reads as a float.
            if (!is_int_text(f.text)) fail();
            // `strtod` gives the nearest double of a long digit string, e.g. twenty nines give
            // 1e20.
            v = std::strtod(f.text.c_str(), nullptr);
          }
          col.push_float(v);
          break;
        }
        // A Null override makes every field null.
        case DType::Null: col.push_null(); break;
        // An Object override fails on the first non-null field.
        case DType::Object: fail(); break;
      }
    }
    t.columns_.push_back(std::move(col));
  }
  return t;
}

Table Table::read_csv(const std::string& path, const CsvReadOptions& opts) {
  // Binary mode keeps CRLF line ends as they are for `split_csv`; a failed open reports errno, or
  // ENOENT when errno is zero.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + path);
  return read_csv_text(ss.str(), opts);
}

}  // namespace fg
