// Reading a lot's hot figures as the record walks read them.
#include "trader/positions/lot_facts.hpp"

#include <algorithm>
#include <exception>

#include "core/literal_key.hpp"
#include "trader/common/books.hpp"
#include "trader/positions/position_record.hpp"

namespace fg::books {

std::optional<WholeNumber> whole_number(const Value& v, bool drop_blanks) {
  std::string s;
  if (v.is_int() || v.is_bool()) {
    s = std::to_string(v.as_int());
  } else if (v.is_str()) {
    s = v.as_str();
  } else {
    return std::nullopt;
  }
  if (drop_blanks) {
    s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  } else {
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t");
    s = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  }
  WholeNumber n;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) n.negative = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  for (size_t j = i; j < s.size(); ++j)
    if (s[j] < '0' || s[j] > '9') return std::nullopt;
  while (i < s.size() && s[i] == '0') ++i;
  n.digits = s.substr(i);
  if (n.digits.empty()) n.negative = false;
  return n;
}

int compare(const std::optional<WholeNumber>& a, const std::optional<WholeNumber>& b) {
  if (!a || !b) return a ? 1 : (b ? -1 : 0);
  if (a->negative != b->negative) return a->negative ? -1 : 1;
  int mag = a->digits.size() != b->digits.size() ? (a->digits.size() < b->digits.size() ? -1 : 1)
                                                 : a->digits.compare(b->digits) < 0 ? -1
                                                 : a->digits.compare(b->digits) > 0 ? 1
                                                                                    : 0;
  return a->negative ? -mag : mag;
}

unsigned LotSeries::date_number(const std::string& open_date) const {
  for (size_t k = 0; k < dates.size(); ++k)
    if (dates[k] == open_date) return static_cast<unsigned>(k);
  return static_cast<unsigned>(dates.size());
}

bool taken_before(const LotSeries& s, size_t a, size_t b) {
  const LotKeys &x = s.keys[a], &y = s.keys[b];
  if (x.date_key != y.date_key)
    if (int c = compare(s.date_keys[x.date_key], s.date_keys[y.date_key])) return c < 0;
  if (int c = compare(x.trade_key, y.trade_key)) return c < 0;
  return a < b;  // places in a series follow book order
}

namespace {

void file_open(LotSeries& s, size_t n) {
  const LotFacts& f = s.facts[n];
  if (!f.regular || f.count_f == 0.0) return;
  const Value& direction = s.keys[n].direction;
  auto side = std::find_if(s.open_by_side.begin(), s.open_by_side.end(),
                           [&](const auto& e) { return e.first == direction; });
  if (side == s.open_by_side.end()) side = s.open_by_side.insert(s.open_by_side.end(), {direction, {}});
  std::vector<size_t>& order = side->second;
  order.insert(std::upper_bound(order.begin(), order.end(), n,
                                [&](size_t a, size_t b) { return taken_before(s, a, b); }),
               n);
}

void unfile_open(LotSeries& s, size_t n) {
  for (auto& [direction, order] : s.open_by_side) {
    auto it = std::find(order.begin(), order.end(), n);
    if (it != order.end()) {
      order.erase(it);
      return;
    }
  }
}

// Besides the facts and keys: the lot's OpenDate as text and as a whole number (for the series'
// tables).
void read_lot(const Record& lot, const std::string& id, LotFacts& f, LotKeys& k, std::string& open_date,
              std::optional<WholeNumber>& date_key) {
  f = LotFacts{};
  k = LotKeys{};
  try {
    f.id_matches = lot.at(literal_key<"InstrumentID">()) == Value(id);
    const Value& dir = lot.at(literal_key<"Direction">());
    f.buy = is_text(dir, "0");
    f.sign = signed_direction(dir);
    open_date = plain(lot.at(literal_key<"OpenDate">()));
    f.volume = lot_count(lot, literal_key<"Volume">());
    f.first_volume = lot_count(lot, literal_key<"TimeFirstVolume">());
    f.volume_f = lot.at(literal_key<"Volume">()).as_float();
    if (const Value* c = lot.find(literal_key<"CloseProfitByDate">())) {
      f.has_close_profit = true;
      f.close_profit = c->as_float();
    }
    f.open = lot.at(literal_key<"OpenPrice">()).as_float();
    f.last_settlement = lot.at(literal_key<"LastSettlementPrice">()).as_float();
    f.settlement = lot.at(literal_key<"SettlementPrice">()).as_float();
    f.margin = lot.at(literal_key<"Margin">()).as_float();
    f.exch_margin = lot.at(literal_key<"ExchMargin">()).as_float();
    const Value& by_date = lot.at(literal_key<"PositionProfitByDate">());
    const Value& by_trade = lot.at(literal_key<"PositionProfitByTrade">());
    f.by_date = by_date.as_float();
    f.by_trade = by_trade.as_float();
    f.float_profits = by_date.is_float() && by_trade.is_float();
    f.first_volume_f = lot.at(literal_key<"TimeFirstVolume">()).as_float();
    k.direction = dir;
    f.count_f = lot.at(literal_key<"Volume">()).as_float() + lot.at(literal_key<"TimeFirstVolume">()).as_float();
    const Value& type = lot.at(literal_key<"TradeType">());
    f.combination_type = is_text(type, "4") || is_text(type, "#");
    date_key = whole_number(lot.at(literal_key<"OpenDate">()), false);
    k.trade_key = whole_number(lot.at(literal_key<"TradeID">()), true);
    f.regular = true;
  } catch (const std::exception&) {
    f.regular = false;
  }
}

}  // namespace

