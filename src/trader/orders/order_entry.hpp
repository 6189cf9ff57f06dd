// Order entry: the checks in their order, the legs' funds and closable volumes, the send and the
// wait for the order road's reply, and what becomes of an order whose caller stopped waiting.
//
// Threads: insert_order runs on its caller's thread (the operation dispatcher, a strategy
// thread); it blocks in quote and rate queries and in the wait for its own reply, so it must
// never run on the response dispatcher's thread nor under data_lock. It holds data_lock to read
// the instrument book, the working orders and the account, and the components it asks
// (Positions::store_frozen writes the frozen volumes into a stored position record) and the log
// take it themselves. The operation dispatcher leaves the wait for the reply (and what is made
// of it) to its later-answers thread when the order waits on the order road (answer_later).
//
// Held orders: an order that passed its checks may wait at the rate gate, unsent and so not in
// the order book, while other orders are checked (the dispatcher's next ones, other threads').
// The checks that read what earlier orders hold (the self-trade guard, the funds, the closable
// lots) therefore run twice: first, with the quote and rate queries they may wait for, over the
// book; then again over the book and the held orders, in one hold of data_lock that also holds
// the order (admit), so that whichever thread checks next sees it, exactly as the book will once
// it is sent. The second run asks only for rates at hand (the first asked for them), so nothing
// in it waits, and takes the book's frozen margin and fees of the first run again while no
// order was stored since. A held order counts until the book holds it (sent, or booked "5") or
// until the order road drops it unsent (release). The second run also counts, as working orders,
// what orders still hold for fills not yet in the lots and the account (an order return saying
// all traded comes before its trade return): the lot a close took, or the money an open holds,
// is not free twice in that window. What the first run writes (a closing leg's
// frozen volumes in the stored position record) stays the book's alone.
//
// Results: a refusal text; the road's reply {order_id: placeholder record}; the road's own text
// when it could not send; or, when no reply came within the reply time-out, the pending form
// {order_id: {'order_id', 'pending': True, 'StatusMsg': the time-out text}} - the order may be
// live and must not be sent again. insert_order never raises: what the checks leave open (a
// missing key, a quote that cannot be had, a leg the instrument book lacks, a request that
// cannot be built) is refused with a text naming the cause, and nothing is sent.
//
// Every order_id handed out reaches a final state: an order dropped unsent after its caller got
// the pending form (drained at a connect or loss, refused at send, session changed) is booked
// with status "5" and the reason, and its notice is pushed (order_unsent).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/value.hpp"
#include "trader/common/book_index.hpp"
#include "trader/common/component_context.hpp"
#include "trader/common/instrument_book.hpp"
#include "trader/common/request_record.hpp"
#include "trader/orders/told_states.hpp"

namespace fg {

class Accounting;
class Positions;

// The books order entry writes (an order dropped unsent) and reads (the working orders).
struct EntryBooks {
  Record* orders = nullptr;
  books::OrderIndex* index = nullptr;
  books::ToldStates* told = nullptr;  // what the strategy has been told of each order
};

class OrderEntry {
 public:
  // Order entry asks the components below the orders for quotes, rates, frozen funds and the
  // account (accounting) and for the position records (positions), through their operations;
  // each takes data_lock itself where it reads a book, and none is called with data_lock held
  // when it can wait. The frozen close volumes go into the stored position record through
  // Positions::store_frozen.
  OrderEntry(ComponentContext& ctx, const InstrumentBook& instruments, EntryBooks books, Accounting& accounting,
             Positions& positions);

  // The operation. `i` is the caller's request: it gets wait_return after the instrument check,
  // loses _signal_quote after the parameter check, and gets the keys the request builder writes.
  Value insert_order(Record& i);
  // A request that is not a dict: refused.
  Value refuse_request(const Value& i);

