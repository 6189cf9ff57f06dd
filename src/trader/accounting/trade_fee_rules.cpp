// Replay order of records and the fees of booked trades.
#include "trader/accounting/trade_fee_rules.hpp"

#include "core/literal_key.hpp"
#include "trader/accounting/frozen_rules.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <numeric>
#include <stdexcept>

#include "core/textforms.hpp"

namespace fg::books {

namespace {

// Python's int() of a text with every blank removed (an optional sign, then digits), or of an
// int value itself.
std::int64_t int_without_blanks(const Value& v, const char* what) {
  // Ints pass unchanged. Texts lose only spaces, not tabs, so " 12 34" gives 1234; an empty or
  // sign-only text throws.
  if (v.is_int()) return v.as_int();
  if (!v.is_str()) throw std::invalid_argument(std::string(what) + " is not a text: " + repr(v));
  std::string t;
  for (char c : v.as_str())
    if (c != ' ') t.push_back(c);
  std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  if (i == t.size()) throw std::invalid_argument("invalid literal for int() with base 10: " + repr(v));
  for (std::size_t k = i; k < t.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(t[k])))
      throw std::invalid_argument("invalid literal for int() with base 10: " + repr(v));
  // Overflow becomes invalid_argument, so callers meet one exception type for any bad id.
  try {
    return std::stoll(t);
  } catch (const std::out_of_range&) {
    throw std::invalid_argument("int too large: " + repr(v));
  }
}

// No checking happens here; callers pass ranges already known to hold digits.
int digits(const std::string& s, std::size_t b, std::size_t n) {
  int x = 0;
  for (std::size_t k = b; k < b + n; ++k) x = x * 10 + (s[k] - '0');
  return x;
}

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// "%Y%m%d" and "%H:%M:%S" as one ordered number; the date is its eight digits, each time field
// one or two digits in its range.
std::int64_t trade_datetime(const Record& r) {
  // An empty TradeTime counts as midnight. The result packs each field into fixed decimal places,
  // so comparing the numbers orders by date, then time; a time of "9:5:7" contributes 90507.
  const std::string date = plain(r.at(literal_key<"TradeDate">()));
  std::string time = plain(r.at(literal_key<"TradeTime">()));
  if (time.empty()) time = "00:00:00";
  const std::string shown = date + " " + time;
  auto bad = [&] { return std::invalid_argument("time data " + repr_str(shown) + " does not match format '%Y%m%d %H:%M:%S'"); };
  if (date.size() != 8 || !all_digits(date)) throw bad();
  const int y = digits(date, 0, 4), mo = digits(date, 4, 2), d = digits(date, 6, 2);
  static constexpr std::array<int, 12> days = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The table allows February 29, and the leap test then rejects it in years not divisible by 4,
  // or in centuries not divisible by 400.
  if (mo < 1 || mo > 12 || d < 1 || d > days[mo - 1] || (mo == 2 && d == 29 && !leap)) throw bad();
  std::array<int, 3> hms{};
  std::size_t b = 0;
  // The first two fields end at a colon and the third takes the rest, so "10:00:00:00" fails on
  // its third part "00:00".
  for (int k = 0; k < 3; ++k) {
    const std::size_t e = k < 2 ? time.find(':', b) : time.size();
    if (e == std::string::npos) throw bad();
    const std::string part = time.substr(b, e - b);
    if (part.empty() || part.size() > 2 || !all_digits(part)) throw bad();
    hms[k] = std::stoi(part);
    b = e + 1;
  }
  // Seconds up to 61 pass, the same range strptime's %S accepts.
  if (hms[0] > 23 || hms[1] > 59 || hms[2] > 61) throw bad();
  return ((static_cast<std::int64_t>(y) * 100 + mo) * 100 + d) * 1000000 + hms[0] * 10000 + hms[1] * 100 + hms[2];
}

}  // namespace

// A bad TradeDate, TradeTime or TradeID throws; KeptTradeFees catches this as a std::exception and
// marks the instrument irregular.
std::array<std::int64_t, 2> replay_key(const Record& trade) {
  return {trade_datetime(trade), int_without_blanks(trade.at(literal_key<"TradeID">()), "TradeID")};
}

// `today` is what the side opened minus what it closed before. For example, with opened 5,
// closed_before 2 and volume 4, today is 3: 3 lots pay close-today rates and 1 lot pays close
// rates. A closed_before of 5 or more would price all 4 lots at close rates.
double side_close_fee(double volume, const Record& item, double opened, double closed_before, double multiple,
                      const Record& m) {
  const double today = opened - closed_before;
  if (closed_before >= opened) return trade_fee(volume, item, multiple, m, "CloseRatioByMoney", "CloseRatioByVolume");
  if (volume <= today)
    return trade_fee(volume, item, multiple, m, "CloseTodayRatioByMoney", "CloseTodayRatioByVolume");
  return trade_fee(today, item, multiple, m, "CloseTodayRatioByMoney", "CloseTodayRatioByVolume") +
         trade_fee(volume - today, item, multiple, m, "CloseRatioByMoney", "CloseRatioByVolume");
}

