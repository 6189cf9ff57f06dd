// The hot figures of one position lot, read once from its record when the lot is indexed or
// written, so that the sums a fill redoes (the position record of the lot's instrument, the
// account's subtotal of it) run over plain numbers instead of looking each field up by key.
//
// A lot whose record lacks a field those sums may read, or holds one of a kind they would refuse,
// is not regular: the sums of its instrument then read the records as before, so they fail or
// pass over it exactly as they always did.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/value.hpp"

namespace fg::books {

// A whole number read from a field, kept as its digits so ids longer than 64 bits still order
// as numbers: the oldest-first order of a close reads OpenDate (blanks around it trimmed) and
// TradeID (blanks anywhere removed) this way. nullopt when the text is no number.
struct WholeNumber {
  bool negative = false;
  std::string digits;  // no leading zeros; "" is zero
};
std::optional<WholeNumber> whole_number(const Value& v, bool drop_blanks);
// -1, 0, 1 as a < b, a == b, a > b; a missing number comes first.
int compare(const std::optional<WholeNumber>& a, const std::optional<WholeNumber>& b);

// What the sums read, packed so that an instrument's lots are read in few cache lines.
struct LotFacts {
  double margin = 0.0, exch_margin = 0.0, open = 0.0, last_settlement = 0.0, settlement = 0.0;
  double by_date = 0.0, by_trade = 0.0;  // PositionProfitByDate, PositionProfitByTrade
  double close_profit = 0.0;             // CloseProfitByDate, when the record has it
  double volume_f = 0.0;                 // Volume as a float
  double first_volume_f = 0.0;           // TimeFirstVolume as a float
  double count_f = 0.0;                  // Volume + TimeFirstVolume, as floats
  double sign = -1.0;                    // signed_direction(Direction)
  long long volume = 0;                  // lot_count on Volume
  long long first_volume = 0;            // lot_count on TimeFirstVolume
  unsigned date = 0;                     // the series' number of its OpenDate text (LotSeries::dates)
  bool regular = false;
  bool id_matches = false;               // InstrumentID equals the indexed id as a text value
  bool buy = false;                      // Direction is the text "0"
  bool has_close_profit = false;
  bool float_profits = false;            // by_date and by_trade are the record's float values
  bool combination_type = false;         // TradeType "4" or "#"
};

// What a plain position record sums of a lot (position_record.cpp), kept apart from the rest of
// its facts (the same figures) so that an instrument's lots are summed over few cache lines.
struct PlainLot {
  double margin = 0.0, exch_margin = 0.0, open = 0.0, last_settlement = 0.0;
  long long volume = 0, first_volume = 0;
  unsigned date = 0;
  bool buy = false;
  bool id_matches = false;
};

// The running totals of a plain position record over lots in book order (position_record.cpp
// adds each lot in and works the record's figures out of them).
struct LotTotals {
  long long pos_long = 0, pos_long_today = 0, pos_short = 0, pos_short_today = 0;
  double margin = 0.0, exch_margin = 0.0, margin_long = 0.0, margin_short = 0.0;
  double cost_long = 0.0, cost_short = 0.0, pcost_long = 0.0, pcost_short = 0.0;
};

// Those totals over the first `upto` lots of a series, for one trading day's number and count
// key, kept for the next record: a lot appended only adds its part, as the walk over all of them
// adds it last. A lot changed in place marks the kept totals stale from its place on
// (`stale_from`); the next record takes the totals as they stood at the last checkpoint before it
// (every kCheckpointLots lots) and adds the lots from there, in the walk's order, so the sums stay
// those of the walk bit for bit.
struct KeptLotTotals {
  static constexpr size_t kCheckpointLots = 64;
  struct Checkpoint {
    size_t first = static_cast<size_t>(-1);  // the first lot of the id before it
    LotTotals totals;                        // over the lots before it
  };
  bool valid = false;
  size_t upto = 0;
  size_t first = static_cast<size_t>(-1);  // the first lot of the id among them
  size_t stale_from = static_cast<size_t>(-1);  // the first lot changed since they were summed
  unsigned today = 0;
  bool first_volume = false;
  LotTotals totals;
  // checkpoints[j]: the totals over lots [0, j * kCheckpointLots), for each such place up to upto.
  std::vector<Checkpoint> checkpoints;
};

// What the choice of a close reads besides (a regular lot's; the OpenDate text is the series'
// dates[facts.date]).
struct LotKeys {
  Value direction;                        // Direction as it is
  std::optional<WholeNumber> trade_key;   // TradeID as a whole number
  unsigned date_key = 0;                  // OpenDate as a whole number: LotSeries::date_keys[date_key]
};

// The lots indexed under one instrument id, in book order, with their facts and keys; the
// OpenDate texts they hold (numbered in the facts); and per Direction value the places of the
// lots a close may still take (regular, Volume + TimeFirstVolume non-zero), oldest first as a
// close takes them: by OpenDate, then TradeID, as whole numbers, then book order.
struct LotSeries {
  std::string id;
  std::vector<size_t> positions;  // in the detail book
  std::vector<LotFacts> facts;
  std::vector<PlainLot> plain;    // beside facts, place by place
  std::vector<LotKeys> keys;
  std::vector<std::string> dates;
  // The OpenDate whole numbers the lots hold, each once (most lots of a series share a few).
  std::vector<std::optional<WholeNumber>> date_keys;
  size_t irregular = 0;           // lots whose facts are not regular: the walks read the records
  std::vector<std::pair<Value, std::vector<size_t>>> open_by_side;
  mutable KeptLotTotals kept_totals;  // see KeptLotTotals; read and written under the owner's lock

  // The number of an OpenDate text among `dates`, or dates.size() when no lot holds it.
  unsigned date_number(const std::string& open_date) const;
  // The OpenDate whole number of a regular lot.
  const std::optional<WholeNumber>& date_key(size_t n) const { return date_keys[keys[n].date_key]; }
};

// A futures lot's two position profits with its instrument valued at `mark`: PositionProfitByDate
// against its open price when it was opened on the trading day, else against the last settlement
// price; PositionProfitByTrade against its open price; both 0.0 for a lot closed out. The one rule
// of every valuation of a lot (the quote engine's at a quote, a fill's new lot's and a loaded
// lot's at the cached quote), so each writes the same bits as the others.
struct LotProfits {
  double by_date = 0.0, by_trade = 0.0;
};
inline LotProfits lot_profits(double mark, double count, bool today, double open, double last_settlement,
                              double vm, double sign) {
  if (!(count > 0)) return {};
  const double base = today ? open : last_settlement;
  return {(mark - base) * count * vm * sign, (mark - open) * count * vm * sign};
}

// Whether the lot at `a` comes before the lot at `b` in a close's order.
bool taken_before(const LotSeries& s, size_t a, size_t b);

// Reads `lot` into place `n` of the series (appended when n is its size), keeping `irregular`
// and the filing of the open lots. `fresh`: place n holds nothing counted or filed yet. Never
// throws: a lot whose record lacks a field the sums or the choice of a close read, or holds one
// of a kind they would refuse, is not regular.
void put_lot(LotSeries& s, size_t n, const Record& lot, bool fresh = false);

}  // namespace fg::books
