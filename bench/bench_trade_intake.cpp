// Bookkeeping cost of a fill on a large book, and memory over many fills, on the in-process
// trading API (no network), orders booked beforehand, rates cached, the owner's rtn_queue drained
// by a thread of its own.
//
//   BM_FillCost     10,000, 100,000 and 1,000,000 lots over 1,000 instruments on all six
//                   exchanges (10, 100 and 1,000 lots each; lots=), 400 fills of each kind; per
//                   fill the time from the trade callback to the trade notice on rtn_queue (the
//                   last push, right before the snapshot token): median (p50_us) and 99th percentile (p99_us) of
//                   opens, of plain closes per exchange, of combination closes (leg 1's fill of
//                   a DCE spread taking its own rows and releasing the other leg; 40 spreads held).
//                   The snapshot writer runs; its first snapshot, of the books whole, is
//                   taken before the clock starts, as the login's is.
//                   Yardstick of the same run:
//                   get_position(id, _ctp=True) of one instrument on the same book (yard_p50_us).
//                   Also the trade callback's own time on the calling thread (callback_p50_us:
//                   the native record made a dict and put on the trade channel).
//                   With FUTGATE_BENCH_STAGES=1 each fill's time is also split by stage, and
//                   the stages' p50 and p99 (and their mean over the slowest 1% of fills) are
//                   reported per kind (stage_<kind>_<stage>_p50_us, _p99_us, _tail_us): cb the
//                   callback, in the trade channel's hand-off to the trade worker (to the fill's
//                   intake stamp, which the account notice carries), work the worker's time to
//                   the put of the trade notice, out the notice's hand-off to the drain thread.
//                   Beside them the machine's own noise in the same run, two fixed amounts of
//                   work about as long as an open's work, run on the benchmark's thread once per
//                   fill right after the fills (between them they would cool the fills' caches
//                   and outlast the channels' spins): CPU work with no memory traffic (noise_p50_us, noise_p99_us) and
//                   a chase of pointers through 64 MB, each step a cache miss as a fill's reads
//                   of a large book mostly are (noise_mem_p50_us, noise_mem_p99_us). On a shared
//                   or virtual machine their p99 shows how much of a fill's tail is the
//                   machine's, not the fill's.
//   BM_FillMemory   fills that open and close in turn on a small book (12 instruments, 10 lots
//                   each); resident memory growth per fill over three runs of 20,000 fills after a
//                   warm-up, each taken once the snapshot files have settled (bytes_per_fill_1, _2, _3) and over the three (bytes_per_fill_mean),
//                   and the heaps' growth per fill in each and over the three
//                   (heap_bytes_per_fill_1, _2, _3, heap_bytes_per_fill: glibc's
//                   bytes in use plus mimalloc's committed memory). Each opening fill keeps a lot
//                   and every fill a trade, so the books grow all through the run.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame/presets.hpp"
#include "inproc_bench_support.hpp"
#include "noise_yardstick.hpp"
#include "platform/channels/owner_chan.hpp"
#include "trader/common/book_index.hpp"
#include "trader/positions/position_rules.hpp"
#include "trader/session/trader_gateway.hpp"
#include "trader/trades/opening_lots.hpp"
#include "source_settings.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using fg::Record;
using fg::Value;

