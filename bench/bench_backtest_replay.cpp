// The lock-step replay of the back-test trader, rows per second and the time from a row's put to
// its quote notice taken, with a C++ consumer on thread channels; and the memory of a long run.
//
// Reference rows: the workload of bench/backtest_workload.py built here as Tables, FUTGATE_REF_INSTRUMENTS
// instruments (default 20) x FUTGATE_REF_ROWS rows (default 50,000) in the sample's 48 columns,
// each instrument quoting every 0.5 s with its stamps offset by i x 0.5 s / instruments (so no
// two share a stamp and the axis has instruments x rows instants), a new trading day every 10,000
// quotes, prices a random walk on the tick from a fixed seed. The frames go in as data_dfs and
// the store aligns them on their time axis, as the data object does. The consumer is the Python
// benchmark's design in C++: one thread takes every quote notice and puts one lot on the
// trader's Reqqueue at every 1,000th quote of an instrument (alternately buy to open and sell to
// close); a second thread takes every other notice. This is the headline figure (goal >= 500,000
// rows/s), printed beside the ping-pong floor below.
//
// Recorder rows (the latency and the long run): the simulated front's recorder (one trading day of 2,000 quotes of 20 instruments of
// the simulated world, the DCE spread "SP m2705&m2709" and its legs among them), cycled to
// FUTGATE_REPLAY_STEPS steps per source (default 110,000) with a fresh time stamp per step and a
// new trading day every 100,000 steps. Five instruments are held (one lot each, filled before the
// replay). The owner takes every quote notice on one thread and every other notice on another.
// The trader's quote channel is a thread channel, as a strategy's own would be.
//
// Latency: a second run keeps the put time of the rows of every 16th step; the consumer looks
// each one's quote notice up as it takes it.
//
// Memory: a long run of FUTGATE_REPLAY_LONG_STEPS steps (default 500,000: 10,000,000 rows) reads
// RSS when the consumer has taken the 1,000,000th quote notice and at the end; the store's
// tables are made before, so the difference is what the replay keeps (0 skips the run).
//
// Floor, measured in the same run: a two-thread lock-step ping-pong of 48-byte rows, as many rows.
//
// Yardstick, measured in the same run: the rows of FUTGATE_REPLAY_YARDSTICK_STEPS steps (default
// 10,000) through the lock-step of the Parts' design in C++ (the replay polls both channels with
// 10 us sleeps, every row and notice deep-copied, an "engine" thread that only caches the row and
// pushes it), with the same consumer.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <iterator>
#include <random>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "backtest/backtest_trader.hpp"
#include "core/json_reading.hpp"
#include "core/literal_key.hpp"
#include "core/table.hpp"
#include "core/textforms.hpp"
#include "frame/quote_layout.hpp"
#include "platform/channels/owner_chan.hpp"
#include "platform/channels/thread_chan.hpp"
#include "platform/records/record_kinds.hpp"
#include "platform/simfront/sim_recorder.hpp"
#include "platform/simfront/sim_world.hpp"

#include "test_support.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fg::Record;
using fg::Value;

