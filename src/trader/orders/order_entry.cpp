// Order entry: the operation's flow over the checks, the legs, the send and the wait.
#include "trader/orders/order_entry.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/literal_key.hpp"
#include "core/settings.hpp"
#include "core/textforms.hpp"
#include "trader/accounting/accounting.hpp"
#include "trader/accounting/frozen_rules.hpp"
#include "trader/common/combination_id.hpp"
#include "trader/common/instruments.hpp"
#include "trader/orders/entry_checks.hpp"
#include "trader/orders/orders.hpp"
#include "trader/positions/positions.hpp"
#include "trader/common/capped_text.hpp"

namespace fg {

namespace {

// What the checks leave open, refused with a text naming the cause.
struct Unanswerable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The one key order entry adds to its copy of the request: wait_return. The keys the request
// builder writes come back in the builder's own record (the road copies the request anyway,
// this copy being still held here), so no room is kept for them: a request of a dozen keys then
// stays within the allocator's small per-thread sizes.
constexpr std::size_t kWrittenBack = 1;

// The quote query of an instrument, {'InstrumentID': id, 'wait_return': True}, on interned keys.
Record quote_ask(const Value& id) {
  Record ask;
  ask.reserve(2);
  ask.append_new(literal_key<"InstrumentID">(), id);
  ask.append_new(literal_key<"wait_return">(), Value(true));
  return ask;
}

// How many orders dropped while nobody waited are remembered for a caller just giving up.
constexpr std::size_t kDroppedWindow = 64;

}  // namespace

OrderEntry::OrderEntry(ComponentContext& ctx, const InstrumentBook& instruments, EntryBooks books,
                       Accounting& accounting, Positions& positions)
    : ctx_(ctx), instruments_(instruments), books_(books), accounting_(accounting), positions_(positions) {}

std::pair<Record, double> OrderEntry::account_copy() const {
  std::lock_guard lk(*ctx_.lock);
  return {accounting_.account(), accounting_.loss_in_holds()};
}

Value OrderEntry::refuse(const std::string& text) {
  ctx_.log(text, true);
  return Value(text);
}

Value OrderEntry::refuse_request(const Value& i) {
  return refuse(entry::stamp(ctx_.now) + "报单:报单参数应为字典,报单参数:" + capped_repr(i) + "\n");
}

Value OrderEntry::insert_order(Record& i) {
  Record instrument;
  try {
    std::string text;
    {
      std::lock_guard lk(*ctx_.lock);
      text = entry::check_instrument(i, instruments_.instruments, ctx_.now);
      // Read through the const record: the request still shares its body with the dispatcher's
      // item, and a writable read would copy it here, before the one copy below.
      if (text.empty())
        instrument = instruments_.instruments.at(std::as_const(i).at(literal_key<"InstrumentID">())).as_map();
    }
    if (!text.empty()) return refuse(text);
  } catch (const entry::MissingField& f) {
    return refuse(entry::stamp(ctx_.now) + "报单:" + f.whose + "缺少" + f.key + ",报单参数:" +
                  entry::request_text(i) + "\n");
  } catch (const std::exception& e) {  // an id that cannot be a key (a list, say)
    return refuse(entry::stamp(ctx_.now) + "报单:报单检查出错:" + capped_text(e.what()) +
                  ",报单参数:" + entry::request_text(i) + "\n");
  }
  // The request is the operation's own from here (the dispatcher's item still holds its body):
  // one copy with room for wait_return.
  i = with_room(std::move(i), kWrittenBack);
  i.set(literal_key<"wait_return">(), Value(true));
  // Every refusal of what the checks leave open removes _signal_quote, as the later checks do.
  auto open = [&](const std::string& cause) {
    i.erase(literal_key<"_signal_quote">());
    return refuse(entry::stamp(ctx_.now) + "报单:" + cause + ",报单参数:" + entry::request_text(i) + "\n");
  };
  try {
    return checked_send(i, instrument);
  } catch (const entry::MissingField& f) {
    return open(f.whose + "缺少" + f.key);
  } catch (const Unanswerable& e) {
    return open(e.what());
  } catch (const std::exception& e) {
    return open("报单检查出错:" + capped_text(e.what()));
  }
}

Value OrderEntry::checked_send(Record& i, const Record& instrument) {
  const Value id = i.at(literal_key<"InstrumentID">());
  Record ask = quote_ask(id);
  const Value quote = accounting_.get_quote(ask);
  if (!quote.is_map()) throw Unanswerable("无法获取合约" + str(id) + "的行情");
  const Record& q = quote.as_map();

  if (std::string t = entry::check_parameters(i, instrument, q, ctx_.now); !t.empty()) {
    Value refused = refuse(t);
    // The refusal's text names no field and shows the instrument's exchange: the log's next line
    // says which fields broke their rule and what they held.
    ctx_.log(entry::parameter_faults(i, instrument, ctx_.now), true);
    return refused;
  }
  entry::need(i, literal_key<"avoid_self_trade">(), "报单参数");  // read by the self-trade guard below
  // From here on no message shows the signal quote (and the request builder drops it anyway).
  i.erase(literal_key<"_signal_quote">());
  if (!i.at(literal_key<"LimitPrice">()).is_none()) {
    if (std::string t = entry::check_limit_order(i, instrument, q, ctx_.now); !t.empty()) return refuse(t);
    if (i.at(literal_key<"avoid_self_trade">()).truthy()) {
      const bool sell = books::is_text(i.at(literal_key<"Direction">()), "Sell");
      const std::vector<Record> opposite = opposite_working_orders(id, sell, q);
      if (std::string t = entry::check_self_trade(i, q, opposite, ctx_.now); !t.empty()) return refuse(t);
    }
  } else if (std::string t = entry::check_market_order(i, instrument, ctx_.now); !t.empty()) {
    return refuse(t);
  }
  // Before the legs: their checks query rates and write frozen volumes into position records.
  if (std::string t = entry::check_order_terms(i, ctx_.now); !t.empty()) return refuse(t);
  return legs(i, instrument, q);
}

std::vector<Record> OrderEntry::opposite_working_orders(const Value& id, bool sell, const Record& quote) {
  std::vector<Record> out;
  const Value side(sell ? "0" : "1");  // the opposite of the order's own side
  std::lock_guard lk(*ctx_.lock);
  const books::OrderIndex& x = books::in_step(*books_.orders, *books_.index);
  const auto& entries = books_.orders->entries();
  if (id.is_str()) {
    // The guard blocks only on a resting order priced at the touch (AskPrice1 to buy, BidPrice1
    // to sell); any other order never blocks, unless it lacks a field the guard reads.
    const Value* touch = quote.find(sell ? literal_key<"BidPrice1">() : literal_key<"AskPrice1">());
    if (auto at = books::touch_candidates(x.working, id.as_str(), side.as_str(), touch)) {
      for (std::size_t pos : *at) out.push_back(entries[pos].second.as_map());
      return out;
    }
  }
  for (std::size_t pos : x.alive) {
    if (pos >= entries.size()) continue;
    const Record& o = entries[pos].second.as_map();
    const books::OrderFacts* f = pos < x.facts.size() && x.facts[pos].complete() ? &x.facts[pos] : nullptr;
    if (books::field(o, "InstrumentID") != id) continue;
    if (!books::is_alive_status(f ? f->status() : books::field(o, "OrderStatus"))) continue;
    if ((f ? f->direction() : books::field(o, "Direction")) != side) continue;
    out.push_back(o);
  }
  return out;
}

Value OrderEntry::legs(Record& i, const Record& instrument, const Record& quote) {
  const std::string id = books::plain(i.at(literal_key<"InstrumentID">()));
  const Value exchange_id = entry::need(instrument, literal_key<"ExchangeID">(), "合约信息");
  const bool czce_combination = books::is_combination(id) && books::is_text(exchange_id, "CZCE");
  const Value* ctp_error = i.find(literal_key<"ctp_error">());
  std::vector<LegFacts> facts;
  std::optional<BookFunds> book_funds;
  if (!(ctp_error && ctp_error->truthy())) {
    const bool opening = books::is_text(i.at(literal_key<"Offset">()), "Open");
    double margin = 0.0;
    // A plain instrument is its own one leg: no list is made for it.
    std::vector<std::string> combination_legs;
    const bool combination = books::is_text(entry::need(instrument, literal_key<"ProductClass">(), "合约信息"), "3");
    if (combination) combination_legs = entry::order_legs(id, instrument);
    const std::span<const std::string> order_legs =
        combination ? std::span<const std::string>(combination_legs) : std::span<const std::string>(&id, 1);
    for (const std::string& leg : order_legs) {
      const Value vleg(leg);
      // A spread's second leg trades on the other side: valued, checked and frozen there.
      const bool other_side = books::leg_trades_other_side(id, leg);
      Record leg_record;
      {
        std::lock_guard lk(*ctx_.lock);
        const Value* r = instruments_.instruments.find(vleg);
        if (!r) throw Unanswerable("组合合约子合约" + leg + "不在合约表中");
        leg_record = r->as_map();
      }
      Record ask = quote_ask(vleg);
      const Value quote = accounting_.get_quote(ask);
      if (!quote.is_map()) throw Unanswerable("无法获取合约" + leg + "的行情");
      if (czce_combination)
        if (std::string t = entry::check_czce_leg(i, leg, quote.as_map(), ctx_.now); !t.empty()) return refuse(t);
      const Value price = entry::valuation_price(i, quote.as_map());
      const bool option = books::is_option_type(entry::need(leg_record, literal_key<"OptionsType">(), "合约信息"));
      Value fees;
      if (option) {
        accounting_.get_option_marginrate(vleg, price, Value(0), Value("1"), Value(true));
        fees = accounting_.get_option_commission(vleg, Value(true));
      } else {
        // A cached rate is read from the record in place: the look-ups would only copy it out.
        if (!accounting_.cached_rate_record(books::RateQuery::SymbolMargin, vleg))
          accounting_.get_symbol_marginrate(vleg, Value(true));
        if (std::optional<Record> held = accounting_.cached_rate_record(books::RateQuery::SymbolCommission, vleg))
          fees = Value(std::move(*held));
        else
          fees = accounting_.get_symbol_commission(vleg, Value(true));
      }
      Value held = positions_.get_position(vleg, Value(true), Value());
      if (!held.is_map()) throw Unanswerable("无法获取合约" + leg + "的持仓");
      Record position = held.as_map();
      const Value multiple = entry::need(leg_record, literal_key<"VolumeMultiple">(), "合约信息");
      const Value leg_exchange = entry::need(leg_record, literal_key<"ExchangeID">(), "合约信息");
      for (const Value* key : {&literal_key<"margin_rate_long">(), &literal_key<"margin_rate_short">(),
                               &literal_key<"margin_volume_long">(), &literal_key<"margin_volume_short">()})
        entry::need(position, *key, "持仓");
      const std::array<std::uint64_t, 3> before = book_stamp();
      const double margins = accounting_.get_frozen_margin(Value(""), Value(true)).as_float();
      const double commissions = accounting_.get_frozen_commission(Value(""), Value(true)).as_float();
      book_funds = BookFunds{before, margins, commissions};
      if (opening) {
        Value per_lot;
        if (option) per_lot = entry::leg_buys(i, other_side) ? accounting_.get_option_royalty(vleg, price) : accounting_.get_option_magin(vleg, price, Value(0), Value("1"), Value(false));
        const entry::LegCost cost = entry::opening_cost(i, price, multiple, fees.is_map() ? fees.as_map() : Record{},
                                                        position, option, per_lot, other_side);
        margin += cost.cost;
        const auto [account, loss_in_holds] = account_copy();
        const double available = entry::available_funds(account, margins, commissions, loss_in_holds);
        if (std::string t = entry::check_funds(i, margin, available, ctx_.now); !t.empty()) return refuse(t);
        facts.push_back(LegFacts{vleg, leg_exchange, true, cost.cost, Record()});
      } else {
        const Value frozen = accounting_.get_frozen_pos(vleg);
        if (!frozen.is_map()) throw Unanswerable("无法获取合约" + leg + "的冻结持仓");
        // Stays in the stored record even when this order is refused below.
        positions_.store_frozen(vleg, frozen.as_map());
        facts.push_back(LegFacts{vleg, leg_exchange, false, 0.0, position});
        position.update(frozen.as_map());
        if (std::string t = entry::check_closable(i, leg_exchange, position, ctx_.now, other_side); !t.empty())
          return refuse(t);
      }
    }
  }
  return send_and_wait(i, quote, facts, book_funds);
}

std::array<std::uint64_t, 3> OrderEntry::book_stamp() const {
  std::lock_guard lk(*ctx_.lock);
  const books::OrderIndex& x = *books_.index;
  // The size too: a writer gone round the index shows there before the index is rebuilt.
  return {x.rebuilds, x.touched_base + x.touched.size(), books_.orders->size()};
}

std::vector<Record> OrderEntry::held_orders() {
  std::vector<Record> out;
  std::size_t kept = 0;
  for (Held& h : held_) {
    // Booked (sent, or given up and booked "5"): the book counts it from here on.
    const Value oid = h.request->get(literal_key<"order_id">());
    if (oid.is_str() && books_.orders->find(oid)) continue;
    if (!h.order) h.order = placeholder_order(h.checked, 0);
    out.push_back(*h.order);
    if (&held_[kept] != &h) held_[kept] = std::move(h);
    ++kept;
  }
  held_.resize(kept);
  return out;
}

void OrderEntry::release(const RequestRecord& request) {
  std::lock_guard lk(*ctx_.lock);
  std::erase_if(held_, [&](const Held& h) { return h.request.get() == &request; });
}

Record OrderEntry::frozen_with(const Value& leg, const std::vector<Record>& held) {
  const Value frozen = accounting_.get_frozen_pos(leg);
  if (!frozen.is_map()) throw Unanswerable("无法获取合约" + books::plain(leg) + "的冻结持仓");
  Record sums = frozen.as_map();
  std::vector<const Record*> selected;
  for (const Record& o : held)
    if (books::order_names_instrument(o.at(literal_key<"InstrumentID">()), books::plain(leg))) selected.push_back(&o);
  if (selected.empty()) return sums;
  for (const auto& [key, volume] : books::frozen_position(selected, books::plain(leg)))
    sums.set(key, Value(entry::need(sums, key, "冻结持仓").as_int() + volume.as_int()));
  return sums;
}

std::string OrderEntry::admit(const Record& i, const Record& quote, const std::vector<LegFacts>& legs,
                              const std::optional<BookFunds>& book_funds, const RequestRef& request) {
  std::lock_guard lk(*ctx_.lock);
  const std::vector<Record> held = held_orders();
  if (!i.at(literal_key<"LimitPrice">()).is_none() && i.at(literal_key<"avoid_self_trade">()).truthy()) {
    const Value& id = i.at(literal_key<"InstrumentID">());
    const bool sell = books::is_text(i.at(literal_key<"Direction">()), "Sell");
    std::vector<Record> opposite = opposite_working_orders(id, sell, quote);
    const Value side(sell ? "0" : "1");
    for (const Record& o : held)
      if (o.at(literal_key<"InstrumentID">()) == id && o.at(literal_key<"Direction">()) == side) opposite.push_back(o);
    if (std::string t = entry::check_self_trade(i, quote, opposite, ctx_.now); !t.empty()) return t;
  }
  // Traded volume whose fills are not booked holds its lots and money as a working order would
  // (it rests nowhere, so the self-trade guard above does not read it).
  std::vector<Record> holding_lots = held, holding_money = held;
  if (unbooked_) unbooked_(holding_lots, holding_money);
  double margin = 0.0;
  std::optional<double> available;
  for (const LegFacts& leg : legs) {
    if (leg.opening) {
      margin += leg.cost;
      if (!available) {
        // The book's figures of the first run while no order was stored since they were taken;
        // else taken again, from rates at hand only (the first run asked for every rate they read).
        double margins, commissions;
        if (book_funds && book_funds->stamp == book_stamp()) {
          margins = book_funds->margins;
          commissions = book_funds->commissions;
        } else {
          margins = accounting_.get_frozen_margin(Value(""), Value(false)).as_float();
          commissions = accounting_.get_frozen_commission(Value(""), Value(false)).as_float();
        }
        margins += accounting_.frozen_margin_of(holding_money, Value(false)).as_float();
        commissions += accounting_.frozen_commission_of(holding_money, Value(false)).as_float();
        available = entry::available_funds(accounting_.account(), margins, commissions, accounting_.loss_in_holds());
      }
      if (std::string t = entry::check_funds(i, margin, *available, ctx_.now); !t.empty()) return t;
    } else {
      // The lots as they stand now: a fill booked since the first run took its lots off, and
      // its order, no longer counted above, holds them no more.
      const Value* stored = positions_.books().positions.find(leg.leg);
      Record position = stored && stored->is_map() ? stored->as_map() : leg.position;
      position.update(frozen_with(leg.leg, holding_lots));
      const bool other_side =
          books::leg_trades_other_side(books::plain(i.at(literal_key<"InstrumentID">())), books::plain(leg.leg));
      if (std::string t = entry::check_closable(i, leg.exchange, position, ctx_.now, other_side); !t.empty()) return t;
    }
  }
  held_.push_back(Held{request, i, std::nullopt});
  return {};
}

Value OrderEntry::send_and_wait(Record& i, const Record& quote, const std::vector<LegFacts>& legs,
                                const std::optional<BookFunds>& book_funds) {
  // Read by the request builder; a request without them is refused before anything is numbered.
  for (const Value* key : {&literal_key<"HedgeFlag">(), &literal_key<"advanced">(), &literal_key<"OrderMemo">()})
    entry::need(i, *key, "报单参数");
  // An order's request is still held here (for its refusal texts): copied once, with room.
  const RequestRef ref = std::make_shared<RequestRecord>(with_room(Record(i), kRoadKeys));
  if (std::string t = admit(i, quote, legs, book_funds, ref); !t.empty()) return refuse(t);
  try {
    ctx_.send_request("ReqOrderInsert", ref);
  } catch (const std::exception& e) {
    release(*ref);
    throw Unanswerable("报单请求无法生成:" + capped_text(e.what()));  // it may hold a value of the request
  } catch (...) {
    release(*ref);  // handed back to run again where it may wait (operation_inlet.hpp)
    throw;
  }
  // Not queued: nothing will send it.
  if (ref->number() == 0) release(*ref);
  i = ref->snapshot();  // the keys the request builder wrote travel back to the caller
  std::function<Value()> finish = [this, ref, request = i]() mutable { return reply_of(ref, request); };
  if (ctx_.answer_later && ctx_.answer_later(ref, finish)) return Value();
  return finish();
}

Value OrderEntry::reply_of(const RequestRef& ref, Record& i) {
  const std::optional<Value> reply =
      ctx_.wait_order_reply(ref, runtime_settings().duration(RuntimeSettings::ReplyTimeout));
  if (reply && reply->is_map()) return *reply;
  if (reply) {
    // The road could not send: its own text (or None) is the result; the line is only logged.
    ctx_.log(entry::stamp(ctx_.now) + "报单错误,错误信息:" + str(*reply) + ",参数:" + entry::request_text(i) +
                 "请检查输入参数\n",
             false);
    return *reply;
  }
  const std::string text =
      entry::stamp(ctx_.now) + "报单错误,获取回报超时,参数:" + entry::request_text(i) + "请检查网络\n";
  ctx_.log(text, true);
  const Value oid = i.get(literal_key<"order_id">());
  const std::string key = books::plain(oid);
  Value notice;
  {
    std::lock_guard lk(*ctx_.lock);
    auto it = std::find_if(dropped_.begin(), dropped_.end(), [&](const Dropped& d) { return d.order_id == key; });
    if (it != dropped_.end()) {
      // Dropped while this caller was giving up: booked now.
      notice = book_dropped(it->order_id, it->request, it->reason);
      dropped_.erase(it);
    } else {
      pending_.insert(key);
    }
  }
  if (!notice.is_none()) {
    if (ctx_.save_data) ctx_.save_data(Value("order"));
    ctx_.push(std::move(notice));
  }
  return Value(books::keyed_by_id(oid, Value(Record{{"order_id", oid}, {"pending", true}, {"StatusMsg", text}})));
}

void OrderEntry::order_unsent(const Record& req, const std::string& reason) {
  const Value* oid = req.find(literal_key<"order_id">());
  if (!oid || !oid->is_str()) return;
  Value notice;
  {
    std::lock_guard lk(*ctx_.lock);
    if (pending_.erase(oid->as_str())) {
      notice = book_dropped(oid->as_str(), req, reason);
    } else {
      dropped_.push_back(Dropped{oid->as_str(), req, reason});
      while (dropped_.size() > kDroppedWindow) dropped_.pop_front();
    }
  }
  if (!notice.is_none()) {
    if (ctx_.save_data) ctx_.save_data(Value("order"));
    ctx_.push(std::move(notice));
  }
}

void OrderEntry::order_sent(const std::string& order_id) { pending_.erase(order_id); }

Value OrderEntry::book_dropped(const std::string& order_id, const Record& request, const std::string& reason) {
  const Value n = request.get(Value("nRequestID"), Value(0));
  Record rec;
  try {
    rec = placeholder_order(request, n.is_int() ? n.as_int() : 0);
  } catch (const std::exception&) {
    // A request that never passed the checks (a direct send): the bare identifiers suffice.
    rec = Record{{"order_id", order_id}};
  }
  rec.set(Value("order_id"), Value(order_id));
  rec.set(Value("OrderStatus"), Value("5"));
  rec.set(Value("StatusMsg"), Value(reason));
  const Record& stored = books::store_order(*books_.orders, *books_.index, order_id, std::move(rec));
  if (books_.told) books_.told->tell(order_id, stored);
  return Value(Record{{"order", Value(books::keyed_by_id(Value(order_id), Value(stored)))}, {"return", true}});
}

}  // namespace fg
