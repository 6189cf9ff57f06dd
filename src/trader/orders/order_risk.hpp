// Order-risk statistics of one instrument: orders, cancels, opened volume, self-trades, messages,
// order-to-trade ratio and repeated orders, from the dict books (through their indexes) or from
// the frame twins. Free functions; the caller holds data_lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <string_view>
#include <utility>
#include <vector>

#include "core/table.hpp"
#include "core/value.hpp"
#include "trader/orders/order_lookups.hpp"

namespace fg::books {

// The order side of an instrument's statistics kept from one reading to the next: a reading takes
// only the orders stored since the last one (OrderIndex::touched), so the statistics line written
// at every final order state costs the same with ten orders booked as with ten thousand. Where an
// order's figures are not plain (a fact the index could not hold, a volume that is no integer)
// the instrument is counted by a walk, as without a memo. One memo follows one order book; the
// caller holds data_lock.
class OrderRiskMemo {
 public:
  OrderRiskMemo();
  ~OrderRiskMemo();
  OrderRiskMemo(const OrderRiskMemo&) = delete;
  OrderRiskMemo& operator=(const OrderRiskMemo&) = delete;
  struct Parts;

 private:
  friend struct OrderRiskReader;
  std::unordered_map<std::string, std::unique_ptr<Parts>> parts_;  // by InstrumentID
};

// The record with the seven first keys, each the integer 0.
Record zero_order_risk();

// The nine-key statistics of `InstrumentID` (cancel_count, open_volume, order_count,
// self_trade_count, order_exe, otr, repeat, repeat_open, repeat_close), or the zero record for
// an empty order book. A future selects its own orders and the combination orders naming it as
// a leg, and its own trades; an option (OptionsType "1" / "2" / 1 / 2) pools the orders and
// trades of every instrument with its UnderlyingInstrID (instruments without a record are not
// counted). KeyError when the order book is not empty and the instrument has no record. `otr` is
// None outside the six exchanges when no selected order is filled.
// With `memo`, a future's orders are counted from the memo (the same figures).
Record order_risk(const OrderTradeBooks& b, const Record& instruments, const Value& InstrumentID,
                  OrderRiskMemo* memo = nullptr);

// The seven-key statistics of `InstrumentID` read by its code: every order whose InstrumentID
// holds the code (the instrument's own, its options', the combinations naming it), the trades of
// exactly that code; an unfilled book counts otr 1 on SHFE and INE or for a code holding "T", 3 on
// DCE, CZCE, GFEX and CFFEX, else None (also for a code without an instrument record, which has
// no exchange). The zero record for an empty order book.
Record order_risk_by_code(const OrderTradeBooks& b, const Record& instruments, const Value& InstrumentID);

// The seven-key statistics from the frame twins (rows whose InstrumentID equals the argument).
Record order_risk_from_frames(const Table& orders, const Table& trades, const Value& InstrumentID);

// Self-trades among CZCE trades in the order given: neighbours whose TradeIDs (decimals, blanks
// around ignored, any length) differ by exactly 1 and whose Directions differ. A TradeID that is
// not a decimal integer forms no pair.
std::int64_t czce_self_trades(const std::vector<std::pair<std::string, Value>>& trade_ids_and_directions);
// Whether two decimal texts (blanks around ignored) differ by exactly 1; false when either is
// not a decimal integer.
bool differ_by_one(std::string_view a, std::string_view b);

}  // namespace fg::books
