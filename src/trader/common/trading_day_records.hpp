// A trading day's records: the order and trade books hold the records of one trading day, the
// books' day; the records of earlier days stand aside on a shelf, each under its own day.
//
// The rule, whole:
//  - An order or a trade is one of its trading day, the TradingDay it carries. Exchanges number
//    orders (OrderSysID) and trades (TradeID) per trading day, so a later day hands the same
//    numbers to other orders and fills: a record of one day must never meet another day's
//    numbers (a look-up by exchange link, the fill check of what an order has left, the replay
//    check of a trade key, a fee looked up by TradeID).
//  - The books' day moves forward only: at a login that answers a later TradingDay (a front
//    started on the new day, the night session of the next trading day), and at a trade return
//    of a later day than the books' (a connection carried over the day change). When it moves,
//    every record of an earlier day leaves the books for the shelf, under its day and the key it
//    had (order_id, trade_id); the books' indexes are rebuilt over what stays.
//  - A record of an earlier day that comes after the move (a front still answering or replaying
//    that day) goes on its day's shelf, merged under its key as the books merge, never into the
//    books.
//  - A record without a readable TradingDay (an order sent and not answered yet, whose
//    placeholder carries none) is the books' own: it stays where it is.
//  - Before any login the books have no day and nothing is set aside (a seeded session keeps all
//    its records in its books).
// So today's records keep the keys the strategy knows, and the earlier days' stay readable as
// theirs: the shelf keeps each day's records, and the session writes each day that changed into
// files of its own beside order.csv and trade.csv (see answer_branches.hpp).
//
// Threads: every call is made holding data_lock.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "trader/common/book_index.hpp"

namespace fg::books {

// The TradingDay a record carries as eight digits, or an empty text when it carries none that
// reads so.
std::string record_day(const Record& r);

class DayShelf;

// The two books and their shelves, as the room moves them together.
struct DayBooks {
  Record& orders;
  OrderIndex& order_index;
  DayShelf& order_shelf;
  Record& trades;
  TradeIndex& trade_index;
  DayShelf& trade_shelf;
};

// One book's earlier days.
class DayShelf {
 public:
  // The books' day; empty before the first login.
  const std::string& day() const noexcept { return day_; }
  // Whether `r` is of an earlier day than the books'.
  bool earlier(const Record& r) const;
  // Puts a record of an earlier day on its day's shelf (merged into one kept under its key).
  // True when the key was not yet on that day's shelf.
  bool put(const std::string& key, const Record& r);
  // The records kept for `day` (key -> record), null when none.
  const Record* records_of(const std::string& day) const;
  // The days changed since the last call, oldest first; they count as taken from then on.
  std::vector<std::string> take_changed();

 private:
  friend bool begin_day(DayBooks books, const std::string& day);
  std::string day_;
  std::map<std::string, Record> earlier_;  // day -> key -> record
  std::set<std::string> changed_;
};

// Moves the books to `day` when it reads as a day later than theirs (or they have none yet):
// every record of an earlier day leaves its book for its shelf. True when a record moved.
bool begin_day(DayBooks books, const std::string& day);

// A trade coming into the book: when it is of a later day, the books first move to that day;
// when it is of an earlier day, it is put on its shelf and true is returned (the caller does not
// store it). `first`, where given, tells whether its key was not yet on that day's shelf (a
// front replaying an earlier day brings the same records again).
bool shelve_trade(DayBooks books, const std::string& key, const Record& trade, bool* first = nullptr);
// An order coming into the book: put on its shelf when it is of an earlier day (true); `first`
// as for shelve_trade.
bool shelve_order(DayShelf& shelf, const std::string& key, const Record& order, bool* first = nullptr);

}  // namespace fg::books
