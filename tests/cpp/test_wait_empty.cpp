// Waiting until a channel is empty, on each kind of owner channel: a thread channel and a process
// channel are woken by the take that empties them, any other kind is looked at again; every wait
// ends at its deadline or on a stop request. Real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <deque>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/channels/owner_chan.hpp"
#include "platform/channels/process_chan.hpp"
#include "platform/channels/thread_chan.hpp"

#include "test_support.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fg::Value;

namespace {

// An owner channel that can only be asked whether it is empty (as a Python queue is).
class PolledChan final : public fg::OwnerChan {
 public:
  void put(Value v) override {
    std::lock_guard lk(mu_);
    items_.push_back(std::move(v));
  }
  Value get() override {
    std::lock_guard lk(mu_);
    Value v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  std::optional<Value> get_for(std::chrono::nanoseconds) override { return get(); }
  bool empty() const override {
    std::lock_guard lk(mu_);
    return items_.empty();
  }
  std::string kind() const override { return "Polled"; }

 private:
  mutable std::mutex mu_;
  std::deque<Value> items_;
};

struct Kind {
  const char* name;
  std::function<std::shared_ptr<fg::OwnerChan>()> make;
};

const Kind kKinds[] = {
    {"ThreadChan", [] { return fg::owner_chan(std::make_shared<fg::ThreadChan>()); }},
    {"ProcessChan", [] { return fg::owner_chan(fg::ProcessChan::create()); }},
    {"polled", [] { return std::shared_ptr<fg::OwnerChan>(std::make_shared<PolledChan>()); }},
};

// Far enough that a wait ending before it was ended by something else.
const auto kFar = 60s;

TEST(WaitEmpty, EachKind) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    auto chan = k.make();
    // Empty already: true at once.
    EXPECT_TRUE(chan->wait_empty(Clock::now() + kFar));

    // Two items: the take of the first leaves the wait parked, the take of the second ends it.
    chan->put(Value(1));
    chan->put(Value(2));
    std::atomic<int> takes{0};  // takes begun
    std::thread taker([&] {
      std::this_thread::sleep_for(20ms);
      takes = 1;
      chan->get();
      std::this_thread::sleep_for(20ms);
      takes = 2;
      chan->get();
    });
    const auto start = Clock::now();
    EXPECT_TRUE(chan->wait_empty(start + kFar));
    EXPECT_EQ(takes.load(), 2);
    EXPECT_TRUE(chan->empty());
    EXPECT_LT(Clock::now() - start, kFar);
    taker.join();

    // An item nobody takes: false at the deadline, the item still there.
    chan->put(Value(3));
    EXPECT_FALSE(chan->wait_empty(Clock::now() + 30ms));
    EXPECT_FALSE(chan->empty());

    // A stop request ends a parked wait, and a wait asked after the request ends at once.
    std::stop_source stop;
    std::thread stopper([&] {
      std::this_thread::sleep_for(20ms);
      stop.request_stop();
    });
    const auto parked = Clock::now();
    EXPECT_FALSE(chan->wait_empty(Clock::time_point::max(), stop.get_token()));
    EXPECT_LT(Clock::now() - parked, kFar);
    stopper.join();
    EXPECT_FALSE(chan->wait_empty(Clock::time_point::max(), stop.get_token()));
    EXPECT_FALSE(chan->empty());
  }
}

// Many waiters on one thread channel are all woken by the take that empties it, and clear()
// wakes them as a take does.
TEST(WaitEmpty, EveryWaiterWokenByTheEmptyingTakeOrClear) {
  for (bool by_clear : {false, true}) {
    SCOPED_TRACE(by_clear ? "clear" : "get");
    fg::ThreadChan chan;
    chan.put(Value(1));
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int n = 0; n < 4; ++n)
      waiters.emplace_back([&] {
        if (chan.wait_empty(Clock::now() + kFar)) ++woken;
      });
    std::this_thread::sleep_for(20ms);
    if (by_clear)
      chan.clear();
    else
      chan.get();
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 4);
  }
}

}  // namespace

