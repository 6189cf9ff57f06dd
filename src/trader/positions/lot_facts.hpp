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
  // What the choice of a close reads.
  Value direction;                  // Direction as it is
  double count_f = 0.0;             // Volume + TimeFirstVolume, as floats
  bool combination_type = false;    // TradeType "4" or "#"
  std::optional<WholeNumber> date_key, trade_key;  // OpenDate and TradeID as whole numbers
};

// The lots indexed under one instrument id, in book order, with their facts; and per Direction
// value the places (in `facts`) of the lots a close may still take (Volume + TimeFirstVolume
// non-zero), oldest first as a close takes them: by OpenDate, then TradeID, as whole numbers,
// then book order.
struct LotSeries {
  std::string id;
  std::vector<size_t> positions;  // in the detail book
  std::vector<LotFacts> facts;
  size_t irregular = 0;           // lots whose facts are not regular: the walks read the records
  std::vector<std::pair<Value, std::vector<size_t>>> open_by_side;
};

// Whether the lot at `a` comes before the lot at `b` in a close's order.
bool taken_before(const LotSeries& s, size_t a, size_t b);
// Files the lot at `n` among the open lots of its side when it is regular and open; unfile takes
// it out again (wherever its facts had filed it).
void file_open(LotSeries& s, size_t n);
void unfile_open(LotSeries& s, size_t n);

// The facts of `lot`, indexed under the instrument `id`. Never throws.
LotFacts lot_facts(const Record& lot, const std::string& id);

}  // namespace fg::books
