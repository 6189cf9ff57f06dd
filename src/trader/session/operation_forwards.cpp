// The trader's operations and component workers, each forwarded to the component that owns it.
#include "trader/session/trader_gateway.hpp"

#include <stdexcept>

#include "trader/frames/snapshot_writer.hpp"

namespace fg {

// ------------------------------------------------------------------ positions and quotes

Value TraderGateway::get_position(const Value& InstrumentID, const Value& block, const Value& ctp) {
  // Each positions query is handed to the positions_ component with its arguments passed through
  // unchanged; the gateway adds no state or checks of its own, so the component's behaviour on
  // empty or missing values is what the caller gets.
  return positions_.get_position(InstrumentID, block, ctp);
}
Value TraderGateway::get_position_ctp(const Value& InstrumentID) { return positions_.get_position_ctp(InstrumentID); }
Value TraderGateway::get_comb_position(const Value& CombInstrumentID, const Value& best_price, const Value& block) {
  return positions_.get_comb_position(CombInstrumentID, best_price, block);
}
Value TraderGateway::get_symbol_info(const Value& InstrumentID, const Value& to_dicts) {
  return positions_.get_symbol_info(InstrumentID, to_dicts);
}
// The six filters go across in the same order they arrive; the call matches by position, so
// reordering parameters on either side silently swaps filters (for example the two expire-day
// bounds).
Value TraderGateway::get_symbols_info(const Value& ProductID, const Value& ExchangeID, const Value& ProductClass,
                                      const Value& OptionsType, const Value& min_expire_rest_days,
                                      const Value& max_expire_rest_days) {
  return positions_.get_symbols_info(ProductID, ExchangeID, ProductClass, OptionsType, min_expire_rest_days,
                                     max_expire_rest_days);
}
Value TraderGateway::get_symbol_option(const Value& UnderlyingInstrID, const Value& OptionsType) {
  return positions_.get_symbol_option(UnderlyingInstrID, OptionsType);
}
Value TraderGateway::get_option(const Value& underlying_price, const Value& price_level, const Value& group_option) {
  return positions_.get_option(underlying_price, price_level, group_option);
}
Value TraderGateway::spread_price(const Value& quote_leg1, const Value& quote_leg2) {
  return positions_.spread_price(quote_leg1, quote_leg2);
}
// The null check must come before the dereference below: a trader built without a quote channel
// throws a runtime_error with a readable message instead of dereferencing an empty pointer. With a
// channel, the quotes are taken and run by the positions component.
void TraderGateway::NewQuote() {
  // A trader made without a quote channel has nothing to take quotes from.
  if (!quote_queue_) throw std::runtime_error("the trader has no quote channel (quote_queue)");
  positions_.run_quotes(*quote_queue_);
}

// ------------------------------------------------------------------ accounting

Value TraderGateway::get_quote(Record& i) { return accounting_.get_quote(i); }
// Quote, market-data and CTP-account lookups take a non-const Record, so the accounting component
// is allowed to read or change the caller's record in place.
Value TraderGateway::get_market_data(Record& i) { return accounting_.get_market_data(i); }
Value TraderGateway::get_account_ctp(Record& i) { return accounting_.get_account_ctp(i); }
// The account summary needs no argument. It comes entirely from the state the accounting component
// holds.
Value TraderGateway::get_account() { return accounting_.get_account(); }
Value TraderGateway::get_symbol_marginrate(const Value& InstrumentID, const Value& block) {
  return accounting_.get_symbol_marginrate(InstrumentID, block);
}
Value TraderGateway::get_symbol_commission(const Value& InstrumentID, const Value& block) {
  return accounting_.get_symbol_commission(InstrumentID, block);
}
Value TraderGateway::get_trade_commission(const Value& InstrumentID, const Value& TradeID, const Value& block) {
  return accounting_.get_trade_commission(InstrumentID, TradeID, block);
}
Value TraderGateway::get_option_marginrate(const Value& InstrumentID, const Value& InputPrice,
                                           const Value& UnderlyingPrice, const Value& HedgeFlag, const Value& block) {
  return accounting_.get_option_marginrate(InstrumentID, InputPrice, UnderlyingPrice, HedgeFlag, block);
}
// It takes the same five arguments as get_option_marginrate above and forwards them the same way.
// A change to one signature likely needs the same change to the other.
Value TraderGateway::get_option_magin(const Value& InstrumentID, const Value& InputPrice,
                                      const Value& UnderlyingPrice, const Value& HedgeFlag, const Value& block) {
  return accounting_.get_option_magin(InstrumentID, InputPrice, UnderlyingPrice, HedgeFlag, block);
}
Value TraderGateway::get_option_commission(const Value& InstrumentID, const Value& block) {
  return accounting_.get_option_commission(InstrumentID, block);
}
Value TraderGateway::get_option_royalty(const Value& InstrumentID, const Value& InputPrice) {
  return accounting_.get_option_royalty(InstrumentID, InputPrice);
}
Value TraderGateway::get_frozen_commission(const Value& InstrumentID, const Value& block) {
  return accounting_.get_frozen_commission(InstrumentID, block);
}
Value TraderGateway::get_pos_margin() { return accounting_.get_pos_margin(); }
Value TraderGateway::get_frozen_pos(const Value& InstrumentID) { return accounting_.get_frozen_pos(InstrumentID); }
Value TraderGateway::get_frozen_margin(const Value& InstrumentID, const Value& block) {
  return accounting_.get_frozen_margin(InstrumentID, block);
}

// ------------------------------------------------------------------ orders

Value TraderGateway::insert_order(Record& i) { return orders_.insert_order(i); }
// Unlike insert_order and cancel_order, which take a mutable Record, a refused request is passed
// as a const Value. The orders component therefore cannot alter the caller's item here.
Value TraderGateway::refuse_order_request(const Value& i) { return orders_.refuse_order_request(i); }
Value TraderGateway::cancel_order(Record& i) { return orders_.cancel_order(i); }
Value TraderGateway::get_symbol_order(const Value& InstrumentID, const Value& OrderStatus,
                                      const Value& CombOffsetFlag, const Value& Direction, const Value& OrderMemo) {
  return orders_.get_symbol_order(InstrumentID, OrderStatus, CombOffsetFlag, Direction, OrderMemo);
}
Value TraderGateway::get_id_order(const Value& InstrumentID, const Value& order_id, const Value& OrderMemo) {
  return orders_.get_id_order(InstrumentID, order_id, OrderMemo);
}
Value TraderGateway::get_order_risk(const Value& InstrumentID) { return orders_.get_order_risk(InstrumentID); }
// Trade lookups by instrument, order or trade id are answered by orders_, not by trades_. Changes
// to how trades are linked to orders belong in that component.
Value TraderGateway::get_symbol_trade(const Value& InstrumentID) { return orders_.get_symbol_trade(InstrumentID); }
Value TraderGateway::get_trade_of_order(const Value& order_id) { return orders_.get_trade_of_order(order_id); }
Value TraderGateway::get_order_of_trade(const Value& trade_id) { return orders_.get_order_of_trade(trade_id); }
Value TraderGateway::get_symbol_trade2(const Value& InstrumentID) { return orders_.get_symbol_trade2(InstrumentID); }
Value TraderGateway::get_symbol_order2(const Value& InstrumentID, const Value& OrderStatus,
                                       const Value& CombOffsetFlag) {
  return orders_.get_symbol_order2(InstrumentID, OrderStatus, CombOffsetFlag);
}
Value TraderGateway::get_trade_of_order2(const Value& order_id) { return orders_.get_trade_of_order2(order_id); }
Value TraderGateway::get_order_risk2(const Value& InstrumentID) { return orders_.get_order_risk2(InstrumentID); }
Value TraderGateway::check_price(const Value& quote, const Value& price) { return orders_.check_price(quote, price); }
// Both channels are dereferenced without a check, so they must exist before this worker runs. The
// save-data channel is handed to the order worker and is also the one save_data reads, so the two
// workers share it.
void TraderGateway::checkOnRtnOrder() { orders_.run_returns(*OnRtnOrderqueue_, *save_data_queue_); }
void TraderGateway::save_data() {
  // The writer is given the live books, frames and index marks by pointer, together with
  // data_lock_, not copies of them. The fields are listed by position, so their order must follow
  // SnapshotBooks, and every component book must outlive the writer.
  SnapshotWriter writer(
      SnapshotBooks{&data_lock_, &orders_.books().orders, &orders_.books().frame, &trades_.books().trades,
                    &trades_.books().frame, &positions_.books().details, &positions_.books().details_frame,
                    &positions_.books().combine_details, &positions_.books().combine_frame,
                    &orders_.books().index.marks, &trades_.books().index.marks, &positions_.books().detail_marks,
                    &positions_.books().combine_marks},
      logfile_, [this](const std::string& line, bool print) { log(line, print); });
  // The log callback captures this, so the gateway must stay alive for as long as the writer runs
  // on the save-data channel.
  writer.run(*save_data_queue_);
}

// ------------------------------------------------------------------ trades

void TraderGateway::checkOnRtnTrade() { trades_.run_returns(*OnRtnTradequeue_); }

}  // namespace fg