namespace {

long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

const char* const kInstruments[] = {"rb2705", "au2706", "sc2703", "m2705",        "m2709",          "i2705",
                                    "bb2705", "SR705",  "TA705",  "TA709",        "IF2701",         "TS2703",
                                    "si2705", "lc2705", "m2705-C-2900", "m2705-C-3000", "m2705-P-2900",
                                    "m2709-C-3000", "m2709-C-3100", "SP m2705&m2709"};
const char* const kHeld[] = {"rb2705", "au2706", "m2705", "IF2701", "SP m2705&m2709"};
constexpr std::size_t kDayEvery = 100000;
constexpr int64_t kBaseMicros = 1796950800000000;  // 2026-12-11 21:00 (local time is irrelevant here)
constexpr int64_t kStepMicros = 500000;

struct Source {
  Record infos;
  double balance = 0;
  std::vector<Value> tables;  // one per instrument, a row per step
  std::size_t steps = 0, rows = 0;
};

Source make_source(std::size_t steps) {
  fgsim::SimWorld w = fgsim::load_world_file(std::string(FG_SOURCE_DIR) + "/data/simworld.json");
  fgsim::RecordOptions o;
  o.days = 1;
  o.steps = 2000;
  o.instruments.assign(std::begin(kInstruments), std::end(kInstruments));
  const fgsim::BacktestData data = fgsim::record_backtest_data(w, o);
  Source s;
  s.balance = data.balance * 100;
  s.steps = steps;
  for (const fgsim::InstrumentEntry& e : data.instruments) {
    Record f;
    for (const auto& [k, v] : e.fields)
      std::visit([&](const auto& x) {
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, char>)
          f.set(Value(k), Value(x ? std::string(1, x) : std::string()));
        else
          f.set(Value(k), Value(x));
      }, v);
    s.infos.set(Value(e.id), Value(std::move(f)));
  }
  for (const fgsim::QuoteSeries& q : data.quotes) {
    std::vector<Record> recorded;
    for (const fgsim::QuoteRow& r : q.rows) recorded.push_back(fg::layout_quote(r.d));
    const fg::Table one = fg::Table::from_records(recorded);
    std::vector<std::size_t> at(steps);
    for (std::size_t k = 0; k < steps; ++k) at[k] = k % recorded.size();
    fg::Table t = one.take(at);
    fg::Column day("TradingDay", fg::DType::String), when("datetime", fg::DType::DateTime);
    day.reserve(steps);
    when.reserve(steps);
    for (std::size_t k = 0; k < steps; ++k) {
      day.push_str(std::to_string(20270101 + k / kDayEvery));
      when.push_int(kBaseMicros + static_cast<int64_t>(k) * kStepMicros);
    }
    t = t.with_column(std::move(day)).with_column(std::move(when));
    s.tables.emplace_back(std::make_shared<const fg::Table>(std::move(t)));
    s.rows += steps;
  }
  return s;
}

struct Figures {
  double seconds = 0, rows_per_s = 0;
  long rss_early = 0, rss_end = 0;  // at the early_notices-th quote notice taken, and at the end
  std::size_t early_notices = 0;
  double p50_us = 0, p99_us = 0;
  std::size_t notices = 0, samples = 0;
  std::size_t orders = 0, others = 0;  // orders put, and other notices taken (the reference run)
};

// Put times of the rows of every 16th step (the step is read off the row's time stamp), keyed by
// time stamp and instrument; the consumer looks up the quote notices of those steps only.
struct PutTimes {
  static constexpr int64_t kEvery = int64_t{16} * kStepMicros;
  std::mutex mu;
  std::unordered_map<std::string, Clock::time_point> at;
  std::vector<double> lat_us;
  // The key of a sampled row or notice, or "" for one of another step.
  static std::string key(const Record& q) {
    const Value* when = q.find(fg::literal_key<"datetime">());
    if (!when || !when->is_datetime() || (when->as_datetime().micros - kBaseMicros) % kEvery != 0) return {};
    return q.at(fg::literal_key<"InstrumentID">()).as_str() + "@" + std::to_string(when->as_datetime().micros);
  }
};

// The trader's quote channel, a thread channel (so the trader runs its quote engine on the
// replay's thread as it does for any thread channel), with the put time of the sampled rows kept.
class StampedChan final : public fg::ThreadOwnerChan {
 public:
  StampedChan(std::shared_ptr<fg::ThreadChan> c, PutTimes* times) : ThreadOwnerChan(std::move(c)), times_(times) {}
  void put(Value v) override {
    if (times_ && v.is_map())
      if (std::string k = PutTimes::key(v.as_map()); !k.empty()) {
        std::lock_guard lk(times_->mu);
        times_->at[std::move(k)] = Clock::now();
      }
    ThreadOwnerChan::put(std::move(v));
  }

 private:
  PutTimes* times_;
};

