// The thread channel (a blocking FIFO of Values), its rate gate and the rate table it reads.
#include "platform/channels/thread_chan.hpp"

#include <algorithm>
#include <cstdlib>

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

constexpr int64_t kDefaultSpinNs = 20'000;

std::atomic<int64_t>& spin_ns();

// The channel's lock, taken after a few tries when another thread holds it for its few
// instructions: a producer and a consumer that meet on it then never sleep in the kernel (and
// the one leaving never has to wake the other with a system call). Without the spin, a plain lock.
std::unique_lock<std::mutex> lock_spinning(std::mutex& mu) {
  if (spin_ns().load(std::memory_order_relaxed) > 0) {
    for (int i = 0; i < 128; ++i) {
      if (mu.try_lock()) return std::unique_lock<std::mutex>(mu, std::adopt_lock);
      cpu_relax();
    }
  }
  return std::unique_lock<std::mutex>(mu);
}

int64_t initial_spin_ns() {
  if (const char* e = std::getenv("FUTGATE_CHAN_SPIN_US")) {
    char* end = nullptr;
    double us = std::strtod(e, &end);
    if (end != e && *end == '\0' && us >= 0 && us < 1e9) return static_cast<int64_t>(us * 1000);
  }
  return kDefaultSpinNs;
}

std::atomic<int64_t>& spin_ns() {
  static std::atomic<int64_t> ns{initial_spin_ns()};
  return ns;
}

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
    : maxsize_(maxsize), table_(std::move(table)), gate_(std::move(gate)) {}

ThreadChan::~ThreadChan() = default;

std::chrono::nanoseconds ThreadChan::spin() {
  return std::chrono::nanoseconds(spin_ns().load(std::memory_order_relaxed));
}

void ThreadChan::set_spin(std::chrono::nanoseconds d) {
  spin_ns().store(std::max<int64_t>(d.count(), 0), std::memory_order_relaxed);
}

template <class Ready>
bool ThreadChan::spin_until(Ready&& ready, Clock::time_point deadline) {
  const int64_t ns = spin_ns().load(std::memory_order_relaxed);
  if (ns <= 0) return false;
  Clock::time_point start = Clock::now();
  if (start >= deadline) return false;
  const Clock::time_point end = std::min(deadline, start + std::chrono::nanoseconds(ns));
  for (;;) {
    // The clock is read every few rounds only: a round is a few nanoseconds.
    for (int i = 0; i < 32; ++i) {
      if (ready()) return true;
      cpu_relax();
    }
    if (Clock::now() >= end) return ready();
  }
}

void ThreadChan::put(Value v) { try_put_until(v, Clock::time_point::max()); }

bool ThreadChan::try_put_until(Value& v, Clock::time_point deadline) {
  std::unique_lock lk = lock_spinning(mu_);
  if (maxsize_ && q_.size() >= maxsize_) {
    lk.unlock();
    spin_until([&] { return count_.load(std::memory_order_relaxed) < maxsize_; }, deadline);
    lk.lock();
  }
  if (maxsize_ && q_.size() >= maxsize_) {
    if (deadline == Clock::time_point::max()) {
      ++put_waiters_;
      not_full_.wait(lk, [&] { return q_.size() < maxsize_; });
      --put_waiters_;
    } else {
      ++put_waiters_;
      bool room = not_full_.wait_until(lk, deadline, [&] { return q_.size() < maxsize_; });
      --put_waiters_;
      if (!room) return false;
    }
  }
  q_.push_back(std::move(v));
  count_.store(q_.size(), std::memory_order_relaxed);
  // A consumer that spins sees the count; only a parked one needs the (system) call.
  bool wake = get_waiters_ > 0;
  lk.unlock();
  if (wake) not_empty_.notify_one();
  return true;
}

bool ThreadChan::try_put_for(Value& v, std::chrono::nanoseconds timeout) {
  return try_put_until(v, deadline_after(timeout));
}

void ThreadChan::put(Value v, std::chrono::nanoseconds timeout) {
  if (!try_put_for(v, timeout)) throw ChanFull();
}

std::optional<Value> ThreadChan::try_get_until(Clock::time_point deadline) {
  std::unique_lock lk = lock_spinning(mu_);
  if (q_.empty()) {
    lk.unlock();
    spin_until([&] { return count_.load(std::memory_order_relaxed) != 0; }, deadline);
    lk.lock();
  }
  if (q_.empty()) {
    ++get_waiters_;
    bool got = true;
    if (deadline == Clock::time_point::max())
      not_empty_.wait(lk, [&] { return !q_.empty(); });
    else
      got = not_empty_.wait_until(lk, deadline, [&] { return !q_.empty(); });
    --get_waiters_;
    if (!got) return std::nullopt;
  }
  std::optional<Value> out(std::move(q_.front()));
  q_.pop_front();
  count_.store(q_.size(), std::memory_order_relaxed);
  bool wake = put_waiters_ > 0;
  bool more = get_waiters_ > 0 && !q_.empty();
  lk.unlock();
  if (wake) not_full_.notify_one();
  if (more) not_empty_.notify_one();
  return out;
}

std::optional<Value> ThreadChan::try_get_for(std::chrono::nanoseconds timeout) {
  return try_get_until(deadline_after(timeout));
}

void ThreadChan::wait_not_empty() {
  if (count_.load(std::memory_order_relaxed) != 0) return;
  spin_until([&] { return count_.load(std::memory_order_relaxed) != 0; }, Clock::time_point::max());
  std::unique_lock lk = lock_spinning(mu_);
  if (!q_.empty()) return;
  // Counted as a waiting get, so that a put wakes it.
  ++get_waiters_;
  not_empty_.wait(lk, [&] { return !q_.empty(); });
  --get_waiters_;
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

bool ThreadChan::empty() const {
  std::lock_guard lk(mu_);
  return q_.empty();
}

size_t ThreadChan::size() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

void ThreadChan::clear() {
  std::deque<Value> dropped;  // destroyed after the lock is released
  {
    std::lock_guard lk(mu_);
    dropped.swap(q_);
    count_.store(0, std::memory_order_relaxed);
  }
  not_full_.notify_all();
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
