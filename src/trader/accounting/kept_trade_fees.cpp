// The kept replay state of the fees of booked trades, followed by delta.
#include "trader/accounting/kept_trade_fees.hpp"

#include <algorithm>
#include <cstddef>
#include <tuple>

#include "core/literal_key.hpp"
#include "trader/accounting/trade_fee_rules.hpp"
#include "trader/common/books.hpp"
#include "trader/common/working_totals.hpp"

namespace fg::books {

namespace {

template <class E>
auto replay_place(const E& e) {
  return std::tie(e.datetime, e.trade_id, e.position);
}

}  // namespace

void KeptTradeFees::settle(Side& side, std::vector<Entry>& fresh) {
  if (fresh.empty()) return;
  const auto before = [](const Entry& a, const Entry& b) { return replay_place(a) < replay_place(b); };
  std::sort(fresh.begin(), fresh.end(), before);  // no two share a position: no ties
  std::size_t from = side.entries.size();
  if (side.entries.empty() || before(side.entries.back(), fresh.front())) {
    // After every kept trade: the usual fill, in O(1).
    side.entries.insert(side.entries.end(), fresh.begin(), fresh.end());
  } else {
    // Before some: merged in where they belong (only the later trades move), and the running
    // volumes of the later trades summed again.
    from = static_cast<std::size_t>(
        std::upper_bound(side.entries.begin(), side.entries.end(), fresh.front(), before) - side.entries.begin());
    const std::size_t kept = side.entries.size();
    side.entries.insert(side.entries.end(), fresh.begin(), fresh.end());
    std::inplace_merge(side.entries.begin() + static_cast<std::ptrdiff_t>(from),
                       side.entries.begin() + static_cast<std::ptrdiff_t>(kept), side.entries.end(), before);
  }
  fresh.clear();
  // The running volumes in replay order from the trade before `from`, each the sum the replay
  // makes at that trade.
  double opened = 0, closed = 0;
  if (from > 0) {
    const Entry& last = side.entries[from - 1];
    opened = last.opened;
    closed = last.closed;
    (last.open ? opened : closed) += last.volume;
  }
  for (std::size_t k = from; k < side.entries.size(); ++k) {
    Entry& x = side.entries[k];
    x.opened = opened;
    x.closed = closed;
    (x.open ? opened : closed) += x.volume;
  }
}

void KeptTradeFees::take_in(Instrument& s, const Value& record, std::size_t position, const std::string& instrument,
                            std::vector<Entry> (&fresh)[2]) {
  if (!record.is_map()) {
    s.irregular = true;
    return;
  }
  const Record& t = record.as_map();
  const Value* id = t.find(literal_key<"InstrumentID">());
  if (!id) {
    s.irregular = true;
    return;
  }
  if (!is_text(*id, instrument)) return;  // the walk passes over it too
  const Value* tid = t.find(literal_key<"TradeID">());
  const Value* exchange = t.find(literal_key<"ExchangeID">());
  if (!tid || !tid->is_str() || !exchange) {
    s.irregular = true;
    return;
  }
  Carrier& c = s.carriers[tid->as_str()];
  ++c.count;
  c.position = position;
  c.side = -1;
  if (is_shfe_or_ine(*exchange)) return;  // its fee is its flag's: no side replay
  const Value* dir = t.find(literal_key<"Direction">());
  const Value* flag = t.find(literal_key<"OffsetFlag">());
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
    e.volume = t.at(literal_key<"Volume">()).as_float();
    // The replay prices every close before the one it is asked for.
    if (!e.open) (void)t.at(literal_key<"Price">()).as_float();
  } catch (const std::exception&) {
    s.irregular = true;
    return;
  }
  // The side of (Direction, OffsetFlag): buy opens with sell closes, sell opens with buy closes.
  const int side = is_text(*dir, "0") == e.open ? 0 : 1;
  fresh[side].push_back(e);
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
  // Taken in all together: an instrument read whole after a rewrite is sorted once, not placed
  // trade by trade.
  std::vector<Entry>(&fresh)[2] = fresh_;
  fresh[0].clear();
  fresh[1].clear();
  for (; s.taken < list.size(); ++s.taken) {
    s.last = list[s.taken];
    if (!s.irregular) take_in(s, entries[s.last].second, s.last, instrument, fresh);
  }
  if (s.irregular) return std::nullopt;
  settle(s.sides[0], fresh[0]);
  settle(s.sides[1], fresh[1]);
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
