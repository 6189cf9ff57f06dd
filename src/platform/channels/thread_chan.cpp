// The thread channel (a blocking FIFO of Values), its rate gate and the rate table it reads.
#include "platform/channels/thread_chan.hpp"

#include "platform/channels/cpu_budget.hpp"
#include "platform/channels/packed_value.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

#include <sched.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace fg {

namespace {

using Clock = std::chrono::steady_clock;

// Durations beyond this are waits without a deadline (and keep now() + d from overflowing).
constexpr auto kForever = std::chrono::hours(24 * 365 * 100);

Clock::time_point deadline_after(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return Clock::now();
  if (d >= kForever) return Clock::time_point::max();
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
}

// Tells the core it is in a spin loop (less power, and the sibling hyper-thread runs on).
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

constexpr int64_t kDefaultSpinNs = 200'000;
// The spin of a get whose channel was idle at its last waits (when the length is longer).
constexpr std::chrono::nanoseconds kIdleSpin = std::chrono::microseconds(20);
// Waits in a row that found nothing for the whole length before a channel counts as idle. One is
// not enough: a producer that lost its CPU for a moment (another thread, or on a virtual machine
// the host, took it for a few hundred microseconds) makes every consumer's wait that long once;
// counted idle at once, each consumer would then park after its short spin and the producer's
// next put would pay a wake-up per consumer (measured 17-19 us each on a virtual machine), one
// stall slowing two items.
constexpr int kLongWaitsToIdle = 2;

// Passes of a spin between two looks at the clock, learnt as spins run so that the looks come
// one to a few microseconds apart: a pause takes from a few to over a hundred cycles depending
// on the processor, and a look at the clock at every few passes would cost a fifth of the spin.
std::atomic<int> passes_per_look{32};
constexpr int kMostPasses = 1 << 16;

// A spin gives its CPU to other runnable threads every few microseconds after the first few:
// the thread that will put the awaited item may be waiting for this very CPU (a woken consumer
// often lands on its producer's CPU), and a spin of the whole length would keep it off for that
// long. A yield that finds nothing else to run returns at once. (Parking instead once a yield
// kept the spin off its CPU for long measured no better, and on a loaded machine parked nearly
// every wait.)
constexpr std::chrono::nanoseconds kYieldEvery = std::chrono::microseconds(5);

// With one CPU or less the thread a wait spins for cannot run meanwhile: each spin would last
// until the scheduler takes the CPU away (a whole time slice, one involuntary switch per
// hand-off), so there the waits park at once.
// FUTGATE_CHAN_SPIN_US takes whole microseconds written in decimal digits alone, 0 to 1 s; any
// other text (a sign, blanks, a fraction, a hexadecimal or exponent form) is refused with one
// line, and the spin stays what it would be without it.
int64_t initial_spin_ns() {
  const char* e = std::getenv("FUTGATE_CHAN_SPIN_US");
  if (e && *e) {
    int64_t us = 0;
    const char* c = e;
    for (; *c >= '0' && *c <= '9' && us <= 1000000; ++c) us = us * 10 + (*c - '0');
    if (*c == '\0' && us <= 1000000) return us * 1000;
    std::fprintf(stderr, "futgate: ignoring FUTGATE_CHAN_SPIN_US=%s (not a number of microseconds from 0 to 1000000)\n", e);
  }
  return one_cpu_at_most(process_cpu_budget()) ? 0 : kDefaultSpinNs;
}

std::atomic<int64_t>& spin_ns() {
  static std::atomic<int64_t> ns{initial_spin_ns()};
  return ns;
}
// Decided as the library loads, not in the first hand-off's wait (a few small file reads).
[[maybe_unused]] const bool spin_decided = (spin_ns(), true);

}  // namespace

// ------------------------------------------------------------------ RateTable

RateTable::RateTable(std::initializer_list<std::pair<std::string, int64_t>> init) {
  for (const auto& [k, v] : init) set(k, v);
}

