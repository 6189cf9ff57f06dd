// The trades component: the trade book and the trade-return worker.
#include "trader/trades/trades.hpp"

#include <memory>

#include "core/table.hpp"

namespace fg {

Trades::Trades(ComponentContext ctx, const InstrumentBook& instruments)
    : ctx_(std::move(ctx)), instruments_(instruments) {
  books_.frame = Value(std::make_shared<const Table>());
}

void Trades::run_returns(ThreadChan& in) { drain_until_token(in); }

}  // namespace fg
