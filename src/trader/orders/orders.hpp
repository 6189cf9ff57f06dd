// The orders component: the order book, order entry and cancellation, the order and trade
// lookups and the order-return worker.
//
// Locking: books() hands out the order book to a caller that holds data_lock; every operation
// takes the lock itself. run_returns() is the order-return worker's body.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>
#include <optional>

#include "core/value.hpp"
#include "platform/channels/thread_chan.hpp"
#include "trader/common/book_index.hpp"
#include "trader/common/book_views.hpp"
#include "trader/common/component_context.hpp"
#include "trader/common/instrument_book.hpp"
#include "trader/common/trading_day_records.hpp"
#include "trader/orders/order_entry.hpp"
#include "trader/orders/order_risk.hpp"
#include "trader/orders/order_lookups.hpp"
#include "trader/orders/order_returns.hpp"
#include "trader/orders/told_states.hpp"

namespace fg {

struct OrderBooks {
  Record orders;  // order_id -> order record    (OrderDict)
  // order_id -> the last refused-cancel record of that order (CancelOrderDict; kept only when
  // the order-return consumer answers the road, see TraderPolicy).
  Record cancel_failures;
  Value frame;    // its frame twin              (OrderData)
  // Kept by books::store_order, the one way every writer stores an order.
  books::OrderIndex index;
  // The earlier trading days' orders and the books' day (trading_day_records.hpp).
  books::DayShelf shelf;
  // The state of each order the strategy has been told (told_states.hpp).
  books::ToldStates told;
};

class Orders {
 public:
  // Order entry asks `accounting` and `positions`, the components below, for what its checks read.
  Orders(ComponentContext ctx, const InstrumentBook& instruments, Accounting& accounting, Positions& positions);
  // The trade book the trade lookups read (the trades component's, above this one), handed over
  // once by the owner before the workers start; a lookup before it raises.
  void read_trades(books::TradeBookView trades) { trades_.emplace(trades); }

  // The books; the caller holds data_lock.
  OrderBooks& books() noexcept { return books_; }
  const OrderBooks& books() const noexcept { return books_; }
  // Sets who hears of every stored order: the order book's store function calls `hook` with the
  // booked record, data_lock held (OrderIndex::on_store: it must not wait and must not store
  // another order). Trade intake sets it when it is built; takes data_lock.
  void on_order_stored(std::function<void(Record& stored)> hook);
  // Sets who tells order entry's checks what orders still hold for fills whose lots and money
  // are not booked yet (TradeIntake::unbooked_fills); called with data_lock held. Trade intake
  // sets it when it is built; takes data_lock.
  void on_unbooked_fills(std::function<void(std::vector<Record>& lots, std::vector<Record>& money)> hook);
  // Sets who tells whether the fills an order return counts (its VolumeTraded) are all in the
  // trades, lots, positions and account (TradeIntake::fills_in_books); called with data_lock
  // held. Trade intake sets it when it is built; takes data_lock.
  void on_fills_in_books(std::function<bool(const Record& order)> hook);
  // Trade intake has finished a fill: wakes the order-return worker when a final return waits for
  // its fills. Takes no lock.
  void fills_booked();
  // The books' day has moved (a login's answer, data_lock not held): the order returns held for
  // a later day the books have now reached go to the order-return worker.
  void day_moved();
  // The order book as the components below this one read it; the caller holds data_lock.
  books::OrderBookView view() noexcept { return {books_.orders, books_.index}; }

  // The order road is about to hand order `oid` to the native API. From here until
  // book_sent_order or send_failed, a return of that order (which the front may send before the
  // native call has even come back) is known as ours, not an order placed elsewhere. Takes only
  // the component's own small lock, never data_lock, so the order road stays short.
  void order_sending(const std::string& oid);
  // The native call refused order `oid`: nothing went out.
  void send_failed(const std::string& oid);
  // The order road has sent order `oid` (request `req`, number n): books the placeholder unless
  // the order is already there and returns a copy of the booked record. The caller holds
  // data_lock.
  Value book_sent_order(const Value& oid, const Record& req, std::int64_t n);

  // The order road dropped this order request unsent and its reply reached no caller; see
  // OrderEntry::order_unsent. Takes data_lock; the caller holds none of the trader's locks.
  void order_unsent(const Record& req, const std::string& reason) { entry_.order_unsent(req, reason); }
  // The order road will not send the order request `request`; see OrderEntry::release. Takes
  // data_lock; the caller holds none of the trader's locks.
  void order_not_sent(const RequestRecord& request) { entry_.release(request); }

  // Operations. The first two take the request record itself and may write keys into it.
  // insert_order: see OrderEntry (order_entry.hpp); refuse_order_request answers a request that
  // is not a dict.
  // cancel_order: an order the book holds as finished is refused; a request it cannot build (no
  // order_id or OrderMemo, an unknown order, an order_id not FrontID_SessionID_OrderRef) is
  // refused before anything is sent; otherwise it fills InstrumentID, ExchangeID, OrderSysID and
  // wait_return into `i`, sends ReqOrderAction and waits (reply_timeout_s) for the order road's
  // reply to its own request (or leaves that wait to the context's answer_later, as order entry
  // does). Every refusal and failure is logged and returned as text.
  // A policy with an order entry of its own (a back-test's admission and fill) takes the request
  // instead, on the caller's thread, and its result is the answer.
  Value insert_order(Record& i);
  Value refuse_order_request(const Value& i) { return entry_.refuse_request(i); }
  Value cancel_order(Record& i);
  Value get_symbol_order(const Value& InstrumentID, const Value& OrderStatus, const Value& CombOffsetFlag,
                         const Value& Direction, const Value& OrderMemo);
  Value get_id_order(const Value& InstrumentID, const Value& order_id, const Value& OrderMemo);
  Value get_order_risk(const Value& InstrumentID);
  Value get_symbol_trade(const Value& InstrumentID);
  Value get_trade_of_order(const Value& order_id);
  // Not on the operation channel: the order of a trade, the frame variants (which lag the dict
  // books), the statistics from the frames and the price check.
  Value get_order_of_trade(const Value& trade_id);
  Value get_symbol_trade2(const Value& InstrumentID);
  Value get_symbol_order2(const Value& InstrumentID, const Value& OrderStatus, const Value& CombOffsetFlag);
  Value get_trade_of_order2(const Value& order_id);
  Value get_order_risk2(const Value& InstrumentID);
  // Holds data_lock only to read the instrument book; see books::check_price.
  Value check_price(const Value& quote, const Value& price);