  // The order road dropped the order request `req` unsent and no caller took the reply: when
  // its caller got the pending form, the order is booked "5" with `reason` and its notice
  // pushed; otherwise it is remembered for a moment, in case that caller is just giving up.
  // Takes data_lock; the caller holds none of the trader's locks.
  void order_unsent(const Record& req, const std::string& reason);
  // The order road booked the placeholder of `order_id`: it is no longer pending. The caller
  // holds data_lock.
  void order_sent(const std::string& order_id);
  // Who tells the checks what orders still hold for fills not yet booked into the lots and the
  // account (Orders::on_unbooked_fills). The caller holds data_lock.
  void on_unbooked_fills(std::function<void(std::vector<Record>& lots, std::vector<Record>& money)> hook) {
    unbooked_ = std::move(hook);
  }
  // The order road will not send the order of `request` (refused at the send, dropped unsent,
  // the trader stopping): it no longer holds anything. Takes data_lock; the caller holds none of
  // the trader's locks.
  void release(const RequestRecord& request);

 private:
  struct Dropped {
    std::string order_id;
    Record request;
    std::string reason;
  };
  // What the second run of the checks reads again of each leg: the cost the funds check
  // charged an opening leg, or the position record a closing leg was checked against (before
  // its frozen volumes).
  struct LegFacts {
    Value leg;
    Value exchange;
    bool opening = false;
    double cost = 0.0;
    Record position;
  };
  // The frozen margin and fees of the book's working orders as the first run of the checks took
  // them, and the book's stamp (book_stamp) from just before.
  struct BookFunds {
    std::array<std::uint64_t, 3> stamp;
    double margins = 0.0, commissions = 0.0;
  };
  // An order that passed its checks and is not booked yet: its request as the road holds it, the
  // request as checked, and the record it will be booked as (placeholder_order), made when
  // another order's checks first read it (most orders are booked before any other is checked).
  struct Held {
    RequestRef request;
    Record checked;
    std::optional<Record> order;
  };

  // Logs (printing) and returns a refusal.
  Value refuse(const std::string& text);
  // A copy of the account book and the loss its holds took off (Accounting::loss_in_holds),
  // taken in one hold of data_lock.
  std::pair<Record, double> account_copy() const;
  // The flow after the instrument check; refusals come back as text, errors are thrown.
  Value checked_send(Record& i, const Record& instrument);
  Value legs(Record& i, const Record& instrument, const Record& quote);
  // Admits the order (admit), sends it, then waits for its reply (reply_of), or leaves that
  // wait to be run later when the context's answer_later takes it (the result is then not used).
  Value send_and_wait(Record& i, const Record& quote, const std::vector<LegFacts>& legs,
                      const std::optional<BookFunds>& book_funds);
  // The second run of the checks over the book and the held orders, and on passing, the order
  // held as `request`; the refusal text, empty when admitted. Takes data_lock for the whole. The
  // book's funds figures of the first run stand while its stamp has not moved.
  std::string admit(const Record& i, const Record& quote, const std::vector<LegFacts>& legs,
                    const std::optional<BookFunds>& book_funds, const RequestRef& request);
  // Which stores the order book has seen (its index's rebuilds and stores, its size): equal
  // stamps, the same working orders. Takes data_lock.
  std::array<std::uint64_t, 3> book_stamp() const;
  // The records of the held orders the book does not hold yet; the others are forgotten. The
  // caller holds data_lock.
  std::vector<Record> held_orders();
  // The frozen volumes of `leg`: the book's working orders' and the held orders'. The caller
  // holds data_lock.
  Record frozen_with(const Value& leg, const std::vector<Record>& held);
  // The result made of the order road's reply to `ref` (the request as sent: `i`).
  Value reply_of(const RequestRef& ref, Record& i);
  // Books a dropped order "5" and gives its notice. The caller holds data_lock.
  Value book_dropped(const std::string& order_id, const Record& request, const std::string& reason);
  // The account's working orders of the instrument on the side opposite to the order's, in book
  // order, that the self-trade guard must read: those resting at the quote's best price of that
  // side (read through the index by price), or all of them where the guard would meet a missing
  // field or a price the index does not hold.
  std::vector<Record> opposite_working_orders(const Value& id, bool sell, const Record& quote);

  ComponentContext& ctx_;
  const InstrumentBook& instruments_;
  EntryBooks books_;
  Accounting& accounting_;
  Positions& positions_;
  // All under data_lock.
  std::unordered_set<std::string> pending_;
  std::deque<Dropped> dropped_;  // the last few dropped while nobody waited
  std::vector<Held> held_;       // in the order they were admitted
  std::function<void(std::vector<Record>& lots, std::vector<Record>& money)> unbooked_;
};

}  // namespace fg
