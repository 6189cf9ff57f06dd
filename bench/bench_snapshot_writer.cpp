// CPU of the snapshot writer while fills arrive, on large books.
//
//   BM_SnapshotWriterCpu  10,000, 100,000 and 1,000,000 lots (lots=) over 1,000 instruments, 10,000 trades and orders booked
//                         before; a feeder books 1,000 fills a second for 3 s (and 20 s at 1,000,000 lots) (half opens that
//                         append a lot, half closes that change one, each with its trade and its
//                         order return, marked as the trader's writers mark them) and puts
//                         "trade" and "order" after each, as the trade and order consumers do.
//                         cpu_pct: the writer thread's CPU time over the time from the first
//                         fill to its last write, in percent of one core (the files patched,
//                         rebuilds of a kind 100 ms apart or further when their CPU time asks
//                         for it, a tenth of a core at most), the rebuilds it made and how often
//                         the trade files were rewritten (trade_every_ms). at100ms_*: the same
//                         writer held to the 100 ms spacing alone.
//                         Yardstick of the same run, same fills: the writer rebuilding the frames
//                         and files whole at every token it can take (yard_cpu_pct,
//                         yard_rebuilds).
//                         The first snapshot, of the books whole, takes first_s seconds.
//                         Longest single data_lock hold of the writer: first_hold_us for the first
//                         snapshot (the books taken whole, in steps), hold_us over the run; the
//                         yardstick takes each book whole in one hold (yard_hold_us).
//                         Memory: the heap the writer and its twins hold at the end, per row of
//                         the books (kept_b_per_row; yard_kept_b_per_row: the yardstick's, its
//                         twins alone) and per fill (kept_b_per_fill: a fill here adds 2.5 rows).
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "frame/gateway_common.hpp"
#include "platform/channels/thread_chan.hpp"
#include "trader/common/change_marks.hpp"
#include "trader/frames/snapshot_writer.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using fg::Record;
using fg::Value;

namespace {

constexpr int kInstruments = 1000;
constexpr int kBooked = 10000;
constexpr int kFillsPerSecond = 1000;

std::string instrument(int i) { return "p" + std::to_string(i % 97) + std::to_string(2601 + i); }

Record lot(int n, int ins, const char* date) {
  const std::string id = instrument(ins);
  return Record{{"InstrumentID", Value(id)}, {"BrokerID", Value("9999")}, {"InvestorID", Value("000001")},
                {"HedgeFlag", Value("1")}, {"Direction", Value(n % 2 ? "0" : "1")}, {"OpenDate", Value(date)},
                {"TradeID", Value("  " + std::to_string(100000 + n))}, {"Volume", Value(1 + n % 3)},
                {"OpenPrice", Value(3500.0 + n % 50)}, {"TradingDay", Value("20250110")},
                {"SettlementID", Value(1)}, {"TradeType", Value("0")}, {"CombInstrumentID", Value("")},
                {"ExchangeID", Value("SHFE")}, {"CloseProfitByDate", Value(0.0)},
                {"CloseProfitByTrade", Value(0.0)}, {"PositionProfitByDate", Value(120.0)},
                {"PositionProfitByTrade", Value(-40.0)}, {"Margin", Value(3120.5)}, {"ExchMargin", Value(2800.0)},
                {"MarginRateByMoney", Value(0.08)}, {"MarginRateByVolume", Value(0.0)},
                {"LastSettlementPrice", Value(3490.0)}, {"SettlementPrice", Value(3501.0)},
                {"CloseVolume", Value(0)}, {"CloseAmount", Value(0.0)}, {"TimeFirstVolume", Value(1 + n % 3)},
                {"InvestUnitID", Value("")}, {"SpecPosiType", Value("#")}};
}

std::string lot_key(const Record& l) {
  return l.at(Value("InstrumentID")).as_str() + l.at(Value("OpenDate")).as_str() + l.at(Value("Direction")).as_str() +
         l.at(Value("TradeID")).as_str() + "0";
}

// hh:mm:ss of a second of the day: the trades of the day come in time order.
std::string clock_text(int s) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", s / 3600 % 24, s / 60 % 60, s % 60);
  return buf;
}

