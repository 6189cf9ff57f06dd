// The trades component: the trade book and the trade-return worker.
#include "trader/trades/trades.hpp"

#include <memory>

#include "core/table.hpp"

namespace fg {

Trades::Trades(ComponentContext ctx, const InstrumentBook& instruments, Orders& orders, Positions& positions,
               Accounting& accounting)
    : ctx_(std::move(ctx)), instruments_(instruments) {
  books_.frame = Value(std::make_shared<const Table>());
  intake_ = std::make_unique<TradeIntake>(ctx_, instruments_, books_, orders, positions, accounting);
}

Trades::~Trades() = default;

void Trades::run_returns(ThreadChan& in) { intake_->run(in); }

}  // namespace fg
