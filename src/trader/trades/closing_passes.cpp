// The close of a fill: working copies over the books, passes A to D, and the dispatch by
// exchange and kind of close.
#include "trader/trades/closing_passes.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "core/literal_key.hpp"
#include "trader/accounting/account_rules.hpp"
#include "trader/common/books.hpp"
#include "trader/common/combination_id.hpp"
#include "trader/common/instruments.hpp"
#include "trader/orders/order_rules.hpp"
#include "trader/positions/position_rules.hpp"
#include "trader/trades/closing_selection.hpp"
#include "trader/positions/lot_facts.hpp"

namespace fg::trades {

namespace {

const Value& field(const Record& r, const Value& key) { return r.at(key); }
bool is_text(const Value& v, const char* s) { return v.is_str() && v.as_str() == s; }
double num(const Record& r, const Value& key) { return field(r, key).as_float(); }
void put(Record& r, const Value& key, Value v) { r.set(key, std::move(v)); }
void add_to(Record& r, const Value& key, double amount) { put(r, key, Value(num(r, key) + amount)); }
// Lowers a DCE or GFEX lot's first-open count with the Volume a pass takes from it (never below 0).
void take_first_count(Record& lot, int64_t closed) {
  const Value& count = lot.at(literal_key<"TimeFirstVolume">());
  const int64_t n = count.is_none() ? 0 : count.as_int();
  put(lot, literal_key<"TimeFirstVolume">(), Value(std::max<int64_t>(n - closed, 0)));
}

// Sets the margins of `live` to the share `left` of `total` of those in `from` (which may be
// `live` itself: each field is read before it is written).
void scale_margins(Record& live, const Record& from, double total, double left) {
  put(live, literal_key<"Margin">(), Value(num(from, literal_key<"Margin">()) / total * left));
  put(live, literal_key<"ExchMargin">(), Value(num(from, literal_key<"ExchMargin">()) / total * left));
}

// The same for the position profits.
void scale_position_profits(Record& live, const Record& from, double total, double left) {
  put(live, literal_key<"PositionProfitByDate">(), Value(num(from, literal_key<"PositionProfitByDate">()) / total * left));
  put(live, literal_key<"PositionProfitByTrade">(), Value(num(from, literal_key<"PositionProfitByTrade">()) / total * left));
}

bool takes_pass_a(const Value& exchange) {
  for (const char* e : {"SHFE", "INE", "DCE", "CFFEX", "GFEX"})
    if (is_text(exchange, e)) return true;
  return false;
}

// The key of the lot of a combination row's leg with the given trade type ("4" the leg held by
// the combination, "0" its released part), through the one lot-key rule.
std::string leg_lot_key(const Record& row, const char* trade_type) {
  static const Value kHeld("4"), kReleased("0");
  const Value& instrument_id = field(row, literal_key<"InstrumentID">());
  const Value& open_date = field(row, literal_key<"OpenDate">());
  const Value& direction = field(row, literal_key<"Direction">());
  const Value& trade_id = field(row, literal_key<"TradeID">());
  const std::string_view type(trade_type);
  return books::lot_key(instrument_id, open_date, direction, trade_id,
                        type == "4" ? kHeld : type == "0" ? kReleased : Value(trade_type));
}

const Value* const kProfitFields[] = {&literal_key<"PositionProfitByDate">(), &literal_key<"PositionProfitByTrade">(),
                                      &literal_key<"CloseProfitByDate">(), &literal_key<"CloseProfitByTrade">()};

// Realised profit of `closed` contracts of a lot closed at `price`: by date against the open
// price for a lot opened today, else against the last settlement; by trade against the open
// price. A direction other than long or short books nothing. Products formed left to right.
void book_close_profit(Record& live, const Record& old, int64_t closed, double price, double volume_multiple,
                       const std::string& trading_day) {
  const Value& dir = field(live, literal_key<"Direction">());
  const double open = num(old, literal_key<"OpenPrice">());
  const double base =
      books::plain(field(live, literal_key<"OpenDate">())) == trading_day ? open : num(old, literal_key<"LastSettlementPrice">());
  const double c = static_cast<double>(closed);
  if (is_text(dir, "0")) {
    add_to(live, literal_key<"CloseProfitByDate">(), c * (price - base) * volume_multiple);
    add_to(live, literal_key<"CloseProfitByTrade">(), c * (price - open) * volume_multiple);
  } else if (is_text(dir, "1")) {
    add_to(live, literal_key<"CloseProfitByDate">(), c * (base - price) * volume_multiple);
    add_to(live, literal_key<"CloseProfitByTrade">(), c * (open - price) * volume_multiple);
  }
}

}  // namespace

// ------------------------------------------------------------------ working state

CloseRun::CloseRun(Record& details, Record& combos, const Record& instruments, const CloseContext& ctx,
                   Value reset, const books::RowIndex* rows_index)
    : details_(details), combos_(combos), instruments_(instruments), ctx_(ctx), reset_(std::move(reset)),
      rows_index_(rows_index) {
  const Value& ex = field(ctx.trade, literal_key<"ExchangeID">());
  is_dce_ = is_text(ex, "DCE") || is_text(ex, "GFEX");
  is_czce_ = is_text(ex, "CZCE");
}

Record* CloseRun::lot(const std::string& key) {
  if (auto it = lots_.find(key); it != lots_.end()) return &it->second;
  const Value* v = std::as_const(details_).find(Value(key));
  if (!v) return nullptr;
  lot_order_.push_back(key);
  return &lots_.emplace(key, v->as_map()).first->second;
}

Record* CloseRun::row(const std::string& key) {
  if (auto it = rows_.find(key); it != rows_.end()) return &it->second;
  const Value* v = std::as_const(combos_).find(Value(key));
  if (!v) return nullptr;
  row_order_.push_back(key);
  return &rows_.emplace(key, v->as_map()).first->second;
}

const Record* CloseRun::peek_lot(const std::string& key) const {
  if (auto it = lots_.find(key); it != lots_.end()) return &it->second;
  const Value* v = details_.find(Value(key));
  return v ? &v->as_map() : nullptr;
}

const Record* CloseRun::peek_row(const std::string& key) const {
  if (auto it = rows_.find(key); it != rows_.end()) return &it->second;
  const Value* v = combos_.find(Value(key));
  return v ? &v->as_map() : nullptr;
}

Record& CloseRun::add_lot(const std::string& key, Record lot) {
  new_lots_.push_back(key);
  return lots_.emplace(key, std::move(lot)).first->second;
}

std::vector<std::string> CloseRun::rows_with_prefix(const std::string& prefix) const {
  std::vector<std::string> out;
  if (rows_index_) {
    // The index's keys in text order hold those with the prefix side by side; taken in book order.
    const auto& entries = std::as_const(combos_).entries();
    for (std::size_t pos : rows_index_->with_prefix(prefix)) {
      const std::string& key = entries[pos].first.as_str();
      const Record* r = peek_row(key);
      if (num(*r, literal_key<"TotalAmt">()) != 0.0) out.push_back(key);
    }
    return out;
  }
  for (const auto& [k, v] : combos_) {
    const std::string& key = k.as_str();
    if (key.compare(0, prefix.size(), prefix) != 0) continue;
    const Record* r = peek_row(key);
    if (num(*r, literal_key<"TotalAmt">()) != 0.0) out.push_back(key);
  }
  return out;
}

std::optional<std::string> CloseRun::row_partner(const Record& leg_lot) const {
  const std::string key = books::lot_key(leg_lot);
  // The fields read here are never written by a close: the book's records serve.
  const Record* own = nullptr;
  for (const auto& [k, v] : combos_) {
    const Record& r = v.as_map();
    if (leg_lot_key(r, "4") == key) {
      own = &r;
      break;
    }
  }
  if (!own) return std::nullopt;
  const Value& group = field(*own, literal_key<"ComTradeID">());
  const Value& date = field(*own, literal_key<"OpenDate">());
  const Value& leg = field(*own, literal_key<"LegID">());
  for (const auto& [k, v] : combos_) {
    const Record& r = v.as_map();
    if (field(r, literal_key<"ComTradeID">()) == group && field(r, literal_key<"OpenDate">()) == date &&
        field(r, literal_key<"LegID">()) != leg)
      return leg_lot_key(r, "4");
  }
  return std::nullopt;
}

void CloseRun::note_unrowed_leg(const std::string& key) {
  if (std::find(unrowed_taken_.begin(), unrowed_taken_.end(), key) == unrowed_taken_.end())
    unrowed_taken_.push_back(key);
}

void CloseRun::add_symbol(const std::string& id) {
  if (symbols_seen_.insert(id).second) outcome_.symbols.push_back(id);
}

void CloseRun::skip(const std::string& key, const std::string& why) {
  outcome_.log_lines.push_back(" -成交处理跳过:" + key + ",原因:" + why + ",成交:" + ctx_.trade_key);
}

namespace {

// book[key] = v, a new key kept as plain text: lot and row keys come without end over a day, and
// the process keeps every interned text for good (Record::set would intern the key).
void put_plain(Record& book, const std::string& key, Record v) {
  const Value k(key);
  if (Value* at = book.find(k))
    *at = Value(std::move(v));
  else
    book.append_plain(k, Value(std::move(v)));
}

}  // namespace

void CloseRun::commit() {
  for (const std::string& key : lot_order_) put_plain(details_, key, std::move(lots_.at(key)));
  for (const std::string& key : new_lots_) details_.append_plain(Value(key), Value(std::move(lots_.at(key))));
  for (const std::string& key : row_order_) put_plain(combos_, key, std::move(rows_.at(key)));
  outcome_.changed_lots = lot_order_;
  outcome_.changed_lots.insert(outcome_.changed_lots.end(), new_lots_.begin(), new_lots_.end());
  outcome_.changed_rows = row_order_;
  lots_.clear();
  rows_.clear();
}

// ------------------------------------------------------------------ candidates

// The candidate lots a pass walks front to back: a selected and ordered list, or an instrument's
// open lots of one side in the lot index, filtered as the selection filters, as far as the pass
// goes. Each candidate is a copy of the lot as the book holds it: the books are written only at
// the end of the close, so that is the lot as it was before the fill.
class Candidates {
 public:
  explicit Candidates(List list) : list_(std::move(list)) {}
  Candidates(const Record& details, const books::LotSeries& series, const std::vector<size_t>& order,
             const Record& trade, bool single_only, const std::string& trading_day)
      : details_(&details), series_(&series), order_(&order), trade_(&trade), single_only_(single_only),
        day_(&trading_day) {
    // A close-today on SHFE and INE takes only lots opened on the trading day: the older ones,
    // first in the order, are passed over at once (a date equal as text is equal as a number).
    const Value& offset = field(trade, literal_key<"OffsetFlag">());
    const Value& exchange = field(trade, literal_key<"ExchangeID">());
    if (is_text(offset, "3") && (is_text(exchange, "SHFE") || is_text(exchange, "INE"))) {
      const auto day = books::whole_number(Value(trading_day), false);
      at_ = static_cast<size_t>(std::partition_point(order.begin(), order.end(), [&](size_t n) {
                                  return books::compare(series.date_key(n), day) < 0;
                                }) - order.begin());
    }
  }

