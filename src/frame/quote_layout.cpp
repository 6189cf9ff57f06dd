// The quote layout, the positions of the members the quote road reads, and quotes built in it.
#include "frame/quote_layout.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame/record_dicts.hpp"
#include "platform/ctp/ctp_records.hpp"

namespace fg {

using F = CThostFtdcDepthMarketDataField;

const KeyLayout& quote_layout() {
  static const KeyLayout layout = [] {
    const CtpRecordInfo& info = CThostFtdcDepthMarketDataField::record_info();
    std::vector<std::string_view> keys;
    for (std::uint32_t i = 0; i < info.upper_count; ++i) keys.emplace_back(info.members[i].name);
    keys.emplace_back("price_decs");
    keys.emplace_back("ins_class");
    return KeyLayout(keys);
  }();
  return layout;
}

const QuotePositions& quote_positions() {
  static const QuotePositions p = [] {
    const KeyLayout& l = quote_layout();
    auto at = [&l](std::string_view k) {
      const size_t n = l.position(k);
      if (n == KeyLayout::npos) throw std::logic_error("the depth record has no member " + std::string(k));
      return n;
    };
    QuotePositions q{at("InstrumentID"), at("ExchangeID"), at("LastPrice"), at("Volume"), at("Turnover"),
                     at("PreSettlementPrice"), at("LowerLimitPrice"), at("UpperLimitPrice"), at("AveragePrice"),
                     at("TradingDay"), at("ActionDay"), at("UpdateTime"), at("BidPrice1"), at("AskPrice1"),
                     at("price_decs"), at("ins_class"), {}};
    for (size_t i = 0; i < kQuoteChangeFields.size(); ++i) q.change[i] = at(kQuoteChangeFields[i]);
    return q;
  }();
  return p;
}

Record layout_quote(const F& rec) {
  // Copies of one stamped prototype: each carries the layout and no index of its own.
  static const Record proto = [] {
    Record p = quote_dict(F{});
    p.reserve(quote_layout().size());
    p.stamp(quote_layout());
    return p;
  }();
  Record q(proto);
  refill_quote_dict(q, rec);
  return q;
}

void refill_layout_quote(Record& quote, const F& rec) {
  refill_quote_dict(quote, rec);
  quote.stamp(quote_layout());  // a no-op for a quote built here (its keys kept their places)
}

}  // namespace fg
