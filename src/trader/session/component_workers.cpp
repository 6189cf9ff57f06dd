// The trader's component workers: each worker body forwards to the component that runs it.
#include "trader/session/trader_gateway.hpp"

#include <stdexcept>

#include "trader/frames/snapshot_writer.hpp"

namespace fg {

void TraderGateway::NewQuote() {
  // A trader made without a quote channel has nothing to take quotes from.
  if (!quote_queue_) throw std::runtime_error("the trader has no quote channel (quote_queue)");
  // With a thread channel in and thread channels out the engine runs on the thread that puts the
  // quotes (the market-data gateway's callback thread): one hand-off fewer per quote. The
  // notices then never wait for Python on that thread. Other owners keep the channel road.
  const auto* in = policy_.quotes_on_putting_thread ? dynamic_cast<const ThreadOwnerChan*>(quote_queue_.get()) : nullptr;
  if (in) {
    bool core_only = true;
    auto own_thread_chan = [&](const std::shared_ptr<OwnerChan>& out) {
      if (!out) return;
      const auto* t = dynamic_cast<const ThreadOwnerChan*>(out.get());
      core_only = core_only && t && t->chan() != in->chan();
    };
    own_thread_chan(notify_chan("rtn_queue"));
    own_thread_chan(notify_chan("quote_queue"));
    for (const auto& chan : MarketDataqueue_) own_thread_chan(chan);
    if (core_only && positions_.run_quotes_on_putter(*in->chan())) return;
  }
  positions_.run_quotes(*quote_queue_);
}
void TraderGateway::checkOnRtnOrder() { orders_.run_returns(*OnRtnOrderqueue_, *save_data_queue_); }
void TraderGateway::save_data() {
  SnapshotBooks books{&data_lock_, &orders_.books().orders, &orders_.books().frame, &trades_.books().trades,
                      &trades_.books().frame, &positions_.books().details, &positions_.books().details_frame,
                      &positions_.books().combine_details, &positions_.books().combine_frame,
                      &orders_.books().index.marks, &trades_.books().index.marks, &positions_.books().detail_marks,
                      &positions_.books().combine_marks};
  if (!policy_.trade_snapshots) {
    // "trade" tokens write nothing: only the order book has a file.
    books.trades = books.details = books.combine_details = nullptr;
    books.trades_frame = books.details_frame = books.combine_frame = nullptr;
    books.trade_marks = books.detail_marks = books.combine_marks = nullptr;
  }
  SnapshotWriter writer(books, logfile_, [this](const std::string& line, bool print) { log(line, print); });
  writer.run(*save_data_queue_);
}
void TraderGateway::checkOnRtnTrade() { trades_.run_returns(*OnRtnTradequeue_); }

}  // namespace fg
