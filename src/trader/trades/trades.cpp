// The trades component: the trade book and the trade-return worker.
#include "trader/trades/trades.hpp"

#include <memory>

#include "core/table.hpp"

namespace fg {

Trades::Trades(ComponentContext ctx, const InstrumentBook& instruments)
    : ctx_(std::move(ctx)), instruments_(instruments) {
  books_.frame = Value(std::make_shared<const Table>());
  intake_ = std::make_unique<TradeIntake>(ctx_, instruments_, books_);
}

Trades::~Trades() = default;

void Trades::link(TradeIntakeLinks links) { intake_->link(links); }

void Trades::run_returns(ThreadChan& in) { intake_->run(in); }

}  // namespace fg
