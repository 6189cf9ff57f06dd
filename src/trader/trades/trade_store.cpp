// The trade book's store of a simulated fill's trade.
#include "trader/trades/trades.hpp"

namespace fg {

const Record& Trades::store_trade(const std::string& trade_id, Record trade) {
  return books::store_trade(books_.trades, books_.index, trade_id, std::move(trade));
}

}  // namespace fg