const int64_t* RateTable::find_locked(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

std::optional<int64_t> RateTable::get(std::string_view key) const {
  std::lock_guard lk(mu_);
  if (const int64_t* p = find_locked(key)) return *p;
  return std::nullopt;
}

void RateTable::set(std::string_view key, int64_t limit) {
  {
    std::lock_guard lk(mu_);
    if (auto* p = const_cast<int64_t*>(find_locked(key))) {
      *p = limit;
    } else {
      entries_.emplace_back(std::string(key), limit);
    }
    ++version_;
  }
  changed_.notify_all();
}

bool RateTable::erase(std::string_view key) {
  bool found = false;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const auto& e) { return e.first == key; });
    if (it != entries_.end()) {
      entries_.erase(it);
      found = true;
      ++version_;
    }
  }
  if (found) changed_.notify_all();
  return found;
}

void RateTable::clear() {
  {
    std::lock_guard lk(mu_);
    entries_.clear();
    ++version_;
  }
  changed_.notify_all();
}

bool RateTable::contains(std::string_view key) const {
  std::lock_guard lk(mu_);
  return find_locked(key) != nullptr;
}

size_t RateTable::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

std::vector<std::pair<std::string, int64_t>> RateTable::items() const {
  std::lock_guard lk(mu_);
  return entries_;
}

void RateTable::limits(const std::string_view* keys, const std::string_view* fallbacks, size_t n,
                       std::optional<int64_t>* out) const {
  std::lock_guard lk(mu_);
  for (size_t i = 0; i < n; ++i) {
    const int64_t* p = find_locked(keys[i]);
    if (!p && !fallbacks[i].empty()) p = find_locked(fallbacks[i]);
    out[i] = p ? std::optional<int64_t>(*p) : std::nullopt;
  }
}

uint64_t RateTable::version() const {
  std::lock_guard lk(mu_);
  return version_;
}

bool RateTable::wait_change(uint64_t seen, Clock::time_point deadline) const {
  std::unique_lock lk(mu_);
  if (deadline == Clock::time_point::max()) {
    changed_.wait(lk, [&] { return version_ != seen; });
    return true;
  }
  return changed_.wait_until(lk, deadline, [&] { return version_ != seen; });
}

// ------------------------------------------------------------------ ThreadChan: queue

ThreadChan::ThreadChan(size_t maxsize, std::shared_ptr<RateTable> table, GateOptions gate)
    : maxsize_(maxsize), table_(std::move(table)), gate_(std::move(gate)) {
  tail_block_ = head_block_ = new Block;
}

ThreadChan::~ThreadChan() {
  // Items still held are destroyed; slots before the head were emptied by their gets.
  Block* b = head_block_;
  size_t i = head_index_;
  for (uint64_t n = head_count_; n < tail_count_; ++n) {
    if (i == kSlots) {
      b = b->next.load(std::memory_order_relaxed);
      i = 0;
    }
    b->slot(i++)->~Value();
  }
  for (Block* p = head_block_; p;) {
    Block* next = p->next.load(std::memory_order_relaxed);
    delete p;
    p = next;
  }
  delete spare_.load(std::memory_order_relaxed);
}

std::chrono::nanoseconds ThreadChan::spin() {
  return std::chrono::nanoseconds(spin_ns().load(std::memory_order_relaxed));
}

void ThreadChan::set_spin(std::chrono::nanoseconds d) {
  spin_ns().store(std::max<int64_t>(d.count(), 0), std::memory_order_relaxed);
}

