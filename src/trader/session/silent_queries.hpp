// Silent refresh queries that coalesce: a query of a kind (and instrument) still waiting on the
// request road unsent is not queued a second time.
//
// Every fill asks the front for fresh positions and account values; behind the query road's
// one-per-second gate, queueing them all would grow the queue without bound while a burst of
// fills lasts. One waiting query of each key answers for all of them, since it is sent after
// every fill that wanted it. Safe from any thread; takes no lock of the trader.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/value.hpp"
#include "trader/common/request_record.hpp"

namespace fg {

class SilentQueries {
 public:
  using SendFn = std::function<RequestRef(std::string_view kind, Record kw)>;

  explicit SilentQueries(SendFn send) : send_(std::move(send)) {}

  // Queues `kind` with `kw` through the request road unless the last query sent here under the
  // same key (the kind and kw's InstrumentID) is still waiting unsent. Returns whether it queued.
  bool send(std::string_view kind, Record kw);

  // Whether a request is still waiting on the road unsent: numbered and queued, not yet taken by
  // the send thread (which marks it on_road) and not drained unsent.
  static bool waiting_unsent(const RequestRecord& r);

 private:
  SendFn send_;
  std::mutex mu_;
  std::unordered_map<std::string, RequestRef> last_;
};

}  // namespace fg
