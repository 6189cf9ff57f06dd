// Depth quotes of the market-data gateway: the change test against the cached quote and the
// cutting of id lists into native batches. The blanking of untraded prices and the record dicts,
// which the trader uses too, live below both gateways (frame/untraded_prices.hpp,
// frame/record_dicts.hpp); included here for the files that still reach them this way.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"
#include "frame/record_dicts.hpp"
#include "frame/untraded_prices.hpp"
#include "platform/ctp/ctp_fields.hpp"

namespace fg {

// The 22 keys by which a quote counts as new, in the order they are compared.
inline constexpr std::array<std::string_view, 22> kQuoteChangeFields = {
    "LastPrice",  "Volume",     "AskPrice1",  "BidPrice1",  "AskVolume1", "BidVolume1",
    "AskPrice2",  "BidPrice2",  "AskVolume2", "BidVolume2", "AskPrice3",  "BidPrice3",
    "AskVolume3", "BidVolume3", "AskPrice4",  "BidPrice4",  "AskVolume4", "BidVolume4",
    "AskPrice5",  "BidPrice5",  "AskVolume5", "BidVolume5"};

// Whether `in` differs from `cached` in one of the change fields (compared in list order,
// stopping at the first difference). NaN differs from everything, itself included.
bool quote_changed(const CThostFtdcDepthMarketDataField& in,
                   const CThostFtdcDepthMarketDataField& cached) noexcept;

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

// A depth record as its quote dict in quote_layout(), built afresh or written over a dict built
// this way before (same keys, in place), and stamped.
Record layout_quote(const CThostFtdcDepthMarketDataField& rec);
void refill_layout_quote(Record& quote, const CThostFtdcDepthMarketDataField& rec);

// `ids` cut in order into batches of at most `size` ids; an empty list gives no batch.
std::vector<std::vector<std::string>> split_batches(const std::vector<std::string>& ids,
                                                    std::size_t size = 200);

}  // namespace fg