template <class Ready>
bool ThreadChan::spin_until(Ready&& ready, Clock::time_point deadline, std::chrono::nanoseconds length) {
  if (length <= std::chrono::nanoseconds::zero()) return false;
  Clock::time_point last = Clock::now();
  if (last >= deadline) return false;
  const Clock::time_point end = std::min(deadline, last + std::chrono::duration_cast<Clock::duration>(length));
  int passes = passes_per_look.load(std::memory_order_relaxed);
  Clock::time_point next_yield = last + std::chrono::duration_cast<Clock::duration>(kYieldEvery);
  bool ready_now = false;
  for (;;) {
    for (int i = 0; i < passes; ++i) {
      if (ready()) {
        ready_now = true;
        break;
      }
      cpu_relax();
    }
    if (ready_now) break;
    const Clock::time_point now = Clock::now();
    if (now >= end) {
      ready_now = ready();
      break;
    }
    // A round shorter than a microsecond doubles the passes, one over four (a preempted spin,
    // or a slow pause) halves them.
    const auto took = now - last;
    last = now;
    if (took < std::chrono::microseconds(1) && passes < kMostPasses)
      passes *= 2;
    else if (took > std::chrono::microseconds(4) && passes > 8)
      passes /= 2;
    if (now >= next_yield) {
      sched_yield();
      // The time given away is not a round: it does not teach the passes.
      last = Clock::now();
      next_yield = last + std::chrono::duration_cast<Clock::duration>(kYieldEvery);
    }
  }
  if (passes != passes_per_look.load(std::memory_order_relaxed)) passes_per_look.store(passes, std::memory_order_relaxed);
  return ready_now;
}

// ------------------------------------------------------------------ ThreadChan: held-back wakes

namespace {

struct HeldWakes {
  int depth = 0;
  std::vector<ThreadChan*> chans;  // in the order of their first put
};
thread_local HeldWakes held_wakes;
// Whether any thread ever opened a batch: until one did, puts and waits skip the look at their
// thread's own (a thread-local of a shared library is reached through a call). Set once and
// never cleared, so the line stays shared by every reader: a count of open batches, written at
// every batch, was written per quote by the quote road's producer and read at every wait by its
// consumers, and the producer paid a cache-line transfer for each write.
alignas(64) std::atomic<bool> batches_used{false};

bool in_batch() noexcept { return batches_used.load(std::memory_order_relaxed) && held_wakes.depth > 0; }

}  // namespace

ThreadChan::WakeBatch::WakeBatch() noexcept {
  HeldWakes& h = held_wakes;
  if (h.depth++ == 0 && !batches_used.load(std::memory_order_relaxed))
    batches_used.store(true, std::memory_order_relaxed);
}

ThreadChan::WakeBatch::~WakeBatch() {
  if (--held_wakes.depth == 0) flush_wakes();
}

void ThreadChan::flush_wakes() noexcept {
  // A thread holds wakes back only inside its batch, and its own WakeBatch set the flag.
  if (!batches_used.load(std::memory_order_relaxed)) return;
  HeldWakes& h = held_wakes;
  if (h.chans.empty()) return;
  // Taken out first: a wake never puts, but the list stays consistent whatever it does.
  std::vector<ThreadChan*> chans;
  chans.swap(h.chans);
  for (ThreadChan* c : chans) c->wake_getter();
  chans.clear();
  if (h.chans.empty()) h.chans.swap(chans);  // keeps the list's room for the next batch
}

ThreadChan::Block* ThreadChan::fresh_block() {
  if (Block* b = spare_.exchange(nullptr, std::memory_order_acquire)) return b;
  return new Block;
}

void ThreadChan::recycle(Block* b) noexcept {
  b->next.store(nullptr, std::memory_order_relaxed);
  delete spare_.exchange(b, std::memory_order_acq_rel);
}

bool ThreadChan::room_locked() {
  if (!maxsize_ || tail_count_ - head_seen_ < maxsize_) return true;
  head_seen_ = head_pos_.load(std::memory_order_seq_cst);
  return tail_count_ - head_seen_ < maxsize_;
}

