// Depth quotes of the market-data gateway: the change test against the cached quote and the
// cutting of id lists into native batches. The quote layout, the blanking of untraded prices and
// the record dicts, which the trader uses too, live below both gateways (frame/quote_layout.hpp,
// frame/untraded_prices.hpp, frame/record_dicts.hpp); included here for the files that still
// reach them this way.
#pragma once

#include <cstddef>
#include <optional>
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
// trade (Volume above 0) at LastPrice 0 with both limits 0; or a TradingDay before that of the
// quote held (`held`, null when none), judged only while the held quote's trading day is not
// after the front's (`front_day`, the login's trading day as eight digits read as a number; 0
// when unknown: no day is judged). A day that does not read (eight digits) is never earlier.
// The texts are the log's.
const char* quote_refusal(const CThostFtdcDepthMarketDataField& in, const CThostFtdcDepthMarketDataField* held,
                          int front_day) noexcept;

// A TradingDay text of eight digits as a number (20261214); nullopt for any other text.
std::optional<int> trading_day_number(const char (&text)[9]) noexcept;

// `ids` cut in order into batches of at most `size` ids; an empty list gives no batch.
std::vector<std::vector<std::string>> split_batches(const std::vector<std::string>& ids,
                                                    std::size_t size = 200);

}  // namespace fg
