// The operation dispatcher (the strategy's channel), subscription forwarding and reply routing.
#include <stdexcept>

#include "core/textforms.hpp"
#include "trader/session/trader_gateway.hpp"

namespace fg {

namespace {

const Value kReturn("return");

const Value& arg(const Record& i, const char* key) { return i.at(Value(key)); }

struct Operation {
  const char* name;
  Value (*call)(TraderGateway& t, Record& i);
};

const Operation kOperations[] = {
    {"get_quote", [](TraderGateway& t, Record& i) { return t.get_quote(i); }},
    {"get_market_data", [](TraderGateway& t, Record& i) { return t.get_market_data(i); }},
    {"get_account_ctp", [](TraderGateway& t, Record& i) { return t.get_account_ctp(i); }},
    {"insert_order", [](TraderGateway& t, Record& i) { return t.insert_order(i); }},
    {"cancel_order", [](TraderGateway& t, Record& i) { return t.cancel_order(i); }},
    {"get_symbol_info",
     [](TraderGateway& t, Record& i) { return t.get_symbol_info(arg(i, "InstrumentID"), arg(i, "to_dicts")); }},
    {"get_position",
     [](TraderGateway& t, Record& i) {
       // The front is asked when `_ctp` is anything but None (False included).
       if (i.get(Value("_ctp")).is_none()) return t.get_position(arg(i, "InstrumentID"));
       return t.get_position_ctp(arg(i, "InstrumentID"));
     }},
    {"get_account", [](TraderGateway& t, Record&) { return t.get_account(); }},
    {"get_symbol_trade", [](TraderGateway& t, Record& i) { return t.get_symbol_trade(arg(i, "InstrumentID")); }},
    {"get_symbol_order",
     [](TraderGateway& t, Record& i) {
       return t.get_symbol_order(arg(i, "InstrumentID"), arg(i, "OrderStatus"), arg(i, "CombOffsetFlag"),
                                 arg(i, "Direction"), arg(i, "OrderMemo"));
     }},
    {"get_id_order",
     [](TraderGateway& t, Record& i) {
       return t.get_id_order(arg(i, "InstrumentID"), arg(i, "order_id"), arg(i, "OrderMemo"));
     }},
    {"get_trade_of_order", [](TraderGateway& t, Record& i) { return t.get_trade_of_order(arg(i, "order_id")); }},
    {"get_order_risk", [](TraderGateway& t, Record& i) { return t.get_order_risk(arg(i, "InstrumentID")); }},
    {"get_frozen_pos", [](TraderGateway& t, Record& i) { return t.get_frozen_pos(arg(i, "InstrumentID")); }},
    {"get_frozen_margin",
     [](TraderGateway& t, Record& i) { return t.get_frozen_margin(arg(i, "InstrumentID"), Value(true)); }},
    {"get_symbols_info",
     [](TraderGateway& t, Record& i) {
       return t.get_symbols_info(arg(i, "ProductID"), arg(i, "ExchangeID"), arg(i, "ProductClass"),
                                 arg(i, "OptionsType"), arg(i, "min_expire_rest_days"),
                                 arg(i, "max_expire_rest_days"));
     }},
    {"get_symbol_option",
     [](TraderGateway& t, Record& i) {
       return t.get_symbol_option(arg(i, "UnderlyingInstrID"), arg(i, "OptionsType"));
     }},
    {"get_option",
     [](TraderGateway& t, Record& i) {
       return t.get_option(arg(i, "underlying_price"), arg(i, "price_level"), arg(i, "group_option"));
     }},
    {"get_symbol_marginrate",
     [](TraderGateway& t, Record& i) { return t.get_symbol_marginrate(arg(i, "InstrumentID"), Value(true)); }},
    {"get_symbol_commission",
     [](TraderGateway& t, Record& i) { return t.get_symbol_commission(arg(i, "InstrumentID"), Value(true)); }},
    {"get_trade_commission",
     [](TraderGateway& t, Record& i) {
       return t.get_trade_commission(arg(i, "InstrumentID"), arg(i, "TradeID"), Value(true));
     }},
    {"get_option_marginrate",
     [](TraderGateway& t, Record& i) {
       return t.get_option_marginrate(arg(i, "InstrumentID"), arg(i, "InputPrice"),
                                      arg(i, "UnderlyingPrice"), arg(i, "HedgeFlag"), Value(true));
     }},
    {"get_option_magin",
     [](TraderGateway& t, Record& i) {
       return t.get_option_magin(arg(i, "InstrumentID"), arg(i, "InputPrice"), arg(i, "UnderlyingPrice"),
                                 arg(i, "HedgeFlag"), Value(true));
     }},
    {"get_option_commission",
     [](TraderGateway& t, Record& i) { return t.get_option_commission(arg(i, "InstrumentID"), Value(true)); }},
    {"get_comb_position",
     [](TraderGateway& t, Record& i) {
       return t.get_comb_position(arg(i, "CombInstrumentID"), arg(i, "best_price"), Value(true));
     }},
    {"spread_price",
     [](TraderGateway& t, Record& i) {
       Value leg1, leg2;
       {
         std::lock_guard lk(t.data_lock);
         leg1 = t.Quote_.at(arg(i, "leg1"));
         leg2 = t.Quote_.at(arg(i, "leg2"));
       }
       return t.spread_price(leg1, leg2);
     }},
    {"_get_trading_day", [](TraderGateway& t, Record&) { return Value(t.GetTradingDay()); }},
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

void TraderGateway::ReqOperation() {
  for (;;) {
    Value item = dispatch_queue_->get();
    if (is_exception_token(item)) return;
    if (!wait_login()) {
      // The trader stops before this request could run: its sender is told so.
      if (item.is_map()) {
        if (const Value* id = item.as_map().find(Value("ReqID"))) {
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
    const std::string text = now_str() + " -操作请求无法执行:" + reason + ",参数:" + repr(item) + "\n";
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
    if (const Value* id = r.find(Value("ReqID"))) answer_key = *id;

    if (const Value* ids = r.find(Value("Subscribe"))) {
      if (!Subscribequeue_) return;
      Subscribequeue_->put(item);
      if (!is_id_list(*ids)) throw TypeError("Subscribe must be a list of instrument ids");
      std::lock_guard lk(data_lock);
      for (const Value& id : ids->as_list())
        if (id.is_str()) UnsubQuote_.erase(id.as_str());
      return;
    }
    if (const Value* ids = r.find(Value("UnSubscribe"))) {
      if (!Subscribequeue_) return;
      if (!is_id_list(*ids)) throw TypeError("UnSubscribe must be a list of instrument ids");
      List kept;
      {
        std::lock_guard lk(data_lock);
        for (const Value& id : ids->as_list())
          if (Quote_.contains(id) && !Position_.contains(id)) kept.push_back(id);
        for (const Value& id : kept) {
          Quote_.erase(id);
          DepthMarketData_.erase(id);
          if (id.is_str()) UnsubQuote_.insert(id.as_str());
        }
      }
      if (kept.empty()) return;
      Subscribequeue_->put(Value(Record{{"UnSubscribe", Value(std::move(kept))}}));
      return;
    }

    const Value* name = r.find(Value("reqfuncname"));
    if (!name) throw KeyError("'reqfuncname'");
    if (!name->is_str()) throw TypeError("reqfuncname must be a text, not " + std::string(name->type_name()));
    const Operation* op = find_operation(name->as_str());
    if (!op) {
      log(now_str() + " -未知的操作请求,已忽略,参数:" + repr(item) + "\n", true);
      return;
    }
    if (answer_key.is_none() && !r.contains(Value("ReqID"))) throw KeyError("'ReqID'");
    Record req = r;  // the operation may write keys into its request
    Value result = op->call(*this, req);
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
    std::lock_guard lk(data_lock);
    copy = data;
  }
  chan->put(std::move(copy));
}

// ------------------------------------------------------------------ operations of other parts

Value TraderGateway::not_available(std::string_view name, Record args) {
  const std::string text =
      now_str() + " -" + std::string(name) + " not available yet,参数:" + repr(Value(std::move(args))) + "\n";
  log(text, true);
  return Value(text);
}

Value TraderGateway::get_account() {
  std::lock_guard lk(data_lock);
  return Value(AccountDict_);
}

}  // namespace fg
