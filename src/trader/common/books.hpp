// Generic rules of the trader's books: how an answer record is stored or merged under its key,
// the records of a book in order, the plain text of a field, and the date helpers the concept
// rules share. Free functions over records; the caller holds the trader's data_lock where a book
// is shared. The rules of each concept live beside the component that owns its book
// (trader/positions, trader/accounting, trader/orders, trader/trades), the instrument rules in
// instruments.hpp and the snapshot files in trader/frames.
//
// A book is a Record from its key (text) to its record (a map). An answer record becomes the
// book's record when its key is new; otherwise it is merged into the stored one key by key, so
// keys only the stored record has (merged rates, an order's trades_list) survive.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"

namespace fg::books {

using SysClock = std::chrono::system_clock;
using NowFn = std::function<SysClock::time_point()>;

// Local calendar date of a time point (the process's time zone).
std::chrono::year_month_day local_date(SysClock::time_point tp);
// Local broken-down time of a time point.
std::tm local_tm(SysClock::time_point tp);
// A date as %Y%m%d.
std::string ymd_text(std::chrono::year_month_day d);

// The value under `key`; KeyError when absent.
const Value& field(const Record& r, std::string_view key);
// The value is the text `s`.
bool is_text(const Value& v, std::string_view s);
// A whole number as the front writes one (MaxOrderRef, OrderRef): an int, or a text of digits with
// an optional sign, blanks around it allowed, as Python's int() reads it; nullopt otherwise.
std::optional<std::int64_t> integer_of(const Value& v);
// Whether the order is a market order as the front returns it (OrderPriceType "1", any price).
bool is_market_order(const Record& order);
// An answer's pRspInfo reports an error: a map whose ErrorID is present and not 0. None, an empty
// map and ErrorID 0 all report success.
bool is_error_info(const Value& info);


// A record of one entry, `v` under the order or trade id `id`, the id kept a plain key: ids come
// without end over a day and never enter the process's table of interned keys.
Record keyed_by_id(Value id, Value v);

// Stores `rec` under `key` when the key is new (it appends), otherwise merges it into the stored
// record. Returns the book's record.
Record& store_or_merge(Record& book, const std::string& key, Record rec);
// The same, a new key kept as plain text: for books whose keys come without end over a day (lots,
// combination rows), which the process's table of interned keys would keep for good. Such a key
// is found like any other, by its text.
Record& store_or_merge_plain(Record& book, const std::string& key, Record rec);

// The book's records, in book order, for building a frame.
std::vector<const Record*> book_records(const Record& book);

// Python's str() of a field value: a text as itself, a number in its plain form.
std::string plain(const Value& v);

}  // namespace fg::books