Record trade(int n, int ins) {
  return Record{{"BrokerID", Value("9999")}, {"InvestorID", Value("000001")}, {"InstrumentID", Value(instrument(ins))},
                {"OrderRef", Value(std::to_string(n))}, {"UserID", Value("000001")}, {"ExchangeID", Value("SHFE")},
                {"TradeID", Value("  " + std::to_string(500000 + n))}, {"Direction", Value(n % 2 ? "0" : "1")},
                {"OrderSysID", Value("  " + std::to_string(700000 + n))}, {"ParticipantID", Value("")},
                {"ClientID", Value("000001")}, {"TradingRole", Value("\0")}, {"OffsetFlag", Value("0")},
                {"HedgeFlag", Value("1")}, {"Price", Value(3500.0 + n % 50)}, {"Volume", Value(1)},
                {"TradeDate", Value("20250110")},
                {"TradeTime", Value(clock_text(9 * 3600 + n))},
                {"TradeType", Value("0")}, {"PriceSource", Value("0")}, {"OrderLocalID", Value(std::to_string(n))},
                {"SequenceNo", Value(n)}, {"TradingDay", Value("20250110")}, {"SettlementID", Value(1)},
                {"BrokerOrderSeq", Value(n)}, {"TradeSource", Value("0")}, {"trade_id", Value("SHFE_" + std::to_string(n))},
                {"FrontID_SessionID", Value("1_1")}};
}

Record order(int n, int ins, const char* status) {
  return Record{{"BrokerID", Value("9999")}, {"InvestorID", Value("000001")}, {"InstrumentID", Value(instrument(ins))},
                {"OrderRef", Value(std::to_string(n))}, {"UserID", Value("000001")}, {"OrderPriceType", Value("2")},
                {"Direction", Value(n % 2 ? "0" : "1")}, {"CombOffsetFlag", Value("0")}, {"CombHedgeFlag", Value("1")},
                {"LimitPrice", Value(3500.0 + n % 50)}, {"VolumeTotalOriginal", Value(1)}, {"TimeCondition", Value("3")},
                {"VolumeCondition", Value("1")}, {"MinVolume", Value(1)}, {"ContingentCondition", Value("1")},
                {"StopPrice", Value(0.0)}, {"ForceCloseReason", Value("0")}, {"IsAutoSuspend", Value(0)},
                {"RequestID", Value(n)}, {"OrderLocalID", Value(std::to_string(n))}, {"ExchangeID", Value("SHFE")},
                {"OrderSysID", Value("  " + std::to_string(700000 + n))}, {"OrderStatus", Value(status)},
                {"VolumeTraded", Value(status[0] == '0' ? 1 : 0)}, {"VolumeTotal", Value(status[0] == '0' ? 0 : 1)},
                {"InsertDate", Value("20250110")}, {"InsertTime", Value("10:00:00")}, {"FrontID", Value(1)},
                {"SessionID", Value(1)}, {"StatusMsg", Value("全部成交")}, {"order_id", Value("1_1_" + std::to_string(n))},
                {"trade_price", Value(3500.0 + n % 50)}};
}

struct Books {
  std::recursive_mutex mu;
  Record orders, trades, details, combine;
  Value frames[4];
  fg::ChangeMarks marks[4];
};

void seed(Books& b, int lots) {
  for (int n = 0; n < lots; ++n) {
    Record l = lot(n, n % kInstruments, n < lots / 2 ? "20250108" : "20250109");
    const std::string k = lot_key(l);
    b.details.append_new(Value(k), Value(std::move(l)));
  }
  for (int n = 0; n < kBooked; ++n) {
    b.trades.append_new(Value("t" + std::to_string(n)), Value(trade(n, n % kInstruments)));
    b.orders.append_new(Value("1_1_" + std::to_string(n)), Value(order(n, n % kInstruments, "0")));
  }
  for (Value& f : b.frames) f = Value(std::make_shared<const fg::Table>());
}