namespace {

// Whether a lot whose keys were `was` and are now `now` keeps its place among the open lots of
// its side: the same Direction text and the same OpenDate and TradeID as whole numbers (the
// order reads nothing else of it, besides its place in the series).
// (The series keeps each OpenDate number once: equal numbers have one place in its table.)
bool same_place(const LotKeys& was, const LotKeys& now) {
  return was.direction.is_str() && now.direction.is_str() && was.direction.as_str() == now.direction.as_str() &&
         was.date_key == now.date_key && compare(was.trade_key, now.trade_key) == 0;
}

// The place of an OpenDate number in the series' table, added when new.
unsigned date_key_number(LotSeries& s, std::optional<WholeNumber>&& key) {
  for (size_t k = 0; k < s.date_keys.size(); ++k)
    if (s.date_keys[k].has_value() == key.has_value() && compare(s.date_keys[k], key) == 0)
      return static_cast<unsigned>(k);
  s.date_keys.push_back(std::move(key));
  return static_cast<unsigned>(s.date_keys.size() - 1);
}

}  // namespace

void put_lot(LotSeries& s, size_t n, const Record& lot, bool fresh) {
  // A lot put anywhere but at the end changes what the kept totals summed from its place on.
  if (n < s.facts.size()) s.kept_totals.stale_from = std::min(s.kept_totals.stale_from, n);
  if (n == s.facts.size()) {
    s.facts.emplace_back();
    s.plain.emplace_back();
    s.keys.emplace_back();
    fresh = true;
  }
  // A lot filed among the open lots before: its keys then, to leave it in place when a write
  // (a close) changed none of them.
  bool was_filed = false;
  LotKeys was;
  if (!fresh) {
    if (!s.facts[n].regular) --s.irregular;
    was_filed = s.facts[n].regular && s.facts[n].count_f != 0.0;
    if (was_filed) was = std::move(s.keys[n]);
  }
  std::string open_date;
  std::optional<WholeNumber> date_key;
  read_lot(lot, s.id, s.facts[n], s.keys[n], open_date, date_key);
  LotFacts& f = s.facts[n];
  PlainLot& p = s.plain[n];
  if (!f.regular) {
    p = PlainLot{};
    ++s.irregular;
    if (was_filed) unfile_open(s, n);
    return;
  }
  f.date = s.date_number(open_date);
  if (f.date == s.dates.size()) s.dates.push_back(std::move(open_date));
  s.keys[n].date_key = date_key_number(s, std::move(date_key));
  p = PlainLot{f.margin, f.exch_margin, f.open, f.last_settlement, f.volume, f.first_volume, f.date, f.buy,
               f.id_matches};
  if (was_filed) {
    if (f.count_f != 0.0 && same_place(was, s.keys[n])) return;  // filed where it stands
    unfile_open(s, n);
  }
  file_open(s, n);
}

}  // namespace fg::books
