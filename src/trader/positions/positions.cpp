// The positions component: position and combination accessors, the quote engine, quote-book
// subscriptions, instrument and option lookups.
#include "trader/positions/positions.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "core/literal_key.hpp"
#include "core/settings.hpp"
#include "core/table.hpp"
#include "core/textforms.hpp"
#include "trader/common/books.hpp"
#include "trader/common/combination_id.hpp"
#include "trader/common/instruments.hpp"
#include "trader/common/price_check.hpp"
#include "trader/accounting/accounting.hpp"
#include "trader/positions/depth_rules.hpp"
#include "trader/positions/instrument_lookup.hpp"
#include "trader/positions/position_rules.hpp"
#include "trader/positions/spread_quote.hpp"
#include "trader/common/capped_text.hpp"

namespace fg {

namespace {

const Value kInstrumentID("InstrumentID"), kReturn("return"), kLastPrice("LastPrice");

// The legs of a combination id without repeats (an empty part kept), as values.
List leg_parts(const std::string& id) {
  List out;
  std::unordered_set<std::string> seen;
  for (std::string& leg : books::combination_legs(id))
    if (seen.insert(leg).second) out.push_back(Value(std::move(leg)));
  return out;
}

}  // namespace

Positions::Positions(ComponentContext ctx, const InstrumentBook& instruments, Accounting& accounting)
    : ctx_(std::move(ctx)), instruments_(instruments), accounting_(accounting) {
  // Every frame twin starts as an empty frame (no columns, no rows).
  for (Value* twin : {&books_.summaries_frame, &books_.details_frame, &books_.combine_frame})
    *twin = Value(std::make_shared<const Table>());
}

Record Positions::symbol_marginrate(const Value& id, bool block) {
  return accounting_.get_symbol_marginrate(id, Value(block)).as_map();
}
Record Positions::symbol_commission(const Value& id, bool block) {
  return accounting_.get_symbol_commission(id, Value(block)).as_map();
}
Record Positions::option_marginrate(const Value& id, const Value& input_price, bool block) {
  return accounting_.get_option_marginrate(id, input_price, Value(0), Value("1"), Value(block)).as_map();
}
Record Positions::option_commission(const Value& id, bool block) {
  return accounting_.get_option_commission(id, Value(block)).as_map();
}
Record Positions::frozen_pos(const Value& id) { return accounting_.get_frozen_pos(id).as_map(); }

Value Positions::quote(const Value& id) const {
  std::lock_guard lk(*ctx_.lock);
  return books_.quotes.at(id);
}

void Positions::resubscribe(const List& ids) {
  std::lock_guard lk(*ctx_.lock);
  for (const Value& id : ids)
    if (id.is_str()) books_.unsubscribed.erase(id.as_str());
}

List Positions::unsubscribe(const List& ids) {
  List dropped;
  std::lock_guard lk(*ctx_.lock);
  // A held instrument keeps its quotes: the position needs them.
  for (const Value& id : ids)
    if (books_.quotes.contains(id) && !books_.positions.contains(id)) dropped.push_back(id);
  for (const Value& id : dropped) {
    books_.quotes.erase(id);
    books_.depth.erase(id);
    if (!id.is_str()) continue;
    books_.unsubscribed.insert(id.as_str());
    // The engine's indexes follow the cache: a combination that left it is no longer refreshed.
    forget_cached_quote(id.as_str(), books::is_combination(id.as_str()) ? leg_parts(id.as_str()) : List{});
  }
  return dropped;
}

void Positions::note_detail_row(const Value& id) {
  if (detail_seen_.insert(books::plain(id)).second) detail_rows_.push_back(id);
}

List Positions::take_detail_instruments() {
  List out = std::move(detail_rows_);
  detail_rows_.clear();
  detail_seen_.clear();
  return out;
}

// ------------------------------------------------------------------ position records

void Positions::log_unsupported(const std::string& id) {
  ctx_.log(now_text(ctx_) + " -不支持的合约持仓" + capped_text(id) + "\n", true);
}

bool Positions::buildable(const std::string& id) const {
  const Record& ins = instruments_.instruments;
  if (!books::is_combination(id)) return ins.contains(Value(id));
  try {
    auto [leg1, leg2] = books::two_legs(id);
    return ins.contains(Value(leg1)) && ins.contains(Value(leg2));
  } catch (const std::invalid_argument&) {
    return false;
  }
}

Record Positions::margin_rates(const books::RatePlan& plan, bool block) {
  if (plan.option) return option_marginrate(Value(plan.id), plan.input_price, block);
  return symbol_marginrate(Value(plan.id), block);
}

Record Positions::fee_rates(const books::RatePlan& plan, bool block) {
  if (plan.option) return option_commission(Value(plan.id), block);
  return symbol_commission(Value(plan.id), block);
}

Positions::PlanRates Positions::plan_rates(const books::RatePlan& plan, const std::string& key, bool block) {
  PlanRates out{margin_rates(plan, block), fee_rates(plan, block), Record{}};
  if (!plan.leg2.empty()) {
    // Leg 2's rates are asked for only so that a missing one is queried and cached (the plan
    // has checked its instrument record): one at hand is not looked up for nothing.
    using books::RateQuery;
    const Value leg2(plan.leg2);
    if (!accounting_.rate_at_hand(RateQuery::SymbolMargin, leg2, block)) symbol_marginrate(leg2, block);
    if (!accounting_.rate_at_hand(RateQuery::SymbolCommission, leg2, block)) symbol_commission(leg2, block);
  }
  out.frozen = frozen_pos(Value(key));
  return out;
}

Positions::PlanRates Positions::position_rates(const std::string& id, bool block) {
  books::RatePlan plan;
  {
    std::lock_guard lk(*ctx_.lock);
    plan = books::position_rate_plan(id, instruments_.instruments, books_.quotes);
  }
  return plan_rates(plan, id, block);
}

Record Positions::build_position(const std::string& id, bool block) {
  const PlanRates r = position_rates(id, block);
  std::lock_guard lk(*ctx_.lock);
  return build_locked(id, r);
}

bool Positions::rewrite_stored(const std::string& id, const PlanRates& r) {
  Value* stored = books_.positions.find(Value(id));
  if (!stored || !stored->is_map()) return false;
  Record unused;
  return position_into(id, r, &stored->as_map(), unused);
}

Record Positions::build_locked(const std::string& id, const PlanRates& r) {
  Record built;
  position_into(id, r, nullptr, built);
  return built;
}

bool Positions::position_into(const std::string& id, const PlanRates& r, Record* stored, Record& built) {
  const std::string day = ctx_.trading_day();
  // A plain id's record is summed from its lots' facts, kept by the lot index as the lots are
  // written, when every one of them is regular.
  if (!books::is_combination(id)) {
    index_details();
    auto it = lots_by_id_.find(id);
    if (it == lots_by_id_.end() || it->second.irregular == 0) {
      books::PositionView v{instruments_.instruments, books_.details, books_.combine_details, books_.quotes, day};
      const books::LotSeries* series = it == lots_by_id_.end() ? nullptr : &it->second;
      if (stored) return books::write_plain_position_record(*stored, id, series, v, r.margin, r.fees, r.frozen);
      built = books::plain_position_record(id, series, v, r.margin, r.fees, r.frozen);
      return true;
    }
  }
  // Otherwise the record reads the lots of `id` taken through the lot index in book order, not by
  // a walk over the book; a combination's rows find their leg lots by key, among the lots of the
  // combination and of its legs.
  std::vector<std::string> ids{id};
  if (books::is_combination(id)) {
    try {
      auto [leg1, leg2] = books::two_legs(id);
      ids.push_back(leg1);
      if (leg2 != leg1) ids.push_back(leg2);
    } catch (const std::invalid_argument&) {
    }
  }
  Record lots;
  for (const std::string& key : lot_keys(id))
    if (const Value* lot = std::as_const(books_.details).find(Value(key))) lots.append_plain(Value(key), *lot);
  const std::function<const Value*(const Value&)> leg_lot = [&](const Value& key) -> const Value* {
    const Value* lot = std::as_const(books_.details).find(key);
    if (!lot || !lot->is_map()) return nullptr;
    const Value* of = lot->as_map().find(literal_key<"InstrumentID">());
    if (!of) return nullptr;
    const std::string text = books::plain(*of);
    return std::find(ids.begin(), ids.end(), text) != ids.end() ? lot : nullptr;
  };
  books::PositionView v{instruments_.instruments, lots, books_.combine_details, books_.quotes, day,
                        policy_of(ctx_).combination_class, &leg_lot, row_index()};
  if (stored) return books::write_position_record(*stored, id, v, r.margin, r.fees, r.frozen);
  built = books::position_record(id, v, r.margin, r.fees, r.frozen);
  return true;
}

void Positions::prepare(const std::string& id, bool known, bool block) {
  // Without a subscription channel no request is built: nobody would take it.
  const bool subscribing = !ctx_.subscribes || ctx_.subscribes();
  if (known) {
    if (subscribing) ctx_.subscribe(Value(Record{{Value("Subscribe"), Value(List{Value(id)})}}));
    if (books::is_combination(id)) {
      auto [leg1, leg2] = books::two_legs(id);
      if (subscribing) ctx_.subscribe(Value(Record{{Value("Subscribe"), Value(List{Value(leg1), Value(leg2)})}}));
      // The builder looks every rate up again: only a look-up that would ask the front (and
      // wait, and cache the answer) is made here, where it always was.
      using books::RateQuery;
      for (const std::string& leg : {leg1, leg2}) {
        if (!accounting_.rate_at_hand(RateQuery::SymbolMargin, Value(leg), block)) symbol_marginrate(Value(leg), block);
        if (!accounting_.rate_at_hand(RateQuery::SymbolCommission, Value(leg), block))
          symbol_commission(Value(leg), block);
      }
      return;
    }
    // A plain id's rates: get_position looks them up right after (position_rates), asking the
    // front in the same order for any not at hand, so nothing is looked up here.
    return;
  }
  if (!books::is_combination(id)) return;
  List legs = leg_parts(id);
  if (subscribing) ctx_.subscribe(Value(Record{{Value("Subscribe"), Value(legs)}}));
  for (const Value& leg : legs) {
    symbol_marginrate(leg, block);
    symbol_commission(leg, block);
  }
}

void Positions::store_position(const std::string& id, Record rec) {
  std::lock_guard lk(*ctx_.lock);
  books::store_or_merge(books_.positions, id, std::move(rec));
  mark(MarkedBook::Positions, id);
}

Value Positions::get_position(const Value& InstrumentID, const Value& block, const Value& ctp) {
  if (policy_of(ctx_).truth == BookTruth::OwnBooks) return own_position(InstrumentID, block);
  const bool blk = block.truthy();
  const bool cached_ok = ctp.is_none();
  const std::string id = books::plain(InstrumentID);
  if (!id.empty()) {
    bool known = false, can_build = false;
    {
      std::lock_guard lk(*ctx_.lock);
      known = instruments_.instruments.contains(Value(id));
      // Whether the summaries hold it matters only for an id without an instrument record.
      bool held = false;
      if (!known)
        for (const auto& [k, row] : books_.summaries)
          if (books::plain(row.as_map().at(kInstrumentID)) == id) {
            held = true;
            break;
          }
      // A held id that the builder cannot compute (no instrument record, or a leg without one)
      // is refused like an unknown one.
      can_build = (known || held) && buildable(id);
      // A malformed combination fails here (one the builder can compute has split already).
      if (known && !can_build && books::is_combination(id)) books::two_legs(id);
      if (can_build && cached_ok)
        if (const Value* stored = books_.positions.find(Value(id))) return *stored;
    }
    if (!can_build) {
      log_unsupported(id);
      return Value(Record{});
    }
    prepare(id, known, blk);
    const PlanRates r = position_rates(id, blk);
    std::lock_guard lk(*ctx_.lock);
    // A stored record of a plain id is written over where its figures changed, as merging a
    // rebuilt one would leave it: no new record per call.
    if (rewrite_stored(id, r))
      mark(MarkedBook::Positions, id);
    else
      store_position(id, build_locked(id, r));
    return books_.positions.at(Value(id));
  }
  // The whole book.
  List held;
  {
    std::lock_guard lk(*ctx_.lock);
    if (!books_.positions.empty() && cached_ok) return Value(books_.positions);
    if (books_.details.empty()) {
      books_.positions = Record{};
      mark(MarkedBook::Positions);
      return Value(Record{});
    }
    std::unordered_set<std::string> seen;
    for (const auto& [k, row] : books_.summaries) {
      const Value& rid = row.as_map().at(kInstrumentID);
      if (seen.insert(books::plain(rid)).second) held.push_back(rid);
    }
    // A login asks the summaries before the lots and the rows: a fill between those answers
    // (a spread opened while the rows answer was on its way) is in the lots and rows but not in
    // the summaries, and a record stored before it would otherwise stay as it was.
    for (const auto& [k, lot] : std::as_const(books_.details)) {
      const Value& rid = lot.as_map().at(kInstrumentID);
      if (seen.insert(books::plain(rid)).second) held.push_back(rid);
    }
    for (const auto& [k, row] : std::as_const(books_.combine_details)) {
      const Value& rid = row.as_map().at(Value("CombInstrumentID"));
      if (seen.insert(books::plain(rid)).second) held.push_back(rid);
    }
  }
  {
    List listed;
    {
      std::lock_guard lk(*ctx_.lock);
      for (const Value& h : held)
        if (instruments_.instruments.contains(h)) listed.push_back(h);
    }
    ctx_.subscribe(Value(Record{{Value("Subscribe"), Value(std::move(listed))}}));
  }
  for (const Value& h : held) {
    const std::string hid = books::plain(h);
    bool ok;
    {
      std::lock_guard lk(*ctx_.lock);
      ok = buildable(hid);
    }
    if (!ok) {
      log_unsupported(hid);
      continue;
    }
    store_position(hid, build_position(hid, blk));
  }
  std::lock_guard lk(*ctx_.lock);
  // The whole book is built when the trader starts, from lots the front's answer loaded without
  // profits, at quotes its depth queries cached meanwhile: a market quote equal to one of those
  // is never taken in, so the lots are valued here at the price their records were built at.
  std::unordered_set<std::string> held_ids;
  for (const Value& h : held) held_ids.insert(books::plain(h));
  value_lots_at_cached_quote(held_ids);
  return Value(books_.positions);
}

Value Positions::lot_margin_rates(const Value& InstrumentID) {
  const std::string id = books::plain(InstrumentID);
  books::RatePlan plan;
  bool shortcut = policy_of(ctx_).truth != BookTruth::OwnBooks && !id.empty() && !books::is_combination(id);
  if (shortcut) {
    std::lock_guard lk(*ctx_.lock);
    if (const Value* stored = books_.positions.find(Value(id))) return *stored;
    index_details();
    auto lots = lots_by_id_.find(id);
    shortcut = instruments_.instruments.contains(Value(id)) && (lots == lots_by_id_.end() || lots->second.irregular == 0);
    if (shortcut) plan = books::position_rate_plan(id, instruments_.instruments, books_.quotes);
  }
  if (!shortcut) return get_position(InstrumentID, Value(true), Value());
  const Record margin = margin_rates(plan, true);
  std::lock_guard lk(*ctx_.lock);
  const std::string day = ctx_.trading_day();
  const books::PositionView v{instruments_.instruments, books_.details, books_.combine_details, books_.quotes, day,
                              policy_of(ctx_).combination_class};
  return Value(books::position_margin_rates(id, v, margin));
}

Value Positions::own_position(const Value& InstrumentID, const Value& block) {
  const std::string id = books::plain(InstrumentID);
  {
    std::lock_guard lk(*ctx_.lock);
    if (id.empty()) return Value(books_.positions);
    if (const Value* stored = books_.positions.find(Value(id))) return *stored;
  }
  // Built outside the lock (a rate look-up may take it), stored unless another caller stored one
  // meanwhile: the first stored record stays the instrument's.
  Record rec = build_position(id, block.truthy());
  std::lock_guard lk(*ctx_.lock);
  if (const Value* stored = books_.positions.find(Value(id))) return *stored;
  books_.positions.set(Value(id), Value(std::move(rec)));
  mark(MarkedBook::Positions, id);
  return books_.positions.at(Value(id));
}

bool Positions::keep_margins() {
  KeptMargins& k = margins_;
  const auto& entries = std::as_const(books_.positions).entries();
  auto read = [&](std::size_t pos) {
    double figure = 0.0;
    bool unreadable = true;
    const Value& v = entries[pos].second;
    if (v.is_map()) {
      if (const Value* m = v.as_map().find(literal_key<"margin">())) {
        try {
          figure = m->as_float();
          unreadable = false;
        } catch (const std::exception&) {
        }
      }
    }
    if (pos == k.figures.size()) {
      k.figures.push_back(0.0);
      k.unreadable.push_back(0);
    }
    k.unreadable_count += static_cast<std::size_t>(unreadable) - static_cast<std::size_t>(k.unreadable[pos]);
    k.unreadable[pos] = unreadable;
    k.figures[pos] = figure;
  };
  const std::size_t seen = k.figures.size();
  bool afresh = k.all || entries.size() < seen || (seen > 0 && !(entries[seen - 1].first == k.last_key));
  if (!afresh) {
    for (const std::string& id : k.marked) {
      // The record's place follows from its address in the book's entries.
      const Value* at = std::as_const(books_.positions).find(Value(id));
      if (!at || entries.empty()) continue;
      const auto offset =
          reinterpret_cast<const char*>(at) - reinterpret_cast<const char*>(&entries.front().second);
      const auto pos = static_cast<std::size_t>(offset / static_cast<std::ptrdiff_t>(sizeof(Record::Entry)));
      if (offset >= 0 && pos < k.figures.size() && &entries[pos].second == at) {
        read(pos);
      } else if (pos >= k.figures.size()) {
        continue;  // a new place: read below
      } else {
        afresh = true;
        break;
      }
    }
  }
  if (afresh) {
    k.figures.clear();
    k.unreadable.clear();
    k.unreadable_count = 0;
  }
  k.marked.clear();
  k.all = false;
  for (std::size_t pos = k.figures.size(); pos < entries.size(); ++pos) read(pos);
  if (!entries.empty()) k.last_key = entries.back().first;
  return k.unreadable_count == 0;
}

Value Positions::get_pos_margin() {
  {
    // The kept figures, summed in book order as the walk below sums the records: when the book
    // is the one get_position("") would give as it stands (the trader's own, or one not empty).
    std::lock_guard lk(*ctx_.lock);
    if ((policy_of(ctx_).truth == BookTruth::OwnBooks || !books_.positions.empty()) && keep_margins()) {
      double total = 0.0;
      for (double m : margins_.figures) total += m;
      return Value(total);
    }
  }
  double total = 0.0;
  const Value book = get_position(Value(""), Value(true), Value());
  if (!book.is_map()) return Value(total);
  // The records come from one builder, so `margin` stands at one place in each: read there after
  // one compare of interned keys, looked up where a record differs. Summed in book order as ever.
  const InternedText* margin_key = literal_key<"margin">().interned();
  std::size_t at = static_cast<std::size_t>(-1);
  for (const auto& [k, v] : book.as_map()) {
    const auto& entries = v.as_map().entries();
    if (margin_key && at < entries.size() && entries[at].first.interned() == margin_key) {
      total += entries[at].second.as_float();
      continue;
    }
    total += v.as_map().at(literal_key<"margin">()).as_float();
    for (std::size_t n = 0; n < entries.size(); ++n)
      if (margin_key && entries[n].first.interned() == margin_key) at = n;
  }
  return Value(total);
}

Value Positions::get_position_ctp(const Value& InstrumentID) {
  const std::string id = books::plain(InstrumentID);
  if (policy_of(ctx_).truth == BookTruth::OwnBooks) {
    // No front holds fresher details: the answer a query would end in is the local record. A
    // record that cannot be built ends as a lost answer does.
    try {
      return get_position(Value(id), Value(true), Value());
    } catch (const std::exception&) {
      ctx_.log(now_text(ctx_) + " -查询合约" + capped_text(id) + "持仓超时,请检查网络\n", true);
      return Value();
    }
  }
  RequestRef kw = ctx_.send("ReqQryInvestorPositionDetail",
                            Record{{Value("wait_return"), Value(true)}, {Value("InstrumentID"), Value(id)}});
  try {
    std::optional<Value> outcome = ctx_.wait_outcome(kw, std::chrono::steady_clock::time_point::max());
    if (outcome && outcome->is_bool() && outcome->as_bool()) return get_position(Value(id), Value(true), Value());
  } catch (const std::exception&) {
    // Whatever fails after the query is queued ends in the time-out line, as a lost answer does.
  }
  if (ctx_.stopped && ctx_.stopped())
    ctx_.log(now_text(ctx_) + " -查询合约" + capped_text(id) + "持仓:交易接口已停止,请求未发送\n", true);
  else
    ctx_.log(now_text(ctx_) + " -查询合约" + capped_text(id) + "持仓超时,请检查网络\n", true);
  return Value();
}

Record Positions::build_comb_position(const std::string& comb, bool best_price, bool block) {
  books::RatePlan plan;
  {
    std::lock_guard lk(*ctx_.lock);
    plan = books::comb_rate_plan(comb, instruments_.instruments, books_.quotes);
  }
  const PlanRates r = plan_rates(plan, comb, block);
  std::lock_guard lk(*ctx_.lock);
  const std::string day = ctx_.trading_day();
  books::PositionView v{instruments_.instruments, books_.details, books_.combine_details, books_.quotes, day,
                        policy_of(ctx_).combination_class};
  return books::comb_position_record(comb, best_price, v, r.margin, r.fees, r.frozen,
                                     [this](const Record& q) { return books::check_price(q, Value(), instruments_.instruments); });
}

Value Positions::get_comb_position(const Value& CombInstrumentID, const Value& best_price, const Value& block) {
  const std::string comb = books::plain(CombInstrumentID);
  if (comb.empty()) return Value(Record{});
  std::string leg1, leg2;
  {
    std::lock_guard lk(*ctx_.lock);
    const Value* ins = instruments_.instruments.find(Value(comb));
    bool ok = ins && books::is_text(ins->as_map().at(Value("ProductClass")), "3") && buildable(comb);
    if (ok) std::tie(leg1, leg2) = books::two_legs(comb);
    if (!ok) {
      log_unsupported(comb);
      return Value(Record{});
    }
  }
  const bool blk = block.truthy();
  ctx_.subscribe(Value(Record{{Value("Subscribe"), Value(List{Value(comb), Value(leg1), Value(leg2)})}}));
  for (const std::string& leg : {leg1, leg2}) {
    symbol_marginrate(Value(leg), blk);
    symbol_commission(Value(leg), blk);
  }
  return Value(build_comb_position(comb, best_price.truthy(), blk));
}

Value Positions::spread_price(const Value& quote_leg1, const Value& quote_leg2) {
  return Value(books::spread_quote(quote_leg1.as_map(), quote_leg2.as_map(), policy_of(ctx_).queries.spread_limit_prices));
}

// ------------------------------------------------------------------ instrument and option lookups

Value Positions::get_symbol_info(const Value& InstrumentID, const Value& to_dicts) {
  std::lock_guard lk(*ctx_.lock);
  // A host whose instrument table is the whole truth makes up no record for an id it lacks.
  if (policy_of(ctx_).queries.unknown_instrument_raises && InstrumentID.is_str() && to_dicts.truthy())
    return instruments_.instruments.at(InstrumentID);
  return books::symbol_info(instruments_.instruments, instruments_.frame, InstrumentID, to_dicts);
}

Value Positions::get_symbols_info(const Value& ProductID, const Value& ExchangeID, const Value& ProductClass,
                                  const Value& OptionsType, const Value& min_expire_rest_days,
                                  const Value& max_expire_rest_days) {
  std::lock_guard lk(*ctx_.lock);
  return books::symbols_info(instruments_.frame, ProductID, ExchangeID, ProductClass, OptionsType,
                             min_expire_rest_days, max_expire_rest_days);
}

Value Positions::get_symbol_option(const Value& UnderlyingInstrID, const Value& OptionsType) {
  std::lock_guard lk(*ctx_.lock);
  return books::symbol_option(instruments_.frame, UnderlyingInstrID, OptionsType);
}

Value Positions::get_option(const Value& underlying_price, const Value& price_level, const Value& group_option) {
  return books::option_level(underlying_price, price_level, group_option,
                             policy_of(ctx_).queries.option_level_off_chain);
}

}  // namespace fg