// One fill: an open appends a lot, a close changes the oldest lot of its instrument; its trade
// is booked and its order placed, then answered.
void fill(Books& b, int n, bool marks, int lots) {
  std::lock_guard lk(b.mu);
  const int ins = (n * 7919) % kInstruments;
  const int id = kBooked + n;
  if (n % 2 == 0) {
    Record l = lot(lots + n, ins, "20250110");
    const std::string k = lot_key(l);
    b.details.append_new(Value(k), Value(std::move(l)));
    if (marks) b.marks[2].changed(k);
  } else {
    // The lots of an instrument were seeded every kInstruments-th: the one taken is the n-th.
    const int seeded = ins + kInstruments * ((n / 2) % (lots / kInstruments));
    const std::string k = lot_key(lot(seeded, ins, seeded < lots / 2 ? "20250108" : "20250109"));
    Record& l = b.details.at(Value(k)).as_map();
    l.set(Value("Volume"), Value(0));
    l.set(Value("CloseVolume"), Value(1));
    l.set(Value("CloseAmount"), Value(35000.0));
    l.set(Value("Margin"), Value(0.0));
    l.set(Value("ExchMargin"), Value(0.0));
    l.set(Value("CloseProfitByTrade"), Value(10.0));
    if (marks) b.marks[2].changed(k);
  }
  const std::string tk = "t" + std::to_string(id);
  b.trades.append_new(Value(tk), Value(trade(id, ins)));
  const std::string ok = "1_1_" + std::to_string(id);
  b.orders.set(Value(ok), Value(order(id, ins, "0")));
  if (marks) {
    b.marks[1].changed(tk);
    b.marks[0].changed(ok);
  }
}

// CPU time of the calling thread.
double thread_cpu_seconds() {
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0.0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Outcome {
  double cpu_pct = 0.0;
  std::size_t rebuilds = 0;
  double trade_interval_ms = 0.0;  // mean time between two rebuilds of the trade files
  double first_hold_us = 0.0, hold_us = 0.0, first_s = 0.0;
  double kept_bytes_per_row = 0.0;  // heap the writer and its twins hold, per row of the books
};

// Feeds the fills to one writer and measures its thread.
// patched: the books followed by their marks, rebuilds spaced 100 ms apart and kept within
// `share` of a core (0: no bound); else the whole rebuild at every token taken.
Outcome run(int lots, int seconds, bool patched, double share = 0.1) {
  Books b;
  seed(b, lots);
  const fs::path dir = fs::temp_directory_path() / ("fg_bench_snapshots_" + std::to_string(::getpid()) +
                                                    (patched ? "_patched" : "_whole"));
  fs::create_directories(dir);
  fg::SnapshotBooks books{&b.mu, &b.orders, &b.frames[0], &b.trades, &b.frames[1], &b.details, &b.frames[2],
                          &b.combine, &b.frames[3]};
  if (patched) {
    books.order_marks = &b.marks[0];
    books.trade_marks = &b.marks[1];
    books.detail_marks = &b.marks[2];
    books.combine_marks = &b.marks[3];
  }
  std::optional<fg::SnapshotWriter> kept_writer;
  kept_writer.emplace(books, dir.string(), [](const std::string&, bool) {},
                      patched ? std::chrono::nanoseconds(std::chrono::milliseconds(100)) : std::chrono::nanoseconds(0),
                      share);
  fg::SnapshotWriter& writer = *kept_writer;
  // The first snapshot takes the books whole: done before the clock starts, as the login's is.
  const auto f0 = Clock::now();
  const auto first = std::max(writer.write_trades().longest, writer.write_orders().longest);
  const double first_s = std::chrono::duration<double>(Clock::now() - f0).count();
  fg::ThreadChan in;
  double cpu = 0.0;
  Clock::time_point done;
  std::thread worker([&] {
    // For a profile of one writer's thread alone.
    pthread_setname_np(pthread_self(), !patched ? "snapwhole" : share > 0.0 ? "snapwriter" : "snapat100ms");
    const double c0 = thread_cpu_seconds();
    writer.run(in);
    cpu = thread_cpu_seconds() - c0;
    done = Clock::now();
  });
  const auto t0 = Clock::now();
  const int total = kFillsPerSecond * seconds;
  for (int n = 0; n < total; ++n) {
    std::this_thread::sleep_until(t0 + std::chrono::microseconds(n * (1000000 / kFillsPerSecond)));
    fill(b, n, patched, lots);
    in.put(Value("trade"));
    in.put(Value("order"));
  }
  // The rebuilds the last fills asked for belong to the run: the stop token has them done.
  in.put(fg::exception_token());
  worker.join();
  const double wall = std::chrono::duration<double>(done - t0).count();
  Outcome o;
  o.cpu_pct = 100.0 * cpu / wall;
  o.first_s = first_s;
  o.first_hold_us = std::chrono::duration<double, std::micro>(first).count();
  o.hold_us = std::chrono::duration<double, std::micro>(writer.longest_hold()).count();
  o.rebuilds = writer.trade_rebuilds() + writer.order_rebuilds() - 2;
  o.trade_interval_ms = 1000.0 * wall / static_cast<double>(std::max<std::size_t>(writer.trade_rebuilds() - 1, 1));
  // What the writer keeps: the heap in use with it and its twins, less the heap without them.
  auto heap = [] {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd);  // big buffers are mapped apart
  };
  const double with_writer = heap();
  kept_writer.reset();
  for (Value& f : b.frames) f = Value(std::make_shared<const fg::Table>());
  const double rows = static_cast<double>(b.orders.size() + b.trades.size() + b.details.size() + b.combine.size());
  o.kept_bytes_per_row = (with_writer - heap()) / rows;
  fs::remove_all(dir);
  return o;
}

