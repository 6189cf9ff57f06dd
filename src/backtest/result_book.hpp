// The back-test result table (_result_data): one row per fill and per trading day, in the order
// they were made. The host appends the first row when it builds the trader; the fill appends its
// rows with data_lock held; the replay's report and Python read copies from any thread.
#pragma once

#include <cstddef>
#include <mutex>

#include "core/value.hpp"

namespace fg {

class ResultBook {
 public:
  // Appends one row. Safe from any thread.
  void append(Record row);
  // A copy of every row, in order (each row shares its body until written). Safe from any
  // thread, without data_lock.
  List rows() const;
  std::size_t size() const;

 private:
  // Its own small lock, so readers need not take data_lock.
  mutable std::mutex mu_;
  List rows_;
};

}  // namespace fg
