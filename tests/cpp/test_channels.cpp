#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/channels/codec.hpp"
#include "platform/channels/process_chan.hpp"
#include "platform/channels/thread_chan.hpp"
#include "platform/channels/work_thread.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using fg::ChanEmpty;
using fg::ChanFull;
using fg::List;
using fg::ProcessChan;
using fg::RateTable;
using fg::Record;
using fg::ThreadChan;
using fg::Value;
using Clock = std::chrono::steady_clock;

namespace {

std::shared_ptr<RateTable> make_table(std::vector<std::pair<std::string, int64_t>> entries) {
  auto t = std::make_shared<RateTable>();
  for (const auto& [k, v] : entries) t->set(k, v);
  return t;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// CPU time the process's threads have used so far.
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// ------------------------------------------------------------------ ThreadChan: FIFO

class ChanFifo : public ::testing::TestWithParam<size_t> {};

// Several producers and consumers: every item arrives once, and each consumer sees the items of
// one producer in the order they were put.
TEST_P(ChanFifo, ManyProducersAndConsumersKeepOrderAndLoseNothing) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 20000;
  ThreadChan ch(GetParam());
  std::atomic<long long> sum{0};
  std::atomic<long long> count{0};
  std::atomic<bool> order_ok{true};
  std::vector<std::thread> threads;
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      std::vector<long long> last(kProducers, -1);
      for (;;) {
        Value v = ch.get();
        if (v.is_none()) return;
        const List& l = v.as_list();
        int p = static_cast<int>(l[0].as_int());
        long long seq = l[1].as_int();
        if (seq <= last[p]) order_ok = false;
        last[p] = seq;
        sum += p * 1000000LL + seq;
        ++count;
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) ch.put(Value::tuple({Value(p), Value(i)}));
    });
  }
  for (auto& t : producers) t.join();
  for (int c = 0; c < kConsumers; ++c) ch.put(Value());
  for (auto& t : threads) t.join();
  long long expect = 0;
  for (int p = 0; p < kProducers; ++p)
    for (int i = 0; i < kPerProducer; ++i) expect += p * 1000000LL + i;
  EXPECT_EQ(count.load(), kProducers * kPerProducer);
  EXPECT_EQ(sum.load(), expect);
  EXPECT_TRUE(order_ok.load());
  EXPECT_TRUE(ch.empty());
}

INSTANTIATE_TEST_SUITE_P(Bounds, ChanFifo, ::testing::Values(0, 1, 16));

TEST(ThreadChan, GetTimesOutAndNowaitFailsOnEmpty) {
  ThreadChan ch;
  auto t0 = Clock::now();
  EXPECT_THROW(ch.get(60ms), ChanEmpty);
  EXPECT_GE(seconds_since(t0), 0.055);
  EXPECT_THROW(ch.get_nowait(), ChanEmpty);
  EXPECT_FALSE(ch.try_get_for(0ms).has_value());
  ch.put(Value("x"));
  EXPECT_EQ(ch.size(), 1u);
  EXPECT_EQ(ch.get_nowait(), Value("x"));
}

TEST(ThreadChan, GetWakesWhenAnItemArrives) {
  ThreadChan ch;
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    ch.put(Value(7));
  });
  auto t0 = Clock::now();
  EXPECT_EQ(ch.get(30s), Value(7));
  EXPECT_LT(seconds_since(t0), 10.0);
  t.join();
}

// CPU time of the calling thread.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Time the calling thread has been runnable: on a CPU, or in the run queue waiting for one.
double thread_runnable_seconds() {
  unsigned long long on_cpu = 0, queued = 0;
  if (FILE* f = std::fopen("/proc/thread-self/schedstat", "r")) {
    if (std::fscanf(f, "%llu %llu", &on_cpu, &queued) != 2) on_cpu = queued = 0;
    std::fclose(f);
  }
  return static_cast<double>(on_cpu + queued) * 1e-9;
}

// Sets the process-wide spin for one test and puts the old one back.
struct SpinFor {
  explicit SpinFor(std::chrono::nanoseconds d) : saved(ThreadChan::spin()) { ThreadChan::set_spin(d); }
  ~SpinFor() { ThreadChan::set_spin(saved); }
  std::chrono::nanoseconds saved;
};

// A spinning wait stays runnable (its yields too), a parked one sleeps.
using fgtest::thread_state;

// Runs `wait` on this thread while another looks at its state every `every`: true when it was
// seen running (spinning) at most of the looks taken between `from` and `to` after the start,
// and at three at least. A spinner is runnable at every look; a parked wait would have to be
// kept off its CPU for most of the window, before it parks, to look like one.
template <class Wait>
bool seen_running(Wait&& wait, std::chrono::milliseconds every, std::chrono::milliseconds from,
                  std::chrono::milliseconds to) {
  const pid_t tid = gettid();
  const auto t0 = Clock::now();
  std::atomic<int> looks{0}, running{0};
  std::atomic<bool> done{false};
  std::thread look([&] {
    while (!done) {
      std::this_thread::sleep_for(every);
      const char state = thread_state(tid);
      const auto at = Clock::now() - t0;
      if (done || at > to) return;
      if (at < from) continue;
      ++looks;
      running += state == 'R';
    }
  });
  wait();
  done = true;
  look.join();
  return running >= 3 && 2 * running > looks;
}

