// The cost of one position record by separate sums on a big lot book: 100,000 lots over 500
// instruments (200 each, both sides, of today and before), every instrument quoted, rates
// answered from records. Figures: a plain instrument whose lots are found through a lot index
// (as the trader finds them), the same with the whole lot book walked under the lock (the
// yardstick), and a spread summed over its leg rows among 1,000 rows.
#include <benchmark/benchmark.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "trader/frames/position_sums.hpp"
#include "trader/positions/position_rules.hpp"

using fg::Record;
using fg::Value;
namespace bk = fg::books;

namespace {

constexpr int kInstruments = 500;
constexpr int kLotsEach = 200;
constexpr int kRowsEach = 4;  // leg rows of each leg of a spread
const std::string kDay = "20261214";

std::string instrument_id(int n) { return "x" + std::to_string(10000 + n); }

Record quote(double p) {
  Record q{{Value("LastPrice"), Value(p)}, {Value("LowerLimitPrice"), Value(p * 0.9)},
           {Value("UpperLimitPrice"), Value(p * 1.1)}, {Value("PreSettlementPrice"), Value(p)}};
  for (int n = 1; n <= 5; ++n) {
    const std::string s = std::to_string(n);
    q.set(Value("BidPrice" + s), Value(p - n));
    q.set(Value("AskPrice" + s), Value(p + n));
    q.set(Value("BidVolume" + s), Value(5));
    q.set(Value("AskVolume" + s), Value(5));
  }
  return q;
}

struct BigBooks {
  std::recursive_mutex lock;
  Record instruments, details, combine, quotes;
  std::unordered_map<std::string, std::vector<std::string>> index;
  Record margin{{Value("LongMarginRatioByMoney"), Value(0.1)}, {Value("ShortMarginRatioByMoney"), Value(0.1)},
                {Value("LongMarginRatioByVolume"), Value(0.0)}, {Value("ShortMarginRatioByVolume"), Value(0.0)},
                {Value("LongMarginRatio"), Value(0.1)}, {Value("ShortMarginRatio"), Value(0.1)}};
  Record fees{{Value("OpenRatioByMoney"), Value(0.0001)}, {Value("OpenRatioByVolume"), Value(0.0)},
              {Value("CloseRatioByMoney"), Value(0.0001)}, {Value("CloseRatioByVolume"), Value(0.0)},
              {Value("CloseTodayRatioByMoney"), Value(0.0)}, {Value("CloseTodayRatioByVolume"), Value(0.0)}};
  Record frozen{{Value("short_frozen_today"), Value(0)}, {Value("long_frozen_today"), Value(0)},
                {Value("short_frozen_his"), Value(0)}, {Value("long_frozen_his"), Value(0)}};

