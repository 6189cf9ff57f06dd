// Operations and workers whose own parts are not built yet. Each operation answers honestly: it
// logs and returns the text "<name> not available yet" with its arguments, and never makes up a
// result. The order-return, trade-return, quote and snapshot workers take their items and
// honour the stop token, and do nothing else yet.
//
// Whoever builds one of these removes its definition here and defines it in its own part.
#include "core/textforms.hpp"
#include "trader/session/trader_gateway.hpp"

namespace fg {

// The whole record argument goes back under the single key "i", so the answer carries the caller's
// arguments as one nested record rather than spread over keys of their own.
Value TraderGateway::get_quote(Record& i) { return not_available("get_quote", Record{{"i", Value(i)}}); }
Value TraderGateway::get_market_data(Record& i) {
  return not_available("get_market_data", Record{{"i", Value(i)}});
}
// Same shape as get_quote: nothing is read from any account, and the one record argument comes
// back under "i".
Value TraderGateway::get_account_ctp(Record& i) {
  return not_available("get_account_ctp", Record{{"i", Value(i)}});
}
// Neither sendreq nor number_and_queue is called, so no OrderRef or request number is drawn and no
// reply slot is opened for this order.
Value TraderGateway::insert_order(Record& i) { return not_available("insert_order", Record{{"i", Value(i)}}); }
// As with insert_order, no OrderActionRef is drawn and nothing reaches the order road.
Value TraderGateway::cancel_order(Record& i) { return not_available("cancel_order", Record{{"i", Value(i)}}); }
// Each argument comes back under a key spelled as its parameter, so the answer shows exactly what
// the caller passed, none values included.
Value TraderGateway::get_symbol_info(const Value& InstrumentID, const Value& to_dicts) {
  return not_available("get_symbol_info", Record{{"InstrumentID", InstrumentID}, {"to_dicts", to_dicts}});
}
// The third argument is echoed under "_ctp", not under its parameter name; anything reading the
// echoed keys must use that spelling.
Value TraderGateway::get_position(const Value& InstrumentID, const Value& block, const Value& ctp) {
  return not_available("get_position", Record{{"InstrumentID", InstrumentID}, {"block", block}, {"_ctp", ctp}});
}
Value TraderGateway::get_position_ctp(const Value& InstrumentID) {
  return not_available("get_position_ctp", Record{{"InstrumentID", InstrumentID}});
}
Value TraderGateway::get_symbol_trade(const Value& InstrumentID) {
  return not_available("get_symbol_trade", Record{{"InstrumentID", InstrumentID}});
}
// All five filters are echoed whether or not the caller set them; none of them narrows anything
// here.
Value TraderGateway::get_symbol_order(const Value& InstrumentID, const Value& OrderStatus,
                                      const Value& CombOffsetFlag, const Value& Direction,
                                      const Value& OrderMemo) {
  return not_available("get_symbol_order", Record{{"InstrumentID", InstrumentID},
                                                  {"OrderStatus", OrderStatus},
                                                  {"CombOffsetFlag", CombOffsetFlag},
                                                  {"Direction", Direction},
                                                  {"OrderMemo", OrderMemo}});
}
// The order_id is echoed as given; it is not split into front, session and reference as
// ReqOrderAction does.
Value TraderGateway::get_id_order(const Value& InstrumentID, const Value& order_id, const Value& OrderMemo) {
  return not_available("get_id_order",
                       Record{{"InstrumentID", InstrumentID}, {"order_id", order_id}, {"OrderMemo", OrderMemo}});
}
Value TraderGateway::get_trade_of_order(const Value& order_id) {
  return not_available("get_trade_of_order", Record{{"order_id", order_id}});
}
Value TraderGateway::get_order_risk(const Value& InstrumentID) {
  return not_available("get_order_risk", Record{{"InstrumentID", InstrumentID}});
}
Value TraderGateway::get_frozen_pos(const Value& InstrumentID) {
  return not_available("get_frozen_pos", Record{{"InstrumentID", InstrumentID}});
}
Value TraderGateway::get_frozen_margin(const Value& InstrumentID, const Value& block) {
  return not_available("get_frozen_margin", Record{{"InstrumentID", InstrumentID}, {"block", block}});
}
// The expiry bounds go back as given, with no check that the minimum is at or below the maximum.
Value TraderGateway::get_symbols_info(const Value& ProductID, const Value& ExchangeID,
                                      const Value& ProductClass, const Value& OptionsType,
                                      const Value& min_expire_rest_days,
                                      const Value& max_expire_rest_days) {
  return not_available("get_symbols_info", Record{{"ProductID", ProductID},
                                                  {"ExchangeID", ExchangeID},
                                                  {"ProductClass", ProductClass},
                                                  {"OptionsType", OptionsType},
                                                  {"min_expire_rest_days", min_expire_rest_days},
                                                  {"max_expire_rest_days", max_expire_rest_days}});
}
Value TraderGateway::get_symbol_option(const Value& UnderlyingInstrID, const Value& OptionsType) {
  return not_available("get_symbol_option",
                       Record{{"UnderlyingInstrID", UnderlyingInstrID}, {"OptionsType", OptionsType}});
}
// No instrument is taken here: the echo holds the three pricing inputs only.
Value TraderGateway::get_option(const Value& underlying_price, const Value& price_level,
                                const Value& group_option) {
  return not_available("get_option", Record{{"underlying_price", underlying_price},
                                            {"price_level", price_level},
                                            {"group_option", group_option}});
}
Value TraderGateway::get_symbol_marginrate(const Value& InstrumentID, const Value& block) {
  return not_available("get_symbol_marginrate", Record{{"InstrumentID", InstrumentID}, {"block", block}});
}
Value TraderGateway::get_symbol_commission(const Value& InstrumentID, const Value& block) {
  return not_available("get_symbol_commission", Record{{"InstrumentID", InstrumentID}, {"block", block}});
}
Value TraderGateway::get_trade_commission(const Value& InstrumentID, const Value& TradeID, const Value& block) {
  return not_available("get_trade_commission",
                       Record{{"InstrumentID", InstrumentID}, {"TradeID", TradeID}, {"block", block}});
}
Value TraderGateway::get_option_marginrate(const Value& InstrumentID, const Value& InputPrice,
                                           const Value& UnderlyingPrice, const Value& HedgeFlag,
                                           const Value& block) {
  return not_available("get_option_marginrate", Record{{"InstrumentID", InstrumentID},
                                                       {"InputPrice", InputPrice},
                                                       {"UnderlyingPrice", UnderlyingPrice},
                                                       {"HedgeFlag", HedgeFlag},
                                                       {"block", block}});
}
// Takes the same five arguments as get_option_marginrate; only the name passed to not_available
// tells the two answers apart.
Value TraderGateway::get_option_magin(const Value& InstrumentID, const Value& InputPrice,
                                      const Value& UnderlyingPrice, const Value& HedgeFlag,
                                      const Value& block) {
  return not_available("get_option_magin", Record{{"InstrumentID", InstrumentID},
                                                  {"InputPrice", InputPrice},
                                                  {"UnderlyingPrice", UnderlyingPrice},
                                                  {"HedgeFlag", HedgeFlag},
                                                  {"block", block}});
}
Value TraderGateway::get_option_commission(const Value& InstrumentID, const Value& block) {
  return not_available("get_option_commission", Record{{"InstrumentID", InstrumentID}, {"block", block}});
}
Value TraderGateway::get_comb_position(const Value& CombInstrumentID, const Value& best_price,
                                       const Value& block) {
  return not_available("get_comb_position",
                       Record{{"CombInstrumentID", CombInstrumentID}, {"best_price", best_price}, {"block", block}});
}
// No spread is worked out, so no arithmetic on the two legs can fail here.
Value TraderGateway::spread_price(const Value& quote_leg1, const Value& quote_leg2) {
  return not_available("spread_price", Record{{"quote_leg1", quote_leg1}, {"quote_leg2", quote_leg2}});
}

// ------------------------------------------------------------------ workers

namespace {
// Takes items one by one and drops every item that is not an exception token; the first token ends
// the loop and is consumed with it, so a second token put on the same channel stays there for the
// next reader.
void drain_until_token(ThreadChan& chan) {
  for (;;)
    if (is_exception_token(chan.get())) return;
}
}  // namespace

// The queue pointer is dereferenced at once, so OnRtnOrderqueue_ must be set before this worker
// starts.
void TraderGateway::checkOnRtnOrder() { drain_until_token(*OnRtnOrderqueue_); }
// Same drain over OnRtnTradequeue_: fills put here are taken and have no effect.
void TraderGateway::checkOnRtnTrade() { drain_until_token(*OnRtnTradequeue_); }
// Snapshot items put on save_data_queue_ are taken and thrown away until the stop token comes.
void TraderGateway::save_data() { drain_until_token(*save_data_queue_); }
// The same loop as drain_until_token, written inline over quote_queue_; it behaves the same way.
void TraderGateway::NewQuote() {
  for (;;)
    if (is_exception_token(quote_queue_->get())) return;
}

}  // namespace fg
