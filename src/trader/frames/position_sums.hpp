// The position record of one instrument computed as separate sums over copies of its lots (a
// combination: over copies of its leg rows, priced through the legs' combination lots): a record
// handed to the caller and stored in no book, beside the position builder of trader/positions.
//
// Threads and locks: runs on the caller's thread, never on the response dispatcher's or the query
// send thread's when `block` is true (its rate look-ups wait for answers those threads deliver).
// data_lock is held only for short steps: the copies of the instrument's lots (or of the
// combination's leg rows), and each single read outside them (an instrument record, a quote,
// the emptiness of the lot book, the trading day, one lot behind a leg row). The rate look-ups
// and the frozen volumes take the lock themselves; none is made under it. The lock is
// re-entrant, so a caller that holds it may call in (with `block` false, or rates cached).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "trader/positions/positions.hpp"

namespace fg {

// The rate look-ups and frozen volumes the sums ask for, in the order the record needs them
// (the trader gives its accounting component's; tests give fixed records).
struct PositionSumsRates {
  std::function<Record(const Value& id, bool block)> symbol_marginrate;
  std::function<Record(const Value& id, bool block)> symbol_commission;
  std::function<Record(const Value& id, const Value& input_price, bool block)> option_marginrate;
  std::function<Record(const Value& id, bool block)> option_commission;
  std::function<Record(const Value& id)> frozen_pos;
};

// What the sums read; every book guarded by `lock` (data_lock).
struct PositionSumsBooks {
  std::recursive_mutex* lock = nullptr;
  const Record* instruments = nullptr;      // InstrumentID -> instrument record (ProductPropertyDict)
  const Record* details = nullptr;          // the lot book (PositionDetailDict)
  const Record* combine_details = nullptr;  // the combination leg rows (PositionCombineDetailDict)
  const Record* quotes = nullptr;           // InstrumentID -> latest quote (Quote)
  // The trader's trading day (YYYYMMDD).
  std::function<std::string()> trading_day;
  // The four rate look-ups and the frozen volumes.
  PositionSumsRates rates;
  // The keys of an instrument's lots in book order, from an index (called under data_lock);
  // empty: the lot book is walked.
  std::function<std::vector<std::string>(const std::string& id)> lot_keys;
  // Called once the lots or leg rows are copied and the lock released, before any sum (tests
  // change the books there); may be empty.
  std::function<void()> after_snapshot;
};

// The 38-key PositionRecord of `instrument_id` (40 for an option, and for a combination whose
// first leg is an option): counts, open and holding prices, profits at the mark, margins, the
// chosen margin rates, identity, class and strike, then the frozen volumes and the fee rates
// merged in. A price or profit that cannot be computed is NaN, a count without lots 0, a margin
// without lots 0.0. Throws KeyError for an id without instrument record (a combination: its legs'
// records) or a record, lot, row or quote that lacks a field read, and std::invalid_argument for a
// combination id that does not split into two legs (before any rate look-up). A lot that leaves
// the book between the copies and its read makes the prices and profits of its side NaN.
Record position_by_sums(const PositionSumsBooks& books, const Value& instrument_id, bool block);

}  // namespace fg
