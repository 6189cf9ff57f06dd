// The order-return thread: the rules of one order callback against the order book, and the
// worker that runs them.
#include "trader/orders/order_returns.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "core/literal_key.hpp"
#include "core/settings.hpp"
#include "core/textforms.hpp"
#include "trader/accounting/accounting.hpp"
#include "trader/common/capped_text.hpp"
#include "trader/common/console_writer.hpp"
#include "trader/orders/order_progress.hpp"
#include "trader/orders/order_risk.hpp"
#include "trader/orders/order_rules.hpp"
#include "trader/orders/orders.hpp"

namespace fg::books {

namespace {

const Value kRsp("rsp"), kInfo("pRspInfo"), kRequest("nRequestID"), kReqfunc("reqfunc"), kKw("kw"),
    kReqoper("reqoper"), kErrorMsg("ErrorMsg"), kStatusMsg("StatusMsg"), kOrderStatus("OrderStatus"),
    kOrderId("order_id"), kInstrumentID("InstrumentID"), kOrder("order"), kReturn("return"),
    kNoBack("no_back"), kNoLog("no_log");

bool no_record(const Value& rsp) { return rsp.is_none() || (rsp.is_map() && rsp.as_map().empty()); }

Value order_notice(const Value& id, const Record& order) {
  Record inner = keyed_by_id(id, Value(order));
  Record r;
  r.reserve(2);
  r.append_new(kOrder, Value(std::move(inner)));
  r.append_new(kReturn, Value(true));
  return Value(std::move(r));
}

// The request record as JSON; its text form when JSON cannot write it. Capped: the record holds
// whatever the caller put into its request.
std::string request_text(const Record& req) {
  try {
    return capped_text(json_dumps(Value(req)));
  } catch (const std::exception&) {
    return capped_repr(Value(req));
  }
}

// A refused order or cancel request: the printed line, and for an order request the key it is
// booked under. `rsp` is the refused request field (a record, or None).
struct Refusal {
  std::string line;
  std::string key;
};
Refusal refusal(const Record& item, const std::string& reqfunc, const Value& rsp, OrderReturnBooks& b,
                bool order_request) {
  const Value& n = item.at(kRequest);
  const Record& info = item.at(kInfo).as_map();
  const std::optional<Record> req = b.request(n);
  Refusal r;
  std::string shown;
  if (req) {
    shown = request_text(*req);
    if (order_request) r.key = str(req->at(kOrderId));
  } else {
    // The request has left the window: the refused request field is all there is.
    shown = repr(rsp);
    if (order_request) {
      const Record& field = rsp.as_map();
      r.key = str(b.front_id) + "_" + str(b.session_id) + "_" + str(field.at(Value("OrderRef")));
    }
  }
  r.line = b.now + " -" + reqfunc + str(item.at(kKw).as_map().at(kReqoper)) + "失败,错误信息:" +
           str(info.at(kErrorMsg)) + ",nRequestID:" + str(n) + ",参数:" + shown + "\n";
  return r;
}

}  // namespace

std::string external_order_word(const Value& comb_offset_flag, const Value& direction) {
  const bool buy = is_text(direction, "0");
  if (is_text(comb_offset_flag, "0")) return buy ? "开多" : "开空";
  return buy ? "平空" : "平多";
}

OrderState order_state(const Value& status) {
  if (is_alive_status(status)) return OrderState::Working;
  if (is_final_status(status)) return OrderState::Final;
  return OrderState::Other;
}

std::string statistics_line(std::string_view now, std::string_view prefix, const Value& instrument,
                            const std::function<Record(const Value&)>& order_risk) {
  std::string stats;
  try {
    stats = repr(Value(order_risk(instrument)));
  } catch (const std::exception& e) {
    stats = std::string("无法统计(") + e.what() + ")";
  }
  return std::string(now) + std::string(prefix) + str(instrument) + "的报撤单统计:" + stats + "\n";
}

std::vector<std::pair<std::string, Record>> final_state_queries(const Value& instrument) {
  std::vector<std::pair<std::string, Record>> out;
  out.emplace_back("ReqQryTradingAccount", Record{{kNoBack, Value(true)}, {kNoLog, Value(true)}});
  out.emplace_back("ReqQryInvestorPosition",
                   Record{{kInstrumentID, instrument}, {kNoBack, Value(true)}, {kNoLog, Value(true)}});
  return out;
}

OrderReturnActions handle_order_item(Record& item, OrderReturnBooks& b) {
  OrderReturnActions a;
  const Record& view = item;
  const Value& reqfunc_v = view.at(kReqfunc);
  const std::string reqfunc = reqfunc_v.is_str() ? reqfunc_v.as_str() : std::string();
  const Value& rsp = view.at(kRsp);

  if (b.answer_the_road && (reqfunc == "OnRspOrderInsert" || reqfunc == "OnRspOrderAction")) return a;

  if (reqfunc == "OnRspOrderInsert") {
    Refusal r = refusal(item, reqfunc, rsp, b, true);
    Record update = rsp.is_none() ? Record() : rsp.as_map();
    update.set(kStatusMsg, item.at(kInfo).as_map().at(kErrorMsg));
    update.set(kOrderStatus, Value("5"));
    // Only the keys the order record has are written: the request's own fields reach the record
    // where the names agree.
    Record written;
    const Value* booked = b.orders.find(Value(r.key));
    const Record& shape = booked ? booked->as_map() : fg::blank_order();
    for (const auto& [k, v] : update)
      if (shape.contains(k)) written.set(k, v);
    if (!booked) written.set(kOrderId, Value(r.key));
    Record rec;
    if (booked) {
      rec = std::move(written);
    } else {
      rec = fg::blank_order();
      rec.update(written);
    }
    const Record& stored = store_order(b.orders, b.index, r.key, std::move(rec));
    if (b.told) b.told->tell(r.key, stored);
    a.printed = std::move(r.line);
    a.notice = order_notice(Value(r.key), stored);
    return a;
  }

  if (reqfunc == "OnRspOrderAction") {
    a.printed = refusal(item, reqfunc, rsp, b, false).line;
    return a;
  }

  if (reqfunc == "OnErrRtnOrderInsert" || reqfunc == "OnErrRtnOrderAction") {
    if (no_record(rsp)) return a;
    const Record& field = rsp.as_map();
    const char* what = reqfunc == "OnErrRtnOrderInsert" ? "报单失败" : "撤单失败";
    a.printed = b.now + " -" + reqfunc + what + ",错误信息:" + str(item.at(kInfo).as_map().at(kErrorMsg)) +
                ",委托单信息:" + repr(rsp) + "\n";
    if (!b.answer_the_road) {
      a.logged = statistics_line(b.now, " -合约", field.at(kInstrumentID), b.order_risk);
    } else if (reqfunc == "OnErrRtnOrderAction" && b.cancel_failures) {
      // The refused cancel is kept under its order (merged into an earlier refusal of it).
      const std::string id = order_id_of(field);
      Record kept = field;
      kept.set(kOrderId, Value(id));
      if (Value* old = b.cancel_failures->find(Value(id)); old && old->is_map())
        old->as_map().update(kept);
      else
        b.cancel_failures->append_plain(Value(id), Value(std::move(kept)));
    }
    return a;
  }

  if (reqfunc == "OnRtnOrder") {
    if (no_record(rsp)) return a;
    // Everything is read before the book changes, so an unreadable return leaves it alone.
    const Record& fields = rsp.as_map();
    const std::string id = order_id_of(fields);
    // An earlier day's order keeps to its day: its OrderSysID may be a number of today's.
    if (b.shelf && !carried_over(b.orders, id, fields)) {
      bool first = false;  // a replay of a shelved order is not logged again
      if (shelve_order(*b.shelf, id, fields, &first, &report_is_behind)) {
        if (first)
          a.logged = b.now + " -委托回报属于较早交易日,已归入该日记录:" + id + ",交易日:" + record_day(fields) + "\n";
        return a;
      }
      // A later day's return waits for the books to reach its day (a login that answers it): one
      // frame never moves the day, and today's order under its key is not touched meanwhile.
      if (b.shelf->later(fields)) {
        const std::string day = record_day(fields);
        if (b.shelf->hold(day, Value(item), id))
          a.printed = b.now + " -委托回报属于较晚交易日,暂存至该交易日开始:" + id + ",交易日:" + day + "\n";
        else if (b.shelf->tell_full())
          a.printed = b.now + " -委托回报属于较晚交易日,暂存已满,此后的未保存:" + id + ",交易日:" + day + "\n";
        // The trader's own session says the front has moved on: its word is asked for at once.
        const Value* front = fields.find(literal_key<"FrontID">());
        const Value* session = fields.find(literal_key<"SessionID">());
        if (front && session && *front == b.front_id && *session == b.session_id && b.shelf->ask_for(day, b.at, b.ask_pace))
          a.confirm_day = day;
        return a;
      }
    }
    const Value status = fields.at(kOrderStatus);
    const Value instrument = fields.at(kInstrumentID);
    const Value* booked = b.orders.find(Value(id));
    // A return held across a dropped link may come after the next session's order answer, which
    // already shows the order further on: it is logged and left out, and nothing follows from it.
    if (booked && booked->is_map() && report_is_behind(booked->as_map(), fields)) {
      a.logged = behind_line(b.now, "委托回报", id, booked->as_map(), fields);
      return a;
    }
    // A repeat of the report booked changes nothing (report_repeats_booked): the strategy is told
    // what the front sent, and that is all.
    if (!b.answer_the_road && booked && booked->is_map() && report_repeats_booked(booked->as_map(), fields)) {
      // Told once: a state the strategy has had already (the login's order answer took the
      // order there and was told with the ready signal, or this report came before) is not
      // told again.
      if (!b.told || b.told->tell(id, booked->as_map())) a.notice = order_notice(Value(id), booked->as_map());
      return a;
    }
    // A working order holds margin and fee frozen at the front; a new working state (accepted,
    // partly traded) changes what it holds, and no fill or final state may follow soon to bring
    // the account up to date.
    a.account_query = order_state(status) == OrderState::Working &&
                      !(booked && booked->is_map() && booked->as_map().get(kOrderStatus) == status);
    if (!booked && !b.answer_the_road && !(b.in_flight && b.in_flight(id))) {
      a.console = b.now + " -监测到外部下单,合约" + str(instrument) + ",方向:" +
                  external_order_word(fields.at(Value("CombOffsetFlag")), fields.at(Value("Direction"))) +
                  ",数量:" + str(fields.at(Value("VolumeTotalOriginal"))) + ",价格:" +
                  str(fields.at(Value("LimitPrice"))) + "\n";
    }
    // The item's own record is stored (moved out, not copied).
    Record ret = std::move(item.at(kRsp).as_map());
    ret.set(kOrderId, Value(id));
    const Record& stored = store_order(b.orders, b.index, id, std::move(ret));
    if (b.told) b.told->tell(id, stored);
    a.snapshot = true;
    if (order_state(status) == OrderState::Final) a.final_instrument = instrument;
    a.notice = order_notice(Value(id), stored);
    a.order_id = id;
    if (b.answer_the_road) a.order = Value(stored);
    return a;
  }

  return a;
}

}  // namespace fg::books

