// Rules of the order book: an order's id, the trades that fill it, its average fill price, the
// link of an order to its trades and the order frame twin.
#pragma once

#include <string>
#include <vector>

#include "core/table.hpp"
#include "core/value.hpp"
#include "trader/common/book_index.hpp"
#include "trader/common/books.hpp"

namespace fg::books {

// FrontID "_" SessionID "_" OrderRef, each in its plain text form, OrderRef as delivered.
std::string order_id_of(const Record& order);

// Copies of the trades of an order (same ExchangeID and OrderSysID, in trade-book order) when
// their volumes add up to the order's VolumeTraded (twice it for a combination), else empty.
List trades_of_order(const Record& order, const Record& trades);
// The same, reading only the trades the index links to the order.
List trades_of_order(const Record& order, const Record& trades, TradeIndex& index);
// Average fill price of an order with these trades: sum(Volume * Price) / VolumeTraded, or for a
// combination (a "&" in instrument_id) leg 1's sum less leg 2's over VolumeTraded. None when the
// list is empty or VolumeTraded is 0.
Value trade_price(const Record& order, const std::string& instrument_id, const List& trades);
// Links an order to its trades: trades_list always (unless OrderStatus is "a"), trade_price when
// the list is not empty.
void link_order_trades(Record& order, const Record& trades);
void link_order_trades(Record& order, const Record& trades, TradeIndex& index);
// The same link where an order holds its own fills: the trades_list it holds (an empty list
// when it has none) is kept, and trade_price worked out from it.
void keep_order_trades(Record& order);

// The StatusMsg of a placeholder order the front never received.
inline constexpr const char* kLostOrderStatusMsg = "roruz报单未到达交易前置,已置为失败";
// After the order answer of a re-initialisation: every placeholder (OrderStatus "a") booked under
// another session than (front_id, session_id) was not in the front's answer, so it never reached
// the front. Each is marked failed (OrderStatus "5", StatusMsg kLostOrderStatusMsg); returns the
// book keys of those marked, in book order.
// The caller holds data_lock; the index is the order book's.
std::vector<Value> fail_lost_placeholders(Record& orders, OrderIndex& index, const Value& front_id,
                                          const Value& session_id);

// The order frame twin: orders in book order (order.csv leaves trades_list out).
Table orders_frame(const Record& orders);

}  // namespace fg::books
