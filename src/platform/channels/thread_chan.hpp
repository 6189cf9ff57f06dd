// Channels between threads of one process, and the request rate gate.
//
// ThreadChan is a blocking multi-producer multi-consumer FIFO of Values, unbounded (maxsize 0)
// or bounded. Items move in and out (a put takes the value, a get hands it out), so a record
// crosses without a copy. A wait first spins briefly watching the channel, so that a hand-off
// between two busy threads needs no wake-up on either side; then it blocks on a condition
// variable, with or without a deadline. The spin is bounded by a process-wide length (a run-time
// setting, 0 turns it off), so an idle channel costs no CPU; and only one waiting get of a
// channel spins at a time, the others park at once, so idle consumers never take a CPU from
// one that has work. Nor does a spin keep other runnable work off its CPU: past its first few
// microseconds it yields the CPU every few microseconds (the producer it waits for may be queued
// on that very CPU; a yield with nothing else to run returns at once). A get spins the whole
// length only while its channel is busy: once two waits in a row found nothing for the whole
// length, the channel counts as idle and its next waits spin a short while (20 us at most) before
// they park, until a wait ends within the length again. So a consumer fed every 100 us keeps
// spinning instead of parking per item, also after one long gap (its producer held up for a
// moment), and one left idle parks after two long spins. A process that may use one CPU at
// most (its affinity or its control group's quota) does not spin: the thread a wait is for
// cannot run while it spins.
//
// A channel that holds many items keeps the records put onto it meanwhile in a packed form
// (platform/channels/packed_value.hpp): from kPackFrom items held on, a put packs a map before it
// queues it, and the get that takes it unpacks it. A consumer that falls behind (notices left
// untaken for a while) then costs a fraction of the memory; one that keeps up never meets a packed
// item. A packed item comes out equal to what was put (kinds, record class, key order and layout
// kept) but in new bodies: it is moved in and out as every item is only while fewer are held.
//
// A put wakes a parked get of its channel. A thread that puts several items onto several
// channels at one go (a quote's notices) may hold the wakes back in a WakeBatch: the items are
// published at once, each channel's parked get is woken once when the batch ends.
//
// The two ends do not share a lock: puts take the tail's lock, gets the head's, and items sit in
// a chain of fixed blocks between them. A put publishes its item by moving the count of items put
// (with release order); a get takes items while it stays behind that count, and reads the count
// again only when it has caught up. So a producer and a consumer streaming through a channel meet
// on the items' own memory only, never on a lock.
//
// A consumer's asks: a get of any kind (blocking, timed, get_nowait) that finds the channel
// empty counts as its consumer's ask for the next item, and so does ask_empty() finding it empty;
// the take that follows clears it. A producer that must not run ahead of its consumer's reaction
// to the item before (the back-test's lock-step replay) waits in wait_asked until the channel is
// empty and asked for: its consumer took every item and came back for the next.
//
// A producer that must not run ahead of its consumer may instead hand the channel its next move
// (attach_step): then a get, or ask_empty(), that finds the channel empty runs that step on the
// asking thread, before it counts as an ask, and looks again. The consumer's ask itself makes the
// next items: no other thread waits for it, and none needs to be woken. The channel knows
// nothing of what the step does; it only runs it, for one asking thread at a time.
//
// A ThreadChan built with a rate table is also a rate gate (the trader's one-slot gate is built
// with maxsize 1 and the table). The gate's rules:
//   - Window: a sliding window of `window` (1 second by default) on a steady clock.
//   - Keys a request is charged to: "Session" always; the text of its `reqfunc` (the category,
//     "ReqQry", "OrderInsert", ...); the text of its `product` and the text of its `exchange`
//     when the record carries them as non-empty texts. The same text is charged once.
//   - The limit of a key is the table's entry for that text. A product without an entry of its
//     own takes the "order_exe" entry, an exchange without one takes "ex_order_exe" (so the
//     default table's per-instrument and per-exchange order limits apply). A key without any
//     applicable entry is not limited. A limit below 1 counts as 1: a gate never shuts for good.
//   - enable_reqtime answers at once: true when, for every limited key, fewer requests than the
//     limit were recorded in the last window. add_reqtime records one sent request against every
//     key (limited or not, so that a limit set later sees the recent past).
//   - The table is read at every call; a change made by another thread is seen by the next call,
//     and wakes wait_admit.
// enable_reqtime and add_reqtime are separate calls: two threads may both pass the check before
// either records (the callers accept that, as the limits are the front's own with a margin).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/value.hpp"