namespace fg {

namespace {
// How often a worker that holds items for the login looks at the login flag again.
constexpr auto kLoginPoll = std::chrono::milliseconds(10);
// How often a worker that holds final returns for their fills looks at the books again without
// a wake (a login's answers may bring the fills rather than their returns).
constexpr auto kFillsPoll = std::chrono::milliseconds(50);
// The wake the trade intake puts on the order-return channel when it has finished a fill.
const char* const kFillsBookedWake = "FillsBookedWake";
// A return held for a later day, handed back at the day's move (Orders::day_moved).
const char* const kDueAtTheMove = "DueAtTheMove";

bool is_due_at_the_move(const Value& v) { return v.is_object() && v.as_object().type_name == kDueAtTheMove; }

bool is_fills_wake(const Value& v) { return v.is_str() && v.as_str() == kFillsBookedWake; }

// The order record of an OnRtnOrder item, nullptr for any other item.
const Record* order_return_of(const Value& item) {
  if (!item.is_map()) return nullptr;
  const Value* reqfunc = item.as_map().find(literal_key<"reqfunc">());
  const Value* rsp = item.as_map().find(literal_key<"rsp">());
  if (!reqfunc || !books::is_text(*reqfunc, "OnRtnOrder") || !rsp || !rsp->is_map() || rsp->as_map().empty())
    return nullptr;
  return &rsp->as_map();
}

}  // namespace

// Final returns held for their fills: an order reads all traded (or finished with fills) only
// once the trades it counts are in the trades, lots, positions and account, so that whatever the
// strategy does on the notice (a close of what it just bought) meets books that hold the fill.
// The front may send an order's final return before the trades it counts; such a return waits
// here, and later returns of the same order wait behind it, while the worker goes on with every
// other order. It is booked as soon as the trade intake has finished the fills (it wakes the
// worker), or, where they never come, after reply_timeout_s as the front reports it, logged.
// Lives on the worker's stack: only the worker reads or writes it.
struct FinalsHeld {
  struct Held {
    Value item;
    std::string id;
    std::chrono::steady_clock::time_point until;
  };
  std::deque<Held> items;
  bool holds(const std::string& id) const {
    return std::any_of(items.begin(), items.end(), [&](const Held& h) { return h.id == id; });
  }
};

void Orders::fills_booked() {
  if (finals_held_.load(std::memory_order_acquire) == 0) return;
  ThreadChan* in = nullptr;
  {
    std::lock_guard lk(*ctx_.lock);
    in = returns_in_;
  }
  if (in) in->put(Value(kFillsBookedWake));
}

bool Orders::final_waits_for_fills(const Value& item) {
  const Record* fields = order_return_of(item);
  if (!fields) return false;
  const Value* status = fields->find(literal_key<"OrderStatus">());
  const Value* traded = fields->find(literal_key<"VolumeTraded">());
  if (!status || !books::is_final_status(*status) || !traded || !traded->is_int() || traded->as_int() <= 0)
    return false;
  std::lock_guard lk(*ctx_.lock);
  if (!fills_in_books_) return false;
  // A later day's return is held for its day first, in its place among the order's returns (its
  // fills are held for that day too): at the day's move it comes back behind the order's
  // earlier returns, and waits for its fills then.
  if (books_.shelf.later(*fields)) return false;
  const std::string id = books::order_id_of(*fields);
  const Value* booked = books_.orders.find(Value(id));
  // An order the trader has not booked yet (another session's, seen first at its end) is taken
  // as reported; so is a return the booked state is already past.
  if (!booked || !booked->is_map() || books::report_is_behind(booked->as_map(), *fields)) return false;
  // An order the book shows in this end already, as far traded (a replay, a query answer that
  // came first), has nothing new to wait for.
  const Record& was = booked->as_map();
  const Value* was_status = was.find(literal_key<"OrderStatus">());
  const Value* was_traded = was.find(literal_key<"VolumeTraded">());
  if (was_status && *was_status == *status && was_traded && was_traded->is_int() &&
      was_traded->as_int() >= traded->as_int())
    return false;
  if (fills_in_books_(*fields)) return false;
  const std::string link = books::link_key(*fields);
  if (books::link_key(booked->as_map()) != link) {
    const Value* exchange = fields->find(literal_key<"ExchangeID">());
    const Value* sys_id = fields->find(literal_key<"OrderSysID">());
    if (exchange && sys_id) {
      Record linked;
      linked.set(literal_key<"ExchangeID">(), *exchange);
      linked.set(literal_key<"OrderSysID">(), *sys_id);
      books::store_order(books_.orders, books_.index, id, std::move(linked));
    }
  }
  return true;
}

bool Orders::still_waits_for_fills(const Value& item) {
  const Record* fields = order_return_of(item);
  if (!fields) return false;
  std::lock_guard lk(*ctx_.lock);
  const Value* booked = books_.orders.find(Value(books::order_id_of(*fields)));
  if (!booked || !booked->is_map() || books::report_is_behind(booked->as_map(), *fields)) return false;
  return fills_in_books_ && !fills_in_books_(*fields);
}

bool Orders::hold_later_day(const Value& item) {
  // The returns of a session that logged out to have its day confirmed come in just before the
  // link goes: held here, their orders stay the new day's at the move (begin_day), where waiting
  // for the login in this worker they would be ended as the earlier day's first.
  const Record* fields = order_return_of(item);
  if (!fields) return false;
  std::string id, day;
  {
    std::lock_guard lk(*ctx_.lock);
    if (!books_.shelf.later(*fields) || books_.shelf.held() >= books::kHeldLaterDays) return false;
    id = books::order_id_of(*fields);
    day = books::record_day(*fields);
    books_.shelf.hold(day, item, id);
  }
  ctx_.log(now_text(ctx_) + " -委托回报属于较晚交易日,暂存至该交易日开始:" + id + ",交易日:" + day + "\n", true);
  return true;
}

void Orders::day_moved() {
  ThreadChan* in = nullptr;
  std::vector<Value> due;
  {
    std::lock_guard lk(*ctx_.lock);
    in = returns_in_;
    if (in) due = books_.shelf.take_due();
  }
  // Each is booked as the worker reads it, logged in or not: they came before the login's answer
  // that moved the day, so before its order answer too, and an order's returns booked after that
  // answer would find it further on and be left out (its first states never told).
  for (Value& item : due) in->put(Value(Opaque{std::make_shared<Value>(std::move(item)), kDueAtTheMove, {}}));
}

void Orders::refreeze_after_final() {
  // The figures that may wait for a rate first, without data_lock.
  const Value margin = accounting_.get_frozen_margin(Value(""), Value(true));
  const Value fee = accounting_.get_frozen_commission(Value(""), Value(true));
  Value account;
  {
    std::lock_guard lk(*ctx_.lock);
    accounting_.set_account_figures(
        Record{{literal_key<"FrozenMargin">(), margin}, {literal_key<"FrozenCommission">(), fee}}, true);
    account = Value(accounting_.account());
  }
  Record r;
  r.append_new(literal_key<"account">(), std::move(account));
  r.append_new(literal_key<"return">(), Value(true));
  ctx_.notify(Value(std::move(r)), true);
}

void Orders::run_returns(ThreadChan& in, ThreadChan& snapshots) {
  {
    std::lock_guard lk(*ctx_.lock);
    returns_in_ = &in;
  }
  // Items taken while the trader was not logged in, in arrival order. They wait here rather than
  // in the channel so that a stop token behind them is still seen at once.
  std::deque<Value> held;
  FinalsHeld finals;
  auto count_finals = [&] { finals_held_.store(finals.items.size(), std::memory_order_release); };
  // Books each held final return whose fills are in, or whose wait is over, in the order they
  // came; a later return of an order still waiting stays behind it.
  auto release_finals = [&] {
    std::unordered_set<std::string> waiting;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = finals.items.begin(); it != finals.items.end();) {
      if (waiting.count(it->id)) {
        ++it;
        continue;
      }
      const bool late = now >= it->until;
      const bool short_of_fills = still_waits_for_fills(it->item);
      if (!late && short_of_fills) {
        waiting.insert(it->id);
        ++it;
        continue;
      }
      const std::string it_id = it->id;
      if (late && short_of_fills)
        ctx_.log(now_text(ctx_) + " -委托回报所计成交未在限时内全部入账,按前置报告处理,委托单:" + it->id + "\n",
                 false);
      Value item = std::move(it->item);
      it = finals.items.erase(it);
      count_finals();
      handle_return(std::move(item), snapshots);
      // Before the login's ready signal the frozen funds are the login's account answer's: it
      // was composed after this return left the front (the return came ahead of the login's
      // mark), so it holds what the order released, where a figure summed from the trader's
      // working orders is an estimate (the front prices them on its own day's basis).
      const bool answer_holds_it = ctx_.ready_given && !ctx_.ready_given();
      if (policy_of(ctx_).truth == BookTruth::Front && !answer_holds_it) {
        try {
          refreeze_after_final();
        } catch (const std::exception& e) {
          ctx_.log(now_text(ctx_) + " -委托结束后冻结资金重算出错:" + e.what() + ",委托单:" + it_id + "\n", true);
        }
      }
    }
  };
  // The login's mark, when final returns held for their fills were still waiting as it came: it
  // is given once they are booked (or their wait is over), so that at the ready signal every
  // order reads the state its last return or the login's answer gave, never an older one.
  std::optional<Value> mark_owed;
  auto give_mark = [&] {
    if (!mark_owed || !finals.items.empty()) return;
    if (ctx_.login_booked) ctx_.login_booked(*mark_owed);
    mark_owed.reset();
  };
  for (;;) {
    const bool login_done = ctx_.is_login();
    // The login's mark: every return that came before its last answer is in the books.
    auto take = [&](Value item) {
      if (is_login_booked_mark(item)) {
        mark_owed = std::move(item);
        give_mark();
        return;
      }
      if (is_fills_wake(item)) return;
      if (const Record* fields = order_return_of(item)) {
        const std::string id = books::order_id_of(*fields);
        if (finals.holds(id) || final_waits_for_fills(item)) {
          const auto wait = runtime_settings().duration(RuntimeSettings::ReplyTimeout);
          finals.items.push_back(
              FinalsHeld::Held{std::move(item), id, std::chrono::steady_clock::now() +
                                                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait)});
          count_finals();
          return;
        }
      }
      handle_return(std::move(item), snapshots);
    };
    if (login_done && !finals.items.empty()) release_finals();
    give_mark();
    if (login_done && !held.empty()) {
      Value item = std::move(held.front());
      held.pop_front();
      take(std::move(item));
      continue;
    }
    std::optional<Value> v;
    if (!login_done && !held.empty())
      v = in.try_get_for(kLoginPoll);  // items wait for the login: look at it again soon
    else if (!finals.items.empty())
      v = in.try_get_for(kFillsPoll);  // finals wait for their fills: look at the books again soon
    else
      v = in.get();  // nothing is waiting: sleep until the next item
    if (!v) continue;
    if (is_exception_token(*v)) return;
    // Whatever the login: the waiter needs every item before the mark taken, not booked.
    if (is_read_up_to_mark(*v)) {
      pass_read_up_to(*v);
      continue;
    }
    // A return of the day just reached, held until the move: booked now, ahead of the items held
    // for the login (those came after it).
    if (is_due_at_the_move(*v)) {
      take(std::move(*static_cast<Value*>(v->as_object().ptr.get())));
      continue;
    }
    if (held.empty() && ctx_.is_login())
      take(std::move(*v));
    else if (!hold_later_day(*v))
      held.push_back(std::move(*v));
  }
}

