// Channels on the quote road: hand-off between two threads (round-trip latency and one-way
// throughput) for a small value and a 40-field quote record (for the one-way stream also a run of
// different 40-field records), the rate gate's cost per call, the codec, and the process channel
// within one process. Yardsticks in the same run: ints through the same channel, and a ping-pong
// on one atomic word (the hardware's floor for a cross-thread round trip), and for the one-way
// stream the plain blocking queue (a mutex, a deque and a condition variable) carrying the same
// items.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>
#include <string>
#include <thread>

#include "platform/channels/codec.hpp"
#include "platform/channels/process_chan.hpp"
#include "platform/channels/thread_chan.hpp"
#include "plain_queue.hpp"

namespace {

using fg::Record;
using fg::ThreadChan;
using fg::Value;

Value quote40() {
  static const char* names[] = {
      "TradingDay", "InstrumentID", "ExchangeID", "LastPrice", "PreSettlementPrice", "PreClosePrice",
      "PreOpenInterest", "OpenPrice", "HighestPrice", "LowestPrice", "Volume", "Turnover",
      "OpenInterest", "ClosePrice", "SettlementPrice", "UpperLimitPrice", "LowerLimitPrice",
      "UpdateTime", "UpdateMillisec", "AveragePrice", "ActionDay", "BidPrice1", "BidVolume1",
      "AskPrice1", "AskVolume1", "BidPrice2", "BidVolume2", "AskPrice2", "AskVolume2", "BidPrice3",
      "BidVolume3", "AskPrice3", "AskVolume3", "BidPrice4", "BidVolume4", "AskPrice4", "AskVolume4",
      "BidPrice5", "BidVolume5", "AskPrice5"};
  Record r;
  for (int i = 0; i < 40; ++i) {
    Value v;
    switch (i % 3) {
      case 0: v = Value(3805.0 + i); break;
      case 1: v = Value(static_cast<long long>(1000 + i)); break;
      default: v = Value("rb2410"); break;
    }
    r.set(Value(names[i]), std::move(v));
  }
  return Value(std::move(r));
}

Value item_for(int64_t kind) { return kind == 0 ? Value(42) : quote40(); }

// Round trip: main -> echo thread -> main. Half of it is one hand-off's latency.
void BM_ThreadChanRoundTrip(benchmark::State& state) {
  ThreadChan there, back;
  std::thread echo([&] {
    for (;;) {
      Value v = there.get();
      if (v.is_none()) return;
      back.put(std::move(v));
    }
  });
  Value item = item_for(state.range(0));
  for (auto _ : state) {
    there.put(Value(item));
    benchmark::DoNotOptimize(back.get());
  }
  there.put(Value());
  echo.join();
  state.SetLabel(state.range(0) == 0 ? "int" : "record40");
}
BENCHMARK(BM_ThreadChanRoundTrip)->Arg(0)->Arg(1)->UseRealTime();

// Round trip with each one timed, while the echo thread waits in get: median and 99th percentile
// (p50_ns, p99_ns counters).
void BM_ThreadChanRoundTripMedian(benchmark::State& state) {
  ThreadChan there, back;
  std::thread echo([&] {
    for (;;) {
      Value v = there.get();
      if (v.is_none()) return;
      back.put(std::move(v));
    }
  });
  Value item = item_for(state.range(0));
  std::vector<int64_t> ns;
  ns.reserve(1 << 20);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    there.put(Value(item));
    benchmark::DoNotOptimize(back.get());
    auto t1 = std::chrono::steady_clock::now();
    if (ns.size() < ns.capacity()) ns.push_back((t1 - t0).count());
  }
  there.put(Value());
  echo.join();
  std::sort(ns.begin(), ns.end());
  if (!ns.empty()) {
    state.counters["p50_ns"] = static_cast<double>(ns[ns.size() / 2]);
    state.counters["p99_ns"] = static_cast<double>(ns[ns.size() * 99 / 100]);
  }
  state.SetLabel(state.range(0) == 0 ? "int" : "record40");
}
BENCHMARK(BM_ThreadChanRoundTripMedian)->Arg(0)->Arg(1)->UseRealTime();