namespace {

// A wait without a deadline answers true whenever it ends unstopped, even when the channel is
// refilled right after the take that emptied it (as a lock-step producer's peer does).
TEST(WaitEmpty, SeenEmptyStaysTrueWhenRefilledAtOnce) {
  fg::ThreadChan chan;
  std::atomic<bool> done{false};
  std::atomic<int> falses{0};
  std::thread waiter([&] {
    while (!done.load())
      if (!chan.wait_empty(Clock::time_point::max())) ++falses;
  });
  for (int n = 0; n < 20000; ++n) {
    chan.put(Value(n));
    chan.get();
  }
  done = true;
  waiter.join();
  EXPECT_EQ(falses.load(), 0);
}

}  // namespace

namespace {

// ------------------------------------------------------------------ the consumer's asks

// What counts as the consumer's ask on a thread channel: a get of any kind that finds it empty,
// or a look (ask_empty) that does; not a plain empty() or size(), nor a get that takes an item.
// wait_asked answers at once (its deadline now) whether the channel is empty and asked for.
TEST(WaitAsked, WhatCountsAsTheConsumersAsk) {
  struct Case {
    const char* name;
    std::function<void(fg::ThreadChan&)> act;
    bool asked;
  };
  const Case cases[] = {
      {"nothing yet", [](fg::ThreadChan&) {}, false},
      {"a get that finds nothing (no wait)", [](fg::ThreadChan& c) { EXPECT_FALSE(c.try_get_for(0ns)); }, true},
      {"a timed get that finds nothing", [](fg::ThreadChan& c) { EXPECT_FALSE(c.try_get_for(1ms)); }, true},
      {"a look that finds it empty", [](fg::ThreadChan& c) { EXPECT_TRUE(c.ask_empty()); }, true},
      {"empty() alone", [](fg::ThreadChan& c) { EXPECT_TRUE(c.empty()); }, false},
      {"size() alone", [](fg::ThreadChan& c) { EXPECT_EQ(c.size(), 0u); }, false},
      {"a get that takes the item there", [](fg::ThreadChan& c) {
         c.put(Value(1));
         c.get();
       }, false},
      {"an ask, then an item put: not empty", [](fg::ThreadChan& c) {
         c.ask_empty();
         c.put(Value(1));
       }, false},
      {"an ask, then the item taken: the take answers the ask", [](fg::ThreadChan& c) {
         c.ask_empty();
         c.put(Value(1));
         c.get();
       }, false},
      {"an ask, a take, and a get that finds nothing again", [](fg::ThreadChan& c) {
         c.ask_empty();
         c.put(Value(1));
         c.get();
         c.try_get_for(0ns);
       }, true},
      {"a look at a channel holding an item", [](fg::ThreadChan& c) {
         c.put(Value(1));
         EXPECT_FALSE(c.ask_empty());
         c.get();
       }, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fg::ThreadChan chan;
    k.act(chan);
    EXPECT_EQ(chan.wait_asked(Clock::now()), k.asked);
  }
}

// A producer waiting for the ask is woken by it (a consumer's get that parks), and not before
// the consumer took what was put; a stop ends the wait; only a thread channel tells asks, the
// other kinds wait in wait_asked as in wait_empty.
TEST(WaitAsked, TheAskWakesTheProducerAndAStopEndsTheWait) {
  fg::ThreadChan chan;
  chan.put(Value(1));
  std::atomic<int> taken{0};
  std::atomic<bool> go{false};
  const pid_t producer = gettid();
  std::thread consumer([&] {
    chan.get();  // the item there: no ask
    taken = 1;
    // The next get waits until the producer sleeps in its wait, the take seen: a wait woken by
    // the take instead of the ask has returned by then, with taken still 1.
    fgtest::eventually([&] { return go.load(); });
    taken = 2;
    chan.get();  // finds nothing: the ask, then it parks until the next put
    taken = 3;
  });
  std::thread releaser([&] {
    fgtest::eventually([&] { return taken.load() == 1 && fgtest::thread_state(producer) == 'S'; });
    go = true;
  });
  EXPECT_TRUE(chan.wait_asked(Clock::now() + kFar));
  EXPECT_EQ(taken.load(), 2);  // woken by the second get, not by the first take
  go = true;
  releaser.join();
  chan.put(Value(2));
  consumer.join();
  EXPECT_EQ(taken.load(), 3);

  std::stop_source stop;
  std::thread stopper([&] {
    // Once the producer sleeps in its wait: only the stop can end it.
    fgtest::eventually([&] { return fgtest::thread_state(producer) == 'S'; });
    stop.request_stop();
  });
  EXPECT_FALSE(chan.wait_asked(Clock::time_point::max(), stop.get_token()));  // taken, not asked since
  stopper.join();

  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    auto owner = k.make();
    EXPECT_EQ(owner->tells_asks(), std::string(k.name) == "ThreadChan");
    owner->put(Value(1));
    EXPECT_FALSE(owner->wait_asked(Clock::now()));
    owner->get();
    // Empty: a kind that cannot tell asks answers as wait_empty does; a thread channel waits for
    // its consumer's ask.
    EXPECT_EQ(owner->wait_asked(Clock::now()), !owner->tells_asks());
    if (owner->tells_asks()) EXPECT_FALSE(owner->get_for(0ns));
    EXPECT_TRUE(owner->wait_asked(Clock::now()));
  }
}

}  // namespace

