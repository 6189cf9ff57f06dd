// The opening of a position lot by a fill whose OffsetFlag is "0": its margins and the 29-field
// lot record (the positions component stores it, once, under its lot key: store_new_lot).
//
// Free functions over records, so the rule is tested without a trader. The option margin of one
// contract is the one look-up that may wait for the front; it is reached through OptionMarginFn
// and called by opening_margins, which the trade thread runs without holding data_lock.
#pragma once

#include <functional>
#include <string>

#include "core/value.hpp"

namespace fg::trades {

// Margin of one sold option contract at `price` (the gateway's get_option_magin with
// UnderlyingPrice 0, HedgeFlag "1" and block true). May wait for a rate query: never call it with
// data_lock held.
using OptionMarginFn = std::function<double(const std::string& instrument_id, double price)>;

struct LotMargins {
  double margin = 0.0;
  double exch_margin = 0.0;
  // False for a lot that ties up no margin by its kind (a bought option, a combination-type fill
  // on a future): its two margins are written as the zero the caller names.
  bool ties_up = true;
};

// The two margins a fill ties up on its new lot. `trade` is the booked trade, `instrument` its
// instrument record (OptionsType, LongMarginRatio, ShortMarginRatio), `position` the instrument's
// position record taken before the fill (margin_rate_*, margin_volume_*). A bought option and a
// fill of TradeType "4" or "#" on a future tie up 0.0; a sold option Volume times one contract's
// option margin on both. `option_margin` is called only for a sold option. Throws KeyError when a
// field it needs is missing.
LotMargins opening_margins(const Record& trade, const Record& instrument, const Record& position,
                           double volume_multiple, const OptionMarginFn& option_margin);

// The new lot: the 29 fields in their order, the zeros of the profit, close and SpecPosiType
// fields as integers, TimeFirstVolume the fill's Volume on DCE and GFEX (`is_dce`) and integer 0
// elsewhere, the margin rates the position's current ones for the fill's Direction. A lot whose
// margins do not tie up (LotMargins::ties_up false) gets `untied` as both margins: 0.0 live, the
// integer 0 where the trader's cleared lot figures are integers.
Record opening_lot(const Record& trade, const Record& position, const LotMargins& margins, bool is_dce,
                   const Value& untied = Value(0.0));

}  // namespace fg::trades
