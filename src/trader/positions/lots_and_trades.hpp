// Whether a login's lots answer shows the fills of the trades the trader has booked. A lot opened
// today is the lot of one opening trade of today (its InstrumentID, Direction and TradeID): while
// it is held and as it is closed, its Volume and CloseVolume add up to that trade's Volume. A
// lots answer that counts more or fewer lots than that trade opened tells another moment than
// the trades (or a front's answer running apart from its own trades); taken as it is, the lots
// would stay apart from the trades for the day, since every later fill only adds to them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"

namespace fg::books {

// The instruments (sorted, once each) whose lots opened on `trading_day` by a plain trade
// (TradeType "0", "#" or empty) of `trades` of that day add up, Volume plus CloseVolume, to
// another volume than the trade opened (OffsetFlag "0"). Lots whose trade the book does not hold
// and trades without a lot are passed over: a front loaded with lots and no trades, or a trades
// answer that lists fewer than the day's, tells nothing of the lots. A record it cannot read (a
// missing field) is passed over.
std::vector<std::string> lots_apart_from_trades(const Record& details, const Record& trades,
                                                std::string_view trading_day);

}  // namespace fg::books
