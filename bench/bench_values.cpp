// Cost of the value model on the quote road: building, copying and reading a quote-sized record,
// and writing it out as repr and JSON. Yardsticks in the same run: the copy of a shared_ptr (one
// atomic count, the least a shared copy can cost) and of a short std::string.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "core/json_reading.hpp"
#include "core/textforms.hpp"
#include "core/value.hpp"

namespace {

using fg::Record;
using fg::Value;

// Field names of a depth quote plus the gateway's own additions: 60 in all.
std::vector<std::string> quote_fields() {
  // The 26 fields of a depth quote come first, in this order, because the benchmarks below address
  // fields by position: keys[4] is LastPrice, and 11, 12 and 13 are Volume, Turnover and
  // OpenInterest.
  std::vector<std::string> f = {
      "TradingDay", "InstrumentID", "ExchangeID", "ExchangeInstID", "LastPrice", "PreSettlementPrice",
      "PreClosePrice", "PreOpenInterest", "OpenPrice", "HighestPrice", "LowestPrice", "Volume", "Turnover",
      "OpenInterest", "ClosePrice", "SettlementPrice", "UpperLimitPrice", "LowerLimitPrice", "PreDelta",
      "CurrDelta", "UpdateTime", "UpdateMillisec", "AveragePrice", "ActionDay", "BandingUpperPrice",
      "BandingLowerPrice"};
  // Level by level, then side by side: BidPrice1, BidVolume1, AskPrice1, AskVolume1, BidPrice2 and
  // so on, so the first book level takes positions 26 to 29.
  for (int i = 1; i <= 5; ++i) {
    for (const char* side : {"BidPrice", "BidVolume", "AskPrice", "AskVolume"}) f.push_back(side + std::to_string(i));
  }
  for (const char* extra : {"symbol", "datetime", "local_time", "exchange", "product", "last_volume", "last_amount",
                            "status", "is_night", "delay_ms", "source", "seq", "bid_ask_spread", "mid_price"}) {
    f.push_back(extra);
  }
  return f;  // 26 + 20 + 14 = 60
}

// The kinds cycle with the position so a record mixes floats, integers and text: position 4 gives
// 3809.2, position 5 gives 1005 and position 6 gives "rb2410".
Value field_value(size_t i) {
  switch (i % 4) {
    case 0: return Value(3805.2 + static_cast<double>(i));
    case 1: return Value(static_cast<long long>(1000 + i));
    case 2: return Value("rb2410");
    default: return Value(0.2 * static_cast<double>(i));
  }
}

// Reserving the full count first keeps growth of the record out of the time measured; field i gets
// the value of position i.
Record make_quote(const std::vector<Value>& keys) {
  Record r;
  r.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) r.set(keys[i], field_value(i));
  return r;
}

std::vector<Value> quote_keys() {
  std::vector<Value> keys;
  for (const auto& f : quote_fields()) keys.emplace_back(f);
  return keys;
}

