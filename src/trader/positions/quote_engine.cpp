// The quote engine of the positions component: every changed quote is completed, cached, keeps
// the cached combinations in step with their legs, revalues a held instrument's position and
// lots and the account, and leaves as notices and market-data copies.
//
// Runs on the quote worker's thread. Everything that reads or writes a book happens under one
// hold of data_lock per quote; the notices are copied there once and put on the owner's channels
// after the lock is released, in order (position, account, quote, combinations), so a full owner
// channel never holds up the books.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/literal_key.hpp"
#include "core/settings.hpp"
#include "core/textforms.hpp"
#include "frame/quote_layout.hpp"
#include "platform/channels/thread_chan.hpp"
#include "trader/accounting/accounting.hpp"
#include "trader/common/books.hpp"
#include "trader/common/combination_id.hpp"
#include "trader/common/instruments.hpp"
#include "trader/common/same_figure.hpp"
#include "trader/accounting/account_figures.hpp"
#include "trader/positions/depth_rules.hpp"
#include "trader/positions/lot_facts.hpp"
#include "trader/positions/position_record.hpp"
#include "trader/positions/position_rules.hpp"
#include "trader/positions/positions.hpp"
#include "trader/positions/spread_quote.hpp"

namespace fg {

namespace {

const double kNan = std::nan("");


// {key: payload, 'return': True}, built without copying the payload again.
Value notice(const Value& key, Value payload) {
  Record r;
  r.reserve(2);
  r.append_new(key, std::move(payload));
  r.append_new(literal_key<"return">(), Value(true));
  return Value(std::move(r));
}

// The member `key` of `r`, looked for first at `place` (where it stood when last found), which
// then follows it; nullptr when `r` has no such key.
const Value* kept_member(const Record& r, const Value& key, uint32_t& place) {
  const Record::Entries& entries = r.entries();
  if (place < entries.size() && entries[place].first.same_word(key)) return &entries[place].second;
  const size_t found = r.position_of(key);
  if (found == Record::npos) return nullptr;
  place = static_cast<uint32_t>(found);
  return &entries[found].second;
}
// The same, as Record::at: KeyError when missing.
const Value& kept_at(const Record& r, const Value& key, uint32_t& place) {
  if (const Value* v = kept_member(r, key, place)) return *v;
  throw KeyError(repr(key));
}

}  // namespace

void Positions::refresh_day_texts() {
  const auto now = quote_now_;
  const int64_t second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (second != clock_second_) {
    clock_second_ = second;
    const std::tm tm = books::local_tm(now);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    action_day_ = Value(std::string(buf));
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    hms_ = Value(std::string(buf));
  }
  std::string day = ctx_.trading_day();
  if (!trading_day_.is_str() || trading_day_.as_str() != day) trading_day_ = Value(std::move(day));
}

void Positions::cache_quote(const std::string& id, Record quote) {
  const bool fresh = !books_.quotes.contains(Value(id));
  if (auto known = facts_.find(id); known != facts_.end()) {  // merged over
    known->second.quote_ticks = {};
    known->second.cached_tick = 0;
    known->second.quote_taken = false;
  }
  taken_quotes_.erase(id);  // a snapshot now, whatever the engine took before
  books::store_or_merge(books_.quotes, id, std::move(quote));
  if (fresh) index_cached_combination(id);
  // An option's lots are valued at its cached price: their parts of the account's sums are
  // redone at the next revaluation, as after the option's own quote.
  if (const Value* ins = instruments_.instruments.find(Value(id)))
    if (const Value* type = ins->as_map().find(literal_key<"OptionsType">()); type && books::is_option_type(*type))
      dirty_.insert(id);
}

bool Positions::quote_taken(const std::string& id) const { return taken_quotes_.count(id) != 0; }

Positions::Sums Positions::instrument_sums(const std::string& id) const {
  Sums s;
  auto it = lots_by_id_.find(id);
  const Value* ins = instruments_.instruments.find(Value(id));
  if (it == lots_by_id_.end() || !ins) return s;  // a lot without instrument record stays out
  const Record& ir = ins->as_map();
  const bool option = books::is_option_type(ir.at(literal_key<"OptionsType">()));
  const double vm = option ? ir.at(literal_key<"VolumeMultiple">()).as_float() : 0.0;
  const Value* quote = option ? books_.quotes.find(Value(id)) : nullptr;
  return lot_sums(it->second, option, vm, quote);
}

namespace {

// Each lot's part of the sums, handed to `put(n, part)` for the n-th lot of the series in its
// order; a lot that adds nothing to a figure has 0.0 there, which leaves any running sum as it
// was (a running sum from 0.0 is never -0.0).
// The part of the n-th lot of the series: from its facts when every lot of the series is
// regular, else from its record (which may throw, as the walk would).
template <class Sums>
Sums lot_part(const books::LotSeries& series, size_t n, const Record::Entries& entries, bool option, double vm,
              const Value* quote) {
  // The price an open option lot is valued at.
  auto option_price = [&](double settlement) {
    double price = settlement;
    if (quote) {
      const double last = quote->as_map().at(literal_key<"LastPrice">()).as_float();
      if (books::within_band(quote->as_map(), last)) price = last;
    }
    return price;
  };
  Sums s;
  if (series.irregular == 0) {
    // The same part from the lot's facts, term by term.
    const books::LotFacts& d = series.facts[n];
    if (!option && d.has_close_profit) s.close_profit = d.close_profit;
    const double vol = d.volume_f;
    if (vol > 0) {
      if (!option) {
        s.position_profit = d.by_date;
        s.float_profit = d.by_trade;
      } else {
        const double price = option_price(d.settlement);
        s.option_value = vol * vm * price * d.sign;
        s.float_profit = vol * vm * (price - d.open) * d.sign;
      }
    }
    return s;
  }
  const Record& d = entries[series.positions[n]].second.as_map();
  if (!option)
    if (const Value* c = d.find(literal_key<"CloseProfitByDate">())) s.close_profit = c->as_float();
  const double vol = d.at(literal_key<"Volume">()).as_float();
  if (vol > 0) {
    if (!option) {
      s.position_profit = d.at(literal_key<"PositionProfitByDate">()).as_float();
      s.float_profit = d.at(literal_key<"PositionProfitByTrade">()).as_float();
    } else {
      const double dr = books::signed_direction(d.at(literal_key<"Direction">()));
      const double price = option_price(d.at(literal_key<"SettlementPrice">()).as_float());
      s.option_value = vol * vm * price * dr;
      s.float_profit = vol * vm * (price - d.at(literal_key<"OpenPrice">()).as_float()) * dr;
    }
  }
  return s;
}

template <class Sums, class Put>
void each_lot_part(const books::LotSeries& series, const Record::Entries& entries, bool option, double vm,
                   const Value* quote, Put&& put) {
  for (size_t n = 0; n < series.positions.size(); ++n) put(n, lot_part<Sums>(series, n, entries, option, vm, quote));
}

template <class Sums>
void add_to(Sums& s, const Sums& part) {
  s.position_profit += part.position_profit;
  s.float_profit += part.float_profit;
  s.option_value += part.option_value;
  s.close_profit += part.close_profit;
}

}  // namespace

Positions::Sums Positions::lot_sums(const LotSeries& series, bool option, double vm, const Value* quote) const {
  Sums s;
  each_lot_part<Sums>(series, books_.details.entries(), option, vm, quote, [&](size_t, const Sums& part) { add_to(s, part); });
  return s;
}

void Positions::set_lot_parts(const LotSeries& series, bool option, double vm, const Value* quote) {
  // The running sums are redone from the first lot whose part changed in its bits (a tick that
  // leaves the lots' figures as they were redoes none).
  each_lot_part<Sums>(series, books_.details.entries(), option, vm, quote,
                      [&](size_t n, const Sums& part) { lot_parts_.set(series.positions[n], part); });
}

void Positions::set_instrument_parts(const LotSeries& series) {
  static const Sums kNoPart{};
  const Value* ins = instruments_.instruments.find(Value(series.id));
  if (!ins) {  // a lot without instrument record stays out
    for (size_t pos : series.positions) lot_parts_.set(pos, kNoPart);
    return;
  }
  const Record& ir = ins->as_map();
  const bool option = books::is_option_type(ir.at(literal_key<"OptionsType">()));
  const double vm = option ? ir.at(literal_key<"VolumeMultiple">()).as_float() : 0.0;
  const Value* quote = option ? books_.quotes.find(Value(series.id)) : nullptr;
  set_lot_parts(series, option, vm, quote);
}

void Positions::set_written_part(const LotSeries& series, size_t n) {
  static const Sums kNoPart{};
  const Value* ins = instruments_.instruments.find(Value(series.id));
  if (!ins) {  // a lot without instrument record stays out
    lot_parts_.set(series.positions[n], kNoPart);
    return;
  }
  const Record& ir = ins->as_map();
  const bool option = books::is_option_type(ir.at(literal_key<"OptionsType">()));
  const double vm = option ? ir.at(literal_key<"VolumeMultiple">()).as_float() : 0.0;
  const Value* quote = option ? books_.quotes.find(Value(series.id)) : nullptr;
  lot_parts_.set(series.positions[n],
                 lot_part<Sums>(series, n, books_.details.entries(), option, vm, quote));
}

Positions::Sums Positions::refresh_sums() {
  index_details();
  // The figures are the sums over the lots in book order, left to right, as a walk of the book
  // adds them: each lot's part is kept by its place (books::RunningSums), and a change redoes the
  // parts of the instruments it names and the sums from the first part that changed on. A change
  // nobody named redoes all of them.
  const size_t lots = std::as_const(books_.details).entries().size();
  // Lots appended since start with no part; their instruments are among the marked ones (the
  // index names every instrument it appends to).
  if (!all_dirty_ && lot_parts_.size() < lots) lot_parts_.grow(lots - lot_parts_.size());
  if (all_dirty_ || lot_parts_.size() != lots) {
    lot_parts_.reset(lots);  // every running sum, whatever the parts
    for (const auto& [id, series] : lots_by_id_) set_instrument_parts(series);
    all_dirty_ = false;
  } else {
    // A lot written or appended alone (a fill's): its part is the one that changed, its
    // instrument's other lots' parts are as they were (unless the instrument is redone whole).
    for (size_t pos : parts_written_) {
      if (pos >= lot_at_.size()) continue;
      const auto [series, n] = lot_at_[pos];
      if (dirty_.empty() || !dirty_.count(series->id)) set_written_part(*series, n);
    }
    for (const std::string& id : dirty_) {
      auto lots_of = lots_by_id_.find(id);
      if (lots_of == lots_by_id_.end()) continue;
      // The quote's own id: its instrument's figures from the facts the engine holds (a plain
      // id's facts are read from its own record, as set_instrument_parts reads them).
      const Facts* f = engine_facts_ && *engine_id_ == id ? engine_facts_ : nullptr;
      if (f && f->known && !f->comb) {
        const Value* quote = nullptr;
        if (f->option) {
          const Record::Entries& cached = books_.quotes.entries();
          quote = f->quote_at < cached.size() && cached[f->quote_at].first.same_word(f->key)
                      ? &cached[f->quote_at].second
                      : books_.quotes.find(f->key);
        }
        set_lot_parts(lots_of->second, f->option, f->option ? f->vm : 0.0, quote);
      } else {
        set_instrument_parts(lots_of->second);
      }
    }
  }
  dirty_.clear();
  parts_written_.clear();
  return lot_parts_.total();
}

Positions::AccountTotals Positions::instrument_totals(const std::string& id) {
  index_details();
  const Sums s = instrument_sums(id);
  return AccountTotals{s.close_profit, s.position_profit, s.float_profit, s.option_value};
}

Positions::Sums Positions::record_sums() {
  // The held records in book order, found again once a writer marked the position book: the sum
  // over them has the bits of the sum over every record, whose flat sides add 0.0.
  const auto& entries = books_.positions.entries();
  if (held_stale_ || held_size_ != entries.size()) {
    held_.clear();
    for (size_t n = 0; n < entries.size(); ++n) {
      const Record& r = entries[n].second.as_map();
      const Value* pl = r.find(literal_key<"pos_long">());
      const Value* ps = r.find(literal_key<"pos_short">());
      if ((pl && pl->as_float() != 0) || (ps && ps->as_float() != 0)) held_.push_back(n);
    }
    held_size_ = entries.size();
    held_stale_ = false;
    held_parts_.clear();  // read again below, once the places are found
  }
  if (held_places_.size() != held_.size()) held_places_.assign(held_.size(), {});
  // The h-th held record's part: what the walk adds for it (a record lacking a member throws, as
  // the walk does, and leaves no part kept).
  auto part_of = [&](size_t h) -> std::array<double, 2> {
    const Record& r = entries[held_[h]].second.as_map();
    std::array<uint32_t, 6>& at = held_places_[h];
    const bool long_side = kept_at(r, literal_key<"pos_long">(), at[0]).as_float() != 0,
               short_side = kept_at(r, literal_key<"pos_short">(), at[1]).as_float() != 0;
    return {(long_side ? kept_at(r, literal_key<"position_profit_long">(), at[2]).as_float() : 0.0) +
                (short_side ? kept_at(r, literal_key<"position_profit_short">(), at[3]).as_float() : 0.0),
            (long_side ? kept_at(r, literal_key<"float_profit_long">(), at[4]).as_float() : 0.0) +
                (short_side ? kept_at(r, literal_key<"float_profit_short">(), at[5]).as_float() : 0.0)};
  };
  if (held_parts_.size() != held_.size()) {
    std::vector<std::array<double, 2>> parts(held_.size());
    for (size_t h = 0; h < held_.size(); ++h) parts[h] = part_of(h);
    held_parts_ = std::move(parts);
  } else if (engine_facts_) {
    // The record of the quote being taken, which the engine may have just revalued, and the
    // combinations its quote revalued as their leg's.
    auto read_again = [&](size_t place) {
      const auto found = std::lower_bound(held_.begin(), held_.end(), place);
      if (found == held_.end() || *found != place) return;
      const auto h = static_cast<size_t>(found - held_.begin());
      try {
        held_parts_[h] = part_of(h);
      } catch (...) {
        held_parts_.clear();  // read again whole at the next quote, which throws as this one
        throw;
      }
    };
    read_again(engine_facts_->position_at);
    for (const auto& revalued : combos_revalued_) read_again(revalued.second);
  }
  Sums s;
  for (const std::array<double, 2>& part : held_parts_) {
    s.position_profit += part[0];
    s.float_profit += part[1];
  }
  return s;
}

Positions::AccountTotals Positions::account_totals() {
  const Sums s = refresh_sums();
  return AccountTotals{s.close_profit, s.position_profit, s.float_profit, s.option_value};
}

void Positions::run_quotes(OwnerChan& in) {
  // Quotes wait in the channel, in arrival order, until the login; a stopping trader ends the wait.
  if (!ctx_.wait_login()) return;
  last_funds_ = now_of(ctx_);
  // Quotes that come while the trader is logged out again (a reconnection) are not taken in then,
  // but the latest of each instrument is kept, in the order the instruments came, and taken in
  // once logged in. Dropping them would leave the cache at the price from before the loss for an
  // instrument whose market has not moved since (the market-data gateway passes on changes
  // only): its lots would be valued at that price by the re-initialisation and summed at it into
  // the account on every later quote, apart from the front's valuation.
  std::vector<Value> held;
  std::unordered_map<std::string, size_t> held_at;
  constexpr auto kLoginPoll = std::chrono::milliseconds(10);
  for (;;) {
    if (!held.empty() && ctx_.is_login()) {
      std::vector<Value> now = std::move(held);
      held.clear();
      held_at.clear();
      for (Value& q : now) take_quote(std::move(q));
      continue;
    }
    std::optional<Value> got;
    if (held.empty())
      got = in.get();
    else
      got = in.get_for(kLoginPoll);  // quotes are held: look at the login flag again soon
    if (!got) continue;
    Value item = std::move(*got);
    if (is_exception_token(item)) return;
    if (ctx_.is_login()) {
      take_quote(std::move(item));
      continue;
    }
    const Value* id = item.is_map() ? quote_member(item.as_map(), quote_positions().InstrumentID) : nullptr;
    if (!id || !id->is_str()) continue;  // not a quote: take_quote would drop it too
    auto [at, fresh] = held_at.emplace(id->as_str(), held.size());
    if (fresh)
      held.push_back(std::move(item));
    else
      held[at->second] = std::move(item);
  }
}

bool Positions::take_quote(Value item) {
  const TraderPolicy& policy = policy_of(ctx_);
  // The host is told once the item is done with, however the steps below end: last, after the
  // notices are out and the lock released.
  struct Done {
    const TraderPolicy& policy;
    bool end_marker = false;
    ~Done() {
      if (policy.item_done) policy.item_done(end_marker);
    }
  } done{policy};
  // Read through const access: a quote shared with the market-data gateway's cache is copied
  // only once the engine writes to it, and a dropped quote never is.
  const Value& seen = item;
  const QuotePositions& at = quote_positions();
  if (!policy.end_marker_key.empty() && seen.is_map()) {
    // The key interned once per text (a policy's marker stays the same for the process).
    thread_local std::string marker_text;
    thread_local Value marker_key;
    if (marker_text != policy.end_marker_key) {
      marker_text = policy.end_marker_key;
      marker_key = Value::key(marker_text);
    }
    const Value& key = marker_key;
    if (seen.as_map().contains(key)) {
      ctx_.push(notice(key, key));
      done.end_marker = true;
      return false;
    }
  }
  // The trader's trading day follows every quote taken, also one the steps below drop.
  if (policy.trading_day_from_quote && seen.is_map() && ctx_.set_trading_day)
    if (const Value* day = quote_member(seen.as_map(), at.TradingDay); day && day->is_str())
      ctx_.set_trading_day(day->as_str());
  const Value* idv = seen.is_map() ? quote_member(seen.as_map(), at.InstrumentID) : nullptr;
  // The market-data gateway's own quote (its steps name it) holds numbers in every member of a
  // number kind: nothing to look at but its id and instant.
  const QuoteSteps* steps = idv && idv->is_str() ? gateway_steps(seen.as_map()) : nullptr;
  const bool bad = !seen.is_map() || (!quote_checked_on_this_thread(seen.as_map(), policy.change_filter_datetime, !steps) &&
                                       !quote_defect(seen.as_map(), policy.change_filter_datetime, !steps).empty());
  if (bad) {
    ctx_.log(now_text(ctx_) + " -丢弃无效行情:" + repr(item) + "\n", true);
    return false;
  }
  const std::string id = idv->as_str();  // a copy: writing the quote may move its texts
  reclaim_notices();
  // The list of this quote's notices reuses the room of the last quote's.
  std::vector<Value> notices = std::move(notice_room_);
  notices.reserve(4);  // position, account, quote and a combination: no regrowth under the lock
  struct KeepRoom {
    std::vector<Value>& list;
    std::vector<Value>& room;
    ~KeepRoom() {
      list.clear();  // outside data_lock: what a failed quote left in it is released here
      room = std::move(list);
    }
  } keep_room{notices, notice_room_};
  Value enriched;
  after_release_ = {};
  // The clock read once per quote: the texts the enrichment stamps and the funds interval.
  quote_now_ = now_of(ctx_);
  // The mark a leg of a working spread order had before this quote: the account's frozen money
  // follows the move (Accounting::follow_spread_leg). One look at an empty map otherwise.
  std::optional<std::optional<double>> spread_leg_was;
  try {
    std::lock_guard lk(*ctx_.lock);
    spread_leg_was = accounting_.spread_leg_mark(id);
    if (!engine_locked(item, id, steps, notices, enriched)) return false;
  } catch (const std::exception& e) {
    if (!policy.skip_failing_quotes) throw;
    ctx_.log(now_text(ctx_) + " -丢弃无法处理的行情:" + e.what() + "," + repr(item) + "\n", true);
    return false;
  }
  bool followed = false;
  if (spread_leg_was)
    if (Value account = accounting_.follow_spread_leg(id, *spread_leg_was); !account.is_none()) {
      notices.push_back(notice(literal_key<"account">(), std::move(account)));
      followed = true;
    }
  {
    // The notices and copies are published in order, and each consumer parked on a thread
    // channel is woken once after all of them: a wake is a system call, and one made between two
    // notices would hold the later ones up behind it.
    ThreadChan::WakeBatch wakes;
    // The host's step of a new trading day (its equity point) goes between the account's notice
    // and the quote's, as the day row was made between them.
    for (size_t n = 0; n < notices.size(); ++n) {
      if (n == after_at_ && after_release_) std::exchange(after_release_, {})();
      ctx_.push(Value(notices[n]));  // shares the body: kept to be written again once let go
    }
    if (policy.market_data_copies) ctx_.market_data(enriched);
  }
  for (Value& n : notices) sent_notices_.push_back(std::move(n));
  // The funds interval runs on the policy's clock; a trader whose own books hold the truth never
  // asks the front for its account.
  if (policy_of(ctx_).truth == BookTruth::Front) {
    const auto now = quote_now_;
    const auto interval = runtime_settings().duration(RuntimeSettings::FundsQueryInterval);
    // Quiet: its answer is not passed on to the owner nor logged.
    const auto quiet = [] { return Record{{Value("no_back"), Value(true)}, {Value("no_log"), Value(true)}}; };
    if (now - last_funds_ > interval) {
      last_funds_ = now;
      ctx_.send("ReqQryTradingAccount", quiet());
    } else if (followed && ctx_.send_once) {
      // The front's quote and its account answers reach the trader by two roads: an answer made
      // after the front moved this leg but taken before this quote already held the move, which
      // the follow has now added again; one made before the move but taken after the follow
      // took it back out. Either stays until the account is asked again, so it is asked again
      // now: the answer is made after this quote and comes after any answer already on its way.
      // Coalesced with one still waiting unsent, so a fast-moving leg costs at most the query
      // road's pace while a spread order works.
      ctx_.send_once("ReqQryTradingAccount", quiet());
    }
  }
  return true;
}

void Positions::reclaim_notices() {
  // Outside data_lock: a payload let go here may be the last holder of a record the books
  // dropped meanwhile, and is freed here.
  constexpr size_t kKept = 8;
  size_t keep = 0;
  for (Value& n : sent_notices_) {
    if (!n.as_map().shared()) {
      if (notice_pool_.size() < kKept) {
        n.as_map().value_at(0) = Value();
        notice_pool_.push_back(std::move(n));
      }
      continue;
    }
    sent_notices_[keep++] = std::move(n);
  }
  sent_notices_.resize(keep);
  // A consumer far behind holds every notice: the oldest are no longer waited for (the consumer
  // frees them), so the look above stays a few records long.
  if (sent_notices_.size() > kKept)
    sent_notices_.erase(sent_notices_.begin(), sent_notices_.end() - static_cast<std::ptrdiff_t>(kKept));
}

Value Positions::reused_notice(const Value& key, Value payload) {
  for (size_t n = 0; n < notice_pool_.size(); ++n) {
    Record& r = notice_pool_[n].as_map();
    if (!r.entries()[0].first.same_word(key)) continue;
    r.value_at(0) = std::move(payload);
    Value out = std::move(notice_pool_[n]);
    // The pool's records of one key are alike: the last takes the freed place, nothing shifts.
    if (n + 1 != notice_pool_.size()) notice_pool_[n] = std::move(notice_pool_.back());
    notice_pool_.pop_back();
    return out;
  }
  return notice(key, std::move(payload));
}

const QuoteSteps* Positions::gateway_steps(const Record& q) noexcept {
  const QuoteSteps* steps = quote_steps_on_this_thread();
  return steps && steps->source != 0 && steps->quote == body_of(q) && q.layout() == &quote_layout() ? steps : nullptr;
}

namespace {
size_t slot_of_text(const InternedText* k, size_t mask) noexcept {
  return static_cast<size_t>((reinterpret_cast<std::uintptr_t>(k) >> 4) * 0x9E3779B97F4A7C15ull >> 32) & mask;
}
}  // namespace

const Positions::Facts* Positions::FactsByText::find(const InternedText* k) const noexcept {
  if (slots.empty()) return nullptr;
  const size_t mask = slots.size() - 1;
  for (size_t n = slot_of_text(k, mask);; n = (n + 1) & mask) {
    if (slots[n].first == k) return slots[n].second;
    if (!slots[n].first) return nullptr;
  }
}

void Positions::FactsByText::insert(const InternedText* k, const Facts* f) {
  if (2 * (used + 1) > slots.size()) {
    // At most half full: the probes stay short and a free slot always ends a search.
    std::vector<std::pair<const InternedText*, const Facts*>> old;
    old.swap(slots);
    slots.assign(std::max<size_t>(64, 2 * old.size()), {nullptr, nullptr});
    used = 0;
    for (const auto& [ok, of] : old)
      if (ok) insert(ok, of);
  }
  const size_t mask = slots.size() - 1;
  size_t n = slot_of_text(k, mask);
  while (slots[n].first && slots[n].first != k) n = (n + 1) & mask;
  if (!slots[n].first) ++used;
  slots[n] = {k, f};
}

const Positions::Facts& Positions::facts_of(const Value& id_text, const std::string& id) {
  const InternedText* k = id_text.interned();
  if (!k) return facts_of(id);
  if (const Facts* found = facts_by_text_.find(k)) return *found;
  const Facts& f = facts_of(id);
  facts_by_text_.insert(k, &f);  // facts_ keeps its entries in place until one is dropped
  return f;
}

const Positions::Facts& Positions::facts_of(const std::string& id) {
  auto found = facts_.find(id);
  if (found != facts_.end()) return found->second;
  Facts f;
  f.key = Value::key(id);
  const Record& instruments = instruments_.instruments;
  const Value* own = instruments.find(Value(id));
  const Value* src = own;
  f.comb = books::is_combination(id);
  if (f.comb) {
    try {
      std::tie(f.leg1, f.leg2) = books::two_legs(id);
      f.legs_ok = true;
    } catch (const std::invalid_argument&) {
    }
    src = f.legs_ok && instruments.contains(Value(f.leg2)) ? instruments.find(Value(f.leg1)) : nullptr;
    comb_facts_.push_back(id);
    f.leg1_key = Value::key(f.leg1);
    f.leg2_key = Value::key(f.leg2);
  }
  f.known = own && src;
  if (own) f.option = books::is_option_type(own->as_map().at(literal_key<"OptionsType">()));
  if (f.known) {
    const Record& r = src->as_map();
    f.vm = r.at(literal_key<"VolumeMultiple">()).as_float();
    f.price_decs = Value(static_cast<long long>(books::price_decs(r.at(literal_key<"PriceTick">()))));
    std::string cls = books::ins_class(own->as_map());
    if (cls == "COMB") cls = policy_of(ctx_).combination_class;  // the policy's class of a combination
    f.ins_class = Value::key(cls);
  }
  return facts_.emplace(id, std::move(f)).first->second;
}

namespace {

// A member of a quote of the quote layout read or written by position, any other quote by key.
const Value& member(const Record& q, size_t pos) {
  if (const Value* v = quote_member(q, pos)) return *v;
  throw KeyError(repr(quote_layout().key(pos)));
}
double number_at(const Record& q, size_t pos) { return member(q, pos).as_float(); }
using books::same_figure;

// Writes src over dst. A text over a text is written into the string already there, so the
// cached quote releases nothing when a tick rewrites it (the texts of one instrument's quotes
// keep their lengths); anything else is a plain assignment.
void write_value(Value& dst, const Value& src) {
  if (src.is_str() && dst.is_str() && !src.interned() && !dst.interned()) {
    std::string& text = dst.as_str();
    if (text != src.as_str()) text.assign(src.as_str());
    return;
  }
  dst = src;
}

void put(Record& q, size_t pos, const Value& v) {
  if (const size_t* places = quote_places(q.layout())) {
    const size_t at = places[pos];
    if (at < q.size()) {
      if (!same_figure(std::as_const(q).value_at(at), v)) write_value(q.value_at(at), v);
      return;
    }
  }
  q.set(quote_layout().key(pos), v);  // appended in layout order, the layout stays
}

// The members `which` of `q` written over `now`, each only where it differs: `now` the values of
// a record of the same layout, or of one whose member for q's member n stands at `places[n]`.
void write_members(const Record::ValuesInPlace& now, const Record& q, QuoteMembers which,
                   const uint32_t* places = nullptr) {
  const Record::Entries& in = q.entries();
  if (in.size() < 64) which &= (QuoteMembers{1} << in.size()) - 1;
  for (; which; which &= which - 1) {
    const size_t n = static_cast<size_t>(__builtin_ctzll(which));
    Value& dst = now[places ? places[n] : n];
    if (!same_figure(dst, in[n].second)) write_value(dst, in[n].second);
  }
}

// Every member of `q` written over `now`, the values of a record of the same layout, each only
// where it differs.
void write_all(const Record::ValuesInPlace& now, const Record& q) {
  const Record::Entries& in = q.entries();
  for (size_t n = 0; n < in.size(); ++n)
    if (!same_figure(now[n], in[n].second)) write_value(now[n], in[n].second);
}

// The member of a cached quote that may hold another figure than the quote brought and that the
// enrichment does not write again from every quote: a combination's price (its legs' spread,
// written by its legs' quotes too, left as the quote brought it when a leg has no quote). Written
// from every quote whatever changed, as the whole write does. (The enrichment's other members are
// written from every quote, or never: the average price, price_decs and ins_class always; the days
// always or never, as the policy says; the update time whenever the quote's is empty, and the
// quote's when it is not, which then came with the tick that set it.)
QuoteMembers rewritten_by_legs() { return QuoteMembers{1} << quote_positions().LastPrice; }

// Every member the enrichment may write (the two it appends included).
QuoteMembers written_by_enrichment() {
  static const QuoteMembers members = [] {
    const QuotePositions& at = quote_positions();
    QuoteMembers m = 0;
    for (size_t pos : {at.LastPrice, at.AveragePrice, at.TradingDay, at.ActionDay, at.UpdateTime, at.price_decs, at.ins_class})
      m |= QuoteMembers{1} << pos;
    return m;
  }();
  return members;
}

// The quote's values written over the cached quote's, key by key (keys the quote lacks keep
// their cached values). Both in one layout (the usual case): by position, in place, and only
// the members that changed (most of a depth record stays as it was from tick to tick).
void write_over(Record& cached, const Record& q) {
  if (cached.layout() && cached.layout() == q.layout() && q.size() <= cached.size()) {
    // The body is made the cache's own before anything of it is read: a changed quote writes at
    // least one member, and entries read from a body another holder shares could be released
    // under the reader by that holder once the write has copied the body.
    write_all(cached.values_in_place(), q);
    return;
  }
  cached.update(q);
}

// The value under `key` in `book`, looked for first at `at` (where it stood when last found),
// which then follows it: a book whose entries moved is searched. Writable, as Record::find.
Value* find_at(Record& book, const Value& key, size_t& at) {
  const Record::Entries& entries = std::as_const(book).entries();
  if (at < entries.size() && entries[at].first.same_word(key)) return &book.value_at(at);
  const size_t found = std::as_const(book).position_of(key);
  if (found == Record::npos) return nullptr;
  at = found;
  return &book.value_at(at);
}

// Whether `cached` holds every key of `layout`: then `places` holds where each stands (kept from
// the last quote while the keys stay where they were, found again otherwise).
bool cache_places(std::vector<uint32_t>& places, const Record& cached, const KeyLayout& layout) {
  const Record::Entries& entries = cached.entries();
  bool kept = places.size() == layout.size();
  for (size_t n = 0; kept && n < places.size(); ++n)
    kept = places[n] < entries.size() && entries[places[n]].first.same_word(layout.key(n));
  if (kept) return true;
  places.assign(layout.size(), 0);
  for (size_t n = 0; n < layout.size(); ++n) {
    const Value* v = cached.find(layout.key(n));
    if (!v) {
      places.clear();
      return false;
    }
    places[n] = static_cast<uint32_t>(reinterpret_cast<const char*>(v) - reinterpret_cast<const char*>(&entries[0].second)) /
                sizeof(Record::Entry);
  }
  return true;
}

// Python's == of two figures, answered at once by the same word but for a NaN (equal to nothing).
bool same_value(const Value& v, const Value& c) {
  if (v.same_word(c) && (!v.is_float() || !std::isnan(v.as_float()))) return true;
  return v == c;
}

bool unchanged(const Record& quote, const Record& cached_quote, bool compare_datetime) {
  if (compare_datetime) {
    const Value* c = cached_quote.find(literal_key<"datetime">());
    if (!c || !same_value(quote.at(literal_key<"datetime">()), *c)) return false;
  }
  const QuoteReader q(quote), cached(cached_quote);
  for (size_t pos : quote_positions().change) {
    const Value* c = cached(pos);
    if (!c) return false;
    const Value* in = q(pos);
    if (!in) throw KeyError(repr(quote_layout().key(pos)));
    const Value& v = *in;
    // Python's ==, whose answer the same word gives at once, but for a NaN (equal to nothing).
    if (v.same_word(*c) && (!v.is_float() || !std::isnan(v.as_float()))) continue;
    if (!(v == *c)) return false;
  }
  return true;
}

// Within the quote's limit prices, both inclusive.
bool in_band(const Record& q, double p) {
  const QuotePositions& at = quote_positions();
  return number_at(q, at.LowerLimitPrice) <= p && p <= number_at(q, at.UpperLimitPrice);
}

// Record::set of `key` to `v`, the key looked for first at `place` (kept_member).
void set_kept(Record& r, const Value& key, Value v, uint32_t& place) {
  if (kept_member(std::as_const(r), key, place))
    r.value_at(place) = std::move(v);
  else
    r.set(key, std::move(v));
}

// The price a plain instrument's lots are valued at: its LastPrice within its limits, else its
// PreSettlementPrice (books::lot_mark, read by the quote's positions).
double leg_mark(const Record& q) {
  const QuotePositions& at = quote_positions();
  const double last = number_at(q, at.LastPrice);
  return in_band(q, last) ? last : number_at(q, at.PreSettlementPrice);
}

double leg_spread(const Record& q1, const Record& q2) {
  const size_t last = quote_positions().LastPrice;
  const double p1 = number_at(q1, last), p2 = number_at(q2, last);
  return in_band(q1, p1) && in_band(q2, p2) ? p1 - p2 : kNan;
}

}  // namespace

std::pair<const Value*, const Value*> Positions::leg_quotes(const Facts& comb) {
  if (!comb.legs_ok) return {nullptr, nullptr};
  const Value* q1 = books_.quotes.find(comb.leg1_key);
  const Value* q2 = books_.quotes.find(comb.leg2_key);
  if (!q1 || !q2) return {nullptr, nullptr};
  // A leg's snapshot (a back-test's first row of its frame, a blank quote for a leg without
  // one) is no price the market has reached: the spread is not made of it.
  if (policy_of(ctx_).legs_quoted_by_engine && (!quote_taken(comb.leg1) || !quote_taken(comb.leg2)))
    return {nullptr, nullptr};
  return {q1, q2};
}

std::optional<std::pair<double, double>> Positions::combination_marks(const Facts& comb, const Record& c) {
  const bool given_prices = policy_of(ctx_).value_at_given_prices;
  bool revalued = true;
  double mark = kNan;
  const auto [q1, q2] = leg_quotes(comb);
  if (q1 && q2)
    // books::combination_mark: each leg as its own lots are valued (value_held), so the
    // spread's profit is its legs'.
    mark = leg_mark(q1->as_map()) - leg_mark(q2->as_map());
  else
    revalued = false;
  // A leg not quoted (or without a price): the price the combination's quote carries, its legs'
  // LastPrice spread where both are quoted (written into it by the legs' quotes), else its own.
  if (given_prices && (!revalued || std::isnan(mark))) {
    mark = number_at(c, quote_positions().LastPrice);
    revalued = true;
  }
  if (!revalued || (given_prices && std::isnan(mark))) return std::nullopt;
  return std::pair{mark, mark};
}

bool Positions::revalue_sides(const Facts& f, Value& held, double bid, double ask) {
  const double vm = f.vm;
  const Record& seen_pos = std::as_const(held).as_map();
  uint32_t* places = f.position_places;
  const double pl = kept_at(seen_pos, literal_key<"pos_long">(), places[0]).as_float(),
               ps = kept_at(seen_pos, literal_key<"pos_short">(), places[1]).as_float();
  const double ol = kept_at(seen_pos, literal_key<"open_price_long">(), places[2]).as_float(),
               hl = kept_at(seen_pos, literal_key<"position_price_long">(), places[3]).as_float();
  const double os = kept_at(seen_pos, literal_key<"open_price_short">(), places[4]).as_float(),
               hs = kept_at(seen_pos, literal_key<"position_price_short">(), places[5]).as_float();
  const std::pair<const Value*, double> figures[] = {
      {&literal_key<"float_profit_long">(), pl != 0 ? (bid - ol) * pl * vm : kNan},
      {&literal_key<"position_profit_long">(), pl != 0 ? (bid - hl) * pl * vm : kNan},
      {&literal_key<"float_profit_short">(), ps != 0 ? (os - ask) * ps * vm : kNan},
      {&literal_key<"position_profit_short">(), ps != 0 ? (hs - ask) * ps * vm : kNan}};
  // Written only where the figure changed, so a position record a consumer still holds in an
  // earlier notice is not copied for nothing. The second body holds the same keys in the
  // same places, so a figure found is written at its place; a missing one is appended.
  bool changed = false;
  for (size_t n = 0; n < 4; ++n) {
    const auto& [k, figure] = figures[n];
    const Value v(figure);
    uint32_t& place = places[6 + n];
    const Value* now = kept_member(std::as_const(held).as_map(), *k, place);
    if (now && same_figure(*now, v)) continue;
    if (!changed) held.as_map().own_with_second(f.second_position);
    if (now)
      held.as_map().value_at(place) = v;
    else
      held.as_map().set(*k, v);
    changed = true;
  }
  return changed;
}

bool Positions::engine_locked(const Value& item, const std::string& id, const QuoteSteps* steps, std::vector<Value>& notices,
                              Value& enriched) {
  if (!books_.unsubscribed.empty() && books_.unsubscribed.count(id)) return false;
  const QuotePositions& at = quote_positions();
  const Facts& f = facts_of(*quote_member(item.as_map(), at.InstrumentID), id);
  const Value& key = f.key;
  struct EngineFacts {
    Positions& p;
    ~EngineFacts() { p.engine_facts_ = nullptr, p.engine_id_ = nullptr; }
  } engine_facts{*this};
  engine_facts_ = &f;
  engine_id_ = &id;
  const Record& q = item.as_map();  // read only: it stays the market-data gateway's
  Value* cached = find_at(books_.quotes, key, f.quote_at);
  const TraderPolicy& policy = policy_of(ctx_);
  // A quote of the gateway that follows the very tick the cached quote holds differs from it in a
  // member that counts (the gateway hands on no other): looked at only otherwise. Not for a
  // combination, whose cached price is its legs' spread, nor when the quote's stamp counts too.
  const bool follows_cached =
      steps && cached && !f.comb && !policy.change_filter_datetime && steps->ticks[1] != 0 &&
      ((f.quote_ticks.source == steps->source && f.quote_ticks.of(body_of(std::as_const(*cached).as_map())) == steps->ticks[1]) ||
       (f.cached_source == steps->source && f.cached_tick == steps->ticks[1]));
  // Taken: the cached quote holds this quote's figures from here on (an unchanged one's too).
  if (!f.quote_taken) {
    taken_quotes_.insert(id);
    f.quote_taken = true;
  }
  if (policy.drop_unchanged_quotes && cached && !follows_cached &&
      unchanged(q, std::as_const(*cached).as_map(), policy.change_filter_datetime))
    return false;

  // Enrichment from the instrument facts, computed once per id; figures read from the quote as
  // it came, written into `target`.
  auto enrich = [&](Record& target) {
    if (f.comb) {
      const auto [q1, q2] = leg_quotes(f);
      if (q1 && q2) put(target, at.LastPrice, Value(leg_spread(q1->as_map(), q2->as_map())));
    }
    if (f.known) {
      put(target, at.price_decs, f.price_decs);
      put(target, at.ins_class, f.ins_class);
      const double volume = number_at(q, at.Volume), turnover = number_at(q, at.Turnover);
      double avg = kNan;
      if (volume != 0.0 && turnover != 0.0) {
        if (policy.czce_average_price && books::is_text(member(q, at.ExchangeID), "CZCE")) {
          avg = turnover / volume;
        } else if (f.vm != 0.0) {
          avg = turnover / volume / f.vm;
        }
      }
      put(target, at.AveragePrice, Value(avg));
    } else if (reported_.insert(id).second) {
      ctx_.log(now_text(ctx_) + " -行情合约无合约信息,不做估值:" + id + "\n", true);
    }
    refresh_day_texts();
    if (!policy.trading_day_from_quote) {
      put(target, at.TradingDay, trading_day_);
      put(target, at.ActionDay, action_day_);
    }
    const Value* ut = quote_member(q, at.UpdateTime);
    if (!ut || (ut->is_str() && ut->as_str().empty())) put(target, at.UpdateTime, hms_);
  };

  // Cache, and the record the notice carries. The usual case: a quote as the gateway builds it
  // over a cached quote of the whole layout, which the enriched quote fills key for key. There the
  // cached quote is written in place and enriched, and the notice shares it: the quote that came
  // is never written (the gateway refills it in place once the engine lets go), the cached quote
  // is copied only while a consumer still holds an earlier notice of it, and nothing the cache
  // held is released under the lock. Any other quote is enriched in a copy of its own, which the
  // notice carries with the quote's keys in the quote's order, and merged into the cache.
  // A quote in a layout that extends the quote layout (a back-test row with its own keys) goes
  // the same way.
  const KeyLayout* layout = q.layout();
  const bool in_place = cached && f.known && quote_places(layout) &&
                        q.size() + 2 == layout->size() && cached->as_map().layout() == layout &&
                        cached->as_map().size() == layout->size();
  // A cached quote of other keys' order (a depth answer's, its members sorted by name) next to
  // quotes of the layout: the notice's record is the id's own, kept in the quote's layout and
  // written and enriched in place (as `item` enriched in a copy would be, to the bit), and the
  // cached quote takes its figures by position, in its own order.
  const bool beside = !in_place && cached && f.known && quote_places(layout) &&
                      q.size() + 2 == layout->size() && cached->is_map() &&
                      cache_places(f.cache_places, std::as_const(*cached).as_map(), *layout);
  // Writes the quote into `c`, a record of its layout that the id's notices carry, and enriches
  // it. The body written holds, after the write and the enrichment, the quote's members and the
  // enrichment's figures whatever it held before: so a body a consumer still holds in an earlier
  // notice gives way to the second body when no one holds that one (swapped, not copied), and
  // only the members that differ are written. When the market-data gateway handed the quote's
  // steps (this quote, on this thread) and the body holds one of its recent quotes of the id,
  // only the members changed since are looked at. `ticks` names what the two bodies hold.
  auto write_body = [&](Record& c, Record& second, Facts::BodyTicks& ticks) {
    if (c.shared()) {
      if (!second.empty() && !second.shares_body_with(c) && !second.shared() && second.layout() == c.layout() &&
          second.size() == c.size())
        std::swap(c, second);
      else
        second = c;  // serves once its holders let go; the write below copies the body
    }
    const bool same_source = steps && steps->source == ticks.source;
    const std::uint64_t base = same_source ? ticks.of(body_of(c)) : 0;
    const void* second_body = body_of(second);
    const std::uint64_t second_tick = same_source ? ticks.of(second_body) : 0;
    ticks = {};  // nothing named while the body is written (a failed write leaves it unknown)
    const Record::ValuesInPlace now = c.values_in_place();
    if (base)
      write_members(now, q, steps->since(steps->source, base) | rewritten_by_legs());
    else
      write_all(now, q);
    enrich(c);
    if (steps) {
      ticks.source = steps->source;
      ticks.body[0] = body_of(c);
      ticks.tick[0] = steps->ticks[0];
      if (second_body != ticks.body[0]) {
        ticks.body[1] = second_body;
        ticks.tick[1] = second_tick;
      }
    }
  };
  if (in_place) {
    write_body(cached->as_map(), f.second_quote, f.quote_ticks);
    enriched = *cached;
  } else if (beside) {
    Value& kept = f.notice_quote;
    if (kept.is_map() && kept.as_map().layout() == layout && kept.as_map().size() == layout->size()) {
      write_body(kept.as_map(), f.second_notice_quote, f.notice_ticks);
    } else {
      f.notice_ticks = {};
      kept = item;
      enrich(kept.as_map());
    }
    enriched = kept;
    // The cached quote takes the notice's figures in its own order. It holds the notice's figures
    // of the quote it last took: with that quote's tick known, only the members the gateway
    // changed since and those the enrichment writes are looked at.
    QuoteMembers which = kAllQuoteMembers;
    if (steps && f.cached_tick != 0 && f.cached_source == steps->source)
      which = steps->since(steps->source, f.cached_tick) | written_by_enrichment();
    f.cached_tick = 0;
    write_members(cached->as_map().values_in_place(), std::as_const(kept).as_map(), which, f.cache_places.data());
    if (steps) f.cached_source = steps->source, f.cached_tick = steps->ticks[0];
  } else {
    f.quote_ticks = {};  // figures of another source (or none yet)
    f.cached_tick = 0;
    enriched = item;
    Record& e = enriched.as_map();
    enrich(e);
    if (cached) {
      write_over(cached->as_map(), e);
    } else {
      cached = &books_.quotes.append_new(key, enriched);
      if (f.legs_ok) index_cached_combination(id);
    }
  }
  const Record& c = enriched.as_map();

  // Combinations holding this id as a leg.
  std::vector<const std::string*>& combos = combos_touched_;
  combos.clear();
  combos_revalued_.clear();
  if (!f.comb) {
    // The leg index only gains keys (a combination forgotten leaves its leg's list, not the
    // key): a list found stays this id's, and an id without one is looked for again only once
    // the index has gained a key.
    if (!f.combos && f.combos_seen != combos_by_leg_.size()) {
      auto it = combos_by_leg_.find(id);
      f.combos = it == combos_by_leg_.end() ? nullptr : &it->second;
      f.combos_seen = combos_by_leg_.size();
    }
    if (f.combos)
      for (const std::string& comb : *f.combos) {
        const Facts& cf = facts_of(comb);
        Value* cq = books_.quotes.find(cf.key);
        if (!cq) continue;
        const auto [q1, q2] = leg_quotes(cf);
        if (!q1 || !q2) continue;
        const Value spread(leg_spread(q1->as_map(), q2->as_map()));
        // A combination's cached quote a consumer still holds in an earlier notice is written
        // into its second body rather than copied, once its price moved.
        const Record& seen = std::as_const(*cq).as_map();
        const size_t* places = quote_places(seen.layout());
        if (places && places[at.LastPrice] < seen.size() && !same_figure(seen.value_at(places[at.LastPrice]), spread))
          cq->as_map().own_with_second(cf.second_quote);
        put(cq->as_map(), at.LastPrice, spread);
        combos.push_back(&comb);
        // A held combination is valued at its legs' marks (combination_marks), so a leg's quote
        // values it again at once: it would otherwise keep the last value until its own next
        // quote (where its own row comes before its legs' rows of the same instant, to the end).
        if (!cf.known) continue;
        Value* comb_held = find_at(books_.positions, cf.key, cf.position_at);
        if (!comb_held) continue;
        const Record& comb_pos = std::as_const(*comb_held).as_map();
        if (kept_at(comb_pos, literal_key<"pos_long">(), cf.position_places[0]).as_float() == 0 &&
            kept_at(comb_pos, literal_key<"pos_short">(), cf.position_places[1]).as_float() == 0)
          continue;
        if (const auto marks = combination_marks(cf, std::as_const(*cq).as_map()))
          if (revalue_sides(cf, *comb_held, marks->first, marks->second))
            combos_revalued_.emplace_back(cf.key, cf.position_at);
      }
  }

  // An option's value in the account follows its quote.
  if (f.option) dirty_.insert(id);

  // Revaluation of a held instrument and the account.
  Value* held = f.known ? find_at(books_.positions, key, f.position_at) : nullptr;
  if (held) {
    const Valued valued = value_held(f, *held, c);
    const double vm = f.vm, pl = valued.pl, ps = valued.ps, bid = valued.bid;
    bool position_changed = valued.changed;
    // A new trading day of a trader whose margins follow the day: this record's margins from its
    // open prices, then CurrMargin over the whole book. An option's margins are no money ratio's.
    const Value* day = quote_member(c, at.TradingDay);
    const bool new_day = (policy.day_margins || policy.new_trading_day) && day && !(*day == last_day_);
    // Nor a combination's: its price is a difference of its legs' prices, no amount a margin is
    // taken on; its lots keep what their fills held, the larger of their legs' margins.
    if (new_day && policy.day_margins && !f.option && !f.comb) {
      const Record& now_pos = std::as_const(*held).as_map();
      const double ml = pl != 0 ? now_pos.at(literal_key<"margin_rate_long">()).as_float() * pl *
                                      now_pos.at(literal_key<"open_price_long">()).as_float() * vm
                                : 0.0;
      const double ms = ps != 0 ? now_pos.at(literal_key<"margin_rate_short">()).as_float() * ps *
                                      now_pos.at(literal_key<"open_price_short">()).as_float() * vm
                                : 0.0;
      // Written where a figure moved, as the profits are: the notice goes out only then.
      const std::pair<const Value*,
                                                        double> margins[] = {{&literal_key<"margin_long">(), ml},
                                                                             {&literal_key<"margin_short">(), ms},
                                                                             {&literal_key<"margin">(), ml + ms}};
      for (const auto& [k, figure] : margins) {
        if ((k == &literal_key<"margin_long">() && pl == 0) || (k == &literal_key<"margin_short">() && ps == 0))
          continue;
        const Value v(figure);
        const Value* was = now_pos.find(*k);
        if (was && same_figure(*was, v)) continue;
        held->as_map().set(*k, v);
        position_changed = true;
        mark(MarkedBook::Positions, id);  // get_pos_margin reads this record's margin again
      }
      accounting_.set_account_figures(Record{{literal_key<"CurrMargin">(), get_pos_margin()}});
    }
    if (policy.profit_source == ProfitSource::Lots && !f.comb && !f.option) {
      const double mark = bid;
      const Value& count_key = books::lot_count_key(member(q, at.ExchangeID));
      const std::string& day = trading_day_.as_str();
      index_details();
      // The id's series, kept in its facts while the index is not built afresh.
      if (!f.series || f.series_generation != lots_generation_) {
        auto found = lots_by_id_.find(id);
        f.series = found == lots_by_id_.end() ? nullptr : &found->second;
        f.series_generation = lots_generation_;
      }
      books::LotSeries* const lots_of = f.series;
      // A lot is written, its group marked for the snapshot writer and the instrument's subtotal
      // recomputed only when one of its figures changed: a tick that leaves the mark where it was
      // costs the lots a read each (and copies no lot a snapshot still shares).
      bool lots_changed = false;
      // Every lot regular: a changed lot's part of the account's sums is set here from its facts
      // (as refresh_sums would set it), so the instrument's other lots are not redone. Only
      // while the kept parts stand for the book (otherwise refresh_sums redoes them all anyway);
      // any other changed lot has its instrument's parts redone by refresh_sums.
      bool parts_pending = false;
      if (lots_of && lots_of->irregular == 0) {
        // Every lot regular: the figures read from the lots' facts, which hold the records'
        // figures as the loop below reads them, so both write the same bits.
        books::LotSeries& series = *lots_of;
        const bool first_volume = !count_key.same_word(literal_key<"Volume">());
        const unsigned today = series.date_number(day);
        const bool set_parts = !all_dirty_;
        for (size_t n = 0; n < series.positions.size(); ++n) {
          books::LotFacts& lf = series.facts[n];
          const double v = first_volume ? lf.first_volume_f : lf.volume_f;
          const auto [by_date, by_trade] =
              books::lot_profits(mark, v, lf.date == today, lf.open, lf.last_settlement, vm, lf.sign);
          if (lf.float_profits && std::bit_cast<std::uint64_t>(lf.by_date) == std::bit_cast<std::uint64_t>(by_date) &&
              std::bit_cast<std::uint64_t>(lf.by_trade) == std::bit_cast<std::uint64_t>(by_trade))
            continue;
          const size_t place = series.positions[n];
          Record& w = books_.details.value_at(place).as_map();
          if (lot_profit_places_.size() <= place) lot_profit_places_.resize(place + 1);
          std::array<uint32_t, 2>& kept = lot_profit_places_[place];
          set_kept(w, literal_key<"PositionProfitByDate">(), Value(by_date), kept[0]);
          set_kept(w, literal_key<"PositionProfitByTrade">(), Value(by_trade), kept[1]);
          lf.by_date = by_date;
          lf.by_trade = by_trade;
          lf.float_profits = true;
          lots_changed = true;
          if (set_parts && place < lot_parts_.size())
            lot_parts_.set(place, lot_part<Sums>(series, n, std::as_const(books_.details).entries(), false, 0.0, nullptr));
          else
            parts_pending = true;
        }
      } else if (lots_of)
        for (size_t n = 0; n < lots_of->positions.size(); ++n) {
          const size_t at = lots_of->positions[n];
          // Read through const access: a lot a snapshot still shares is copied only when written.
          const Record& d = std::as_const(books_.details).value_at(at).as_map();
          const double v = d.at(count_key).as_float();
          const double dr = books::signed_direction(d.at(literal_key<"Direction">()));
          double by_date = 0.0, by_trade = 0.0;
          // Such a lot may lack a field: only those its figures need are read.
          if (v > 0) {
            const double open = d.at(literal_key<"OpenPrice">()).as_float();
            const bool today = books::plain(d.at(literal_key<"OpenDate">())) == day;
            const double settled = today ? open : d.at(literal_key<"LastSettlementPrice">()).as_float();
            const books::LotProfits figures = books::lot_profits(mark, v, today, open, settled, vm, dr);
            by_date = figures.by_date;
            by_trade = figures.by_trade;
          }
          const Value date_figure(by_date), trade_figure(by_trade);
          const Value* was_date = d.find(literal_key<"PositionProfitByDate">());
          const Value* was_trade = d.find(literal_key<"PositionProfitByTrade">());
          if (was_date && was_trade && same_figure(*was_date, date_figure) && same_figure(*was_trade, trade_figure))
            continue;
          Record& w = books_.details.value_at(at).as_map();
          w.set(literal_key<"PositionProfitByDate">(), date_figure);
          w.set(literal_key<"PositionProfitByTrade">(), trade_figure);
          // The lot's facts follow its record (the other figures are as they were).
          books::LotFacts& facts = lots_of->facts[n];
          facts.by_date = by_date;
          facts.by_trade = by_trade;
          facts.float_profits = true;
          lots_changed = true;
          parts_pending = true;
        }
      if (lots_changed) {
        books_.detail_marks.group_changed(id);
        if (parts_pending) dirty_.insert(id);
      }
    }
    revalue_account(notices, key, position_changed);
    if (new_day) {
      last_day_ = *day;
      if (policy.new_trading_day) {
        after_at_ = notices.size();
        after_release_ = policy.new_trading_day(c, accounting_.account(), day->is_str() ? day->as_str() : str(*day));
      }
    }
  } else if (!combos_revalued_.empty()) {
    revalue_account(notices, key, false);
  }

  notices.push_back(reused_notice(literal_key<"quote">(), enriched));
  if (policy.combination_notices_of_legs)
    for (const std::string* cid : combos)
      notices.push_back(reused_notice(literal_key<"quote">(), books_.quotes.at(Value(*cid))));
  return true;
}

Positions::Valued Positions::value_held(const Facts& f, Value& held_value, const Record& c) {
  const TraderPolicy& policy = policy_of(ctx_);
  const Value& key = f.key;
  Value* held = &held_value;
  const double vm = f.vm;
  const Record& seen_pos = std::as_const(*held).as_map();
  uint32_t* places = f.position_places;
  const double pl = kept_at(seen_pos, literal_key<"pos_long">(), places[0]).as_float(),
               ps = kept_at(seen_pos, literal_key<"pos_short">(), places[1]).as_float();
  bool revalued = true;
  double bid = kNan, ask = kNan;
  if (f.comb) {
    const auto marks = combination_marks(f, c);
    revalued = marks.has_value();
    if (marks) std::tie(bid, ask) = *marks;
  } else {
    bid = ask = leg_mark(c);
  }
  // No price at all (a LastPrice outside the limits of a row without PreSettlementPrice, a
  // spread with a leg outside its band): the figures stay as the last price left them.
  if (policy.value_at_given_prices && (std::isnan(bid) || std::isnan(ask))) revalued = false;
  // The position's notice goes out only when one of its figures changed: a tick that moves the
  // book but not the price the position is valued at leaves it as the strategy last saw it.
  bool position_changed = false;
  if (policy.option_money_in_records && f.option && pl == 0 && ps == 0) hold_took(key.as_str(), 0.0);
  if (revalued) {
    const double hl = kept_at(seen_pos, literal_key<"position_price_long">(), places[3]).as_float();
    const double hs = kept_at(seen_pos, literal_key<"position_price_short">(), places[5]).as_float();
    position_changed = revalue_sides(f, *held, bid, ask);
    // An option's lots hold what a broker would hold back, no more: what Balance (valued at
    // the quote) has not taken already. A bought side holds its premium while no floating loss
    // has taken part of it, else the lots' value. A sold side holds its margin at the price it
    // was sold at less the premium received (which Balance, never credited with it, counts
    // through the side's profit), and less a floating loss, which has lowered Balance already
    // (a broker keeps the margin and the premium and leaves the loss out until the lots
    // settle); never below 0. The premium is in the order of the fill's figure (price x
    // multiplier, then x lots), so a side quoted at its price holds the fill's bits.
    if (policy.option_money_in_records && f.option && (pl != 0 || ps != 0)) {
      const Record& now_pos = std::as_const(*held).as_map();
      const Value* was_long = now_pos.find(literal_key<"margin_long">());
      const Value* was_short = now_pos.find(literal_key<"margin_short">());
      double held_long = was_long ? was_long->as_float() : 0.0, held_short = was_short ? was_short->as_float() : 0.0;
      // What the loss took off the holds: left out of the gain the account holds back.
      double took = 0.0;
      if (pl != 0) {
        const double premium = pl * (hl * vm);
        const double worth = pl * (bid * vm);
        held_long = worth < premium ? worth : premium;
        took += premium - held_long;
      }
      if (ps != 0) {
        const double received = hs * vm;
        const double lot_margin =
            accounting_.get_option_magin(key, Value(hs), Value(0), Value("1"), Value(false)).as_float();
        const double loss = ps * (ask * vm) - ps * received;
        const double full = ps * (lot_margin - received);
        const double kept = full - (loss > 0.0 ? loss : 0.0);
        held_short = kept > 0.0 ? kept : 0.0;
        took += full - held_short;
      }
      hold_took(key.as_str(), took);
      const bool long_moved = pl != 0 && (!was_long || !same_figure(*was_long, Value(held_long)));
      const bool short_moved = ps != 0 && (!was_short || !same_figure(*was_short, Value(held_short)));
      if (long_moved || short_moved) {
        if (!position_changed) held->as_map().own_with_second(f.second_position);
        if (long_moved) held->as_map().set(literal_key<"margin_long">(), Value(held_long));
        if (short_moved) held->as_map().set(literal_key<"margin_short">(), Value(held_short));
        held->as_map().set(literal_key<"margin">(), Value(held_long + held_short));
        position_changed = true;
        mark(MarkedBook::Positions, key.as_str());  // get_pos_margin reads this record's margin again
        accounting_.set_account_figures(Record{{literal_key<"CurrMargin">(), get_pos_margin()}});
      }
    }
  }
  return Valued{position_changed, pl, ps, bid};
}

void Positions::hold_took(const std::string& id, double loss) {
  const auto found = losses_in_holds_.find(id);
  if (loss == 0.0) {
    if (found == losses_in_holds_.end()) return;
    losses_in_holds_.erase(found);
  } else if (found != losses_in_holds_.end() && same_figure(Value(found->second), Value(loss))) {
    return;
  } else {
    losses_in_holds_[id] = loss;
  }
  // Summed again in the ids' order: the same sides give the same bits, whatever came first.
  double total = 0.0;
  for (const auto& [held_id, taken] : losses_in_holds_) total += taken;
  accounting_.set_loss_in_holds(total);
}

void Positions::value_filled(const Value& id) {
  const auto found = id.is_str() ? facts_.find(id.as_str()) : facts_.end();
  // Before the engine has taken a row of the instrument there is no price the strategy has seen
  // (a snapshot or a blank quote only): the lots stay at their fill price until that row.
  if (found == facts_.end() || !quote_taken(id.as_str())) return;
  const Facts& f = found->second;
  Value* cached = find_at(books_.quotes, f.key, f.quote_at);
  Value* held = find_at(books_.positions, f.key, f.position_at);
  if (!cached || !cached->is_map() || !held) return;
  value_held(f, *held, std::as_const(*cached).as_map());
  // The fill marked the record: the sums read every held record again.
  const Sums sums = policy_of(ctx_).profit_source == ProfitSource::Lots ? refresh_sums() : record_sums();
  accounting_.revalue_account(sums.option_value, sums.position_profit, sums.float_profit);
}

void Positions::revalue_account(std::vector<Value>& notices, const Value& id, bool position_changed) {
  if (position_changed) {
    Record pos;
    pos.append_new(id, books_.positions.at(id));
    notices.push_back(reused_notice(literal_key<"pos">(), Value(std::move(pos))));
  }
  for (const auto& [comb, place] : combos_revalued_) {
    Record pos;
    pos.append_new(comb, books_.positions.at(comb));
    notices.push_back(reused_notice(literal_key<"pos">(), Value(std::move(pos))));
  }
  const Sums sums = policy_of(ctx_).profit_source == ProfitSource::Lots ? refresh_sums() : record_sums();
  // The account is only ever updated in place, so the keys keep their places; its notice goes
  // out only when one of its figures changed.
  if (!accounting_.revalue_account(sums.option_value, sums.position_profit, sums.float_profit)) return;
  Value account(accounting_.account());
  if (const uint8_t cls = policy_of(ctx_).account_record_class) account.set_record_class(cls);
  notices.push_back(reused_notice(literal_key<"account">(), std::move(account)));
}

}  // namespace fg