// Mode "trade" keys on the trade date-time and "pos" on OpenDate; any other mode keys on OpenDate
// and adds ComTradeID as a third key. The stable sort keeps input order among equal keys.
std::vector<std::size_t> datetime_tradeid_order(const std::vector<const Record*>& records, std::string_view mode) {
  const int width = mode == "trade" || mode == "pos" ? 2 : 3;
  std::vector<std::array<std::int64_t, 3>> keys(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& r = *records[i];
    keys[i][0] = mode == "trade" ? trade_datetime(r) : int_without_blanks(r.at(literal_key<"OpenDate">()), "OpenDate");
    keys[i][1] = int_without_blanks(r.at(literal_key<"TradeID">()), "TradeID");
    keys[i][2] = width == 3 ? int_without_blanks(r.at(literal_key<"ComTradeID">()), "ComTradeID") : 0;
  }
  std::vector<std::size_t> order(records.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  return order;
}

const std::vector<std::string>& sort_scratch_keys() {
  static const std::vector<std::string> k = {"_combined_dt", "_TradeID", "_ComTradeID"};
  return k;
}

// The three scratch keys are erased from each returned record.
List sort_by_datetime_and_tradeid(const List& records, std::string_view mode) {
  std::vector<const Record*> recs;
  recs.reserve(records.size());
  for (const Value& v : records) recs.push_back(&v.as_map());
  const std::vector<std::size_t> order = datetime_tradeid_order(recs, mode);
  List out;
  out.reserve(records.size());
  for (std::size_t i : order) {
    Value v = records[i];
    for (const std::string& k : sort_scratch_keys()) v.as_map().erase(Value(k));
    out.push_back(std::move(v));
  }
  return out;
}

// The fee is lots × (Price × multiple × money rate + per-lot rate), with both rates read from m by
// name.
double trade_fee(double lots, const Record& t, double multiple, const Record& m, const char* money_key,
                 const char* volume_key) {
  return lots * (t.at(literal_key<"Price">()).as_float() * multiple * field(m, money_key).as_float() +
                 field(m, volume_key).as_float());
}

double open_fees(const std::vector<Record>& trades, double multiple, const Record& m) {
  double sum = 0;
  for (const Record& t : trades)
    if (is_text(t.at(literal_key<"OffsetFlag">()), "0"))
      sum += trade_fee(t.at(literal_key<"Volume">()).as_float(), t, multiple, m, "OpenRatioByMoney", "OpenRatioByVolume");
  return sum;
}

// Only SHFE and INE closes count: flag "3" pays close-today rates and any other close flag pays
// close rates.
double shfe_close_fees(const std::vector<Record>& trades, double multiple, const Record& m) {
  double sum = 0;
  for (const Record& t : trades) {
    const Value& flag = t.at(literal_key<"OffsetFlag">());
    if (is_text(flag, "0")) continue;
    if (!is_shfe_or_ine(t.at(literal_key<"ExchangeID">()))) continue;
    const bool today = is_text(flag, "3");
    sum += trade_fee(t.at(literal_key<"Volume">()).as_float(), t, multiple, m,
                     today ? "CloseTodayRatioByMoney" : "CloseRatioByMoney",
                     today ? "CloseTodayRatioByVolume" : "CloseRatioByVolume");
  }
  return sum;
}

// A trade is kept when its Direction and OffsetFlag both equal the asked ones, or both differ, so
// closes are grouped with opens of the opposite direction.
Value replay_side_fee(const std::vector<Record>& trades, const Value& Direction, const Value& OffsetFlag,
                      const Value& TradeID, double multiple, const Record& m) {
  std::vector<const Record*> side;
  for (const Record& t : trades) {
    const bool same_dir = t.at(literal_key<"Direction">()) == Direction;
    const bool same_flag = t.at(literal_key<"OffsetFlag">()) == OffsetFlag;
    if (same_dir == same_flag) side.push_back(&t);
  }
  // A truthy TradeID returns that trade's close fee alone; otherwise every close fee of the side
  // is summed.
  const bool wanted = TradeID.truthy();
  if (side.empty()) return Value(0);
  // No trades on the side, or a wanted TradeID absent from it, gives the integer 0.
  if (wanted && std::none_of(side.begin(), side.end(), [&](const Record* t) { return (*t).at(literal_key<"TradeID">()) == TradeID; }))
    return Value(0);
  const std::vector<std::size_t> order = datetime_tradeid_order(side, "trade");
  double comm = 0.0;
  double closed_before = 0, opened = 0;
  // Opens add to `opened`. Each close is priced with the volumes seen before it and then added to
  // closed_before, the same running sums that KeptTradeFees keeps per entry.
  for (std::size_t i : order) {
    const Record& item = *side[i];
    const double volume = item.at(literal_key<"Volume">()).as_float();
    if (is_text(item.at(literal_key<"OffsetFlag">()), "0")) {
      opened += volume;
      continue;
    }
    const double value = side_close_fee(volume, item, opened, closed_before, multiple, m);
    closed_before += volume;
    if (wanted && item.at(literal_key<"TradeID">()) == TradeID) return Value(value);
    comm += value;
  }
  return Value(comm);
}

}  // namespace fg::books
