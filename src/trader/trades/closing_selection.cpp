// The close-date rule, the candidate lists of a closing fill and their oldest-first order.
#include "trader/trades/closing_selection.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "trader/accounting/account_rules.hpp"
#include "trader/common/books.hpp"
#include "trader/common/instruments.hpp"
#include "trader/orders/order_rules.hpp"
#include "trader/positions/position_rules.hpp"

namespace fg::trades {

namespace {

const Value& field(const Record& r, const char* key) { return r.at(Value(key)); }
bool is_text(const Value& v, const char* s) { return v.is_str() && v.as_str() == s; }

// A whole number read from a field, kept as its digits so ids longer than 64 bits still order
// as numbers. nullopt when the text is no number.
struct WholeNumber {
  bool negative = false;
  std::string digits;  // no leading zeros; "" is zero
};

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

// -1, 0, 1 as a < b, a == b, a > b; a missing number comes first.
int compare(const std::optional<WholeNumber>& a, const std::optional<WholeNumber>& b) {
  if (!a || !b) return a ? 1 : (b ? -1 : 0);
  if (a->negative != b->negative) return a->negative ? -1 : 1;
  int mag = a->digits.size() != b->digits.size() ? (a->digits.size() < b->digits.size() ? -1 : 1)
                                                 : a->digits.compare(b->digits) < 0 ? -1
                                                 : a->digits.compare(b->digits) > 0 ? 1
                                                                                    : 0;
  return a->negative ? -mag : mag;
}

bool side_matches(const Record& rec, const Record& trade, Side side) {
  const bool same = field(rec, "Direction") == field(trade, "Direction");
  return side == Side::Same ? same : !same;
}

void order_by(List& items, bool with_comb_id) {
  struct Keyed {
    std::optional<WholeNumber> date, trade_id, comb_id;
    Value* item;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(items.size());
  for (Value& v : items) {
    const Record& r = v.as_map();
    keyed.push_back({whole_number(field(r, "OpenDate"), false), whole_number(field(r, "TradeID"), true),
                     with_comb_id ? whole_number(field(r, "ComTradeID"), true) : std::nullopt, &v});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (int c = compare(a.date, b.date)) return c < 0;
    if (int c = compare(a.trade_id, b.trade_id)) return c < 0;
    return compare(a.comb_id, b.comb_id) < 0;
  });
  List out;
  out.reserve(items.size());
  for (Keyed& k : keyed) out.push_back(std::move(*k.item));
  items = std::move(out);
}

}  // namespace

bool may_close(const Record& trade, const Value& open_date, const std::string& trading_day) {
  const Value& exchange = field(trade, "ExchangeID");
  const Value& offset = field(trade, "OffsetFlag");
  if (is_text(offset, "5") || is_text(offset, "6")) return true;
  if (!is_text(exchange, "SHFE") && !is_text(exchange, "INE")) return true;
  const bool today = books::plain(open_date) == trading_day;
  if (is_text(offset, "3")) return today;
  if (is_text(offset, "1") || is_text(offset, "4")) return !today;
  return false;
}

List select_lots(const Record& details, const Record& trade, std::string_view instrument_id, Side side,
                 bool single_only, const std::string& trading_day) {
  List out;
  for (const auto& [key, v] : details) {
    const Record& d = v.as_map();
    const Value& id = field(d, "InstrumentID");
    if (!id.is_str() || id.as_str() != instrument_id) continue;
    if (!side_matches(d, trade, side)) continue;
    if (field(d, "Volume").as_float() + field(d, "TimeFirstVolume").as_float() == 0.0) continue;
    if (single_only) {
      const Value& type = field(d, "TradeType");
      if (is_text(type, "4") || is_text(type, "#")) continue;
    }
    if (!may_close(trade, field(d, "OpenDate"), trading_day)) continue;
    out.push_back(v);
  }
  return out;
}

List select_rows(const Record& combos, const Record& trade, std::string_view instrument_id, Side side,
                 std::string_view comb_instrument_id, const std::string& trading_day) {
  List out;
  for (const auto& [key, v] : combos) {
    const Record& r = v.as_map();
    const Value& id = field(r, "InstrumentID");
    if (!id.is_str() || id.as_str() != instrument_id) continue;
    if (!side_matches(r, trade, side)) continue;
    if (field(r, "TotalAmt").as_float() == 0.0) continue;
    if (!comb_instrument_id.empty()) {
      const Value& comb = field(r, "CombInstrumentID");
      if (!comb.is_str() || comb.as_str() != comb_instrument_id) continue;
    }
    if (!may_close(trade, field(r, "OpenDate"), trading_day)) continue;
    out.push_back(v);
  }
  return out;
}

void order_lots(List& lots) { order_by(lots, false); }
void order_rows(List& rows) { order_by(rows, true); }

}  // namespace fg::trades