void ThreadChan::push_locked(Value& v, bool packed) {
  if (tail_index_ == kSlots) {
    // The new block is linked before any item in it is published, so a get that sees the item
    // finds the link; linking is the tail side's last touch of the old block.
    Block* b = fresh_block();
    tail_block_->next.store(b, std::memory_order_release);
    tail_block_ = b;
    tail_index_ = 0;
  }
  tail_block_->packed[tail_index_] = packed;
  new (tail_block_->slot(tail_index_++)) Value(std::move(v));
  // Sequentially consistent: the later read of get_sleepers_ must not pass it (see park).
  tail_pos_.store(++tail_count_, std::memory_order_seq_cst);
}

std::optional<Value> ThreadChan::pop_locked(bool* packed) {
  if (head_count_ == tail_seen_) {
    tail_seen_ = tail_pos_.load(std::memory_order_acquire);
    if (head_count_ == tail_seen_) return std::nullopt;
  }
  if (head_index_ == kSlots) {
    Block* next = head_block_->next.load(std::memory_order_acquire);
    recycle(head_block_);
    head_block_ = next;
    head_index_ = 0;
  }
  if (packed) *packed = head_block_->packed[head_index_];
  Value* slot = head_block_->slot(head_index_++);
  std::optional<Value> out(std::move(*slot));
  slot->~Value();
  // The ask is answered by this take: cleared before the take is published.
  if (asked_.load(std::memory_order_relaxed)) asked_.store(false, std::memory_order_relaxed);
  // A bounded channel's parked puts read this count; sequentially consistent for the same reason
  // as tail_pos_.
  head_pos_.store(++head_count_, maxsize_ ? std::memory_order_seq_cst : std::memory_order_release);
  return out;
}

void ThreadChan::wake_getter() {
  if (get_sleepers_.load(std::memory_order_seq_cst) == 0) return;
  // Taking the parking lock orders this wake after a parking get's last look at the channel.
  { std::lock_guard pk(park_mu_); }
  not_empty_.notify_one();
}

void ThreadChan::wake_putter() {
  if (put_sleepers_.load(std::memory_order_seq_cst) == 0) return;
  { std::lock_guard pk(park_mu_); }
  not_full_.notify_one();
}

void ThreadChan::note_ask() {
  // Only the change wakes: a waiter counts itself before it looks, so it saw an ask made before.
  if (asked_.load(std::memory_order_relaxed)) return;
  asked_.store(true, std::memory_order_seq_cst);
  // The ask's store and this read must not pass each other (as in wake_emptied).
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (empty_sleepers_.load(std::memory_order_relaxed) == 0) return;
  { std::lock_guard pk(park_mu_); }
  emptied_.notify_all();
}

void ThreadChan::wake_emptied() {
  // The head's store and this read must not pass each other, or a wait_empty that counted itself
  // and then saw an item would park with nobody left to wake it.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (empty_sleepers_.load(std::memory_order_relaxed) == 0 || has_item()) return;
  { std::lock_guard pk(park_mu_); }
  emptied_.notify_all();
}

std::optional<Value> ThreadChan::try_take() {
  std::optional<Value> out;
  bool drained = false, packed = false;
  {
    std::lock_guard lk(head_mu_);
    out = pop_locked(&packed);
    drained = out && head_count_ == tail_seen_;
  }
  if (!out) return out;
  if (packed) out = unpack(out->as_str());
  if (drained) wake_emptied();
  if (maxsize_) wake_putter();
  // More items and another get parked: it may have been passed over by this one.
  if (get_sleepers_.load(std::memory_order_relaxed) > 0 && has_item()) wake_getter();
  return out;
}

