/*
 * Keeps the trader's in-memory books and turns broker responses into them: instruments, position
 * details and summaries, combination legs, orders, trades, account figures, rate fields and depth
 * snapshots. Each book is a Record of Records, keyed by strings built from record fields by
 * lot_key, position_key, combine_detail_key, order_id_of and trade_id_of. New answers go in
 * through store_or_merge or merge_rates. Books become Tables through book_records, with numeric or
 * date-time sorting where order matters. An instrument CSV cache is reused only while no whole day
 * and no 06:00 or 18:00 local mark has passed since it was written. Snapshot CSV writes draw
 * per-path tickets, so a write that draws an older ticket never overwrites a newer one already on
 * disk.
 */
#include "trader/responses/books.hpp"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

#include "core/textforms.hpp"
#include "marketdata/quote_intake.hpp"

namespace fg::books {

namespace {

// Reads with Record::at and supplies no default, so a missing key surfaces from at; later code
// relies on this lookup failing.
const Value& field(const Record& r, std::string_view key) { return r.at(Value(key)); }

// Converts with localtime_r into the process's local time zone, writing into a caller-owned tm
// instead of shared static storage.
std::tm local_tm(SysClock::time_point tp) {
  std::time_t t = SysClock::to_time_t(tp);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// Writes a four-digit year followed by a two-digit month and day, all zero-padded, with no
// separators; this is the form parse_ymd reads back.
std::string ymd_text(std::chrono::year_month_day d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

// An eight-digit %Y%m%d date.
std::optional<std::chrono::year_month_day> parse_ymd(std::string_view s) {
  // Length and digit checks run first, so the stoi calls below only ever see digits.
  if (s.size() != 8) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  int y = std::stoi(std::string(s.substr(0, 4)));
  unsigned m = static_cast<unsigned>(std::stoi(std::string(s.substr(4, 2))));
  unsigned d = static_cast<unsigned>(std::stoi(std::string(s.substr(6, 2))));
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  // ok() rejects calendar-invalid values such as month 13 or day 31 of a 30-day month, which the
  // digit checks alone let through.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

// Only a string value can match; a number whose printed form equals s does not.
bool is_text(const Value& v, std::string_view s) { return v.is_str() && v.as_str() == s; }

}  // namespace

// tm_year counts from 1900 and tm_mon from zero, hence the two offsets.
std::chrono::year_month_day local_date(SysClock::time_point tp) {
  std::tm tm = local_tm(tp);
  return std::chrono::year_month_day{std::chrono::year(tm.tm_year + 1900),
                                     std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)),
                                     std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
}

// ------------------------------------------------------------------ generic

Record& store_or_merge(Record& book, const std::string& key, Record rec) {
  // When the key already exists, update copies rec's fields over the stored record and keeps any
  // fields rec lacks; otherwise rec is inserted whole. Either way, the returned reference points
  // at the record inside book.
  Value k(key);
  if (Value* existing = book.find(k)) {
    Record& stored = existing->as_map();
    stored.update(rec);
    return stored;
  }
  return book.set(k, Value(std::move(rec))).as_map();
}

// The pointers point into book and follow its iteration order; they stay usable only while book is
// unchanged, and every value must be a map.
std::vector<const Record*> book_records(const Record& book) {
  std::vector<const Record*> out;
  out.reserve(book.size());
  for (const auto& [k, v] : book) out.push_back(&v.as_map());
  return out;
}

std::string plain(const Value& v) { return fg::str(v); }

// ------------------------------------------------------------------ instruments

bool is_option_type(const Value& t) {
  // Accepts the text "1" or "2", or the number 1 or 2; booleans are excluded so that true is never
  // taken for 1.
  return is_text(t, "1") || is_text(t, "2") || (t.is_number() && !t.is_bool() && (t == Value(1) || t == Value(2)));
}

// The option type is checked before ProductClass, so an option record is CALL or PUT even if its
// ProductClass is "3"; anything else falls to FUTURE.
std::string ins_class(const Record& instrument) {
  const Value& ot = field(instrument, "OptionsType");
  if (is_text(ot, "1") || (ot.is_number() && !ot.is_bool() && ot == Value(1))) return "CALL";
  if (is_text(ot, "2") || (ot.is_number() && !ot.is_bool() && ot == Value(2))) return "PUT";
  if (is_text(field(instrument, "ProductClass"), "3")) return "COMB";
  return "FUTURE";
}

// Worked case: ExpireDate on day 20 of a month, today on day 5 of that month. expire_rest_days is
// 15, last_pre is the last day of the previous month, and pre_expire_days is -5. A non-string or
// unparsable ExpireDate gives 0, 0 and an empty text instead. ins_class is set in both cases.
void add_derived_fields(Record& rsp, std::chrono::year_month_day today) {
  const Value& exp = field(rsp, "ExpireDate");
  std::optional<std::chrono::year_month_day> d;
  if (exp.is_str()) d = parse_ymd(exp.as_str());
  std::string cls = ins_class(rsp);
  if (d) {
    using std::chrono::sys_days;
    sys_days expiry{*d};
    // Day 1 of the expiry month minus one day is the last day of the month before, whatever its
    // length.
    sys_days last_pre = sys_days{d->year() / d->month() / std::chrono::day(1)} - std::chrono::days(1);
    rsp.set(Value("expire_rest_days"), Value(static_cast<long long>((expiry - sys_days{today}).count())));
    rsp.set(Value("pre_expire_days"), Value(static_cast<long long>((last_pre - sys_days{today}).count())));
    rsp.set(Value("last_day_pre_expire_month"), Value(ymd_text(std::chrono::year_month_day{last_pre})));
  } else {
    rsp.set(Value("expire_rest_days"), Value(0));
    rsp.set(Value("pre_expire_days"), Value(0));
    rsp.set(Value("last_day_pre_expire_month"), Value(""));
  }
  rsp.set(Value("ins_class"), Value(std::move(cls)));
}

// These columns are forced to text when the cache is read back, so dates and codes keep their
// written form instead of being inferred as numbers; add_derived_fields and ins_class test some of
// them only as text.
const std::vector<std::string>& instrument_text_columns() {
  static const std::vector<std::string> cols = {
      "CombinationType", "InstLifePhase", "ProductClass",     "OptionsType",
      "PosiDirection",   "PositionDate",  "CreateDate",       "OpenDate",
      "ExpireDate",      "StartDelivDate", "EndDelivDate",    "PositionType",
      "PositionDateType", "MaxMarginSideAlgorithm", "InstrumentID", "ExchangeInstID"};
  return cols;
}

CsvReadOptions instrument_cache_read_options() {
  CsvReadOptions o;
  o.null_values = {"null"};
  // Up to 100000 rows are scanned to infer the types of the columns that are not overridden.
  o.infer_schema_length = 100000;
  for (const std::string& c : instrument_text_columns()) o.schema_overrides.emplace_back(c, DType::String);
  return o;
}

void write_instrument_cache(const Table& frame, const std::string& path) {
  CsvWriteOptions o;
  o.null_value = "";
  frame.write_csv(path, o);
}

// Worked cases, all in local time. Written at 17:00 and checked at 19:00: the 18:00 mark lies
// between, so the cache is stale. Written at 07:00 and checked at 17:00: no mark lies between, so
// it is fresh. Written at 23:00 the previous day and checked at 05:00: the age is under a day and
// both of today's marks are still ahead, so it is fresh.
bool instrument_cache_stale(SysClock::time_point mtime, const NowFn& now) {
  using namespace std::chrono;
  // Whole days, rounded down (a file from the future has a negative age).
  auto age = now() - mtime;
  // With floor, a future mtime gives a negative day count, so this test does not mark it stale.
  if (std::chrono::floor<days>(age).count() >= 1) return true;
  SysClock::time_point today_now = now();
  std::tm tm = local_tm(today_now);
  auto mark = [&](int hour) {
    std::tm m = tm;
    m.tm_hour = hour;
    m.tm_min = 0;
    m.tm_sec = 0;
    // -1 lets mktime decide whether daylight saving applies at the mark.
    m.tm_isdst = -1;
    return SysClock::from_time_t(std::mktime(&m));
  };
  const SysClock::time_point night = mark(18), day = mark(6);
  if (mtime < night && night < now()) return true;
  if (mtime < day && day < now()) return true;
  return false;
}

// Outcomes: Missing for an absent or non-regular file, Stale per instrument_cache_stale, Empty,
// Loaded, or Failed with the exception text. frame is assigned before the empty check, so an Empty
// result still hands back the table. Rows overwrite book entries that have the same InstrumentID.
CacheResult load_instrument_cache(const std::string& path, Record& book, Value& frame, const NowFn& now) {
  CacheResult res;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    res.status = CacheLoad::Missing;
    return res;
  }
  // Joins seconds and nanoseconds of the modification time and converts them to SysClock's
  // duration.
  SysClock::time_point mtime =
      SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (instrument_cache_stale(mtime, now)) {
    res.status = CacheLoad::Stale;
    return res;
  }
  try {
    auto t = std::make_shared<const Table>(Table::read_csv(path, instrument_cache_read_options()));
    frame = Value(t);
    if (t->is_empty()) {
      res.status = CacheLoad::Empty;
      return res;
    }
    const Column& ids = t->column("InstrumentID");
    for (size_t i = 0; i < t->height(); ++i) {
      // The KeyError is caught below and gives Failed; rows already set into book before it stay
      // there.
      if (ids.is_null(i)) throw KeyError("'InstrumentID'");
      book.set(Value(ids.str_at(i)), Value(t->row(i)));
    }
    res.status = CacheLoad::Loaded;
  } catch (const std::exception& e) {
    res.status = CacheLoad::Failed;
    res.error = e.what();
  }
  return res;
}

// ------------------------------------------------------------------ positions

std::string lot_key(const Record& d) {
  // Fields are joined with no separator. For example, InstrumentID "X", OpenDate "D", Direction
  // "0", TradeID "T1" and TradeType "#" give "XD0T10".
  std::string key = plain(field(d, "InstrumentID"));
  key += plain(field(d, "OpenDate"));
  key += plain(field(d, "Direction"));
  key += plain(field(d, "TradeID"));
  const Value& tt = field(d, "TradeType");
  // "#" (a combination's lot) and an empty or NUL trade type name the ordinary lot "0".
  if (tt.is_str() && (tt.as_str() == "#" || tt.as_str().empty() || tt.as_str() == std::string(1, '\0'))) {
    key += "0";
  } else {
    key += plain(tt);
  }
  return key;
}

std::string position_key(const Record& s) {
  // Instrument, direction and position date are joined without separators, so long and short and
  // today and history positions of one instrument each get their own entry.
  return plain(field(s, "InstrumentID")) + plain(field(s, "PosiDirection")) + plain(field(s, "PositionDate"));
}

std::string combine_detail_key(const Record& l) {
  return plain(field(l, "ComTradeID")) + plain(field(l, "OpenDate")) + plain(field(l, "LegID")) +
         plain(field(l, "TradeID"));
}

namespace {

// A column read as 64-bit integers (texts with their blanks removed when `strip`); a cell that
// does not read as one becomes null.
Column int_key_column(const Column& c, const std::string& name, bool strip) {
  Column out(name, DType::Int64);
  out.reserve(c.size());
  for (size_t i = 0; i < c.size(); ++i) {
    if (c.is_null(i)) {
      out.push_null();
      continue;
    }
    switch (c.dtype()) {
      case DType::Int64: out.push_int(c.int_at(i)); break;
      case DType::String: {
        std::string s = c.str_at(i);
        if (strip) s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
        // The text goes through a one-cell column cast so it parses by the table library's own
        // rules; a TableError from the cast becomes a null cell.
        Column one = Column::from_values(name, {Value(s)});
        try {
          out.push_int(one.cast(DType::Int64).int_at(0));
        } catch (const TableError&) {
          out.push_null();
        }
        break;
      }
      // Any other type, floats included, becomes null.
      default: out.push_null(); break;
    }
  }
  return out;
}

// Sorts on temporary integer copies, so "9" comes before "10", which plain text order would
// reverse, and then drops them. Spaces are stripped from the id column only. An empty table, or
// one without either column, is returned unsorted.
Table sorted_by_date_and_id(const Table& t, const std::string& id_col) {
  if (t.is_empty() || !t.has_column("OpenDate") || !t.has_column(id_col)) return t;
  const std::string id_num = id_col + "_num";
  Table s = t.with_column(int_key_column(t.column("OpenDate"), "OpenDate_num", false))
                .with_column(int_key_column(t.column(id_col), id_num, true));
  return s.sort({{"OpenDate_num"}, {id_num}}).drop({"OpenDate_num", id_num});
}

}  // namespace

// Details are ordered by OpenDate and then by numeric TradeID.
Table position_detail_frame(const Record& details) {
  return sorted_by_date_and_id(Table::from_records(book_records(details)), "TradeID");
}

// Unlike details and legs, summaries keep the book's iteration order.
Table positions_frame(const Record& summaries) { return Table::from_records(book_records(summaries)); }

// Legs are ordered by OpenDate and then by numeric ComTradeID.
Table combine_detail_frame(const Record& legs) {
  return sorted_by_date_and_id(Table::from_records(book_records(legs)), "ComTradeID");
}

std::pair<std::string, std::string> combination_legs(std::string_view comb_id) {
  // Only the text after the last space is examined. "SP x1&x2" gives ("x1", "x2"); text with no
  // '&' or with two of them, such as "x1&x2&x3", throws.
  size_t sp = comb_id.rfind(' ');
  std::string_view word = sp == std::string_view::npos ? comb_id : comb_id.substr(sp + 1);
  size_t amp = word.find('&');
  if (amp == std::string_view::npos || word.find('&', amp + 1) != std::string_view::npos)
    throw std::invalid_argument("not a combination of two legs: " + std::string(comb_id));
  return {std::string(word.substr(0, amp)), std::string(word.substr(amp + 1))};
}

// UseMargin adds to the long side only for PosiDirection "2" and to the short side only for "3",
// matched as text. ExchangeMargin adds for every summary of the instrument, whatever its
// direction.
PositionMargins position_margins(const Record& summaries, const std::string& instrument_id) {
  PositionMargins m;
  for (const auto& [k, v] : summaries) {
    const Record& s = v.as_map();
    if (plain(field(s, "InstrumentID")) != instrument_id) continue;
    const Value& dir = field(s, "PosiDirection");
    if (is_text(dir, "2")) m.margin_long += field(s, "UseMargin").as_float();
    if (is_text(dir, "3")) m.margin_short += field(s, "UseMargin").as_float();
    m.exch_margin += field(s, "ExchangeMargin").as_float();
  }
  return m;
}

// Keeps ids that are keys in instruments, once each by their text form, in first-seen order.
List subscription_list(const Record& summaries, const Record& instruments) {
  List out;
  std::unordered_set<std::string> seen;
  for (const auto& [k, v] : summaries) {
    const Value& id = field(v.as_map(), "InstrumentID");
    if (!instruments.contains(id)) continue;
    if (seen.insert(plain(id)).second) out.push_back(id);
  }
  return out;
}

// Returns (request name, arguments) pairs in the order they are meant to be sent. The list always
// starts with the three general rate queries and always ends with the account query. Closed detail
// ids (Volume 0) get rate queries: margin and commission for non-options, trade cost and option
// commission for options. Open ids get an option trade-cost query where relevant and a
// depth-market query. Ids not found in instruments are skipped.
std::vector<std::pair<std::string, Record>> detail_followups(const Table& details, const Record& instruments) {
  std::vector<std::pair<std::string, Record>> out;
  auto no_back = [] { return Record{{Value("no_back"), Value(true)}}; };
  auto for_id = [](const Value& id) {
    return Record{{Value("InstrumentID"), id}, {Value("no_back"), Value(true)}};
  };
  auto trade_cost = [](const Value& id, const Record& ins) {
    return Record{{Value("InstrumentID"), id},
                  {Value("InputPrice"), field(ins, "StrikePrice")},
                  {Value("UnderlyingPrice"), Value(0)},
                  {Value("HedgeFlag"), Value("1")},
                  {Value("no_back"), Value(true)}};
  };
  out.emplace_back("ReqQryInstrumentMarginRate", no_back());
  out.emplace_back("ReqQryInstrumentCommissionRate", no_back());
  out.emplace_back("ReqQryOptionInstrCommRate", no_back());
  if (!details.is_empty()) {
    const Column& ids = details.column("InstrumentID");
    const Column& vol = details.column("Volume");
    auto distinct = [&](bool closed) {
      List l;
      std::unordered_set<std::string> seen;
      for (size_t i = 0; i < details.height(); ++i) {
        Value v = vol.get(i);
        // A null Volume does not count as zero, so such a row is listed among the open ids.
        bool zero = !v.is_none() && v == Value(0);
        if (zero != closed || ids.is_null(i)) continue;
        Value id = ids.get(i);
        if (seen.insert(plain(id)).second) l.push_back(std::move(id));
      }
      return l;
    };
    for (const Value& id : distinct(true)) {
      const Value* ins = instruments.find(id);
      if (!ins) continue;
      if (!is_option_type(field(ins->as_map(), "OptionsType"))) {
        out.emplace_back("ReqQryInstrumentMarginRate", for_id(id));
        out.emplace_back("ReqQryInstrumentCommissionRate", for_id(id));
      } else {
        out.emplace_back("ReqQryOptionInstrTradeCost", trade_cost(id, ins->as_map()));
        out.emplace_back("ReqQryOptionInstrCommRate", no_back());
      }
    }
    for (const Value& id : distinct(false)) {
      const Value* ins = instruments.find(id);
      if (!ins) continue;
      if (is_option_type(field(ins->as_map(), "OptionsType")))
        out.emplace_back("ReqQryOptionInstrTradeCost", trade_cost(id, ins->as_map()));
      out.emplace_back("ReqQryDepthMarketData", for_id(id));
    }
  }
  out.emplace_back("ReqQryTradingAccount", no_back());
  return out;
}

// ------------------------------------------------------------------ orders and trades

std::string order_id_of(const Record& o) {
  // Joined with "_" separators, unlike the position keys.
  return plain(field(o, "FrontID")) + "_" + plain(field(o, "SessionID")) + "_" + plain(field(o, "OrderRef"));
}

std::string trade_id_of(const Record& t) {
  return plain(field(t, "ExchangeID")) + "_" + plain(field(t, "OrderSysID")) + "_" + plain(field(t, "TradeID"));
}

// A missing TradeType throws KeyError; a lone NUL becomes "0", the same ordinary type that lot_key
// uses for it.
void normalise_trade_type(Record& t) {
  Value* tt = t.find(Value("TradeType"));
  if (!tt) throw KeyError("'TradeType'");
  if (tt->is_str() && tt->as_str() == std::string(1, '\0')) *tt = Value("0");
}

// Matches trades on ExchangeID and OrderSysID. The matches are kept only when their Volume sum
// equals VolumeTraded, doubled for an instrument containing '&' because both legs fill. For
// example, VolumeTraded 3 on "x1&x2" needs 6: legs of 3 and 3 keep the list, while one leg of 3
// empties it. The comparison is an exact floating-point equality.
List trades_of_order(const Record& order, const Record& trades) {
  List out;
  if (trades.empty()) return out;
  const Value& exch = field(order, "ExchangeID");
  const Value& sys = field(order, "OrderSysID");
  double total = 0.0;
  for (const auto& [k, v] : trades) {
    const Record& t = v.as_map();
    if (field(t, "ExchangeID") == exch && field(t, "OrderSysID") == sys) {
      total += field(t, "Volume").as_float();
      out.push_back(v);
    }
  }
  double want = field(order, "VolumeTraded").as_float();
  if (plain(field(order, "InstrumentID")).find('&') != std::string::npos) want *= 2;
  if (total != want) out.clear();
  return out;
}

// Gives the volume-weighted price. For a combination, it is leg1's amount minus leg2's amount,
// over VolumeTraded. Example: VolumeTraded 2, leg1 at 2@100 and leg2 at 2@90 give (200 - 180) / 2
// = 10. Trades for neither leg are ignored, and combination_legs may throw.
Value trade_price(const Record& order, const std::string& instrument_id, const List& trades) {
  if (trades.empty()) return Value();
  const double vt = field(order, "VolumeTraded").as_float();
  if (vt == 0.0) return Value();  // never divided by zero: no fill, no price
  double sum = 0.0;
  if (instrument_id.find('&') == std::string::npos) {
    for (const Value& t : trades) sum += field(t.as_map(), "Volume").as_float() * field(t.as_map(), "Price").as_float();
  } else {
    auto [leg1, leg2] = combination_legs(instrument_id);
    double s1 = 0.0, s2 = 0.0;
    for (const Value& t : trades) {
      const Record& r = t.as_map();
      std::string id = plain(field(r, "InstrumentID"));
      double amount = field(r, "Volume").as_float() * field(r, "Price").as_float();
      if (id == leg1) s1 += amount;
      if (id == leg2) s2 += amount;
    }
    sum = s1 - s2;
  }
  return Value(sum / vt);
}

void link_order_trades(Record& order, const Record& trades) {
  // An order with status "a" gets neither trades_list nor trade_price.
  if (is_text(field(order, "OrderStatus"), "a")) return;
  List list = trades_of_order(order, trades);
  Value price;
  if (!list.empty()) price = trade_price(order, plain(field(order, "InstrumentID")), list);
  // trades_list is set even when empty; trade_price is set only when one was computed.
  order.set(Value("trades_list"), Value(std::move(list)));
  if (!price.is_none()) order.set(Value("trade_price"), std::move(price));
}

Table orders_frame(const Record& orders) { return Table::from_records(book_records(orders)); }

Table trades_frame(const Record& trades, bool keep_last_of_lot) {
  Table t = Table::from_records(book_records(trades));
  if (t.is_empty()) return t;
  // Rows repeating InstrumentID, Direction and TradeID are reduced by Table::unique before the
  // date-time sort.
  if (keep_last_of_lot) t = t.unique({"InstrumentID", "Direction", "TradeID"}, true);
  return sort_by_datetime(t);
}

// Builds an integer key of seconds since the epoch from "%Y%m%d %H:%M:%S", which is 17 characters
// with fixed separators. A time of 01:02:03 adds 3723 to the day's multiple of 86400. A null date
// or time gives a null key; any other text that does not read as a date-time throws TableError.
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

// ------------------------------------------------------------------ account

Record account_merge(Record& account, Record rsp, double now_s) {
  double sb = field(rsp, "PreBalance").as_float() + field(rsp, "Deposit").as_float() -
              field(rsp, "Withdraw").as_float();
  rsp.set(Value("static_balance"), Value(sb));
  account.update(rsp);
  account.set(Value("local_timestamp"), Value(now_s));
  return rsp;
}

// risk_ratio is CurrMargin / Balance. When the last answer carries OptionValue, market_balance is
// Balance + OptionValue and market_risk_ratio is CurrMargin over that. Example: 300, 1000 and 500
// give 0.3, 1500 and 0.2. Without OptionValue, the three option fields are left as they were.
void account_ratios(Record& account, const Record* last_rsp) {
  // An account that has never received a record (an empty first answer) has no figures yet: its
  // ratios are 0.0, as for a zero balance.
  const Value* cm = account.find(Value("CurrMargin"));
  const Value* bl = account.find(Value("Balance"));
  const double curr = cm ? cm->as_float() : 0.0;
  const double balance = bl ? bl->as_float() : 0.0;
  const double risk = balance == 0.0 ? 0.0 : curr / balance;
  std::optional<Value> option_value;
  double market_balance = 0.0, market_risk = 0.0;
  if (last_rsp) {
    if (const Value* ov = last_rsp->find(Value("OptionValue"))) {
      option_value = *ov;
      market_balance = balance + ov->as_float();
      market_risk = market_balance == 0.0 ? 0.0 : curr / market_balance;
    }
  }
  account.set(Value("risk_ratio"), Value(risk));
  if (option_value) {
    account.set(Value("option_value"), *option_value);
    account.set(Value("market_balance"), Value(market_balance));
    account.set(Value("market_risk_ratio"), Value(market_risk));
  }
}

// Adds up by-trade profit over details with positive Volume and a known instrument, options
// included, and returns the total. Long 2 lots, multiplier 10, open 100, price 105 gives 2*10*5 =
// 100; the same position short gives -100. Only non-options also get the by-date figure and have
// both figures written back.
double float_profit(Record& details, const Record& instruments, const Record& quotes,
                    const std::string& trading_day) {
  struct Change {
    Record* detail;
    double by_trade, by_date;
  };
  std::vector<Change> changes;
  double total = 0.0;
  for (auto& [k, v] : details) {
    Record& d = v.as_map();
    // Written as a negated comparison so a NaN Volume is skipped too.
    if (!(field(d, "Volume").as_float() > 0)) continue;
    const Value* ins = instruments.find(field(d, "InstrumentID"));
    if (!ins) continue;
    const Record& ir = ins->as_map();
    const bool option = is_option_type(field(ir, "OptionsType"));
    const double vm = field(ir, "VolumeMultiple").as_float();
    double price = field(d, "SettlementPrice").as_float();
    if (const Value* q = quotes.find(field(d, "InstrumentID"))) {
      const Record& qr = q->as_map();
      const double last = field(qr, "LastPrice").as_float();
      // The last price replaces the settlement price only when it lies strictly inside the limit
      // band.
      if (field(qr, "LowerLimitPrice").as_float() < last && last < field(qr, "UpperLimitPrice").as_float())
        price = last;
    }
    const Value& dir = field(d, "Direction");
    // Direction "0", as text or number, counts as long (+1); every other value counts as short
    // (-1).
    const double dr = (is_text(dir, "0") || (dir.is_number() && !dir.is_bool() && dir == Value(0))) ? 1 : -1;
    const double vol = field(d, "Volume").as_float();
    const double open = field(d, "OpenPrice").as_float();
    const double by_trade = vol * vm * (price - open) * dr;
    total += by_trade;
    if (option) continue;
    double by_date;
    // Opened this trading day: measured from the open price. Otherwise it is measured from the
    // last settlement, so 105 against 103 on the position above gives 40.
    if (plain(field(d, "OpenDate")) == trading_day) {
      by_date = (price - open) * vol * vm * dr;
    } else {
      by_date = (price - field(d, "LastSettlementPrice").as_float()) * vol * vm * dr;
    }
    changes.push_back({&d, by_trade, by_date});
  }
  // Writes are held back until the loop ends, so no detail is changed while details is being
  // iterated.
  for (const Change& c : changes) {
    c.detail->set(Value("PositionProfitByTrade"), Value(c.by_trade));
    c.detail->set(Value("PositionProfitByDate"), Value(c.by_date));
  }
  return total;
}

// ------------------------------------------------------------------ rates

std::optional<RateKind> rate_kind_of(std::string_view cb) {
  // Callback names outside these four give nullopt.
  if (cb == "OnRspQryInstrumentMarginRate") return RateKind::Margin;
  if (cb == "OnRspQryInstrumentCommissionRate") return RateKind::Commission;
  if (cb == "OnRspQryOptionInstrTradeCost") return RateKind::OptionTradeCost;
  if (cb == "OnRspQryOptionInstrCommRate") return RateKind::OptionCommission;
  return std::nullopt;
}

const std::vector<std::string>& rate_keys(RateKind k) {
  static const std::vector<std::string> margin = {"LongMarginRatioByMoney", "ShortMarginRatioByMoney",
                                                  "LongMarginRatioByVolume", "ShortMarginRatioByVolume"};
  static const std::vector<std::string> commission = {"OpenRatioByMoney",       "OpenRatioByVolume",
                                                      "CloseRatioByMoney",      "CloseRatioByVolume",
                                                      "CloseTodayRatioByMoney", "CloseTodayRatioByVolume"};
  static const std::vector<std::string> cost = {"FixedMargin", "MiniMargin", "Royalty", "ExchFixedMargin",
                                                "ExchMiniMargin"};
  static const std::vector<std::string> option_commission = {
      "OpenRatioByMoney",       "OpenRatioByVolume",       "CloseRatioByMoney",  "CloseRatioByVolume",
      "CloseTodayRatioByMoney", "CloseTodayRatioByVolume", "StrikeRatioByMoney", "StrikeRatioByVolume"};
  switch (k) {
    case RateKind::Margin: return margin;
    case RateKind::Commission: return commission;
    case RateKind::OptionTradeCost: return cost;
    case RateKind::OptionCommission: return option_commission;
  }
  // Reached only by a value outside the four kinds; it falls back to the margin fields.
  return margin;
}

// Copies the kind's fields from rsp. If the id is an instrument key, only that instrument is
// updated; otherwise the id is matched against ProductID and every matching instrument is updated.
// Returns how many were updated, 0 when none match. A field missing from rsp throws before
// anything changes.
size_t merge_rates(Record& instruments, const Record& rsp, RateKind k) {
  const std::vector<std::string>& keys = rate_keys(k);
  std::vector<Value> values;
  values.reserve(keys.size());
  for (const std::string& key : keys) values.push_back(field(rsp, key));
  const Value& id = field(rsp, "InstrumentID");
  std::vector<Record*> targets;
  if (Value* one = instruments.find(id)) {
    targets.push_back(&one->as_map());
  } else {
    for (auto& [iid, rec] : instruments) {
      Record& r = rec.as_map();
      if (field(r, "ProductID") == id) targets.push_back(&r);
    }
  }
  for (Record* r : targets)
    for (size_t i = 0; i < keys.size(); ++i) r->set(Value(keys[i]), values[i]);
  return targets.size();
}

Record rate_answer(RateKind k, const Record* last_rsp) {
  Record out;
  for (const std::string& key : rate_keys(k)) {
    // A null or empty last answer gives 0.0 for every field of the kind.
    if (last_rsp && !last_rsp->empty()) {
      out.set(Value(key), field(*last_rsp, key));
    } else {
      out.set(Value(key), Value(0.0));
    }
  }
  return out;
}

// ------------------------------------------------------------------ depth snapshots

int64_t price_decs(double tick) {
  // Counts characters after the '.' in repr_float's text; if it gives "0.01", the result is 2, and
  // text without a '.' gives 0.
  std::string t = fg::repr_float(tick);
  size_t dot = t.find('.');
  if (dot == std::string::npos) return 0;
  return static_cast<int64_t>(t.size() - dot - 1);
}

void enrich_depth(Record& q, const Record& ins, const std::string& trading_day, SysClock::time_point now) {
  // Everything read first, so a missing key changes nothing.
  const double vm = field(ins, "VolumeMultiple").as_float();
  const double tick = field(ins, "PriceTick").as_float();
  const std::string cls = ins_class(ins);
  const bool czce = plain(field(q, "ExchangeID")) == "CZCE";
  const Value& ut = field(q, "UpdateTime");
  // Read only for the check: a missing Volume or Turnover throws here, before fg::volume_zero or
  // any set touches q.
  field(q, "Volume");
  field(q, "Turnover");
  fg::volume_zero(q);
  const double volume = field(q, "Volume").as_float();
  const double turnover = field(q, "Turnover").as_float();
  double avg = std::nan("");
  // CZCE turnover is divided by volume alone; elsewhere it is also divided by the multiplier, so
  // 50000 / 10 / 10 = 500. A zero volume, turnover or multiplier leaves the price as NaN.
  if (volume != 0.0 && turnover != 0.0) {
    if (czce) {
      avg = turnover / volume;
    } else if (vm != 0.0) {
      avg = turnover / volume / vm;
    }
  }
  // Taken before any set on q, since ut refers into q.
  const bool empty_time = ut.is_str() && ut.as_str().empty();
  q.set(Value("AveragePrice"), Value(avg));
  q.set(Value("TradingDay"), Value(trading_day));
  q.set(Value("ActionDay"), Value(ymd_text(local_date(now))));
  q.set(Value("price_decs"), Value(static_cast<long long>(price_decs(tick))));
  q.set(Value("ins_class"), Value(cls));
  // An empty UpdateTime is replaced by the local clock time of now as HH:MM:SS.
  if (empty_time) {
    std::tm tm = local_tm(now);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    q.set(Value("UpdateTime"), Value(buf));
  }
}

// ------------------------------------------------------------------ snapshot files

namespace {

// Per-path state. Tickets grow by one per draw, and written holds the highest ticket whose table
// reached disk.
struct FileState {
  std::mutex write_mu;   // one write of the file at a time
  uint64_t next = 0;     // tickets drawn (guarded by the registry lock)
  uint64_t written = 0;  // newest ticket on disk (guarded by write_mu)
};

// Entries are only added, never erased, so the FileState pointer that write keeps after releasing
// mu stays valid.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<FileState>> files;
  FileState& of(const std::string& path) {
    auto& p = files[path];
    if (!p) p = std::make_unique<FileState>();
    return *p;
  }
};

Registry& registry() {
  static auto* r = new Registry();  // outlives every trader thread
  return *r;
}

}  // namespace

SnapshotFiles& snapshot_files() {
  static SnapshotFiles s;
  return s;
}

// Draws under the registry lock; the first ticket for a path is 1.
uint64_t SnapshotFiles::ticket(const std::string& path) {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  return ++r.of(path).next;
}

bool SnapshotFiles::write(const std::string& path, uint64_t ticket, const Table& t,
                          const std::function<void(const std::string&)>& log) {
  FileState* st;
  {
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    st = &r.of(path);
  }
  std::lock_guard wl(st->write_mu);
  // Tickets 1 and 2 are drawn; if ticket 2 is written first, the ticket-1 writer returns here, so
  // the older table never replaces the newer one.
  if (ticket <= st->written) return true;  // a newer snapshot is already on disk
  try {
    CsvWriteOptions o;
    o.null_value = "";
    t.write_csv(path, o);
    // Updated only after a successful write, so a failed write leaves written as it was.
    st->written = ticket;
    return true;
  } catch (const std::exception& e) {
    if (log) {
      try {
        log(snapshot_failure_line(path, e.what()));
      } catch (...) {
        // The log itself failing must not end the caller either.
      }
    }
    // Failure is reported through the return value; the exception does not reach the caller.
    return false;
  }
}

bool SnapshotFiles::write_now(const std::string& path, const Table& t,
                              const std::function<void(const std::string&)>& log) {
  // The ticket is drawn at call time, so this write counts as newer than any ticket drawn before
  // it.
  return write(path, ticket(path), t, log);
}

std::string snapshot_failure_line(const std::string& path, const std::string& why) {
  // Timestamp, path and reason between fixed labels, ending in a newline, ready for the log
  // callback.
  return fg::now_str() + " -保存文件失败:" + path + ",错误原因:" + why + "\n";
}

}  // namespace fg::books
