// The check that a login's lots show the fills of the trades the trader has booked.
#include "trader/positions/lots_and_trades.hpp"

#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "trader/common/books.hpp"

namespace fg::books {

namespace {

// The field as a whole number; nullopt when absent or not a number.
std::optional<long long> count_of(const Record& r, const Value& key) {
  const Value* v = r.find(key);
  if (!v) return std::nullopt;
  if (v->is_int()) return v->as_int();
  if (v->is_float()) return static_cast<long long>(v->as_float());
  return std::nullopt;
}

// The field's text without blanks or NULs around it (padded ids read as their plain form).
std::string text_of(const Record& r, const Value& key) {
  const Value* v = r.find(key);
  if (!v) return std::string();
  std::string s = plain(*v);
  const auto keep = [](char c) { return c != ' ' && c != '\0'; };
  std::size_t b = 0, e = s.size();
  while (b < e && !keep(s[b])) ++b;
  while (e > b && !keep(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool plain_type(const std::string& type) { return type.empty() || type == "0" || type == "#"; }

}  // namespace

std::vector<std::string> lots_apart_from_trades(const Record& details, const Record& trades,
                                                std::string_view trading_day) {
  static const Value kInstrumentID("InstrumentID"), kDirection("Direction"), kTradeID("TradeID"),
      kTradeType("TradeType"), kOffsetFlag("OffsetFlag"), kTradingDay("TradingDay"), kOpenDate("OpenDate"),
      kVolume("Volume"), kCloseVolume("CloseVolume");
  using Key = std::tuple<std::string, std::string, std::string>;  // InstrumentID, Direction, TradeID
  std::map<Key, long long> opened;                                // by the booked opening trades
  for (const auto& [key, v] : trades) {
    if (!v.is_map()) continue;
    const Record& t = v.as_map();
    const std::optional<long long> volume = count_of(t, kVolume);
    if (!volume || text_of(t, kTradingDay) != trading_day || text_of(t, kOffsetFlag) != "0" ||
        !plain_type(text_of(t, kTradeType)))
      continue;
    opened[{text_of(t, kInstrumentID), text_of(t, kDirection), text_of(t, kTradeID)}] += *volume;
  }
  std::map<Key, long long> held;  // by the lots of those trades
  for (const auto& [key, v] : details) {
    if (!v.is_map()) continue;
    const Record& lot = v.as_map();
    if (text_of(lot, kOpenDate) != trading_day || !plain_type(text_of(lot, kTradeType))) continue;
    Key k{text_of(lot, kInstrumentID), text_of(lot, kDirection), text_of(lot, kTradeID)};
    if (!opened.count(k)) continue;
    const std::optional<long long> volume = count_of(lot, kVolume);
    if (!volume) continue;
    held[k] += *volume + count_of(lot, kCloseVolume).value_or(0);
  }
  std::set<std::string> apart;
  for (const auto& [k, n] : held)
    if (n != opened.at(k)) apart.insert(std::get<0>(k));
  return {apart.begin(), apart.end()};
}

}  // namespace fg::books
