// A trading day's records: the order and trade books hold the records of one trading day, the
// books' day; the records of earlier days stand aside on a shelf, each under its own day.
//
// The rule, whole:
//  - An order or a trade is one of its trading day, the TradingDay it carries. Exchanges number
//    orders (OrderSysID) and trades (TradeID) per trading day, so a later day hands the same
//    numbers to other orders and fills: a record of one day must never meet another day's
//    numbers (a look-up by exchange link, the fill check of what an order has left, the replay
//    check of a trade key, a fee looked up by TradeID).
//  - The books' day moves forward only, and only on the broker's word: at a login that answers a
//    later TradingDay (a front started on the new day, the night session of the next trading
//    day). One frame never moves it: a return of a later day than the books' (a front that
//    carried its connection over the day change, or a faulty or forged frame) is held apart,
//    logged, and taken as any return once the books have reached its day; it never reaches
//    today's books. The holding pen has a limit (kHeldLaterDays): past it a return is logged
//    and not kept.
//  - The broker's word is asked for at once: the first return of the trader's own session (the
//    FrontID and SessionID of its login) dated a later day than the books', or the answer to its
//    own account query dated so, has the trader log in again (ask_for). A login that answers the
//    books' day confirms nothing: nothing moves, the return stays held. The day is not taken as
//    asked for good, though: a front may answer a forged or early return with today and start
//    that very day later on the same link, so a later day asks again while its returns or
//    answers keep coming, at most once per pace (the trader gives its reply time-out): one
//    login per pace, never a loop of logins, never a day left unasked. A login that moves the
//    day has answered the ask: the pace starts again with the next ask, so a day the front
//    starts soon after the one just reached is asked for at once.
//  - When the day moves, every record of an earlier day leaves the books for the shelf, under its
//    day and the key it had (order_id, trade_id); the books' indexes are rebuilt over what stays.
//    Every order left in the books then is the earlier day's, whatever its session key: one the
//    trader failed itself goes on the shelf of the books' old day too, so the new day's session
//    (whose numbers may start over) never meets it. An order sent and not yet answered (its
//    placeholder, "a", carries no TradingDay) is not known to be either day's: the front may
//    have taken it after the change. It stays in the books, unsettled, until the login's order
//    answer is whole (the new session sends nothing before that): an order the answer lists, or
//    one whose returns came meanwhile, is the new day's and carries on as it is; one still
//    without an answer then leaves for the old day's shelf as below (settle_unanswered), before
//    the answer's own rule for placeholders of other sessions. An order whose held returns are of the day the
//    books reach (sent on the new day, its returns held until a login reached it) is that day's:
//    it stays in the books as it is, and its returns, taken once the day has moved, carry it on
//    (the order-return worker books them at the move, ahead of the login's own answers, so each
//    of their states is told in order).
//    Every other order leaves with a final state: the one the
//    front reported, or, where it reported none, cancelled by the day's end (kDayEndStatusMsg);
//    begin_day names the orders it ended so, and their final state is told to the strategy.
//    Only an order that outlives its day by its own terms (good till a date or till cancelled,
//    still working) stays in the books as it is: the front carries it over, and its returns,
//    dated the day it was placed, are the books' (carried_over).
//  - A record of an earlier day that comes after the move (a front still answering or replaying
//    that day) goes on its day's shelf, merged under its key as the books merge, never into the
//    books; a report behind the one kept (an order ended by the day's end reported working
//    again) changes nothing.
//  - A record whose TradingDay is not a date (missing, empty, not eight digits) is the books' own,
//    today's, and meets every check as today's: a day that is not a date never excuses a record
//    from a check (the day's price limits apply unless two dates say the record is another day's).
//    A trade return takes the books' day into its TradingDay (date_as_today), so its lot opens as
//    today's and leaves with today at the day's move; a trade of an answer that stays undated
//    stays where it is.
//  - Before any login the books have no day and nothing is set aside or held (a seeded session
//    keeps all its records in its books).
// So today's records keep the keys the strategy knows, and the earlier days' stay readable as
// theirs: the shelf keeps each day's records, and the session writes each day that changed into
// files of its own beside order.csv and trade.csv (see answer_branches.hpp).
//
// Threads: every call is made holding data_lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/value.hpp"
#include "trader/common/book_index.hpp"

