// The opening of a position lot: margins by direction, option and combination type; the lot
// record; its store under the one lot key.
#include "trader/trades/opening_lots.hpp"

#include <utility>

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
  const bool buy = is_text(field(trade, "Direction"), "0");
  const bool option = books::is_option_type(field(instrument, "OptionsType"));
  const Value& type = field(trade, "TradeType");
  const bool combination = is_text(type, "4") || is_text(type, "#");
  const double volume = field(trade, "Volume").as_float();
  const double price = field(trade, "Price").as_float();
  LotMargins m;
  // Tested in this order: direction, option, then combination type (futures only). A
  // combination's fill ties up nothing here: its rows carry the combination's margin.
  if (option) {
    if (!buy) {
      m.margin = volume * option_margin(books::plain(field(trade, "InstrumentID")), price);
      m.exch_margin = m.margin;
    }
    return m;
  }
  if (combination) return m;
  // Price x multiplier first, then the rate, then the per-contract amount, then the volume: the
  // order the worked figures are computed in.
  if (buy) {
    m.margin = volume * (price * volume_multiple * field(position, "margin_rate_long").as_float() +
                         field(position, "margin_volume_long").as_float());
    m.exch_margin = volume * (price * volume_multiple * field(instrument, "LongMarginRatio").as_float());
  } else {
    m.margin = volume * (price * volume_multiple * field(position, "margin_rate_short").as_float() +
                         field(position, "margin_volume_short").as_float());
    m.exch_margin = volume * (price * volume_multiple * field(instrument, "ShortMarginRatio").as_float());
  }
  return m;
}

Record opening_lot(const Record& trade, const Record& position, const LotMargins& margins, bool is_dce) {
  const bool buy = is_text(field(trade, "Direction"), "0");
  const Value& price = field(trade, "Price");
  const Value price_f(price.as_float());
  Record lot;
  lot.reserve(29);
  lot.append_new(Value("BrokerID"), field(trade, "BrokerID"));
  lot.append_new(Value("InvestorID"), field(trade, "InvestorID"));
  lot.append_new(Value("HedgeFlag"), field(trade, "HedgeFlag"));
  lot.append_new(Value("Direction"), field(trade, "Direction"));
  lot.append_new(Value("OpenDate"), field(trade, "TradingDay"));
  lot.append_new(Value("TradeID"), field(trade, "TradeID"));
  lot.append_new(Value("Volume"), field(trade, "Volume"));
  lot.append_new(Value("OpenPrice"), price_f);
  lot.append_new(Value("TradingDay"), field(trade, "TradingDay"));
  lot.append_new(Value("SettlementID"), field(trade, "SettlementID"));
  lot.append_new(Value("TradeType"), field(trade, "TradeType"));
  lot.append_new(Value("ExchangeID"), field(trade, "ExchangeID"));
  lot.append_new(Value("CloseProfitByDate"), Value(0));
  lot.append_new(Value("CloseProfitByTrade"), Value(0));
  lot.append_new(Value("PositionProfitByDate"), Value(0));
  lot.append_new(Value("PositionProfitByTrade"), Value(0));
  lot.append_new(Value("Margin"), Value(margins.margin));
  lot.append_new(Value("ExchMargin"), Value(margins.exch_margin));
  lot.append_new(Value("MarginRateByMoney"), field(position, buy ? "margin_rate_long" : "margin_rate_short"));
  lot.append_new(Value("MarginRateByVolume"), field(position, buy ? "margin_volume_long" : "margin_volume_short"));
  lot.append_new(Value("LastSettlementPrice"), price_f);
  lot.append_new(Value("SettlementPrice"), price_f);
  lot.append_new(Value("CloseVolume"), Value(0));
  lot.append_new(Value("CloseAmount"), Value(0));
  lot.append_new(Value("TimeFirstVolume"), is_dce ? field(trade, "Volume") : Value(0));
  lot.append_new(Value("InvestUnitID"), field(trade, "InvestUnitID"));
  lot.append_new(Value("SpecPosiType"), Value(0));
  lot.append_new(Value("InstrumentID"), field(trade, "InstrumentID"));
  lot.append_new(Value("CombInstrumentID"), Value(""));
  return lot;
}

}  // namespace fg::trades
