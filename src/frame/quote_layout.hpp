// The fixed layout of a quote on the quote road, below both gateways: the market-data gateway
// builds every quote in it and the trader's quote engine reads and extends quotes by it.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "core/value.hpp"
#include "platform/ctp/ctp_fields.hpp"

namespace fg {

// The 22 keys by which a quote counts as new, in the order they are compared.
inline constexpr std::array<std::string_view, 22> kQuoteChangeFields = {
    "LastPrice",  "Volume",     "AskPrice1",  "BidPrice1",  "AskVolume1", "BidVolume1",
    "AskPrice2",  "BidPrice2",  "AskVolume2", "BidVolume2", "AskPrice3",  "BidPrice3",
    "AskVolume3", "BidVolume3", "AskPrice4",  "BidPrice4",  "AskVolume4", "BidVolume4",
    "AskPrice5",  "BidPrice5",  "AskVolume5", "BidVolume5"};

// The fixed layout of a quote on the quote road: the depth record's 46 upper-case members in
// record order, then price_decs and ins_class (which the trader's quote engine appends). The
// market-data gateway stamps every quote it builds with it; a reader that finds it on a record
// reads members by position (QuotePositions), any other record by key.
const KeyLayout& quote_layout();

// Positions in quote_layout() of the members the quote road reads and writes.
struct QuotePositions {
  size_t InstrumentID, ExchangeID, LastPrice, Volume, Turnover, PreSettlementPrice, LowerLimitPrice,
      UpperLimitPrice, AveragePrice, TradingDay, ActionDay, UpdateTime, BidPrice1, AskPrice1, price_decs,
      ins_class;
  std::array<size_t, 22> change;  // kQuoteChangeFields, in their order
};
const QuotePositions& quote_positions();

// The member at `pos` of quote_layout(): by position when `q` carries the layout, else by key;
// nullptr when absent.
inline const Value* quote_member(const Record& q, size_t pos) noexcept {
  if (q.layout() == &quote_layout()) return pos < q.size() ? &q.value_at(pos) : nullptr;
  return q.find(quote_layout().key(pos));
}

// The members of one quote read by position, looking at its layout once: for a reader of many
// members of a quote nobody writes meanwhile. Same answers as quote_member.
class QuoteReader {
 public:
  explicit QuoteReader(const Record& q) noexcept
      : q_(q), entries_(q.layout() == &quote_layout() ? &q.entries() : nullptr) {}
  const Value* operator()(size_t pos) const noexcept {
    if (entries_) return pos < entries_->size() ? &(*entries_)[pos].second : nullptr;
    return q_.find(quote_layout().key(pos));
  }

 private:
  const Record& q_;
  const std::vector<Record::Entry>* entries_;
};

// A depth record as its quote dict in quote_layout(), built afresh or written over a dict built
// this way before (same keys, in place), and stamped.
Record layout_quote(const CThostFtdcDepthMarketDataField& rec);
void refill_layout_quote(Record& quote, const CThostFtdcDepthMarketDataField& rec);

}  // namespace fg
