// The order in which trade returns and the answers of the books (account, lots, combination rows)
// came from the front, as the callback intake saw them: such an answer counts every trade whose
// return came before its first record.
//
// Why: the trade returns and the answers are taken by two workers from two channels, so an answer
// can be merged into the books before a trade that it already counts is taken by the trade
// intake, and a login takes its answers one after the other while fills go on. The front sends a
// fill's trade return before any answer it composes after the fill, so the callback intake, which
// sees both in the front's order, can tell which trades an answer counts: those whose returns
// came before it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace fg {

class ArrivalOrder {
 public:
  // A trade return came (callback thread), before it is put on the trade channel.
  void trade_arrived() noexcept { trades_.fetch_add(1, std::memory_order_acq_rel); }
  // A record of the answer of request `n` came (callback thread), before it is put on its
  // channel: notes how many trade returns came before the answer's first record (the front
  // composed the answer once, before it sent that record).
  void answer_arrived(std::int64_t n) {
    std::lock_guard lk(mu_);
    marks_.emplace(n, trades_.load(std::memory_order_acquire));
    // Notes of answers nobody took (an error answer, an answer put on the channel by hand) must
    // not pile up: the oldest go.
    while (marks_.size() > kKept) marks_.erase(marks_.begin());
  }
  // The trade returns that came before the answer of request `n` (the answer's worker, at any
  // packet of it): every packet of one answer is placed by the same mark, which is let go with
  // the answer's `last` packet. nullopt when no answer of `n` was seen.
  std::optional<std::int64_t> trades_before_answer(std::int64_t n, bool last) {
    std::lock_guard lk(mu_);
    auto it = marks_.find(n);
    if (it == marks_.end()) return std::nullopt;
    const std::int64_t m = it->second;
    if (last) marks_.erase(it);
    return m;
  }

 private:
  static constexpr std::size_t kKept = 64;
  std::atomic<std::int64_t> trades_{0};
  std::mutex mu_;
  std::map<std::int64_t, std::int64_t> marks_;
};

}  // namespace fg
