// The operation dispatcher (the strategy's channel), subscription forwarding and reply routing.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "core/literal_key.hpp"
#include "core/textforms.hpp"
#include "trader/common/capped_text.hpp"
#include "trader/session/later_answers.hpp"
#include "trader/session/operation_inlet.hpp"
#include "trader/session/operation_table.hpp"
#include "trader/session/trader_gateway.hpp"

namespace fg {

namespace {

const Value& arg(const Record& i, const char* key) { return i.at(Value(key)); }

const Value kTrue(true);

// The operation a channel request names; null for a name that is not on the channel.
const Operation* channel_operation(std::string_view name) {
  const Operation* op = find_trader_operation(name);
  return op && op->on_channel ? op : nullptr;
}

// The policy's binding of the operation `name`; null when the request is bound by the rule below.
const ChannelBinding* policy_binding(const TraderPolicy& p, std::string_view name) {
  for (const ChannelBinding& b : p.channel_bindings)
    if (b.name == name) return &b;
  return nullptr;
}

// A channel request bound to the arguments of its operation. A request operation gets the
// request itself; the others read each argument by its name, except what the channel does not
// choose: every rate look-up may wait for the front (`block` True), and get_position with a
// `_ctp` other than None (False included) asks the front through get_position_ctp. A policy
// binding names the keys read and fixes the other arguments (a missing one is a KeyError).
OperationCall bind_request(const Operation& op, TraderGateway& t, const Record& i) {
  const std::string name(op.name);
  if (op.takes_request) return {name, Record{{"i", Value(i)}}};
  if (const ChannelBinding* b = policy_binding(t.policy(), name)) {
    Record args;
    for (std::string_view p : op.params) {
      const Value key{std::string(p)};
      bool read = false;
      for (const std::string& k : b->keys) read = read || k == p;
      if (read) args.set(key, i.at(key));
      else args.set(key, b->fixed.at(key));
    }
    return {name, std::move(args)};
  }
  if (name == "get_position" && !i.get(literal_key<"_ctp">()).is_none())
    return {"get_position_ctp", Record{{"InstrumentID", arg(i, "InstrumentID")}}};
  if (name == "spread_price") {
    // The legs' quotes, copied under data_lock; a leg without a quote is a KeyError.
    Value leg1 = t.positions().quote(arg(i, "leg1"));
    Value leg2 = t.positions().quote(arg(i, "leg2"));
    return {name, Record{{"quote_leg1", leg1}, {"quote_leg2", leg2}}};
  }
  Record args;
  for (std::string_view p : op.params) {
    const Value key{std::string(p)};
    if (p == "block") args.set(key, kTrue);
    else if (p == "_ctp") args.set(key, Value());
    else args.set(key, i.at(key));
  }
  return {name, std::move(args)};
}

// "KeyError: 'x'"-like text of the failure being handled.
std::string failure_text() {
  try {
    throw;
  } catch (const KeyError& e) {
    return std::string("KeyError: ") + e.what();
  } catch (const TypeError& e) {
    return std::string("TypeError: ") + e.what();
  } catch (const std::invalid_argument& e) {
    return std::string("ValueError: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("Error: ") + e.what();
  } catch (...) {
    return "Error: unknown failure";
  }
}

bool is_id_list(const Value& v) { return v.is_list() || v.is_tuple() || v.is_set(); }

// An order or a cancel request (a subscription is forwarded whatever else the record holds).
bool order_request(const Value& item) {
  if (!item.is_map()) return false;
  const Record& r = item.as_map();
  if (r.contains(literal_key<"Subscribe">()) || r.contains(literal_key<"UnSubscribe">())) return false;
  const Value* name = r.find(literal_key<"reqfuncname">());
  if (!name || !name->is_str()) return false;
  const std::string& n = name->as_str();
  return n == "insert_order" || n == "cancel_order";
}

// Where the operation running on this thread may leave the rest of its work (see
// TraderGateway::take_answer_later); null when it must finish it itself.
thread_local std::function<Value()>* answer_later_slot = nullptr;

struct AnswerLaterScope {
  explicit AnswerLaterScope(std::function<Value()>* slot) noexcept : outer(answer_later_slot) { answer_later_slot = slot; }
  ~AnswerLaterScope() { answer_later_slot = outer; }
  AnswerLaterScope(const AnswerLaterScope&) = delete;
  AnswerLaterScope& operator=(const AnswerLaterScope&) = delete;
  std::function<Value()>* outer;
};

bool listed(const std::vector<std::string>& names, std::string_view name) {
  for (const std::string& n : names)
    if (n == name) return true;
  return false;
}

// Whether a notice goes to the owner's quote channel: it holds one of the policy's quote keys.
bool quote_notice(const Value& data, const std::vector<std::string>& keys) {
  if (!data.is_map()) return false;
  for (const std::string& k : keys)
    if (data.as_map().contains(Value(k))) return true;
  return false;
}

}  // namespace

const std::vector<std::string>& TraderGateway::operation_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const Operation& op : trader_operations())
      if (op.on_channel) out.emplace_back(op.name);
    return out;
  }();
  return names;
}