bool ThreadChan::try_give(Value& v) {
  std::shared_ptr<ChanTaker> taker;
  // Packed before the lock: the consumer is behind, and the work is this put's own. A put that
  // then finds no room (or a taker) leaves v as it came and drops the packed form.
  std::string packed;
  const bool packs = v.is_map() && size() >= kPackFrom && pack(v, packed);
  {
    std::lock_guard lk(tail_mu_);
    if (taker_) {
      taker = taker_;
    } else {
      if (!room_locked()) return false;
      if (packs) {
        Value held(std::move(packed));
        push_locked(held, true);
        v = Value();  // the item is in: let go of its bodies as a move would
      } else {
        push_locked(v);
      }
    }
  }
  if (taker) {
    // Outside the lock: the taker may run long, and may detach itself.
    if (taker->take(v)) return true;
    std::lock_guard lk(tail_mu_);
    if (!room_locked()) return false;  // a bounded channel has no taker: not reached
    push_locked(v);
  }
  if (in_batch()) {
    // The parked gets read the published count when woken at the batch's end, as now.
    auto& chans = held_wakes.chans;
    if (std::find(chans.begin(), chans.end(), this) == chans.end()) chans.push_back(this);
    return true;
  }
  wake_getter();
  return true;
}

bool ThreadChan::attach_taker(std::shared_ptr<ChanTaker> taker) {
  std::lock_guard lk(tail_mu_);
  if (taker_ || maxsize_ || !taker) return false;
  taker_ = std::move(taker);
  taker_attached_.store(true, std::memory_order_release);
  return true;
}

std::shared_ptr<ChanTaker> ThreadChan::detach_taker() {
  std::lock_guard lk(tail_mu_);
  taker_attached_.store(false, std::memory_order_release);
  return std::exchange(taker_, nullptr);
}

void ThreadChan::wait_for_item(Clock::time_point deadline, uint64_t steps) {
  flush_wakes();
  const std::chrono::nanoseconds length = spin();
  if (length <= std::chrono::nanoseconds::zero()) {
    // Nothing to learn about spinning: park without reading the clock (on one CPU every
    // hand-off parks).
    last_get_spin_ns_.store(0, std::memory_order_relaxed);
    park_for_item(deadline, steps);
    return;
  }
  const int long_waits = long_waits_.load(std::memory_order_relaxed);
  const bool idle = long_waits >= kLongWaitsToIdle;
  const std::chrono::nanoseconds spun = idle ? std::min(length, kIdleSpin) : length;
  bool spinner = false;
  if (get_spinners_.fetch_add(1, std::memory_order_relaxed) == 0) {
    spinner = true;
    last_get_spin_ns_.store(spun.count(), std::memory_order_relaxed);
    bool ready = spin_until([&] { return has_item() || step_gen_.load(std::memory_order_relaxed) != steps; },
                            deadline, spun);
    get_spinners_.fetch_sub(1, std::memory_order_relaxed);
    if (ready) {
      if (long_waits != 0) long_waits_.store(0, std::memory_order_relaxed);
      return;
    }
  } else {
    get_spinners_.fetch_sub(1, std::memory_order_relaxed);
    last_get_spin_ns_.store(0, std::memory_order_relaxed);
  }
  // The clock is read only on the way to parking: a spin that ended it is quick.
  const Clock::time_point parked = Clock::now();
  park_for_item(deadline, steps);
  // A long wait when the wait, its spin counted in, lasted the spin length; enough of them in a
  // row and the next waits spin briefly.
  const bool long_wait = Clock::now() - parked + (spinner ? spun : std::chrono::nanoseconds::zero()) >= length;
  const int now_long = long_wait ? std::min(long_waits + 1, kLongWaitsToIdle) : 0;
  if (now_long != long_waits) long_waits_.store(now_long, std::memory_order_relaxed);
}

void ThreadChan::park_for_item(Clock::time_point deadline, uint64_t steps) {
  std::unique_lock pk(park_mu_);
  get_sleepers_.fetch_add(1, std::memory_order_seq_cst);
  auto ready = [&] { return has_item() || step_gen_.load(std::memory_order_seq_cst) != steps; };
  if (deadline == Clock::time_point::max())
    not_empty_.wait(pk, ready);
  else
    not_empty_.wait_until(pk, deadline, ready);
  get_sleepers_.fetch_sub(1, std::memory_order_relaxed);
}

