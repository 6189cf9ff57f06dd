// The back-test result table (_result_data): one row per fill and per trading day, in the order
// they were made. The host appends the first row when it builds the trader; the fill appends its
// rows with data_lock held; the replay's report and Python read copies from any thread.
//
// A fill's row is the account after the fill merged with the finished order and a few entries of
// its own. It is kept as parts and merged when it is read: a fill then costs no row-sized record,
// and a reader gets the row the merge would have made at the fill. The order and the tail are
// copies sharing their bodies. The account is kept as a base account of the book's own, shared
// by the rows, and the entries where the row's account differs from it: holding a copy of the
// live account instead would make its next write (the next fill's) copy the whole record.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "core/value.hpp"

namespace fg {

class ResultBook {
 public:
  // Appends one whole row. Safe from any thread.
  void append(Record row);
  // Appends the row `account` updated with `order`, then with `tail`. Safe from any thread.
  void append(Record account, Record order, Record tail);
  // Every row, in order, as plain records. Safe from any thread, without data_lock.
  List rows() const;
  std::size_t size() const;

 private:
  struct Parts {
    Record base;     // the book's base account when the row was made, never written
    Record changed;  // the row's account entries that are not the base's, by place
    Record order, tail;  // empty for a whole row
  };
  // Its own small lock, so readers need not take data_lock.
  mutable std::mutex mu_;
  std::vector<Parts> rows_;
  // A copy of an account with a body of its own (no book's); replaced by the next account whose
  // keys do not stand where its keys stand.
  Record base_;
};

}  // namespace fg