  const Value* next() {
    if (!series_) return at_ < list_.size() ? &list_[at_++] : nullptr;
    while (at_ < order_->size()) {
      const size_t n = (*order_)[at_++];
      const books::LotFacts& f = series_->facts[n];
      if (!f.id_matches) continue;
      if (single_only_ && f.combination_type) continue;
      if (!may_close_text(*trade_, series_->dates[f.date], *day_)) continue;
      current_ = details_->entries()[series_->positions[n]].second;
      return &current_;
    }
    return nullptr;
  }

 private:
  List list_;
  const Record* details_ = nullptr;
  const books::LotSeries* series_ = nullptr;
  const std::vector<size_t>* order_ = nullptr;
  const Record* trade_ = nullptr;
  bool single_only_ = false;
  const std::string* day_ = nullptr;
  size_t at_ = 0;
  Value current_;
};

namespace {

const std::vector<size_t> kNoLots;
const books::LotSeries kNoSeries;

// The candidates of `instrument_id` on `side` (see select_lots), from the lot index when it
// serves, else selected from the book and ordered.
Candidates candidates(const Record& details, const LotSeriesFn& series, const Record& trade,
                      const std::string& instrument_id, Side side, bool single_only, const std::string& day) {
  if (series) {
    const books::LotSeries* s = series(instrument_id);
    if (!s) return Candidates(details, kNoSeries, kNoLots, trade, single_only, day);
    if (s->irregular == 0) {
      // The open lots of the wanted side: one Direction value (the fill's own, or the other of
      // the two a book holds); lots of several other values would have to be merged, and are
      // selected from the book instead.
      const Value& dir = field(trade, literal_key<"Direction">());
      const std::vector<size_t>* order = nullptr;
      int groups = 0;
      for (const auto& [value, open] : s->open_by_side) {
        if (open.empty() || (value == dir) != (side == Side::Same)) continue;
        order = &open;
        ++groups;
      }
      if (groups == 0) return Candidates(details, *s, kNoLots, trade, single_only, day);
      if (groups == 1) return Candidates(details, *s, *order, trade, single_only, day);
    }
  }
  List list = select_lots(details, trade, instrument_id, side, single_only, day);
  order_lots(list);
  return Candidates(std::move(list));
}

}  // namespace

// ------------------------------------------------------------------ passes

// Whether the lot `d` (key `mark`) is an option's, once its live record and its instrument are
// known to exist; otherwise the lot is passed over with its log line and nothing is returned.
static std::optional<bool> closable_lot(CloseRun& run, const std::string& mark, const Record& d) {
  if (!run.peek_lot(mark)) {
    run.skip(mark, "持仓明细不存在");
    return std::nullopt;
  }
  const Value* instrument = run.instruments().find(field(d, literal_key<"InstrumentID">()));
  if (!instrument) {
    run.skip(mark, "合约信息不存在");
    return std::nullopt;
  }
  return books::is_option_type(field(instrument->as_map(), literal_key<"OptionsType">()));
}

static int64_t pass_a_over(CloseRun& run, Candidates& lots, const Value& count_field, int64_t counter) {
  const CloseContext& ctx = run.context();
  if (!takes_pass_a(field(ctx.trade, literal_key<"ExchangeID">()))) return counter;
  const double price = num(ctx.trade, literal_key<"Price">());
  while (const Value* v = lots.next()) {
    const Record& d = v->as_map();
    const Value& count = d.at(count_field);
    if (count.is_none() || count.as_float() == 0.0) continue;
    const int64_t n = count.as_int();
    const std::string mark = books::lot_key(d);
    const std::optional<bool> lot_option = closable_lot(run, mark, d);
    if (!lot_option) continue;
    const bool option = *lot_option;
    const int64_t closed = std::min(n, counter);
    const int64_t left = std::max<int64_t>(n - closed, 0);
    const double dn = static_cast<double>(n), dl = static_cast<double>(left);
    Record& live = *run.lot(mark);
    live.set(count_field, Value(left));
    // Scaled from the copy: divided by the count before this fill, then multiplied by what stays.
    if (!run.is_dce()) {
      scale_margins(live, d, dn, dl);
    }
    if (!option) {
      scale_position_profits(live, d, dn, dl);
      book_close_profit(live, d, closed, price, ctx.volume_multiple, ctx.trading_day);
    }
    counter -= closed;
    if (counter <= 0) break;
  }
  return counter;
}

static int64_t pass_b_over(CloseRun& run, Candidates& lots, int64_t counter) {
  const CloseContext& ctx = run.context();
  const double price = num(ctx.trade, literal_key<"Price">());
  while (const Value* v = lots.next()) {
    const Record& d = v->as_map();
    if (num(d, literal_key<"Volume">()) == 0.0) continue;
    const int64_t n = field(d, literal_key<"Volume">()).as_int();
    const std::string mark = books::lot_key(d);
    const std::optional<bool> lot_option = closable_lot(run, mark, d);
    if (!lot_option) continue;
    const bool option = *lot_option;
    const int64_t closed = counter < n ? counter : n;
    const int64_t left = std::max<int64_t>(n - closed, 0);
    const double dn = static_cast<double>(n), dl = static_cast<double>(left);
    Record& live = *run.lot(mark);
    put(live, literal_key<"Volume">(), Value(left));
    scale_margins(live, d, dn, dl);
    // On DCE and GFEX pass A has booked the profits on the first-open count already.
    if (!option && run.is_czce()) {
      scale_position_profits(live, d, dn, dl);
      book_close_profit(live, d, closed, price, ctx.volume_multiple, ctx.trading_day);
    }
    counter -= closed;
    if (counter <= 0) break;
  }
  return counter;
}

// Leg lots of combinations (TradeType "4") that no known row holds. The rows of a combination
// come only with the front's answer to the query its open fill sends, so a close filled before
// that answer is taken in (or after an answer the front made once the close had filled, which
// shows them emptied) finds the lots its open fill left but none of their rows, while the front
// closed those very lots, taking its rows as pass C takes a row's leg lot.
static void release_leg_lots(CloseRun& run, const std::string& leg_key, const std::string& released_key,
                             int64_t closed, const Record& rate, double vm);
static void release_partner(CloseRun& run, const Record& taken, int64_t closed, const LegPartnerFn& partner,
                            const MarginRateFn& rates);

// Takes up to `counter` from the leg lot `d` (TradeType "4"), no more than `cap` of it; returns
// what it took. With `partner` the other leg of the combination broken here is released as pass
// D releases a row's other leg: on a plain close (only this leg is closed) at once; on a
// combination close, whose fill may take the other leg's lot too, the lot is noted and the
// release settled once both legs are taken (release_left_over).
static int64_t take_unrowed_leg(CloseRun& run, const Record& d, int64_t cap, int64_t counter,
                                const LegPartnerFn& partner, const MarginRateFn& rates) {
  const CloseContext& ctx = run.context();
  const double price = num(ctx.trade, literal_key<"Price">());
  const std::string mark = books::lot_key(d);
  const std::optional<bool> lot_option = closable_lot(run, mark, d);
  if (!lot_option) return 0;
  // The lot as the earlier passes of this fill left it.
  const Record& now = *run.peek_lot(mark);
  const int64_t n = field(now, literal_key<"Volume">()).as_int();
  if (n <= 0) return 0;
  const int64_t closed = std::min({n, counter, cap});
  if (closed <= 0) return 0;
  Record& live = *run.lot(mark);
  put(live, literal_key<"Margin">(), run.reset());
  put(live, literal_key<"ExchMargin">(), run.reset());
  if (!*lot_option) {
    const double volume = static_cast<double>(n), dc = static_cast<double>(closed);
    for (const Value* f_key : {&literal_key<"PositionProfitByDate">(), &literal_key<"PositionProfitByTrade">()}) {
      const double p = num(live, *f_key);
      put(live, *f_key, Value(p - p / volume * dc));
    }
    book_close_profit(live, live, closed, price, ctx.volume_multiple, ctx.trading_day);
  }
  put(live, literal_key<"Volume">(), Value(n - closed));
  if (run.is_dce()) take_first_count(live, closed);
  run.outcome().unrowed_legs = true;
  if (partner && run.combination_close()) {
    run.note_unrowed_leg(mark);
  } else if (partner) {
    release_partner(run, d, closed, partner, rates);
  }
  return closed;
}

// Last: what the rows and the wholly unrowed lots could not take comes from whatever the leg
// lots still hold beyond their rows (an answer that showed the rows emptied or shrunk before
// this fill), oldest first.
static int64_t pass_unrowed_legs(CloseRun& run, Candidates& lots, int64_t counter, const LegPartnerFn& partner,
                                 const MarginRateFn& rates) {
  if (counter <= 0) return counter;
  while (const Value* v = lots.next()) {
    const Record& d = v->as_map();
    if (!is_text(field(d, literal_key<"TradeType">()), "4")) continue;
    counter -= take_unrowed_leg(run, d, counter, counter, partner, rates);
    if (counter <= 0) break;
  }
  return counter;
}

// A plain close past the single lots on DCE, GFEX and CZCE: the rows, and the leg lots beyond
// what their known rows hold, together oldest first (OpenDate, then TradeID), as the front takes
// its rows, which it holds for every one of those lots. Taking the known rows first would close
// a newer combination than the front's while an older one's rows are still on their way.
//
// `held_rows` are every known row of the side (what a leg lot holds beyond them is unrowed);
// `rows` those this run takes; `skip_order_rows` as pass C's.
static int64_t pass_rows_and_unrowed_legs(CloseRun& run, const List& rows, const List& held_rows, Candidates& legs,
                                          int64_t counter, const LegPartnerFn& partner, const MarginRateFn& rates,
                                          bool skip_order_rows = false) {
  if (counter <= 0) return counter;
  std::unordered_map<std::string, int64_t> rowed;
  for (const Value& v : held_rows)
    rowed[leg_lot_key(v.as_map(), "4")] += field(v.as_map(), literal_key<"TotalAmt">()).as_int();
  struct Unrowed {
    Value lot;
    int64_t free;
  };
  std::vector<Unrowed> unrowed;
  while (const Value* v = legs.next()) {
    const Record& d = v->as_map();
    if (!is_text(field(d, literal_key<"TradeType">()), "4")) continue;
    // A lot some known row holds: what it holds beyond goes last (pass_unrowed_legs).
    if (rowed.count(books::lot_key(d))) continue;
    const int64_t free = field(d, literal_key<"Volume">()).as_int();
    if (free > 0) unrowed.push_back({*v, free});
  }
  if (unrowed.empty()) return pass_c(run, rows, counter, skip_order_rows);
  auto key = [](const Value& v) {
    const Record& r = v.as_map();
    return std::make_pair(books::whole_number(field(r, literal_key<"OpenDate">()), false),
                          books::whole_number(field(r, literal_key<"TradeID">()), true));
  };
  auto older = [&](const Value& a, const Value& b) {
    const auto ka = key(a), kb = key(b);
    if (int c = books::compare(ka.first, kb.first)) return c < 0;
    return books::compare(ka.second, kb.second) < 0;
  };
  std::size_t i = 0, j = 0;
  while (counter > 0 && (i < rows.size() || j < unrowed.size())) {
    if (j >= unrowed.size() || (i < rows.size() && !older(unrowed[j].lot, rows[i]))) {
      counter = pass_c(run, List{rows[i]}, counter, skip_order_rows);
      ++i;
    } else {
      counter -= take_unrowed_leg(run, unrowed[j].lot.as_map(), unrowed[j].free, counter, partner, rates);
      ++j;
    }
  }
  return counter;
}

// The other leg's lot of the combination fill that opened `taken` releases `closed` lots (no
// more than it holds) into a lot of its own, as the front releases the other leg of a broken
// combination.
static void release_partner(CloseRun& run, const Record& taken, int64_t closed, const LegPartnerFn& partner,
                            const MarginRateFn& rates) {
  const std::optional<std::string> leg_key = partner(taken);
  if (!leg_key) {
    run.skip(books::lot_key(taken), "组合另一腿成交不明");
    return;
  }
  const Record* leg_now = run.peek_lot(*leg_key);
  if (!leg_now) {
    run.skip(*leg_key, "组合腿持仓明细不存在");
    return;
  }
  const int64_t n = std::min<int64_t>(field(*leg_now, literal_key<"Volume">()).as_int(), closed);
  if (n <= 0) return;
  const Value& instrument_id = field(*leg_now, literal_key<"InstrumentID">());
  const Value* instrument = run.instruments().find(instrument_id);
  if (!instrument) {
    run.skip(*leg_key, "合约信息不存在");
    return;
  }
  const std::string id = books::plain(instrument_id);
  Record rate;
  try {
    rate = rates(id);
  } catch (const std::exception&) {
    run.skip(*leg_key, "保证金率不存在");
    return;
  }
  const double vm = num(instrument->as_map(), literal_key<"VolumeMultiple">());
  const std::string released_key =
      books::lot_key(instrument_id, field(*leg_now, literal_key<"OpenDate">()), field(*leg_now, literal_key<"Direction">()),
                     field(*leg_now, literal_key<"TradeID">()), Value("0"));
  run.add_symbol(id);
  release_leg_lots(run, *leg_key, released_key, n, rate, vm);
}

// A combination close that took unrowed leg lots: each such lot's other leg holds, beyond what
// the lot still holds, lots whose partner is gone (the fill took more of this leg than of that
// one, the rest of it coming from single lots). Those leave the other leg's lot for a lot of
// their own, as the front releases what a taken row's other leg holds beyond what the row keeps,
// once every row of both legs is taken.
static void release_left_over(CloseRun& run, const LegPartnerFn& partner, const MarginRateFn& rates) {
  for (const std::string& key : run.unrowed_legs_taken()) {
    const Record* at = run.peek_lot(key);
    if (!at) continue;
    const Record own = *at;  // the release below writes the lots
    const std::optional<std::string> other_key = partner(own);
    if (!other_key) {
      run.skip(key, "组合另一腿成交不明");
      continue;
    }
    const Record* other = run.peek_lot(*other_key);
    if (!other) continue;
    const int64_t beyond =
        field(*other, literal_key<"Volume">()).as_int() - field(own, literal_key<"Volume">()).as_int();
    if (beyond > 0) release_partner(run, own, beyond, partner, rates);
  }
}

int64_t pass_a(CloseRun& run, const List& lots, const std::string& count_field, int64_t counter) {
  Candidates c(lots);
  return pass_a_over(run, c, Value::key(count_field), counter);
}

int64_t pass_b(CloseRun& run, const List& lots, int64_t counter) {
  Candidates c(lots);
  return pass_b_over(run, c, counter);
}

int64_t pass_c(CloseRun& run, const List& rows, int64_t counter, bool skip_order_rows) {
  if (counter <= 0) return counter;
  const CloseContext& ctx = run.context();
  const double price = num(ctx.trade, literal_key<"Price">());
  const Value& order_instrument = field(ctx.order, literal_key<"InstrumentID">());
  for (const Value& v : rows) {
    const Record& d = v.as_map();
    if (skip_order_rows && run.is_dce() && field(d, literal_key<"CombInstrumentID">()) == order_instrument) continue;
    const std::string row_key = books::combine_detail_key(d);
    const std::string leg_key = leg_lot_key(d, "4");
    const int64_t total = field(d, literal_key<"TotalAmt">()).as_int();
    if (total == 0) {
      run.skip(row_key, "组合持仓数量为0");
      continue;
    }
    if (!run.peek_row(row_key)) {
      run.skip(row_key, "组合持仓明细不存在");
      continue;
    }
    const Record* leg_now = run.peek_lot(leg_key);
    if (!leg_now) {
      run.skip(leg_key, "组合腿持仓明细不存在");
      continue;
    }
    const Value* instrument = run.instruments().find(field(d, literal_key<"InstrumentID">()));
    if (!instrument) {
      run.skip(row_key, "合约信息不存在");
      continue;
    }
    const bool option = books::is_option_type(field(instrument->as_map(), literal_key<"OptionsType">()));
    if (!option && num(*leg_now, literal_key<"Volume">()) == 0.0) {
      run.skip(leg_key, "持仓数量为0");
      continue;
    }
    const int64_t closed = std::min(total, counter);
    const int64_t left = std::max<int64_t>(total - closed, 0);
    const std::string other_leg = field(d, literal_key<"LegID">()) == Value(1) ? "0" : "1";
    const std::string prefix =
        books::plain(field(d, literal_key<"ComTradeID">())) + books::plain(field(d, literal_key<"OpenDate">())) + other_leg;
    run.consumed_rows().push_back({row_key, left, closed, run.rows_with_prefix(prefix)});

    // The leg lot is read and written live: two rows of one lot see what the first one left.
    Record& leg = *run.lot(leg_key);
    put(leg, literal_key<"Margin">(), run.reset());
    put(leg, literal_key<"ExchMargin">(), run.reset());
    const double dc = static_cast<double>(closed);
    if (!option) {
      const double volume = num(leg, literal_key<"Volume">());
      for (const Value* f_key : {&literal_key<"PositionProfitByDate">(), &literal_key<"PositionProfitByTrade">()}) {
        const Value& f = *f_key;
        const double p = num(leg, f);
        put(leg, f, Value(p - p / volume * dc));
      }
      book_close_profit(leg, leg, closed, price, ctx.volume_multiple, ctx.trading_day);
    }
    put(leg, literal_key<"Volume">(), Value(field(leg, literal_key<"Volume">()).as_int() - closed));
    if (run.is_dce()) take_first_count(leg, closed);

    Record& live_row = *run.row(row_key);
    const double dt = static_cast<double>(total), dl = static_cast<double>(left);
    scale_margins(live_row, d, dt, dl);
    put(live_row, literal_key<"TotalAmt">(), Value(left));
    counter -= closed;
    if (counter <= 0) break;
  }
  return counter;
}

// Moves `closed` lots out of the leg lot `leg_key` into its released lot `released_key`
// (TradeType "0", made from the leg lot when there is none), priced at the leg's own margin
// `rate` on the leg lot's open price; the leg lot keeps no margin.
static void release_leg_lots(CloseRun& run, const std::string& leg_key, const std::string& released_key,
                             int64_t closed, const Record& rate, double vm) {
  const Record leg_before = *run.peek_lot(leg_key);  // the leg lot before this release
  const bool long_side = is_text(field(leg_before, literal_key<"Direction">()), "0");
  const double by_money =
      num(rate, long_side ? literal_key<"LongMarginRatioByMoney">() : literal_key<"ShortMarginRatioByMoney">());
  const double by_volume =
      num(rate, long_side ? literal_key<"LongMarginRatioByVolume">() : literal_key<"ShortMarginRatioByVolume">());
  const double exch_ratio = num(rate, long_side ? literal_key<"LongMarginRatio">() : literal_key<"ShortMarginRatio">());
  const double dc = static_cast<double>(closed);
  const double open = num(leg_before, literal_key<"OpenPrice">());
  const double money = (open * vm * by_money + by_volume) * dc;
  const double exch = open * vm * exch_ratio * dc;
  const double leg_volume = num(leg_before, literal_key<"Volume">());
  if (!run.peek_lot(released_key)) {
    Record released = leg_before;
    put(released, literal_key<"TimeFirstVolume">(), Value(run.is_dce() ? closed : 0));
    put(released, literal_key<"Volume">(), Value(closed));
    put(released, literal_key<"TradeType">(), Value("0"));
    put(released, literal_key<"Margin">(), Value(money));
    put(released, literal_key<"ExchMargin">(), Value(exch));
    for (const Value* field_key : kProfitFields) {
      const Value& f = *field_key;
      if (run.is_dce()) put(released, f, run.reset());
      else if (run.is_czce()) put(released, f, Value(num(leg_before, f) / leg_volume * dc));
    }
    run.add_lot(released_key, std::move(released));
  } else {
    Record& released = *run.lot(released_key);
    put(released, literal_key<"Volume">(), Value(field(released, literal_key<"Volume">()).as_int() + closed));
    if (run.is_dce())
      put(released, literal_key<"TimeFirstVolume">(),
          Value(field(released, literal_key<"TimeFirstVolume">()).as_int() + closed));
    add_to(released, literal_key<"Margin">(), money);
    add_to(released, literal_key<"ExchMargin">(), exch);
    for (const Value* field_key : kProfitFields) {
      const Value& f = *field_key;
      if (run.is_dce()) put(released, f, run.reset());
      else if (run.is_czce()) add_to(released, f, num(leg_before, f) / leg_volume * dc);
    }
  }

  Record& leg = *run.lot(leg_key);
  put(leg, literal_key<"Margin">(), run.reset());
  put(leg, literal_key<"ExchMargin">(), run.reset());
  for (const Value* field_key : kProfitFields) {
    const Value& f = *field_key;
    // The close profits are realised on lots closed before, which stay in the leg lot: on DCE
    // and GFEX the released lot starts without them, so the leg lot keeps them whole, or the
    // account's CloseProfit, the sum of its lots', would lose them (a spread sold back partly
    // against one leg's single lots closes part of the other leg's lot, then releases the rest).
    if (run.is_dce() && (field_key == &literal_key<"CloseProfitByDate">() ||
                         field_key == &literal_key<"CloseProfitByTrade">()))
      continue;
    const double p = num(leg, f);
    put(leg, f, Value(p - p / leg_volume * dc));
  }
  put(leg, literal_key<"Volume">(), Value(field(leg, literal_key<"Volume">()).as_int() - closed));
  if (run.is_dce()) take_first_count(leg, closed);
}

void pass_d(CloseRun& run, const MarginRateFn& rates) {
  const CloseContext& ctx = run.context();
  const double vm = ctx.volume_multiple;
  for (const ConsumedRow& entry : run.consumed_rows()) {
    int64_t still_combined = 0;
    for (const std::string& key : entry.other_leg_rows)
      if (const Record* r = run.peek_row(key)) still_combined += field(*r, literal_key<"TotalAmt">()).as_int();
    int64_t to_release = still_combined - entry.amount_left;
    if (to_release <= 0) continue;
    for (const std::string& key : entry.other_leg_rows) {
      const Record* row_now = run.peek_row(key);
      if (!row_now) {
        run.skip(key, "组合持仓明细不存在");
        continue;
      }
      const int64_t amount = field(*row_now, literal_key<"TotalAmt">()).as_int();
      if (amount == 0) continue;  // emptied after the list was taken: it has nothing to release
      const std::string leg_key = leg_lot_key(*row_now, "4");
      const std::string released_key = leg_lot_key(*row_now, "0");
      const Record* leg_now = run.peek_lot(leg_key);
      if (!leg_now) {
        run.skip(leg_key, "组合腿持仓明细不存在");
        continue;
      }
      const std::string instrument_id = books::plain(field(*row_now, literal_key<"InstrumentID">()));
      if (!run.instruments().contains(Value(instrument_id))) {
        run.skip(key, "合约信息不存在");
        continue;
      }
      if (num(*leg_now, literal_key<"Volume">()) == 0.0) {
        run.skip(leg_key, "持仓数量为0");
        continue;
      }
      const Record rate = rates(instrument_id);
      run.add_symbol(books::plain(field(*row_now, literal_key<"CombInstrumentID">())));
      run.add_symbol(instrument_id);
      const int64_t closed = std::min(amount, to_release);
      const int64_t left = std::max<int64_t>(amount - closed, 0);
      release_leg_lots(run, leg_key, released_key, closed, rate, vm);

      Record& live_row = *run.row(key);
      const double da = static_cast<double>(amount), dl = static_cast<double>(left);
      scale_margins(live_row, live_row, da, dl);
      put(live_row, literal_key<"TotalAmt">(), Value(left));
      to_release -= closed;
      if (to_release <= 0) break;
    }
  }
}

// ------------------------------------------------------------------ dispatch

CloseOutcome close_fill(Record& details, Record& combos, const Record& instruments, const CloseContext& ctx,
                        const MarginRateFn& rates, const LotSeriesFn& index_series, const books::RowIndex* rows_index,
                        const Value& reset, const LegPartnerFn& fills_partner) {
  CloseRun run(details, combos, instruments, ctx, reset, rows_index);
  // A rows answer the front made once a close had filled, taken in before the trader booked that
  // close, leaves the close taking the rows the answer had already emptied: the leg lots are
  // left without rows though the front still pairs them. A lot of an earlier day has no open
  // fill the trader saw to pair it by, but its emptied rows still name its other leg.
  LegPartnerFn partner;
  if (fills_partner)
    partner = [&](const Record& lot) -> std::optional<std::string> {
      if (std::optional<std::string> key = fills_partner(lot)) return key;
      return run.row_partner(lot);
    };
  // Each instrument's series looked up once: the selection asks for each leg twice, and nothing
  // writes the books before the commit.
  std::vector<std::pair<std::string, const books::LotSeries*>> seen;
  LotSeriesFn series;
  if (index_series)
    series = [&](const std::string& id) -> const books::LotSeries* {
      for (const auto& [k, s] : seen)
        if (k == id) return s;
      const books::LotSeries* s = index_series(id);
      seen.emplace_back(id, s);
      return s;
    };
  const Record& trade = ctx.trade;
  const Value& count_field = run.is_dce() ? literal_key<"TimeFirstVolume">() : literal_key<"Volume">();
  const bool first_passes = takes_pass_a(field(trade, literal_key<"ExchangeID">()));
  const bool later_passes = run.is_dce() || run.is_czce();
  const int64_t volume = field(trade, literal_key<"Volume">()).as_int();
  const std::string id = books::plain(field(trade, literal_key<"InstrumentID">()));
  const std::string& day = ctx.trading_day;
  const Value& type = field(trade, literal_key<"TradeType">());

  if (!is_text(type, "4") && !is_text(type, "#")) {
    // On DCE and GFEX pass A counts the first-open count down on the single lots that pass B
    // then takes Volume from, so each lot keeps both figures equal; a combination's leg lots
    // lose both in pass C.
    Candidates lots = candidates(details, series, trade, id, Side::Opposite, run.is_dce(), day);
    Candidates single = candidates(details, series, trade, id, Side::Opposite, true, day);
    List rows = select_rows(combos, trade, id, Side::Opposite, "", day, rows_index);
    order_rows(rows);
    if (first_passes) pass_a_over(run, lots, count_field, volume);
    if (later_passes) {
      // Pass B places the whole fill again, on Volume, whatever pass A placed on the first-open
      // count; only what the single lots cannot take goes on to the combination rows.
      const int64_t left = pass_b_over(run, single, volume);
      if (left > 0) {
        Candidates legs = candidates(details, series, trade, id, Side::Opposite, false, day);
        if (const int64_t rest = pass_rows_and_unrowed_legs(run, rows, rows, legs, left, partner, rates); rest > 0) {
          Candidates again = candidates(details, series, trade, id, Side::Opposite, false, day);
          pass_unrowed_legs(run, again, rest, partner, rates);
        }
        pass_d(run, rates);
      }
    }
    run.commit();
    return std::move(run.outcome());
  }

  const std::string comb_id = books::plain(field(ctx.order, literal_key<"InstrumentID">()));
  std::string leg1, leg2;
  try {
    std::tie(leg1, leg2) = books::two_legs(comb_id);
  } catch (const std::invalid_argument&) {
    run.skip(comb_id, "组合合约无法拆分为两腿");
    return std::move(run.outcome());
  }
  run.add_symbol(comb_id);
  run.add_symbol(leg1);
  run.add_symbol(leg2);
  // Only leg 1's fill closes, and it closes both legs with its own volume and price.
  if (id != leg1) return std::move(run.outcome());

  Candidates lots1 = candidates(details, series, trade, leg1, Side::Opposite, run.is_dce(), day);
  Candidates single1 = candidates(details, series, trade, leg1, Side::Opposite, true, day);
  List rows1 = select_rows(combos, trade, leg1, Side::Opposite, "", day, rows_index);
  List own_rows1 = select_rows(combos, trade, leg1, Side::Opposite, comb_id, day, rows_index);
  order_rows(rows1);
  order_rows(own_rows1);
  Candidates lots2 = candidates(details, series, trade, leg2, Side::Same, run.is_dce(), day);
  Candidates single2 = candidates(details, series, trade, leg2, Side::Same, true, day);
  List rows2 = select_rows(combos, trade, leg2, Side::Same, "", day, rows_index);
  List own_rows2 = select_rows(combos, trade, leg2, Side::Same, comb_id, day, rows_index);
  order_rows(rows2);
  order_rows(own_rows2);

  if (first_passes) {
    pass_a_over(run, lots1, count_field, volume);
    pass_a_over(run, lots2, count_field, volume);
  }
  if (later_passes) {
    int64_t left1 = pass_b_over(run, single1, volume);
    int64_t left2 = pass_b_over(run, single2, volume);
    // DCE and GFEX take the order's own combination first, then the other rows without
    // visiting those again; CZCE takes every row of the leg strictly oldest first. The leg lots
    // no known row holds go with the rows, oldest first, in the first run: on DCE and GFEX
    // among the order's own rows, since the rows the front holds for them are most likely of
    // the combination this order trades (every open of it leaves such lots until its rows come).
    Candidates legs1 = candidates(details, series, trade, leg1, Side::Opposite, false, day);
    Candidates legs2 = candidates(details, series, trade, leg2, Side::Same, false, day);
    run.set_combination_close();
    if (run.is_dce()) {
      left1 = pass_rows_and_unrowed_legs(run, own_rows1, rows1, legs1, left1, partner, rates);
      left1 = pass_c(run, rows1, left1, true);
      left2 = pass_rows_and_unrowed_legs(run, own_rows2, rows2, legs2, left2, partner, rates);
      left2 = pass_c(run, rows2, left2, true);
    } else {
      left1 = pass_rows_and_unrowed_legs(run, rows1, rows1, legs1, left1, partner, rates, true);
      left2 = pass_rows_and_unrowed_legs(run, rows2, rows2, legs2, left2, partner, rates, true);
    }
    if (left1 > 0) {
      Candidates again1 = candidates(details, series, trade, leg1, Side::Opposite, false, day);
      pass_unrowed_legs(run, again1, left1, partner, rates);
    }
    if (left2 > 0) {
      Candidates again2 = candidates(details, series, trade, leg2, Side::Same, false, day);
      pass_unrowed_legs(run, again2, left2, partner, rates);
    }
    pass_d(run, rates);
    if (partner) release_left_over(run, partner, rates);
  }
  run.commit();
  return std::move(run.outcome());
}

std::vector<std::string> close_rate_instruments(const Record& combos, const Record& trade, const Record& order,
                                                const books::RowIndex* rows_index) {
  std::vector<std::string> closed{books::plain(field(trade, literal_key<"InstrumentID">()))};
  const Value& type = field(trade, literal_key<"TradeType">());
  if (is_text(type, "4") || is_text(type, "#")) {
    try {
      auto [leg1, leg2] = books::two_legs(books::plain(field(order, literal_key<"InstrumentID">())));
      closed = {leg1, leg2};
    } catch (const std::invalid_argument&) {
      return {};
    }
  }
  // Combinations (ComTradeID and OpenDate) with a row on a closed instrument, then every
  // instrument of their rows: pass D reads the rates of the other leg's rows.
  if (rows_index) {
    // The same groups from the rows of the closed instruments, and the same instruments from
    // the groups' rows taken in book order.
    std::unordered_set<std::string> groups;
    for (const std::string& id : closed)
      for (std::size_t pos : rows_index->rows_of(id)) groups.insert(rows_index->read[pos].group);
    std::vector<std::size_t> members;
    for (const std::string& g : groups) {
      auto it = rows_index->by_group.find(g);
      if (it != rows_index->by_group.end()) members.insert(members.end(), it->second.begin(), it->second.end());
    }
    std::sort(members.begin(), members.end());
    members.erase(std::unique(members.begin(), members.end()), members.end());
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (std::size_t pos : members) {
      const std::string& id = rows_index->read[pos].instrument;
      if (seen.insert(id).second) out.push_back(id);
    }
    return out;
  }
  std::unordered_set<std::string> groups;
  for (const auto& [k, v] : combos) {
    const Record& r = v.as_map();
    const std::string id = books::plain(field(r, literal_key<"InstrumentID">()));
    if (std::find(closed.begin(), closed.end(), id) != closed.end())
      groups.insert(books::plain(field(r, literal_key<"ComTradeID">())) + '\x1f' + books::plain(field(r, literal_key<"OpenDate">())));
  }
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  if (groups.empty()) return out;
  for (const auto& [k, v] : combos) {
    const Record& r = v.as_map();
    const std::string group =
        books::plain(field(r, literal_key<"ComTradeID">())) + '\x1f' + books::plain(field(r, literal_key<"OpenDate">()));
    if (!groups.count(group)) continue;
    std::string id = books::plain(field(r, literal_key<"InstrumentID">()));
    if (seen.insert(id).second) out.push_back(std::move(id));
  }
  return out;
}

}  // namespace fg::trades