// A wait spins for at most the set length, then parks: a wait of 300 ms costs about the spin in
// CPU, and nothing with the spin off. A spin that ignored its bound, or its setting, shows here.
TEST(ThreadChan, AWaitSpinsAtMostTheSetLengthThenParks) {
  const struct {
    const char* what;
    std::chrono::nanoseconds spin;
    bool put;  // a put on a full channel, else a get on an empty one
    double min_cpu, max_cpu;
  } cases[] = {
      // The spin is bounded by the clock, so a thread the kernel preempts spins for less CPU:
      // the lower bound only shows that the spin took place.
      {"get, spin off", 0ns, false, 0.0, 0.02},
      {"get, 30 ms spin", 30ms, false, 0.005, 0.15},
      {"put, spin off", 0ns, true, 0.0, 0.02},
      {"put, 30 ms spin", 30ms, true, 0.005, 0.15},
  };
  for (const auto& c : cases) {
    SpinFor spin(c.spin);
    ThreadChan ch(1);
    if (c.put) ch.put(Value(1));
    const double cpu0 = thread_cpu_seconds();
    const auto t0 = Clock::now();
    double spun = 0;
    const bool running = seen_running(
        [&] {
          const double runnable0 = thread_runnable_seconds();
          const auto begun = Clock::now();
          if (c.put)
            EXPECT_THROW(ch.put(Value(2), 300ms), ChanFull) << c.what;
          else
            EXPECT_THROW(ch.get(300ms), ChanEmpty) << c.what;
          // Runnable inside the wait, less the wake-up past its 300 ms (at most what it ran over).
          spun = thread_runnable_seconds() - runnable0 - (seconds_since(begun) - 0.3);
        },
        1ms, 3ms, 25ms);  // within the 30 ms spin
    EXPECT_GE(seconds_since(t0), 0.29) << c.what;
    const double cpu = thread_cpu_seconds() - cpu0;
    // On a loaded machine a spin that yields gets little CPU, but it stays runnable for its
    // whole length, and is seen running: either shows that it took place.
    EXPECT_TRUE(cpu >= c.min_cpu || running || spun >= c.min_cpu) << c.what << " " << cpu << " " << spun;
    EXPECT_LE(cpu, c.max_cpu) << c.what;
  }
}

// Several gets waiting on one empty channel: one spins, the others park at once, so idle
// consumers cost one spin between them (eight spinning would cost eight).
TEST(ThreadChan, OnlyOneWaitingGetSpins) {
  SpinFor spin(200ms);
  ThreadChan ch;
  constexpr int kWaiters = 8;
  std::atomic<int> ready{0};
  std::vector<double> cpu(kWaiters, -1);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kWaiters) std::this_thread::yield();
      const double cpu0 = thread_cpu_seconds();
      EXPECT_THROW(ch.get(400ms), ChanEmpty);
      cpu[i] = thread_cpu_seconds() - cpu0;
    });
  }
  for (auto& t : waiters) t.join();
  double total = 0;
  for (double c : cpu) total += c;
  // One spin is 0.2 s at most; eight would be up to 1.6 s (less when the kernel preempts them).
  EXPECT_LE(total, 0.3);
}

// Items left in a channel are released with it, and clear releases them at once, however many
// blocks of the channel they fill and wherever the head stands in its block.
TEST(ThreadChan, HeldItemsAreReleasedByClearAndByDestruction) {
  auto held = std::make_shared<int>(0);
  const Value item(fg::Opaque{held, "probe"});
  for (const int taken : {0, 1, 125, 126, 127, 300}) {
    for (const bool by_clear : {false, true}) {
      {
        ThreadChan ch;
        for (int i = 0; i < 1000; ++i) ch.put(Value(item));
        for (int i = 0; i < taken; ++i) ch.get_nowait();
        EXPECT_EQ(ch.size(), static_cast<size_t>(1000 - taken));
        if (by_clear) {
          ch.clear();
          EXPECT_EQ(held.use_count(), 2) << taken;  // `held` and `item`
          EXPECT_TRUE(ch.empty());
          ch.put(Value(item));  // the channel goes on working after a clear
          EXPECT_EQ(held.use_count(), 3) << taken;
        }
      }
      EXPECT_EQ(held.use_count(), 2) << taken << " " << by_clear;
    }
  }
}

// A channel holding kPackFrom items keeps the maps put onto it meanwhile packed, and gives them
// back equal, in order, in new bodies; what it held before, what is no map and a map holding an
// object cross as they came (the same bodies). Once the consumer catches up, items move again.
TEST(ThreadChan, ItemsPutWhileManyAreHeldComeBackEqualInOrder) {
  constexpr size_t kFrom = ThreadChan::kPackFrom;
  const Value object(fg::Opaque{std::make_shared<int>(1), "probe"});
  auto notice = [](size_t n) {
    Value pos(Record{{"pos_long", Value(static_cast<long long>(n))}, {"open_price_long", Value(3500.5)}});
    pos.set_record_class(3);
    return Value(Record{{"pos", Value(Record{{"rb2705", pos}})}, {"return", true}});
  };
  std::vector<Value> put;
  for (size_t n = 0; n < kFrom + 40; ++n) {
    if (n == kFrom + 10) put.push_back(Value(List{Value(1)}));
    else if (n == kFrom + 11) put.push_back(Value(Record{{"obj", object}}));
    else put.push_back(notice(n));
  }
  ThreadChan ch;
  for (const Value& v : put) ch.put(Value(v));
  EXPECT_EQ(ch.size(), put.size());
  for (size_t n = 0; n < put.size(); ++n) {
    const Value got = ch.get_nowait();
    EXPECT_EQ(got, put[n]) << n;
    EXPECT_EQ(got.kind(), put[n].kind()) << n;
    const bool packed = n >= kFrom && got.is_map() && n != kFrom + 11;
    EXPECT_EQ(got.shares_body_with(put[n]), !packed) << n;
    if (n != kFrom + 10 && n != kFrom + 11) {
      const Value& pos = got.as_map().at(Value("pos")).as_map().at(Value("rb2705"));
      EXPECT_EQ(pos.record_class(), 3) << n;
      EXPECT_TRUE(pos.as_map().at(Value("open_price_long")).is_float()) << n;
    }
  }
  EXPECT_TRUE(ch.empty());
  const Value again = notice(1);
  ch.put(Value(again));
  EXPECT_TRUE(ch.get_nowait().shares_body_with(again));
}

