// The trade-return intake: the worker that books every fill once, links it to its order, opens
// or closes position lots, refreshes positions and the account, and tells the strategy.
//
// Threads: run() is the body of the trade-return worker, the channel's only consumer.
// order_booked() runs on whichever thread stores an order (through the order book's store hook),
// holding data_lock. Everything else runs on the worker.
//
// Locking: the worker holds data_lock only to read or write books, never while it waits for the
// front (rates are fetched before a close takes the lock) and never while it pushes a notice or
// queues a query. The parked trades and the awaited link are guarded by data_lock.
//
// Waiting for an order: a fill whose order is not booked yet waits at most reply_timeout_s on the
// trade channel itself, so the booking of the order (a wake item the store hook puts there) and
// the stop token both end the wait at once; fills arriving meanwhile are kept, in their order,
// for after. A fill whose order still has not come is logged and parked; it is finished when its
// order is booked. Fills are never reordered otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/value.hpp"
#include "platform/channels/thread_chan.hpp"
#include "trader/common/component_context.hpp"
#include "trader/trades/account_recompute.hpp"
#include "trader/common/instrument_book.hpp"

namespace fg {

class Orders;
class Positions;
class Accounting;
struct TradeBooks;

class TradeIntake {
 public:
  // The intake reads the order book and asks the components below the trades (orders, positions,
  // accounting) through their operations: the lot changes of a fill go through the positions
  // component, the account figures through the accounting component. It installs the order
  // book's store hook (order_booked), so it is built before any worker starts.
  TradeIntake(const ComponentContext& ctx, const InstrumentBook& instruments, TradeBooks& books, Orders& orders,
              Positions& positions, Accounting& accounting);

  // Body of the trade-return worker: takes trade returns off `in` until the stop token.
  void run(ThreadChan& in);

  // The store hook (data_lock held): refreshes the order's fill list and price when trades of it
  // are booked (order and trade returns race on two threads), and wakes the worker when a fill
  // waits for this order or is parked for it.
  void order_booked(Record& order);

  // What the entry checks count as still held by orders whose fills are not all in the books yet
  // (data_lock held): for each order a return showed traded beyond the volume of its fills
  // booked, a copy of it working that difference (VolumeTotal, status "1"); in `lots` against
  // the fills whose lots and position record are changed, in `money` against those the account
  // shows too. An order return saying all traded may come before its trade return, and a fill
  // is stored before its lots and the account are changed; in between, the order no longer holds
  // its lots or money while the books do not show the fill yet, so a check then would count them
  // free. Orders whose fills are all booked are forgotten here, so the cost follows the orders
  // in that window, not the books.
  void unbooked_fills(std::vector<Record>& lots, std::vector<Record>& money);

  // Why a fill under `key` cannot be booked, by the check a trade return passes (a value no
  // market can have, a volume beyond what its order has left, an instrument not its order's, a
  // price outside the day's limits, or for a spread order's leg outside what the spread allows):
  // a trade a query answer brings passes the same one. Nothing checks such a trade again when its
  // order comes, so before its order only one typed as a leg ("4") goes past its own limits.
  // Empty when it may be booked. data_lock held.
  std::string refusal_of(const Record& fill, const std::string& key);

  // Whether the fills the order record counts (its VolumeTraded; of each leg for a combination)
  // are all in the trade book under its exchange link, and none of them still waits for its
  // lots, position records or account, or for its order (data_lock held). An order without a
  // link, or with nothing traded, has nothing to wait for. A fill the trade checks refused is
  // never booked; it stands for its volume of what the order counts (on its own instrument, one
  // of the order's legs for a combination) only where it could have been a fill of the order:
  // refused on the books' day (numbers restart each day, so an earlier day's refusal under the
  // same link is another order's), of the order's instrument, a whole volume from 1 within what
  // the order has left there (its VolumeTotalOriginal less the fills booked and the refusals
  // counted before it), under a TradeID no booked fill of the order carries (nor another booked
  // fill of its exchange and instrument when it was refused). Any other refusal
  // (volume 0, beyond the order, a booked fill's TradeID again) is a frame the front got wrong,
  // and the order's true fills are still to come.
  bool fills_in_books(const Record& order) const;

  // Fills parked for want of their order (for tests and displays); takes data_lock.
  std::vector<std::string> parked() const;

  // The books' day has moved (a login's answer; data_lock not held): the trade returns held for
  // a later day the books have now reached are taken next, each in its place among the returns,
  // and fills parked on an earlier day are let go, as are the fills refused on it.
  void day_moved();

  // Whether the lots show exactly the fills whose returns came before an answer that counted
  // `mark` of them (arrival_order.hpp): every one of those is handled, none after it is, and no
  // fill waits for its lots. data_lock held.
  bool lots_in_step_with(std::int64_t mark) const { return lots_through_ == mark && lots_due_.empty(); }
  // Whether the intake has handled a fill whose return came after an answer that counted `mark`
  // of them: the answer tells a moment before what the books hold. data_lock held.
  bool handled_after(std::int64_t mark) const { return lots_through_ > mark; }

 private:
  struct Taken {
    Value item;
    double t = 0.0;
    std::int64_t arrival = 0;  // its place among the trade returns taken off the channel (from 1)
  };
  struct Fill {
    std::string key;    // ex_trid
    double t = 0.0;     // intake time
    std::uint64_t epoch = 0;  // session epoch when it passed the login hold
    std::int64_t arrival = 0;  // see Taken
    std::string link;          // its order's link
    std::int64_t volume = 0;   // its Volume, counted in lots_due_ and money_due_ while due there
    std::string day;           // its TradingDay (empty when it carries none)
    // Whether its order was booked when the fill was checked: a fill that came before its order
    // is checked against it again once the order is found.
    bool order_checked = false;
  };

