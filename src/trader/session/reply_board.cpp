// Reply boards: per-request-number slots where a waiting caller takes only its own reply.
#include "trader/session/reply_board.hpp"

namespace fg {

void ReplyBoard::expect(std::int64_t n) {
  std::lock_guard lk(mu_);
  slots_.try_emplace(n);
}

// A filled slot refuses a second post, so the first item for a number wins; waiters are woken only
// after the lock is released.
bool ReplyBoard::post(std::int64_t n, Value v) {
  {
    std::lock_guard lk(mu_);
    auto it = slots_.find(n);
    if (it == slots_.end() || it->second.filled) return false;
    it->second.filled = true;
    it->second.value = std::move(v);
  }
  cv_.notify_all();
  return true;
}

// Without a slot opened earlier by expect(), this returns empty at once without waiting. The wait
// also ends when forget() erases the slot. Afterwards the slot is erased even on timeout, so a
// post arriving late finds no slot and is dropped.
std::optional<Value> ReplyBoard::take(std::int64_t n, Clock::time_point deadline) {
  std::unique_lock lk(mu_);
  auto it = slots_.find(n);
  if (it == slots_.end()) return std::nullopt;
  cv_.wait_until(lk, deadline, [&] {
    if (closed_) return true;
    auto f = slots_.find(n);
    return f == slots_.end() || f->second.filled;
  });
  it = slots_.find(n);
  if (it == slots_.end()) return std::nullopt;
  std::optional<Value> out;
  if (it->second.filled) out = std::move(it->second.value);
  slots_.erase(it);
  return out;
}

// Wakes every waiter, so a take() blocked on n returns empty at once.
void ReplyBoard::forget(std::int64_t n) {
  {
    std::lock_guard lk(mu_);
    slots_.erase(n);
  }
  cv_.notify_all();
}

bool ReplyBoard::expects(std::int64_t n) const {
  std::lock_guard lk(mu_);
  return slots_.count(n) != 0;
}

// closed_ is never reset. A take() after close still yields an item already posted to its slot,
// because it returns whatever was filled before erasing the slot.
void ReplyBoard::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool ReplyBoard::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

bool ReplyBoard::filled(std::int64_t n) const {
  std::lock_guard lk(mu_);
  auto it = slots_.find(n);
  return it != slots_.end() && it->second.filled;
}

std::size_t ReplyBoard::open_slots() const {
  std::lock_guard lk(mu_);
  return slots_.size();
}

}  // namespace fg
