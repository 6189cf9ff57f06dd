// Rules of the order book: an order's id, the trades that fill it, its average fill price, the
// link of an order to its trades and the order frame twin.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/table.hpp"
#include "core/value.hpp"
#include "trader/responses/books.hpp"

namespace fg::books {

// FrontID "_" SessionID "_" OrderRef, each in its plain text form, OrderRef as delivered.
std::string order_id_of(const Record& order);

// Copies of the trades of an order (same ExchangeID and OrderSysID, in trade-book order) when
// their volumes add up to the order's VolumeTraded (twice it for a combination), else empty.
List trades_of_order(const Record& order, const Record& trades);
// Average fill price of an order with these trades: sum(Volume * Price) / VolumeTraded, or for a
// combination (a "&" in instrument_id) leg 1's sum less leg 2's over VolumeTraded. None when the
// list is empty or VolumeTraded is 0.
Value trade_price(const Record& order, const std::string& instrument_id, const List& trades);
// Links an order to its trades: trades_list always (unless OrderStatus is "a"), trade_price when
// the list is not empty.
void link_order_trades(Record& order, const Record& trades);

// The trade book indexed by the order each trade fills (its ExchangeID and OrderSysID), so that
// linking an order reads its own trades instead of walking the whole book. refresh() brings the
// index up to date with the book: trades appended since the last refresh are added; a book that
// shrank or whose order changed is indexed again. The caller holds data_lock over both.
class TradesByOrder {
 public:
  void refresh(const Record& trades);
  // Keys of the order's trades in trade-book order; null when it has none.
  const std::vector<Value>* keys_of(const Value& exchange_id, const Value& order_sys_id) const;

 private:
  static std::string order_key(const Value& exchange_id, const Value& order_sys_id);
  void add(const Value& key, const Value& trade);
  std::unordered_map<std::string, std::vector<Value>> by_order_;
  std::size_t indexed_ = 0;  // trade-book entries indexed so far
  Value last_key_;           // key of the last indexed entry (a changed book shows here)
};

// trades_of_order and link_order_trades through the index (refreshed first): the same result as
// walking the book.
List trades_of_order(const Record& order, const Record& trades, TradesByOrder& index);
void link_order_trades(Record& order, const Record& trades, TradesByOrder& index);

// The StatusMsg of a placeholder order the front never received.
inline constexpr const char* kLostOrderStatusMsg = "roruz报单未到达交易前置,已置为失败";
// After the order answer of a re-initialisation: every placeholder (OrderStatus "a") booked under
// another session than (front_id, session_id) was not in the front's answer, so it never reached
// the front. Each is marked failed (OrderStatus "5", StatusMsg kLostOrderStatusMsg); returns the
// book keys of those marked, in book order.
std::vector<Value> fail_lost_placeholders(Record& orders, const Value& front_id, const Value& session_id);

// The order frame twin: orders in book order (order.csv leaves trades_list out).
Table orders_frame(const Record& orders);

}  // namespace fg::books