  // The next item: those taken early first, then the channel.
  Taken next();
  // The policy's clock (ctx_.now) in seconds since the epoch, not the wall clock the name
  // suggests: a fill's intake time becomes the account's local_timestamp, which follows the books'
  // clock under every policy.
  double wall_now() const;
  // Books the fill once; false when it was booked already (nothing more happens for it; a fill
  // whose facts differ from the booked one is logged, once per key).
  bool book(Record rsp, Fill& fill, std::string& link);
  // Waits for the fill's order; an empty record at the time-out or the stop.
  Record await_order(const Fill& fill, const std::string& link);
  // Steps after the order link: the order's fills, the open or close, positions, account,
  // notices, token. `order` is the fill's order as looked up (taken, so that the link can write
  // the book's record in place while it is the same record).
  void finish(const Fill& fill, Record order);
  void open_lot(const Record& trade, const Record& order, const Record& position, const Fill& fill);
  std::vector<std::string> close_lots(const Record& trade, const Record& order, const Fill& fill);
  // The account recompute after the fill, unless an account answer is newer than its intake
  // time or counts the fill already (its return came before that answer). Returns the account
  // to tell the strategy, none when nothing was recomputed.
  Value recompute_account(const Record& trade, const Fill& fill);
  // The account end where the account is the sum of the lots (FillAccountEnd::LotSums), under
  // the same tests of time and of a counting answer.
  void sum_lots_into_account(const Record& trade, const Fill& fill);
  // Whether an account answer counts the fill already (its return came before that answer).
  bool counted_by_an_answer(const Fill& fill) const;
  // Whether the last login's lots answer (its combination rows answer) holds the fill already:
  // its return came before that answer, and the intake, held during the login, takes it only
  // now. data_lock held.
  bool lots_answered(const Fill& fill) const;
  bool rows_answered(const Fill& fill) const;
  // The account step's figures that may wait for the front: taken without data_lock.
  trades::AccountInputs account_inputs(const Record& trade);
  // An item just taken off the channel, stamped with the time and its place among the returns.
  Taken taken(Value item);
  // Takes a booked trade out of the trade book again (a fill its order, found after it, cannot
  // have made) and links the order's fills anew. data_lock held.
  void withdraw_trade(const std::string& key, const std::string& order_id);
  // The order's fills as the trade book holds them, after a fill came or went. data_lock held.
  void relink_order(Record& order, const std::string& order_id);
  // Parked fills whose order is now booked, each finished in the order it was parked.
  void release_parked();
  // Trade returns held for a later day that the books have reached go ahead of the channel, in
  // the order they came, with the place among the returns they had.
  void release_later_days();
  void log_line(const std::string& text);

  const ComponentContext& ctx_;
  const InstrumentBook& instruments_;
  TradeBooks& books_;
  Orders& orders_;
  Positions& positions_;
  Accounting& accounting_;

  ThreadChan* in_ = nullptr;   // set under data_lock when the worker starts
  std::deque<Taken> ahead_;    // items taken off the channel while a fill waited for its order
  // Trade returns taken off the channel so far: the channel keeps the order the callback intake
  // put them in, so this counts as the trader's ArrivalOrder counts them.
  std::int64_t arrivals_ = 0;
  bool stop_seen_ = false;
  // Set by day_moved: returns held for a later day may be due.
  std::atomic<bool> later_due_{false};

  // Guarded by data_lock.
  std::string awaited_link_;  // ExchangeID/OrderSysID link of the fill waiting now
  std::vector<std::pair<Fill, std::string>> parked_;         // fill, link; in parking order
  std::unordered_map<std::string, int> parked_links_;        // link -> parked fills
  std::unordered_set<std::string> changed_logged_;           // keys logged for changed facts
  // A fill the checks refused, as far as the question whether it may stand for a fill of its
  // order needs it.
  struct Refused {
    std::string trade_id;    // its TradeID, blanks left out
    std::string instrument;  // its InstrumentID
    std::int64_t volume = 0;  // its Volume; 0 when it is not a whole number
    std::string day;          // its TradingDay (the books' day it was refused on)
    // Whether another fill booked when it was refused carried its exchange and TradeID.
    bool number_taken = false;
  };
  // Key -> the day its fill was refused and logged on: a later day's fill under the same key
  // (numbers restart each day) is refused and logged on its own.
  std::unordered_map<std::string, std::string> refused_logged_;
  // Link -> the fills under it the checks refused, once per fill, for fills_in_books. Those of
  // a day that ended are let go at the day's move (and never count after it).
  std::unordered_map<std::string, std::vector<Refused>> refused_;
  // Whether the fill under `key` of `day` is refused for the first time (noting it). data_lock held.
  bool first_refusal(const std::string& key, const std::string& day);
  // Keeps a refused fill under its link. data_lock held.
  void count_refused(const std::string& link, Refused fill);
  // Link -> volume of its fills stored in the trade book (waiting for their order, parked, or
  // being booked) whose lots and position records are not changed yet, and whose account
  // figures are not.
  std::unordered_map<std::string, std::int64_t> lots_due_, money_due_;
  // The place (arrival) of the last trade return the lots are through: handled to its end
  // (dropped as a replay, parked or given up), or booked as far as its lots and position records,
  // which is before its follow-up queries are asked.
  std::int64_t lots_through_ = 0;
  // Link -> order_id of the orders a return showed traded whose fills may not all be booked yet.
  std::unordered_map<std::string, std::string> traded_orders_;
};

// The wake item the store hook puts on the trade channel (never a trade return).
extern const char* const kOrderBookedWake;

}  // namespace fg