void ThreadChan::wait_for_room(Clock::time_point deadline) {
  flush_wakes();
  if (spin_until([&] { return has_room(); }, deadline, spin())) return;
  std::unique_lock pk(park_mu_);
  put_sleepers_.fetch_add(1, std::memory_order_seq_cst);
  if (deadline == Clock::time_point::max())
    not_full_.wait(pk, [&] { return has_room(); });
  else
    not_full_.wait_until(pk, deadline, [&] { return has_room(); });
  put_sleepers_.fetch_sub(1, std::memory_order_relaxed);
}

void ThreadChan::put(Value v) { try_put_until(v, Clock::time_point::max()); }

bool ThreadChan::try_put_until(Value& v, Clock::time_point deadline) {
  for (;;) {
    if (try_give(v)) return true;
    // Another put may take the room a wait saw: then wait again, until the deadline.
    if (deadline != Clock::time_point::max() && Clock::now() >= deadline) return false;
    wait_for_room(deadline);
  }
}

bool ThreadChan::try_put_for(Value& v, std::chrono::nanoseconds timeout) {
  return try_put_until(v, deadline_after(timeout));
}

void ThreadChan::put(Value v, std::chrono::nanoseconds timeout) {
  if (!try_put_for(v, timeout)) throw ChanFull();
}

bool ThreadChan::attach_step(std::shared_ptr<ChanStep> step) {
  std::lock_guard lk(step_mu_);
  if (step_ || !step) return false;
  step_ = std::move(step);
  step_attached_.store(true, std::memory_order_seq_cst);
  step_gen_.fetch_add(1, std::memory_order_seq_cst);
  // A get that found no step and waits (the consumer asked before the producer was ready) runs
  // it now.
  { std::lock_guard pk(park_mu_); }
  not_empty_.notify_all();
  return true;
}

std::shared_ptr<ChanStep> ThreadChan::detach_step() {
  std::lock_guard lk(step_mu_);  // a step running on another thread ends first
  step_attached_.store(false, std::memory_order_release);
  return std::exchange(step_, nullptr);
}

bool ThreadChan::run_step() {
  // Waits for a step another asker runs: its move may be what this one waits for, and when it is
  // not, this asker makes the next move itself.
  std::lock_guard lk(step_mu_);
  if (!step_) return false;
  if (has_item()) return true;
  return step_->step();
}

std::optional<Value> ThreadChan::poll() { return try_take(); }

std::optional<Value> ThreadChan::try_get_until(Clock::time_point deadline) {
  for (bool asked = false;;) {
    // Read before the look for a step: a step attached after it wakes the wait below.
    const uint64_t steps = step_gen_.load(std::memory_order_seq_cst);
    if (auto v = try_take()) return v;
    // The producer's next move, made here (see attach_step); only when it has none is this an ask.
    if (has_step() && run_step()) continue;
    if (!asked) note_ask();
    asked = true;
    // Another get may take the item a wait saw: then wait again, until the deadline.
    if (deadline != Clock::time_point::max() && Clock::now() >= deadline) return std::nullopt;
    wait_for_item(deadline, steps);
  }
}

std::optional<Value> ThreadChan::try_get_for(std::chrono::nanoseconds timeout) {
  return try_get_until(deadline_after(timeout));
}

void ThreadChan::wait_not_empty() {
  while (!has_item()) wait_for_item(Clock::time_point::max(), step_gen_.load(std::memory_order_seq_cst));
}

Value ThreadChan::get() { return std::move(*try_get_until(Clock::time_point::max())); }

Value ThreadChan::get(std::chrono::nanoseconds timeout) {
  auto v = try_get_for(timeout);
  if (!v) throw ChanEmpty();
  return std::move(*v);
}

Value ThreadChan::get_nowait() {
  auto v = try_get_until(Clock::time_point::min());
  if (!v) throw ChanEmpty();
  return std::move(*v);
}

