// Rules of the order-return thread: what one order callback (an order return, a refused order or
// cancel, an order or cancel reported as failed) does to the order book, and what the thread does
// afterwards (log and console lines, the snapshot token, the silent refresh queries, the
// statistics line, the order notice), as free functions over records.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/value.hpp"
#include "trader/common/book_index.hpp"
#include "trader/common/trading_day_records.hpp"
#include "trader/orders/told_states.hpp"

namespace fg::books {

// The side word the external-order line names: "开多" / "开空" for an opening buy / sell
// (CombOffsetFlag "0"), "平空" / "平多" for a closing buy / sell (any other offset). A Direction
// other than "0" counts as a sell.
std::string external_order_word(const Value& comb_offset_flag, const Value& direction);

// Working ("1", "3", "a"), final ("0", "2", "4", "5") or neither.
enum class OrderState { Working, Final, Other };
OrderState order_state(const Value& status);

// What one item needs besides the order book. The caller holds data_lock for the whole call.
struct OrderReturnBooks {
  Record& orders;
  OrderIndex& index;
  // The RequestRecord of request n (a copy), nullopt once it has left the trader's window of
  // requests (or was never one).
  std::function<std::optional<Record>(const Value& n)> request;
  // This session's FrontID and SessionID: the key of a refused request whose record is gone.
  Value front_id, session_id;
  // The instrument's order-risk statistics; throws when they cannot be computed.
  std::function<Record(const Value& instrument)> order_risk;
  // The timestamp every line of this item begins with.
  std::string now;
  // Whether an order not in the book is one of ours on its way through the native call (its
  // return may come first); such an order is not reported as placed elsewhere. None: no order is.
  std::function<bool(const std::string& order_id)> in_flight = nullptr;
  // The policy's order_returns_answer_the_road: order answers skipped, a refused entry only
  // printed, a refused cancel printed and kept in `cancel_failures`, no external-order line.
  bool answer_the_road = false;
  Record* cancel_failures = nullptr;
  // The earlier trading days' orders: an order return of an earlier day goes there, never into
  // the book (trading_day_records.hpp); one of a later day is held there, and the first of this
  // session of a later day asks for a login (confirm_day), at most once per `ask_pace` (seen at
  // `at`). None: every return is the book's.
  DayShelf* shelf = nullptr;
  // What the strategy has been told of each order: a notice marks its state told, and a report
  // that repeats the booked order is told only when its state is news. None: every one is told.
  ToldStates* told = nullptr;
  std::chrono::steady_clock::time_point at{};
  std::chrono::steady_clock::duration ask_pace{};
};

// What the thread does once data_lock is released, in this order: the printed line (also
// logged), the logged line, the console line, the "order" token, for a final state the two
// silent queries and the statistics line of `final_instrument`, for a new working state the
// account query, then the notice.
struct OrderReturnActions {
  std::string printed;
  std::string logged;
  std::string console;
  bool snapshot = false;
  Value final_instrument;  // None: no queries, no statistics line
  // The order became working at the front, or its working state changed: the front now holds
  // other frozen funds, so the account is asked for again (silent, coalesced with one waiting).
  bool account_query = false;
  Value notice;            // None: no notice; else {'order': {order_id: record}, 'return': True}
  std::string order_id;    // the order an order return booked (empty for the other items)
  // A return of this session dated a later day than the books' (the pace allowing): the trader
  // asks the broker for its trading day (a login); empty: nothing to ask.
  std::string confirm_day;
  Value order;             // its booked record (a copy), when answer_the_road
};

// Handles one ResponseItem {rsp, pRspInfo, nRequestID, bIsLast, reqfunc, kw} against the books:
//   OnRtnOrder           merged into its order (every field of the return wins; keys only the
//                        book has, such as trades_list, stay), or stored as the return itself
//                        when its key is new (an external order: the console line); token,
//                        notice, and the final-state follow-ups. A return behind the booked
//                        order (report_is_behind) changes nothing: only its logged line;
//   OnRspOrderInsert     the order turns "5" with the error text (only keys the record has are
//                        written; a fresh blank order when the key is new); printed line, notice;
//   OnRspOrderAction     the printed line only;
//   OnErrRtnOrderInsert / OnErrRtnOrderAction  printed line and the logged statistics line;
//   anything else        nothing.
// A return or error callback without a record does nothing. A refused request whose number has
// left the window is booked under front_id_session_id_OrderRef of the refused request, its
// record shown as the refused request; a request record JSON cannot write is shown in its text
// form. Throws (KeyError, TypeError) for an item it cannot read; the book is then unchanged. An
// order return's record is moved out of `item` into the book (the item is the caller's to drop).
OrderReturnActions handle_order_item(Record& item, OrderReturnBooks& b);

// The statistics line: now, prefix (" -合约" or " -OnRtnOrder合约"), the instrument,
// "的报撤单统计:", the statistics as a dict text (or, when they cannot be computed, the error's
// text in their place), "\n".
std::string statistics_line(std::string_view now, std::string_view prefix, const Value& instrument,
                            const std::function<Record(const Value&)>& order_risk);

// The two silent refresh queries a final state asks for: the account, then the position of the
// instrument, both no_back and no_log.
std::vector<std::pair<std::string, Record>> final_state_queries(const Value& instrument);

}  // namespace fg::books
