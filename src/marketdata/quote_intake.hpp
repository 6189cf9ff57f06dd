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

// `ids` cut in order into batches of at most `size` ids; an empty list gives no batch.
std::vector<std::vector<std::string>> split_batches(const std::vector<std::string>& ids,
                                                    std::size_t size = 200);

}  // namespace fg