std::optional<std::pair<std::int64_t, Value>> Orders::take_road_reply(const books::OrderReturnActions& a) {
  // The request on the road is found by its own number and must name this order: a fill that
  // moved the request counter meanwhile can neither misroute nor swallow the reply.
  const std::int64_t n = ctx_.road_request ? ctx_.road_request() : 0;
  if (n == 0 || !ctx_.request) return std::nullopt;
  RequestRef r = ctx_.request(n);
  if (!r || !r->has("order_id") || r->at("order_id") != Value(a.order_id)) return std::nullopt;
  const Value reqfunc = r->get("reqfunc");
  std::unordered_set<std::string>* replied = reqfunc == Value("OrderInsert")   ? &replied_inserts_
                                             : reqfunc == Value("OrderAction") ? &replied_cancels_
                                                                               : nullptr;
  if (!replied || !replied->insert(a.order_id).second) return std::nullopt;
  return std::make_pair(n, Value(books::keyed_by_id(Value(a.order_id), a.order)));
}

namespace {

// The OrderRef of an order return of the session (front_id, session_id) as a whole number;
// nullopt for another session's return or a ref that is not one.
std::optional<std::int64_t> own_order_ref(const Record& item, const Value& front_id, const Value& session_id) {
  const Value* reqfunc = item.find(literal_key<"reqfunc">());
  const Value* rsp = item.find(literal_key<"rsp">());
  if (!reqfunc || !books::is_text(*reqfunc, "OnRtnOrder") || !rsp || !rsp->is_map()) return std::nullopt;
  const Record& r = rsp->as_map();
  const Value* front = r.find(literal_key<"FrontID">());
  const Value* session = r.find(literal_key<"SessionID">());
  const Value* ref = r.find(literal_key<"OrderRef">());
  if (!front || !session || !ref || *front != front_id || *session != session_id) return std::nullopt;
  return books::integer_of(*ref);
}

}  // namespace

