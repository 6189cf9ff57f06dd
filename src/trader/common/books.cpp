// Generic book rules: store or merge, book order, plain texts and the shared date helpers.
#include "trader/common/books.hpp"

#include <cctype>
#include <cstdio>

#include "core/literal_key.hpp"
#include "core/textforms.hpp"

namespace fg::books {

// The key interned: the record compares it by address, and a long key allocates nothing.
const Value& field(const Record& r, std::string_view key) { return r.at(Value::key(key)); }

// localtime_r fills a caller's tm rather than a shared static one, so threads that convert at once
// do not overwrite each other; the tm starts zeroed.
std::tm local_tm(SysClock::time_point tp) {
  std::time_t t = SysClock::to_time_t(tp);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string ymd_text(std::chrono::year_month_day d) {
  char buf[16];
  // Four-digit year, then two-digit month and day: eight characters for years 0 to 9999, which
  // fits the 16-byte buffer with its terminator.
  std::snprintf(buf, sizeof buf, "%04d%02u%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

bool is_text(const Value& v, std::string_view s) { return v.is_str() && v.as_str() == s; }

// An int is taken as it is. A text has its blanks dropped first, then must be an optional sign
// followed by only digits. For example, " -42 " becomes "-42" and gives -42.
std::optional<std::int64_t> integer_of(const Value& v) {
  if (v.is_int()) return v.as_int();
  if (!v.is_str()) return std::nullopt;
  std::string t;
  for (char c : v.as_str())
    if (!std::isspace(static_cast<unsigned char>(c))) t += c;
  if (t.empty()) return std::nullopt;
  // A lone sign passes this loop with nothing to check, but stoll then throws and the text gives
  // nullopt.
  for (std::size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0; i < t.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return std::nullopt;
  // stoll throws out_of_range for a number beyond int64; that case also yields nullopt rather than
  // a clipped value.
  try {
    return std::stoll(t);
  } catch (...) {
    return std::nullopt;
  }
}

bool is_market_order(const Record& order) {
  // A missing OrderPriceType means the order is not a market order.
  const Value* type = order.find(literal_key<"OrderPriceType">());
  return type && is_text(*type, "1");
}

bool is_error_info(const Value& info) {
  if (!info.is_map()) return false;
  const Value* id = info.as_map().find(Value("ErrorID"));
  return id && *id != Value(0);
}

std::chrono::year_month_day local_date(SysClock::time_point tp) {
  std::tm tm = local_tm(tp);
  // tm counts years from 1900 and months from 0, so both are shifted here to the calendar's
  // numbering.
  return std::chrono::year_month_day{std::chrono::year(tm.tm_year + 1900),
                                     std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)),
                                     std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
}

namespace {
// The record stored under `k` with `rec` merged into it, or null when the book has no such key.
Record* merge_into_stored(Record& book, const Value& k, const Record& rec) {
  // update writes rec's keys over the stored record's. Keys only the stored record has are left in
  // place.
  Value* existing = book.find(k);
  if (!existing) return nullptr;
  Record& stored = existing->as_map();
  stored.update(rec);
  return &stored;
}
}  // namespace

Record& store_or_merge(Record& book, const std::string& key, Record rec) {
  // Both variants build the key as a text Value. They differ only in how a new key is added: set
  // here, append_plain in the plain variant.
  Value k(key);
  if (Record* stored = merge_into_stored(book, k, rec)) return *stored;
  return book.set(k, Value(std::move(rec))).as_map();
}

Record& store_or_merge_plain(Record& book, const std::string& key, Record rec) {
  Value k(key);
  if (Record* stored = merge_into_stored(book, k, rec)) return *stored;
  return book.append_plain(std::move(k), Value(std::move(rec))).as_map();
}

Record keyed_by_id(Value id, Value v) {
  Record r;
  r.append_plain(std::move(id), std::move(v));
  return r;
}

// Each pointer refers to the map held in the book itself, not to a copy.
std::vector<const Record*> book_records(const Record& book) {
  std::vector<const Record*> out;
  out.reserve(book.size());
  for (const auto& [k, v] : book) out.push_back(&v.as_map());
  return out;
}

std::string plain(const Value& v) { return fg::str(v); }

}  // namespace fg::books