namespace fg {

// A put that found no room before its deadline (Python's queue.Full).
class ChanFull : public std::runtime_error {
 public:
  ChanFull() : std::runtime_error("channel full") {}
};

// A get that found no item before its deadline (Python's queue.Empty).
class ChanEmpty : public std::runtime_error {
 public:
  ChanEmpty() : std::runtime_error("channel empty") {}
};

// Per-second request limits by key, shared by reference between a gateway and its gates and
// changed live from other threads. Keeps the insertion order of its keys (shown like a dict).
class RateTable {
 public:
  using Clock = std::chrono::steady_clock;

  RateTable() = default;
  RateTable(std::initializer_list<std::pair<std::string, int64_t>> init);

  std::optional<int64_t> get(std::string_view key) const;
  // Sets a limit: replaces in place or appends. Wakes gates waiting in wait_admit.
  void set(std::string_view key, int64_t limit);
  bool erase(std::string_view key);
  void clear();
  bool contains(std::string_view key) const;
  size_t size() const;
  std::vector<std::pair<std::string, int64_t>> items() const;

  // Limits of several keys under one lock: out[i] is the entry of keys[i], else the entry of
  // fallbacks[i] (when that is not empty), else nullopt.
  void limits(const std::string_view* keys, const std::string_view* fallbacks, size_t n,
              std::optional<int64_t>* out) const;

  // Change counter, and a wait for it to move past `seen` (false at the deadline).
  uint64_t version() const;
  bool wait_change(uint64_t seen, Clock::time_point deadline) const;

 private:
  const int64_t* find_locked(std::string_view key) const;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::pair<std::string, int64_t>> entries_;
  uint64_t version_ = 0;
};

// Test hooks of the gate: window length and clock.
struct RateGateOptions {
  std::chrono::nanoseconds window = std::chrono::seconds(1);
  std::function<std::chrono::steady_clock::time_point()> clock;  // empty: the steady clock
};

// A consumer that takes a channel's items on the putting thread, in place of the queue (see
// ThreadChan::attach_taker). take() is called without any lock of the channel held, by one
// putting thread at a time only if the channel's producers put one at a time; it returns true
// when it took the item, false to leave it to the queue (then v is as it came).
class ChanTaker {
 public:
  virtual ~ChanTaker() = default;
  virtual bool take(Value& v) = 0;
};

// The next move of a channel's producer, run on the thread that asks for an item (see
// ThreadChan::attach_step). step() is called by one asking thread at a time, with no lock of the
// channel held, and may put onto the channel (and others) and wait. It returns true when it made
// a move (the asker looks at the channel again, and runs the step again if it is still empty),
// false when it has nothing to give now (the asker then waits as it would without a step). It
// must not throw.
class ChanStep {
 public:
  virtual ~ChanStep() = default;
  virtual bool step() noexcept = 0;
};

class ThreadChan {
 public:
  using Clock = std::chrono::steady_clock;
  using GateOptions = RateGateOptions;

  // One key a request is charged to: the text counted, and the table entry that limits it when
  // the text has no entry of its own (empty: none).
  struct ChargeKey {
    std::string_view key;
    std::string_view fallback;
  };
  struct Charge {
    std::array<ChargeKey, 4> keys;
    size_t n = 0;
    void add(std::string_view key, std::string_view fallback);
  };
  // The keys of a request record. `reqfunc` must be present (KeyError) and a text (TypeError);
  // `product` and `exchange` count when they are non-empty texts. Views point into `req`.
  static Charge charge_of(const Record& req);
  // The same from already extracted texts (bindings read them straight from a dict).
  static Charge charge_of(std::string_view reqfunc, std::string_view product,
                          std::string_view exchange);

  explicit ThreadChan(size_t maxsize = 0, std::shared_ptr<RateTable> table = nullptr,
                      GateOptions gate = {});
  ThreadChan(const ThreadChan&) = delete;
  ThreadChan& operator=(const ThreadChan&) = delete;
  ~ThreadChan();

  size_t maxsize() const noexcept { return maxsize_; }
  // How many items a channel holds before it packs the records put onto it (see the top).
  static constexpr size_t kPackFrom = 1024;

