// Depth quotes of the market-data gateway: the change test against the cached quote and the
// cutting of id lists into native batches. The quote layout, the blanking of untraded prices and
// the record dicts, which the trader uses too, live below both gateways (frame/quote_layout.hpp,
// frame/untraded_prices.hpp, frame/record_dicts.hpp); included here for the files that still
// reach them this way.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "frame/quote_layout.hpp"
#include "frame/record_dicts.hpp"
#include "frame/untraded_prices.hpp"
#include "platform/ctp/ctp_fields.hpp"

namespace fg {

// Whether `in` differs from `cached` in one of the change fields (compared in list order,
// stopping at the first difference). NaN differs from everything, itself included.
bool quote_changed(const CThostFtdcDepthMarketDataField& in,
                   const CThostFtdcDepthMarketDataField& cached) noexcept;

// Why a depth quote is not taken, nullptr when it may be: a price that is not a finite number; a
// trade (Volume above 0) at LastPrice 0 with both limits 0; or, against the quote held (`held`,
// null when none), a time stamp older than that quote's (see quote_intake.cpp for how the days
// and times are compared; a stamp that does not read is never older). The texts are the log's.
const char* quote_refusal(const CThostFtdcDepthMarketDataField& in,
                          const CThostFtdcDepthMarketDataField* held) noexcept;

// `ids` cut in order into batches of at most `size` ids; an empty list gives no batch.
std::vector<std::vector<std::string>> split_batches(const std::vector<std::string>& ids,
                                                    std::size_t size = 200);

}  // namespace fg