namespace {

const bool kSettingsPath = fgtest::use_source_settings();

const char* const kExchanges[] = {"SHFE", "INE", "DCE", "CZCE", "CFFEX", "GFEX"};

Record instrument(const std::string& id, const std::string& exchange) {
  return Record{{"InstrumentID", Value(id)},        {"ExchangeID", Value(exchange)},
                {"ProductID", Value("p")},          {"ProductClass", Value("1")},
                {"VolumeMultiple", Value(10)},      {"PriceTick", Value(1.0)},
                {"OptionsType", Value("0")},        {"UnderlyingInstrID", Value("")},
                {"StrikePrice", Value(0.0)},        {"LongMarginRatio", Value(0.08)},
                {"ShortMarginRatio", Value(0.08)},  {"LongMarginRatioByMoney", Value(0.1)},
                {"ShortMarginRatioByMoney", Value(0.1)}, {"LongMarginRatioByVolume", Value(0)},
                {"ShortMarginRatioByVolume", Value(0)},  {"OpenRatioByMoney", Value(0.0)},
                {"OpenRatioByVolume", Value(1.0)},  {"CloseRatioByMoney", Value(0.0)},
                {"CloseRatioByVolume", Value(1.0)}, {"CloseTodayRatioByMoney", Value(0.0)},
                {"CloseTodayRatioByVolume", Value(1.0)}};
}

Record trade_record(const std::string& id, const std::string& exchange, const std::string& tid, const char* dir,
                    const char* day, int volume, double price) {
  return Record{{"BrokerID", Value("9999")},  {"InvestorID", Value("100001")}, {"HedgeFlag", Value("1")},
                {"Direction", Value(dir)},     {"TradingDay", Value(day)},      {"TradeID", Value(tid)},
                {"Volume", Value(volume)},     {"Price", Value(price)},         {"SettlementID", Value(1)},
                {"TradeType", Value("0")},     {"ExchangeID", Value(exchange)}, {"InvestUnitID", Value("")},
                {"InstrumentID", Value(id)}};
}

// Bytes the heaps hand out, beside the resident figure that moves by the allocators' chunks:
// glibc's bytes in use (mallinfo2) plus the memory mimalloc holds committed for the value
// bodies (mi_process_info, found at run time: a build without mimalloc adds nothing).
std::size_t heap_bytes() {
  std::size_t bytes = mallinfo2().uordblks;
  using Info = void (*)(std::size_t*, std::size_t*, std::size_t*, std::size_t*, std::size_t*, std::size_t*,
                        std::size_t*, std::size_t*);
  static const Info info = reinterpret_cast<Info>(dlsym(RTLD_DEFAULT, "mi_process_info"));
  if (info) {
    std::size_t elapsed = 0, user = 0, sys = 0, rss = 0, peak_rss = 0, commit = 0, peak_commit = 0, faults = 0;
    info(&elapsed, &user, &sys, &rss, &peak_rss, &commit, &peak_commit, &faults);
    bytes += commit;
  }
  return bytes;
}

std::size_t resident_bytes() {
  std::ifstream f("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Waits until no file under `root` has changed for a second (at most 10 s): the snapshot writer
// has caught up with the books and holds what it keeps for them, neither rows still to take
// nor the spare of a rebuild under way.
void settle_files(const fs::path& root) {
  auto newest = [&] {
    fs::file_time_type t{};
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      std::error_code ec2;
      const auto m = fs::last_write_time(it->path(), ec2);
      if (!ec2 && m > t) t = m;
    }
    return t;
  };
  const auto end = Clock::now() + 10s;
  auto seen = newest();
  auto since = Clock::now();
  while (Clock::now() < end && Clock::now() - since < 1s) {
    std::this_thread::sleep_for(50ms);
    const auto now = newest();
    if (now != seen) {
      seen = now;
      since = Clock::now();
    }
  }
}

// Stamps the put of each trade notice on the putting thread (the trade worker), leaving the item
// to the queue: the end of the worker's part of a fill.
struct PutStamp : fg::ChanTaker {
  std::atomic<std::int64_t> trade_put_ns{0};
  bool take(Value& v) override {
    static const Value kTrade("trade");
    if (v.is_map() && v.as_map().contains(kTrade)) {
      trade_put_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      rusage u{};
      getrusage(RUSAGE_THREAD, &u);
      faults.store(u.ru_minflt, std::memory_order_relaxed);
      switches.store(u.ru_nvcsw, std::memory_order_relaxed);
      preemptions.store(u.ru_nivcsw, std::memory_order_relaxed);
      if (tid.load(std::memory_order_relaxed) == 0) tid.store(static_cast<int>(gettid()));
    }
    return false;
  }
  // The worker's minor page faults, voluntary and involuntary context switches at that put.
  std::atomic<long> faults{0}, switches{0}, preemptions{0};
  std::atomic<int> tid{0};  // the worker's
};

// A thread's time on a CPU so far (ns), read from another thread of the process: the clock of
// the thread's CPU time by its id. The scheduler keeps it without the time its CPU spent on
// interrupts or on another guest of the host (stolen time).
std::int64_t thread_cpu_ns(int tid) {
  if (tid == 0) return 0;
  const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);  // per thread, scheduler's
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// One fill's times (steady clock, ns): callback called and returned, intake stamp, trade notice
// put and taken by the drain thread.
struct Stages {
  std::int64_t called = 0, returned = 0, intake = 0, put = 0, taken = 0;
  long faults = 0, switches = 0, preemptions = 0;  // the worker's, since the fill before
  // Over the fill (from before the call to after the drain thread's signal): its length, and the
  // worker's CPU time. The rest is time the worker slept or waited for a CPU, or time its CPU
  // spent on interrupts or on another guest (a virtual machine's stolen time).
  std::int64_t window = 0, run = 0;
  std::uint64_t seq = 0;  // the fill's number in the run
};

struct Bench {
  // `combinations`: DCE spreads over pairs of the DCE instruments, each held as 5 through its
  // two rows and leg lots.
  explicit Bench(int instruments, int lots_per_instrument, int combinations = 0) {
    char tmpl[] = "/tmp/fgfillXXXXXX";
    root = mkdtemp(tmpl);
    api = std::make_unique<fg::InprocTraderApi>(fgbench::unlimited_inproc_options());
    // The front is never connected: the probe is the policy's.
    fg::TraderGatewayArgs args = fgbench::unlimited_trader_args("tcp://127.0.0.1:1", root);
    args.Notify = {{"ans_queue", fg::owner_chan(ans)}, {"rtn_queue", fg::owner_chan(rtn)}};
    args.policy = fgtest::inproc_policy(*api);
    trader = fg::TraderGateway::create(std::move(args));
    if (!fgtest::wait_ready(*ans)) throw std::runtime_error("trader not ready");
    // The refresh queries are never answered: their answers would rebuild books the benchmark
    // does not hold. The first of each waits on the query road; the rest coalesce behind it.
    api->silence("ReqQryInvestorPosition");
    api->silence("ReqQryTradingAccount");
    if (stages) {
      rtn->attach_taker(put_stamp);
      // The intake stamp is on the system clock: its distance to the steady clock, taken where
      // the two reads lie closest together.
      std::int64_t best = INT64_MAX;
      for (int i = 0; i < 100; ++i) {
        const auto a = Clock::now();
        const auto s = std::chrono::system_clock::now();
        const auto b = Clock::now();
        if ((b - a).count() < best) {
          best = (b - a).count();
          system_to_steady_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(s.time_since_epoch()).count() -
                                (a.time_since_epoch().count() + (b - a).count() / 2);
        }
      }
    }
    drain = std::thread([this] {
      static const Value kAccount("account"), kStamp("local_timestamp");
      for (;;) {
        Value v = rtn->get();
        if (fg::is_exception_token(v)) return;
        if (stages) {
          if (const Value* a = v.as_map().find(kAccount); a && a->is_map())
            if (const Value* t = a->as_map().find(kStamp); t && t->is_float())
              intake_ns.store(static_cast<std::int64_t>(t->as_float() * 1e9) - system_to_steady_ns,
                              std::memory_order_relaxed);
        }
        if (v.as_map().contains(Value("trade"))) {
          {
            std::lock_guard lk(mu);
            pushed_at = Clock::now();
            ++trades_pushed;
          }
          cv.notify_all();
        }
      }
    });
    std::lock_guard lk(trader->data_lock());
    auto& ins = trader->instrument_book().instruments;
    auto& details = trader->positions().books().details;
    const Record position{{"margin_rate_long", Value(0.1)}, {"margin_rate_short", Value(0.1)},
                          {"margin_volume_long", Value(0)}, {"margin_volume_short", Value(0)}};
    for (int i = 0; i < instruments; ++i) {
      const std::string exchange = kExchanges[i % 6];
      const std::string id = "x" + std::to_string(i);
      ids.push_back(id);
      ins.set(Value(id), Value(instrument(id, exchange)));
      for (int k = 0; k < lots_per_instrument; ++k) {
        // Long lots of earlier days: what the closing fills take, oldest first.
        const std::string tid = std::to_string(1000000 + i * lots_per_instrument + k);
        Record t = trade_record(id, exchange, tid, "0", k % 2 ? "20261210" : "20261211", 5, 3500.0);
        fg::trades::LotMargins m{17500.0, 14000.0};
        fg::books::store_new_lot(details, fg::trades::opening_lot(t, position, m, exchange == "DCE" || exchange == "GFEX"));
      }
    }
    auto& rows = trader->positions().books().combine_details;
    for (int c = 0; c < combinations; ++c) {
      const std::string a = "x" + std::to_string(2 + 12 * c), b = "x" + std::to_string(8 + 12 * c);
      const std::string comb = "SP " + a + "&" + b;
      Record ci = instrument(comb, "DCE");
      ci.set(Value("ProductClass"), Value("3"));
      ins.set(Value(comb), Value(ci));
      combination_ids.push_back(comb);
      for (int leg = 0; leg < 2; ++leg) {
        const std::string id = leg ? b : a;
        const char* dir = leg ? "1" : "0";
        const std::string tid = std::to_string(8000000 + 2 * c + leg);
        Record t = trade_record(id, "DCE", tid, dir, "20261210", 5, 3500.0);
        t.set(Value("TradeType"), Value("4"));
        Record lot = fg::trades::opening_lot(t, position, fg::trades::LotMargins{}, true);
        lot.set(Value("CombInstrumentID"), Value(comb));
        fg::books::store_new_lot(details, lot);
        Record row{{"ComTradeID", Value(std::to_string(8000000 + 2 * c))}, {"OpenDate", Value("20261210")},
                   {"LegID", Value(leg)}, {"TradeID", Value(tid)}, {"InstrumentID", Value(id)},
                   {"CombInstrumentID", Value(comb)}, {"Direction", Value(dir)}, {"TotalAmt", Value(5)},
                   {"Margin", Value(leg ? 0.0 : 17500.0)}, {"ExchMargin", Value(leg ? 0.0 : 14000.0)},
                   {"ExchangeID", Value("DCE")}};
        rows.set(Value(fg::books::combine_detail_key(row)), Value(row));
      }
    }
    trader->positions().details_changed();
    // The lot index is built once over the whole book, as the first reader after a book load
    // (the first quote, the first position asked for) builds it: not inside the first fill.
    trader->positions().account_totals();
    Record& acc = trader->accounting().books().account;
    for (const char* k : {"Commission", "CashIn", "FrozenCash", "DeliveryMargin"}) acc.set(Value(k), Value(0.0));
    acc.set(Value("static_balance"), Value(1e9));
  }
  ~Bench() {
    rtn->put(fg::exception_token());
    drain.join();
    trader.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // One fill of a new order of `id`, its order booked first (as the order-return thread would);
  // returns the nanoseconds from the trade callback to the trade notice.
  double fill(const std::string& id, char dir, char offset, const std::string& order_instrument = "",
              char trade_type = '0') {
    const std::string n = std::to_string(++seq);
    std::string exchange;
    {
      std::lock_guard lk(trader->data_lock());
      exchange = trader->instrument_book().instruments.at(Value(id)).as_map().at(Value("ExchangeID")).as_str();
      auto& ob = trader->orders().books();
      const std::string oid = "1_1_" + n;
      fg::books::store_order(ob.orders, ob.index, oid,
                             Record{{"order_id", Value(oid)},
                                    {"InstrumentID", Value(order_instrument.empty() ? id : order_instrument)},
                                    {"ExchangeID", Value(exchange)}, {"OrderSysID", Value("S" + n)},
                                    {"OrderStatus", Value("0")}, {"CombOffsetFlag", Value(std::string(1, offset))},
                                    {"Direction", Value(std::string(1, dir))}, {"VolumeTotalOriginal", Value(1)},
                                    {"VolumeTraded", Value(1)}, {"VolumeTotal", Value(0)},
                                    {"LimitPrice", Value(3510.0)}});
    }
    CThostFtdcTradeField t{};
    ctp_set_text(t.BrokerID, "9999");
    ctp_set_text(t.InvestorID, "100001");
    ctp_set_text(t.InstrumentID, id);
    ctp_set_text(t.ExchangeID, exchange);
    ctp_set_text(t.OrderSysID, "S" + n);
    ctp_set_text(t.TradeID, std::to_string(5000000 + seq));
    ctp_set_text(t.TradingDay, "20261214");
    ctp_set_text(t.TradeDate, "20261214");
    ctp_set_text(t.TradeTime, "09:31:00");
    t.Direction = dir;
    t.OffsetFlag = offset;
    t.HedgeFlag = '1';
    t.Volume = 1;
    t.Price = 3510.0;
    t.TradeType = trade_type;
    std::uint64_t before;
    {
      std::lock_guard lk(mu);
      before = trades_pushed;
    }
    const std::int64_t cpu0 = stages ? thread_cpu_ns(put_stamp->tid.load()) : 0;
    const auto w0 = Clock::now();
    const auto t0 = Clock::now();
    api->spi()->OnRtnTrade(&t);
    const auto t1 = Clock::now();
    if (note_callbacks) callback_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return trades_pushed > before; });
    if (stages)
      last = Stages{t0.time_since_epoch().count(), t1.time_since_epoch().count(),
                    intake_ns.load(std::memory_order_relaxed), put_stamp->trade_put_ns.load(std::memory_order_relaxed),
                    pushed_at.time_since_epoch().count(),
                    put_stamp->faults.load() - seen_faults, put_stamp->switches.load() - seen_switches,
                    put_stamp->preemptions.load() - seen_preemptions};
    last.seq = seq;
    if (stages) {
      lk.unlock();
      const std::int64_t cpu1 = thread_cpu_ns(put_stamp->tid.load());
      last.window = (Clock::now() - w0).count();
      last.run = cpu0 ? cpu1 - cpu0 : 0;
      lk.lock();
    }
    seen_faults = put_stamp->faults.load();
    seen_switches = put_stamp->switches.load();
    seen_preemptions = put_stamp->preemptions.load();
    return std::chrono::duration<double, std::nano>(pushed_at - t0).count();
  }

  // The snapshot writer's first snapshot takes the books whole, as the login's does before any
  // fill: one fill asks for it, and the wait ends once its files are written.
  void first_snapshot() {
    fill(ids.front(), '0', '0');
    const auto deadline = Clock::now() + 300s;
    auto written = [&] {
      int found = 0;
      std::error_code ec;
      for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
        const std::string name = e.path().filename().string();
        found += name == "positiondetailtrade.csv" || name == "positioncombinetrade.csv";
      }
      return found == 2;
    };
    while (!written() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  }

  std::string root;
  std::unique_ptr<fg::InprocTraderApi> api;
  std::shared_ptr<fg::ThreadChan> ans = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> rtn = std::make_shared<fg::ThreadChan>();
  std::unique_ptr<fg::TraderGateway> trader;
  std::thread drain;
  std::mutex mu;
  std::condition_variable cv;
  Clock::time_point pushed_at;
  std::uint64_t trades_pushed = 0;
  std::uint64_t seq = 0;
  bool note_callbacks = false;
  const bool stages = std::getenv("FUTGATE_BENCH_STAGES") != nullptr;
  std::shared_ptr<PutStamp> put_stamp = std::make_shared<PutStamp>();
  std::int64_t system_to_steady_ns = 0;
  std::atomic<std::int64_t> intake_ns{0};
  Stages last;  // of the latest fill, when stages are taken
  long seen_faults = 0, seen_switches = 0, seen_preemptions = 0;
  std::vector<double> callback_ns;  // per fill: the trade callback's own time on the calling thread
  std::vector<std::string> ids;
  std::vector<std::string> combination_ids;
};

double pct(std::vector<double> d, double q) {
  if (d.empty()) return 0.0;
  std::sort(d.begin(), d.end());
  return d[std::min(d.size() - 1, static_cast<std::size_t>(d.size() * q))] / 1000.0;
}

// The stages of one kind of fill: p50 and p99 of each, and each one's mean over the fills whose
// whole time is at or past the kind's p99 (what the tail is made of).
void report_stages(benchmark::State& state, const std::string& kind, const std::vector<Stages>& fills) {
  if (fills.empty()) return;
  const char* names[] = {"cb", "in", "work", "out"};
  std::vector<double> total;
  for (const Stages& f : fills) total.push_back(static_cast<double>(f.taken - f.called));
  const double tail_from = pct(total, 0.99) * 1000.0;
  for (int k = 0; k < 4; ++k) {
    std::vector<double> d;
    double tail = 0.0;
    int tail_n = 0;
    for (const Stages& f : fills) {
      // The worker may take the item before the callback returns (the callback's thread lost its
      // CPU after the put): the hand-off then counts as nothing.
      const std::int64_t at[] = {f.called, std::min(f.returned, f.intake), f.intake, f.put, f.taken};
      d.push_back(static_cast<double>(at[k + 1] - at[k]));
      if (static_cast<double>(f.taken - f.called) >= tail_from) {
        tail += d.back();
        ++tail_n;
      }
    }
    const std::string name = "stage_" + kind + "_" + names[k];
    state.counters[name + "_p50_us"] = pct(d, 0.5);
    state.counters[name + "_p99_us"] = pct(d, 0.99);
    state.counters[name + "_tail_us"] = tail_n ? tail / tail_n / 1000.0 : 0.0;
  }
  // FUTGATE_BENCH_STAGES=2: the slowest fills' stamps on standard error, to be laid beside a
  // scheduler trace on the same (monotonic) clock; 3: every fill's.
  const std::string dump = std::getenv("FUTGATE_BENCH_STAGES");
  if (dump == "2" || dump == "3")
    for (const Stages& f : fills)
      if (dump == "3" || static_cast<double>(f.taken - f.called) >= tail_from)
        std::fprintf(stderr,
                     "slow %s #%llu called %.6f returned +%.1f intake +%.1f put +%.1f taken +%.1f us; worker faults %ld "
                     "switches %ld preempted %ld; window %.1f on cpu %.1f\n",
                     kind.c_str(), static_cast<unsigned long long>(f.seq), f.called / 1e9, (f.returned - f.called) / 1e3, (f.intake - f.called) / 1e3,
                     (f.put - f.called) / 1e3, (f.taken - f.called) / 1e3, f.faults, f.switches, f.preemptions,
                     f.window / 1e3, f.run / 1e3);
}

void BM_FillCost(benchmark::State& state) {
  const int fills = static_cast<int>(state.range(0));
  const int lots_per_instrument = static_cast<int>(state.range(1));
  Bench b(1000, lots_per_instrument, 40);
  b.first_snapshot();
  b.note_callbacks = true;
  std::vector<double> opens, yard, combination_closes;
  std::map<std::string, std::vector<double>> closes;
  std::vector<Stages> open_stages, close_stages, combination_stages;
  for (auto _ : state) {
    for (int i = 0; i < fills; ++i) {
      const std::string& id = b.ids[(i * 7) % b.ids.size()];
      opens.push_back(b.fill(id, '0', '0'));
      if (b.stages) open_stages.push_back(b.last);
      const std::string& cid = b.ids[(i * 13 + 1) % b.ids.size()];
      const std::string exchange = kExchanges[((i * 13 + 1) % b.ids.size()) % 6];
      // Close yesterday's long lots: "4" where the day matters, "1" elsewhere.
      const char offset = exchange == "SHFE" || exchange == "INE" ? '4' : '1';
      closes[exchange].push_back(b.fill(cid, '1', offset));
      if (b.stages) close_stages.push_back(b.last);
      // Leg 1's fill of a spread bought back: through the order's own rows, then the release of
      // the other leg (leg 2's fill changes nothing and is not sent).
      const std::string& comb = b.combination_ids[i % b.combination_ids.size()];
      const std::string leg1 = comb.substr(3, comb.find('&') - 3);
      combination_closes.push_back(b.fill(leg1, '1', '1', comb, '4'));
      if (b.stages) combination_stages.push_back(b.last);
      const auto y0 = Clock::now();
      b.trader->positions().get_position(Value(id), Value(true), Value(true));
      yard.push_back(std::chrono::duration<double, std::nano>(Clock::now() - y0).count());
    }
  }
  state.counters["open_p50_us"] = pct(opens, 0.5);
  state.counters["open_p99_us"] = pct(opens, 0.99);
  for (const auto& [ex, v] : closes) {
    state.counters["close_" + ex + "_p50_us"] = pct(v, 0.5);
    state.counters["close_" + ex + "_p99_us"] = pct(v, 0.99);
  }
  state.counters["comb_close_p50_us"] = pct(combination_closes, 0.5);
  state.counters["comb_close_p99_us"] = pct(combination_closes, 0.99);
  state.counters["yard_p50_us"] = pct(yard, 0.5);
  state.counters["callback_p50_us"] = pct(b.callback_ns, 0.5);
  state.counters["lots"] = 1000.0 * lots_per_instrument;
  if (b.stages) {
    const auto noise = fgbench::timed(fgbench::fixed_work, fgbench::rounds_for(fgbench::fixed_work, 35.0, 100000),
                                      3 * static_cast<std::size_t>(fills));
    fgbench::PointerChase chase;
    const auto noise_mem = fgbench::timed(chase, fgbench::rounds_for(chase, 35.0, 1000), 3 * static_cast<std::size_t>(fills));
    state.counters["noise_p50_us"] = pct(noise, 0.5);
    state.counters["noise_p99_us"] = pct(noise, 0.99);
    state.counters["noise_mem_p50_us"] = pct(noise_mem, 0.5);
    state.counters["noise_mem_p99_us"] = pct(noise_mem, 0.99);
  }
  report_stages(state, "open", open_stages);
  report_stages(state, "close", close_stages);
  report_stages(state, "comb", combination_stages);
}
BENCHMARK(BM_FillCost)
    ->Args({400, 10})
    ->Args({400, 100})
    ->Args({400, 1000})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

void BM_FillMemory(benchmark::State& state) {
  const int step = static_cast<int>(state.range(0));
  Bench b(12, 10);
  std::vector<double> per_fill, heap_per_fill;
  for (auto _ : state) {
    // Warm-up: the first fills size the caches and channels.
    for (int i = 0; i < 1000; ++i) b.fill(b.ids[i % b.ids.size()], i % 2 ? '1' : '0', i % 2 ? '1' : '0');
    settle_files(b.root);
    std::size_t last = resident_bytes(), last_heap = heap_bytes();
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < step; ++i) b.fill(b.ids[i % b.ids.size()], i % 2 ? '1' : '0', i % 2 ? '1' : '0');
      settle_files(b.root);
      const std::size_t now = resident_bytes(), now_heap = heap_bytes();
      per_fill.push_back(static_cast<double>(now) - static_cast<double>(last));
      heap_per_fill.push_back(static_cast<double>(now_heap) - static_cast<double>(last_heap));
      last = now;
      last_heap = now_heap;
    }
  }
  double total = 0.0, heap_total = 0.0;
  for (std::size_t i = 0; i < per_fill.size(); ++i) {
    state.counters["bytes_per_fill_" + std::to_string(i + 1)] = per_fill[i] / step;
    state.counters["heap_bytes_per_fill_" + std::to_string(i + 1)] = heap_per_fill[i] / step;
    total += per_fill[i];
    heap_total += heap_per_fill[i];
  }
  // Resident memory grows by the allocators' chunks, not by the fill: a round's figure swings
  // with the chunks that fell into it, the mean over the rounds much less. The heaps' figure
  // swings less still (mimalloc's part moves by its pages, glibc's by the byte).
  if (!per_fill.empty()) {
    const double fills = static_cast<double>(per_fill.size()) * step;
    state.counters["bytes_per_fill_mean"] = total / fills;
    state.counters["heap_bytes_per_fill"] = heap_total / fills;
  }
}
BENCHMARK(BM_FillMemory)->Arg(20000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