  // Longest time a waiting get or put spins before it parks, for every channel of the process.
  // Starts at 200 us, at 0 where the process may use one CPU at most (cpu_budget.hpp: there a
  // spin only keeps the awaited thread off the CPU), or at FUTGATE_CHAN_SPIN_US microseconds
  // when that is set (0 to 1000000; another value is refused with a line on standard error);
  // 0 turns the spin off. Read at the start of each wait; safe from any thread. A get of an idle channel
  // spins the shorter of this and 20 us (see the top of this file).
  static std::chrono::nanoseconds spin();
  static void set_spin(std::chrono::nanoseconds d);

  // While one lives on a thread, that thread's puts onto thread channels publish their items at
  // once but wake the channels' parked gets only when the outermost batch ends, each channel
  // once. A wait of the thread itself (a get, a put waiting for room, wait_empty) first wakes
  // what the batch holds back, so a batch never keeps a consumer parked while its thread waits
  // for it. Every channel put onto in a batch must outlive the batch.
  class WakeBatch {
   public:
    WakeBatch() noexcept;
    ~WakeBatch();
    WakeBatch(const WakeBatch&) = delete;
    WakeBatch& operator=(const WakeBatch&) = delete;
  };
  const std::shared_ptr<RateTable>& table() const noexcept { return table_; }

  // Appends v, waiting for room when the channel is bounded and full.
  void put(Value v);
  // As put, but throws ChanFull when there is still no room after `timeout`.
  void put(Value v, std::chrono::nanoseconds timeout);
  // Non-throwing form: moves v in and returns true, or leaves v alone and returns false at the
  // deadline (a zero timeout never waits).
  bool try_put_for(Value& v, std::chrono::nanoseconds timeout);
  bool try_put_until(Value& v, Clock::time_point deadline);

  // Takes the oldest item, waiting for one.
  Value get();
  // Throws ChanEmpty when no item came within `timeout`.
  Value get(std::chrono::nanoseconds timeout);
  Value get_nowait();  // throws ChanEmpty when empty
  std::optional<Value> try_get_for(std::chrono::nanoseconds timeout);
  std::optional<Value> try_get_until(Clock::time_point deadline);
  // Waits until the channel holds an item (spinning first, as get does) and takes nothing. A
  // consumer that must take its item under a lock of its own waits here, then takes it with a
  // zero try_get_for under that lock, and finds nothing when another taker was first. It runs no
  // producer's step (attach_step): a channel with one is waited on by its gets.
  void wait_not_empty();

  // While a taker is attached every put hands its item to the taker (which may leave it to the
  // queue) and nothing else is queued; gets take what the queue holds as before. Attached and
  // detached under the lock of the putting side, so a put either queued its item before the
  // attach or hands it to the taker. attach_taker returns false when another taker is attached
  // or the channel is bounded (a full bounded channel's put waits; a taker never does).
  // detach_taker returns the taker it detached, if any; a put that already holds it may still be
  // inside its take() (the taker itself waits for that when it must).
  bool attach_taker(std::shared_ptr<ChanTaker> taker);
  std::shared_ptr<ChanTaker> detach_taker();
  // Whether a taker is attached now (a put may then run the taker's work on the putting thread:
  // a caller holding a lock the taker's work may need gives it up first).
  bool has_taker() const noexcept { return taker_attached_.load(std::memory_order_acquire); }

  // While a step is attached, a get of any kind (blocking, timed, get_nowait) or ask_empty()
  // that finds the channel empty runs the step on its own thread first (see the top of this
  // file). attach_step returns false when a step is attached already. detach_step waits for a
  // step running on another thread to end, then returns the one it detached, if any: it must not
  // be called from inside the step, nor while holding what the step waits for.
  bool attach_step(std::shared_ptr<ChanStep> step);
  std::shared_ptr<ChanStep> detach_step();
  bool has_step() const noexcept { return step_attached_.load(std::memory_order_acquire); }
  // Takes the oldest item when one is there: no wait, no ask, no step (a caller that must not run
  // a step where it stands, such as a thread holding a lock the step may need, looks here first).
  std::optional<Value> poll();

  bool empty() const;
  size_t size() const;
  // Drops every held item and wakes the puts waiting for room.
  void clear();

  // Waits until the channel is empty: true when it is (at once when it already is), false at the
  // deadline or once `stop` is requested. Woken by the get (or clear) that empties the channel,
  // after a short spin as a get's wait does; never a sleep poll. Any number of threads may wait.
  bool wait_empty(Clock::time_point deadline, std::stop_token stop = {});