Figures run_trader(const Source& src, bool latency, std::size_t early_notices) {
  fgtest::TempDir dir;
  auto store = std::make_shared<fg::BackTestStore>();
  store->set_symbol_infos(src.infos);
  store->set_balance(Value(src.balance));
  store->set_quote_sources(src.tables);
  std::vector<Record> axis(src.steps, Record{{"datetime", Value(fg::DateTime{0})}});
  store->set_union_time(Value(std::make_shared<const fg::Table>(fg::Table::from_records(axis))));
  store->set_result_file(dir.path().string());
  store->set_start_datetime(Value(fg::DateTime{0}));
  store->set_end_datetime(Value(fg::DateTime{int64_t{86400000000} * 30}));
  auto ans = std::make_shared<fg::ThreadChan>(), rtn = std::make_shared<fg::ThreadChan>(),
       quote = std::make_shared<fg::ThreadChan>(), in = std::make_shared<fg::ThreadChan>();
  PutTimes times;
  fg::BackTestTraderArgs a;
  a.store = store;
  a.flowfile = dir.path().string();
  a.Notify = {{"ans_queue", fg::owner_chan(ans)}, {"rtn_queue", fg::owner_chan(rtn)}, {"quote_queue", fg::owner_chan(quote)}};
  a.quote_queue = std::make_shared<StampedChan>(in, latency ? &times : nullptr);
  a.console = fg::ReplayConsole{[](std::string_view) {}, [] {}};  // the lines are made, not shown
  auto t = fg::BackTestTrader::create(std::move(a));
  // The replay waits for the first notice to be taken: the positions are opened meanwhile.
  const Value first = quote->get();
  for (const char* id : kHeld) {
    Record signal{{"InstrumentID", id}, {"TradingDay", "20270101"}, {"ctp_datetime", Value(fg::DateTime{0})}};
    std::vector<Value> args{Value(Record{{"InstrumentID", id},
                                         {"ExchangeID", src.infos.at(Value(id)).as_map().at(Value("ExchangeID"))},
                                         {"LimitPrice", 1000.0},
                                         {"Volume", 1},
                                         {"Direction", "Buy"},
                                         {"Offset", "Open"},
                                         {"_signal_quote", Value(std::move(signal))}})};
    const Value r = t->gateway().call("insert_order", args);
    if (!r.is_map()) std::fprintf(stderr, "open %s refused: %s\n", id, fg::repr(r).c_str());
  }
  std::thread drain([&] {
    while (!rtn->get().is_str()) {
    }
  });
  Figures f;
  f.early_notices = early_notices;
  const auto start = Clock::now();
  std::size_t n = 1;
  for (;;) {
    Value v = quote->get();
    const Record& r = v.as_map();
    if (r.contains(fg::literal_key<"backtestfinished">())) break;
    ++n;
    if (latency) {
      const auto taken = Clock::now();
      if (std::string k = PutTimes::key(r.at(fg::literal_key<"quote">()).as_map()); !k.empty()) {
        std::lock_guard lk(times.mu);
        auto it = times.at.find(k);
        if (it != times.at.end()) {
          times.lat_us.push_back(std::chrono::duration<double, std::micro>(taken - it->second).count());
          times.at.erase(it);
        }
      }
    }
    if (n == early_notices) f.rss_early = rss_kib();
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.rss_end = rss_kib();
  f.notices = n;
  f.rows_per_s = static_cast<double>(src.rows) / f.seconds;
  t->wait_report(Clock::now() + 60s);
  rtn->put(Value("exception"));
  drain.join();
  t->close();
  f.samples = times.lat_us.size();
  if (!times.lat_us.empty()) {
    std::sort(times.lat_us.begin(), times.lat_us.end());
    f.p50_us = times.lat_us[times.lat_us.size() / 2];
    f.p99_us = times.lat_us[times.lat_us.size() * 99 / 100];
  }
  (void)first;
  return f;
}


// ---- the reference rows (see the top)

const char* const kRefColumns[][2] = {
    {"ActionDay", "s"},       {"AskPrice1", "f"},        {"AskPrice2", "f"},         {"AskPrice3", "f"},
    {"AskPrice4", "f"},       {"AskPrice5", "f"},        {"AskVolume1", "i"},        {"AskVolume2", "i"},
    {"AskVolume3", "i"},      {"AskVolume4", "i"},       {"AskVolume5", "i"},        {"AveragePrice", "f"},
    {"BandingLowerPrice", "f"}, {"BandingUpperPrice", "f"}, {"BidPrice1", "f"},      {"BidPrice2", "f"},
    {"BidPrice3", "f"},       {"BidPrice4", "f"},        {"BidPrice5", "f"},         {"BidVolume1", "i"},
    {"BidVolume2", "i"},      {"BidVolume3", "i"},       {"BidVolume4", "i"},        {"BidVolume5", "i"},
    {"ClosePrice", "f"},      {"CurrDelta", "f"},        {"ExchangeID", "s"},        {"ExchangeInstID", "s"},
    {"HighestPrice", "f"},    {"InstrumentID", "s"},     {"LastPrice", "f"},         {"LowerLimitPrice", "f"},
    {"LowestPrice", "f"},     {"OpenInterest", "f"},     {"OpenPrice", "f"},         {"PreClosePrice", "f"},
    {"PreDelta", "f"},        {"PreOpenInterest", "f"},  {"PreSettlementPrice", "f"}, {"SettlementPrice", "f"},
    {"TradingDay", "s"},      {"Turnover", "f"},         {"UpdateMillisec", "i"},    {"UpdateTime", "s"},
    {"UpperLimitPrice", "f"}, {"Volume", "i"},           {"datetime", "t"},          {"ctp_datetime", "t"}};
static_assert(std::size(kRefColumns) == 48);
constexpr int64_t kRefBaseMicros = 1799096400000000;  // 2027-01-04 21:00 as the Python workload's stamps
constexpr int64_t kRefStepMicros = 500000;
constexpr std::size_t kRefRowsPerDay = 10000;
constexpr std::size_t kRefEvery = 1000;  // a lot every 1,000th quote of an instrument

struct Reference {
  std::shared_ptr<fg::BackTestStore> store;
  Record infos;
  std::size_t instruments = 0, rows = 0;
  std::size_t frame_bytes = 0;  // the cells' own bytes (8 a number, the text's length + 8 a text)
};

Reference make_reference(std::size_t instruments, std::size_t rows, const std::string& folder) {
  std::ifstream f(std::string(FG_SOURCE_DIR) + "/data/backtest/sample/instruments.json");
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const Value sample = fg::json_loads(text);
  const char* const templates[] = {"rb2705", "au2706", "m2705", "IF2701"};
  const char* const months[] = {"2705", "2706", "2707", "2709", "2710", "2711", "2712", "2801"};
  Reference ref;
  ref.instruments = instruments;
  ref.rows = instruments * rows;
  std::mt19937_64 rng(7);
  std::vector<Value> frames;
  std::vector<std::string> days;
  for (std::size_t d = 0; d <= rows / kRefRowsPerDay; ++d) days.push_back(std::to_string(20270105 + d));
  for (std::size_t i = 0; i < instruments; ++i) {
    Record info = sample.as_map().at(Value(templates[i % 4])).as_map();
    const std::string product = info.at(Value("ProductID")).as_str() + std::string(i / 32, 'x');
    const std::string id = product + months[(i / 4) % 8];
    info.set(Value("InstrumentID"), Value(id));
    info.set(Value("ExchangeInstID"), Value(id));
    const double tick = info.at(Value("PriceTick")).as_float();
    const double mult = static_cast<double>(info.at(Value("VolumeMultiple")).as_int());
    const std::string exchange = info.at(Value("ExchangeID")).as_str();
    const double pre = product.rfind("au", 0) == 0 ? 600.0 : exchange == "SHFE" ? 3300.0 : exchange == "CFFEX" ? 4000.0 : 2900.0;
    ref.infos.set(Value(id), Value(std::move(info)));
    const int64_t offset = static_cast<int64_t>(i) * (kRefStepMicros / static_cast<int64_t>(instruments));
    std::vector<fg::Column> cols;
    for (const auto& c : kRefColumns) {
      const char k = c[1][0];
      cols.emplace_back(c[0], k == 's' ? fg::DType::String : k == 'f' ? fg::DType::Float64 : k == 'i' ? fg::DType::Int64 : fg::DType::DateTime);
      cols.back().reserve(rows);
    }
    std::uniform_int_distribution<int> step(-2, 2), vol(0, 19), book(1, 49), oi(0, 99);
    double ticks = pre / tick, high = 0, low = 0;
    int64_t volume = 0;
    for (std::size_t r = 0; r < rows; ++r) {
      ticks += step(rng);
      const double last = std::round(ticks * tick * 1e6) / 1e6;
      high = r ? std::max(high, last) : last;
      low = r ? std::min(low, last) : last;
      volume += vol(rng);
      const int64_t at = static_cast<int64_t>(r) * kRefStepMicros + offset;
      const int64_t clock = (21 * 3600 + at / 1000000) % 86400;
      char hms[16];
      std::snprintf(hms, sizeof hms, "%02d:%02d:%02d", static_cast<int>(clock / 3600), static_cast<int>(clock / 60 % 60),
                    static_cast<int>(clock % 60));
      const std::string& day = days[r / kRefRowsPerDay];
      std::size_t c = 0;
      auto f64 = [&](double x) { cols[c++].push_float(x); };
      auto i64 = [&](int64_t x) { cols[c++].push_int(x); };
      auto str = [&](std::string_view x) { cols[c++].push_str(x); };
      str(day);
      for (int l = 1; l <= 5; ++l) f64(std::round((last + l * tick) * 1e6) / 1e6);
      for (int l = 1; l <= 5; ++l) i64(book(rng));
      f64(last * mult);
      f64(pre * 0.94);
      f64(pre * 1.06);
      for (int l = 1; l <= 5; ++l) f64(std::round((last - (l - 1) * tick) * 1e6) / 1e6);
      for (int l = 1; l <= 5; ++l) i64(book(rng));
      f64(0.0);
      f64(0.0);
      str(exchange);
      str(id);
      f64(high);
      str(id);
      f64(last);
      f64(std::round(pre * 0.7 / tick) * tick);
      f64(low);
      f64(1850000.0 + oi(rng));
      for (int n = 0; n < 2; ++n) f64(pre);
      f64(0.0);
      f64(1850000.0);
      f64(pre);
      f64(0.0);
      str(day);
      f64(std::round(static_cast<double>(volume) * last * mult * 100) / 100);
      i64(at / 1000 % 1000);
      str(hms);
      f64(std::round(pre * 1.3 / tick) * tick);
      i64(volume);
      for (int n = 0; n < 2; ++n) cols[c++].push_int(kRefBaseMicros + at);
    }
    for (const fg::Column& col : cols)
      ref.frame_bytes += rows * 8 + (col.dtype() == fg::DType::String ? rows * std::strlen(id.c_str()) : 0);
    frames.emplace_back(std::make_shared<const fg::Table>(fg::Table::from_columns(std::move(cols), rows)));
  }
  ref.store = std::make_shared<fg::BackTestStore>();
  ref.store->set_symbol_infos(ref.infos);
  ref.store->set_balance(Value(100000000.0));
  ref.store->set_data_dfs(std::move(frames));
  ref.store->derive_replay(true, true);
  ref.store->set_result_file(folder);
  ref.store->set_start_datetime(Value(fg::DateTime{kRefBaseMicros}));
  ref.store->set_end_datetime(Value(fg::DateTime{kRefBaseMicros + static_cast<int64_t>(rows) * kRefStepMicros}));
  return ref;
}

// The reference rows through the trader with the two consumer threads (see the top).
Figures run_reference(const Reference& ref, const std::string& folder) {
  auto ans = std::make_shared<fg::ThreadChan>(), rtn = std::make_shared<fg::ThreadChan>(),
       quote = std::make_shared<fg::ThreadChan>(), in = std::make_shared<fg::ThreadChan>(),
       req = std::make_shared<fg::ThreadChan>();
  fg::BackTestTraderArgs a;
  a.store = ref.store;
  a.flowfile = folder;
  a.Notify = {{"ans_queue", fg::owner_chan(ans)}, {"rtn_queue", fg::owner_chan(rtn)}, {"quote_queue", fg::owner_chan(quote)}};
  a.quote_queue = fg::owner_chan(in);
  a.Reqqueue = fg::owner_chan(req);
  a.console = fg::ReplayConsole{[](std::string_view) {}, [] {}};  // the lines are made, not shown
  std::size_t others = 0;
  std::thread drain([&] {
    for (std::size_t n = 1; !rtn->get().is_str(); ++n) {
      ++others;
      if (n % 1000 == 0)  // the answers to the orders, now and then
        while (ans->try_get_for(std::chrono::nanoseconds(0))) {
        }
    }
  });
  Figures f;
  const auto start = Clock::now();
  auto t = fg::BackTestTrader::create(std::move(a));
  const auto constructed = Clock::now();
  std::unordered_map<std::string, std::size_t> per;
  std::size_t sent = 0;
  for (;;) {
    Value v = quote->get();
    const Record& r = v.as_map();
    if (r.contains(fg::literal_key<"backtestfinished">())) break;
    ++f.notices;
    const Record& q = r.at(fg::literal_key<"quote">()).as_map();
    const std::size_t k = ++per[q.at(fg::literal_key<"InstrumentID">()).as_str()];
    if (k % kRefEvery == 0) {
      const bool buy = (k / kRefEvery) % 2 == 1;
      ++sent;
      req->put(Value(Record{{"reqfuncname", "insert_order"},
                            {"ReqID", static_cast<int64_t>(k / kRefEvery)},
                            {"InstrumentID", q.at(fg::literal_key<"InstrumentID">())},
                            {"ExchangeID", q.at(fg::literal_key<"ExchangeID">())},
                            {"LimitPrice", q.at(buy ? fg::literal_key<"AskPrice1">() : fg::literal_key<"BidPrice1">())},
                            {"Volume", 1},
                            {"Direction", buy ? "Buy" : "Sell"},
                            {"Offset", buy ? "Open" : "Close"},
                            {"HedgeFlag", "1"},
                            {"_signal_quote", Value(q)}}));
    }
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - constructed).count();
  f.rows_per_s = static_cast<double>(ref.rows) / f.seconds;
  f.orders = sent;
  (void)start;
  t->wait_report(Clock::now() + 120s);
  rtn->put(Value("exception"));
  drain.join();
  f.others = others;
  t->close();
  return f;
}

// The Parts' lock-step in C++: 10 us sleep polls, deep copies, an engine that caches and pushes.
Figures run_yardstick(const Source& src) {
  auto store = std::make_shared<fg::BackTestStore>();
  store->set_quote_sources(src.tables);
  fg::ThreadChan in, quote;
  std::thread engine([&] {
    std::unordered_map<std::string, Record> cache;
    for (;;) {
      Value v = in.get();
      if (v.is_str()) return;
      Record row = v.as_map();
      row.set(Value("price_decs"), Value(1));  // a write: the row's own copy
      cache[row.at(Value("InstrumentID")).as_str()] = row;
      Record copy = row;
      copy.set(Value("return"), Value(true));
      quote.put(Value(Record{{"quote", Value(std::move(copy))}, {"return", Value(true)}}));
    }
  });
  std::thread replay([&] {
    const fg::Record& blank = fg::blank_record(fg::RecordKind::Quote);
    for (std::size_t s = 0; s < src.steps; ++s)
      for (Record& row : store->step(s)) {
        while (!quote.empty() || !in.empty()) std::this_thread::sleep_for(10us);
        Record q = blank;
        q.update(row);
        in.put(Value(std::move(q)));
      }
    while (!in.empty()) std::this_thread::sleep_for(10us);
    in.put(Value("exception"));
  });
  Figures f;
  const auto start = Clock::now();
  for (std::size_t n = 0; n < src.rows; ++n) (void)quote.get();
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.rows_per_s = static_cast<double>(src.rows) / f.seconds;
  replay.join();
  engine.join();
  return f;
}

// The floor of any lock-step replay here: two threads handing 48-byte rows back and forth, the
// next row written only once the other thread has copied the last one out. Each side spins on
// the other's count, yielding its CPU every 64 looks (as the channels' own spin does), so the
// figure is the cost of the two hand-offs a row needs and nothing else.
double ping_pong_rows_per_s(std::size_t rows) {
  struct Row {
    int64_t stamp;
    double price[4];
    int64_t volume;
  };
  static_assert(sizeof(Row) == 48);
  alignas(64) Row slot{};
  alignas(64) std::atomic<uint64_t> put{0};
  alignas(64) std::atomic<uint64_t> taken{0};
  auto wait_for = [](const std::atomic<uint64_t>& count, uint64_t n) {
    for (unsigned looks = 1; count.load(std::memory_order_acquire) < n; ++looks)
      if (looks % 64 == 0) std::this_thread::yield();
  };
  double sum = 0;
  std::thread consumer([&] {
    Row r;
    for (uint64_t n = 1; n <= rows; ++n) {
      wait_for(put, n);
      std::memcpy(&r, &slot, sizeof r);
      sum += r.price[0];
      taken.store(n, std::memory_order_release);
    }
  });
  const auto start = Clock::now();
  for (uint64_t n = 1; n <= rows; ++n) {
    wait_for(taken, n - 1);
    const Row r{static_cast<int64_t>(n), {1.0 * n, 2.0, 3.0, 4.0}, 7};
    std::memcpy(&slot, &r, sizeof r);
    put.store(n, std::memory_order_release);
  }
  wait_for(taken, rows);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  consumer.join();
  if (sum < 0) std::printf("%f\n", sum);  // keeps the copies
  return static_cast<double>(rows) / seconds;
}

std::size_t steps_from(const char* name, std::size_t fallback) {
  const char* env = std::getenv(name);
  return env ? std::strtoull(env, nullptr, 10) : fallback;
}

}  // namespace