void Orders::handle_return(Value item, ThreadChan& snapshots) {
  books::OrderReturnActions a;
  std::optional<std::pair<std::int64_t, Value>> road_reply;  // the road's request and its reply
  try {
    if (!item.is_map()) throw TypeError("not a response item");
    const auto [front_id, session_id] = ctx_.session();
    // An order of this session under a ref the trader has not used (another client on the same
    // session, a front numbering on its own) would collide with the trader's next order: the
    // counter moves past every ref a return of this session shows.
    // A ref past kOrderRefRaiseLimit is not followed (it would number the trader out of its
    // field); the reported order is booked under its own key all the same.
    if (ctx_.raise_order_ref)
      if (const std::optional<std::int64_t> ref = own_order_ref(item.as_map(), front_id, session_id)) {
        const OrderRefSeen seen = ctx_.raise_order_ref(*ref);
        if (seen != OrderRefSeen::Behind)
          ctx_.log(now_text(ctx_) + " -本会话的委托回报OrderRef:" + std::to_string(*ref) +
                       (seen == OrderRefSeen::Raised ? "不是本交易端发出的,下一委托编号移到其后\n"
                                                     : "不是本交易端发出的,超出编号范围,不用于编号\n"),
                   true);
      }
    std::lock_guard lk(*ctx_.lock);
    const bool answer_the_road = policy_of(ctx_).order_returns_answer_the_road;
    books::OrderReturnBooks b{
        books_.orders,
        books_.index,
        [this](const Value& n) -> std::optional<Record> {
          if (!n.is_int()) return std::nullopt;
          RequestRef r = ctx_.request(n.as_int());
          if (!r) return std::nullopt;
          return r->snapshot();
        },
        front_id,
        session_id,
        [this](const Value& id) { return books::order_risk(both(), instruments_.instruments, id, &risk_memo_); },
        now_text(ctx_),
        [this](const std::string& id) { return is_sending(id); },
        answer_the_road,
        &books_.cancel_failures,
        &books_.shelf,
        &books_.told,
        std::chrono::steady_clock::now(),
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            runtime_settings().duration(RuntimeSettings::ReplyTimeout))};
    a = books::handle_order_item(item.as_map(), b);
    if (answer_the_road && !a.order_id.empty()) road_reply = take_road_reply(a);
  } catch (const std::exception& e) {
    ctx_.log(now_text(ctx_) + " -委托回报无法处理,已跳过:" + e.what() + ",回报:" + capped_repr(item) + "\n", true);
    return;
  }
  if (!a.printed.empty()) ctx_.log(a.printed, true);
  if (!a.confirm_day.empty() && ctx_.confirm_day) ctx_.confirm_day(a.confirm_day);
  if (!a.logged.empty()) ctx_.log(a.logged, false);
  if (!a.console.empty()) console_write_line(a.console);
  if (a.snapshot) snapshots.put(Value("order"));
  if (road_reply && ctx_.answer_road) ctx_.answer_road(road_reply->first, std::move(road_reply->second));
  // The front is asked again after a final order state only while it holds the truth.
  const bool ask_front = policy_of(ctx_).truth == BookTruth::Front;
  if (!a.final_instrument.is_none()) {
    std::vector<std::pair<std::string, Record>> queries;
    if (ask_front) queries = books::final_state_queries(a.final_instrument);
    for (auto& [kind, kw] : queries) {
      try {
        // Merged with the follow-ups of the fills: one per instrument and one account query wait.
        if (ctx_.send_once)
          ctx_.send_once(kind, std::move(kw));
        else
          ctx_.send(kind, std::move(kw));
      } catch (const std::exception& e) {
        ctx_.log(now_text(ctx_) + " -" + kind + "未能发送:" + e.what() + "\n", true);
      }
    }
    if (!policy_of(ctx_).order_returns_answer_the_road)
      ctx_.log(books::statistics_line(now_text(ctx_), " -OnRtnOrder合约", a.final_instrument,
                                      [this](const Value& id) { return get_order_risk(id).as_map(); }),
               false);
  }
  if (a.account_query && ask_front) {
    Record kw{{Value("no_back"), Value(true)}, {Value("no_log"), Value(true)}};
    try {
      if (ctx_.send_once)
        ctx_.send_once("ReqQryTradingAccount", std::move(kw));
      else
        ctx_.send("ReqQryTradingAccount", std::move(kw));
    } catch (const std::exception& e) {
      ctx_.log(now_text(ctx_) + " -ReqQryTradingAccount未能发送:" + e.what() + "\n", true);
    }
  }
  if (!a.notice.is_none()) ctx_.push(std::move(a.notice));
}

}  // namespace fg
