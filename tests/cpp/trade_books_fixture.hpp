// Small fixture books for the trade-bookkeeping rule tests: instruments, lots (position details),
// combination rows and fills, built from a few named fields with the rest at plain defaults.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/textforms.hpp"
#include "core/value.hpp"
#include "trader/accounting/account_rules.hpp"
#include "trader/common/books.hpp"
#include "trader/common/instruments.hpp"
#include "trader/orders/order_rules.hpp"
#include "trader/positions/position_rules.hpp"

namespace fg {
// gtest shows values in their Python form.
inline void PrintTo(const Value& v, std::ostream* os) { *os << repr(v); }
}  // namespace fg

namespace fgtest {

using fg::List;
using fg::Record;
using fg::Value;

// Builds a Record from name/value pairs, setting each name as a string Value key in the order
// given; every fixture below turns its fields into a record through this.
inline Record rec(std::initializer_list<std::pair<const char*, Value>> kv) {
  Record r;
  for (const auto& [k, v] : kv) r.set(Value(k), v);
  return r;
}

// Trading days as eight-digit text; lots and combination rows open on kYesterday unless a test
// sets another date.
inline const char* kToday = "20240301";
inline const char* kYesterday = "20240229";

// An instrument row keyed by its id, with a volume multiple of 10 and long and short margin ratios
// of 0.08 by default, all kept as numbers in the record.
struct Instrument {
  const char* id = "rb2405";
  const char* exchange = "SHFE";
  int multiple = 10;
  Value options_type = Value("0");
  double long_ratio = 0.08, short_ratio = 0.08;
  Record record() const {
    return rec({{"InstrumentID", Value(id)}, {"ExchangeID", Value(exchange)}, {"VolumeMultiple", Value(multiple)},
                {"OptionsType", options_type}, {"LongMarginRatio", Value(long_ratio)},
                {"ShortMarginRatio", Value(short_ratio)}});
  }
};

// A position lot in the front's field names.
struct Lot {
  const char* id = "rb2405";
  const char* date = kYesterday;
  const char* dir = "0";
  const char* trade_id = "1";
  const char* type = "0";
  int volume = 1;
  int first = 0;  // TimeFirstVolume
  double open = 100.0, last_settle = 100.0, margin = 0.0, exch = 0.0;
  double ppbd = 0.0, ppbt = 0.0, cpbd = 0.0, cpbt = 0.0;
  Record record() const {
    // last_settle fills both LastSettlementPrice and SettlementPrice, so a fresh lot carries the
    // same price in the two fields.
    return rec({{"InstrumentID", Value(id)},        {"OpenDate", Value(date)},
                {"Direction", Value(dir)},          {"TradeID", Value(trade_id)},
                {"TradeType", Value(type)},         {"Volume", Value(volume)},
                {"TimeFirstVolume", Value(first)},  {"OpenPrice", Value(open)},
                {"LastSettlementPrice", Value(last_settle)}, {"SettlementPrice", Value(last_settle)},
                {"Margin", Value(margin)},          {"ExchMargin", Value(exch)},
                {"PositionProfitByDate", Value(ppbd)}, {"PositionProfitByTrade", Value(ppbt)},
                {"CloseProfitByDate", Value(cpbd)}, {"CloseProfitByTrade", Value(cpbt)}});
  }
  // The key is derived by books::lot_key from the built record, so changing a field that key reads
  // also moves the lot under a different key.
  std::string key() const { return fg::books::lot_key(record()); }
};

// One leg row of a combination.
struct Row {
  const char* com_trade_id = "900";
  const char* date = kYesterday;
  int leg = 0;
  const char* trade_id = "1";
  const char* id = "m2405";
  const char* comb = "SP m2405&m2409";
  const char* dir = "0";
  int total = 1;
  double margin = 0.0, exch = 0.0;
  Record record() const {
    return rec({{"ComTradeID", Value(com_trade_id)}, {"OpenDate", Value(date)}, {"LegID", Value(leg)},
                {"TradeID", Value(trade_id)},        {"InstrumentID", Value(id)}, {"CombInstrumentID", Value(comb)},
                {"Direction", Value(dir)},           {"TotalAmt", Value(total)}, {"Margin", Value(margin)},
                {"ExchMargin", Value(exch)}});
  }
  // The key comes from books::combine_detail_key over the built record, as for Lot.
  std::string key() const { return fg::books::combine_detail_key(record()); }
};

// A fill of one lot of rb2405 on SHFE at 100.0, with direction and offset flag "1" by default;
// TradeID is always the padded text "  77", not a settable field.
struct Fill {
  const char* exchange = "SHFE";
  const char* id = "rb2405";
  const char* dir = "1";
  const char* offset = "1";
  const char* type = "0";
  int volume = 1;
  double price = 100.0;
  Record record() const {
    // TradeID keeps its leading spaces, as text from the front may come padded.
    return rec({{"ExchangeID", Value(exchange)}, {"InstrumentID", Value(id)}, {"Direction", Value(dir)},
                {"OffsetFlag", Value(offset)},   {"TradeType", Value(type)},  {"Volume", Value(volume)},
                {"Price", Value(price)},         {"TradeID", Value("  77")}});
  }
};

// The three books a close reads and writes.
struct TradeBooks {
  // Each book maps a key to a record: details by lot key, combos by row key, instruments by
  // instrument id.
  Record details, combos, instruments;
  void add(const Instrument& i) { instruments.set(Value(i.id), Value(i.record())); }
  // Stores the lot under its derived key and returns that key, so a test can read the lot back
  // after a rule has run.
  std::string add(const Lot& l) {
    details.set(Value(l.key()), Value(l.record()));
    return l.key();
  }
  std::string add(const Row& r) {
    combos.set(Value(r.key()), Value(r.record()));
    return r.key();
  }
  // lot and row find the stored record by key and view it as a map; the two-argument forms read
  // one of its fields by name.
  const Record& lot(const std::string& key) const { return details.at(Value(key)).as_map(); }
  const Record& row(const std::string& key) const { return combos.at(Value(key)).as_map(); }
  const Value& lot(const std::string& key, const char* f) const { return lot(key).at(Value(f)); }
  const Value& row(const std::string& key, const char* f) const { return row(key).at(Value(f)); }
};

// Values compared with their kind: 0 and 0.0 differ here, as they do in a notice.
inline ::testing::AssertionResult same(const Value& got, const Value& want) {
  if (got == want && got.kind() == want.kind()) return ::testing::AssertionSuccess();
  // Both sides are shown in their repr form, so a kind mismatch such as 0 against 0.0 is visible
  // in the message.
  return ::testing::AssertionFailure() << "got " << fg::repr(got) << ", want " << fg::repr(want);
}

}  // namespace fgtest