// wait_not_empty returns once an item is there and leaves it for the taker; a waiter with
// nothing to wait for parks after its spin (an idle send thread costs no CPU), spin on or off.
TEST(ThreadChan, WaitNotEmptyWakesOnAPutAndTakesNothing) {
  for (const auto spin_length : {0ns, std::chrono::nanoseconds(30ms)}) {
    SpinFor spin(spin_length);
    ThreadChan ch;
    std::atomic<bool> woke{false};
    double cpu = -1;
    std::thread waiter([&] {
      const double cpu0 = thread_cpu_seconds();
      ch.wait_not_empty();
      cpu = thread_cpu_seconds() - cpu0;
      woke = true;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(woke.load()) << spin_length.count();
    ch.put(Value(5));
    waiter.join();
    EXPECT_LE(cpu, 0.15) << spin_length.count();
    EXPECT_EQ(ch.size(), 1u);
    ch.wait_not_empty();  // an item is there: at once
    EXPECT_EQ(ch.get_nowait(), Value(5));
  }
}

// A get spins the whole length while its channel is busy and briefly once it is idle: after two
// waits in a row that found nothing for the whole length the next one costs next to no CPU, after
// one the channel is still busy (its producer may have been held up a moment), and after a wait
// an item ended early the whole length is spun again and the count starts over. A spin that stayed
// long on an idle channel, stayed short on a busy one, or counted long waits that were not in a
// row, shows here.
TEST(ThreadChan, AnIdleChannelsGetSpinsBrieflyABusyOnesTheWholeLength) {
  // Told by the spin each get chose (last_get_spin()), which the channel decides from the waits
  // before it, not by watching the waiting thread: a busy scheduler may keep a spinner off its
  // CPU at any moment. A get that finds nothing waits past the spin length, so each counts as a
  // long wait whatever the scheduler does.
  SpinFor spin(1s);
  ThreadChan ch;
  auto spun = [&] {  // a get that finds nothing: true when it chose the whole length
    EXPECT_THROW(ch.get(1100ms), ChanEmpty);
    const auto chosen = ch.last_get_spin();
    EXPECT_TRUE(chosen == 1s || chosen == 20us) << chosen.count();
    return chosen == 1s;
  };
  auto item_within_the_length = [&](std::chrono::nanoseconds chose) {
    // The item comes once the get has asked for it (a take first clears the asks of the gets
    // before), far within the 1 s spin.
    ch.put(Value(0));
    EXPECT_EQ(ch.get(10s), Value(0));
    std::thread feeder([&] {
      EXPECT_TRUE(ch.wait_asked(Clock::now() + 10s));
      ch.put(Value(1));
    });
    EXPECT_EQ(ch.get(10s), Value(1));
    feeder.join();
    EXPECT_EQ(ch.last_get_spin(), chose);
  };
  EXPECT_TRUE(spun());   // a fresh channel counts as busy
  EXPECT_TRUE(spun());   // one long wait: still busy
  EXPECT_FALSE(spun());  // two in a row: idle now, a short spin, then parked
  EXPECT_FALSE(spun());  // and stays idle
  item_within_the_length(20us);  // waited on an idle channel, ended early: busy again
  EXPECT_TRUE(spun());
  item_within_the_length(1s);  // the long wait before it no longer counts
  EXPECT_TRUE(spun());
  EXPECT_TRUE(spun());   // the first long wait since the item: still busy
  EXPECT_FALSE(spun());
}

// Pins the calling thread to one CPU (sched_setaffinity) and gives the old set back on leaving.
struct PinnedTo {
  explicit PinnedTo(int cpu) {
    sched_getaffinity(0, sizeof(saved), &saved);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ok = sched_setaffinity(0, sizeof(one), &one) == 0;
  }
  ~PinnedTo() { sched_setaffinity(0, sizeof(saved), &saved); }
  cpu_set_t saved;
  bool ok = false;
};

// A spinning wait does not keep the thread it waits for off the CPU. Both ends run on one CPU
// with a spin far longer than a hand-off, so each hand-off needs the waiting side to let the
// other run: a spin that held its CPU until the kernel preempts it at the end of its time slice
// (a few milliseconds) spends over 8 s of CPU on these hand-offs; giving the CPU away, they take
// tens of milliseconds. Measured as the process's CPU time, which other work on that CPU does
// not lengthen (the wall time it does). Gets waiting for items (a round trip over two channels)
// and puts waiting for room (a stream through a channel of one slot).
TEST(ThreadChan, ASpinningWaitLetsTheOtherEndRunOnItsCpu) {
  SpinFor spin(1s);
  const int cpu = sched_getcpu();
  ASSERT_GE(cpu, 0);
  constexpr int kHandOffs = 2000;
  for (const bool puts_wait : {false, true}) {
    PinnedTo pin(cpu);
    ASSERT_TRUE(pin.ok);
    ThreadChan there(puts_wait ? 1 : 0), back;
    std::atomic<bool> pinned{false};
    std::thread other([&] {
      PinnedTo other_pin(cpu);
      pinned = other_pin.ok;
      if (puts_wait) {
        for (int i = 0; i < kHandOffs; ++i) there.put(Value(i));
        return;
      }
      for (;;) {
        Value v = there.get();
        if (v.is_none()) return;
        back.put(std::move(v));
      }
    });
    const double cpu0 = process_cpu_seconds();
    bool in_order = true;
    if (puts_wait) {
      for (int i = 0; i < kHandOffs; ++i) in_order &= there.get(30s) == Value(i);
    } else {
      for (int i = 0; i < kHandOffs / 2; ++i) {
        there.put(Value(i));
        in_order &= back.get(30s) == Value(i);
      }
      there.put(Value());
    }
    const double took = process_cpu_seconds() - cpu0;
    other.join();
    EXPECT_TRUE(pinned.load()) << puts_wait;
    EXPECT_TRUE(in_order) << puts_wait;
    EXPECT_LT(took, 2.0) << (puts_wait ? "puts waiting for room" : "gets waiting for items");
  }
}

// Puts in a wake batch publish their items at once; the parked gets are woken when the
// outermost batch ends, or earlier when the batch's own thread waits (else a thread waiting
// for the answer to what it put would wait for ever).
TEST(ThreadChan, AWakeBatchWakesItsParkedGetsAtItsEndOrWhenItsThreadWaits) {
  SpinFor spin(0ns);  // every get parks
  for (const bool wait_inside : {false, true}) {
    ThreadChan there, back;
    std::atomic<pid_t> echo_tid{0};
    std::thread echo([&] {
      echo_tid = gettid();
      for (;;) {
        Value v = there.get();
        if (v.is_none()) return;
        back.put(std::move(v));
      }
    });
    // Parked in its get: a get still on its way in would take the items as they come, batch or not.
    ASSERT_TRUE(fgtest::eventually([&] { return echo_tid != 0 && thread_state(echo_tid) == 'S'; }));
    {
      ThreadChan::WakeBatch outer;
      {
        ThreadChan::WakeBatch inner;
        there.put(Value(1));
        there.put(Value(2));
        EXPECT_EQ(there.size() + back.size(), 2u) << wait_inside;  // published at once
      }
      if (wait_inside) {
        EXPECT_EQ(back.get(10s), Value(1));
        EXPECT_EQ(back.get(10s), Value(2));
      }
    }
    if (!wait_inside) {
      EXPECT_EQ(back.get(10s), Value(1));
      EXPECT_EQ(back.get(10s), Value(2));
    }
    there.put(Value());
    echo.join();
  }
}

// Items move through: the record taken out shares its body with a copy the producer kept, so
// nothing was copied on the way, with the spin on or off.
TEST(ThreadChan, ItemsMoveThroughWithoutACopy) {
  for (auto spin : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(50us)}) {
    SpinFor set(spin);
    ThreadChan ch;
    Record r;
    for (int i = 0; i < 40; ++i) r.set(Value("F" + std::to_string(i)), Value(i * 0.5));
    std::vector<Value> kept;
    for (int i = 0; i < 100; ++i) kept.emplace_back(r);
    std::thread producer([&] {
      for (const Value& v : kept) ch.put(Value(v));
    });
    for (const Value& v : kept) {
      Value got = ch.get(10s);
      EXPECT_TRUE(got.shares_body_with(v));
    }
    producer.join();
  }
}

// A taker attached to a channel takes every put on the putting thread; what it leaves goes to the
// queue, in order with what was queued before; once detached, puts queue again. A bounded channel
// or a second taker is refused.
TEST(ThreadChan, AnAttachedTakerTakesPutsOnThePuttingThread) {
  struct Taker final : fg::ChanTaker {
    std::vector<std::pair<fg::Value, std::thread::id>> taken;
    bool take(fg::Value& v) override {
      if (v == fg::Value("leave")) return false;
      taken.emplace_back(std::move(v), std::this_thread::get_id());
      return true;
    }
  };
  fg::ThreadChan chan;
  chan.put(fg::Value(1));  // before the attach: stays queued
  auto taker = std::make_shared<Taker>();
  ASSERT_TRUE(chan.attach_taker(taker));
  EXPECT_FALSE(chan.attach_taker(std::make_shared<Taker>()));
  chan.put(fg::Value(2));
  chan.put(fg::Value("leave"));
  fg::Value three(3);
  EXPECT_TRUE(chan.try_put_for(three, std::chrono::nanoseconds(0)));
  ASSERT_EQ(taker->taken.size(), 2u);
  EXPECT_EQ(taker->taken[0].first, fg::Value(2));
  EXPECT_EQ(taker->taken[1].first, fg::Value(3));
  EXPECT_EQ(taker->taken[0].second, std::this_thread::get_id());
  EXPECT_EQ(chan.detach_taker(), taker);
  chan.put(fg::Value(4));
  std::vector<fg::Value> queued;
  while (auto v = chan.try_get_for(std::chrono::nanoseconds(0))) queued.push_back(std::move(*v));
  EXPECT_EQ(queued, (std::vector<fg::Value>{fg::Value(1), fg::Value("leave"), fg::Value(4)}));
  EXPECT_EQ(chan.detach_taker(), nullptr);
  fg::ThreadChan bounded(4);
  EXPECT_FALSE(bounded.attach_taker(std::make_shared<Taker>()));
}

// The trader's one-slot gate: full from construction, a timed put waits until the connect
// handler clears the slot, in whichever order the two come.
TEST(ThreadChan, TimedPutOnFullGateFailsOrIsReleasedByClear) {
  auto table = make_table({{"Session", 6}});
  ThreadChan gate(1, table);
  gate.put(Value(1));
  auto t0 = Clock::now();
  EXPECT_THROW(gate.put(Value(2), 60ms), ChanFull);
  EXPECT_GE(seconds_since(t0), 0.055);
  Value v(3);
  EXPECT_FALSE(gate.try_put_for(v, 0ms));
  EXPECT_EQ(v, Value(3));  // not taken on failure

  std::atomic<bool> put_done{false};
  std::thread waiter([&] {
    gate.put(Value(4), 30s);
    put_done = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(put_done.load());
  t0 = Clock::now();
  gate.clear();
  waiter.join();
  EXPECT_LT(seconds_since(t0), 10.0);
  EXPECT_EQ(gate.size(), 1u);
  EXPECT_EQ(gate.get_nowait(), Value(4));

  // Clear first, put later: the put completes at once.
  gate.put(Value(1));
  gate.clear();
  gate.put(Value(5), 1s);
  EXPECT_EQ(gate.get_nowait(), Value(5));
}

// ------------------------------------------------------------------ rate gate

struct FakeClock {
  Clock::time_point t = Clock::time_point(std::chrono::hours(1000));
  ThreadChan::GateOptions options() {
    ThreadChan::GateOptions o;
    o.clock = [this] { return t; };
    return o;
  }
};

Record req(const char* reqfunc, const char* product = nullptr, const char* exchange = nullptr) {
  Record r;
  r.set(Value("reqfunc"), Value(reqfunc));
  if (product) r.set(Value("product"), Value(product));
  if (exchange) r.set(Value("exchange"), Value(exchange));
  return r;
}

// Sends as many requests as the gate admits now (enable, then add, as the send threads do).
int drain(ThreadChan& gate, const Record& r, int tries = 50) {
  int n = 0;
  for (int i = 0; i < tries; ++i) {
    if (!gate.enable_reqtime(r)) continue;
    gate.add_reqtime(r);
    ++n;
  }
  return n;
}

std::shared_ptr<RateTable> default_table() {
  return make_table({{"Session", 6}, {"ReqQry", 1}, {"OrderInsert", 6},
                                               {"OrderAction", 6}, {"order_exe", 10},
                                               {"ex_order_exe", 10}});
}

struct GateCase {
  const char* what;
  std::vector<std::pair<std::string, int64_t>> table;
  Record request;
  int admitted;
};

class GateLimits : public ::testing::TestWithParam<GateCase> {};

TEST_P(GateLimits, AdmitsUpToTheTightestLimitInOneWindow) {
  const GateCase& c = GetParam();
  auto table = std::make_shared<RateTable>();
  for (const auto& [k, v] : c.table) table->set(k, v);
  FakeClock clock;
  ThreadChan gate(1, table, clock.options());
  EXPECT_EQ(drain(gate, c.request), c.admitted) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GateLimits,
    ::testing::Values(
        GateCase{"query category", {{"Session", 6}, {"ReqQry", 1}}, req("ReqQry", ""), 1},
        GateCase{"order category under Session", {{"Session", 6}, {"OrderInsert", 3}},
                 req("OrderInsert", "rb2410", "SHFE"), 3},
        GateCase{"Session tighter than category", {{"Session", 2}, {"OrderInsert", 6}},
                 req("OrderInsert", "rb2410", "SHFE"), 2},
        GateCase{"category absent from the table", {{"Session", 20}}, req("order_exe"), 20},
        GateCase{"empty table limits nothing", {}, req("ReqQry"), 50},
        GateCase{"limit 0 counts as 1", {{"Session", 0}}, req("ReqQry"), 1},
        GateCase{"negative limit counts as 1", {{"ReqQry", -5}}, req("ReqQry"), 1},
        GateCase{"product entry of its own", {{"Session", 100}, {"rb2410", 2}},
                 req("OrderInsert", "rb2410", "SHFE"), 2},
        GateCase{"product falls back to order_exe", {{"Session", 100}, {"order_exe", 4}},
                 req("OrderInsert", "cu2410", "SHFE"), 4},
        GateCase{"exchange falls back to ex_order_exe", {{"Session", 100}, {"ex_order_exe", 5}},
                 req("OrderInsert", "cu2410", "SHFE"), 5},
        GateCase{"exchange entry of its own", {{"Session", 100}, {"SHFE", 3}, {"ex_order_exe", 9}},
                 req("OrderAction", "cu2410", "SHFE"), 3},
        GateCase{"empty product is not a key", {{"Session", 100}, {"", 1}, {"order_exe", 1}},
                 req("ReqQry", ""), 50}),
    [](const auto& info) {
      std::string s = info.param.what;
      for (char& ch : s)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return s;
    });

TEST(RateGate, SessionLimitIsSharedAcrossCategories) {
  auto table = make_table({{"Session", 4}, {"ReqQry", 3}, {"OrderInsert", 3}});
  FakeClock clock;
  ThreadChan gate(1, table, clock.options());
  int n = 0;
  for (int i = 0; i < 10; ++i) {
    Record r = i % 2 ? req("ReqQry", "") : req("OrderInsert", "rb2410", "SHFE");
    if (gate.enable_reqtime(r)) {
      gate.add_reqtime(r);
      ++n;
    }
  }
  EXPECT_EQ(n, 4);
  EXPECT_EQ(gate.counted("Session"), 4u);
}

TEST(RateGate, ProductAndExchangeLimitsAreSeparatePerText) {
  FakeClock clock;
  ThreadChan gate(1, default_table(), clock.options());
  gate.table()->set("Session", 100);
  gate.table()->set("OrderInsert", 100);
  gate.table()->set("order_exe", 2);
  gate.table()->set("ex_order_exe", 3);
  EXPECT_EQ(drain(gate, req("OrderInsert", "rb2410", "SHFE")), 2);
  EXPECT_EQ(drain(gate, req("OrderInsert", "cu2410", "SHFE")), 1);  // exchange has 1 left
  EXPECT_EQ(drain(gate, req("OrderInsert", "m2409", "DCE")), 2);
  EXPECT_EQ(gate.counted("SHFE"), 3u);
}

TEST(RateGate, SlidingWindowReadmitsAsStampsLeave) {
  FakeClock clock;
  auto table = make_table({{"Session", 100}, {"ReqQry", 2}});
  ThreadChan gate(1, table, clock.options());
  Record q = req("ReqQry", "");
  EXPECT_EQ(drain(gate, q, 1), 1);
  clock.t += 500ms;
  EXPECT_EQ(drain(gate, q), 1);
  EXPECT_FALSE(gate.enable_reqtime(q));
  clock.t += 499ms;  // first stamp is 999 ms old: still counted
  EXPECT_FALSE(gate.enable_reqtime(q));
  clock.t += 1ms;  // first stamp leaves the window
  EXPECT_EQ(drain(gate, q), 1);
  clock.t += 10s;
  EXPECT_EQ(drain(gate, q), 2);
}

TEST(RateGate, LiveTableChangeIsSeenAtOnce) {
  FakeClock clock;
  auto table = default_table();
  ThreadChan gate(1, table, clock.options());
  ThreadChan road(0, table);  // a second channel handed the same table
  Record q = req("ReqQry", "");
  EXPECT_EQ(drain(gate, q), 1);
  std::thread([&] { table->set("ReqQry", 4); }).join();
  EXPECT_EQ(drain(gate, q), 3);
  EXPECT_EQ(road.table()->get("ReqQry"), 4);
  table->set("ReqQry", 1);
  EXPECT_FALSE(gate.enable_reqtime(q));
  table->erase("ReqQry");
  EXPECT_TRUE(gate.enable_reqtime(q));  // Session (6) still allows: 4 counted so far
}

TEST(RateGate, BadRequestsFailAndNoTableLimitsNothing) {
  ThreadChan gate(1, default_table());
  Record none;
  EXPECT_THROW(gate.enable_reqtime(none), fg::KeyError);
  Record num;
  num.set(Value("reqfunc"), Value(3));
  EXPECT_THROW(gate.add_reqtime(num), fg::TypeError);
  ThreadChan plain;
  EXPECT_EQ(drain(plain, req("ReqQry")), 50);
}

TEST(RateGate, ConcurrentCallersNeverOvercountInOneWindow) {
  // Check and record under one external lock per caller pair, as a strict sender would; the
  // gate itself must stay consistent under concurrent calls from several threads.
  auto table = make_table({{"Session", 1000000}, {"ReqQry", 5}});
  FakeClock clock;
  ThreadChan gate(1, table, clock.options());
  std::mutex send;
  std::atomic<int> sent{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      Record q = req("ReqQry", "");
      for (int k = 0; k < 1000; ++k) {
        std::lock_guard lk(send);
        if (gate.enable_reqtime(q)) {
          gate.add_reqtime(q);
          ++sent;
        }
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(sent.load(), 5);
}

TEST(RateGate, WaitAdmitWakesWhenTheWindowFrees) {
  auto table = make_table({{"Session", 100}, {"ReqQry", 1}});
  ThreadChan::GateOptions o;
  o.window = 300ms;
  ThreadChan gate(1, table, o);
  Record q = req("ReqQry", "");
  auto t0 = Clock::now();
  gate.add_reqtime(q);
  EXPECT_TRUE(gate.wait_admit(q, Clock::now() + 30s));
  double waited = seconds_since(t0);
  EXPECT_GE(waited, 0.29);
  EXPECT_LT(waited, 10.0);
}

TEST(RateGate, WaitAdmitGivesUpAtItsDeadline) {
  auto table = make_table({{"ReqQry", 1}});
  ThreadChan::GateOptions o;
  o.window = 60s;
  ThreadChan gate(1, table, o);
  Record q = req("ReqQry", "");
  gate.add_reqtime(q);
  auto t0 = Clock::now();
  EXPECT_FALSE(gate.wait_admit(q, t0 + 100ms));
  EXPECT_GE(seconds_since(t0), 0.095);
  EXPECT_LT(seconds_since(t0), 10.0);
}

TEST(RateGate, WaitAdmitWakesOnATableChange) {
  auto table = make_table({{"ReqQry", 1}});
  ThreadChan::GateOptions o;
  o.window = 60s;
  ThreadChan gate(1, table, o);
  Record q = req("ReqQry", "");
  gate.add_reqtime(q);
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    table->set("ReqQry", 2);
  });
  auto t0 = Clock::now();
  EXPECT_TRUE(gate.wait_admit(q, t0 + 30s));
  EXPECT_LT(seconds_since(t0), 10.0);
  t.join();
}

// ------------------------------------------------------------------ codec

uint64_t bits_of(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

double nan_with_payload() {
  uint64_t b = 0x7ff8000000001234ULL;
  double d;
  std::memcpy(&d, &b, 8);
  return d;
}

Value nested(int depth) {
  Value v = Value(List{Value(depth)});
  for (int i = 0; i < depth; ++i) v = Value(List{std::move(v)});
  return v;
}

// Kind-exact comparison (Python's == would let 1 == 1.0 == True and NaN != NaN).
bool same(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Float: return bits_of(a.as_float()) == bits_of(b.as_float());
    case Value::Kind::List:
    case Value::Kind::Tuple:
    case Value::Kind::Set: {
      const List &x = a.as_list(), &y = b.as_list();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!same(x[i], y[i])) return false;
      return true;
    }
    case Value::Kind::Map: {
      const auto &x = a.as_map().entries(), &y = b.as_map().entries();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!same(x[i].first, y[i].first) || !same(x[i].second, y[i].second)) return false;
      return true;
    }
    default: return a == b;
  }
}

TEST(Codec, RoundTripsEveryKindExactly) {
  Record keys;
  keys.set(Value(1), Value("int key"));
  keys.set(Value(2.5), Value("float key"));
  keys.set(Value::tuple({Value("a"), Value(1)}), Value("tuple key"));
  keys.set(Value(), Value(true));
  keys.set(Value("z"), Value(List{}));
  keys.set(Value("a"), Value(Record{}));
  std::string big(3 << 20, 'x');
  const std::vector<Value> cases = {
      Value(), Value(true), Value(false), Value(0), Value(-1),
      Value(std::numeric_limits<long long>::min()), Value(std::numeric_limits<long long>::max()),
      Value(0.0), Value(-0.0), Value(nan_with_payload()), Value(-std::nan("")),
      Value(std::numeric_limits<double>::infinity()), Value(-std::numeric_limits<double>::infinity()),
      Value(5e-324), Value(""), Value("中文 text"), Value(std::string("a\0b", 3)), Value(big),
      Value(List{Value(1), Value(1.0), Value(true), Value("1")}),
      Value::tuple({}), Value::tuple({Value(1), Value::tuple({Value(2)})}),
      Value::set({Value(3), Value("x"), Value::tuple({Value(1), Value(2)})}), Value::set({}),
      Value(keys), nested(500),
      Value(List{Value(List{Value(List{})}), Value::set({Value(std::nan(""))})}),
      Value(fg::Date{20455}), Value(fg::Date{0}), Value(fg::Date{-719162}),
      Value(fg::Date{std::numeric_limits<int32_t>::min()}), Value(fg::Date{std::numeric_limits<int32_t>::max()}),
      Value(Record{{Value("ExpireDate"), Value(fg::Date{20455})}, {Value(fg::Date{1}), Value(fg::Date{2})}}),
      Value(fg::DateTime{1767346200000500}), Value(fg::DateTime{-1}),
      Value(fg::DateTime{std::numeric_limits<int64_t>::min()}), Value(fg::DateTime{std::numeric_limits<int64_t>::max()}),
      Value(Record{{Value("ctp_datetime"), Value(fg::DateTime{1767387600123000})}, {Value(fg::DateTime{5}), Value(fg::Date{5})}})};
  for (const Value& v : cases) {
    std::string b = fg::encode(v);
    Value back = fg::decode(b);
    EXPECT_TRUE(same(v, back)) << "kind " << v.type_name();
    EXPECT_EQ(fg::encode(back), b);
  }
}

TEST(Codec, AMapKeepsItsRecordClass) {
  Value account(Record{{Value("Balance"), Value(1.0)}, {Value("inner"), Value(Record{})}});
  account.set_record_class(2);
  Value notice(Record{{Value("account"), account}, {Value("return"), Value(true)}});
  const Value back = fg::decode(fg::encode(notice));
  EXPECT_EQ(back, notice);
  EXPECT_EQ(back.record_class(), 0);
  EXPECT_EQ(back.as_map().at(Value("account")).record_class(), 2);
  EXPECT_EQ(back.as_map().at(Value("account")).as_map().at(Value("inner")).record_class(), 0);
  // A record class of 0, or one on something other than a map, is malformed.
  EXPECT_THROW(fg::decode(std::string("\xF6\x01\x0E\x00\x09\x00", 6)), fg::CodecError);
  EXPECT_THROW(fg::decode(std::string("\xF6\x01\x0E\x02\x06\x00", 6)), fg::CodecError);
  EXPECT_EQ(fg::decode(std::string("\xF6\x01\x0E\x02\x09\x00", 6)).record_class(), 2);
}

TEST(Codec, MalformedInputIsRefused) {
  std::string good = fg::encode(Value(List{Value("abc"), Value(1)}));
  std::vector<std::string> bad = {
      "", "\xF6", std::string("\x00\x01\x00", 3), good.substr(0, good.size() - 1), good + "x",
      std::string("\xF6\x01\x63", 3),                        // unknown tag
      std::string("\xF6\x01\x06\xff\xff\xff\xff\x0f", 8),  // list count beyond the input
      std::string("\xF6\x01\x05\x10" "ab", 6),              // text longer than the input
      std::string("\xF6\x01\x09\x02\x00\x00\x00\x00", 8),  // duplicate map key (None twice)
      std::string("\xF6\x01\x0C\x01\x02", 5),                  // date cut short
      std::string("\xF6\x01\x0C\x00\x00\x00\x00\x01\x00\x00\x00", 11),  // a day count beyond 32 bits
      std::string("\xF6\x01\x0D\x01\x02\x03\x04\x05\x06\x07", 10),   // date-time cut short
  };
  EXPECT_EQ(fg::decode(std::string("\xF6\x01\x0D\xff\xff\xff\xff\xff\xff\xff\xff", 11)), Value(fg::DateTime{-1}));
  EXPECT_EQ(fg::decode(std::string("\xF6\x01\x0C\xff\xff\xff\xff\xff\xff\xff\xff", 11)), Value(fg::Date{-1}));
  for (const auto& b : bad) EXPECT_THROW(fg::decode(b), fg::CodecError) << b.size();
}

TEST(Codec, OpaqueObjectsNeedTheHooks) {
  auto saved = fg::codec_hooks();
  fg::set_codec_hooks({});
  fg::Opaque o{std::make_shared<int>(42), "Thing", "Thing(42)"};
  EXPECT_THROW(fg::encode(Value(o)), fg::TypeError);

  fg::CodecHooks h;
  h.encode_object = [](const fg::Opaque& ob) {
    return std::to_string(*static_cast<int*>(ob.ptr.get()));
  };
  h.decode_object = [](std::string_view type, std::string_view text, std::string_view bytes) {
    fg::Opaque ob{std::make_shared<int>(std::stoi(std::string(bytes))), std::string(type),
                  std::string(text)};
    return Value(ob);
  };
  fg::set_codec_hooks(h);
  Value back = fg::decode(fg::encode(Value(List{Value(o)})));
  const fg::Opaque& got = back.as_list()[0].as_object();
  EXPECT_EQ(*static_cast<int*>(got.ptr.get()), 42);
  EXPECT_EQ(got.type_name, "Thing");
  EXPECT_EQ(got.text, "Thing(42)");
  fg::set_codec_hooks(*saved);
}

// ------------------------------------------------------------------ ProcessChan

Record quote_record(int i) {
  Record r;
  r.set(Value("InstrumentID"), Value("rb2410"));
  r.set(Value("seq"), Value(i));
  r.set(Value("LastPrice"), Value(3500.0 + i));
  r.set(Value("nan"), Value(std::nan("")));
  r.set(Value("tags"), Value::set({Value("a"), Value(i)}));
  r.set(Value(7), Value::tuple({Value(List{Value(1)}), Value()}));
  return r;
}

bool shm_has(const std::string& name) {
  return access(("/dev/shm" + name).c_str(), F_OK) == 0;
}

// Runs `child` in a forked process; returns its exit status.
template <class F>
int in_child(F child, pid_t* pid_out = nullptr) {
  pid_t pid = fork();
  if (pid == 0) {
    int rc = 1;
    try {
      rc = child();
    } catch (...) {
      rc = 2;
    }
    _exit(rc);
  }
  if (pid_out) {
    *pid_out = pid;
    return 0;
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 100;
}

int wait_child(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 100;
}

TEST(ProcessChan, ChildWritesParentReadsInOrderWithALargeRecord) {
  auto ch = ProcessChan::create();
  const std::string big(6 << 20, 'q');
  pid_t pid;
  in_child(
      [&] {
        for (int i = 0; i < 2000; ++i) ch->put(Value(quote_record(i)));
        Record r;
        r.set(Value("big"), Value(big));
        ch->put(Value(r));
        ch->put(Value("end"));
        return 0;
      },
      &pid);
  for (int i = 0; i < 2000; ++i) {
    Value v = ch->get(30s);
    ASSERT_TRUE(same(Value(quote_record(i)), v)) << i;
  }
  Value b = ch->get(30s);
  EXPECT_EQ(b["big"].as_str(), big);
  EXPECT_EQ(ch->get(30s), Value("end"));
  EXPECT_EQ(wait_child(pid), 0);
  EXPECT_TRUE(ch->empty());
  EXPECT_GE(ch->capacity(), big.size());
}

TEST(ProcessChan, RequestsAndAnswersBothWays) {
  auto req = ProcessChan::create();
  auto ans = ProcessChan::create();
  pid_t pid;
  in_child(
      [&] {
        for (;;) {
          Value v = req->get(60s);
          if (v == Value("exception")) return 0;
          ans->put(Value(List{v, Value(v.as_int() * 2)}));
        }
      },
      &pid);
  for (int i = 0; i < 500; ++i) {
    req->put(Value(i));
    Value a = ans->get(30s);
    ASSERT_EQ(a.as_list()[1], Value(2 * i));
  }
  req->put(Value("exception"));
  EXPECT_EQ(wait_child(pid), 0);
}

TEST(ProcessChan, BlockedGetWakesOnAPutFromAnotherProcess) {
  auto ch = ProcessChan::create();
  pid_t pid;
  in_child(
      [&] {
        usleep(100000);
        ch->put(Value(1));
        return 0;
      },
      &pid);
  auto t0 = Clock::now();
  EXPECT_EQ(ch->get(30s), Value(1));
  EXPECT_LT(seconds_since(t0), 10.0);
  EXPECT_EQ(wait_child(pid), 0);
  t0 = Clock::now();
  EXPECT_THROW(ch->get(60ms), ChanEmpty);
  EXPECT_GE(seconds_since(t0), 0.055);
  EXPECT_THROW(ch->get_nowait(), ChanEmpty);
}

TEST(ProcessChan, GrowingKeepsWrappedItemsInOrder) {
  auto ch = ProcessChan::create();
  size_t cap0 = ch->capacity();
  // Walk the ring's positions round so that the held bytes wrap, then force a growth.
  std::string chunk(cap0 / 5, 'c');
  int next_put = 0, next_get = 0;
  for (int round = 0; round < 12; ++round) {
    ch->put(Value(List{Value(next_put++), Value(chunk)}));
    ch->put(Value(List{Value(next_put++), Value(chunk)}));
    ASSERT_EQ(ch->get_nowait().as_list()[0], Value(next_get++));
  }
  ch->put(Value(List{Value(next_put++), Value(std::string(cap0 * 3, 'g'))}));
  EXPECT_GT(ch->capacity(), cap0);
  while (next_get < next_put) ASSERT_EQ(ch->get_nowait().as_list()[0], Value(next_get++));
  EXPECT_TRUE(ch->empty());
}

TEST(ProcessChan, PeerDyingWithTheLockDoesNotHangOthers) {
  auto ch = ProcessChan::create();
  EXPECT_EQ(in_child([&] {
              ch->put(Value("before"));
              ch->lock_and_abandon_for_test();
              return 0;
            }),
            0);
  ch->put(Value("after"));
  EXPECT_EQ(ch->get(5s), Value("before"));
  EXPECT_EQ(ch->get(5s), Value("after"));
}

TEST(ProcessChan, AttachByNameAndNamesGoWithTheHandles) {
  auto ch = ProcessChan::create();
  std::string name = ch->name();
  ASSERT_TRUE(shm_has(name));
  auto other = ProcessChan::attach(name);
  other->put(Value("via other"));
  EXPECT_EQ(ch->get(5s), Value("via other"));
  EXPECT_EQ(in_child([&] {
              auto mine = ProcessChan::attach(name);  // a process that only knows the name
              mine->put(Value("from child"));
              return 0;
            }),
            0);
  EXPECT_EQ(other->get(5s), Value("from child"));
  ch.reset();  // the creator closes: no new process can attach
  EXPECT_FALSE(shm_has(name));
  EXPECT_THROW(ProcessChan::attach(name), std::runtime_error);
  other->put(Value(1));  // the remaining handle still works
  EXPECT_EQ(other->get_nowait(), Value(1));
  EXPECT_THROW(ProcessChan::attach("../etc/passwd"), std::invalid_argument);
}

TEST(ProcessChan, LastHandleRemovesEveryName) {
  std::string name;
  {
    auto ch = ProcessChan::create();
    name = ch->name();
    auto other = ProcessChan::attach(name);
    other->put(Value(std::string(1 << 20, 'x')));  // grows: a new data segment name
  }
  DIR* d = opendir("/dev/shm");
  ASSERT_NE(d, nullptr);
  std::string left;
  const std::string stem = name.substr(1);  // names are "/<stem>", files "<stem>"
  while (dirent* e = readdir(d))
    if (std::string_view(e->d_name).substr(0, stem.size()) == stem) left = e->d_name;
  closedir(d);
  EXPECT_EQ(left, "");
}

// ------------------------------------------------------------------ WorkThread

TEST(WorkThread, FailureIsReportedWithTypeAndMessage) {
  auto errors = std::make_shared<ThreadChan>();
  fg::WorkThread t([] { throw std::invalid_argument("bad input 42"); }, errors, "TD_whilereq");
  EXPECT_EQ(t.name().rfind("TD_whilereq-", 0), 0u);
  EXPECT_FALSE(t.is_alive());
  t.start();
  std::string text = errors->get(30s).as_str();
  t.join();
  EXPECT_FALSE(t.is_alive());
  EXPECT_NE(text.find(t.name()), std::string::npos);
  EXPECT_NE(text.find("std::invalid_argument"), std::string::npos);
  EXPECT_NE(text.find("bad input 42"), std::string::npos);
  EXPECT_THROW(t.start(), std::logic_error);
}

TEST(WorkThread, NamesCountPerPrefixAndAliveUntilTheTargetReturns) {
  ThreadChan go;
  fg::WorkThread a([&] { go.get(); }, nullptr, "TD_whilereq_order");
  fg::WorkThread b([] {}, nullptr, "TD_whilereq_order");
  std::string na = a.name(), nb = b.name();
  EXPECT_EQ(std::stoi(nb.substr(nb.rfind('-') + 1)), std::stoi(na.substr(na.rfind('-') + 1)) + 1);
  EXPECT_THROW(a.join(), std::logic_error);
  a.start();
  EXPECT_TRUE(a.is_alive());
  EXPECT_FALSE(a.join_for(20ms));
  go.put(Value(1));
  EXPECT_TRUE(a.join_for(30s));
  EXPECT_FALSE(a.is_alive());
  b.start();
  b.join();
  b.join();  // a second join returns at once
}

TEST(WorkThread, IsCurrentOnlyOnItsOwnThread) {
  auto seen = std::make_shared<ThreadChan>();
  fg::WorkThread* self = nullptr;
  fg::WorkThread t([&] { seen->put(Value(self->is_current())); }, nullptr, "own");
  self = &t;
  EXPECT_FALSE(t.is_current());  // not started
  t.start();
  EXPECT_EQ(seen->get(30s), Value(true));
  EXPECT_FALSE(t.is_current());
  t.join();
  EXPECT_FALSE(t.is_current());
}

TEST(WorkThread, DaemonIsNotJoinedAtDestruction) {
  auto go = std::make_shared<ThreadChan>();
  auto ended = std::make_shared<ThreadChan>();
  auto t0 = Clock::now();
  {
    fg::WorkThread d([go, ended] {
      go->get();
      ended->put(Value(true));
    }, nullptr, "loop", true);
    d.start();
  }
  EXPECT_LT(seconds_since(t0), 10.0);  // destruction did not wait for the target
  go->put(Value(1));
  EXPECT_EQ(ended->get(30s), Value(true));
}

}  // namespace
