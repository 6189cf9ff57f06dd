// A channel handed in by a gateway's owner, whatever it is underneath.
//
// Owners give a gateway channels of several kinds: a ThreadChan, a ProcessChan, or (from Python)
// any object with `put`. The gateway core sees all of them through this one interface. Every
// operation may be called from any thread; `put` may block when the channel underneath is
// bounded and full.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "core/value.hpp"
#include "platform/channels/process_chan.hpp"
#include "platform/channels/thread_chan.hpp"

namespace fg {

class OwnerChan {
 public:
  virtual ~OwnerChan() = default;

  // Appends v.
  virtual void put(Value v) = 0;
  // As put, but a wait for room ends once `stop` is requested: false then, and v is not put. A
  // kind that cannot end its wait puts as put does.
  virtual bool put_unless_stopped(Value v, const std::stop_token& stop) {
    (void)stop;
    put(std::move(v));
    return true;
  }
  // Puts v with the put of the standard channel class the channel derives from (a Python
  // queue.Queue's), past the put of its own that overrides it: for the one item a
  // run must deliver after that put raised on it, so that a get waiting on the channel ends.
  // False, v not put, for a kind without such a put (or whose put is that put, which raised
  // already), or once `stop` is requested during a wait for room; raises what that put raises.
  virtual bool put_standard(Value v, const std::stop_token& stop) {
    (void)v;
    (void)stop;
    return false;
  }
  // Takes the oldest item, waiting for one.
  virtual Value get() = 0;
  // Takes the oldest item, or nothing when none came within `timeout` (zero: no wait).
  virtual std::optional<Value> get_for(std::chrono::nanoseconds timeout) = 0;
  virtual bool empty() const = 0;
  // Waits until the channel is empty: true when it is, false at the deadline or once `stop` is
  // requested. A thread or process channel is woken by the take that empties it; any other kind
  // is looked at again after a pause that doubles from 20 us up to 1 ms.
  using Clock = std::chrono::steady_clock;
  virtual bool wait_empty(Clock::time_point deadline, std::stop_token stop = {}) const;
  // Whether the channel tells when its consumer asks for an item it does not hold (a thread
  // channel: thread_chan.hpp, the consumer's asks). Then wait_asked waits until the channel is
  // empty and its consumer came back for the next item since its last take; a kind that cannot
  // tell waits there as wait_empty does.
  virtual bool tells_asks() const { return false; }
  virtual bool wait_asked(Clock::time_point deadline, std::stop_token stop = {}) const {
    return wait_empty(deadline, std::move(stop));
  }
  // Hands the channel its producer's next move, run on the thread that asks for an item it does
  // not hold (ThreadChan::attach_step): false for a kind that cannot run it there, or when a step
  // is attached already. detach_step waits for a step running on another thread to end.
  virtual bool attach_step(std::shared_ptr<ChanStep> step) {
    (void)step;
    return false;
  }
  virtual void detach_step() {}
  // A short description for messages ("ThreadChan", "ProcessChan", a Python type name).
  virtual std::string kind() const = 0;
};

// Not final: a wrapper that watches the puts (a benchmark's time stamps) is still a thread channel
// to whoever looks for one.
class ThreadOwnerChan : public OwnerChan {
 public:
  explicit ThreadOwnerChan(std::shared_ptr<ThreadChan> chan);
  void put(Value v) override;
  bool put_unless_stopped(Value v, const std::stop_token& stop) override;
  Value get() override;
  std::optional<Value> get_for(std::chrono::nanoseconds timeout) override;
  bool empty() const override;
  bool wait_empty(Clock::time_point deadline, std::stop_token stop = {}) const override;
  bool tells_asks() const override { return true; }
  bool wait_asked(Clock::time_point deadline, std::stop_token stop = {}) const override;
  bool attach_step(std::shared_ptr<ChanStep> step) override { return chan_->attach_step(std::move(step)); }
  void detach_step() override { chan_->detach_step(); }
  std::string kind() const override { return "ThreadChan"; }
  const std::shared_ptr<ThreadChan>& chan() const noexcept { return chan_; }

 private:
  std::shared_ptr<ThreadChan> chan_;
};

class ProcessOwnerChan final : public OwnerChan {
 public:
  explicit ProcessOwnerChan(std::shared_ptr<ProcessChan> chan);
  void put(Value v) override;
  Value get() override;
  std::optional<Value> get_for(std::chrono::nanoseconds timeout) override;
  bool empty() const override;
  bool wait_empty(Clock::time_point deadline, std::stop_token stop = {}) const override;
  std::string kind() const override { return "ProcessChan"; }
  const std::shared_ptr<ProcessChan>& chan() const noexcept { return chan_; }

 private:
  std::shared_ptr<ProcessChan> chan_;
};

// Adapters; a null channel gives a null adapter.
std::shared_ptr<OwnerChan> owner_chan(std::shared_ptr<ThreadChan> chan);
std::shared_ptr<OwnerChan> owner_chan(std::shared_ptr<ProcessChan> chan);

}  // namespace fg
