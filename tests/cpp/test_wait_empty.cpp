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

#include "platform/channels/owner_chan.hpp"
#include "platform/channels/process_chan.hpp"
#include "platform/channels/thread_chan.hpp"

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
  std::thread consumer([&] {
    chan.get();  // the item there: no ask
    taken = 1;
    std::this_thread::sleep_for(20ms);
    taken = 2;
    chan.get();  // finds nothing: the ask, then it parks until the next put
    taken = 3;
  });
  EXPECT_TRUE(chan.wait_asked(Clock::now() + kFar));
  EXPECT_EQ(taken.load(), 2);  // woken by the second get, not by the first take
  chan.put(Value(2));
  consumer.join();
  EXPECT_EQ(taken.load(), 3);

  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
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
