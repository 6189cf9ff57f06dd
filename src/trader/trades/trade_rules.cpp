// Trade rules: ids, trade type, the frame twin and the date-time sort.
#include "trader/trades/trade_rules.hpp"

#include <chrono>

namespace fg::books {

std::string trade_id_of(const Record& t) {
  return plain(field(t, "ExchangeID")) + "_" + plain(field(t, "OrderSysID")) + "_" + plain(field(t, "TradeID"));
}

// Only a TradeType that is missing altogether throws; a present value that is not a string is left
// as it is, and only the one-character string holding NUL is rewritten.
void normalise_trade_type(Record& t) {
  Value* tt = t.find(Value("TradeType"));
  if (!tt) throw KeyError("'TradeType'");
  if (tt->is_str() && tt->as_str() == std::string(1, '\0')) *tt = Value("0");
}

std::optional<std::int64_t> datetime_seconds(const Value& date, const Value& time) {
  if (date.is_none() || time.is_none()) return std::nullopt;
  const std::string text = plain(date) + " " + plain(time);
  // Returns -1 on any non-digit so the range check below rejects it. It indexes `text` unchecked,
  // so it is called only after the length test has passed.
  auto digits = [&text](size_t pos, size_t n) {
    int out = 0;
    for (size_t k = pos; k < pos + n; ++k) {
      if (text[k] < '0' || text[k] > '9') return -1;
      out = out * 10 + (text[k] - '0');
    }
    return out;
  };
  // The exact layout is "YYYYMMDD HH:MM:SS", 17 characters, with the blank at 8 and the colons at
  // 11 and 14. "20240301 9:31:05" is 16 long and fails here.
  if (text.size() != 17 || text[8] != ' ' || text[11] != ':' || text[14] != ':') return std::nullopt;
  const int y = digits(0, 4), mo = digits(4, 2), d = digits(6, 2);
  const int h = digits(9, 2), mi = digits(12, 2), s = digits(15, 2);
  // Month and day ranges are left to ymd.ok() below. A second of 60 is rejected.
  if (y < 0 || mo < 0 || d < 0 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  // The result is read as UTC, with no zone. For example, "20240301 09:00:00" is day 19783, so
  // 19783*86400 + 32400 = 1709283600. The int64 left operand keeps the product from overflowing
  // int.
  return std::int64_t{std::chrono::sys_days{ymd}.time_since_epoch().count()} * 86400 + h * 3600 + mi * 60 + s;
}

Table trades_frame(const Record& trades, bool keep_last_of_lot, std::vector<std::string>* odd_keys) {
  if (odd_keys)
    for (const auto& [key, v] : trades) {
      if (!v.is_map()) continue;
      const Value* d = v.as_map().find(Value("TradeDate"));
      const Value* tm = v.as_map().find(Value("TradeTime"));
      // Only map values whose two stamps are both present and not None are reported. A trade
      // lacking a stamp still sorts as null but is not listed.
      if (d && tm && !d->is_none() && !tm->is_none() && !datetime_seconds(*d, *tm)) odd_keys->push_back(plain(key));
    }
  Table t = Table::from_records(book_records(trades));
  // An empty book returns here, before unique and the sort look up their named columns.
  if (t.is_empty()) return t;
  if (keep_last_of_lot) t = t.unique({"InstrumentID", "Direction", "TradeID"}, true);
  return sort_by_datetime(t);
}

Table sort_by_datetime(const Table& t, const std::string& date_col, const std::string& time_col) {
  const Column& d = t.column(date_col);
  const Column& tm = t.column(time_col);
  Column key("datetime", DType::Int64);
  key.reserve(t.height());
  for (size_t i = 0; i < t.height(); ++i) {
    std::optional<std::int64_t> secs;
    // A null cell skips parsing, so `secs` stays empty and the key is null.
    if (!d.is_null(i) && !tm.is_null(i)) secs = datetime_seconds(d.get(i), tm.get(i));
    if (secs)
      key.push_int(*secs);
    else
      key.push_null();
  }
  Table with = t.with_column(std::move(key));
  // The helper key column is dropped after the sort, so the result keeps the input's columns.
  return with.sort({{"datetime"}}).drop({"datetime"});
}

}  // namespace fg::books