int main() {
  const std::size_t steps = steps_from("FUTGATE_REPLAY_STEPS", 110000);
  const std::size_t yard_steps = steps_from("FUTGATE_REPLAY_YARDSTICK_STEPS", 10000);
  const std::size_t long_steps = steps_from("FUTGATE_REPLAY_LONG_STEPS", 500000);
  Figures trader, timed, yard, long_run, reference;
  std::size_t rows = 0, yard_rows = 0, long_rows = 0;
  {
    fgtest::TempDir dir;
    const Reference ref = make_reference(steps_from("FUTGATE_REF_INSTRUMENTS", 20), steps_from("FUTGATE_REF_ROWS", 50000),
                                         dir.path().string());
    std::printf("reference rows: %zu instruments x %zu rows, interleaved stamps (%zu steps), frames' cells %.0f MB, rss %ld KiB\n",
                ref.instruments, ref.rows / ref.instruments, ref.store->step_count(), ref.frame_bytes / 1048576.0, rss_kib());
    reference = run_reference(ref, dir.path().string());
    const double floor = ping_pong_rows_per_s(ref.rows);
    std::printf("replay of the reference rows, C++ consumer (%zu quote notices, %zu orders, %zu other notices): %.0f rows/s "
                "(%.2f s)  goal >= 500000\n",
                reference.notices, reference.orders, reference.others, reference.rows_per_s, reference.seconds);
    std::printf("two-thread lock-step ping-pong of 48-byte rows, same run (%zu rows): %.0f rows/s; the replay reaches %.0f%% of it\n",
                ref.rows, floor, 100 * reference.rows_per_s / floor);
    std::fflush(stdout);
  }
  {
    const Source src = make_source(steps);
    rows = src.rows;
    std::printf("source: %zu instruments x %zu steps = %zu rows, a new trading day every %zu steps, rss %ld KiB\n",
                src.tables.size(), src.steps, src.rows, kDayEvery, rss_kib());
    trader = run_trader(src, false, 0);
    timed = run_trader(src, true, 0);
  }
  {
    const Source src = make_source(yard_steps);
    yard_rows = src.rows;
    yard = run_yardstick(src);
  }
  std::printf("recorder rows, replay with a C++ consumer:  %.0f rows/s (%zu rows, %.2f s, %zu quote notices)\n", trader.rows_per_s, rows,
              trader.seconds, trader.notices);
  std::printf("yardstick (10 us polls, deep copies, same consumer): %.0f rows/s (%zu rows) -> %.1fx\n",
              yard.rows_per_s, yard_rows, trader.rows_per_s / yard.rows_per_s);
  const double floor = ping_pong_rows_per_s(rows);
  std::printf("two-thread lock-step ping-pong of 48-byte rows (%zu rows): %.0f rows/s; the replay reaches %.0f%% "
              "of it  goal: replay >= 500000 rows/s\n",
              rows, floor, 100 * trader.rows_per_s / floor);
  std::printf("row put -> quote notice taken (every 16th step, %zu samples, run with stamps: %.0f rows/s): "
              "p50 %.2f us, p99 %.2f us\n",
              timed.samples, timed.rows_per_s, timed.p50_us, timed.p99_us);
  std::fflush(stdout);
  if (long_steps > 0) {
    const Source src = make_source(long_steps);
    long_rows = src.rows;
    long_run = run_trader(src, false, 1000000);
    std::printf("long run: %zu rows at %.0f rows/s (the short run's %.0f is %.2fx it; goal <= 1.2x); rss at the "
                "1,000,000th quote notice taken %ld KiB, at the end %ld KiB (%+ld KiB; goal <= +5120 KiB)\n",
                long_rows, long_run.rows_per_s, trader.rows_per_s, trader.rows_per_s / long_run.rows_per_s,
                long_run.rss_early, long_run.rss_end, long_run.rss_end - long_run.rss_early);
  }
  return 0;
}
