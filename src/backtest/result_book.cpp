// The back-test result table.
#include "backtest/result_book.hpp"

#include <utility>

namespace fg {

void ResultBook::append(Record row) { append(std::move(row), Record{}, Record{}); }

void ResultBook::append(Record account, Record order, Record tail) {
  Parts p{std::move(account), std::move(order), std::move(tail)};
  std::lock_guard lk(mu_);
  rows_.push_back(std::move(p));
}

List ResultBook::rows() const {
  std::vector<Parts> parts;
  {
    std::lock_guard lk(mu_);
    parts = rows_;  // shared bodies: the merge below runs without the lock
  }
  List out;
  out.reserve(parts.size());
  for (Parts& p : parts) {
    Record row = std::move(p.account);
    row.update(p.order);
    row.update(p.tail);
    out.emplace_back(std::move(row));
  }
  return out;
}

std::size_t ResultBook::size() const {
  std::lock_guard lk(mu_);
  return rows_.size();
}

}  // namespace fg
