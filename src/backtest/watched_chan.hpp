// An owner's channel that the back-test watches: a put that raises (a channel of the strategy's
// own whose put fails) is told to the trader before the error goes on to whoever put, so the run
// ends with its report instead of waiting for a row the failed notices will never let come.
//
// Threads: any thread that puts (the quote engine, the dispatcher, a strategy's direct call, the
// replay); `failed` runs there, with no lock of the trader held (notices leave after data_lock).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/channels/owner_chan.hpp"

namespace fg {

class WatchedChan final : public OwnerChan {
 public:
  // `failed` takes the text of what a put raised (a Python error's text holds its traceback).
  WatchedChan(std::shared_ptr<OwnerChan> inner, std::function<void(const std::string&)> failed);

  void put(Value v) override;
  bool put_unless_stopped(Value v, const std::stop_token& stop) override;
  Value get() override { return inner_->get(); }
  std::optional<Value> get_for(std::chrono::nanoseconds timeout) override { return inner_->get_for(timeout); }
  bool empty() const override { return inner_->empty(); }
  bool wait_empty(Clock::time_point deadline, std::stop_token stop = {}) const override {
    return inner_->wait_empty(deadline, std::move(stop));
  }
  bool tells_asks() const override { return inner_->tells_asks(); }
  bool wait_asked(Clock::time_point deadline, std::stop_token stop = {}) const override {
    return inner_->wait_asked(deadline, std::move(stop));
  }
  bool attach_step(std::shared_ptr<ChanStep> step) override { return inner_->attach_step(std::move(step)); }
  void detach_step() override { inner_->detach_step(); }
  std::string kind() const override { return inner_->kind(); }

 private:
  // Runs `put`; what it raises is told to `failed_`, then raised on.
  template <class Put>
  auto told(const Put& put);

  std::shared_ptr<OwnerChan> inner_;
  std::function<void(const std::string&)> failed_;
};

// `chan` watched, unless it is a thread channel (its put raises nothing of the owner's) or null.
std::shared_ptr<OwnerChan> watched(std::shared_ptr<OwnerChan> chan, const std::function<void(const std::string&)>& failed);

}  // namespace fg
