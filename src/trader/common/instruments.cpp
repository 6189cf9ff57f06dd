// Instrument rules: class, derived expiry fields and the instrument cache file.
#include "trader/common/instruments.hpp"

#include <sys/stat.h>
#include <time.h>

#include <memory>
#include <optional>
#include <string>

namespace fg::books {

namespace {

// An eight-digit %Y%m%d date.
std::optional<std::chrono::year_month_day> parse_ymd(std::string_view s) {
  // Only exactly eight ASCII digits pass, and the digit check runs before stoi, so stoi never
  // meets a sign, space or letter; "20240230" passes the digits but fails ok() below.
  if (s.size() != 8) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  int y = std::stoi(std::string(s.substr(0, 4)));
  unsigned m = static_cast<unsigned>(std::stoi(std::string(s.substr(4, 2))));
  unsigned d = static_cast<unsigned>(std::stoi(std::string(s.substr(6, 2))));
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  // ok() rejects month 00 or 13 and a day the month lacks, such as the 31st of a 30-day month.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

}  // namespace

bool is_option_type(const Value& t) {
  // Numbers count only when they are not bools, so true, even if it compares equal to 1, is not an
  // option type.
  return is_text(t, "1") || is_text(t, "2") || (t.is_number() && !t.is_bool() && (t == Value(1) || t == Value(2)));
}

std::string ins_class(const Record& instrument) {
  const Value& ot = field(instrument, "OptionsType");
  // OptionsType is tested before ProductClass, so an option whose ProductClass is "3" is still
  // CALL or PUT; ProductClass is read only when neither matches.
  if (is_text(ot, "1") || (ot.is_number() && !ot.is_bool() && ot == Value(1))) return "CALL";
  if (is_text(ot, "2") || (ot.is_number() && !ot.is_bool() && ot == Value(2))) return "PUT";
  if (is_text(field(instrument, "ProductClass"), "3")) return "COMB";
  return "FUTURE";
}

void add_derived_fields(Record& rsp, std::chrono::year_month_day today) {
  const Value& exp = field(rsp, "ExpireDate");
  std::optional<std::chrono::year_month_day> d;
  // A non-text ExpireDate, such as a number, takes the same path as an unreadable text.
  if (exp.is_str()) d = parse_ymd(exp.as_str());
  std::string cls = ins_class(rsp);
  if (d) {
    using std::chrono::sys_days;
    sys_days expiry{*d};
    // Day 1 of the expiry month minus one day is the last day of the month before. Example:
    // ExpireDate 20240315 and today 2024-03-01 give expire_rest_days 14, last_pre 2024-02-29 and
    // pre_expire_days -1.
    sys_days last_pre = sys_days{d->year() / d->month() / std::chrono::day(1)} - std::chrono::days(1);
    // Plain day differences, negative once the day has passed.
    rsp.set(Value("expire_rest_days"), Value(static_cast<long long>((expiry - sys_days{today}).count())));
    rsp.set(Value("pre_expire_days"), Value(static_cast<long long>((last_pre - sys_days{today}).count())));
    rsp.set(Value("last_day_pre_expire_month"), Value(ymd_text(std::chrono::year_month_day{last_pre})));
  } else {
    // Integer zeros and the empty text stand in the same keys, so every answer carries all four
    // fields.
    rsp.set(Value("expire_rest_days"), Value(0));
    rsp.set(Value("pre_expire_days"), Value(0));
    rsp.set(Value("last_day_pre_expire_month"), Value(""));
  }
  rsp.set(Value("ins_class"), Value(std::move(cls)));
}

void add_expiry_days_from(Record& rsp, SysClock::time_point now) {
  const Value& exp = field(rsp, "ExpireDate");
  std::optional<std::chrono::year_month_day> d;
  if (exp.is_str()) d = parse_ymd(exp.as_str());
  if (!d) {
    rsp.set(Value("expire_rest_days"), Value(0));
    rsp.set(Value("pre_expire_days"), Value(0));
    return;
  }
  using std::chrono::sys_days;
  // mktime with tm_isdst -1 lets the C library choose daylight saving, giving the local instant
  // that begins the day.
  auto midnight = [](std::chrono::year_month_day day) {
    std::tm m{};
    m.tm_year = static_cast<int>(day.year()) - 1900;
    m.tm_mon = static_cast<int>(static_cast<unsigned>(day.month())) - 1;
    m.tm_mday = static_cast<int>(static_cast<unsigned>(day.day()));
    m.tm_isdst = -1;
    return SysClock::from_time_t(std::mktime(&m));
  };
  const std::chrono::year_month_day last_pre{sys_days{d->year() / d->month() / std::chrono::day(1)} -
                                             std::chrono::days(1)};
  auto whole_days = [&](SysClock::time_point to) {
    // floor rounds toward minus infinity: 1.5 days ahead gives 1, half a day past gives -1.
    return static_cast<long long>(std::chrono::floor<std::chrono::days>(to - now).count());
  };
  rsp.set(Value("expire_rest_days"), Value(whole_days(midnight(*d))));
  rsp.set(Value("pre_expire_days"), Value(whole_days(midnight(last_pre))));
}

void add_answer_fields(Record& rsp, SysClock::time_point now, bool days_from_now) {
  if (days_from_now)
    add_expiry_days_from(rsp, now);
  else
    add_derived_fields(rsp, local_date(now));
}

const std::vector<std::string>& instrument_text_columns() {
  // Built once on first call (static initialisation), then shared by every caller.
  static const std::vector<std::string> cols = {
      "CombinationType", "InstLifePhase", "ProductClass",     "OptionsType",
      "PosiDirection",   "PositionDate",  "CreateDate",       "OpenDate",
      "ExpireDate",      "StartDelivDate", "EndDelivDate",    "PositionType",
      "PositionDateType", "MaxMarginSideAlgorithm", "InstrumentID", "ExchangeInstID"};
  return cols;
}

CsvReadOptions instrument_cache_read_options() {
  CsvReadOptions o;
  // The literal text "null" is read as a null.
  o.null_values = {"null"};
  o.infer_schema_length = 100000;
  // Each listed column is read as String whatever inference would give, so codes such as "1" and
  // dates such as "20240315" stay text.
  for (const std::string& c : instrument_text_columns()) o.schema_overrides.emplace_back(c, DType::String);
  return o;
}

void write_instrument_cache(const Table& frame, const std::string& path) {
  CsvWriteOptions o;
  // Nulls are written as empty fields.
  o.null_value = "";
  frame.write_csv(path, o);
}

bool instrument_cache_stale(SysClock::time_point mtime, const NowFn& now, int night_hour, int day_hour) {
  using namespace std::chrono;
  // Whole days, rounded down (a file from the future has a negative age).
  auto age = now() - mtime;
  // Any age of 24 hours or more is stale; a negative age floors to a negative count and never
  // trips this test.
  if (std::chrono::floor<days>(age).count() >= 1) return true;
  // now() is called again here and in each comparison below, so every test sees the time afresh.
  SysClock::time_point today_now = now();
  std::tm tm = local_tm(today_now);
  // Today's local time at hour:00:00, daylight saving left to mktime.
  auto mark = [&](int hour) {
    std::tm m = tm;
    m.tm_hour = hour;
    m.tm_min = 0;
    m.tm_sec = 0;
    m.tm_isdst = -1;
    return SysClock::from_time_t(std::mktime(&m));
  };
  const SysClock::time_point night = mark(night_hour), day = mark(day_hour);
  // Stale when a mark lies strictly between the write and now. Example with marks 18 and 6:
  // written 17:30, at 18:10 it is stale; written 18:05, it stays fresh until 06:00 the next day.
  if (mtime < night && night < now()) return true;
  if (mtime < day && day < now()) return true;
  return false;
}

CacheResult load_instrument_cache(const std::string& path, Record& book, Value& frame, const NowFn& now,
                                  int night_hour, int day_hour) {
  CacheResult res;
  struct stat st {};
  // A failing stat and a file that is no regular file, such as a directory, are both Missing.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    res.status = CacheLoad::Missing;
    return res;
  }
  // Seconds and nanoseconds of st_mtim joined and cast to the clock's own duration.
  SysClock::time_point mtime =
      SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (instrument_cache_stale(mtime, now, night_hour, day_hour)) {
    res.status = CacheLoad::Stale;
    return res;
  }
  // Any exception from reading, the column look-up or the KeyError below ends as Failed with its
  // message.
  try {
    auto t = std::make_shared<const Table>(Table::read_csv(path, instrument_cache_read_options()));
    // frame is set before the emptiness test, so an empty table is still kept.
    frame = Value(t);
    if (t->is_empty()) {
      res.status = CacheLoad::Empty;
      return res;
    }
    const Column& ids = t->column("InstrumentID");
    for (size_t i = 0; i < t->height(); ++i) {
      // A null id stops the loop; rows stored before it stay in `book`.
      if (ids.is_null(i)) throw KeyError("'InstrumentID'");
      // set replaces an earlier row of the same id.
      book.set(Value(ids.str_at(i)), Value(t->row(i)));
    }
    res.status = CacheLoad::Loaded;
  } catch (const std::exception& e) {
    res.status = CacheLoad::Failed;
    res.error = e.what();
  }
  return res;
}

}  // namespace fg::books