namespace fg::books {

// The TradingDay a record carries as eight digits, or an empty text when it carries none that
// reads so.
std::string record_day(const Record& r);

// Whether `order` is working on terms that outlive its trading day (TimeCondition good till a
// date or good till cancelled): the front carries it into the next day.
bool outlives_its_day(const Record& order);
// Whether the books hold `order`, a return of an earlier day under `key`, as an order carried
// over from that day: its return is the books' own, not the shelf's.
bool carried_over(const Record& orders, const std::string& key, const Record& order);

// The StatusMsg of an order the day's end finished where the front reported no final state.
inline constexpr const char* kDayEndStatusMsg = "交易日已结束,委托未见终态,已置为撤单";
// How many returns of later days a book holds at most (a front that floods them is not kept).
inline constexpr std::size_t kHeldLaterDays = 10000;

class DayShelf;

// Whether `report` is behind the record `kept` under its key (an order's state never goes back:
// the order rules' report_is_behind); null: no report is.
using Behind = bool (*)(const Record& kept, const Record& report);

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
  // Whether `r` is of a later day than the books' (never before the first login).
  bool later(const Record& r) const;
  // Puts a record of an earlier day on its day's shelf (merged into one kept under its key,
  // unless `behind` says it is behind that one). True when the key was not yet on that day's
  // shelf.
  bool put(const std::string& key, const Record& r, Behind behind = nullptr);
  // The records kept for `day` (key -> record), null when none.
  const Record* records_of(const std::string& day) const;
  // The days changed since the last call, oldest first; they count as taken from then on.
  std::vector<std::string> take_changed();
  // The latest earlier day whose shelf keeps `key`; empty when none does.
  std::string day_of(const std::string& key) const;

  // Holds `item`, a return of the later day `day`, until the books reach that day; `order_id`
  // names the order an order return is of (empty for a trade). False when the pen is full: the
  // item is not kept.
  bool hold(const std::string& day, Value item, std::string order_id = {});
  // Whether a return of the trader's own session (or an answer to its own query) dated `day`,
  // seen at `now`, asks the broker for its word (a login): true for a day later than the books'
  // when no ask was made since the books' day last moved, or the last one (for whatever day)
  // was made `pace` or more before `now`; false for a day that is not a date or not later than the books', and before the
  // first login. A true answer counts as an ask made at `now`.
  bool ask_for(const std::string& day, std::chrono::steady_clock::time_point now,
               std::chrono::steady_clock::duration pace);
  // The held items whose day the books have reached, in the order they came; they leave the pen.
  std::vector<Value> take_due();
  // How many items the pen holds.
  std::size_t held() const noexcept { return later_.size(); }
  // True at the first refusal of a full pen (and again once it has had room since): the line
  // that says so is written once, not at every frame of a flood.
  bool tell_full() noexcept { return !std::exchange(full_told_, true); }

 private:
  friend bool begin_day(DayBooks books, const std::string& day, std::vector<std::string>* ended);
  friend bool settle_unanswered(DayBooks books, std::vector<std::string>* ended);
  std::string day_;
  // Orders sent and not answered when the day moved, kept in the books until the login's order
  // answer: key -> the day the books had then.
  std::map<std::string, std::string> unsettled_;
  std::map<std::string, Record> earlier_;  // day -> key -> record
  std::set<std::string> changed_;
  struct Held {
    std::string day;
    std::string order_id;  // the order an order return is of; empty for a trade
    Value item;
  };
  std::deque<Held> later_;  // in arrival order
  // When a login was last asked for; empty before the first ask and since the day last moved.
  std::optional<std::chrono::steady_clock::time_point> asked_at_;
  bool full_told_ = false;
};

// Writes the books' day into `trade` when its TradingDay is not a date (record_day reads none) and
// the books have a day: from then on it is today's for every check and for its lot. True when
// written; before the first login nothing is.
bool date_as_today(Record& trade, const DayShelf& shelf);

// Moves the books to `day` when it reads as a day later than theirs (or they have none yet):
// every record of an earlier day leaves its book for its shelf, and, when the books had a day,
// every order left without one too, but for one whose held returns (the order shelf's pen) are
// of a day the books now reach. An order that leaves without a final state is finished as
// cancelled by the day's end; its key is appended to `ended` where given. True when a record
// moved. Only a login's answer calls it.
bool begin_day(DayBooks books, const std::string& day, std::vector<std::string>* ended = nullptr);

// After the login's order answer, whole: every order begin_day kept unsettled that is still an
// unanswered placeholder leaves the books for the shelf of the day the books had at the move, as
// begin_day sets an order aside (the front's record of that day, where the shelf holds one, is
// kept; a state that is not final is finished as cancelled by the day's end, its key appended to
// `ended`). The others are the new day's and stay. True when a record moved.
bool settle_unanswered(DayBooks books, std::vector<std::string>* ended = nullptr);

// A trade coming into the book: when it is of an earlier day, it is put on its shelf and true is
// returned (the caller does not store it). A trade of a later day is not this function's (the
// caller holds it: DayShelf::later); false is returned. `first`, where given, tells whether its
// key was not yet on that day's shelf (a front replaying an earlier day brings the same records
// again).
bool shelve_trade(DayBooks books, const std::string& key, const Record& trade, bool* first = nullptr);
// An order coming into the book: put on its shelf when it is of an earlier day (true); `first`
// as for shelve_trade; a report `behind` the one kept changes nothing.
bool shelve_order(DayShelf& shelf, const std::string& key, const Record& order, bool* first = nullptr,
                  Behind behind = nullptr);

}  // namespace fg::books