  // Whether the channel is empty, as its consumer looks before it takes: when it is, the look
  // counts as the consumer's ask for the next item (see the top of this file).
  bool ask_empty();
  // Waits until the channel is empty and its consumer asked for an item since its last take:
  // true then, false at the deadline or once `stop` is requested. Woken by the ask, after a
  // short spin as a get's wait does.
  bool wait_asked(Clock::time_point deadline, std::stop_token stop = {});

  // The spin the last get that had to wait on this channel chose: the whole spin length while
  // the channel is busy, the idle spin (spin(), 20 us at most) once it is idle, 0 when it did not
  // spin (the spin off, or another get of the channel spinning). How the channel judged its
  // gets, whatever the scheduler let the waiting thread do; for tests and displays.
  std::chrono::nanoseconds last_get_spin() const noexcept {
    return std::chrono::nanoseconds(last_get_spin_ns_.load(std::memory_order_relaxed));
  }

  // ---- rate gate (see the top of this file). Without a table nothing is limited.
  bool enable_reqtime(const Record& req);
  void add_reqtime(const Record& req);
  // Blocks until the request is admitted (true) or the deadline passes (false). Wakes when the
  // oldest counted request leaves the window or the table changes; never spins.
  bool wait_admit(const Record& req, Clock::time_point deadline);

  // The gate for already extracted keys, with this channel's table.
  bool enable_reqtime(const Charge& charge);

  // The gate with limits supplied by the caller (a table the core cannot read by itself, such
  // as a Python dict): limits[i] belongs to charge.keys[i].
  bool enable_reqtime(const Charge& charge, const std::optional<int64_t>* limits);
  void add_reqtime(const Charge& charge);

  // Number of requests counted against `key` in the current window (for tests and displays).
  size_t counted(std::string_view key);

 private:
  struct SvHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
  };
  using Stamps = std::deque<Clock::time_point>;

  Clock::time_point now() const { return gate_.clock ? gate_.clock() : Clock::now(); }
  // Spins while ready() is false, at most `length` and never past the deadline, giving the CPU
  // to other runnable threads every few microseconds.
  template <class Ready>
  static bool spin_until(Ready&& ready, Clock::time_point deadline, std::chrono::nanoseconds length);
  // Wakes what the calling thread's batch holds back (see WakeBatch).
  static void flush_wakes() noexcept;
  void limits_of(const Charge& c, std::optional<int64_t>* out) const;
  // With gate_mu_ held: admitted now? When not, `retry` gets the time at which it may be.
  bool admit_locked(const Charge& c, const std::optional<int64_t>* limits, Clock::time_point t,
                    Clock::time_point* retry);
  Stamps* stamps_locked(std::string_view key, bool create);
  void sweep_locked(Clock::time_point t);

  // queue: a chain of blocks of kSlots items each. The tail side writes slots from the tail block
  // and links a new block when it is full; the head side takes slots from the head block and
  // hands a spent block back as the spare (one kept, so a steady stream allocates nothing).
  static constexpr size_t kSlots = 126;
  struct Block {
    std::atomic<Block*> next{nullptr};
    alignas(Value) unsigned char slots[kSlots][sizeof(Value)];
    bool packed[kSlots];  // the slot holds the packed form of the item put, as a text
    Value* slot(size_t i) noexcept { return reinterpret_cast<Value*>(slots[i]); }
  };
  Block* fresh_block();
  void recycle(Block* b) noexcept;
  // With tail_mu_ held: whether a put fits (reads head_pos_ only when the cached view says full).
  bool room_locked();
  void push_locked(Value& v, bool packed = false);
  // With head_mu_ held: the oldest item, or nothing when every published item was taken; *packed
  // tells whether it is still in its packed form (then unpack it outside the lock).
  std::optional<Value> pop_locked(bool* packed = nullptr);
  std::optional<Value> try_take();
  bool try_give(Value& v);
  // Runs the attached step, if any, when the channel is still empty once this thread has its
  // turn: true when the asker should look again (the step made a move, or items came meanwhile).
  bool run_step();
  // Wakes a parked get (after a put) or a parked put (after a get), when one is parked.
  void wake_getter();
  void wake_putter();
  // Wakes the wait_empty calls once a take left the channel empty.
  void wake_emptied();
  // The consumer asked for an item and found none: marks it, and wakes the wait_asked calls.
  void note_ask();
  // The one wait of wait_empty and wait_asked: spins, then parks on emptied_ until `seen_now`
  // holds, the deadline passes or a stop is asked; true only if `seen_now` held. Defined in the
  // .cpp, its only user.
  template <class SeenNow>
  bool wait_seen(const SeenNow& seen_now, Clock::time_point deadline, std::stop_token stop);
  bool has_item() const noexcept {
    return tail_pos_.load(std::memory_order_seq_cst) != head_pos_.load(std::memory_order_seq_cst);
  }
  bool has_room() const noexcept {
    return tail_pos_.load(std::memory_order_seq_cst) - head_pos_.load(std::memory_order_seq_cst) < maxsize_;
  }
  // The waits of a get or a put that found nothing or no room: the spin (a get spins only when
  // no other get of the channel spins), then parking until the deadline.
  // `steps`: step_gen_ as read before the get last looked for a step; a step attached since ends
  // the wait too (the get then runs it).
  void wait_for_item(Clock::time_point deadline, uint64_t steps);
  void wait_for_room(Clock::time_point deadline);
  // Parks a get until the channel holds an item, a step is attached or the deadline passes.
  void park_for_item(Clock::time_point deadline, uint64_t steps);

