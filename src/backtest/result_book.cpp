// The back-test result table.
#include "backtest/result_book.hpp"

#include <utility>

namespace fg {

void ResultBook::append(Record row) {
  Value v(std::move(row));
  std::lock_guard lk(mu_);
  rows_.push_back(std::move(v));
}

List ResultBook::rows() const {
  std::lock_guard lk(mu_);
  return rows_;
}

std::size_t ResultBook::size() const {
  std::lock_guard lk(mu_);
  return rows_.size();
}

}  // namespace fg
