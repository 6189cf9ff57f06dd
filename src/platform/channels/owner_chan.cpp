// The owner-channel adapters over a ThreadChan and a ProcessChan, and owner_chan() that makes them.
#include "platform/channels/owner_chan.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/channels/codec.hpp"

namespace fg {

bool OwnerChan::wait_empty(Clock::time_point deadline, std::stop_token stop) const {
  // A channel that cannot wake its waiters (a Python object with empty()) is looked at again
  // after a pause that grows to at most 1 ms.
  std::chrono::microseconds pause(20);
  for (;;) {
    if (empty()) return true;
    if (stop.stop_requested()) return false;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const auto until = std::min<Clock::time_point>(deadline, now + pause);
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    cv.wait_until(lk, stop, until, [] { return false; });  // ends early on a stop request
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(1));
  }
}

ThreadOwnerChan::ThreadOwnerChan(std::shared_ptr<ThreadChan> chan) : chan_(std::move(chan)) {
  if (!chan_) throw std::invalid_argument("ThreadOwnerChan needs a channel");
}
void ThreadOwnerChan::put(Value v) { chan_->put(std::move(v)); }
bool ThreadOwnerChan::put_unless_stopped(Value v, const std::stop_token& stop) {
  // Room at once (the usual case): no clock is read. A full channel is waited on in slices, the
  // stop looked at between them, as a stop cannot wake a put waiting for room.
  if (chan_->try_put_until(v, ThreadChan::Clock::time_point::min())) return true;
  constexpr auto kStopLook = std::chrono::milliseconds(10);
  while (!stop.stop_requested())
    if (chan_->try_put_for(v, kStopLook)) return true;
  return false;
}
Value ThreadOwnerChan::get() { return chan_->get(); }
std::optional<Value> ThreadOwnerChan::get_for(std::chrono::nanoseconds timeout) {
  return chan_->try_get_for(timeout);
}
bool ThreadOwnerChan::empty() const { return chan_->empty(); }
bool ThreadOwnerChan::wait_empty(Clock::time_point deadline, std::stop_token stop) const {
  return chan_->wait_empty(deadline, std::move(stop));
}
bool ThreadOwnerChan::wait_asked(Clock::time_point deadline, std::stop_token stop) const {
  return chan_->wait_asked(deadline, std::move(stop));
}

ProcessOwnerChan::ProcessOwnerChan(std::shared_ptr<ProcessChan> chan) : chan_(std::move(chan)) {
  if (!chan_) throw std::invalid_argument("ProcessOwnerChan needs a channel");
}
void ProcessOwnerChan::put(Value v) { chan_->put(v); }
Value ProcessOwnerChan::get() { return chan_->get(); }
std::optional<Value> ProcessOwnerChan::get_for(std::chrono::nanoseconds timeout) {
  auto deadline = timeout >= std::chrono::hours(24 * 365)
                      ? ProcessChan::Clock::time_point::max()
                      : ProcessChan::Clock::now() +
                            std::chrono::duration_cast<ProcessChan::Clock::duration>(timeout);
  auto bytes = chan_->get_bytes_until(deadline);
  if (!bytes) return std::nullopt;
  return decode(*bytes);
}
bool ProcessOwnerChan::empty() const { return chan_->empty(); }
bool ProcessOwnerChan::wait_empty(Clock::time_point deadline, std::stop_token stop) const {
  return chan_->wait_empty(deadline, std::move(stop));
}

std::shared_ptr<OwnerChan> owner_chan(std::shared_ptr<ThreadChan> chan) {
  if (!chan) return nullptr;
  return std::make_shared<ThreadOwnerChan>(std::move(chan));
}
std::shared_ptr<OwnerChan> owner_chan(std::shared_ptr<ProcessChan> chan) {
  if (!chan) return nullptr;
  return std::make_shared<ProcessOwnerChan>(std::move(chan));
}

}  // namespace fg
