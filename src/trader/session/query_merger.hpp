// The query merger: the trader's follow-up queries (fresh positions and account values it asks
// the front for after a fill, a final order state or a quote) wait in a lane of their own, merged
// by key, behind every query a caller made.
//
// The rule, whole:
//   1. A follow-up is keyed by its kind and its InstrumentID (none for the account). While one of
//      a key waits in the lane, another ask of the same key queues nothing: it rides on the
//      waiting one. So at most one position query per instrument and one account query wait at
//      a time, however many fills come meanwhile.
//   2. A ride is sound because the waiting query has not left yet: the query road takes it out of
//      the lane (under this room's lock) before it sends it, so it goes out after every ask that
//      rode on it, and its answer counts every fill those asks followed. An ask made once the
//      query is taken, even while it waits at the rate gate or for its answer, queues a new one.
//   3. The lane is served only when no other query waits on the road, the rate gate would let a
//      query go at once, and a caller's query did not end a moment ago (its caller's next query,
//      a look-up asking its rates one after the other, is not put behind a follow-up in
//      between): a caller's query (a rate look-up, a get_position of an instrument not seen
//      before, the login's chain) never waits behind the trader's follow-ups, at most behind the
//      one already on its way.
//   4. The lane waits for the login like any query of the trader; a loss or the stop drains it
//      (its requests answered as unsent, as those on the road are), and the next ask of a key
//      queues again.
//   5. A follow-up the road cannot take at all (the link known down, the trader stopped, a kind
//      not sent) is not waiting: the next ask of its key queues again.
//
// Threads: ask() from any thread (the trade intake, the order-return worker, the quote engine);
// hold() from inside ask() (through the request road's numbering); take_if(), waiting() from the
// query road's send thread; drain() from the loss and the stop. Takes no lock of the trader; the
// numbering (send_) runs outside this room's lock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/value.hpp"
#include "trader/common/request_record.hpp"

namespace fg {

struct RequestItem;

class QueryMerger {
 public:
  // Builds and numbers the request of `kind` with `kw` marked as a follow-up (see
  // RequestRecord::follow_up): the request road's numbering then hands its item to hold()
  // instead of the road's channel, or answers it at once as unsent.
  using SendFn = std::function<void(std::string_view kind, Record kw)>;

  explicit QueryMerger(SendFn send) : send_(std::move(send)) {}

  // Asks for the follow-up `kind` with `kw`: queues it unless one of the same key waits in the
  // lane (rule 1). Returns whether a new query was queued. Throws what the request's building
  // throws (nothing is left waiting then).
  bool ask(std::string_view kind, Record kw);

  // The numbered item of a follow-up joins the lane under its key (the request road's numbering
  // calls it, inside ask()).
  void hold(const std::string& kind, const RequestRecord& record, std::shared_ptr<RequestItem> item);

  // The oldest waiting follow-up, out of the lane, when `ready` says it may go now; null when
  // the lane is empty or it may not. `ready` runs under this room's lock.
  std::shared_ptr<RequestItem> take_if(const std::function<bool(const RequestItem&)>& ready);

  // Whether a follow-up waits in the lane.
  bool waiting() const;

  // Every waiting follow-up, out of the lane, oldest first (rule 4): the caller answers them.
  std::vector<std::shared_ptr<RequestItem>> drain();

  // The merge key: the kind, and the InstrumentID where the request has one.
  static std::string key_of(std::string_view kind, const Value* instrument_id);

 private:
  struct Slot {
    std::uint64_t ask = 0;  // the ask that opened the slot (0: held without an ask)
    bool held = false;      // its item is in the lane
  };
  struct Waiting {
    std::string key;
    std::shared_ptr<RequestItem> item;
  };

  SendFn send_;
  mutable std::mutex mu_;
  std::uint64_t asks_ = 0;
  // One slot per key with a follow-up waiting, or being numbered by the ask that opened it.
  std::unordered_map<std::string, Slot> slots_;
  std::deque<Waiting> lane_;  // oldest first
};

}  // namespace fg
