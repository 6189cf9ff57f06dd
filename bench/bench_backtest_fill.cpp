// The back-test order entry on a world of 500 instruments after 10,000 earlier fills, per order,
// median (p50_us) and 99th percentile (p99_us):
//   BM_AdmitAdmitted  admission of an order that passes (buy, open, 1 lot of a future);
//   BM_AdmitRefused   admission of an order refused for funds (10,000,000 lots): the refusal
//                     text with its stamp and the printed request, signal quote included;
//   BM_Fill           admission + simulated fill with the book update (buy open 1 lot, then sell
//                     close it, each future in turn), the notices and snapshot tokens included.
// Notices are let go as they leave (a consumer that keeps up); no snapshot file is written; the
// data object draws. The components run under the back-test policy on a context of their own
// (tests/cpp/backtest_fill_rig.hpp), as the back-test trader wires them.
//
// Yardstick, measured in the same run: bench/backtest_fill_yardstick.py, a pure-Python rendering of
// the same steps on the same world (dicts, deep-copied notices and result rows). Each benchmark
// shows the yardstick's figures beside its own and the ratio (py_p50_us / p50_us).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "../tests/cpp/backtest_fill_rig.hpp"
#include "core/textforms.hpp"

using fg::Record;
using fg::Value;

namespace {

constexpr int kIterations = 20000;
constexpr int kWarmup = 2000;
const char* const kExchanges[] = {"SHFE", "INE", "DCE", "CZCE", "CFFEX", "GFEX"};
const fg::DateTime kSignalTime{1709631015500000};  // 2024-03-05 09:30:15.5

// The yardstick's world: 491 futures over six exchanges, 8 options with their cost fields, one
// DCE combination; every instrument quoted; 10,000 earlier orders filled (twenty rounds over the
// 500 instruments: buy open 2, then sell close 1).
struct World {
  fgtest::FillRig rig{1e9};
  std::vector<std::string> ids, futures;

  World() {
    rig.keep = false;
    auto add = [&](const std::string& id, Record fields, double last) {
      // Over a blank instrument record, as the trader's seed makes its records.
      Record r = fg::blank_record(fg::RecordKind::InstrumentProperty);
      r.update(fields);
      r.set(Value("InstrumentID"), Value(id));
      Record q = fg::blank_record(fg::RecordKind::Quote);
      q.update(Record{{"InstrumentID", id}, {"ExchangeID", r.at(Value("ExchangeID"))}, {"TradingDay", "20240305"},
                      {"ActionDay", "20240305"}, {"UpdateTime", "09:30:15"}, {"UpdateMillisec", 500},
                      {"LastPrice", last}, {"PreSettlementPrice", last}, {"UpperLimitPrice", last * 1.1},
                      {"LowerLimitPrice", last * 0.9}, {"Volume", 1000}, {"Turnover", last * 10000},
                      {"BidPrice1", last - 0.2}, {"AskPrice1", last + 0.2}, {"BidVolume1", 5}, {"AskVolume1", 5}});
      q.set(Value("datetime"), Value(kSignalTime));
      q.set(Value("ctp_datetime"), Value(kSignalTime));
      std::lock_guard lk(rig.lock);
      rig.instruments.instruments.set(Value(id), Value(std::move(r)));
      rig.positions->cache_quote(id, std::move(q));
      ids.push_back(id);
    };
    for (int k = 0; k < 491; ++k) {
      char id[16];
      std::snprintf(id, sizeof id, "f%04d", k);
      add(id,
          Record{{"ExchangeID", kExchanges[k % 6]}, {"ProductClass", "1"}, {"VolumeMultiple", 10},
                 {"PriceTick", 0.2}, {"OptionsType", ""}, {"StrikePrice", 0.0}, {"OpenRatioByMoney", 0.1},
                 {"OpenRatioByVolume", 3.0}},
          1000.0 + (ids.size() % 50) * 2);
      futures.push_back(id);
    }
    for (int k = 0; k < 8; ++k) {
      const std::string id = std::string("f0002-") + (k % 2 == 0 ? "C" : "P") + "-" + std::to_string(1000 + 10 * k);
      add(id,
          Record{{"ExchangeID", "DCE"}, {"ProductClass", "2"}, {"VolumeMultiple", 10}, {"PriceTick", 0.5},
                 {"OptionsType", k % 2 == 0 ? "1" : "2"}, {"StrikePrice", 1000.0 + 10 * k},
                 {"FixedMargin", 3000.0}, {"MiniMargin", 2000.0}, {"Royalty", 0.0}, {"ExchFixedMargin", 3000.0},
                 {"ExchMiniMargin", 2000.0}, {"OpenRatioByMoney", 0.0001}, {"OpenRatioByVolume", 1.5},
                 {"CloseRatioByMoney", 0.0001}, {"CloseRatioByVolume", 1.5}, {"CloseTodayRatioByMoney", 0.0001},
                 {"CloseTodayRatioByVolume", 1.5}, {"StrikeRatioByMoney", 0.0}, {"StrikeRatioByVolume", 1.0}},
          20.0 + ids.size() % 7);
    }
    add("SP f0002&f0008",
        Record{{"ExchangeID", "DCE"}, {"ProductClass", "3"}, {"VolumeMultiple", 10}, {"PriceTick", 1.0},
               {"OptionsType", ""}, {"StrikePrice", 0.0}, {"OpenRatioByMoney", 0.1}, {"OpenRatioByVolume", 3.0}},
        1000.0 + (ids.size() % 50) * 2);
    for (int k = 0; k < 10000; ++k) {
      const std::string& id = ids[k % ids.size()];
      const bool opening = (k / ids.size()) % 2 == 0;
      Record r = request(id, opening ? "Buy" : "Sell", opening ? "Open" : close_offset(id), opening ? 2 : 1,
                         opening ? 0.0 : 0.4, k);
      const Value out = fg::insert_order(*rig.desk, r);
      if (!out.is_map()) {
        std::fprintf(stderr, "an earlier order was refused: %s\n", fg::repr(out).c_str());
        std::abort();
      }
    }
  }

