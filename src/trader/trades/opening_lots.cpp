// The opening of a position lot: margins by direction, option and combination type; the lot
// record; its store under the one lot key.
#include "trader/trades/opening_lots.hpp"

#include <utility>

#include "core/literal_key.hpp"
#include "trader/accounting/account_rules.hpp"
#include "trader/common/books.hpp"
#include "trader/common/instruments.hpp"
#include "trader/orders/order_rules.hpp"
#include "trader/positions/position_rules.hpp"

namespace fg::trades {

namespace {

const Value& field(const Record& r, const char* key) { return r.at(Value(key)); }
bool is_text(const Value& v, const char* s) { return v.is_str() && v.as_str() == s; }

}  // namespace

LotMargins opening_margins(const Record& trade, const Record& instrument, const Record& position,
                           double volume_multiple, const OptionMarginFn& option_margin) {
  const bool buy = is_text(trade.at(literal_key<"Direction">()), "0");
  const bool option = books::is_option_type(instrument.at(literal_key<"OptionsType">()));
  const Value& type = trade.at(literal_key<"TradeType">());
  const bool combination = is_text(type, "4") || is_text(type, "#");
  const double volume = trade.at(literal_key<"Volume">()).as_float();
  const double price = trade.at(literal_key<"Price">()).as_float();
  LotMargins m;
  // Tested in this order: direction, option, then combination type (futures only). A
  // combination's fill ties up nothing here: its rows carry the combination's margin.
  if (option) {
    if (!buy) {
      m.margin = volume * option_margin(books::plain(trade.at(literal_key<"InstrumentID">())), price);
      m.exch_margin = m.margin;
    } else {
      m.ties_up = false;
    }
    return m;
  }
  if (combination) {
    m.ties_up = false;
    return m;
  }
  // Price x multiplier first, then the rate, then the per-contract amount, then the volume: the
  // order the worked figures are computed in.
  if (buy) {
    m.margin = volume * (price * volume_multiple * position.at(literal_key<"margin_rate_long">()).as_float() +
                         position.at(literal_key<"margin_volume_long">()).as_float());
    m.exch_margin = volume * (price * volume_multiple * instrument.at(literal_key<"LongMarginRatio">()).as_float());
  } else {
    m.margin = volume * (price * volume_multiple * position.at(literal_key<"margin_rate_short">()).as_float() +
                         position.at(literal_key<"margin_volume_short">()).as_float());
    m.exch_margin = volume * (price * volume_multiple * instrument.at(literal_key<"ShortMarginRatio">()).as_float());
  }
  return m;
}

Record opening_lot(const Record& trade, const Record& position, const LotMargins& margins, bool is_dce,
                   const Value& untied) {
  const bool buy = is_text(trade.at(literal_key<"Direction">()), "0");
  const Value& price = trade.at(literal_key<"Price">());
  const Value price_f(price.as_float());
  // Every lot has these keys in this order: it is built on their layout, so its keys are interned
  // once for all lots and found through the layout's shared table, not an index of its own (a lot
  // is kept all day).
  static const KeyLayout layout({
      "BrokerID", "InvestorID", "HedgeFlag", "Direction", "OpenDate", "TradeID", "Volume", "OpenPrice",
      "TradingDay", "SettlementID", "TradeType", "ExchangeID", "CloseProfitByDate", "CloseProfitByTrade",
      "PositionProfitByDate", "PositionProfitByTrade", "Margin", "ExchMargin", "MarginRateByMoney",
      "MarginRateByVolume", "LastSettlementPrice", "SettlementPrice", "CloseVolume", "CloseAmount",
      "TimeFirstVolume", "InvestUnitID", "SpecPosiType", "InstrumentID", "CombInstrumentID"});
  Record lot;
  lot.reserve(layout.size());
  lot.stamp(layout);
  size_t n = 0;
  auto add = [&](Value v) { lot.append_new(layout.key(n++), std::move(v)); };
  // In the layout's order.
  add(trade.at(literal_key<"BrokerID">()));  // BrokerID
  add(trade.at(literal_key<"InvestorID">()));  // InvestorID
  add(trade.at(literal_key<"HedgeFlag">()));  // HedgeFlag
  add(trade.at(literal_key<"Direction">()));  // Direction
  add(trade.at(literal_key<"TradingDay">()));  // OpenDate
  add(trade.at(literal_key<"TradeID">()));  // TradeID
  add(trade.at(literal_key<"Volume">()));  // Volume
  add(price_f);  // OpenPrice
  add(trade.at(literal_key<"TradingDay">()));  // TradingDay
  add(trade.at(literal_key<"SettlementID">()));  // SettlementID
  add(trade.at(literal_key<"TradeType">()));  // TradeType
  add(trade.at(literal_key<"ExchangeID">()));  // ExchangeID
  add(Value(0));  // CloseProfitByDate
  add(Value(0));  // CloseProfitByTrade
  add(Value(0));  // PositionProfitByDate
  add(Value(0));  // PositionProfitByTrade
  add(margins.ties_up ? Value(margins.margin) : untied);  // Margin
  add(margins.ties_up ? Value(margins.exch_margin) : untied);  // ExchMargin
  add(field(position, buy ? "margin_rate_long" : "margin_rate_short"));  // MarginRateByMoney
  add(field(position, buy ? "margin_volume_long" : "margin_volume_short"));  // MarginRateByVolume
  add(price_f);  // LastSettlementPrice
  add(price_f);  // SettlementPrice
  add(Value(0));  // CloseVolume
  add(Value(0));  // CloseAmount
  add(is_dce ? trade.at(literal_key<"Volume">()) : Value(0));  // TimeFirstVolume
  add(trade.at(literal_key<"InvestUnitID">()));  // InvestUnitID
  add(Value(0));  // SpecPosiType
  add(trade.at(literal_key<"InstrumentID">()));  // InstrumentID
  add(Value(""));  // CombInstrumentID
  return lot;
}

}  // namespace fg::trades
