// Replies tied to their request number.
//
// A caller that waits for the outcome, the answer or the order reply of a request takes only the
// item posted under its own request number. The slot of a number is opened when the request is
// numbered (before anything can answer it); an item posted under a number without an open slot
// (nobody waits, or the waiter gave up) is dropped. close() ends every wait at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/value.hpp"

namespace fg {

class ReplyBoard {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens the slot of request n (a second call keeps the slot as it is).
  void expect(std::int64_t n);
  // Posts the item of request n: true when n had an open, still empty slot; otherwise the item
  // is dropped (a second item for the same number included).
  bool post(std::int64_t n, Value v);
  // Takes the item of request n, waiting until `deadline`; the slot is closed either way.
  // Empty when nothing came in time, when n has no slot, or when the board is closed.
  std::optional<Value> take(std::int64_t n, Clock::time_point deadline);
  // Closes the slot of request n without taking anything.
  void forget(std::int64_t n);
  bool expects(std::int64_t n) const;
  // Whether the item of request n was posted and waits to be taken.
  bool filled(std::int64_t n) const;
  // Ends every wait (now and later) with nothing.
  void close();
  bool closed() const;
  std::size_t open_slots() const;

 private:
  struct Slot {
    bool filled = false;
    Value value;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::int64_t, Slot> slots_;
  bool closed_ = false;
};

}  // namespace fg