// Yardstick: the same round trip on one atomic word, both threads spinning.
void BM_YardstickAtomicPingPong(benchmark::State& state) {
  std::atomic<int64_t> word{0};
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    int64_t seen = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      int64_t v = word.load(std::memory_order_acquire);
      if (v != seen && (v & 1)) {
        word.store(v + 1, std::memory_order_release);
        seen = v + 1;
      }
    }
  });
  int64_t v = 0;
  for (auto _ : state) {
    word.store(++v, std::memory_order_release);
    while (word.load(std::memory_order_acquire) != v + 1) {
    }
    ++v;
  }
  stop = true;
  echo.join();
}
BENCHMARK(BM_YardstickAtomicPingPong)->UseRealTime();

// One-way streams of kStream items. Item kinds: 0 an int, 1 copies of one 40-field record (every
// copy shares the record's body and so its reference count: both threads write that one count for
// every item), 2 copies of kStream different 40-field records (each item's count is its own, as
// with the quotes of a live feed, which are each a record of their own).
constexpr int kStream = 10000;

std::vector<Value> stream_items(int64_t kind) {
  std::vector<Value> items;
  if (kind == 2) {
    items.reserve(kStream);
    for (int i = 0; i < kStream; ++i) items.push_back(quote40());
  } else {
    items.push_back(item_for(kind));
  }
  return items;
}

std::string stream_label(int64_t kind, size_t maxsize) {
  const char* k = kind == 0 ? "int" : kind == 1 ? "record40" : "record40 distinct";
  return std::string(k) + (maxsize ? " bounded " + std::to_string(maxsize) : " unbounded");
}

// One-way stream: a producer thread puts copies as fast as it can, this thread takes them.
void BM_ThreadChanThroughput(benchmark::State& state) {
  const size_t maxsize = static_cast<size_t>(state.range(1));
  const std::vector<Value> items = stream_items(state.range(0));
  const size_t n = items.size();
  for (auto _ : state) {
    ThreadChan ch(maxsize);
    std::thread producer([&] {
      for (int i = 0; i < kStream; ++i) ch.put(Value(items[i % n]));
    });
    for (int i = 0; i < kStream; ++i) benchmark::DoNotOptimize(ch.get());
    producer.join();
  }
  state.SetItemsProcessed(state.iterations() * kStream);
  state.SetLabel(stream_label(state.range(0), maxsize));
}
BENCHMARK(BM_ThreadChanThroughput)
    ->Args({0, 0})->Args({1, 0})->Args({2, 0})->Args({0, 1024})->Args({1, 1024})->Args({2, 1024})
    ->UseRealTime();

// Yardstick of the one-way stream: the plain blocking queue, the same items, bounded alike.
using fgbench::PlainQueue;

void BM_YardstickPlainQueueThroughput(benchmark::State& state) {
  const size_t maxsize = static_cast<size_t>(state.range(1));
  const std::vector<Value> items = stream_items(state.range(0));
  const size_t n = items.size();
  for (auto _ : state) {
    PlainQueue q(maxsize);
    std::thread producer([&] {
      for (int i = 0; i < kStream; ++i) q.put(Value(items[i % n]));
    });
    for (int i = 0; i < kStream; ++i) benchmark::DoNotOptimize(q.get());
    producer.join();
  }
  state.SetItemsProcessed(state.iterations() * kStream);
  state.SetLabel(stream_label(state.range(0), maxsize));
}
BENCHMARK(BM_YardstickPlainQueueThroughput)
    ->Args({0, 0})->Args({1, 0})->Args({2, 0})->Args({0, 1024})->Args({1, 1024})->Args({2, 1024})
    ->UseRealTime();

