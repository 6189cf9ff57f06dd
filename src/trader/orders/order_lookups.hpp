// Lookups over the order and trade books: orders and trades of an instrument with the filter
// words, an order by id, the trades of an order once complete and the order of a trade, and the
// frame variants on the books' frame twins. Free functions over the books and their indexes; the
// caller holds data_lock (the index may be rebuilt on the way).
//
// An argument that is empty text or None filters nothing. The dict variants return copies of the
// records, in book order; the frame variants the rows of the frame, in the frame's order.
#pragma once

#include "core/table.hpp"
#include "core/value.hpp"
#include "trader/common/book_index.hpp"

namespace fg::books {

// The order book and the trade book with their indexes, as the lookups read them.
struct OrderTradeBooks {
  const Record& orders;
  OrderIndex& order_index;
  const Record& trades;
  TradeIndex& trade_index;
};

// Filter words. OrderStatus: "Alive" ("1", "3", "a"), "Finished" ("0", "2", "4", "5");
// CombOffsetFlag: "Open" ("0"), "Close" (anything else); Direction: "Buy" ("0"), "Sell" ("1").
// A non-empty argument that is none of its words lets no order pass.
List symbol_orders(const OrderTradeBooks& b, const Value& InstrumentID, const Value& OrderStatus,
                   const Value& CombOffsetFlag, const Value& Direction, const Value& OrderMemo);
// Trades of an instrument (exact id), or all.
List symbol_trades(const OrderTradeBooks& b, const Value& InstrumentID);
// A copy of the order under a known order_id; otherwise a list: empty for a non-empty order_id,
// else the orders passing the InstrumentID and OrderMemo filters.
Value id_order(const OrderTradeBooks& b, const Value& InstrumentID, const Value& order_id, const Value& OrderMemo);
// Copies of the trades of a known order once their volumes add up (twice VolumeTraded for a
// combination order); empty otherwise.
List trades_of_order_id(const OrderTradeBooks& b, const Value& order_id);
// A copy of the first order, in book order, linked to the known trade; an empty record otherwise.
Record order_of_trade(const OrderTradeBooks& b, const Value& trade_id);

// Frame variants: rows of the trade frame of an instrument; rows of the order frame passing the
// InstrumentID, OrderStatus and CombOffsetFlag filters (a non-empty word that is none of its two
// words filters nothing); the trade rows of a known order (the order read from the dict book)
// once complete.
List symbol_trade_rows(const Table& trades, const Value& InstrumentID);
List symbol_order_rows(const Table& orders, const Value& InstrumentID, const Value& OrderStatus,
                       const Value& CombOffsetFlag);
List trade_rows_of_order(const Table& order_frame, const Record& orders, const Table& trades, const Value& order_id);

}  // namespace fg::books