void BM_SnapshotWriterCpu(benchmark::State& state) {
  Outcome patched, unbounded, whole;
  for (auto _ : state) {
    const int lots = static_cast<int>(state.range(0));
    const int seconds = static_cast<int>(state.range(1));
    patched = run(lots, seconds, true);
    unbounded = run(lots, seconds, true, 0.0);
    whole = run(lots, seconds, false);
  }
  state.counters["cpu_pct"] = patched.cpu_pct;
  state.counters["rebuilds"] = static_cast<double>(patched.rebuilds);
  state.counters["trade_every_ms"] = patched.trade_interval_ms;
  state.counters["at100ms_cpu_pct"] = unbounded.cpu_pct;
  state.counters["at100ms_trade_every_ms"] = unbounded.trade_interval_ms;
  state.counters["yard_cpu_pct"] = whole.cpu_pct;
  state.counters["yard_rebuilds"] = static_cast<double>(whole.rebuilds);
  state.counters["yard_trade_every_ms"] = whole.trade_interval_ms;
  state.counters["first_hold_us"] = patched.first_hold_us;
  state.counters["first_s"] = patched.first_s;
  state.counters["hold_us"] = std::max(patched.hold_us, unbounded.hold_us);
  state.counters["yard_hold_us"] = whole.hold_us;
  state.counters["kept_b_per_row"] = patched.kept_bytes_per_row;
  // A fill of this benchmark adds 2.5 rows: its trade, its order and, one in two, a lot.
  state.counters["kept_b_per_fill"] = 2.5 * patched.kept_bytes_per_row;
  state.counters["yard_kept_b_per_row"] = whole.kept_bytes_per_row;
  state.counters["lots"] = static_cast<double>(state.range(0));
}
// lots, seconds of fills. Rebuilds of the 1,000,000-lot files are spaced some seconds apart by
// their CPU, so 3 s hold little more than the last rebuild, which the stop asks for at once: the
// longer run shows the share while the fills go on.
BENCHMARK(BM_SnapshotWriterCpu)->Args({10000, 3})->Args({100000, 3})->Args({1000000, 3})->Args({1000000, 20})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
