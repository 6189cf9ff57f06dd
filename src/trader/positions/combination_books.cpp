// The check that a login's combination rows and leg lots tell the same moment.
#include "trader/positions/combination_books.hpp"

#include <set>
#include <string>
#include <utility>

#include "core/literal_key.hpp"
#include "trader/common/books.hpp"
#include "trader/positions/position_record.hpp"

namespace fg::books {

namespace {

// The field as a whole number; 0 when absent or not a number.
long long count_of(const Record& r, const Value& key) {
  const Value* v = r.find(key);
  if (!v) return 0;
  if (v->is_int()) return v->as_int();
  if (v->is_float()) return static_cast<long long>(v->as_float());
  return 0;
}

std::string text_of(const Record& r, const Value& key) {
  const Value* v = r.find(key);
  return v ? plain(*v) : std::string();
}

}  // namespace

bool rows_meet_lots(const Record& details, const Record& rows, const Record& trades, std::string_view trading_day) {
  static const Value kTotalAmt("TotalAmt"), kVolume("Volume"), kTradeType("TradeType"), kOpenDate("OpenDate"),
      kInstrumentID("InstrumentID"), kTradeID("TradeID");
  std::set<std::string> held;  // leg lot keys of the rows holding lots
  for (const auto& [key, v] : rows) {
    if (!v.is_map() || count_of(v.as_map(), kTotalAmt) <= 0) continue;
    std::string lot;
    try {
      lot = leg_lot_key(v.as_map());
    } catch (const std::exception&) {
      continue;
    }
    const Value* found = details.find(Value(lot));
    if (!found || !found->is_map() || count_of(found->as_map(), kVolume) <= 0) return false;
    held.insert(std::move(lot));
  }
  std::set<std::pair<std::string, std::string>> filled;  // (InstrumentID, TradeID) of booked trades
  for (const auto& [key, v] : trades)
    if (v.is_map()) filled.emplace(text_of(v.as_map(), kInstrumentID), text_of(v.as_map(), kTradeID));
  for (const auto& [key, v] : details) {
    if (!v.is_map()) continue;
    const Record& lot = v.as_map();
    if (text_of(lot, kTradeType) != "4" || text_of(lot, kOpenDate) != trading_day || count_of(lot, kVolume) <= 0)
      continue;
    if (filled.count({text_of(lot, kInstrumentID), text_of(lot, kTradeID)})) continue;
    if (!held.count(plain(key))) return false;
  }
  return true;
}

}  // namespace fg::books
