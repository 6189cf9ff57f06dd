// Depth quotes of the market-data gateway: the quote dict made from a depth record, the change
// test against the cached quote, the blanking of prices no trade or order stands behind, and the
// cutting of id lists into native batches.
#pragma once

#include <array>
#include <cstddef>
#include <string>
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

// Prices blanked when the day's Volume is 0.
inline constexpr std::array<std::string_view, 7> kNoTradeFields = {
    "LastPrice", "AveragePrice", "OpenPrice", "ClosePrice", "HighestPrice", "LowestPrice",
    "Turnover"};

// Whether `in` differs from `cached` in one of the change fields (compared in list order,
// stopping at the first difference). NaN differs from everything, itself included.
bool quote_changed(const CThostFtdcDepthMarketDataField& in,
                   const CThostFtdcDepthMarketDataField& cached) noexcept;

// Blanks, in place: with Volume 0 the no-trade prices; for each level 1..5, bid side first, a
// price whose volume is 0. Volumes stay.
void volume_zero(CThostFtdcDepthMarketDataField& q) noexcept;

// The same on a quote dict (Python equality: 0, 0.0 and False count as 0). A missing key read
// throws KeyError, as a dict lookup would.
Record& volume_zero(Record& quote);

// The quote dict of a depth record: every member whose name begins with an upper-case letter,
// in name order, texts as text, prices as float, volumes as int.
Record quote_dict(const CThostFtdcDepthMarketDataField& q);

// Writes the figures of `q` over a dict that quote_dict made (same keys, same order), in place:
// a dict nobody else shares is reused without a new allocation.
void refill_quote_dict(Record& quote, const CThostFtdcDepthMarketDataField& q);

// Any record as such a dict (the same rules; a flag character becomes a one-character text).
Record ctp_record_dict(const void* rec, const CtpRecordInfo& info);

// The value of one member of the record at `rec` as a dict holds it: text, a one-character
// text for a flag (NUL included), int or float.
Value member_value(const void* rec, const CtpMemberInfo& m);

// `ids` cut in order into batches of at most `size` ids; an empty list gives no batch.
std::vector<std::vector<std::string>> split_batches(const std::vector<std::string>& ids,
                                                    std::size_t size = 200);

}  // namespace fg
