// The yardstick of the channel benchmarks: the plain blocking queue (one mutex, a deque and a
// condition variable, a notify after every put), and the same as an owner channel for the
// gateways' benchmarks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/value.hpp"
#include "platform/channels/owner_chan.hpp"

namespace fgbench {

class PlainQueue {
 public:
  explicit PlainQueue(size_t maxsize = 0) : maxsize_(maxsize) {}
  void put(fg::Value v) {
    std::unique_lock lk(mu_);
    if (maxsize_) not_full_.wait(lk, [&] { return q_.size() < maxsize_; });
    q_.push_back(std::move(v));
    lk.unlock();
    not_empty_.notify_one();
  }
  fg::Value get() {
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return !q_.empty(); });
    return take(lk);
  }
  std::optional<fg::Value> get_for(std::chrono::nanoseconds timeout) {
    std::unique_lock lk(mu_);
    if (!not_empty_.wait_for(lk, timeout, [&] { return !q_.empty(); })) return std::nullopt;
    return take(lk);
  }
  bool empty() const {
    std::lock_guard lk(mu_);
    return q_.empty();
  }

 private:
  fg::Value take(std::unique_lock<std::mutex>& lk) {
    fg::Value v = std::move(q_.front());
    q_.pop_front();
    lk.unlock();
    if (maxsize_) not_full_.notify_one();
    return v;
  }
  const size_t maxsize_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<fg::Value> q_;
};

class PlainOwnerChan final : public fg::OwnerChan {
 public:
  void put(fg::Value v) override { q_.put(std::move(v)); }
  fg::Value get() override { return q_.get(); }
  std::optional<fg::Value> get_for(std::chrono::nanoseconds timeout) override { return q_.get_for(timeout); }
  bool empty() const override { return q_.empty(); }
  std::string kind() const override { return "PlainQueue"; }

 private:
  PlainQueue q_;
};

}  // namespace fgbench
