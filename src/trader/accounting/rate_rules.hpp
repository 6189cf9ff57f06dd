// Rules of the rates kept on the instrument book: the kind a rate answer carries, its keys, the
// merge of a rate packet into its instruments and the waited rate answer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"
#include "trader/common/books.hpp"
#include "trader/common/trader_policy.hpp"

namespace fg::books {


enum class RateKind { Margin, Commission, OptionTradeCost, OptionCommission };
// The kind answered by this callback name.
std::optional<RateKind> rate_kind_of(std::string_view callback);
// The kind's rate keys, in order.
const std::vector<std::string>& rate_keys(RateKind k);
// Merges one rate packet into the instrument of its InstrumentID or, when no such instrument
// exists, into every instrument whose ProductID equals it. Returns how many were updated. Reads
// the packet's keys (and every candidate's ProductID) before changing anything.
size_t merge_rates(Record& instruments, const Record& rsp, RateKind k);
// The RateAnswer: the kind's keys with the last packet's values, or `zero` (0.0 unless given)
// for each when the answer is empty.
Record rate_answer(RateKind k, const Record* last_rsp, const Value& zero = Value(0.0));

// ---- the four rate queries over the rate cache (the instrument record)

enum class RateQuery { SymbolMargin, SymbolCommission, OptionMargin, OptionCommission };

struct RateQueryInfo {
  const char* request;       // native request kind
  const char* probe;         // the record counts as cached when it holds this key
  const char* prefix;        // message: timestamp, prefix, InstrumentID, tail
  const char* failure_tail;  // the outcome was None
  const char* timeout_tail;  // no answer in time, or any error after sending
};
const RateQueryInfo& rate_query_info(RateQuery q);
// The result's keys, in order.
const std::vector<std::string>& rate_result_keys(RateQuery q);
// The default result: every key the integer 0, but a symbol margin result's LongMarginRatio and
// ShortMarginRatio, copied from the record (KeyError when it lacks them).
Record rate_default(RateQuery q, const Record& instrument);
// The result read from a cached record: the record's values, but the six margin-ratio keys of
// an option margin result, fixed at the integer 0. KeyError for a key the record lacks.
Record rate_cached(RateQuery q, const Record& instrument);
bool rate_is_cached(RateQuery q, const Record& instrument);
// Whether rate_cached would copy every result key of `q` from the record (the probe and every key
// present): a reader may then read the keys from the record itself, the same values.
bool rate_cached_whole(RateQuery q, const Record& instrument);
// The result of a trader that reads its rates from the instrument record (RateSource::
// InstrumentRecord): nothing is sent and nothing waits, whatever `block` asks. Symbol rates:
// `reading`'s member when it has one; else the record's own keys when it holds the query's probe,
// else the default result. Option rates: the record's when it holds FixedMargin (margin) or
// OpenRatioByMoney (fees), else every key the integer 0. KeyError for a key the record lacks.
Record rate_from_record(RateQuery q, const Record& instrument, const RateReading& reading);
// The message of a failed (outcome None) or timed-out query, ending in its newline.
std::string rate_message(RateQuery q, const std::string& stamp, const std::string& instrument_id, bool timed_out);
// The line of a look-up whose query was not sent because the trader stopped.
std::string rate_stopped_message(RateQuery q, const std::string& stamp, const std::string& instrument_id);

// ---- option premium and option margin (numbers keep Python's int / float distinction)

// price * VolumeMultiple, in that order; int when both are ints. TypeError for a non-number.
Value option_royalty(const Value& price, const Value& volume_multiple);
// MiniMargin when it is strictly greater than premium + FixedMargin, else premium + FixedMargin.
Value option_margin(const Value& premium, const Value& FixedMargin, const Value& MiniMargin);

}  // namespace fg::books