bool ThreadChan::empty() const { return !has_item(); }

size_t ThreadChan::size() const {
  // The head first: the tail read after it is never behind it.
  uint64_t head = head_pos_.load(std::memory_order_seq_cst);
  return static_cast<size_t>(tail_pos_.load(std::memory_order_seq_cst) - head);
}

void ThreadChan::clear() {
  std::vector<Value> dropped;  // destroyed after the lock is released
  {
    std::lock_guard lk(head_mu_);
    while (auto v = pop_locked()) dropped.push_back(std::move(*v));
  }
  { std::lock_guard pk(park_mu_); }
  not_full_.notify_all();
  wake_emptied();
}

template <class SeenNow>
bool ThreadChan::wait_seen(const SeenNow& seen_now, Clock::time_point deadline, std::stop_token stop) {
  if (seen_now()) return true;
  if (stop.stop_requested()) return false;
  // The taker that empties the channel (or asks) is usually another busy thread a moment away.
  flush_wakes();
  bool seen = false;
  spin_until([&] { return (seen = seen_now()) || stop.stop_requested(); }, deadline, spin());
  if (seen) return true;
  // The stop request takes the parking lock before it wakes, so it cannot fall between the last
  // look below and the park. Registered before the lock is taken: a request already made runs
  // the callback here, at once.
  std::stop_callback wake(stop, [this] {
    { std::lock_guard k(park_mu_); }
    emptied_.notify_all();
  });
  std::unique_lock pk(park_mu_);
  empty_sleepers_.fetch_add(1, std::memory_order_seq_cst);
  // What ended the wait is kept: a put right after the take that emptied the channel must not
  // turn a seen state into a time-out.
  auto done = [&] {
    seen = seen_now();
    return seen || stop.stop_requested();
  };
  if (deadline == Clock::time_point::max())
    emptied_.wait(pk, done);
  else
    emptied_.wait_until(pk, deadline, done);
  empty_sleepers_.fetch_sub(1, std::memory_order_relaxed);
  return seen;
}

bool ThreadChan::wait_empty(Clock::time_point deadline, std::stop_token stop) {
  return wait_seen([this] { return !has_item(); }, deadline, stop);
}

bool ThreadChan::ask_empty() {
  if (has_item()) return false;
  while (has_step() && run_step())
    if (has_item()) return false;
  note_ask();
  return true;
}

bool ThreadChan::wait_asked(Clock::time_point deadline, std::stop_token stop) {
  return wait_seen([this] { return !has_item() && asked_.load(std::memory_order_seq_cst); }, deadline, stop);
}

// ------------------------------------------------------------------ ThreadChan: rate gate

void ThreadChan::Charge::add(std::string_view key, std::string_view fallback) {
  if (key.empty()) return;
  for (size_t i = 0; i < n; ++i)
    if (keys[i].key == key) return;
  keys[n++] = ChargeKey{key, fallback};
}

ThreadChan::Charge ThreadChan::charge_of(std::string_view reqfunc, std::string_view product,
                                         std::string_view exchange) {
  Charge c;
  c.add("Session", {});
  c.add(reqfunc, {});
  c.add(product, "order_exe");
  c.add(exchange, "ex_order_exe");
  return c;
}

ThreadChan::Charge ThreadChan::charge_of(const Record& req) {
  static const Value kReqfunc("reqfunc"), kProduct("product"), kExchange("exchange");
  std::string_view reqfunc = req.at(kReqfunc).as_str();
  std::string_view product, exchange;
  if (const Value* p = req.find(kProduct); p && p->is_str()) product = p->as_str();
  if (const Value* e = req.find(kExchange); e && e->is_str()) exchange = e->as_str();
  return charge_of(reqfunc, product, exchange);
}