  // The order-return worker (order_returns.cpp), until the stop token: each order callback item
  // of `in` is handled in arrival order (books::handle_order_item under data_lock; lines,
  // the "order" token on `snapshots`, the silent queries and the notice after it). While the
  // trader is not logged in, items are held in arrival order and the stop token still ends the
  // worker at once. A final return counting fills the books do not hold yet waits for them (at
  // most reply_timeout_s, then it is taken as reported and a line says so), and later returns of
  // its order wait behind it; every other order goes on. An item it cannot handle is logged and
  // skipped.
  void run_returns(ThreadChan& in, ThreadChan& snapshots);
  // One item of the order-return channel, as run_returns handles it once logged in.
  void handle_return(Value item, ThreadChan& snapshots);
  // How many final order returns wait for their fills (see FinalsHeld in order_returns.cpp).
  std::size_t finals_held() const noexcept { return finals_held_.load(std::memory_order_acquire); }

 private:
  ComponentContext ctx_;
  const InstrumentBook& instruments_;
  std::optional<books::TradeBookView> trades_;
  OrderBooks books_;
  OrderEntry entry_;
  // Orders between order_sending and their booking (sending_mu_; taken inside data_lock by the
  // return worker, alone by the order road). One or two at a time: a list searched in place, whose
  // room stays between orders, so marking an order allocates nothing.
  mutable std::mutex sending_mu_;
  std::vector<std::string> sending_;
  bool is_sending(const std::string& oid) const;
  void forget_sending(const std::string& oid);
  // The order side of each instrument's statistics, kept from one reading to the next (data_lock).
  books::OrderRiskMemo risk_memo_;
  // Whether the fills an order return counts are in the books (on_fills_in_books; data_lock).
  std::function<bool(const Record& order)> fills_in_books_;
  // The order-return channel (set under data_lock when the worker starts) and how many final
  // returns the worker holds for their fills (the worker writes it, fills_booked reads it).
  ThreadChan* returns_in_ = nullptr;
  std::atomic<std::size_t> finals_held_{0};
  // Whether an order return must wait for the fills it counts before it is booked: a final
  // return of a booked order showing more traded than the books hold. Where the fills' order is
  // not findable yet by its exchange link, the booked order takes the return's link at once (no
  // notice) so the waiting fills find it. Takes data_lock.
  bool final_waits_for_fills(const Value& item);
  // Whether a held return still waits (its fills not all booked yet). Takes data_lock.
  bool still_waits_for_fills(const Value& item);
  // Whether `item`, taken while the trader is not logged in, is an order return of a later day
  // than the books' and went on the day shelf's pen (logged as held): the login that moves the
  // day then finds its order among that day's, whether or not this worker reached the item
  // before it. False leaves the item to wait for the login as any other. Takes data_lock.
  bool hold_later_day(const Value& item);
  // After a held final return is booked: the fills were put in the account while the order still
  // read working, so its frozen margin and fee were counted; they are worked out again from the
  // book, the account's derived figures with them, and the account is told. Takes data_lock.
  void refreeze_after_final();
  Accounting& accounting_;
  // Orders whose entry, and whose cancel, the consumer has answered on the road (data_lock).
  std::unordered_set<std::string> replied_inserts_, replied_cancels_;
  // The reply to the road's request when it is this order's entry or cancel not yet answered
  // (its number and {order_id: record}); data_lock held.
  std::optional<std::pair<std::int64_t, Value>> take_road_reply(const books::OrderReturnActions& a);

  // The trade book handed over by read_trades; std::logic_error before it.
  const books::TradeBookView& trade_book() const;
  // The two books and their indexes; the caller holds data_lock.
  books::OrderTradeBooks both();
  // Logs the text (printing it when asked) and returns it.
  Value answer(const std::string& text, bool print);
  // The result made of the order road's reply to the cancel `ref` (the request as sent: `i`).
  Value cancel_reply(const RequestRef& ref, const Record& i);

 public:
  // Stores a simulated fill's finished order under `order_id` through the order book's one store
  // function (merged into the stored order when the id is already there) and returns the book's
  // record. The caller holds data_lock.
  const Record& store_filled_order(const std::string& order_id, Record order);
};

// The order book's placeholder of an order the order road has just sent: a blank order record
// (the fields of stratafold.mirastruct.Order with their defaults) with status "a", the request's
// direction, offset, hedge flag, price and volume, `RequestID` n, and every other key of the
// request that an order record has (but nRequestID, Direction and LimitPrice).
Record placeholder_order(const Record& req, std::int64_t n);
// A blank order record: the fields of stratafold.mirastruct.Order with their defaults, in order.
const Record& blank_order();
// The field names of a blank order record, in order.
const std::vector<std::string>& placeholder_order_fields();

}  // namespace fg