  BigBooks() {
    for (int i = 0; i < kInstruments; ++i) {
      const std::string id = instrument_id(i);
      instruments.set(Value(id), Value(Record{{Value("ExchangeID"), Value(i % 2 ? "DCE" : "SHFE")},
                                              {Value("VolumeMultiple"), Value(10)},
                                              {Value("OptionsType"), Value("")},
                                              {Value("StrikePrice"), Value(0.0)}}));
      quotes.set(Value(id), Value(quote(1000.0 + i)));
    }
    // Lots interleaved over the instruments, as a day of trades leaves them; every second pair of
    // instruments is a spread (125 of them) whose first lots are combination lots with their leg
    // rows (1,000 rows).
    for (int k = 0; k < kLotsEach; ++k)
      for (int i = 0; i < kInstruments; ++i) {
        const std::string id = instrument_id(i);
        const bool spread = (i / 2) % 2 == 0 && k < kRowsEach;
        const std::string dir = spread ? (i % 2 ? "1" : "0") : (k % 2 ? "1" : "0");
        const std::string tid = std::to_string(1000000 + k * kInstruments + i);
        const std::string date = k % 3 ? "20261211" : kDay;
        Record lot{{Value("InstrumentID"), Value(id)}, {Value("OpenDate"), Value(date)},
                   {Value("Direction"), Value(dir)}, {Value("TradeID"), Value(tid)},
                   {Value("TradeType"), Value(spread ? "4" : "0")}, {Value("Volume"), Value(1 + k % 3)},
                   {Value("TimeFirstVolume"), Value(1 + k % 3)}, {Value("OpenPrice"), Value(1000.0 + i + k % 7)},
                   {Value("LastSettlementPrice"), Value(1000.0 + i)}, {Value("Margin"), Value(100.0 + k)},
                   {Value("ExchMargin"), Value(80.0 + k)}};
        const std::string key = bk::lot_key(lot);
        details.set(Value(key), Value(lot));
        index[id].push_back(key);
        if (spread) {
          const std::string comb = "SP " + instrument_id(i - i % 2) + "&" + instrument_id(i - i % 2 + 1);
          Record row{{Value("CombInstrumentID"), Value(comb)}, {Value("InstrumentID"), Value(id)},
                     {Value("Direction"), Value(dir)}, {Value("OpenDate"), Value(date)},
                     {Value("TradeID"), Value(tid)}, {Value("ComTradeID"), Value(tid)},
                     {Value("LegID"), Value(i % 2)}, {Value("TotalAmt"), Value(1)},
                     {Value("Margin"), Value(i % 2 ? 0.0 : 200.0)}, {Value("ExchMargin"), Value(0.0)}};
          combine.set(Value(bk::combine_detail_key(row)), Value(row));
          if (i % 2 == 0) instruments.set(Value(comb), instruments.at(Value(id)));
        }
      }
  }

  fg::PositionSumsBooks view(bool indexed) {
    fg::PositionSumsBooks b;
    b.lock = &lock;
    b.instruments = &instruments;
    b.details = &details;
    b.combine_details = &combine;
    b.quotes = &quotes;
    b.trading_day = [] { return kDay; };
    b.rates.symbol_marginrate = [this](const Value&, bool) { return margin; };
    b.rates.symbol_commission = [this](const Value&, bool) { return fees; };
    b.rates.option_marginrate = [this](const Value&, const Value&, bool) { return margin; };
    b.rates.option_commission = [this](const Value&, bool) { return fees; };
    b.rates.frozen_pos = [this](const Value&) { return frozen; };
    if (indexed)
      b.lot_keys = [this](const std::string& id) {
        auto it = index.find(id);
        return it == index.end() ? std::vector<std::string>{} : it->second;
      };
    return b;
  }
};

BigBooks& books() {
  static BigBooks b;
  return b;
}

void run(benchmark::State& state, const std::string& id, bool indexed) {
  BigBooks& b = books();
  const fg::PositionSumsBooks v = b.view(indexed);
  const Value key(id);
  for (auto _ : state) benchmark::DoNotOptimize(fg::position_by_sums(v, key, false));
  state.counters["lots"] = static_cast<double>(b.details.size());
  state.counters["rows"] = static_cast<double>(b.combine.size());
}

// A plain instrument near the end of the book (200 lots), found through the lot index.
void BM_PlainInstrumentIndexed(benchmark::State& state) { run(state, instrument_id(kInstruments - 5), true); }
// The yardstick: the same record with the whole lot book walked under the lock.
void BM_PlainInstrumentWalkingTheBook(benchmark::State& state) { run(state, instrument_id(kInstruments - 5), false); }
// A spread over its two leg rows among the combination rows; its legs' lots are combination lots.
void BM_Spread(benchmark::State& state) { run(state, "SP " + instrument_id(0) + "&" + instrument_id(1), true); }

}  // namespace

BENCHMARK(BM_PlainInstrumentIndexed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainInstrumentWalkingTheBook)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Spread)->Unit(benchmark::kMicrosecond);
