// Whether the combination rows and the leg lots a login loaded tell the same moment. The two
// answers are asked one after the other, and a combination that trades at the front between them
// leaves the rows older than the lots (or newer): the combination counts only the rows whose leg
// lots are in the book, so it would show fewer or more than the front holds until the fill's
// own return brings the rows again.
#pragma once

#include <string_view>

#include "core/value.hpp"

namespace fg::books {

// True when no sign says the rows and the lots come from different moments:
//   - every row holding lots (TotalAmt > 0) finds its leg lot (leg_lot_key) in `details`, holding
//     lots too (Volume > 0): else the row is newer than the lots, or older than a close;
//   - every leg lot of a combination opened on `trading_day` (TradeType "4", Volume > 0) whose
//     fill the trade book does not know yet (no trade of its InstrumentID and TradeID in
//     `trades`) is held by such a row: the trade answer came before both, so such a lot was
//     filled since, and without its row it was filled after the rows were answered. (A lot whose
//     fill the trade book knows and no row holds is a combination broken by a close of one leg.)
// A record it cannot read (a missing field) is passed over.
bool rows_meet_lots(const Record& details, const Record& rows, const Record& trades, std::string_view trading_day);

}  // namespace fg::books
