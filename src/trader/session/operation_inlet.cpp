// The operation dispatcher's inlet: an operation run on the thread that put it.
#include "trader/session/operation_inlet.hpp"

#include <chrono>
#include <memory>
#include <utility>

namespace fg {

namespace {

thread_local bool on_putter = false;

// Marks the calling thread as running an operation for the inlet while it lives.
struct PutterScope {
  PutterScope() noexcept { on_putter = true; }
  ~PutterScope() { on_putter = false; }
  PutterScope(const PutterScope&) = delete;
  PutterScope& operator=(const PutterScope&) = delete;
};

// Put after an item handed back, so that a dispatcher parked on the empty channel wakes for it.
// The dispatcher drops it; the channel holds it only until then.
const Value& wake_marker() {
  static const Value marker(Opaque{std::make_shared<int>(0), "OperationInletWake", {}});
  return marker;
}

bool is_wake_marker(const Value& v) {
  return v.is_object() && v.as_object().ptr == wake_marker().as_object().ptr;
}

}  // namespace

bool running_on_putter() noexcept { return on_putter; }

OperationInlet::OperationInlet(ThreadChan& chan, Hooks hooks) : chan_(chan), hooks_(std::move(hooks)) {}

bool OperationInlet::take(Value& v) {
  // Never nested: an operation that puts on this very channel queues what it puts.
  if (on_putter) return false;
  {
    std::lock_guard lk(mu_);
    // The gateway is asked only while the inlet is open: once closed, its gateway may be gone.
    if (closed_ || runner_ != Runner::None || handed_ || !chan_.empty() || !hooks_.runs_on_putter(v)) return false;
    runner_ = Runner::Putter;
  }
  bool handed = false;
  {
    PutterScope scope;
    try {
      hooks_.operate(v);
    } catch (const HandToDispatcher&) {
      handed = true;  // nothing was numbered or sent: the item is as it came
    }
  }
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    runner_ = Runner::None;
    if (handed) {
      handed_ = std::move(v);
      wake = !closed_;
    }
  }
  idle_.notify_all();
  if (wake) {
    Value marker = wake_marker();
    chan_.put(std::move(marker));  // queued: this thread is on no putter's run now
  }
  return true;
}

Value OperationInlet::next() {
  for (;;) {
    {
      std::unique_lock lk(mu_);
      idle_.wait(lk, [&] { return runner_ == Runner::None; });
      if (handed_) {
        Value v = std::move(*handed_);
        handed_.reset();
        runner_ = Runner::Dispatcher;
        return v;
      }
      // Taken under the inlet's lock: no putter runs an item between this take and the run.
      if (std::optional<Value> got = chan_.try_get_for(std::chrono::nanoseconds(0))) {
        if (is_wake_marker(*got)) continue;
        runner_ = Runner::Dispatcher;
        return std::move(*got);
      }
    }
    chan_.wait_not_empty();
  }
}

void OperationInlet::done() {
  {
    std::lock_guard lk(mu_);
    runner_ = Runner::None;
  }
  idle_.notify_all();
}

std::optional<Value> OperationInlet::close() {
  std::unique_lock lk(mu_);
  if (!closed_) {
    closed_ = true;
    chan_.detach_taker();
  }
  if (runner_ == Runner::Dispatcher) runner_ = Runner::None;
  idle_.wait(lk, [&] { return runner_ == Runner::None; });
  std::optional<Value> left = std::move(handed_);
  handed_.reset();
  return left;
}

}  // namespace fg
