// The orders component: booking of sent orders, order operations and the order workers.
#include "trader/orders/orders.hpp"

#include <memory>

#include "core/table.hpp"

namespace fg {

namespace {

// Fields of a blank order record, in order, with their defaults (the record class `Order` of
// stratafold.mirastruct).
const Record& blank_order() {
  static const Record r = [] {
    Record o;
    const std::pair<const char*, Value> fields[] = {
        {"BrokerID", ""}, {"InvestorID", ""}, {"InstrumentID", ""}, {"ExchangeID", ""},
        {"OrderRef", ""}, {"UserID", ""}, {"OrderPriceType", ""}, {"Direction", ""},
        {"CombOffsetFlag", ""}, {"CombHedgeFlag", ""}, {"LimitPrice", 0.0},
        {"VolumeTotalOriginal", 0}, {"TimeCondition", ""}, {"GTDDate", ""},
        {"VolumeCondition", ""}, {"MinVolume", 0}, {"ContingentCondition", ""},
        {"StopPrice", 0.0}, {"ForceCloseReason", ""}, {"IsAutoSuspend", 0},
        {"RequestID", 0}, {"OrderLocalID", ""}, {"ParticipantID", ""}, {"ClientID", ""},
        {"TraderID", ""}, {"OrderSubmitStatus", ""}, {"TradingDay", ""}, {"SettlementID", 0},
        {"OrderSysID", ""}, {"OrderSource", ""}, {"OrderStatus", ""}, {"OrderType", ""},
        {"VolumeTraded", 0}, {"VolumeTotal", 0}, {"InsertDate", ""}, {"InsertTime", ""},
        {"ActiveTime", ""}, {"SuspendTime", ""}, {"UpdateTime", ""}, {"CancelTime", ""},
        {"SequenceNo", 0}, {"FrontID", 0}, {"SessionID", 0}, {"UserProductInfo", ""},
        {"StatusMsg", ""}, {"UserForceClose", 0}, {"BrokerOrderSeq", 0},
        {"RelativeOrderSysID", ""}, {"ZCETotalTradedVolume", 0}, {"IsSwapOrder", 0},
        {"InvestUnitID", ""}, {"AccountID", ""}, {"CurrencyID", ""}, {"OrderMemo", ""},
        {"order_id", ""},
    };
    for (const auto& [k, v] : fields) o.append_new(Value(k), v);
    return o;
  }();
  return r;
}

const Record& direction_words() {
  static const Record m{{"Buy", "0"}, {"Sell", "1"}};
  return m;
}
const Record& offset_words() {
  static const Record m{{"Open", "0"}, {"Close", "1"}, {"CloseToday", "3"}, {"CloseYesterday", "4"}};
  return m;
}

}  // namespace

// The order book's placeholder of an order just sent (status "a").
Record placeholder_order(const Record& req, std::int64_t n) {
  Record o = blank_order();
  o.set(Value("StatusMsg"), Value("roruz报单已报送"));
  o.set(Value("OrderStatus"), Value("a"));
  o.set(Value("Direction"), direction_words().at(req.at(Value("Direction"))));
  o.set(Value("CombOffsetFlag"), offset_words().at(req.at(Value("Offset"))));
  o.set(Value("CombHedgeFlag"), req.at(Value("HedgeFlag")));
  o.set(Value("LimitPrice"), req.at(Value("LimitPrice")));
  o.set(Value("VolumeTotalOriginal"), req.at(Value("Volume")));
  o.set(Value("VolumeTotal"), req.at(Value("Volume")));
  o.set(Value("RequestID"), Value(n));
  for (const auto& [k, v] : req) {
    if (k == Value("nRequestID") || k == Value("Direction") || k == Value("LimitPrice")) continue;
    if (Value* slot = o.find(k)) *slot = v;
  }
  return o;
}

const std::vector<std::string>& placeholder_order_fields() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& [k, v] : blank_order()) out.push_back(k.as_str());
    return out;
  }();
  return names;
}


Orders::Orders(ComponentContext ctx, const InstrumentBook& instruments)
    : ctx_(std::move(ctx)), instruments_(instruments) {
  books_.frame = Value(std::make_shared<const Table>());
}

Value Orders::book_sent_order(const Value& oid, const Record& req, std::int64_t n) {
  Value* booked = books_.orders.find(oid);
  if (!booked) booked = &books_.orders.set(oid, Value(placeholder_order(req, n)));
  return *booked;
}

// ------------------------------------------------------------------ operations not built yet

Value Orders::insert_order(Record& i) { return not_available(ctx_, "insert_order", Record{{"i", Value(i)}}); }
Value Orders::cancel_order(Record& i) { return not_available(ctx_, "cancel_order", Record{{"i", Value(i)}}); }
Value Orders::get_symbol_order(const Value& InstrumentID, const Value& OrderStatus, const Value& CombOffsetFlag,
                               const Value& Direction, const Value& OrderMemo) {
  return not_available(ctx_, "get_symbol_order", Record{{"InstrumentID", InstrumentID},
                                                        {"OrderStatus", OrderStatus},
                                                        {"CombOffsetFlag", CombOffsetFlag},
                                                        {"Direction", Direction},
                                                        {"OrderMemo", OrderMemo}});
}
Value Orders::get_id_order(const Value& InstrumentID, const Value& order_id, const Value& OrderMemo) {
  return not_available(ctx_, "get_id_order",
                       Record{{"InstrumentID", InstrumentID}, {"order_id", order_id}, {"OrderMemo", OrderMemo}});
}
Value Orders::get_order_risk(const Value& InstrumentID) {
  return not_available(ctx_, "get_order_risk", Record{{"InstrumentID", InstrumentID}});
}
Value Orders::get_symbol_trade(const Value& InstrumentID) {
  return not_available(ctx_, "get_symbol_trade", Record{{"InstrumentID", InstrumentID}});
}
Value Orders::get_trade_of_order(const Value& order_id) {
  return not_available(ctx_, "get_trade_of_order", Record{{"order_id", order_id}});
}

void Orders::run_returns(ThreadChan& in) { drain_until_token(in); }
void Orders::run_snapshots(ThreadChan& in) { drain_until_token(in); }

}  // namespace fg
