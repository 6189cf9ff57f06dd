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

// Why a depth quote is not taken on its own figures, nullptr when it may be: a price that is not
// a finite number, a trade (Volume above 0) at LastPrice 0 with both limits 0, or a last price or
// a bid or ask with volume outside the limits the quote states (both prices, not both 0, the
// lower not above the upper; a spread's may hold 0 or lie below it). The texts are the log's.
const char* quote_own_refusal(const CThostFtdcDepthMarketDataField& in) noexcept;

// Why a depth quote is not taken against the quote held (`held`), nullptr when it may be: a
// TradingDay before the held quote's, judged only while the held quote's trading day is not after
// the front's (`front_day`, the login's trading day as eight digits read as a number; 0 when
// unknown: no day is judged); or, on the held quote's trading day, a last price or a bid or ask
// with volume outside the held quote's band (the day's limits, both prices, not both 0, the lower
// not above the upper). A day that does not read (eight digits) is never earlier and never the
// held one's. These judgments trust one earlier frame, so
// the intake sets them aside after kHeldOutAtMost quotes refused by them in a row.
const char* quote_held_refusal(const CThostFtdcDepthMarketDataField& in, const CThostFtdcDepthMarketDataField& held,
                               int front_day) noexcept;

// quote_own_refusal, then quote_held_refusal when a quote is held (`held` not null).
const char* quote_refusal(const CThostFtdcDepthMarketDataField& in, const CThostFtdcDepthMarketDataField* held,
                          int front_day) noexcept;

// How many quotes of an instrument in a row quote_held_refusal keeps out; the next is taken (and
// held) whatever the held quote says. A quote held is one frame's word: were it forged (dated the
// front's day while the real quotes are dated the calendar day, or a band that leaves the real
// prices out), a judgment against it alone would keep every real quote out for good. Real quotes
// come a few a second, so a single frame holds them out for a moment at most; a straggler of the
// day before, met after the day's first quote, is one or two quotes, and stays out.
inline constexpr int kHeldOutAtMost = 2;

// A TradingDay text of eight digits as a number (20261214); nullopt for any other text.
std::optional<int> trading_day_number(const char (&text)[9]) noexcept;

// `ids` cut in order into batches of at most `size` ids; an empty list gives no batch.
std::vector<std::vector<std::string>> split_batches(const std::vector<std::string>& ids,
                                                    std::size_t size = 200);

}  // namespace fg
