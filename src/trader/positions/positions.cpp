// The positions component: quote-book subscriptions and the position and instrument operations.
#include "trader/positions/positions.hpp"

#include <memory>

#include "core/table.hpp"

namespace fg {

Positions::Positions(ComponentContext ctx, const InstrumentBook& instruments)
    : ctx_(std::move(ctx)), instruments_(instruments) {
  // Every frame twin starts as an empty frame (no columns, no rows).
  for (Value* twin : {&books_.summaries_frame, &books_.details_frame, &books_.combine_frame})
    *twin = Value(std::make_shared<const Table>());
}

Value Positions::quote(const Value& id) const {
  std::lock_guard lk(*ctx_.lock);
  return books_.quotes.at(id);
}

void Positions::resubscribe(const List& ids) {
  std::lock_guard lk(*ctx_.lock);
  for (const Value& id : ids)
    if (id.is_str()) books_.unsubscribed.erase(id.as_str());
}

List Positions::unsubscribe(const List& ids) {
  List dropped;
  std::lock_guard lk(*ctx_.lock);
  // A held instrument keeps its quotes: the position needs them.
  for (const Value& id : ids)
    if (books_.quotes.contains(id) && !books_.positions.contains(id)) dropped.push_back(id);
  for (const Value& id : dropped) {
    books_.quotes.erase(id);
    books_.depth.erase(id);
    if (id.is_str()) books_.unsubscribed.insert(id.as_str());
  }
  return dropped;
}

// ------------------------------------------------------------------ operations not built yet

Value Positions::get_position(const Value& InstrumentID, const Value& block, const Value& ctp) {
  return not_available(ctx_, "get_position", Record{{"InstrumentID", InstrumentID}, {"block", block}, {"_ctp", ctp}});
}
Value Positions::get_position_ctp(const Value& InstrumentID) {
  return not_available(ctx_, "get_position_ctp", Record{{"InstrumentID", InstrumentID}});
}
Value Positions::get_comb_position(const Value& CombInstrumentID, const Value& best_price, const Value& block) {
  return not_available(ctx_, "get_comb_position",
                       Record{{"CombInstrumentID", CombInstrumentID}, {"best_price", best_price}, {"block", block}});
}
Value Positions::get_symbol_info(const Value& InstrumentID, const Value& to_dicts) {
  return not_available(ctx_, "get_symbol_info", Record{{"InstrumentID", InstrumentID}, {"to_dicts", to_dicts}});
}
Value Positions::get_symbols_info(const Value& ProductID, const Value& ExchangeID, const Value& ProductClass,
                                  const Value& OptionsType, const Value& min_expire_rest_days,
                                  const Value& max_expire_rest_days) {
  return not_available(ctx_, "get_symbols_info", Record{{"ProductID", ProductID},
                                                        {"ExchangeID", ExchangeID},
                                                        {"ProductClass", ProductClass},
                                                        {"OptionsType", OptionsType},
                                                        {"min_expire_rest_days", min_expire_rest_days},
                                                        {"max_expire_rest_days", max_expire_rest_days}});
}
Value Positions::get_symbol_option(const Value& UnderlyingInstrID, const Value& OptionsType) {
  return not_available(ctx_, "get_symbol_option",
                       Record{{"UnderlyingInstrID", UnderlyingInstrID}, {"OptionsType", OptionsType}});
}
Value Positions::get_option(const Value& underlying_price, const Value& price_level, const Value& group_option) {
  return not_available(ctx_, "get_option", Record{{"underlying_price", underlying_price},
                                                  {"price_level", price_level},
                                                  {"group_option", group_option}});
}
Value Positions::spread_price(const Value& quote_leg1, const Value& quote_leg2) {
  return not_available(ctx_, "spread_price", Record{{"quote_leg1", quote_leg1}, {"quote_leg2", quote_leg2}});
}

void Positions::run_quotes(OwnerChan& in) { drain_until_token(in); }

}  // namespace fg