// Uncontended put + get on one thread: the channel's own cost without any wake-up.
void BM_ThreadChanPutGetSameThread(benchmark::State& state) {
  ThreadChan ch;
  Value item = item_for(state.range(0));
  for (auto _ : state) {
    ch.put(Value(item));
    benchmark::DoNotOptimize(ch.get());
  }
  state.SetLabel(state.range(0) == 0 ? "int" : "record40");
}
BENCHMARK(BM_ThreadChanPutGetSameThread)->Arg(0)->Arg(1);

Record order_request() {
  Record r;
  r.set(Value("reqfuncname"), Value("ReqOrderInsert"));
  r.set(Value("reqfunc"), Value("OrderInsert"));
  r.set(Value("product"), Value("rb2410"));
  r.set(Value("exchange"), Value("SHFE"));
  r.set(Value("nRequestID"), Value(17));
  return r;
}

std::shared_ptr<fg::RateTable> default_table() {
  auto t = std::make_shared<fg::RateTable>();
  for (auto [k, v] : {std::pair<const char*, int64_t>{"Session", 6}, {"ReqQry", 1}, {"OrderInsert", 6},
                      {"OrderAction", 6}, {"order_exe", 10}, {"ex_order_exe", 10}})
    t->set(k, v);
  return t;
}

// The send threads poll enable_reqtime while the gate is shut: the cost of one refusal.
void BM_GateRefused(benchmark::State& state) {
  ThreadChan gate(1, default_table());
  Record r = order_request();
  while (gate.enable_reqtime(r)) gate.add_reqtime(r);
  for (auto _ : state) benchmark::DoNotOptimize(gate.enable_reqtime(r));
}
BENCHMARK(BM_GateRefused);

// enable + add for an admitted order (4 keys charged); the window is short so that the number
// of held stamps stays like a live gate's.
void BM_GateEnableAdd(benchmark::State& state) {
  auto table = default_table();
  for (const char* k : {"Session", "OrderInsert", "order_exe", "ex_order_exe"}) table->set(k, 1000000000);
  fg::RateGateOptions o;
  o.window = std::chrono::microseconds(50);
  ThreadChan gate(1, table, o);
  Record r = order_request();
  for (auto _ : state) {
    if (gate.enable_reqtime(r)) gate.add_reqtime(r);
  }
}
BENCHMARK(BM_GateEnableAdd);

void BM_CodecRoundTrip(benchmark::State& state) {
  Value item = item_for(state.range(0));
  std::string buf;
  for (auto _ : state) {
    buf.clear();
    fg::encode(item, buf);
    benchmark::DoNotOptimize(fg::decode(buf));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buf.size()));
  state.SetLabel(state.range(0) == 0 ? "int" : "record40");
}
BENCHMARK(BM_CodecRoundTrip)->Arg(0)->Arg(1);

// Process channel between two threads of one process (the shared-memory path all the same).
void BM_ProcessChanThroughput(benchmark::State& state) {
  auto ch = fg::ProcessChan::create();
  Value item = item_for(state.range(0));
  constexpr int kBatch = 10000;
  for (auto _ : state) {
    std::thread producer([&] {
      for (int i = 0; i < kBatch; ++i) ch->put(item);
    });
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(ch->get());
    producer.join();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetLabel(state.range(0) == 0 ? "int" : "record40");
}
BENCHMARK(BM_ProcessChanThroughput)->Arg(0)->Arg(1)->UseRealTime();

void BM_ProcessChanRoundTrip(benchmark::State& state) {
  auto there = fg::ProcessChan::create();
  auto back = fg::ProcessChan::create();
  std::thread echo([&] {
    for (;;) {
      Value v = there->get();
      if (v.is_none()) return;
      back->put(v);
    }
  });
  Value item = item_for(state.range(0));
  for (auto _ : state) {
    there->put(item);
    benchmark::DoNotOptimize(back->get());
  }
  there->put(Value());
  echo.join();
  state.SetLabel(state.range(0) == 0 ? "int" : "record40");
}
BENCHMARK(BM_ProcessChanRoundTrip)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
