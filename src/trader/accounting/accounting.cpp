// The accounting component: the account view and the rate, margin, frozen-funds and fee queries.
#include "trader/accounting/accounting.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>
#include <unordered_set>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/literal_key.hpp"
#include "core/settings.hpp"
#include "core/table.hpp"
#include "core/textforms.hpp"
#include "trader/accounting/account_figures.hpp"
#include "trader/accounting/frozen_rules.hpp"
#include "trader/accounting/trade_fee_rules.hpp"
#include "trader/common/combination_id.hpp"
#include "trader/common/instruments.hpp"
#include "trader/common/same_figure.hpp"

namespace fg {

using books::field;
using books::is_text;
using books::RateQuery;

namespace {

std::string id_text(const Value& id) { return id.is_str() ? id.as_str() : books::plain(id); }

// Records grouped by InstrumentID: the ids in order of first appearance, each with its records
// in their order (sums within an instrument run in book order).
struct IdRecords {
  std::string id;
  std::vector<const Record*> records;
};
std::vector<IdRecords> by_instrument(const std::vector<Record>& recs) {
  std::vector<IdRecords> out;
  std::unordered_map<std::string, std::size_t> at;
  for (const Record& r : recs) {
    std::string id = id_text(r.at(literal_key<"InstrumentID">()));
    auto [it, fresh] = at.try_emplace(id, out.size());
    if (fresh) out.push_back({std::move(id), {}});
    out[it->second].records.push_back(&r);
  }
  return out;
}

// Whether the four close rates of `m` read as numbers: the replay may read any of them for the
// closes before the one it is asked for, and raise on one that does not.
bool close_rates_read(const Record& m) {
  try {
    for (const char* k : {"CloseRatioByMoney", "CloseRatioByVolume", "CloseTodayRatioByMoney", "CloseTodayRatioByVolume"})
      (void)field(m, k).as_float();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

Accounting::Accounting(ComponentContext ctx, InstrumentBook& instruments)
    : ctx_(std::move(ctx)), instruments_(instruments) {
  books_.frame = Value(std::make_shared<const Table>());
}

bool Accounting::revalue_account(double option_value, double position_profit, double float_profit) {
  Record& a = books_.account;
  a.own_with_second(account_second_);
  return books::revalue_account_figures(a, policy_of(ctx_).account_rule, option_value, position_profit, float_profit,
                                        account_places_, loss_in_holds_);
}

void Accounting::set_account_figures(const Record& figures, bool derive) {
  books_.account.update(figures);
  if (derive) books::recompute_account_figures(books_.account, policy_of(ctx_).account_rule, loss_in_holds_);
}

Value Accounting::get_account() const {
  std::lock_guard lk(*ctx_.lock);
  Value account(books_.account);
  if (const uint8_t cls = policy_of(ctx_).account_record_class) account.set_record_class(cls);
  return account;
}

Accounting::InstrumentTerms Accounting::instrument(const Value& id) const {
  std::lock_guard lk(*ctx_.lock);
  const Record& r = instruments_.instruments.at(id).as_map();
  return {r.at(literal_key<"VolumeMultiple">()), r.at(literal_key<"OptionsType">())};
}

void Accounting::log_skip(const std::string& what, const std::string& id, const std::string& why) {
  ctx_.log(now_text(ctx_) + " -" + what + "未计入合约" + id + "," + why + "\n", true);
}

// ------------------------------------------------------------------ book reads

std::vector<Record> Accounting::working_orders(const std::string& id, bool open_only) {
  std::vector<Record> out;
  if (!reads_) return out;
  const books::OrderIndex& x = books::in_step(reads_->orders.orders, reads_->orders.index);
  const auto& entries = reads_->orders.orders.entries();
  auto take = [&](std::size_t pos) {
    const Record& o = entries[pos].second.as_map();
    // The index names candidates; each record's own fields decide.
    if (!books::is_alive_status(o.at(literal_key<"OrderStatus">()))) return;
    if (!id.empty() && !is_text(o.at(literal_key<"InstrumentID">()), id)) return;
    if (open_only && !is_text(o.at(literal_key<"CombOffsetFlag">()), "0")) return;
    out.push_back(o);
  };
  if (id.empty()) {
    for (std::size_t pos : x.alive) take(pos);  // ascending: book order
  } else {
    for (std::size_t pos : books::positions_of(x.by_instrument, id))
      if (x.alive.count(pos)) take(pos);
  }
  return out;
}

namespace {

// The records of `given` that working_orders would take from the book: alive, of `id` (any when
// empty), with flag "0" when `open_only`.
std::vector<Record> working_of(const std::vector<Record>& given, const std::string& id, bool open_only) {
  std::vector<Record> out;
  for (const Record& o : given) {
    if (!books::is_alive_status(o.at(literal_key<"OrderStatus">()))) continue;
    if (!id.empty() && !is_text(o.at(literal_key<"InstrumentID">()), id)) continue;
    if (open_only && !is_text(o.at(literal_key<"CombOffsetFlag">()), "0")) continue;
    out.push_back(o);
  }
  return out;
}

}  // namespace

std::vector<Record> Accounting::trades_of(const std::string& id) {
  std::vector<Record> out;
  if (!reads_) return out;
  if (id.empty()) {
    for (const auto& [k, v] : reads_->trades.trades) out.push_back(v.as_map());
    return out;
  }
  const books::TradeIndex& x = books::in_step(reads_->trades.trades, reads_->trades.index);
  const auto& entries = reads_->trades.trades.entries();
  for (std::size_t pos : books::positions_of(x.by_instrument, id)) {
    const Record& t = entries[pos].second.as_map();
    if (is_text(t.at(literal_key<"InstrumentID">()), id)) out.push_back(t);
  }
  return out;
}

// ------------------------------------------------------------------ rate queries

Value Accounting::rate_query(RateQuery q, const Value& id, const std::function<Record()>& request,
                              const Value& block) {
  Record result;
  {
    std::lock_guard lk(*ctx_.lock);
    const Record& ins = instruments_.instruments.at(id).as_map();  // KeyError before anything is sent
    // The one rate road of a trader whose rates come with its instrument records: read, never
    // asked, so nothing here waits.
    const TraderPolicy& policy = policy_of(ctx_);
    if (policy.rates == RateSource::InstrumentRecord) {
      // An option look-up the record cannot answer (a future asked as an option, say) would wait
      // for an answer nobody sends: a waiting caller gets the zero record with the line of a
      // failed query instead, written after the lock is let go.
      const bool unanswered = block.truthy() &&
                              ((q == RateQuery::OptionMargin && !books::rate_is_cached(q, ins)) ||
                               (q == RateQuery::OptionCommission && !ins.contains(literal_key<"OpenRatioByMoney">())));
      if (!unanswered) return Value(books::rate_from_record(q, ins, policy.rate_reading));
      result = books::rate_default(q, ins);
    } else {
      if (books::rate_is_cached(q, ins)) return Value(books::rate_cached(q, ins));
      result = books::rate_default(q, ins);
    }
  }
  if (!block.truthy()) return Value(std::move(result));
  if (policy_of(ctx_).rates == RateSource::InstrumentRecord) {
    ctx_.log(books::rate_message(q, now_text(ctx_), id_text(id), false), true);
    return Value(std::move(result));
  }

  const books::RateQueryInfo& info = books::rate_query_info(q);
  Record asked = request();
  asked.set(Value("wait_return"), Value(true));
  RequestRef ref = ctx_.send(info.request, std::move(asked));
  if (ref->number() == 0) {
    // Not queued: the record gained the request's skip key since the cache test.
    std::lock_guard lk(*ctx_.lock);
    const Record& now = instruments_.instruments.at(id).as_map();
    if (books::rate_is_cached(q, now)) return Value(books::rate_cached(q, now));
    return Value(std::move(result));
  }
  const std::string text_id = id_text(id);
  try {
    std::optional<Value> outcome = ctx_.wait_outcome(ref, std::chrono::steady_clock::time_point::max());
    if (!outcome || outcome->is_none()) {
      const bool stopped = ctx_.stopped && ctx_.stopped();
      ctx_.log(stopped ? books::rate_stopped_message(q, now_text(ctx_), text_id)
                       : books::rate_message(q, now_text(ctx_), text_id, false),
               true);
      return Value(std::move(result));
    }
    std::optional<Value> answer =
        ctx_.wait_answer(ref, runtime_settings().duration(RuntimeSettings::ReplyTimeout));
    if (!answer) throw std::runtime_error("no answer in time");
    for (const auto& [k, v] : answer->as_map()) result.set(k, v);
    std::lock_guard lk(*ctx_.lock);
    Record& live = instruments_.instruments.at(id).as_map();
    // After a normal answer the dispatcher has merged it already; an empty or foreign answer
    // is cached here for the asking instrument.
    if (!books::rate_is_cached(q, live)) {
      live.update(result);
      if (ctx_.mark) ctx_.mark(MarkedBook::Instruments, text_id);
    }
  } catch (const std::exception&) {
    const bool stopped = ctx_.stopped && ctx_.stopped();
    ctx_.log(stopped ? books::rate_stopped_message(q, now_text(ctx_), text_id)
                     : books::rate_message(q, now_text(ctx_), text_id, true),
             true);
  }
  return Value(std::move(result));
}

bool Accounting::rate_at_hand(books::RateQuery q, const Value& id, bool block) const {
  if (!block) return true;  // the defaults, when the record holds none: never asked
  std::lock_guard lk(*ctx_.lock);
  const Value* found = instruments_.instruments.find(id);
  if (!found || !found->is_map()) return false;
  const Record& ins = found->as_map();
  // As rate_query decides before it would send or log.
  if (policy_of(ctx_).rates == RateSource::InstrumentRecord) {
    static const Value kOpenRatioByMoney("OpenRatioByMoney");
    return !((q == RateQuery::OptionMargin && !books::rate_is_cached(q, ins)) ||
             (q == RateQuery::OptionCommission && !ins.contains(kOpenRatioByMoney)));
  }
  return books::rate_is_cached(q, ins);
}

Value Accounting::get_symbol_marginrate(const Value& InstrumentID, const Value& block) {
  return rate_query(
      RateQuery::SymbolMargin, InstrumentID, [&] { return Record{{"InstrumentID", InstrumentID}}; }, block);
}
Value Accounting::get_symbol_commission(const Value& InstrumentID, const Value& block) {
  return rate_query(
      RateQuery::SymbolCommission, InstrumentID, [&] { return Record{{"InstrumentID", InstrumentID}}; }, block);
}
Value Accounting::get_option_marginrate(const Value& InstrumentID, const Value& InputPrice,
                                        const Value& UnderlyingPrice, const Value& HedgeFlag, const Value& block) {
  return rate_query(
      RateQuery::OptionMargin, InstrumentID,
      [&] {
        return Record{{"InstrumentID", InstrumentID},
                      {"InputPrice", InputPrice},
                      {"UnderlyingPrice", UnderlyingPrice},
                      {"HedgeFlag", HedgeFlag}};
      },
      block);
}
Value Accounting::get_option_commission(const Value& InstrumentID, const Value& block) {
  return rate_query(
      RateQuery::OptionCommission, InstrumentID, [&] { return Record{{"InstrumentID", InstrumentID}}; }, block);
}

// ------------------------------------------------------------------ option premium and margin

Value Accounting::get_option_royalty(const Value& InstrumentID, const Value& InputPrice) {
  return books::option_royalty(InputPrice, instrument(InstrumentID).VolumeMultiple);
}

Value Accounting::get_option_magin(const Value& InstrumentID, const Value& InputPrice, const Value& UnderlyingPrice,
                                   const Value& HedgeFlag, const Value& block) {
  const Value premium = books::option_royalty(InputPrice, instrument(InstrumentID).VolumeMultiple);
  const Value rates = get_option_marginrate(InstrumentID, InputPrice, UnderlyingPrice, HedgeFlag, block);
  return books::option_margin(premium, field(rates.as_map(), "FixedMargin"), field(rates.as_map(), "MiniMargin"));
}

// ------------------------------------------------------------------ quote, depth and account

Value Accounting::get_quote(Record& i) {
  const Value& id = i.at(literal_key<"InstrumentID">());
  {
    std::lock_guard lk(*ctx_.lock);
    if (reads_)
      if (const Value* q = reads_->positions.quotes.find(id))
        if (!(id.is_str() && reads_->positions.unsubscribed.count(id.as_str()))) return *q;
    // The policy's snapshot instead of the front's depth query: taken and kept as the cache
    // entry in the same hold, so no quote of the engine slips in between.
    if (const auto& snapshot = policy_of(ctx_).quote_snapshot) {
      const std::string text_id = id_text(id);
      Value quote = snapshot(text_id);
      if (quote.is_map() && ctx_.cache_quote) ctx_.cache_quote(text_id, quote.as_map());
      return quote;
    }
  }
  return ask(i, "ReqQryDepthMarketData", true, " -查询合约行情快照");
}

Value Accounting::get_market_data(Record& i) {
  return ask(i, "ReqQryDepthMarketData", true, " -查询合约行情快照");
}

Value Accounting::get_account_ctp(Record& i) {
  return ask(i, "ReqQryTradingAccount", false, " -查询资金账户");
}

Value Accounting::ask(Record& i, const char* kind, bool depth, const char* what) {
  // The caller's whole wait, from the call: the query may be held behind another on the road,
  // and its own answer may stop coming; either way the caller has its answer or None by then.
  using SteadyClock = std::chrono::steady_clock;
  const auto timeout =
      runtime_settings().duration(depth ? RuntimeSettings::DepthTimeout : RuntimeSettings::ReplyTimeout);
  const auto deadline = SteadyClock::now() + timeout;
  i.set(Value("wait_return"), Value(true));
  RequestRef sent;
  try {
    sent = ctx_.send(kind, i);
  } catch (...) {
    // The keys written before the failure (reqfuncname) still reach the caller's record.
    i.set(Value("reqfuncname"), Value(kind));
    throw;
  }
  i = sent->snapshot();
  try {
    std::optional<Value> outcome = ctx_.wait_outcome(sent, deadline);
    if (!outcome && SteadyClock::now() >= deadline && !(ctx_.stopped && ctx_.stopped())) {
      (void)ctx_.wait_answer(sent, std::chrono::nanoseconds(0));  // closes the answer's slot too
      throw std::runtime_error("no outcome in time");
    }
    if (!outcome || outcome->is_none()) {
      // A trader that stopped sent nothing: its network is not the matter.
      if (ctx_.stopped && ctx_.stopped())
        ctx_.log(now_text(ctx_) + what + ":交易接口已停止,请求未发送,参数:" + repr(Value(i)) + "\n", true);
      else
        ctx_.log(now_text(ctx_) + what + "超时或其他错误,参数:" + repr(Value(i)) + "请检查网络\n", true);
      return Value();
    }
    std::optional<Value> answer = ctx_.wait_answer(
        sent, std::max<std::chrono::nanoseconds>(deadline - SteadyClock::now(), std::chrono::nanoseconds(0)));
    if (!answer) throw std::runtime_error("no answer in time");
    return Value(Record(answer->as_map()));
  } catch (const std::exception&) {
    if (ctx_.stopped && ctx_.stopped())
      ctx_.log(now_text(ctx_) + what + ":交易接口已停止,请求未发送,参数:" + repr(Value(i)) + "\n", true);
    else
      ctx_.log(now_text(ctx_) + what + "超时,参数:" + repr(Value(i)) + "请检查网络\n", true);
    return Value();
  }
}

// ------------------------------------------------------------------ frozen volumes, margin, fees

namespace {

// The sum of `term` over the series' orders in book order, added left to right from 0.0 as the
// walk adds them, so that every figure is the walk's to the last bit: the running sums taken
// under the same inputs are kept, and only the orders from the first one that changed on are
// priced again. The caller holds data_lock.
template <class Term>
double running_sum(books::WorkingSeries& s, std::span<const double> inputs, const Record& book, Term term) {
  if (!books::same_inputs(s.inputs, inputs)) {
    s.inputs.assign(inputs.begin(), inputs.end());
    s.valid = 0;
  }
  s.prefix.resize(s.valid);
  double sum = s.valid ? s.prefix.back() : 0.0;
  const auto& entries = book.entries();
  for (std::size_t k = s.valid; k < s.positions.size(); ++k) {
    sum += term(entries[s.positions[k]].second.as_map());
    s.prefix.push_back(sum);
  }
  s.valid = s.positions.size();
  return sum;
}

// The six fee rates an order's pair is chosen from, with the multiplier; nullopt when the rate
// set lacks one (the walk then meets it, or not, order by order).
std::optional<std::array<double, 7>> fee_inputs(double multiple, const Record& m) {
  static const Value kKeys[] = {literal_key<"OpenRatioByMoney">(),       literal_key<"OpenRatioByVolume">(),
                                literal_key<"CloseRatioByMoney">(),      literal_key<"CloseRatioByVolume">(),
                                literal_key<"CloseTodayRatioByMoney">(), literal_key<"CloseTodayRatioByVolume">()};
  std::array<double, 7> in{multiple};
  for (std::size_t k = 0; k < std::size(kKeys); ++k) {
    const Value* v = m.find(kKeys[k]);
    if (!v || !v->is_number()) return std::nullopt;
    in[k + 1] = v->as_float();
  }
  return in;
}

}  // namespace

bool Accounting::running_ready(bool fees) {
  if (!reads_) return false;
  const books::WorkingTotals& w = books::in_step(reads_->orders.orders, reads_->orders.index).working;
  // A working order without a text id or an offset flag makes the walk raise (or group it by
  // its text): the walk answers while one works.
  return w.odd_ids == 0 && (fees || w.no_flag == 0);
}

Accounting::IdList Accounting::running_ids(bool fees, const std::string& id) {
  const books::WorkingTotals& w = reads_->orders.index.working;
  IdList ids;
  if (!id.empty()) {
    if ((fees ? w.all : w.open).count(id)) ids.push_back(id);
    return ids;
  }
  const auto& order = fees ? w.all_order : w.open_order;
  for (const auto& [pos, each] : order) ids.push_back(each);
  return ids;
}

std::optional<Record> Accounting::cached_rate_record(books::RateQuery q, const Value& id) {
  std::lock_guard lk(*ctx_.lock);
  if (policy_of(ctx_).rates == RateSource::InstrumentRecord) return std::nullopt;
  const Value* ins = instruments_.instruments.find(id);
  if (!ins || !ins->is_map() || !books::rate_cached_whole(q, ins->as_map())) return std::nullopt;
  return ins->as_map();
}

books::WorkingSeries* Accounting::series(bool fees, const std::string& id) {
  if (!reads_) return nullptr;
  books::in_step(reads_->orders.orders, reads_->orders.index);
  auto& m = fees ? reads_->orders.index.working.all : reads_->orders.index.working.open;
  auto found = m.find(id);
  return found == m.end() ? nullptr : &found->second;
}

std::vector<Record> Accounting::series_orders(bool fees, const std::string& id) {
  std::vector<Record> out;
  std::lock_guard lk(*ctx_.lock);
  if (books::WorkingSeries* s = series(fees, id)) {
    const auto& entries = reads_->orders.orders.entries();
    for (std::size_t pos : s->positions) out.push_back(entries[pos].second.as_map());
  }
  return out;
}

Value Accounting::get_frozen_pos(const Value& InstrumentID) { return frozen_pos(InstrumentID, false); }
Value Accounting::frozen_pos_by_walk(const Value& InstrumentID) { return frozen_pos(InstrumentID, true); }

Value Accounting::frozen_pos(const Value& InstrumentID, bool walk) {
  const std::string id = id_text(InstrumentID);
  std::lock_guard lk(*ctx_.lock);
  if (!walk && reads_) {
    const books::WorkingTotals& w = books::in_step(reads_->orders.orders, reads_->orders.index).working;
    auto found = w.frozen.find(id);
    if (found == w.frozen.end()) return Value(books::frozen_counts_record({}));
    if (found->second.uncountable == 0) return Value(books::frozen_counts_record(found->second));
  }
  std::vector<const Record*> selected;
  auto take = [&](const Record& o) {
    if (books::is_alive_status(o.at(literal_key<"OrderStatus">())) &&
        books::order_names_instrument(o.at(literal_key<"InstrumentID">()), id))
      selected.push_back(&o);
  };
  if (reads_) {
    // The orders on the instrument and the combinations naming it as a leg, in book order.
    const books::OrderIndex& x = books::in_step(reads_->orders.orders, reads_->orders.index);
    const auto& entries = reads_->orders.orders.entries();
    for (std::size_t pos : books::merged(books::positions_of(x.by_instrument, id), books::positions_of(x.by_leg, id)))
      if (x.alive.count(pos)) take(entries[pos].second.as_map());
  }
  return Value(books::frozen_position(selected, id));
}

std::optional<std::array<Accounting::SpreadLeg, 2>> Accounting::spread_legs(const std::string& id, const Value& block,
                                                                           bool fees, const char* what) {
  const auto names = books::combination_legs(id);
  if (names.size() != 2) {
    log_skip(what, id, "组合合约无法拆成两腿");
    return std::nullopt;
  }
  std::array<SpreadLeg, 2> legs;
  for (std::size_t k = 0; k < 2; ++k) {
    const Value vleg(names[k]);
    SpreadLeg& leg = legs[k];
    try {
      leg.multiple = instrument(vleg).VolumeMultiple.as_float();
      if (fees) {
        if (std::optional<Record> held = cached_rate_record(RateQuery::SymbolCommission, vleg))
          leg.fees = std::move(*held);
        else
          leg.fees = get_symbol_commission(vleg, block).as_map();
      } else {
        std::optional<Record> held = cached_rate_record(RateQuery::SymbolMargin, vleg);
        leg.margin = books::margin_rate_set(held ? *held : get_symbol_marginrate(vleg, block).as_map());
      }
    } catch (const KeyError&) {
      log_skip(what, id, "组合合约子合约" + names[k] + "不在合约表中");
      return std::nullopt;
    }
    std::optional<double> mark;
    {
      std::lock_guard lk(*ctx_.lock);
      const Value* q = reads_ ? reads_->positions.quotes.find(vleg) : nullptr;
      mark = books::leg_mark_price(q && q->is_map() ? &q->as_map() : nullptr);
    }
    if (!mark) {
      log_skip(what, id, "组合合约子合约" + names[k] + "无行情可估价,按0计");
      return std::nullopt;
    }
    leg.mark = *mark;
  }
  return legs;
}

double Accounting::spread_margin(const std::array<SpreadLeg, 2>& legs, const std::vector<const Record*>& orders) {
  double margin = 0;
  for (const Record* op : orders) {
    if (!is_text(op->at(literal_key<"CombOffsetFlag">()), "0")) continue;
    margin += books::spread_lots_margin(legs, op->at(literal_key<"VolumeTotal">()).as_float(),
                                        is_text(op->at(literal_key<"Direction">()), "0"));
  }
  return margin;
}

double Accounting::spread_fees(const std::array<SpreadLeg, 2>& legs, const std::vector<const Record*>& orders) {
  double total = 0;
  for (const Record* op : orders) {
    const Record& o = *op;
    total = books::spread_lots_fees(legs, o.at(literal_key<"VolumeTotal">()).as_float(),
                                    o.at(literal_key<"CombOffsetFlag">()), o.at(literal_key<"ExchangeID">()), total);
  }
  return total;
}

std::optional<std::optional<double>> Accounting::spread_leg_mark(const std::string& id) {
  // The map as the last store left it, before any look at the book: a quote costs one test
  // while no spread order works (a back-test's orders never do).
  if (!reads_ || reads_->orders.index.working.spread_legs.empty()) return std::nullopt;
  const auto& legs = books::in_step(reads_->orders.orders, reads_->orders.index).working.spread_legs;
  if (!legs.count(id)) return std::nullopt;
  const Value* q = reads_->positions.quotes.find(Value(id));
  return books::leg_mark_price(q && q->is_map() ? &q->as_map() : nullptr);
}

Value Accounting::follow_spread_leg(const std::string& leg, std::optional<double> was) {
  // Only what the quote moved: a leg that had no mark held nothing to move from.
  if (!was) return Value();
  const Value block(true);  // the legs' rates were fetched when the spread order was entered
  std::vector<std::string> spreads;
  {
    std::lock_guard lk(*ctx_.lock);
    if (!reads_) return Value();
    for (const auto& [pos, id] : books::in_step(reads_->orders.orders, reads_->orders.index).working.all_order) {
      if (!books::is_combination(id)) continue;
      const auto names = books::combination_legs(id);
      if (std::find(names.begin(), names.end(), leg) != names.end()) spreads.push_back(id);
    }
  }
  double margin = 0, fees = 0;
  for (const std::string& id : spreads) {
    std::vector<Record> copies = series_orders(true, id);
    std::vector<const Record*> orders;
    for (const Record& r : copies) orders.push_back(&r);
    if (orders.empty()) continue;
    // The legs as valued now, and the same with this leg back at the mark it had.
    const auto names = books::combination_legs(id);
    auto before = [&](std::array<SpreadLeg, 2> legs) {
      for (std::size_t k = 0; k < 2; ++k)
        if (names[k] == leg) legs[k].mark = *was;
      return legs;
    };
    if (const auto now = spread_legs(id, block, false, "冻结保证金"))
      margin += spread_margin(*now, orders) - spread_margin(before(*now), orders);
    if (const auto now = spread_legs(id, block, true, "冻结手续费"))
      fees += spread_fees(*now, orders) - spread_fees(before(*now), orders);
  }
  if (margin == 0 && fees == 0) return Value();
  std::lock_guard lk(*ctx_.lock);
  Record& a = books_.account;
  const Value* held_margin = a.find(literal_key<"FrozenMargin">());
  const Value* held_fees = a.find(literal_key<"FrozenCommission">());
  if (!held_margin || !held_fees || !held_margin->is_number() || !held_fees->is_number()) return Value();
  set_account_figures(Record{{literal_key<"FrozenMargin">(), Value(held_margin->as_float() + margin)},
                             {literal_key<"FrozenCommission">(), Value(held_fees->as_float() + fees)}},
                      true);
  Value account(books_.account);
  if (const uint8_t cls = policy_of(ctx_).account_record_class) account.set_record_class(cls);
  return account;
}

Value Accounting::get_frozen_margin(const Value& InstrumentID, const Value& block) {
  return frozen_margin(InstrumentID, block, false);
}
Value Accounting::frozen_margin_by_walk(const Value& InstrumentID, const Value& block) {
  return frozen_margin(InstrumentID, block, true);
}

Value Accounting::frozen_margin_of(const std::vector<Record>& orders, const Value& block) {
  if (orders.empty()) return Value(0.0);
  return frozen_margin(Value(""), block, true, &orders);
}

Value Accounting::frozen_margin(const Value& InstrumentID, const Value& block, bool walk,
                                const std::vector<Record>* given) {
  const std::string want = InstrumentID.truthy() ? id_text(InstrumentID) : "";
  std::vector<Record> orders;
  std::vector<IdRecords> groups;
  IdList ids;
  {
    std::lock_guard lk(*ctx_.lock);
    walk = walk || given || !running_ready(false);
    if (walk) {
      orders = given ? working_of(*given, want, true) : working_orders(want, true);
      if (orders.empty()) return Value(0.0);
      groups = by_instrument(orders);
    } else {
      ids = running_ids(false, want);
      if (ids.empty()) return Value(0.0);
    }
  }
  double margin = 0.0;
  const std::size_t count = walk ? groups.size() : ids.size();
  for (std::size_t n = 0; n < count; ++n) {
    const std::string& id = walk ? groups[n].id : ids[n];
    // The instrument's orders for the loops below: the walk's copies, or copies of its series
    // when its figure is not kept running (an option, an order the running sum cannot price).
    std::vector<Record> copies;
    std::vector<const Record*> copied;
    auto own = [&]() -> const std::vector<const Record*>& {
      if (walk) return groups[n].records;
      copies = series_orders(false, id);
      for (const Record& r : copies) copied.push_back(&r);
      return copied;
    };
    const Value vid(id);
    if (books::is_combination(id)) {
      // A spread's price is a difference of its legs' prices (often below zero), no price a
      // margin is taken at: a working open holds what its entry was checked against and what
      // the front freezes for it, the larger of its legs' margins at the legs' marks, leg 2 on
      // the other side.
      const auto legs = spread_legs(id, block, false, "冻结保证金");
      if (!legs) continue;
      margin += spread_margin(*legs, own());
      continue;
    }
    InstrumentTerms ins;
    try {
      ins = instrument(vid);
    } catch (const KeyError&) {
      log_skip("冻结保证金", id, "合约不在合约表中");
      continue;
    }
    const double multiple = ins.VolumeMultiple.as_float();
    const Record* quote = nullptr;
    Record quote_copy;
    auto price_of = [&](const Record& o) -> std::optional<double> {
      if (!quote) {
        std::lock_guard lk(*ctx_.lock);
        if (reads_)
          if (const Value* q = reads_->positions.quotes.find(vid)) quote_copy = q->as_map();
        quote = &quote_copy;
      }
      auto p = books::working_price(o, quote_copy.empty() ? nullptr : &quote_copy);
      if (!p) log_skip("冻结保证金", id, "市价委托无行情可估价,按0计");
      return p;
    };
    double subtotal = 0;
    if (books::is_option_type(ins.OptionsType)) {
      for (const Record* op : own()) {
        const Record& o = *op;
        const auto p = price_of(o);
        if (!p) continue;
        const Value lot = is_text(o.at(literal_key<"Direction">()), "0")
                              ? get_option_royalty(vid, Value(*p))
                              : get_option_magin(vid, Value(*p), Value(0), Value("1"), block);
        subtotal += o.at(literal_key<"VolumeTotal">()).as_float() * lot.as_float();
      }
      margin += subtotal;
      continue;
    }
    Record rates;
    if (std::optional<Record> held = cached_rate_record(RateQuery::SymbolMargin, vid)) {
      rates = std::move(*held);
    } else {
      rates = std::move(get_symbol_marginrate(vid, block).as_map());
    }
    const books::MarginRateSet r = books::margin_rate_set(rates);
    auto term = [&](const Record& o, double p) {
      const bool buy = is_text(o.at(literal_key<"Direction">()), "0");
      return o.at(literal_key<"VolumeTotal">()).as_float() *
             (p * multiple * (buy ? r.long_money : r.short_money) + (buy ? r.long_volume : r.short_volume));
    };
    if (!walk) {
      std::lock_guard lk(*ctx_.lock);
      books::WorkingSeries* s = series(false, id);
      if (!s) continue;  // its orders left the working set since the list was taken
      if (s->irregular == 0) {
        const double inputs[] = {multiple, r.long_money, r.short_money, r.long_volume, r.short_volume};
        margin += running_sum(*s, inputs,
                              reads_->orders.orders,
                              [&](const Record& o) { return term(o, o.at(literal_key<"LimitPrice">()).as_float()); });
        continue;
      }
    }
    for (const Record* op : own()) {
      const auto p = price_of(*op);
      if (!p) continue;
      subtotal += term(*op, *p);
    }
    margin += subtotal;
  }
  return Value(margin);
}

Value Accounting::get_frozen_commission(const Value& InstrumentID, const Value& block) {
  return frozen_commission(InstrumentID, block, false);
}
Value Accounting::frozen_commission_by_walk(const Value& InstrumentID, const Value& block) {
  return frozen_commission(InstrumentID, block, true);
}

Value Accounting::frozen_commission_of(const std::vector<Record>& orders, const Value& block) {
  if (orders.empty()) return Value(0.0);
  return frozen_commission(Value(""), block, true, &orders);
}

Value Accounting::frozen_commission(const Value& InstrumentID, const Value& block, bool walk,
                                    const std::vector<Record>* given) {
  const std::string want = InstrumentID.truthy() ? id_text(InstrumentID) : "";
  std::vector<Record> orders;
  std::vector<IdRecords> groups;
  IdList ids;
  {
    std::lock_guard lk(*ctx_.lock);
    walk = walk || given || !running_ready(true);
    if (walk) {
      orders = given ? working_of(*given, want, false) : working_orders(want, false);
      groups = by_instrument(orders);
    } else {
      ids = running_ids(true, want);
    }
  }
  const std::size_t count = walk ? groups.size() : ids.size();
  if (count == 0) return Value(0.0);
  double total = 0.0;
  for (std::size_t n = 0; n < count; ++n) {
    const std::string& id = walk ? groups[n].id : ids[n];
    const Value vid(id);
    if (books::is_combination(id)) {
      // Both legs' fees, each leg at its mark with its own rates (a spread's price is a
      // difference of prices, no amount a fee is taken on), as the front takes them.
      const auto legs = spread_legs(id, block, true, "冻结手续费");
      if (!legs) continue;
      std::vector<Record> copies;
      std::vector<const Record*> copied;
      const std::vector<const Record*>* own = walk ? &groups[n].records : nullptr;
      if (!walk) {
        copies = series_orders(true, id);
        for (const Record& r : copies) copied.push_back(&r);
        own = &copied;
      }
      total += spread_fees(*legs, *own);
      continue;
    }
    InstrumentTerms ins;
    Record m;
    try {
      ins = instrument(vid);
      if (books::is_option_type(ins.OptionsType)) {
        m = get_option_commission(vid, block).as_map();
      } else if (std::optional<Record> held = cached_rate_record(RateQuery::SymbolCommission, vid)) {
        m = std::move(*held);
      } else {
        m = get_symbol_commission(vid, block).as_map();
      }
    } catch (const KeyError&) {
      log_skip("冻结手续费", id, "合约不在合约表中");
      continue;
    }
    const double multiple = ins.VolumeMultiple.as_float();
    auto term = [&](const Record& o, double p) {
      return books::lots_fee(o.at(literal_key<"VolumeTotal">()).as_float(), p, multiple,
                             books::order_fee_rates(o.at(literal_key<"CombOffsetFlag">()), o.at(literal_key<"ExchangeID">()), m));
    };
    std::vector<Record> copies;
    std::vector<const Record*> copied;
    const std::vector<const Record*>* own = walk ? &groups[n].records : nullptr;
    if (!walk) {
      const std::optional<std::array<double, 7>> inputs = fee_inputs(multiple, m);
      {
        std::lock_guard lk(*ctx_.lock);
        books::WorkingSeries* s = series(true, id);
        if (!s) continue;  // its orders left the working set since the list was taken
        if (s->irregular == 0 && inputs) {
          total += running_sum(*s, *inputs, reads_->orders.orders,
                               [&](const Record& o) { return term(o, o.at(literal_key<"LimitPrice">()).as_float()); });
          continue;
        }
      }
      copies = series_orders(true, id);
      for (const Record& r : copies) copied.push_back(&r);
      own = &copied;
    }
    Record quote;
    bool quote_read = false;
    double subtotal = 0;
    for (const Record* op : *own) {
      const Record& o = *op;
      if (!quote_read) {
        std::lock_guard lk(*ctx_.lock);
        if (reads_)
          if (const Value* q = reads_->positions.quotes.find(vid)) quote = q->as_map();
        quote_read = true;
      }
      const auto p = books::working_price(o, quote.empty() ? nullptr : &quote);
      if (!p) {
        log_skip("冻结手续费", id, "市价委托无行情可估价,按0计");
        continue;
      }
      subtotal += term(o, *p);
    }
    total += subtotal;
  }
  return Value(total);
}

// ------------------------------------------------------------------ trade fees

Value Accounting::calculate_trade_commission(const List& trade_s_e, const Value& Direction, const Value& OffsetFlag,
                                             const Value& TradeID, const Value& VolumeMultiple,
                                             const Record& m) const {
  std::vector<Record> recs;
  recs.reserve(trade_s_e.size());
  for (const Value& v : trade_s_e) recs.push_back(v.as_map());
  return books::replay_side_fee(recs, Direction, OffsetFlag, TradeID, VolumeMultiple.as_float(), m);
}

Value Accounting::get_trade_commission(const Value& InstrumentID, const Value& TradeID, const Value& block) {
  return trade_commission(InstrumentID, TradeID, block, false);
}
Value Accounting::trade_commission_by_walk(const Value& InstrumentID, const Value& TradeID, const Value& block) {
  return trade_commission(InstrumentID, TradeID, block, true);
}

Value Accounting::trade_commission(const Value& InstrumentID, const Value& TradeID, const Value& block, bool walk) {
  // One TradeID of one instrument (a fill's fee): the kept replay state names its carriers, so
  // neither the selection nor the replay below walks the instrument's day.
  const bool keep = !walk && InstrumentID.is_str() && InstrumentID.truthy() && TradeID.is_str() && TradeID.truthy();
  std::optional<std::size_t> kept_at;  // the book position of the one carrier the kept state found
  std::vector<Record> trade;
  {
    std::lock_guard lk(*ctx_.lock);
    if (!reads_ || reads_->trades.trades.empty()) return Value(0.0);
    std::optional<books::KeptTradeFees::Found> found;
    if (keep)
      found = kept_fees_.find(reads_->trades.trades, reads_->trades.index, InstrumentID.as_str(), TradeID.as_str());
    if (found && found->carriers == 0) return Value(0.0);
    if (found && found->carriers == 1) {
      trade.push_back(std::as_const(reads_->trades.trades).entries()[found->position].second.as_map());
      kept_at = found->position;
    } else {
      const bool by_id = InstrumentID.truthy(), by_trade = TradeID.truthy();
      // A TradeID without an InstrumentID selects nothing.
      if (by_id || by_trade) {
        if (!by_id || !InstrumentID.is_str()) return Value(0.0);
        for (Record& t : trades_of(InstrumentID.as_str()))
          if (!by_trade || t.at(literal_key<"TradeID">()) == TradeID) trade.push_back(std::move(t));
      } else {
        trade = trades_of("");
      }
    }
  }
  if (trade.empty()) return Value(0.0);
  double commission = 0.0;
  for (const auto& [id, own] : by_instrument(trade)) {
    const Value vid(id);
    InstrumentTerms ins;
    Record m;
    try {
      ins = instrument(vid);
      m = (books::is_option_type(ins.OptionsType) ? get_option_commission(vid, block)
                                                             : get_symbol_commission(vid, block))
              .as_map();
    } catch (const KeyError&) {
      log_skip("成交手续费", id, "合约不在合约表中");
      continue;
    }
    const double multiple = ins.VolumeMultiple.as_float();
    std::vector<Record> trade_s;
    for (const Record* t : own) trade_s.push_back(*t);
    const double comm_open = books::open_fees(trade_s, multiple, m);
    const double comm_close_shfe = books::shfe_close_fees(trade_s, multiple, m);
    double comm_close_long = 0.0, comm_close_short = 0.0;
    const auto is_close = [](const Record& t) { return !is_text(t.at(literal_key<"OffsetFlag">()), "0"); };
    if (std::any_of(trade_s.begin(), trade_s.end(), is_close)) {
      // The kept state answers as the replays below would over the book as it stands now: the
      // one carrier of TradeID is a close of SHFE or INE (no other trade carries it, so both
      // replays find none), or a close of a kept side (the replay of the other side finds none).
      bool kept = false;
      if (kept_at && close_rates_read(m)) {
        std::lock_guard lk(*ctx_.lock);
        const auto found = kept_fees_.find(reads_->trades.trades, reads_->trades.index, id, TradeID.as_str());
        if (found && found->carriers == 1 && found->position == *kept_at) {
          const Record& t = std::as_const(reads_->trades.trades).entries()[*kept_at].second.as_map();
          if (books::is_shfe_or_ine(t.at(literal_key<"ExchangeID">()))) {
            kept = true;
          } else if (found->side >= 0) {
            const double fee = books::side_close_fee(t.at(literal_key<"Volume">()).as_float(), t, found->opened,
                                                     found->closed_before, multiple, m);
            (found->side == 0 ? comm_close_long : comm_close_short) = fee;
            kept = true;
          }
        }
      }
      std::vector<Record> trade_s_e;
      if (!kept) {
        std::lock_guard lk(*ctx_.lock);
        for (Record& t : trades_of(id))
          if (!books::is_shfe_or_ine(t.at(literal_key<"ExchangeID">()))) trade_s_e.push_back(std::move(t));
      }
      const bool carried = !TradeID.truthy() || std::any_of(trade_s_e.begin(), trade_s_e.end(), [&](const Record& t) {
                             return t.at(literal_key<"TradeID">()) == TradeID;
                           });
      if (!kept && !trade_s_e.empty() && carried && std::any_of(trade_s_e.begin(), trade_s_e.end(), is_close)) {
        comm_close_long = books::replay_side_fee(trade_s_e, Value("0"), Value("0"), TradeID, multiple, m).as_float();
        comm_close_short = books::replay_side_fee(trade_s_e, Value("1"), Value("0"), TradeID, multiple, m).as_float();
      }
    }
    commission += ((comm_close_long + comm_close_short) + comm_open) + comm_close_shfe;
  }
  return Value(py_round(commission, 2));
}

}  // namespace fg
