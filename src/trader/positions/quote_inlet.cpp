// The quote engine run on the thread that puts the quotes: a taker attached to the trader's quote
// channel hands each quote straight to the engine, so a quote crosses no thread between the
// market-data gateway's callback and the engine.
//
// What the channel road does is kept: quotes that come before the first login wait, all of them
// in their order, and are taken in once logged in; quotes that come while the trader is logged
// out again are held, the latest of each instrument in the order the instruments came, and taken
// in after the login; the stop token ends the road. Order: one mutex of the inlet is held while a
// quote is taken in, by the putting thread or by the worker taking in held quotes, and a quote
// goes straight in only when none is held, so quotes are taken in in the order they were put.
// Under the policy's quotes_wait_for_engine a quote put before the first login is not held: its
// put waits until the worker has seen the login (or the road ends), so a putter that paces
// itself by the channel's emptiness never runs ahead of the engine.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "frame/gateway_common.hpp"
#include "frame/quote_layout.hpp"
#include "platform/channels/thread_chan.hpp"
#include "trader/positions/positions.hpp"

namespace fg {

namespace {

class QuoteInlet final : public ChanTaker {
 public:
  QuoteInlet(Positions& positions, std::function<bool()> is_login, bool wait_for_start)
      : positions_(positions), is_login_(std::move(is_login)), wait_for_start_(wait_for_start) {}

  // On the putting thread. A quote goes straight to the engine once the worker has seen the
  // login, while the trader is logged in and nothing is held; otherwise it is held.
  bool take(Value& v) override {
    std::unique_lock lk(mu_);
    // A stop token is never held up: the trader's close may be the one putting it.
    if (wait_for_start_ && !started_ && !is_exception_token(v))
      changed_.wait(lk, [&] { return started_ || closed_; });
    if (closed_) return false;  // the road has ended: the item stays in the channel, as before
    if (is_exception_token(v) && started_) {
      stop_ = true;
      changed_.notify_all();
      return true;
    }
    if (started_ && held_.empty() && is_login_()) {
      run_locked(std::move(v));
      return true;
    }
    hold_locked(std::move(v));
    changed_.notify_all();
    return true;
  }

  // Items queued before the attach: taken as if put now.
  void queued_before(ThreadChan& chan) {
    while (std::optional<Value> v = chan.try_get_for(std::chrono::nanoseconds(0))) hold_locked(std::move(*v));
  }

  std::mutex mu_;
  std::condition_variable changed_;
  bool started_ = false;  // the worker has seen the first login
  bool stop_ = false;
  bool closed_ = false;
  std::exception_ptr failure_;  // what a quote taken in on the putting thread raised
  std::vector<Value> held_;
  std::unordered_map<std::string, size_t> held_at_;  // once started: id -> place in held_

  // Takes in the held quotes (logged in), in order. Under mu_.
  void run_held_locked() {
    std::vector<Value> now = std::move(held_);
    held_.clear();
    held_at_.clear();
    for (Value& q : now) {
      if (stop_) return;
      // A stop token that came before the first login ends the road after the quotes before it.
      if (is_exception_token(q)) {
        stop_ = true;
        return;
      }
      run_locked(std::move(q));
    }
  }

 private:
  void run_locked(Value v) {
    try {
      positions_.take_quote(std::move(v));
    } catch (...) {
      // Handed to the worker, which fails with it as the quote worker of the channel road does;
      // from here on quotes stay in the channel.
      failure_ = std::current_exception();
      stop_ = closed_ = true;
      changed_.notify_all();
    }
  }

  // Before the first login every item waits in order, a stop token too (the channel road takes
  // them all once logged in); once started, only the latest quote of each instrument, and what is
  // no quote is dropped (the engine would drop it too).
  void hold_locked(Value v) {
    if (!started_) {
      held_.push_back(std::move(v));
      return;
    }
    const Value* id = v.is_map() ? quote_member(v.as_map(), quote_positions().InstrumentID) : nullptr;
    if (!id || !id->is_str()) return;
    auto [at, fresh] = held_at_.emplace(id->as_str(), held_.size());
    if (fresh)
      held_.push_back(std::move(v));
    else
      held_[at->second] = std::move(v);
  }

  Positions& positions_;
  std::function<bool()> is_login_;
  const bool wait_for_start_;
};

}  // namespace

bool Positions::run_quotes_on_putter(ThreadChan& chan) {
  auto inlet = std::make_shared<QuoteInlet>(*this, ctx_.is_login, policy_of(ctx_).quotes_wait_for_engine);
  {
    std::lock_guard lk(inlet->mu_);
    if (!chan.attach_taker(inlet)) return false;
    // A put after the attach waits for this lock, so it comes after these.
    inlet->queued_before(chan);
  }
  // Detached however the road ends; a put inside the inlet is waited for, and later puts queue.
  struct Detach {
    ThreadChan& chan;
    QuoteInlet& inlet;
    ~Detach() {
      std::lock_guard lk(inlet.mu_);
      inlet.closed_ = true;
      chan.detach_taker();
      inlet.changed_.notify_all();  // a put waiting for the start leaves its quote to the channel
    }
  } detach{chan, *inlet};

  if (!ctx_.wait_login()) return true;
  last_funds_ = now_of(ctx_);
  constexpr auto kLoginPoll = std::chrono::milliseconds(10);
  std::unique_lock lk(inlet->mu_);
  inlet->started_ = true;
  inlet->changed_.notify_all();  // puts waiting for the start go on
  for (;;) {
    if (inlet->stop_) break;
    if (!inlet->held_.empty() && ctx_.is_login()) {
      inlet->run_held_locked();
      continue;
    }
    // Held quotes wait for the login flag, which wakes nobody: looked at again soon. With
    // nothing held the worker sleeps until a put holds one or the stop token comes.
    if (inlet->held_.empty())
      inlet->changed_.wait(lk, [&] { return inlet->stop_ || !inlet->held_.empty(); });
    else
      inlet->changed_.wait_for(lk, kLoginPoll);
  }
  if (inlet->failure_) std::rethrow_exception(inlet->failure_);
  return true;
}

}  // namespace fg