namespace {

// Whether Python could use the value as a dict key: an answer keyed by a list or a dict would
// raise on the owner's side when its channel hands it over.
bool hashable(const Value& v) {
  if (v.is_list() || v.is_map() || v.is_set() || v.is_table()) return false;
  if (v.is_tuple())
    for (const Value& e : v.as_list())
      if (!hashable(e)) return false;
  return true;
}

}  // namespace

void TraderGateway::answer_stopped(const Value& item) {
  // The trader stops before this request could run: its sender is told so.
  if (!item.is_map()) return;
  if (const Value* id = item.as_map().find(literal_key<"ReqID">()); id && hashable(*id)) {
    try {
      ReqBack(Value(Record{{*id, Value(datetime_str(policy_.now()) + " -交易接口已停止,操作未执行\n")},
                           {literal_key<"return">(), true}}),
              false);
    } catch (...) {
    }
  }
}

void TraderGateway::answer_left_on_channel() noexcept {
  if (!dispatch_queue_) return;
  // A request waiting there (the link down, the dispatcher holding the one before it for the next
  // login) would otherwise wait for good: nothing takes that channel once the dispatcher ends.
  try {
    while (std::optional<Value> left = dispatch_queue_->get_for(std::chrono::nanoseconds(0))) answer_stopped(*left);
  } catch (...) {
  }
}

bool TraderGateway::runs_on_putter(const Value& item) const {
  return order_request(item) && is_login_.load() && !stopping_.load();
}

bool TraderGateway::take_answer_later(const RequestRef& kw, std::function<Value()>& finish) {
  if (!answer_later_slot) {
    // Another thread's order or cancel: counted while it waits for its reply.
    finish = [this, rest = std::move(finish)]() {
      struct Counted {
        std::atomic<int>& n;
        explicit Counted(std::atomic<int>& c) : n(c) { n.fetch_add(1); }
        ~Counted() { n.fetch_sub(1); }
      } counted(others_on_order_road_);
      return rest();
    };
    return false;
  }
  // Only one operation's rest fits in the dispatcher's slot. A reply that is already there, or a
  // request left unnumbered (nothing to wait for), is finished at once: nothing would be gained
  // by leaving it.
  if (*answer_later_slot || !kw || kw->number() == 0 || ReturnData_order_.filled(kw->number())) return false;
  // Alone on the order road, the channel's orders go one at a time, each answered before the next
  // is taken. Only while orders of other threads wait there too does the dispatcher leave the
  // wait and take the next, so that the channel gets its turns at the gate. Leaving it weakens no
  // check: an order waiting at the gate counts in the checks of the next ones as a sent one does
  // (order entry's held orders).
  if (others_on_order_road_.load() == 0) return false;
  *answer_later_slot = std::move(finish);
  return true;
}

std::shared_ptr<OperationInlet> TraderGateway::attach_operation_inlet() {
  if (!policy_.inline_operations || !Reqqueue_) return nullptr;
  // The answer and the notices an operation puts must never wait for room: on a putter's thread
  // that wait would be for the putting owner itself.
  auto never_waits = [](const OwnerChan* c) {
    const auto* t = dynamic_cast<const ThreadOwnerChan*>(c);
    return !c || (t && t->chan()->maxsize() == 0);
  };
  if (!never_waits(notify_chan("ans_queue").get()) || !never_waits(notice_rtn_) || !never_waits(notice_quote_))
    return nullptr;
  auto* owner = dynamic_cast<ThreadOwnerChan*>(Reqqueue_.get());
  if (!owner) return nullptr;
  auto inlet = std::make_shared<OperationInlet>(
      *owner->chan(), OperationInlet::Hooks{[this](const Value& item) { return runs_on_putter(item); },
                                            [this](const Value& item) { operate(item); }});
  if (!owner->chan()->attach_taker(inlet)) return nullptr;  // a bounded channel, or another taker
  return inlet;
}

bool TraderGateway::wait_requests_answered(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  if (!Reqqueue_) return true;
  // The inlet is attached before the login flag is set, on the thread that starts the trader.
  if (!is_login_.load() && !wait_login()) return false;
  // Without an inlet the dispatcher takes every request off the channel itself, and comes back
  // to it only once the one before is answered (or, as it ends, for good: see ReqOperation).
  if (!operation_inlet_ && dispatch_queue_->tells_asks()) return dispatch_queue_->wait_asked(deadline, std::move(stop));
  return true;
}

