// Rules of the position record: the 38-key PositionRecord of one instrument built from its open
// lots (or a combination from its combination rows through their leg lots), the combination
// position paired from its legs' lots, and which rate look-ups each needs.
//
// Free functions over the books; the caller holds data_lock while they read them and has made
// the rate look-ups beforehand (they may wait for the front, so never under the lock).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <vector>

#include "core/value.hpp"
#include "trader/positions/lot_facts.hpp"
#include "trader/positions/row_index.hpp"

namespace fg::books {

// The books a builder reads.
struct PositionView {
  const Record& instruments;      // InstrumentID -> instrument record (rates merged in)
  const Record& details;          // the position-detail book
  const Record& combine_details;  // the combination-detail book
  const Record& quotes;           // InstrumentID -> cached quote
  const std::string& trading_day;
  // The class of a combination whose first leg is no option (the policy's combination_class).
  std::string_view combination_class = "COMB";
  // Where a combination's rows find their leg lots by key; nullptr: in `details`. With it, a
  // combination's rows are read whether `details` is empty or not.
  const std::function<const Value*(const Value& key)>* leg_lot = nullptr;
  // The combination book's index (built over combine_details as it stands, usable): a
  // combination's rows are then read through it. nullptr: the book is walked.
  const RowIndex* rows_index = nullptr;
};

// The rate look-ups a record needs: the symbol rates of `id` (then of `leg2` too, results unused,
// when it is not empty), or the option rates of `id` asked with `input_price`.
struct RatePlan {
  bool option = false;
  std::string id;
  std::string leg2;
  Value input_price;
};

// Signed direction of a lot or row: 1 for Direction "0" (or the number 0), else -1.
double signed_direction(const Value& direction);
// Lot count of a lot: its `key` value (TimeFirstVolume or Volume) as an integer.
long long lot_count(const Record& lot, const Value& key);
// The lot count key of an exchange: TimeFirstVolume on DCE and GFEX, else Volume.
const Value& lot_count_key(const Value& exchange_id);
// Leg lot key of a combination row: InstrumentID, OpenDate, Direction, TradeID and "4".
std::string leg_lot_key(const Record& row);
// A multiplier of 0 (or empty) is NaN, so every profit computed with it is NaN.
double volume_multiple(const Record& instrument);

// The look-ups of the position record of `id`. A plain id: its own symbol or option rates (the
// option asked with its cached LastPrice, else its StrikePrice). A combination: leg 1's symbol
// rates, then leg 2's; leg 1's option rates when leg 1 is an option. KeyError when an instrument
// record it needs is missing; std::invalid_argument for a combination that does not split.
RatePlan position_rate_plan(const std::string& id, const Record& instruments, const Record& quotes);
// The look-ups of the combination position of `comb`: leg 1's symbol rates (then leg 2's), or the
// combination's own option rates when it is of option class.
RatePlan comb_rate_plan(const std::string& comb, const Record& instruments, const Record& quotes);

// The PositionRecord of `id` (a plain instrument, or a combination through its rows), then
// `frozen` and `fees` merged in that order. A plain instrument's lots are valued at their
// lot_mark, a combination's at its combination_mark (spread_quote.hpp) once both legs are
// quoted. KeyError for a missing instrument record or field.
Record position_record(const std::string& id, const PositionView& v, const Record& margin_rates,
                       const Record& fees, const Record& frozen);

// The margin-rate figures the record of `id` built now over `margin_rates` would carry
// (margin_rate_long, margin_rate_short, margin_volume_long, margin_volume_short), failing as
// position_record would for want of an instrument record or field it reads first.
Record position_margin_rates(const std::string& id, const PositionView& v, const Record& margin_rates);

// The same record of a plain (not combination) `id` from the facts of the lots indexed under it
// (`series`, every lot regular; nullptr when there are none); v.details is not read. Equal to
// position_record's bit for bit.
Record plain_position_record(const std::string& id, const LotSeries* series, const PositionView& v,
                             const Record& margin_rates, const Record& fees, const Record& frozen);

// The kept totals of `series` (its kept_totals) brought up to its last lot for the count key
// (`first_volume`: TimeFirstVolume) and the number of the trading day among its dates: the lots
// appended since they were last kept are added on; totals kept for another key or day, or over
// lots changed since, are summed afresh. Caller holds the owner's lock.
const KeptLotTotals& kept_lot_totals(const LotSeries& series, bool first_volume, unsigned today);
// The same for the instrument's record in `instruments` and `trading_day`, as the series' plain
// position record would bring them; nothing for an instrument without a record or ExchangeID, or
// a series with an irregular lot (its record reads the lots themselves).
void keep_lot_totals(const LotSeries& series, const Record& instruments, const std::string& trading_day);

// Writes into `stored` (a record of the position book) what merging plain_position_record's
// record into it would write (store_or_merge), bit for bit, changing only the figures that differ:
// a record nothing changed in keeps its body, shared or not. False, writing nothing, when
// `stored` does not begin with the keys such a record begins with (it was not built here).
bool write_plain_position_record(Record& stored, const std::string& id, const LotSeries* series,
                                 const PositionView& v, const Record& margin_rates, const Record& fees,
                                 const Record& frozen);

// The same for position_record's record (any id, the view read as position_record reads it).
bool write_position_record(Record& stored, const std::string& id, const PositionView& v, const Record& margin_rates,
                           const Record& fees, const Record& frozen);

// The quote check of the combination marking (the no-price form of the orders' price check).
using QuoteCheck = std::function<bool(const Record& quote)>;
// The CombPositionRecord of `comb`: its legs' lots paired, priced best (or worst) lots first and
// marked at the legs' bid and ask when both leg quotes pass `check`. A combination whose own
// OptionsType names no option is of v.combination_class (its strike NaN).
Record comb_position_record(const std::string& comb, bool best_price, const PositionView& v,
                            const Record& margin_rates, const Record& fees, const Record& frozen,
                            const QuoteCheck& check);

}  // namespace fg::books
