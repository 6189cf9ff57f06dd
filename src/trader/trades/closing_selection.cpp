// The close-date rule, the candidate lists of a closing fill and their oldest-first order.
#include "trader/trades/closing_selection.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "core/literal_key.hpp"
#include "trader/accounting/account_rules.hpp"
#include "trader/common/books.hpp"
#include "trader/common/instruments.hpp"
#include "trader/orders/order_rules.hpp"
#include "trader/positions/lot_facts.hpp"
#include "trader/positions/position_rules.hpp"

namespace fg::trades {

namespace {

// A key the record lacks fails through at, so every test below needs each field it reads to be
// present.
const Value& field(const Record& r, const Value& key) { return r.at(key); }
// Only a text value equal to `s` matches: a number that looks the same never does.
bool is_text(const Value& v, const char* s) { return v.is_str() && v.as_str() == s; }

using books::compare;
using books::whole_number;
using books::WholeNumber;

// Directions are compared as values. With Opposite, a selling fill of Direction "1" keeps
// candidates whose Direction is not "1"; with Same, only those with "1".
bool side_matches(const Record& rec, const Record& trade, Side side) {
  const bool same = field(rec, literal_key<"Direction">()) == field(trade, literal_key<"Direction">());
  return side == Side::Same ? same : !same;
}

// With fewer than two items nothing moves, but the keys are still read, so a record lacking one
// fails as it would in a longer list.
void order_by(List& items, bool with_comb_id) {
  if (items.size() < 2) {
    // In order already (a stable sort moves nothing); a record short of a key still fails here.
    for (const Value& v : items) {
      const Record& r = v.as_map();
      field(r, literal_key<"OpenDate">());
      field(r, literal_key<"TradeID">());
      if (with_comb_id) field(r, literal_key<"ComTradeID">());
    }
    return;
  }
  // Each entry holds the parsed keys and a pointer into `items`. The pointers stay valid because
  // `items` is not resized until `out` replaces it.
  struct Keyed {
    std::optional<WholeNumber> date, trade_id, comb_id;
    Value* item;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(items.size());
  for (Value& v : items) {
    const Record& r = v.as_map();
    // The date is read as it stands and the ids with their blanks removed (the true flag). The
    // third key is left empty for lots.
    keyed.push_back({whole_number(field(r, literal_key<"OpenDate">()), false), whole_number(field(r, literal_key<"TradeID">()), true),
                     with_comb_id ? whole_number(field(r, literal_key<"ComTradeID">()), true) : std::nullopt, &v});
  }
  // Trade ids " 12" and "9" read as 12 and 9, so "9" comes first, unlike a text order. Stable:
  // records with equal keys keep their book order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (int c = compare(a.date, b.date)) return c < 0;
    if (int c = compare(a.trade_id, b.trade_id)) return c < 0;
    return compare(a.comb_id, b.comb_id) < 0;
  });
  List out;
  out.reserve(items.size());
  // Each value is moved out through its pointer; the moved-from originals are dropped with the old
  // list.
  for (Keyed& k : keyed) out.push_back(std::move(*k.item));
  items = std::move(out);
}

}  // namespace

bool may_close(const Record& trade, const Value& open_date, const std::string& trading_day) {
  // The OpenDate value is turned to text by books::plain before the text rule runs.
  return may_close_text(trade, books::plain(open_date), trading_day);
}

bool may_close_text(const Record& trade, const std::string& open_date, const std::string& trading_day) {
  const Value& exchange = field(trade, literal_key<"ExchangeID">());
  const Value& offset = field(trade, literal_key<"OffsetFlag">());
  // "5" and "6" are tested before the exchange, so they take any date on every exchange.
  if (is_text(offset, "5") || is_text(offset, "6")) return true;
  if (!is_text(exchange, "SHFE") && !is_text(exchange, "INE")) return true;
  // A plain text comparison: an open date written differently from `trading_day` counts as an
  // older day.
  const bool today = open_date == trading_day;
  if (is_text(offset, "3")) return today;
  if (is_text(offset, "1") || is_text(offset, "4")) return !today;
  // Every other offset, "2" included, takes nothing on SHFE and INE.
  return false;
}

List select_lots(const Record& details, const Record& trade, std::string_view instrument_id, Side side,
                 bool single_only, const std::string& trading_day) {
  List out;
  for (const auto& [key, v] : details) {
    const Record& d = v.as_map();
    const Value& id = field(d, literal_key<"InstrumentID">());
    if (!id.is_str() || id.as_str() != instrument_id) continue;
    if (!side_matches(d, trade, side)) continue;
    // A lot whose Volume and TimeFirstVolume sum to 0 (e.g. 0 + 0) has nothing left to close.
    if (field(d, literal_key<"Volume">()).as_float() + field(d, literal_key<"TimeFirstVolume">()).as_float() == 0.0) continue;
    if (single_only) {
      const Value& type = field(d, literal_key<"TradeType">());
      // TradeType "4" and "#" mark combination lots, which a single-only close must leave alone.
      if (is_text(type, "4") || is_text(type, "#")) continue;
    }
    if (!may_close(trade, field(d, literal_key<"OpenDate">()), trading_day)) continue;
    // A copy of the book's value, so later writes to the book do not change the list.
    out.push_back(v);
  }
  return out;
}

List select_rows(const Record& combos, const Record& trade, std::string_view instrument_id, Side side,
                 std::string_view comb_instrument_id, const std::string& trading_day,
                 const books::RowIndex* index) {
  List out;
  auto take = [&](const Value& v) {
    const Record& r = v.as_map();
    const Value& id = field(r, literal_key<"InstrumentID">());
    if (!id.is_str() || id.as_str() != instrument_id) return;
    if (!side_matches(r, trade, side)) return;
    if (field(r, literal_key<"TotalAmt">()).as_float() == 0.0) return;
    // An empty combination id leaves rows of every combination instrument in.
    if (!comb_instrument_id.empty()) {
      const Value& comb = field(r, literal_key<"CombInstrumentID">());
      if (!comb.is_str() || comb.as_str() != comb_instrument_id) return;
    }
    if (!may_close(trade, field(r, literal_key<"OpenDate">()), trading_day)) return;
    out.push_back(v);
  };
  if (index) {
    // The rows of the instrument, in book order: every other row fails the first test.
    const auto& entries = combos.entries();
    // The positions index `combos` directly, so the index must have been built over this very
    // book.
    for (std::size_t pos : index->rows_of(std::string(instrument_id))) take(entries[pos].second);
    return out;
  }
  // Without an index, every row is walked and tested.
  for (const auto& [key, v] : combos) take(v);
  return out;
}

// Lots sort on two keys, rows on three (ComTradeID last).
void order_lots(List& lots) { order_by(lots, false); }
void order_rows(List& rows) { order_by(rows, true); }

}  // namespace fg::trades
