// Trade rules: ids, trade type, the frame twin and the date-time sort.
#include "trader/trades/trade_rules.hpp"

#include <chrono>

namespace fg::books {

std::string trade_id_of(const Record& t) {
  return plain(field(t, "ExchangeID")) + "_" + plain(field(t, "OrderSysID")) + "_" + plain(field(t, "TradeID"));
}

void normalise_trade_type(Record& t) {
  Value* tt = t.find(Value("TradeType"));
  if (!tt) throw KeyError("'TradeType'");
  if (tt->is_str() && tt->as_str() == std::string(1, '\0')) *tt = Value("0");
}

Table trades_frame(const Record& trades, bool keep_last_of_lot) {
  Table t = Table::from_records(book_records(trades));
  if (t.is_empty()) return t;
  if (keep_last_of_lot) t = t.unique({"InstrumentID", "Direction", "TradeID"}, true);
  return sort_by_datetime(t);
}

Table sort_by_datetime(const Table& t, const std::string& date_col, const std::string& time_col) {
  const Column& d = t.column(date_col);
  const Column& tm = t.column(time_col);
  Column key("datetime", DType::Int64);
  key.reserve(t.height());
  auto digits = [](std::string_view s, size_t pos, size_t n, int& out) {
    out = 0;
    for (size_t k = pos; k < pos + n; ++k) {
      if (s[k] < '0' || s[k] > '9') return false;
      out = out * 10 + (s[k] - '0');
    }
    return true;
  };
  for (size_t i = 0; i < t.height(); ++i) {
    if (d.is_null(i) || tm.is_null(i)) {
      key.push_null();
      continue;
    }
    std::string text = plain(d.get(i)) + " " + plain(tm.get(i));
    int y, mo, dd, h, mi, s;
    bool ok = text.size() == 17 && text[8] == ' ' && text[11] == ':' && text[14] == ':' &&
              digits(text, 0, 4, y) && digits(text, 4, 2, mo) && digits(text, 6, 2, dd) &&
              digits(text, 9, 2, h) && digits(text, 12, 2, mi) && digits(text, 15, 2, s) && h < 24 &&
              mi < 60 && s < 60;
    std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(ok ? mo : 0)),
                                    std::chrono::day(static_cast<unsigned>(ok ? dd : 0))};
    if (!ok || !ymd.ok())
      throw TableError("'" + text + "' does not read as a date-time of the form %Y%m%d %H:%M:%S");
    int64_t secs = std::chrono::sys_days{ymd}.time_since_epoch().count() * 86400LL + h * 3600 + mi * 60 + s;
    key.push_int(secs);
  }
  Table with = t.with_column(std::move(key));
  return with.sort({{"datetime"}}).drop({"datetime"});
}

}  // namespace fg::books
