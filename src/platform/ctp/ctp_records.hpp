// Member tables of the trading API's field records, and safe access to fixed-size text.
//
// Every record `CThostFtdc...Field` (ctp_fields.hpp) is a plain struct: texts are fixed char arrays
// (NUL-terminated, never overflowed), flags are `char`, counts are `int`, amounts are `double`.
// Each record carries a static member table, `record_info()`, listing every member with its kind,
// offset and size, sorted by name in byte order. Upper-case names sort before '_' and lower-case
// ones, so the first `upper_count` entries are exactly the members a record dict shows, in the
// order it shows them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

enum class CtpKind : std::uint8_t {
  Text,    // char[size], NUL-terminated; holds at most size-1 bytes
  Char,    // one flag character (may be NUL)
  Int,     // int
  Double,  // double
};

struct CtpMemberInfo {
  const char* name;
  CtpKind kind;
  std::uint32_t offset;
  std::uint32_t size;  // bytes of the member (array size for Text)
};

struct CtpRecordInfo {
  const char* name;           // e.g. "CThostFtdcOrderField"
  std::uint32_t size;         // sizeof the record
  const CtpMemberInfo* members;  // sorted by name (byte order)
  std::uint32_t count;
  std::uint32_t upper_count;  // members[0 .. upper_count) begin with an upper-case letter

  // The member of that exact name, or nullptr.
  const CtpMemberInfo* find(std::string_view member) const noexcept;
};

// A member's value: text (Text), the flag character (Char), int, double.
using CtpValue = std::variant<std::string, char, int, double>;

// Copies `src` into a fixed text of `cap` bytes. Refuses (returns false, leaves `dst` unchanged)
// when the text does not fit with its terminating NUL or holds a NUL byte itself. The rest of the
// array after the text is zeroed, so no stale bytes remain.
bool ctp_set_text(char* dst, std::size_t cap, std::string_view src) noexcept;

template <std::size_t N>
inline bool ctp_set_text(char (&dst)[N], std::string_view src) noexcept {
  return ctp_set_text(dst, N, src);
}

// Reads a fixed text: the bytes up to the first NUL, or all `cap` bytes when none is found (a
// record filled by foreign code is never read past its end).
inline std::string_view ctp_text(const char* src, std::size_t cap) noexcept {
  const void* nul = std::memchr(src, 0, cap);
  return std::string_view(src, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - src) : cap);
}

template <std::size_t N>
inline std::string_view ctp_text(const char (&src)[N]) noexcept {
  return ctp_text(src, N);
}

// Reads one member of the record at `rec` (which must be of the table's record type).
CtpValue ctp_get(const void* rec, const CtpMemberInfo& m);

// Sets one member. Accepts: Text <- string; Char <- char, or a string of exactly one byte
// (or empty, which stores NUL); Int <- int (a double only when it is a whole number in range);
// Double <- double or int. Returns false and writes a reason into `*error` (when given) when the
// kind does not fit or a text is too long; the record is then unchanged.
bool ctp_set(void* rec, const CtpMemberInfo& m, const CtpValue& v, std::string* error = nullptr);

// Sets a Text or Char member from a text, by ctp_set's rules for a string (an Int or Double
// member refuses it), without copying the text first.
bool ctp_set_text_value(void* rec, const CtpMemberInfo& m, std::string_view s, std::string* error = nullptr);

// Same by member name; an unknown name is refused.
bool ctp_set(void* rec, const CtpRecordInfo& info, std::string_view member, const CtpValue& v,
             std::string* error = nullptr);

// Every record type of the API, in name order.
const std::vector<const CtpRecordInfo*>& ctp_all_records();

// The record type of that name, or nullptr.
const CtpRecordInfo* ctp_find_record(std::string_view name) noexcept;
