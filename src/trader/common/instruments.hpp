// Rules of the instrument book: option and class of an instrument, the fields derived from its
// expiry, and the instrument cache file (its columns, staleness and load).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/table.hpp"
#include "core/value.hpp"
#include "trader/common/books.hpp"

namespace fg::books {


// True for an OptionsType of "1", "2", 1 or 2 (a call or a put).
bool is_option_type(const Value& OptionsType);
// "CALL" for OptionsType "1" or 1, "PUT" for "2" or 2, else "COMB" for ProductClass "3", else
// "FUTURE". Reads both keys (KeyError when one is missing).
std::string ins_class(const Record& instrument);

// Appends, in this order, expire_rest_days, pre_expire_days, last_day_pre_expire_month and
// ins_class, computed from ExpireDate against `today`. An ExpireDate that is empty, or not an
// eight-digit date, gives 0, 0 and "".
void add_derived_fields(Record& rsp, std::chrono::year_month_day today);
// Appends, in this order, only expire_rest_days and pre_expire_days: the whole days (rounded
// down) from `now` to the local midnight that begins ExpireDate, and to the one that begins the
// last day of the month before it. An ExpireDate that is empty, or not an eight-digit date,
// gives 0 and 0.
void add_expiry_days_from(Record& rsp, SysClock::time_point now);
// What an instrument answer adds at `now`: add_expiry_days_from when days_from_now (the policy's
// instrument_days_from_now), else add_derived_fields against now's local date.
void add_answer_fields(Record& rsp, SysClock::time_point now, bool days_from_now);

// The 16 columns the instrument cache reads as text, in their order.
const std::vector<std::string>& instrument_text_columns();
// null_values "null", types inferred from up to 100000 rows, the 16 text columns.
CsvReadOptions instrument_cache_read_options();
// Writes the frame as the cache file (header, nulls as empty fields; temporary file renamed).
void write_instrument_cache(const Table& frame, const std::string& path);

// Whether a cache file last written at `mtime` is stale at the time `now()` gives (read afresh
// for each test): a whole day old or more, or today's 18:00 or 06:00 mark passed since it was
// written (the hours of the last two arguments). Marks of other days are not tested; a file from the future is fresh.
// The two marks are the local hours given (the trader's policy sets them).
bool instrument_cache_stale(SysClock::time_point mtime, const NowFn& now, int night_hour = 18, int day_hour = 6);

enum class CacheLoad {
  Missing,   // no regular file: query the front
  Stale,     // too old: query the front
  Empty,     // a file without rows: query the front (the empty frame is kept)
  Loaded,    // instruments taken from the file: send the instruments notice
  Failed,    // unreadable or unusable: log `error`, query the front
};

struct CacheResult {
  CacheLoad status = CacheLoad::Missing;
  std::string error;  // the failure's message (Failed)
};

// The instrument load at settlement confirmation: tests the file at `path` and, when fresh,
// reads it into `frame` (a Table value) and stores every row into `book` under its InstrumentID
// (a later row of the same id replaces an earlier one). What was stored before a failure stays.
CacheResult load_instrument_cache(const std::string& path, Record& book, Value& frame, const NowFn& now,
                                  int night_hour = 18, int day_hour = 6);

}  // namespace fg::books