  const size_t maxsize_;
  // tail side: under tail_mu_
  alignas(64) std::mutex tail_mu_;
  Block* tail_block_;
  size_t tail_index_ = 0;
  uint64_t tail_count_ = 0;
  uint64_t head_seen_ = 0;  // a past head_pos_: the channel holds at most tail_count_ - head_seen_
  std::shared_ptr<ChanTaker> taker_;  // the attached taker, if any
  std::atomic<bool> taker_attached_{false};  // taker_ is set (read without tail_mu_)
  // items put so far, published with release order after the item is in its slot
  alignas(64) std::atomic<uint64_t> tail_pos_{0};
  // head side: under head_mu_
  alignas(64) std::mutex head_mu_;
  Block* head_block_;
  size_t head_index_ = 0;
  uint64_t head_count_ = 0;
  uint64_t tail_seen_ = 0;  // a past tail_pos_: items up to it are published
  // items taken so far
  alignas(64) std::atomic<uint64_t> head_pos_{0};
  // The consumer asked since its last take (see the top): set by a get or ask_empty() that found
  // nothing, cleared by the take before it publishes head_pos_, so a look that sees the channel
  // emptied by that take sees the ask cleared too.
  std::atomic<bool> asked_{false};
  // parking: the waits' condition variables, and how many waits are parked or spinning. A
  // waiter counts itself before its last look at the channel, and a put or get reads the count
  // after publishing (both sequentially consistent), so no wake-up is lost.
  // Read by every put and get, written only when a wait parks: a line of their own, so the
  // reads stay local while the channel streams.
  alignas(64) std::atomic<int> get_sleepers_{0};
  std::atomic<int> put_sleepers_{0};
  std::atomic<int> empty_sleepers_{0};  // wait_empty and wait_asked calls parked or about to park
  // Written by a get at every wait (and the spare by the head side at every block).
  alignas(64) std::atomic<int> get_spinners_{0};
  // How many of the last waits of gets in a row found nothing for the whole spin length, up to
  // the count that makes the channel idle (see the top).
  std::atomic<int> long_waits_{0};
  std::atomic<int64_t> last_get_spin_ns_{0};  // see last_get_spin(); written by a get that waits
  std::atomic<Block*> spare_{nullptr};
  mutable std::mutex park_mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::condition_variable emptied_;

  // The producer's step (see attach_step): run under step_mu_, one asking thread at a time.
  std::mutex step_mu_;
  std::shared_ptr<ChanStep> step_;  // step_mu_
  std::atomic<bool> step_attached_{false};
  // Counts the steps attached: a get that looked for a step before the attach and waits is woken
  // by it (under park_mu_), so an ask made before the producer handed its step over runs it.
  std::atomic<uint64_t> step_gen_{0};

  // gate
  std::shared_ptr<RateTable> table_;
  GateOptions gate_;
  std::mutex gate_mu_;
  std::unordered_map<std::string, Stamps, SvHash, std::equal_to<>> stamps_;
  Clock::time_point last_sweep_{};
};

}  // namespace fg
