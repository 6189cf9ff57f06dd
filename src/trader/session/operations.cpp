// The operation dispatcher (the strategy's channel), subscription forwarding and reply routing.
#include <stdexcept>

#include "core/textforms.hpp"
#include "trader/common/capped_text.hpp"
#include "trader/session/trader_gateway.hpp"

namespace fg {

namespace {

const Value kReturn("return");

const Value& arg(const Record& i, const char* key) { return i.at(Value(key)); }

// One row of the operation table: the request's name and how it binds its arguments. Operations
// that take the whole request bind {"i": request}; `block` arguments the table fixes are True.
struct Operation {
  const char* name;
  OperationCall (*bind)(const TraderGateway& t, const Record& i);
};

OperationCall whole(const char* method, const Record& i) { return {method, Record{{"i", Value(i)}}}; }

// The arguments named in `keys`, read from the request, then `extra` after them.
OperationCall named(const char* method, const Record& i, std::initializer_list<const char*> keys,
                    Record extra = {}) {
  Record args;
  for (const char* k : keys) args.set(Value(k), arg(i, k));
  for (const auto& [k, v] : extra) args.set(k, v);
  return {method, std::move(args)};
}

const Value kTrue(true);

const Operation kOperations[] = {
    {"get_quote", [](const TraderGateway&, const Record& i) { return whole("get_quote", i); }},
    {"get_market_data", [](const TraderGateway&, const Record& i) { return whole("get_market_data", i); }},
    {"get_account_ctp", [](const TraderGateway&, const Record& i) { return whole("get_account_ctp", i); }},
    {"insert_order", [](const TraderGateway&, const Record& i) { return whole("insert_order", i); }},
    {"cancel_order", [](const TraderGateway&, const Record& i) { return whole("cancel_order", i); }},
    {"get_symbol_info",
     [](const TraderGateway&, const Record& i) { return named("get_symbol_info", i, {"InstrumentID", "to_dicts"}); }},
    {"get_position",
     [](const TraderGateway&, const Record& i) {
       // The front is asked when `_ctp` is anything but None (False included).
       if (i.get(Value("_ctp")).is_none())
         return named("get_position", i, {"InstrumentID"}, Record{{"block", kTrue}, {"_ctp", Value()}});
       return named("get_position_ctp", i, {"InstrumentID"});
     }},
    {"get_account", [](const TraderGateway&, const Record&) { return OperationCall{"get_account", {}}; }},
    {"get_symbol_trade",
     [](const TraderGateway&, const Record& i) { return named("get_symbol_trade", i, {"InstrumentID"}); }},
    {"get_symbol_order",
     [](const TraderGateway&, const Record& i) {
       return named("get_symbol_order", i, {"InstrumentID", "OrderStatus", "CombOffsetFlag", "Direction", "OrderMemo"});
     }},
    {"get_id_order",
     [](const TraderGateway&, const Record& i) {
       return named("get_id_order", i, {"InstrumentID", "order_id", "OrderMemo"});
     }},
    {"get_trade_of_order",
     [](const TraderGateway&, const Record& i) { return named("get_trade_of_order", i, {"order_id"}); }},
    {"get_order_risk", [](const TraderGateway&, const Record& i) { return named("get_order_risk", i, {"InstrumentID"}); }},
    {"get_frozen_pos", [](const TraderGateway&, const Record& i) { return named("get_frozen_pos", i, {"InstrumentID"}); }},
    {"get_frozen_margin",
     [](const TraderGateway&, const Record& i) {
       return named("get_frozen_margin", i, {"InstrumentID"}, Record{{"block", kTrue}});
     }},
    {"get_symbols_info",
     [](const TraderGateway&, const Record& i) {
       return named("get_symbols_info", i,
                    {"ProductID", "ExchangeID", "ProductClass", "OptionsType", "min_expire_rest_days",
                     "max_expire_rest_days"});
     }},
    {"get_symbol_option",
     [](const TraderGateway&, const Record& i) {
       return named("get_symbol_option", i, {"UnderlyingInstrID", "OptionsType"});
     }},
    {"get_option",
     [](const TraderGateway&, const Record& i) {
       return named("get_option", i, {"underlying_price", "price_level", "group_option"});
     }},
    {"get_symbol_marginrate",
     [](const TraderGateway&, const Record& i) {
       return named("get_symbol_marginrate", i, {"InstrumentID"}, Record{{"block", kTrue}});
     }},
    {"get_symbol_commission",
     [](const TraderGateway&, const Record& i) {
       return named("get_symbol_commission", i, {"InstrumentID"}, Record{{"block", kTrue}});
     }},
    {"get_trade_commission",
     [](const TraderGateway&, const Record& i) {
       return named("get_trade_commission", i, {"InstrumentID", "TradeID"}, Record{{"block", kTrue}});
     }},
    {"get_option_marginrate",
     [](const TraderGateway&, const Record& i) {
       return named("get_option_marginrate", i, {"InstrumentID", "InputPrice", "UnderlyingPrice", "HedgeFlag"},
                    Record{{"block", kTrue}});
     }},
    {"get_option_magin",
     [](const TraderGateway&, const Record& i) {
       return named("get_option_magin", i, {"InstrumentID", "InputPrice", "UnderlyingPrice", "HedgeFlag"},
                    Record{{"block", kTrue}});
     }},
    {"get_option_commission",
     [](const TraderGateway&, const Record& i) {
       return named("get_option_commission", i, {"InstrumentID"}, Record{{"block", kTrue}});
     }},
    {"get_comb_position",
     [](const TraderGateway&, const Record& i) {
       return named("get_comb_position", i, {"CombInstrumentID", "best_price"}, Record{{"block", kTrue}});
     }},
    {"spread_price",
     [](const TraderGateway& t, const Record& i) {
       // The legs' quotes, copied under data_lock; a leg without a quote is a KeyError.
       Value leg1 = const_cast<TraderGateway&>(t).positions().quote(arg(i, "leg1"));
       Value leg2 = const_cast<TraderGateway&>(t).positions().quote(arg(i, "leg2"));
       return OperationCall{"spread_price", Record{{"quote_leg1", leg1}, {"quote_leg2", leg2}}};
     }},
    {"_get_trading_day", [](const TraderGateway&, const Record&) { return OperationCall{"_get_trading_day", {}}; }},
};

const Operation* find_operation(std::string_view name) {
  for (const Operation& op : kOperations)
    if (name == op.name) return &op;
  return nullptr;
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

}  // namespace

const std::vector<std::string>& TraderGateway::operation_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const Operation& op : kOperations) out.emplace_back(op.name);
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

void TraderGateway::ReqOperation() {
  for (;;) {
    Value item = dispatch_queue_->get();
    if (is_exception_token(item)) return;
    if (!wait_login()) {
      // The trader stops before this request could run: its sender is told so.
      if (item.is_map()) {
        if (const Value* id = item.as_map().find(Value("ReqID")); id && hashable(*id)) {
          try {
            ReqBack(Value(Record{{*id, Value(now_str() + " -交易接口已停止,操作未执行\n")}, {kReturn, true}}),
                    false);
          } catch (...) {
          }
        }
      }
      return;
    }
    operate(item);
  }
}

void TraderGateway::operate(const Value& item) {
  Value answer_key;  // None until the request's ReqID is known
  auto refuse = [&](const std::string& reason) {
    const std::string text = now_str() + " -操作请求无法执行:" + reason + ",参数:" + capped_repr(item) + "\n";
    try {
      log(text, true);
    } catch (...) {
    }
    try {
      ReqBack(Value(Record{{answer_key, Value(text)}, {kReturn, true}}), false);
    } catch (...) {
    }
  };
  try {
    if (!item.is_map()) {
      refuse("TypeError: not a request record");
      return;
    }
    const Record& r = item.as_map();
    // An unhashable ReqID counts as a missing one: the refusal goes under None.
    const Value* id = r.find(Value("ReqID"));
    const bool usable_id = id && hashable(*id);
    if (usable_id) answer_key = *id;

    if (const Value* ids = r.find(Value("Subscribe"))) {
      if (!Subscribequeue_) return;
      Subscribequeue_->put(item);
      if (!is_id_list(*ids)) throw TypeError("Subscribe must be a list of instrument ids");
      positions_.resubscribe(ids->as_list());
      return;
    }
    if (const Value* ids = r.find(Value("UnSubscribe"))) {
      if (!Subscribequeue_) return;
      if (!is_id_list(*ids)) throw TypeError("UnSubscribe must be a list of instrument ids");
      List kept = positions_.unsubscribe(ids->as_list());
      if (kept.empty()) return;
      Subscribequeue_->put(Value(Record{{"UnSubscribe", Value(std::move(kept))}}));
      return;
    }

    const Value* name = r.find(Value("reqfuncname"));
    if (!name) throw KeyError("'reqfuncname'");
    if (!name->is_str()) throw TypeError("reqfuncname must be a text, not " + std::string(name->type_name()));
    const Operation* op = find_operation(name->as_str());
    if (!op) {
      log(now_str() + " -未知的操作请求,已忽略,参数:" + capped_repr(item) + "\n", true);
      return;
    }
    if (answer_key.is_none() && !r.contains(Value("ReqID"))) throw KeyError("'ReqID'");
    if (id && !usable_id) throw TypeError(std::string("unhashable ReqID of type '") + id->type_name() + "'");
    Record req = r;  // the operation may write keys into its request
    Value result = call_operation(op->bind(*this, req), req);
    ReqBack(Value(Record{{answer_key, std::move(result)}, {kReturn, true}}), false);
  } catch (...) {
    refuse(failure_text());
  }
}

void TraderGateway::ReqBack(const Value& data, bool rtn) {
  std::shared_ptr<OwnerChan> chan;
  if (rtn) {
    if (!notify_chan("rtn_queue")) return;
    const bool quote = data.is_map() && data.as_map().contains(Value("quote"));
    chan = notify_chan(quote ? "quote_queue" : "rtn_queue");
  } else {
    chan = notify_chan("ans_queue");
  }
  if (!chan) return;
  Value copy;
  {
    std::lock_guard lk(data_lock_);
    copy = data;
  }
  chan->put(std::move(copy));
}

void TraderGateway::push_notice(Value data) {
  if (!notify_chan("rtn_queue")) return;
  const bool quote = data.is_map() && data.as_map().contains(Value("quote"));
  if (auto chan = notify_chan(quote ? "quote_queue" : "rtn_queue")) chan->put(std::move(data));
}

OperationCall TraderGateway::bind_operation(const Record& req) const {
  const Value& name = arg(req, "reqfuncname");
  const Operation* op = name.is_str() ? find_operation(name.as_str()) : nullptr;
  if (!op) throw std::invalid_argument("no operation " + repr(name));
  return op->bind(*this, req);
}

Value TraderGateway::call_operation(const OperationCall& c, Record& req) {
  const std::string& m = c.method;
  const Record& a = c.args;
  auto v = [&a](const char* k) -> const Value& { return arg(a, k); };
  if (m == "get_quote") return get_quote(req);
  if (m == "get_market_data") return get_market_data(req);
  if (m == "get_account_ctp") return get_account_ctp(req);
  if (m == "insert_order") return insert_order(req);
  if (m == "cancel_order") return cancel_order(req);
  if (m == "get_symbol_info") return get_symbol_info(v("InstrumentID"), v("to_dicts"));
  if (m == "get_position") return get_position(v("InstrumentID"), v("block"), v("_ctp"));
  if (m == "get_position_ctp") return get_position_ctp(v("InstrumentID"));
  if (m == "get_account") return get_account();
  if (m == "get_symbol_trade") return get_symbol_trade(v("InstrumentID"));
  if (m == "get_symbol_order")
    return get_symbol_order(v("InstrumentID"), v("OrderStatus"), v("CombOffsetFlag"), v("Direction"), v("OrderMemo"));
  if (m == "get_id_order") return get_id_order(v("InstrumentID"), v("order_id"), v("OrderMemo"));
  if (m == "get_trade_of_order") return get_trade_of_order(v("order_id"));
  if (m == "get_order_risk") return get_order_risk(v("InstrumentID"));
  if (m == "get_frozen_pos") return get_frozen_pos(v("InstrumentID"));
  if (m == "get_frozen_margin") return get_frozen_margin(v("InstrumentID"), v("block"));
  if (m == "get_symbols_info")
    return get_symbols_info(v("ProductID"), v("ExchangeID"), v("ProductClass"), v("OptionsType"),
                            v("min_expire_rest_days"), v("max_expire_rest_days"));
  if (m == "get_symbol_option") return get_symbol_option(v("UnderlyingInstrID"), v("OptionsType"));
  if (m == "get_option") return get_option(v("underlying_price"), v("price_level"), v("group_option"));
  if (m == "get_symbol_marginrate") return get_symbol_marginrate(v("InstrumentID"), v("block"));
  if (m == "get_symbol_commission") return get_symbol_commission(v("InstrumentID"), v("block"));
  if (m == "get_trade_commission") return get_trade_commission(v("InstrumentID"), v("TradeID"), v("block"));
  if (m == "get_option_marginrate")
    return get_option_marginrate(v("InstrumentID"), v("InputPrice"), v("UnderlyingPrice"), v("HedgeFlag"), v("block"));
  if (m == "get_option_magin")
    return get_option_magin(v("InstrumentID"), v("InputPrice"), v("UnderlyingPrice"), v("HedgeFlag"), v("block"));
  if (m == "get_option_commission") return get_option_commission(v("InstrumentID"), v("block"));
  if (m == "get_comb_position") return get_comb_position(v("CombInstrumentID"), v("best_price"), v("block"));
  if (m == "spread_price") return spread_price(v("quote_leg1"), v("quote_leg2"));
  if (m == "_get_trading_day") return Value(GetTradingDay());
  throw std::invalid_argument("no operation method " + m);
}

}  // namespace fg