  Record quote(const std::string& id) {
    std::lock_guard lk(rig.lock);
    return rig.positions->books().quotes.at(Value(id)).as_map();
  }
  Record request(const std::string& id, const char* direction, const char* offset, long volume, double move = 0.0,
                 int req_id = 0) {
    const Record q = quote(id);
    std::lock_guard lk(rig.lock);
    return Record{{"reqfuncname", "insert_order"},
                  {"ReqID", req_id},
                  {"InstrumentID", id},
                  {"ExchangeID", rig.instruments.instruments.at(Value(id)).as_map().at(Value("ExchangeID"))},
                  {"LimitPrice", q.at(Value("LastPrice")).as_float() + move},
                  {"Volume", volume},
                  {"Direction", direction},
                  {"Offset", offset},
                  {"HedgeFlag", "1"},
                  {"OrderMemo", ""},
                  {"_signal_quote", Value(q)}};
  }
  // SHFE and INE close today's lots (a back-test holds no history).
  const char* close_offset(const std::string& id) {
    const std::size_t blank = id.rfind(' ');
    const std::string leg = id.substr(blank == std::string::npos ? 0 : blank + 1, id.find('&') - (blank + 1));
    std::lock_guard lk(rig.lock);
    const Value& ex = rig.instruments.instruments.at(Value(leg)).as_map().at(Value("ExchangeID"));
    return ex == Value("SHFE") || ex == Value("INE") ? "CloseToday" : "Close";
  }
};

World& world() {
  static World w;
  return w;
}

// The yardstick's lines, "yardstick <name> p50_us=<x> p99_us=<y> n=<n>", by name.
struct Figures {
  double p50 = 0, p99 = 0;
};
std::map<std::string, Figures> yardstick;
std::string yardstick_text;

void run_yardstick() {
  if (!yardstick_text.empty()) return;
  FILE* p = popen("python3 " FG_SOURCE_DIR "/bench/backtest_fill_yardstick.py 2>&1", "r");
  if (!p) return;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) {
    yardstick_text += buf;
    char name[64];
    Figures f;
    if (std::sscanf(buf, "yardstick %63s p50_us=%lf p99_us=%lf", name, &f.p50, &f.p99) == 3) yardstick[name] = f;
  }
  pclose(p);
}

template <class Call>
void measure(benchmark::State& state, const char* yardstick_name, Call call) {
  std::vector<std::int64_t> ns;
  ns.reserve(kIterations);
  for (auto _ : state) {
    for (int k = 0; k < kWarmup + kIterations; ++k) {
      const auto t0 = std::chrono::steady_clock::now();
      call(k);
      const auto t1 = std::chrono::steady_clock::now();
      if (k >= kWarmup) ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
    }
  }
  std::sort(ns.begin(), ns.end());
  const double p50 = ns[ns.size() / 2] / 1000.0, p99 = ns[ns.size() * 99 / 100] / 1000.0;
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  run_yardstick();
  if (auto it = yardstick.find(yardstick_name); it != yardstick.end()) {
    state.counters["py_p50_us"] = it->second.p50;
    state.counters["py_p99_us"] = it->second.p99;
    state.counters["x_p50"] = it->second.p50 / p50;
    state.counters["x_p99"] = it->second.p99 / p99;
  }
}

void BM_AdmitAdmitted(benchmark::State& state) {
  World& w = world();
  std::vector<Record> reqs;
  for (const std::string& f : w.futures) reqs.push_back(w.request(f, "Buy", "Open", 1));
  measure(state, "admit_ok", [&](int k) {
    const Value out = fg::admit_order(*w.rig.desk, reqs[k % reqs.size()]);
    if (!out.is_none()) std::abort();
  });
}
BENCHMARK(BM_AdmitAdmitted)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_AdmitRefused(benchmark::State& state) {
  World& w = world();
  std::vector<Record> reqs;
  for (const std::string& f : w.futures) reqs.push_back(w.request(f, "Buy", "Open", 10'000'000));
  measure(state, "admit_refused", [&](int k) {
    const Value out = fg::admit_order(*w.rig.desk, reqs[k % reqs.size()]);
    if (!out.is_str()) std::abort();
  });
}
BENCHMARK(BM_AdmitRefused)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Fill(benchmark::State& state) {
  World& w = world();
  std::vector<Record> opens, closes;
  for (const std::string& f : w.futures) {
    opens.push_back(w.request(f, "Buy", "Open", 1));
    closes.push_back(w.request(f, "Sell", w.close_offset(f), 1, 0.4));
  }
  measure(state, "fill", [&](int k) {
    const std::size_t n = (k / 2) % w.futures.size();
    const Value out = fg::insert_order(*w.rig.desk, k % 2 == 0 ? opens[n] : closes[n]);
    if (!out.is_map()) std::abort();
  });
  state.counters["orders"] = static_cast<double>(w.rig.order_count());
}
BENCHMARK(BM_Fill)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Yardstick(benchmark::State& state) {
  for (auto _ : state) run_yardstick();
  std::printf("\nyardstick (pure Python, same world and steps):\n%s\n", yardstick_text.c_str());
}
BENCHMARK(BM_Yardstick)->Iterations(1);

}  // namespace
