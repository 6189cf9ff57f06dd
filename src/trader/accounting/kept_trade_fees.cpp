// The kept replay state of the fees of booked trades, followed by delta.
#include "trader/accounting/kept_trade_fees.hpp"

#include <algorithm>
#include <tuple>

#include "trader/accounting/trade_fee_rules.hpp"
#include "trader/common/books.hpp"
#include "trader/common/working_totals.hpp"

namespace fg::books {

namespace {

const Value kInstrumentID = Value::key("InstrumentID"), kTradeID = Value::key("TradeID"),
            kExchangeID = Value::key("ExchangeID"), kDirection = Value::key("Direction"),
            kOffsetFlag = Value::key("OffsetFlag"), kVolume = Value::key("Volume"), kPrice = Value::key("Price");

template <class E>
auto replay_place(const E& e) {
  return std::tie(e.datetime, e.trade_id, e.position);
}

}  // namespace

void KeptTradeFees::place(Side& side, const Entry& e) {
  if (side.entries.empty() || replay_place(side.entries.back()) < replay_place(e)) {
    // After every kept trade: the usual fill, in O(1).
    Entry& last = side.entries.emplace_back(e);
    last.opened = side.opened;
    last.closed = side.closed;
    (e.open ? side.opened : side.closed) += e.volume;
    return;
  }
  // Before some: placed, and the running volumes of the later trades summed again in replay
  // order from the one before it, as the replay sums them.
  const auto at = std::upper_bound(side.entries.begin(), side.entries.end(), e,
                                   [](const Entry& a, const Entry& b) { return replay_place(a) < replay_place(b); });
  const std::size_t from = static_cast<std::size_t>(at - side.entries.begin());
  side.entries.insert(at, e);
  double opened = 0, closed = 0;
  if (from > 0) {
    const Entry& before = side.entries[from - 1];
    opened = before.opened;
    closed = before.closed;
    (before.open ? opened : closed) += before.volume;
  }
  for (std::size_t k = from; k < side.entries.size(); ++k) {
    Entry& x = side.entries[k];
    x.opened = opened;
    x.closed = closed;
    (x.open ? opened : closed) += x.volume;
  }
  side.opened = opened;
  side.closed = closed;
}

void KeptTradeFees::take_in(Instrument& s, const Value& record, std::size_t position, const std::string& instrument) {
  if (!record.is_map()) {
    s.irregular = true;
    return;
  }
  const Record& t = record.as_map();
  const Value* id = t.find(kInstrumentID);
  if (!id) {
    s.irregular = true;
    return;
  }
  if (!is_text(*id, instrument)) return;  // the walk passes over it too
  const Value* tid = t.find(kTradeID);
  const Value* exchange = t.find(kExchangeID);
  if (!tid || !tid->is_str() || !exchange) {
    s.irregular = true;
    return;
  }
  Carrier& c = s.carriers[tid->as_str()];
  ++c.count;
  c.position = position;
  c.side = -1;
  if (is_shfe_or_ine(*exchange)) return;  // its fee is its flag's: no side replay
  const Value* dir = t.find(kDirection);
  const Value* flag = t.find(kOffsetFlag);
  if (!dir || !flag || !flag->is_str() || !(is_text(*dir, "0") || is_text(*dir, "1"))) {
    s.irregular = true;
    return;
  }
  Entry e{};
  e.position = position;
  e.open = is_text(*flag, "0");
  try {
    const auto key = replay_key(t);
    e.datetime = key[0];
    e.trade_id = key[1];
    e.volume = t.at(kVolume).as_float();
    // The replay prices every close before the one it is asked for.
    if (!e.open) (void)t.at(kPrice).as_float();
  } catch (const std::exception&) {
    s.irregular = true;
    return;
  }
  // The side of (Direction, OffsetFlag): buy opens with sell closes, sell opens with buy closes.
  const int side = is_text(*dir, "0") == e.open ? 0 : 1;
  place(s.sides[side], e);
  if (!e.open) {
    c.side = side;
    c.datetime = e.datetime;
    c.trade_id = e.trade_id;
  }
}

std::optional<KeptTradeFees::Found> KeptTradeFees::find(const Record& book, TradeIndex& index,
                                                        const std::string& instrument, const std::string& trade_id) {
  const TradeIndex& x = in_step(book, index);
  if (&book != book_ || x.rewrites != rewrites_) {
    instruments_.clear();
    book_ = &book;
    rewrites_ = x.rewrites;
  }
  const Positions& list = positions_of(x.by_instrument, instrument);
  Instrument& s = instruments_[instrument];
  if (s.taken > list.size() || (s.taken > 0 && list[s.taken - 1] != s.last)) s = Instrument{};
  const auto& entries = book.entries();
  for (; s.taken < list.size(); ++s.taken) {
    s.last = list[s.taken];
    if (!s.irregular) take_in(s, entries[s.last].second, s.last, instrument);
  }
  if (s.irregular) return std::nullopt;
  Found f;
  const auto it = s.carriers.find(trade_id);
  if (it == s.carriers.end()) return f;
  const Carrier& c = it->second;
  f.carriers = c.count;
  f.position = c.position;
  if (c.count != 1 || c.side < 0) return f;
  const Side& side = s.sides[c.side];
  Entry probe{};
  probe.datetime = c.datetime;
  probe.trade_id = c.trade_id;
  probe.position = c.position;
  const auto at = std::lower_bound(side.entries.begin(), side.entries.end(), probe,
                                   [](const Entry& a, const Entry& b) { return replay_place(a) < replay_place(b); });
  if (at == side.entries.end() || at->position != c.position) return std::nullopt;
  f.side = c.side;
  f.opened = at->opened;
  f.closed_before = at->closed;
  return f;
}

}  // namespace fg::books