void TraderGateway::ReqOperation() {
  const std::shared_ptr<OperationInlet> inlet = operation_inlet_;
  // Declared first, so it runs last: a dispatcher that ends (its stop token) answers nothing more,
  // and a wait for its channel's requests to be answered (wait_requests_answered) must not wait
  // for it. Its look at the channel counts as its last ask.
  struct LastAsk {
    const OwnerChan* chan;
    ~LastAsk() {
      if (const auto* t = dynamic_cast<const ThreadOwnerChan*>(chan)) t->chan()->ask_empty();
    }
  } last_ask{inlet ? nullptr : dispatch_queue_.get()};
  // Runs after the inlet is closed (later puts queue in the channel): every request still there
  // gets its answer, as the one the dispatcher holds does.
  struct AnswerLeft {
    TraderGateway& t;
    ~AnswerLeft() { t.answer_left_on_channel(); }
  } answer_left{*this};
  // However the loop ends, later puts queue again, and an operation on a putter is waited for.
  struct Close {
    TraderGateway& t;
    OperationInlet* inlet;
    ~Close() {
      if (!inlet) return;
      if (std::optional<Value> left = inlet->close()) t.answer_stopped(*left);
    }
  } close_inlet{*this, inlet.get()};
  // Declared after the inlet's closing, so it runs first: the orders left to be answered are
  // answered before the dispatcher counts as ended.
  struct StopLater {
    LaterAnswers& later;
    ~StopLater() { later.stop(); }
  } stop_later{later_answers_};
  for (;;) {
    Value item = inlet ? inlet->next() : dispatch_queue_->get();
    if (is_exception_token(item)) return;
    // Orders and cancels go on to the order road in turn while earlier ones still wait there;
    // any other request sees the books as the orders put before it left them.
    const bool order = order_request(item);
    if (!order) later_answers_.wait_idle();
    if (!wait_login()) {
      answer_stopped(item);
      return;
    }
    operate(item, order);
    if (inlet) inlet->done();
  }
}

void TraderGateway::refuse_operation(const Value& item, const Value& answer_key, const std::string& reason) {
  const std::string text = datetime_str(policy_.now()) + " -操作请求无法执行:" + reason + ",参数:" + capped_repr(item) + "\n";
  try {
    log(text, true);
  } catch (...) {
  }
  try {
    ReqBack(Value(Record{{answer_key, Value(text)}, {literal_key<"return">(), true}}), false);
  } catch (...) {
  }
}

void TraderGateway::operate(const Value& item, bool may_answer_later) {
  Value answer_key;  // None until the request's ReqID is known
  auto refuse = [&](const std::string& reason) { refuse_operation(item, answer_key, reason); };
  try {
    if (!item.is_map()) {
      refuse("TypeError: not a request record");
      return;
    }
    const Record& r = item.as_map();
    // An unhashable ReqID counts as a missing one: the refusal goes under None.
    const Value* id = r.find(literal_key<"ReqID">());
    const bool usable_id = id && hashable(*id);
    if (usable_id) answer_key = *id;

    if (const Value* ids = r.find(literal_key<"Subscribe">())) {
      if (!Subscribequeue_) return;
      Subscribequeue_->put(item);
      if (!is_id_list(*ids)) throw TypeError("Subscribe must be a list of instrument ids");
      if (policy_.subscription_lifts_unsubscribed) positions_.resubscribe(ids->as_list());
      return;
    }
    if (const Value* ids = r.find(literal_key<"UnSubscribe">())) {
      if (!Subscribequeue_) return;
      if (!is_id_list(*ids)) throw TypeError("UnSubscribe must be a list of instrument ids");
      List kept = positions_.unsubscribe(ids->as_list());
      if (kept.empty()) return;
      Subscribequeue_->put(Value(Record{{"UnSubscribe", Value(std::move(kept))}}));
      return;
    }

    const Value* name = r.find(literal_key<"reqfuncname">());
    if (!name) throw KeyError("'reqfuncname'");
    if (!name->is_str()) throw TypeError("reqfuncname must be a text, not " + std::string(name->type_name()));
    // The policy may name the channel's operations; a named one whose rules this trader does not
    // have yet is answered so, never with a made-up result.
    const std::string& fname = name->as_str();
    if (listed(policy_.unsupported_operations, fname)) {
      // Logged and answered, so an owner waiting on this ReqID is not left waiting.
      if (answer_key.is_none() && !r.contains(literal_key<"ReqID">())) throw KeyError("'ReqID'");
      if (id && !usable_id) throw TypeError(std::string("unhashable ReqID of type '") + id->type_name() + "'");
      const std::string text = datetime_str(policy_.now()) + policy_.unsupported_operation_text + fname + "\n";
      log(text, true);
      ReqBack(Value(Record{{answer_key, Value(text)}, {literal_key<"return">(), true}}), false);
      return;
    }
    const Operation* op = nullptr;
    bool unavailable = false;
    if (policy_.channel_operations.empty()) {
      op = channel_operation(fname);
    } else if (listed(policy_.channel_operations, fname)) {
      op = find_trader_operation(fname);
      unavailable = !op || listed(policy_.not_available, fname);
    }
    if (!op && !unavailable) {
      log(now_str() + " -未知的操作请求,已忽略,参数:" + capped_repr(item) + "\n", true);
      return;
    }
    if (answer_key.is_none() && !r.contains(literal_key<"ReqID">())) throw KeyError("'ReqID'");
    if (id && !usable_id) throw TypeError(std::string("unhashable ReqID of type '") + id->type_name() + "'");
    Record req = r;  // the operation may write keys into its request
    Value result;
    if (!unavailable) {
      // A whole-request operation takes the request itself (call_operation hands it over): its
      // {"i": request} arguments are not built for the dispatcher's own call.
      OperationCall call = op->takes_request ? OperationCall{std::string(op->name), Record()} : bind_request(*op, *this, req);
      // get_position with `_ctp` set reaches get_position_ctp, which the policy may lack.
      std::function<Value()> rest;
      {
        AnswerLaterScope scope(may_answer_later ? &rest : nullptr);
        if (listed(policy_.not_available, call.method))
          result = not_available(component_context(), call.method, req);
        else
          result = call_operation(call, req);
      }
      if (rest) {
        // Queued on the order road: its reply and answer come on the later-answers thread.
        later_answers_.add([this, item, answer_key, rest = std::move(rest)] {
          try {
            ReqBack(Value(Record{{answer_key, rest()}, {literal_key<"return">(), true}}), false);
          } catch (...) {
            refuse_operation(item, answer_key, failure_text());
          }
        });
        return;
      }
    } else {
      result = not_available(component_context(), fname, req);
    }
    ReqBack(Value(Record{{answer_key, std::move(result)}, {literal_key<"return">(), true}}), false);
  } catch (const HandToDispatcher&) {
    throw;  // run on a putter, it would wait: the dispatcher runs it (operation_inlet.hpp)
  } catch (...) {
    refuse(failure_text());
  }
}