void ThreadChan::limits_of(const Charge& c, std::optional<int64_t>* out) const {
  if (!table_) {
    for (size_t i = 0; i < c.n; ++i) out[i].reset();
    return;
  }
  std::array<std::string_view, 4> keys, fallbacks;
  for (size_t i = 0; i < c.n; ++i) {
    keys[i] = c.keys[i].key;
    fallbacks[i] = c.keys[i].fallback;
  }
  table_->limits(keys.data(), fallbacks.data(), c.n, out);
}

ThreadChan::Stamps* ThreadChan::stamps_locked(std::string_view key, bool create) {
  auto it = stamps_.find(key);
  if (it != stamps_.end()) return &it->second;
  if (!create) return nullptr;
  return &stamps_.emplace(std::string(key), Stamps{}).first->second;
}

bool ThreadChan::admit_locked(const Charge& c, const std::optional<int64_t>* limits,
                              Clock::time_point t, Clock::time_point* retry) {
  bool ok = true;
  for (size_t i = 0; i < c.n; ++i) {
    if (!limits[i]) continue;
    Stamps* s = stamps_locked(c.keys[i].key, false);
    if (!s) continue;
    while (!s->empty() && s->front() + gate_.window <= t) s->pop_front();
    size_t limit = static_cast<size_t>(std::max<int64_t>(*limits[i], 1));
    if (s->size() < limit) continue;
    ok = false;
    if (retry) *retry = std::max(*retry, (*s)[s->size() - limit] + gate_.window);
  }
  return ok;
}

void ThreadChan::sweep_locked(Clock::time_point t) {
  if (t - last_sweep_ < 4 * gate_.window) return;
  last_sweep_ = t;
  for (auto it = stamps_.begin(); it != stamps_.end();) {
    Stamps& s = it->second;
    while (!s.empty() && s.front() + gate_.window <= t) s.pop_front();
    if (s.empty())
      it = stamps_.erase(it);
    else
      ++it;
  }
}

bool ThreadChan::enable_reqtime(const Charge& charge, const std::optional<int64_t>* limits) {
  std::lock_guard lk(gate_mu_);
  return admit_locked(charge, limits, now(), nullptr);
}

void ThreadChan::add_reqtime(const Charge& charge) {
  std::lock_guard lk(gate_mu_);
  Clock::time_point t = now();
  for (size_t i = 0; i < charge.n; ++i) {
    Stamps* s = stamps_locked(charge.keys[i].key, true);
    while (!s->empty() && s->front() + gate_.window <= t) s->pop_front();
    s->push_back(t);
  }
  sweep_locked(t);
}

bool ThreadChan::enable_reqtime(const Charge& charge) {
  std::array<std::optional<int64_t>, 4> limits;
  limits_of(charge, limits.data());
  return enable_reqtime(charge, limits.data());
}

bool ThreadChan::enable_reqtime(const Record& req) { return enable_reqtime(charge_of(req)); }

void ThreadChan::add_reqtime(const Record& req) { add_reqtime(charge_of(req)); }

bool ThreadChan::wait_admit(const Record& req, Clock::time_point deadline) {
  Charge c = charge_of(req);
  std::array<std::optional<int64_t>, 4> limits;
  for (;;) {
    // The version is read before the limits, so a change made after this read wakes the wait.
    uint64_t seen = table_ ? table_->version() : 0;
    limits_of(c, limits.data());
    Clock::time_point retry = Clock::time_point::min();
    {
      std::lock_guard lk(gate_mu_);
      if (admit_locked(c, limits.data(), now(), &retry)) return true;
    }
    if (Clock::now() >= deadline) return false;
    // Not admitted means a table exists (no table limits nothing).
    table_->wait_change(seen, std::min(retry, deadline));
  }
}

size_t ThreadChan::counted(std::string_view key) {
  std::lock_guard lk(gate_mu_);
  Stamps* s = stamps_locked(key, false);
  if (!s) return 0;
  Clock::time_point t = now();
  while (!s->empty() && s->front() + gate_.window <= t) s->pop_front();
  return s->size();
}

}  // namespace fg
