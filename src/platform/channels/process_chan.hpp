// A FIFO channel of Values between processes, over POSIX shared memory.
//
// Layout: a small control segment (name N) holds a robust process-shared mutex, the ring state
// and two futex words; the items live in a data segment (name N.<generation>) used as a byte
// ring of length-prefixed messages (Values in the binary form of codec.hpp). When a message does
// not fit, the writer moves the held bytes into a new segment of twice the size (or more), so a
// put does not wait for room until the ring would pass 1 GiB; messages of any size up to that
// pass whole.
//
// Waiting: a reader waits on a futex word that every put advances (a writer at the size bound
// on one that every get advances), with or without a deadline; nothing sleeps in a loop. A peer
// that dies holding the mutex does not hang the others: the next locker takes the mutex over,
// and the ring state is committed by one store of a double-buffered state block, so a half-done
// put or get is simply not there.
//
// Lifetime: create() makes the segments and its object owns the name: when that object is
// destroyed (or the creating process exits normally) the control name is unlinked, after which
// no new process can attach. attach(name) opens an existing channel (a spawned child, an
// unpickled handle). Handles count themselves in the control block; the last one to close
// unlinks whatever names remain. A copy inherited through fork() uses the mapping it inherited
// and neither counts nor unlinks.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/value.hpp"

namespace fg {

class ProcessChan {
 public:
  using Clock = std::chrono::steady_clock;

  static std::shared_ptr<ProcessChan> create();
  static std::shared_ptr<ProcessChan> attach(const std::string& name);
  ~ProcessChan();
  ProcessChan(const ProcessChan&) = delete;
  ProcessChan& operator=(const ProcessChan&) = delete;

  // The shared-memory name another process attaches with.
  const std::string& name() const noexcept { return name_; }

  void put(const Value& v);
  // Takes the oldest item, waiting for one; throws ChanEmpty at the deadline.
  Value get();
  Value get(std::chrono::nanoseconds timeout);
  Value get_nowait();

  // The same on encoded messages (bindings encode and decode themselves).
  void put_bytes(std::string_view msg);
  // Empty optional at the deadline; Clock::time_point::max() waits without one.
  std::optional<std::string> get_bytes_until(Clock::time_point deadline);

  bool empty() const;
  size_t size() const;
  // Waits until the channel is empty: true when it is, false at the deadline (time_point::max():
  // none) or once `stop` is requested. Woken by the get, in any process, that takes an item.
  bool wait_empty(Clock::time_point deadline, std::stop_token stop = {});
  // Current ring size in bytes (for tests).
  size_t capacity() const;

  // Test hook: locks the channel's mutex and returns without unlocking it (a process that then
  // dies leaves the mutex to be recovered by the others).
  void lock_and_abandon_for_test();

  // Internal layouts (shared block, per-handle state).
  struct Shared;
  struct Impl;

 private:
  ProcessChan() = default;
  std::unique_ptr<Impl> impl_;
  std::string name_;
};

}  // namespace fg