void TraderGateway::ReqBack(const Value& data, bool rtn) {
  std::shared_ptr<OwnerChan> chan;
  if (rtn) {
    if (!notify_chan("rtn_queue")) return;
    chan = notify_chan(quote_notice(data, policy_.quote_notice_keys) ? "quote_queue" : "rtn_queue");
  } else {
    chan = notify_chan("ans_queue");
  }
  if (!chan) return;
  Value copy;
  {
    std::lock_guard lk(data_lock_);
    copy = data;
  }
  chan->put_unless_stopped(std::move(copy), owner_puts_token_);
}

void TraderGateway::push_notice(Value data) {
  if (!notice_rtn_) return;
  bool quote = false;
  if (data.is_map())
    for (const Value& k : quote_notice_keys_) quote = quote || data.as_map().contains(k);
  if (OwnerChan* chan = quote ? notice_quote_ : notice_rtn_) chan->put_unless_stopped(std::move(data), owner_puts_token_);
}

OperationCall TraderGateway::bind_operation(const Record& req) const {
  const Value& name = arg(req, "reqfuncname");
  const Operation* op = name.is_str() ? channel_operation(name.as_str()) : nullptr;
  if (!op) throw std::invalid_argument("no operation " + repr(name));
  // Binding reads the quote book (spread_price) and changes nothing.
  return bind_request(*op, const_cast<TraderGateway&>(*this), req);
}

Value TraderGateway::call_operation(const OperationCall& c, Record& req) {
  const Operation* op = find_trader_operation(c.method);
  if (!op) throw std::invalid_argument("no operation method " + c.method);
  if (op->takes_request) {
    Value request(req);  // the one argument: no list of arguments to allocate
    Value result = call(op->name, std::span<Value>(&request, 1));
    req = request.as_map();
    return result;
  }
  std::vector<Value> args;
  args.reserve(op->params.size());
  for (std::string_view p : op->params) args.push_back(arg(c.args, std::string(p).c_str()));
  return call(op->name, args);
}

Value TraderGateway::call(std::string_view name, std::span<Value> args) {
  const Operation* op = find_trader_operation(name);
  if (!op) throw std::invalid_argument("no operation " + std::string(name));
  if (args.size() != op->params.size())
    throw TypeError(std::string(name) + "() takes " + std::to_string(op->params.size()) + " arguments (" +
                    std::to_string(args.size()) + " given)");
  if (op->takes_request && !args[0].is_map()) {
    if (op->refuse) return op->refuse(*this, args[0]);
    throw TypeError(std::string(name) + "() takes a request dict, not " + args[0].type_name());
  }
  return op->run(*this, args);
}

}  // namespace fg