// The keys here are plain text Values made from std::string, which sets this against the
// interned-key build below.
void BM_RecordBuild(benchmark::State& state) {
  const auto keys = quote_keys();
  for (auto _ : state) {
    Record r = make_quote(keys);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RecordBuild);

// Keys given as interned texts, as the gateways' prototypes and the binding give them.
void BM_RecordBuildInternedKeys(benchmark::State& state) {
  std::vector<Value> keys;
  for (const auto& f : quote_fields()) keys.push_back(Value::key(f));
  for (auto _ : state) {
    Record r = make_quote(keys);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RecordBuildInternedKeys);

void BM_RecordCopy(benchmark::State& state) {
  const Record q = make_quote(quote_keys());
  for (auto _ : state) {
    Record r = q;
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RecordCopy);

// A 40-field record, as the goal states it, copied as a Value (a notice or a channel item).
void BM_Record40ValueCopy(benchmark::State& state) {
  // Keeping the first 40 names leaves the 26 quote fields, book levels 1 to 3 (12 names), and
  // BidPrice4 and BidVolume4.
  auto keys = quote_keys();
  keys.resize(40);
  const Value q(make_quote(keys));
  for (auto _ : state) {
    Value r = q;
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Record40ValueCopy);

// The price of sharing: the first write to a copy copies the 40 fields once.
void BM_Record40CopyThenWrite(benchmark::State& state) {
  auto keys = quote_keys();
  keys.resize(40);
  const Record q = make_quote(keys);
  for (auto _ : state) {
    Record r = q;
    // keys[4] is LastPrice.
    r.set(keys[4], Value(1.0));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Record40CopyThenWrite);

void BM_YardstickSharedPtrCopy(benchmark::State& state) {
  // 40 ints matches the 40 fields of the record copies, though only the pointer is copied here.
  const auto p = std::make_shared<std::vector<int>>(40);
  for (auto _ : state) {
    auto c = p;
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_YardstickSharedPtrCopy);

void BM_YardstickShortStringCopy(benchmark::State& state) {
  // Six characters fit the inline buffer of the common standard libraries, so this copy is the
  // short-string case with no heap use.
  const std::string s = "rb2410";
  for (auto _ : state) {
    std::string c = s;
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_YardstickShortStringCopy);

void BM_RecordLookupAllInternedKeys(benchmark::State& state) {
  std::vector<Value> keys;
  for (const auto& f : quote_fields()) keys.push_back(Value::key(f));
  const Record q = make_quote(keys);
  for (auto _ : state) {
    // Each find result goes through DoNotOptimize, so no lookup can be dropped as unused.
    for (const auto& k : keys) benchmark::DoNotOptimize(q.find(k));
  }
  // Items are single lookups: 60 per iteration, so the rate reported is per find and not per sweep
  // of the record.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}
BENCHMARK(BM_RecordLookupAllInternedKeys);

void BM_RecordLookupAll(benchmark::State& state) {
  const auto keys = quote_keys();
  const Record q = make_quote(keys);
  for (auto _ : state) {
    for (const auto& k : keys) benchmark::DoNotOptimize(q.find(k));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}
BENCHMARK(BM_RecordLookupAll);

void BM_RecordUpdatePrices(benchmark::State& state) {
  // A new tick replaces a handful of fields in place.
  const auto keys = quote_keys();
  Record q = make_quote(keys);
  // The price climbs each iteration, so every set writes a value that differs from the one stored.
  double p = 3800.0;
  for (auto _ : state) {
    p += 0.2;
    // LastPrice, Volume, Turnover and OpenInterest, plus the four fields of the first book level:
    // what a tick usually changes.
    for (size_t i : {4u, 11u, 12u, 13u, 26u, 27u, 28u, 29u}) q.set(keys[i], Value(p));
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_RecordUpdatePrices);

void BM_QuoteRepr(benchmark::State& state) {
  const Value q(make_quote(quote_keys()));
  // Output lengths are summed over all iterations to give a byte rate for the text produced.
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = fg::repr(q);
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_QuoteRepr);

void BM_QuoteJsonDumps(benchmark::State& state) {
  const Value q(make_quote(quote_keys()));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = fg::json_dumps(q);
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_QuoteJsonDumps);

void BM_QuoteJsonLoads(benchmark::State& state) {
  // The text is made once, outside the loop, so only parsing is timed; its fixed length times the
  // iteration count gives the byte rate.
  const std::string text = fg::json_dumps(Value(make_quote(quote_keys())));
  for (auto _ : state) {
    Value v = fg::json_loads(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_QuoteJsonLoads);

void BM_ReprFloat(benchmark::State& state) {
  double d = 3805.2;
  for (auto _ : state) {
    // Moving the input each round stops the call from being hoisted out of the loop.
    d += 0.2;
    benchmark::DoNotOptimize(fg::repr_float(d));
  }
}
BENCHMARK(BM_ReprFloat);

void BM_IsMultipleOfTick(benchmark::State& state) {
  const Value tick(0.2);
  double p = 3805.2;
  for (auto _ : state) {
    // p moves one tick each round, so every test sees a new price.
    p += 0.2;
    benchmark::DoNotOptimize(fg::is_multiple_of_decimal(Value(p), tick));
  }
}
BENCHMARK(BM_IsMultipleOfTick);

void BM_PyRound(benchmark::State& state) {
  double p = 3805.2;
  for (auto _ : state) {
    // A step of 0.0137 varies the digits past the second place, so rounding to two digits meets
    // many different cases.
    p += 0.0137;
    benchmark::DoNotOptimize(fg::py_round(p, 2));
  }
}
BENCHMARK(BM_PyRound);

}  // namespace
