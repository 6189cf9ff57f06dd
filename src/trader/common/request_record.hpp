// The keyword record of one request on the trader's request road, shared by its caller, the
// request registry and the send thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/value.hpp"

namespace fg {

class TraderGateway;

// The keyword record of one request: given by the caller of sendreq, completed by it and kept in
// `_ReqID` under the request number. One object shared by the caller, the registry and the send
// thread; every access holds the record's own lock.
class RequestRecord {
 public:
  RequestRecord() = default;
  explicit RequestRecord(Record kw) : kw_(std::move(kw)) {}

  Record snapshot() const;
  Value get(std::string_view key, Value dflt = Value()) const;
  // The value under `key`; KeyError when absent.
  Value at(std::string_view key) const;
  bool has(std::string_view key) const;
  // Present with a true value (`no_back`, `no_log`, `wait_return`, `on_road`).
  bool flag(std::string_view key) const;
  void set(std::string_view key, Value v);
  bool erase(std::string_view key);
  // The same by an interned key (literal_key.hpp), for the keys the road reads on every request:
  // no key is built or hashed from its text.
  Value get(const Value& key, Value dflt = Value()) const;
  Value at(const Value& key) const;
  bool flag(const Value& key) const;
  bool has(const Value& key) const;
  void set(const Value& key, Value v);
  // A text literal names the key by its text (it would convert to either form).
  Value get(const char* key, Value dflt = Value()) const { return get(std::string_view(key), std::move(dflt)); }
  Value at(const char* key) const { return at(std::string_view(key)); }
  bool flag(const char* key) const { return flag(std::string_view(key)); }
  bool has(const char* key) const { return has(std::string_view(key)); }
  void set(const char* key, Value v) { set(std::string_view(key), std::move(v)); }
  // The request number; 0 before numbering.
  std::int64_t number() const noexcept { return number_.load(std::memory_order_acquire); }
  // A request of the initialisation chain (authentication, login and the queries the chain's
  // answers ask for before the session is ready): it goes out before login, and only its failure
  // can stop the initialisation. Every other query waits for the login.
  bool initialisation() const noexcept { return initialisation_.load(std::memory_order_acquire); }
  void mark_initialisation() noexcept { initialisation_.store(true, std::memory_order_release); }
  // A follow-up query of the trader's own (session/query_merger.hpp): numbered into the merger's
  // lane, not onto the query road's channel.
  bool follow_up() const noexcept { return follow_up_.load(std::memory_order_acquire); }
  void mark_follow_up() noexcept { follow_up_.store(true, std::memory_order_release); }
  // Answered as failed without being sent (a connect, a loss or the stop drained it).
  bool dropped_unsent() const noexcept { return dropped_unsent_.load(std::memory_order_acquire); }
  void mark_dropped_unsent() noexcept { dropped_unsent_.store(true, std::memory_order_release); }
  // Its answer ended: the packet marked last was handled, or the query road stopped waiting for
  // it (no packet in time, a loss, the stop, a refused send). Nothing waits for a packet of it
  // any more.
  bool answer_ended() const noexcept { return answer_ended_.load(std::memory_order_acquire); }
  void mark_answer_ended() noexcept { answer_ended_.store(true, std::memory_order_release); }

  // Runs f(Record&) holding the record's lock.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lk(mu_);
    return f(kw_);
  }

 private:
  friend class TraderGateway;
  mutable std::mutex mu_;
  Record kw_;
  std::atomic<std::int64_t> number_{0};
  std::atomic<bool> initialisation_{false};
  std::atomic<bool> follow_up_{false};
  std::atomic<bool> dropped_unsent_{false};
  std::atomic<bool> answer_ended_{false};
};
using RequestRef = std::shared_ptr<RequestRecord>;

// The keys the road adds to a request at most (reqfuncname, reqfunc, product, exchange, order_id,
// OrderRef, nRequestID, FrontID, SessionID, on_road, and a few more for the callers' own): the
// room a request record is made with.
inline constexpr std::size_t kRoadKeys = 12;

// `kw` made the caller's own with room for `extra` more keys, so that none of them regrows it: a
// record someone else still holds is copied once into a body of that size (where its first write
// would copy it at its own size and the next key regrow the copy); a record held by no one else
// only gains the room.
Record with_room(Record kw, std::size_t extra);

}  // namespace fg
