// The instrument book every component reads: instruments by id (rates merged in), their frame
// twin and the broker's trading parameters. Owned by the trader; guarded by data_lock.
#pragma once

#include "core/value.hpp"

namespace fg {

struct InstrumentBook {
  Record instruments;      // InstrumentID -> instrument record      (ProductPropertyDict)
  Value frame;             // frame twin of the instruments          (ProductPropertyData)
  Record trading_params;   // the broker's trading parameters        (TradingParams)
};

}  // namespace fg
