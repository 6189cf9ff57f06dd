// The hot figures of one position lot, read once from its record when the lot is indexed or
// written, so that the sums a fill redoes (the position record of the lot's instrument, the
// account's subtotal of it) run over plain numbers instead of looking each field up by key.
//
// A lot whose record lacks a field those sums may read, or holds one of a kind they would refuse,
// is not regular: the sums of its instrument then read the records as before, so they fail or
// pass over it exactly as they always did.
#pragma once

#include <string>

#include "core/value.hpp"

namespace fg::books {

struct LotFacts {
  bool regular = false;
  bool id_matches = false;   // InstrumentID equals the indexed id as a text value
  bool buy = false;          // Direction is the text "0"
  double sign = -1.0;        // signed_direction(Direction)
  std::string open_date;     // OpenDate as text
  long long volume = 0;      // lot_count on Volume
  long long first_volume = 0;  // lot_count on TimeFirstVolume
  double volume_f = 0.0;     // Volume as a float
  bool has_close_profit = false;
  double close_profit = 0.0;  // CloseProfitByDate, when the record has it
  double open = 0.0, last_settlement = 0.0, settlement = 0.0, margin = 0.0, exch_margin = 0.0;
  double by_date = 0.0, by_trade = 0.0;  // PositionProfitByDate, PositionProfitByTrade
};

// The facts of `lot`, indexed under the instrument `id`. Never throws.
LotFacts lot_facts(const Record& lot, const std::string& id);

}  // namespace fg::books
