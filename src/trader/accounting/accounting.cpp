// The accounting component: the account view and the rate, margin, frozen-funds and fee queries.
#include "trader/accounting/accounting.hpp"

#include <memory>

#include "core/table.hpp"

namespace fg {

Accounting::Accounting(ComponentContext ctx, const InstrumentBook& instruments)
    : ctx_(std::move(ctx)), instruments_(instruments) {
  books_.frame = Value(std::make_shared<const Table>());
}

Value Accounting::get_account() const {
  std::lock_guard lk(*ctx_.lock);
  return Value(books_.account);
}

// ------------------------------------------------------------------ operations not built yet

Value Accounting::get_quote(Record& i) { return not_available(ctx_, "get_quote", Record{{"i", Value(i)}}); }
Value Accounting::get_market_data(Record& i) {
  return not_available(ctx_, "get_market_data", Record{{"i", Value(i)}});
}
Value Accounting::get_account_ctp(Record& i) {
  return not_available(ctx_, "get_account_ctp", Record{{"i", Value(i)}});
}
Value Accounting::get_symbol_marginrate(const Value& InstrumentID, const Value& block) {
  return not_available(ctx_, "get_symbol_marginrate", Record{{"InstrumentID", InstrumentID}, {"block", block}});
}
Value Accounting::get_symbol_commission(const Value& InstrumentID, const Value& block) {
  return not_available(ctx_, "get_symbol_commission", Record{{"InstrumentID", InstrumentID}, {"block", block}});
}
Value Accounting::get_trade_commission(const Value& InstrumentID, const Value& TradeID, const Value& block) {
  return not_available(ctx_, "get_trade_commission",
                       Record{{"InstrumentID", InstrumentID}, {"TradeID", TradeID}, {"block", block}});
}
Value Accounting::get_option_marginrate(const Value& InstrumentID, const Value& InputPrice,
                                        const Value& UnderlyingPrice, const Value& HedgeFlag, const Value& block) {
  return not_available(ctx_, "get_option_marginrate", Record{{"InstrumentID", InstrumentID},
                                                             {"InputPrice", InputPrice},
                                                             {"UnderlyingPrice", UnderlyingPrice},
                                                             {"HedgeFlag", HedgeFlag},
                                                             {"block", block}});
}
Value Accounting::get_option_magin(const Value& InstrumentID, const Value& InputPrice, const Value& UnderlyingPrice,
                                   const Value& HedgeFlag, const Value& block) {
  return not_available(ctx_, "get_option_magin", Record{{"InstrumentID", InstrumentID},
                                                        {"InputPrice", InputPrice},
                                                        {"UnderlyingPrice", UnderlyingPrice},
                                                        {"HedgeFlag", HedgeFlag},
                                                        {"block", block}});
}
Value Accounting::get_option_commission(const Value& InstrumentID, const Value& block) {
  return not_available(ctx_, "get_option_commission", Record{{"InstrumentID", InstrumentID}, {"block", block}});
}
Value Accounting::get_frozen_pos(const Value& InstrumentID) {
  return not_available(ctx_, "get_frozen_pos", Record{{"InstrumentID", InstrumentID}});
}
Value Accounting::get_frozen_margin(const Value& InstrumentID, const Value& block) {
  return not_available(ctx_, "get_frozen_margin", Record{{"InstrumentID", InstrumentID}, {"block", block}});
}

}  // namespace fg
