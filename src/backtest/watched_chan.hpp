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

// The end notice (a map holding "backtestfinished") is the one item whose loss would leave the
// strategy's get waiting for good: when the channel's put raises on it, it goes in with the put
// of the standard channel class the channel derives from (OwnerChan::put_standard), and the put
// returns; only where there is none, or that put fails too, the error goes on. `end_notice` is
// told which of the two happened (delivered or not, the channel's kind), after `failed`.
class WatchedChan final : public OwnerChan {
 public:
  // `failed` takes the text of what a put raised (a Python error's text holds its traceback).
  WatchedChan(std::shared_ptr<OwnerChan> inner, std::function<void(const std::string&)> failed,
              std::function<void(bool delivered, const std::string& kind)> end_notice = {});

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
  // Runs `put` of `v`; what it raises is told to `failed_`, then raised on (an end notice first
  // tried with the standard put, see above).
  template <class Put>
  bool told(const Value& v, const Put& put, const std::stop_token& stop);

  std::shared_ptr<OwnerChan> inner_;
  std::function<void(const std::string&)> failed_;
  std::function<void(bool, const std::string&)> end_notice_;
};

// `chan` watched, unless it is a thread channel (its put raises nothing of the owner's) or null.
std::shared_ptr<OwnerChan> watched(std::shared_ptr<OwnerChan> chan, const std::function<void(const std::string&)>& failed,
                                   const std::function<void(bool delivered, const std::string& kind)>& end_notice = {});

}  // namespace fg
