// Rules of the rates kept on the instrument book: the kind a rate answer carries, its keys, the
// merge of a rate packet into its instruments and the waited rate answer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"
#include "trader/responses/books.hpp"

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
// The RateAnswer: the kind's keys with the last packet's values, or 0.0 for each.
Record rate_answer(RateKind k, const Record* last_rsp);

}  // namespace fg::books
