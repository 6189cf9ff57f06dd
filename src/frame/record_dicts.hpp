// Native records as the dicts the gateways hand out: every member whose name begins with an
// upper-case letter, in name order, texts as text, prices as float, volumes as int, a flag as a
// one-character text. Both gateways use it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/value.hpp"
#include "platform/ctp/ctp_fields.hpp"

namespace fg {

// The quote dict of a depth record.
Record quote_dict(const CThostFtdcDepthMarketDataField& q);

// A set of the quote dict's members, bit n for its n-th member (a depth record has 46).
using QuoteMembers = std::uint64_t;
inline constexpr QuoteMembers kAllQuoteMembers = ~QuoteMembers{0};

// The members whose bytes differ between two depth records.
QuoteMembers quote_members_changed(const CThostFtdcDepthMarketDataField& now,
                                   const CThostFtdcDepthMarketDataField& before) noexcept;

// Writes the figures of `q` over a dict that quote_dict made (same keys, same order), in place:
// a dict nobody else shares is reused without a new allocation. Only the `changed` members are
// written: given the members that differ between `q` and the record whose figures the dict holds
// (quote_members_changed), the dict ends as the whole refill would leave it.
void refill_quote_dict(Record& quote, const CThostFtdcDepthMarketDataField& q,
                       QuoteMembers changed = kAllQuoteMembers);

// Any record as such a dict, with room for exactly `room` keys more than the record's. The dicts
// of one record kind share one key layout (keys interned once, no index of their own).
Record ctp_record_dict(const void* rec, const CtpRecordInfo& info, std::size_t room = 0);

// The value of one member of the record at `rec` as a dict holds it: text, a one-character
// text for a flag (NUL included), int or float.
Value member_value(const void* rec, const CtpMemberInfo& m);

}  // namespace fg
