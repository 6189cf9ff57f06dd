// Native records as the dicts the gateways hand out: every member whose name begins with an
// upper-case letter, in name order, texts as text, prices as float, volumes as int, a flag as a
// one-character text. Both gateways use it.
#pragma once

#include <cstddef>

#include "core/value.hpp"
#include "platform/ctp/ctp_fields.hpp"

namespace fg {

// The quote dict of a depth record.
Record quote_dict(const CThostFtdcDepthMarketDataField& q);

// Writes the figures of `q` over a dict that quote_dict made (same keys, same order), in place:
// a dict nobody else shares is reused without a new allocation. `before`, when given, is the
// record whose figures the dict holds now (written by this function or built by quote_dict and
// not changed since): then only the members whose bytes differ from it are written, and the dict
// ends as the whole refill would leave it.
void refill_quote_dict(Record& quote, const CThostFtdcDepthMarketDataField& q,
                       const CThostFtdcDepthMarketDataField* before = nullptr);

// Any record as such a dict, with room for exactly `room` keys more than the record's. The dicts
// of one record kind share one key layout (keys interned once, no index of their own).
Record ctp_record_dict(const void* rec, const CtpRecordInfo& info, std::size_t room = 0);

// The value of one member of the record at `rec` as a dict holds it: text, a one-character
// text for a flag (NUL included), int or float.
Value member_value(const void* rec, const CtpMemberInfo& m);

}  // namespace fg