namespace {

// ------------------------------------------------------------------ the producer's step

// A producer's step run by the asker: what it does is counted, and where.
class CountedStep final : public fg::ChanStep {
 public:
  // Puts `item` on `chan` at the `put_at`-th call (from 1) and every call after, up to `moves`
  // calls that count as moves; later calls have nothing to give.
  CountedStep(fg::ThreadChan& chan, int put_at, int moves) : chan_(chan), put_at_(put_at), moves_(moves) {}
  bool step() noexcept override {
    const int inside = ++inside_;
    most_inside_ = std::max(most_inside_.load(), inside);
    threads_.push_back(std::this_thread::get_id());
    const int n = ++calls_;
    bool moved = n <= moves_;
    if (moved && n >= put_at_) chan_.put(Value(n));
    --inside_;
    return moved;
  }
  int calls() const { return calls_; }
  int most_inside() const { return most_inside_; }
  std::vector<std::thread::id> threads_;

 private:
  fg::ThreadChan& chan_;
  const int put_at_, moves_;
  std::atomic<int> calls_{0}, inside_{0}, most_inside_{0};
};

// A get of any kind, or a look, that finds the channel empty runs the producer's step on its own
// thread before it counts as an ask, and again while the step moves without putting; a step with
// nothing to give leaves the get to wait (or fail) as it would without one, an ask made. An item
// already there is taken without a step, and poll() never runs it.
TEST(ChanStep, TheAskerRunsTheProducersStep) {
  struct Case {
    const char* name;
    int put_at, moves;
    std::function<std::optional<Value>(fg::ThreadChan&)> ask;
    std::optional<int> got;  // the item the ask gives
    int calls;               // steps run
    bool asked;              // the ask counted (wait_asked)
  };
  auto get = [](fg::ThreadChan& c) { return std::optional<Value>(c.get()); };
  auto timed = [](fg::ThreadChan& c) { return c.try_get_for(1ms); };
  auto nowait = [](fg::ThreadChan& c) { return c.try_get_for(0ns); };
  auto look = [](fg::ThreadChan& c) {
    return c.ask_empty() ? std::nullopt : std::optional<Value>(c.poll());
  };
  auto poll = [](fg::ThreadChan& c) { return c.poll(); };
  const Case cases[] = {
      {"a blocking get: the first step puts", 1, 5, get, 1, 1, false},
      {"a blocking get: two steps without an item, the third puts", 3, 5, get, 3, 3, false},
      {"a timed get", 1, 5, timed, 1, 1, false},
      {"a get that does not wait", 2, 5, nowait, 2, 2, false},
      {"a look that finds it empty", 1, 5, look, 1, 1, false},
      {"a get that does not wait, the step with nothing to give", 1, 0, nowait, std::nullopt, 1, true},
      {"a get that does not wait, two moves without an item, then nothing", 9, 2, nowait, std::nullopt, 3, true},
      {"a look, the step with nothing to give", 1, 0, look, std::nullopt, 1, true},
      {"poll(): no step", 1, 5, poll, std::nullopt, 0, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fg::ThreadChan chan;
    auto step = std::make_shared<CountedStep>(chan, k.put_at, k.moves);
    ASSERT_TRUE(chan.attach_step(step));
    EXPECT_FALSE(chan.attach_step(std::make_shared<CountedStep>(chan, 1, 1)));  // one at a time
    const std::optional<Value> got = k.ask(chan);
    EXPECT_EQ(got.has_value(), k.got.has_value());
    if (got && k.got) EXPECT_EQ(*got, Value(*k.got));
    EXPECT_EQ(step->calls(), k.calls);
    for (const auto& t : step->threads_) EXPECT_EQ(t, std::this_thread::get_id());
    EXPECT_EQ(chan.wait_asked(Clock::now()), k.asked);
    // An item there is taken without a step.
    chan.put(Value(-1));
    const int before = step->calls();
    EXPECT_EQ(chan.get(), Value(-1));
    EXPECT_EQ(step->calls(), before);
    EXPECT_EQ(chan.detach_step(), step);
    EXPECT_FALSE(chan.has_step());
  }
}

// Askers on several threads run the step one at a time, each item is taken once, and detach_step
// waits for a step running on another thread to end.
TEST(ChanStep, OneAskerStepsAtATimeAndDetachWaitsForIt) {
  constexpr int kItems = 4000;
  fg::ThreadChan chan;
  auto step = std::make_shared<CountedStep>(chan, 1, kItems);
  ASSERT_TRUE(chan.attach_step(step));
  std::atomic<int> sum{0}, got{0};
  std::vector<std::thread> askers;
  for (int t = 0; t < 4; ++t)
    askers.emplace_back([&] {
      while (auto v = chan.try_get_for(0ns)) {
        sum += static_cast<int>(v->as_int());
        ++got;
      }
    });
  for (auto& t : askers) t.join();
  EXPECT_EQ(got.load(), kItems);
  EXPECT_EQ(sum.load(), kItems * (kItems + 1) / 2);
  EXPECT_EQ(step->most_inside(), 1);
  chan.detach_step();

  // A step that waits until it is let go: detach_step returns only after it ended.
  struct HeldStep final : fg::ChanStep {
    std::atomic<bool> inside{false}, release{false}, ended{false};
    bool step() noexcept override {
      inside = true;
      while (!release) std::this_thread::yield();
      ended = true;
      return false;
    }
  };
  auto held = std::make_shared<HeldStep>();
  ASSERT_TRUE(chan.attach_step(held));
  std::thread asker([&] { EXPECT_FALSE(chan.try_get_for(0ns)); });
  ASSERT_TRUE(fgtest::eventually([&] { return held->inside.load(); }));
  const pid_t detacher = gettid();
  std::thread releaser([&] {
    // Once the detaching thread sleeps on the running step.
    fgtest::eventually([&] { return fgtest::thread_state(detacher) == 'S'; });
    held->release = true;
  });
  EXPECT_EQ(chan.detach_step(), held);
  EXPECT_TRUE(held->ended.load());
  releaser.join();
  asker.join();
}

}  // namespace
