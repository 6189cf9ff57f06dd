// The lock-step replay of a back-test trader over a store filled in C++: its console lines, the
// rows the engine takes in order, an owner that stops taking quote notices holding it, the day
// rows, the end marker forwarded once, close() ending a waiting replay or a put onto a full
// bounded owner channel, frames aligned on their axis replaying as the same frames laid out
// densely on it, and every row of one instant replayed with its notice. Real threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backtest/backtest_trader.hpp"
#include "backtest/replay.hpp"
#include "core/settings.hpp"
#include "core/table.hpp"
#include "core/textforms.hpp"
#include "platform/channels/owner_chan.hpp"
#include "platform/channels/thread_chan.hpp"

#include "test_support.hpp"

using namespace std::chrono_literals;
using fg::List;
using fg::Record;
using fg::Value;

namespace {

TEST(Replay, ProgressFigures) {
  struct Row {
    std::size_t n, L;
    const char* shown;
  };
  // The figure is n / L rounded half-even to four decimals, as a percent with two decimals in
  // Python's shortest repr. The last rows are shares whose product with 100 in doubles is noisy:
  // 0.29 * 100 is 28.999999999999996, 0.0085 * 100 is 0.8500000000000001, 0.57 * 100 is
  // 56.99999999999999, 0.07 * 100 is 7.000000000000001; their figures show none of it.
  const Row rows[] = {{7, 10, "70.0"},   {1, 3, "33.33"},   {10, 10, "100.0"},   {2, 3, "66.67"},
                      {1, 8, "12.5"},    {29, 100, "29.0"}, {17, 2000, "0.85"}, {57, 100, "57.0"},
                      {7, 100, "7.0"}};
  for (const Row& r : rows) EXPECT_EQ(fg::progress_figure(r.n, r.L), r.shown) << r.n << "/" << r.L;
}

// The lines made step after step show each step's own figure: lengths where every step is a tie
// (20,000, 40,000), where ties recur (8, 625, 60,000), where none is (3, 7, 99,991), and one
// long enough that a span holds many steps (1,000,003).
TEST(Replay, ProgressLinesShowEveryStepsOwnFigure) {
  for (const std::size_t L : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{8}, std::size_t{625},
                              std::size_t{20000}, std::size_t{40000}, std::size_t{60000}, std::size_t{99991},
                              std::size_t{1000003}}) {
    fg::ProgressLines lines(L);
    std::size_t wrong = 0;
    for (std::size_t n = 1; n <= L; ++n)
      if (lines.line(n) != "\r回测行情发送进度:" + fg::progress_figure(n, L) + "%\r" && ++wrong < 4)
        ADD_FAILURE() << n << "/" << L << ": " << lines.line(n);
    EXPECT_EQ(wrong, 0u) << L;
  }
  // Hand-worked: 1/3 and 2/3 of three steps, and steps of 1,000,000 on either side of a boundary.
  fg::ProgressLines three(3);
  EXPECT_EQ(three.line(1), "\r回测行情发送进度:33.33%\r");
  EXPECT_EQ(three.line(2), "\r回测行情发送进度:66.67%\r");
  fg::ProgressLines million(1000000);
  EXPECT_EQ(million.line(123451), "\r回测行情发送进度:12.35%\r");  // 0.123451 rounds up
  EXPECT_EQ(million.line(123449), "\r回测行情发送进度:12.34%\r");  // 0.123449 rounds down
  // A tie of the fractions, but its double (0.12345000000000000417...) lies just above: up.
  EXPECT_EQ(million.line(123450), "\r回测行情发送进度:12.35%\r");
}

// Rows the engine could not take: one line per source and reason, with a count and at most three
// steps as samples; the first dropped row names the instrument.
TEST(Replay, DroppedRowsMakeOneLinePerSourceAndReason) {
  fg::DroppedRows dropped;
  const Value when(fg::DateTime{1709602200000000});  // 2024-03-05 01:30:00
  for (size_t s = 4; s < 9; ++s)
    dropped.note(1, "LastPrice", s, Record{{"InstrumentID", "rb2410"}, {"datetime", when}});
  dropped.note(0, "datetime", 2, Record{{"InstrumentID", "ag2412"}});
  dropped.note(1, "AskVolume1", 0, Record{{"InstrumentID", "rb2410"}, {"datetime", when}});
  EXPECT_EQ(dropped.lines(),
            (std::vector<std::string>{
                " -回测数据丢弃:quote_dfs[1](rb2410)有5行因LastPrice缺失或不是数值未回放,例如第5步(2024-03-05 "
                "01:30:00)、第6步(2024-03-05 01:30:00)、第7步(2024-03-05 01:30:00)等\n",
                " -回测数据丢弃:quote_dfs[0](ag2412)有1行因datetime缺失或不是数值未回放,例如第3步\n",
                " -回测数据丢弃:quote_dfs[1](rb2410)有1行因AskVolume1缺失或不是数值未回放,例如第1步(2024-03-05 "
                "01:30:00)\n"}));
  EXPECT_TRUE(fg::DroppedRows().lines().empty());
}

Record future_fields(const char* exchange) {
  return Record{{"ExchangeID", exchange},   {"ProductClass", "1"},      {"OptionsType", ""},
                {"VolumeMultiple", 10},     {"PriceTick", 1.0},         {"StrikePrice", 0.0},
                {"OpenRatioByMoney", 0.1}, {"OpenRatioByVolume", 3}};
}

// A source row of `id` at minute m of `day` (an empty id: the source has no quote there).
Record source_row(const std::string& id, const std::string& day, int64_t m, double last) {
  return Record{{"InstrumentID", id},        {"ExchangeID", "SHFE"},
                {"TradingDay", day},         {"datetime", Value(fg::DateTime{1709602200000000 + m * 60000000})},
                {"LastPrice", last},         {"Volume", 10},
                {"Turnover", last * 100},    {"UpperLimitPrice", 400.0},
                {"LowerLimitPrice", 200.0},  {"PreSettlementPrice", 300.0},
                {"BidPrice1", last - 1},     {"AskPrice1", last + 1}};
}

struct ReplayRun {
  fgtest::TempDir dir;
  std::shared_ptr<fg::BackTestStore> store = std::make_shared<fg::BackTestStore>();
  std::shared_ptr<fg::ThreadChan> ans = std::make_shared<fg::ThreadChan>(), rtn = std::make_shared<fg::ThreadChan>(),
                                  quote, in = std::make_shared<fg::ThreadChan>();
  std::mutex mu;
  std::string console;
  std::set<std::thread::id> writers;  // the threads that wrote progress lines
  // How the end notice waits for the console (empty: it does not).
  std::function<bool(std::chrono::steady_clock::time_point, std::stop_token)> drain;
  std::unique_ptr<fg::BackTestTrader> trader;

  // Ten steps (or `steps`) of two sources: rb2410 every step, ag2412 every other (blank rows
  // between), the trading day moving at step 5. The owner's quote channel holds at most
  // `quote_room` notices (0: unbounded).
  explicit ReplayRun(size_t quote_room = 0, int steps = 10) : quote(std::make_shared<fg::ThreadChan>(quote_room)) {
    store->set_symbol_infos(Record{{"rb2410", Value(future_fields("SHFE"))}, {"ag2412", Value(future_fields("SHFE"))}});
    store->set_balance(Value(100000.0));
    std::vector<Record> a, b;
    for (int s = 0; s < steps; ++s) {
      const std::string day = s < 5 ? "20240305" : "20240306";
      a.push_back(source_row("rb2410", day, s, 300.0 + s));
      b.push_back(s % 2 ? source_row("", day, s, 0.0) : source_row("ag2412", day, s, 310.0 + s));
    }
    store->set_quote_sources({Value(std::make_shared<const fg::Table>(fg::Table::from_records(a))),
                              Value(std::make_shared<const fg::Table>(fg::Table::from_records(b)))});
    std::vector<Record> axis(static_cast<size_t>(steps), Record{{"datetime", Value(fg::DateTime{0})}});
    store->set_union_time(Value(std::make_shared<const fg::Table>(fg::Table::from_records(axis))));
  }
  // The owner's 'rtn_queue' in place of `rtn` when set (a channel of the owner's own).
  std::shared_ptr<fg::OwnerChan> own_rtn;
  // with_rtn false: Notify holds no 'rtn_queue', so nothing is pushed to the owner.
  void start(fg::ReportHooks hooks = {}, bool with_rtn = true) {
    store->set_result_file(dir.path().string());
    fg::BackTestTraderArgs args;
    args.report = std::move(hooks);
    args.store = store;
    args.flowfile = dir.path().string();
    // Without a return channel the quote channel would get nothing (and is refused): neither.
    args.Notify = {{"ans_queue", fg::owner_chan(ans)}};
    if (with_rtn) {
      args.Notify.emplace_back("quote_queue", fg::owner_chan(quote));
      args.Notify.emplace_back("rtn_queue", own_rtn ? own_rtn : fg::owner_chan(rtn));
    }
    args.quote_queue = fg::owner_chan(in);
    args.console = fg::ReplayConsole{[this](std::string_view t) {
                                       std::lock_guard lk(mu);
                                       console += t;
                                       if (t.find("回测行情发送进度") != std::string_view::npos)
                                         writers.insert(std::this_thread::get_id());
                                     },
                                     [] {}, drain};
    trader = fg::BackTestTrader::create(std::move(args));
  }
  std::string text() {
    std::lock_guard lk(mu);
    return console;
  }
};

// Takes quote notices until the end notice; their keys in order ("quote:<id>", "backtestfinished").
std::vector<std::string> take_quotes(fg::ThreadChan& quote) {
  std::vector<std::string> seen;
  for (;;) {
    auto v = quote.try_get_for(10s);
    if (!v) throw std::runtime_error("no quote notice");
    const Record& n = v->as_map();
    if (n.contains(Value("backtestfinished"))) {
      seen.push_back(fg::repr(*v));
      return seen;
    }
    seen.push_back("quote:" + n.at(Value("quote")).as_map().at(Value("InstrumentID")).as_str());
  }
}

TEST(Replay, FeedsInStepOrderPrintsProgressAndForwardsTheEndOnce) {
  ReplayRun r;
  r.start();
  const std::vector<std::string> seen = take_quotes(*r.quote);
  std::vector<std::string> want;
  for (int s = 0; s < 10; ++s) {
    want.push_back("quote:rb2410");
    if (s % 2 == 0) want.push_back("quote:ag2412");
  }
  want.push_back("{'backtestfinished': 'backtestfinished', 'return': True}");
  EXPECT_EQ(seen, want);
  ASSERT_TRUE(r.trader->wait_report(std::chrono::steady_clock::now() + 10s));
  EXPECT_FALSE(r.quote->try_get_for(50ms).has_value());  // forwarded once

  const std::string text = r.text();
  EXPECT_NE(text.find("\r回测行情发送进度:70.0%\r"), std::string::npos);
  EXPECT_NE(text.find("\r回测行情发送进度:100.0%\r回测行情发送完毕,数据总量:20,用时:"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 7), "分钟\n");
  // One progress line per step.
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = text.find("回测行情发送进度:", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 10u);

  // One day row per trading day (after the opening row), then the end row: the account as the
  // run ended, a day row made at the last row fed (rb2410, minute 9); the trader's trading day is
  // the last row's.
  const List rows = r.trader->result_data();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1].as_map().at(Value("TradingDay")), Value("20240305"));
  EXPECT_EQ(rows[2].as_map().at(Value("TradingDay")), Value("20240306"));
  EXPECT_EQ(rows[2].as_map().at(Value("Commission")), Value(0.0));
  const Record& end = rows[3].as_map();
  EXPECT_EQ(end.at(Value("TradingDay")), Value("20240306"));
  EXPECT_EQ(end.at(Value("InstrumentID")), Value("rb2410"));
  EXPECT_EQ(end.at(Value("ctp_datetime")), Value(fg::DateTime{1709602200000000 + 9 * 60000000LL}));
  EXPECT_EQ(end.at(Value("Direction")), Value(""));
  EXPECT_EQ(end.at(Value("Balance")), Value(100000.0));
  EXPECT_EQ(r.trader->gateway().TradingDay(), "20240306");
  EXPECT_TRUE(r.store->data_dfs().empty());
}

// The owner's quote channel is a thread channel: each of the owner's gets that finds nothing
// feeds the next row on the owner's own thread, so when a get returns, its row is the only one
// fed and no notice waits, whatever the time; an owner that stops taking holds the replay where
// it is. close() from another thread ends the replay and the owner's waiting get, with the end
// notice.
TEST(Replay, EachAskOfTheOwnerFeedsTheNextRowOnItsThread) {
  ReplayRun r;
  r.start();
  std::vector<std::string> seen;
  for (int k = 0; k < 5; ++k) {
    const std::optional<Value> v = r.quote->try_get_for(10s);
    ASSERT_TRUE(v.has_value());
    seen.push_back(v->as_map().at(Value("quote")).as_map().at(Value("InstrumentID")).as_str());
    EXPECT_EQ(r.quote->size(), 0u);  // one row per ask, and its notice taken
    EXPECT_EQ(r.in->size(), 0u);     // the engine took it inside the put
  }
  // Steps 0, 1 and 2: ag2412 has a row every other step.
  EXPECT_EQ(seen, (std::vector<std::string>{"rb2410", "ag2412", "rb2410", "rb2410", "ag2412"}));
  {
    std::lock_guard lk(r.mu);
    EXPECT_EQ(r.writers, (std::set<std::thread::id>{std::this_thread::get_id()}));
  }
  EXPECT_EQ(r.text().find("回测行情发送完毕"), std::string::npos);
  // Taking again lets it go on to the end.
  const std::vector<std::string> rest = take_quotes(*r.quote);
  EXPECT_EQ(rest.size(), 11u);  // the other 10 rows, the end notice
  EXPECT_EQ(rest.back(), "{'backtestfinished': 'backtestfinished', 'return': True}");
  ASSERT_TRUE(r.trader->wait_report(std::chrono::steady_clock::now() + 10s));
}

// close() from another thread while the owner waits in its get: the get ends with the end notice,
// once. Held where the owner's get surely waits: every row taken, the end notice held back by a
// console that does not drain until the stop; and mid-run, the owner between two gets.
TEST(Replay, CloseFromAnotherThreadEndsTheOwnersWaitWithTheEndNotice) {
  const std::string end = "{'backtestfinished': 'backtestfinished', 'return': True}";
  {
    ReplayRun r;
    r.drain = [](std::chrono::steady_clock::time_point, std::stop_token stop) {
      fgtest::eventually([&] { return stop.stop_requested(); }, 60s);
      return false;
    };
    r.start();
    for (int k = 0; k < 15; ++k) ASSERT_TRUE(r.quote->try_get_for(10s).has_value());  // every row
    std::optional<Value> last;
    std::atomic<pid_t> owner_tid{0};
    std::thread owner([&] {
      owner_tid = gettid();
      last = r.quote->try_get_for(30s);
    });
    ASSERT_TRUE(fgtest::eventually([&] { return owner_tid && fgtest::thread_state(owner_tid) == 'S'; }));
    const auto start = std::chrono::steady_clock::now();
    r.trader->close();
    owner.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(fg::repr(*last), end);
    EXPECT_FALSE(r.quote->try_get_for(0ns).has_value());  // once
  }
  {
    ReplayRun r(0, 2000);
    r.start();
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(r.quote->try_get_for(10s).has_value());
    r.trader->close();
    // The rows fed before the stop, then the end notice.
    std::optional<Value> v;
    while ((v = r.quote->try_get_for(5s)) && v->as_map().contains(Value("quote"))) {
    }
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(fg::repr(*v), end);
    EXPECT_EQ(r.text().find("回测行情发送完毕"), std::string::npos);  // stopped in the rows
  }
}

// A channel of the owner's own (not a thread channel) whose put fails at its n-th call.
class FailingChan final : public fg::OwnerChan {
 public:
  explicit FailingChan(int fail_at) : fail_at_(fail_at) {}
  void put(Value v) override {
    if (++puts_ == fail_at_) throw std::runtime_error("FailingChan.put: the owner's channel broke");
    items_.put(std::move(v));
  }
  Value get() override { return items_.get(); }
  std::optional<Value> get_for(std::chrono::nanoseconds timeout) override { return items_.try_get_for(timeout); }
  bool empty() const override { return items_.size() == 0; }
  std::string kind() const override { return "FailingChan"; }

 private:
  const int fail_at_;
  std::atomic<int> puts_{0};
  fg::ThreadChan items_;
};

// The owner's rtn_queue fails at its 5th put, the account notice of a fill (the seed puts three,
// the fill's position notice the fourth), in the owner's own call: the call raises, the failure is
// logged, no further row is fed, the owner's next get has the end notice and the report is made
// of the rows replayed (the opening row, the first day's row, the fill's row, the end row).
TEST(Replay, AChannelOfTheOwnersWhosePutFailsEndsTheRunWithItsReport) {
  ReplayRun r(0, 2000);
  r.store->set_start_datetime(Value(fg::DateTime{1709602200000000}));
  r.store->set_end_datetime(Value(fg::DateTime{1709602200000000 + 1999 * 60000000LL}));
  r.own_rtn = std::make_shared<FailingChan>(5);
  r.start();
  std::optional<Value> first = r.quote->try_get_for(10s);
  ASSERT_TRUE(first.has_value());
  const Record& quote = first->as_map().at(Value("quote")).as_map();
  Record order{{"InstrumentID", "rb2410"}, {"ExchangeID", "SHFE"}, {"LimitPrice", quote.at(Value("LastPrice"))},
               {"Volume", 1}, {"Direction", "Buy"}, {"Offset", "Open"}, {"HedgeFlag", "1"},
               {"_signal_quote", Value(quote)}};
  EXPECT_THROW(r.trader->gateway().orders().insert_order(order), std::runtime_error);
  // The replay thread may have fed a few rows past the first while the owner was in its call
  // (how many depends on the machine's timing), never the 3,000 of the whole run: the rows stop
  // at the failure and the end notice follows them.
  std::optional<Value> v;
  int fed_before_the_failure = 0;
  while ((v = r.quote->try_get_for(10s)) && v->as_map().contains(Value("quote"))) ++fed_before_the_failure;
  EXPECT_LT(fed_before_the_failure, 100);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(fg::repr(*v), "{'backtestfinished': 'backtestfinished', 'return': True}");
  ASSERT_TRUE(r.trader->wait_report(std::chrono::steady_clock::now() + 10s));
  const List rows = r.trader->result_data();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2].as_map().at(Value("Direction")), Value("Buy"));
  EXPECT_EQ(rows[3].as_map().at(Value("Direction")), Value(""));
  EXPECT_TRUE(std::filesystem::exists(r.dir.path() / "backtest_result.csv"));
  EXPECT_EQ(r.text().find("回测行情发送完毕"), std::string::npos);  // cut short in the rows
  std::string logged;
  for (const auto& f : std::filesystem::recursive_directory_iterator(r.dir.path() / "logs"))
    if (f.path().extension() == ".txt") logged += fgtest::slurp(f.path());
  EXPECT_NE(logged.find(" -回测推送通道出错,回测就此结束并生成结果报告:FailingChan.put: the owner's channel broke"),
            std::string::npos)
      << logged;
  r.trader->close();
}

// Without 'rtn_queue' in Notify nothing is pushed to the owner, so the replay waits for no ask of
// the owner's: with the owner not reading at all, the run ends and its report is written.
TEST(Replay, WithoutAPushChannelTheReplayWaitsForNoOwner) {
  ReplayRun r;
  r.store->set_start_datetime(Value(fg::DateTime{1709602200000000}));
  r.store->set_end_datetime(Value(fg::DateTime{1709602200000000 + 9 * 60000000LL}));
  r.start({}, false);
  ASSERT_TRUE(r.trader->wait_report(std::chrono::steady_clock::now() + 10s));
  EXPECT_NE(r.text().find("回测行情发送完毕,数据总量:20,"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(r.dir.path() / "backtest_result.csv"));
  EXPECT_EQ(r.quote->size(), 0u);  // no notice came
}

// The steps the replay waits on, as the engine's count of items done: before each row the rows fed
// so far, then the marker, counted as fed, so the report waits for it to be forwarded.
TEST(Replay, TheLastStepWaitedOnIsTheEndMarker) {
  ReplayRun r;  // 10 rows of rb2410, 5 of ag2412
  r.store->set_result_file(r.dir.path().string());
  std::vector<std::uint64_t> waited;
  fg::ReplayDesk desk;
  desk.store = r.store;
  desk.quote_queue = fg::owner_chan(r.in);  // nothing takes from it
  desk.wait_engine = [&](std::uint64_t n, std::chrono::steady_clock::time_point, std::stop_token) {
    waited.push_back(n);
    return true;
  };
  desk.console = fg::ReplayConsole{[](std::string_view) {}, [] {}, {}};
  std::stop_source stop;
  fg::replay(desk, stop.get_token());
  std::vector<std::uint64_t> want;
  for (std::uint64_t n = 0; n <= 15; ++n) want.push_back(n);  // before rows 1..15, then after the 15th
  want.push_back(16);                                          // the end marker
  EXPECT_EQ(waited, want);
  EXPECT_EQ(r.in->size(), 16u);
}

// The whole daily log of a run's folder.
std::string logs_of(const std::filesystem::path& folder) {
  std::string all;
  for (const auto& f : std::filesystem::recursive_directory_iterator(folder / "logs"))
    if (f.path().extension() == ".txt") {
      std::ifstream in(f.path());
      all += std::string(std::istreambuf_iterator<char>(in), {});
    }
  return all;
}

// The report is part of the run: an owner that closes as soon as it has the end notice still gets
// the result file and the finishing step; only a hook of the owner's that outlasts report_wait_s
// is left. The data object's own steps are waited for however long they take.
TEST(Replay, CloseOnTheEndNoticeWaitsForTheReportUpToTheReportWait) {
  struct Hook {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false, finished = false;
  };
  auto hook = std::make_shared<Hook>();
  fg::ReportHooks hooks;
  hooks.owner_code = true;
  hooks.finish_backtest = [hook](const Value&) {
    std::unique_lock lk(hook->mu);
    hook->cv.wait(lk, [&] { return hook->release; });
    hook->finished = true;
  };
  auto release = [hook] {
    {
      std::lock_guard lk(hook->mu);
      hook->release = true;
    }
    hook->cv.notify_all();
  };

  // The report's period: the steps' minutes (source_row).
  auto period = [](ReplayRun& r) {
    r.store->set_start_datetime(Value(fg::DateTime{1709602200000000}));
    r.store->set_end_datetime(Value(fg::DateTime{1709602200000000 + 9 * 60000000LL}));
  };
  {  // the hook ends while close() waits: the report is whole
    ReplayRun r;
    period(r);
    r.start(hooks);
    take_quotes(*r.quote);
    const pid_t closer = gettid();
    std::thread later([&] {
      // Let go only once close() has begun and its thread is asleep in it: in its wait for the
      // report (had close() not waited, it would not be asleep there).
      fgtest::eventually([&] { return r.trader->gateway().closed() && fgtest::thread_state(closer) == 'S'; });
      release();
    });
    r.trader->close();
    later.join();
    std::lock_guard lk(hook->mu);
    EXPECT_TRUE(hook->finished);
    EXPECT_TRUE(std::filesystem::exists(r.dir.path() / "backtest_result.csv"));
    EXPECT_FALSE(r.trader->summary().empty());
  }

  hook->release = hook->finished = false;
  fg::runtime_settings().set(fg::RuntimeSettings::ReportWait, 0.2);
  {  // the hook outlasts the wait: close() returns, the log says the hook was left
    ReplayRun r;
    period(r);
    r.start(hooks);
    take_quotes(*r.quote);
    r.trader->close();
    {
      std::lock_guard lk(hook->mu);
      EXPECT_FALSE(hook->finished);
    }
    EXPECT_TRUE(std::filesystem::exists(r.dir.path() / "backtest_result.csv"));  // written before any hook
    EXPECT_TRUE(r.trader->summary().empty());
    EXPECT_NE(logs_of(r.dir.path()).find(" -回测结果报告的数据对象调用已运行0.2秒仍未结束,不再等待\n"), std::string::npos);
    release();  // the report's thread ends on its own
  }

  {  // no owner's code: a slow step of the data object's own (ten times the wait) is waited for
     // whole, and nothing is said to be left
    struct Slow {
      std::mutex mu;
      std::condition_variable cv;
      bool close_returned = false, finished = false;
    };
    auto slow = std::make_shared<Slow>();
    fg::ReportHooks own;  // owner_code stays false
    own.finish_backtest = [slow](const Value&) {
      std::unique_lock lk(slow->mu);
      // Two seconds, cut short only should close() return meanwhile (the fault this case catches).
      slow->cv.wait_for(lk, 2s, [&] { return slow->close_returned; });
      slow->finished = true;
    };
    ReplayRun r;
    period(r);
    r.start(own);
    take_quotes(*r.quote);
    r.trader->close();
    {
      std::lock_guard lk(slow->mu);
      slow->close_returned = true;
      EXPECT_TRUE(slow->finished);
    }
    slow->cv.notify_all();
    EXPECT_FALSE(r.trader->summary().empty());
    EXPECT_EQ(logs_of(r.dir.path()).find("不再等待"), std::string::npos);
  }
  fg::runtime_settings().reset();
}

// An owner that stops taking its notices, its bounded quote channel full, holds the replay before
// the end marker (the owner has not reacted to the last row); the trader's close() ends that wait
// and returns, and the marker never goes out.
TEST(Replay, CloseEndsAReplayHeldByAFullBoundedOwnerChannel) {
  // Nine steps, the last one's rows both named: fourteen quote notices. The owner takes all but
  // the last, then looks at its empty channel once (its ask for the next), which lets the last
  // row out. (A bounded owner channel keeps the replay on its own thread: the owner's thread,
  // running a row, would wait for room only itself can make.)
  ReplayRun r(1, 9);
  r.start();
  for (int k = 0; k < 13; ++k) ASSERT_TRUE(r.quote->try_get_for(10s).has_value()) << k;
  EXPECT_TRUE(r.quote->ask_empty());
  // The last row's notice is in and the end line printed: the replay waits for the owner.
  ASSERT_TRUE(fgtest::eventually([&] { return r.quote->size() == 1u && r.text().find("回测行情发送完毕") != std::string::npos; }))
      << r.quote->size();
  std::promise<void> closed;
  std::thread closer([&] {
    r.trader->close();
    closed.set_value();
  });
  if (closed.get_future().wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "close() still waits for the owner";
    std::fflush(nullptr);
    std::_Exit(1);  // the stuck threads cannot be joined
  }
  closer.join();
  // The notice left in the channel is the last row's; the marker never went out.
  EXPECT_EQ(fg::repr(r.quote->get().as_map().at(Value("quote")).as_map().at(Value("InstrumentID"))), "'ag2412'");
  EXPECT_TRUE(r.quote->empty());
}

// ------------------------------------------------------------------ aligned frames, sparse and dense

// The trader's quote channel, keeping the text of every row put into it (the rows the engine
// takes, in order): still a thread channel, so the engine runs inside the put.
class WatchedChan : public fg::ThreadOwnerChan {
 public:
  using ThreadOwnerChan::ThreadOwnerChan;
  void put(Value v) override {
    {
      std::lock_guard lk(mu_);
      seen_.push_back(fg::repr(v));
    }
    ThreadOwnerChan::put(std::move(v));
  }
  bool put_unless_stopped(Value v, const std::stop_token& stop) override {
    {
      std::lock_guard lk(mu_);
      seen_.push_back(fg::repr(v));
    }
    return ThreadOwnerChan::put_unless_stopped(std::move(v), stop);
  }
  std::vector<std::string> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

struct RandomFrames {
  std::vector<Value> frames;  // one per instrument (some empty)
  Record infos;
};

// Frames of quotes at instants drawn from a shared pool (so frames meet at some instants and not
// at others), each in time order (as the data checks require) with a few repeated instants; a
// frame that ends early; empty frames; an empty id now and then. The trading day turns every 40
// instants.
RandomFrames random_frames(std::mt19937& rng, size_t count) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  RandomFrames out;
  const int64_t base = 1709602200000000;  // 2024-03-05 01:30 UTC
  for (size_t k = 0; k < count; ++k) {
    const std::string id = "rb24" + std::to_string(10 + k);
    out.infos.set(Value(id), Value(future_fields("SHFE")));
    const int kind = static_cast<int>(k % 5);
    size_t rows = kind == 3 ? 0 : 20 + static_cast<size_t>(pick(40));
    const int span = kind == 4 ? 40 : 200;  // a frame that ends early
    std::vector<int> instants;
    for (size_t r = 0; r < rows; ++r) instants.push_back(pick(span));
    std::sort(instants.begin(), instants.end());
    std::vector<Record> recs;
    double last = 3000.0 + static_cast<double>(k) * 10;
    for (int m : instants) {
      last += pick(5) - 2;
      const std::string day = m < 40 ? "20240305" : m < 80 ? "20240306" : m < 120 ? "20240307" : "20240308";
      Record r = source_row(pick(15) == 0 ? "" : id, day, m, last);
      // Some instants differ by a second from the minute grid: stamps of one frame only.
      if (pick(3) == 0)
        r.set("datetime",
              Value(fg::DateTime{base + static_cast<int64_t>(m) * 60000000 + (1 + static_cast<int64_t>(k)) * 1000000}));
      r.set("Volume", Value(static_cast<long long>(pick(50))));
      r.set("UpperLimitPrice", Value(3500.0));
      r.set("LowerLimitPrice", Value(2500.0));
      r.set("PreSettlementPrice", Value(3000.0));
      r.set("ctp_datetime", r.at(Value("datetime")));
      recs.push_back(std::move(r));
    }
    // A stamp moved off the minute grid can pass the next row's: the frame stays in time order.
    std::stable_sort(recs.begin(), recs.end(), [](const Record& a, const Record& b) {
      return a.at(Value("datetime")).as_datetime().micros < b.at(Value("datetime")).as_datetime().micros;
    });
    if (recs.empty()) {
      std::vector<fg::Column> columns;
      Record shape = source_row(id, "20240305", 0, 1.0);
      shape.set("ctp_datetime", shape.at(Value("datetime")));
      for (const auto& [key, v] : shape) {
        const fg::DType t = v.is_str() ? fg::DType::String : v.is_float() ? fg::DType::Float64
                          : v.is_int() ? fg::DType::Int64 : fg::DType::DateTime;
        columns.emplace_back(key.as_str(), t);
      }
      out.frames.emplace_back(std::make_shared<const fg::Table>(fg::Table::from_columns(std::move(columns), 0)));
    } else {
      out.frames.emplace_back(std::make_shared<const fg::Table>(fg::Table::from_records(recs)));
    }
  }
  return out;
}

// The dense form of the frames on their axis, made here row by row: the axis holds every
// instant as often as the frame that holds it most often, and a frame's j-th row of an instant
// (in the frame's order) stands at that instant's j-th step, else a row of nulls holding the
// instant and an empty id.
std::pair<std::vector<Value>, Value> dense_of(const std::vector<Value>& frames) {
  std::map<int64_t, size_t> most;  // instant -> the most rows one frame holds there
  for (const Value& f : frames) {
    const fg::Column& c = f.as_table()->column("datetime");
    std::map<int64_t, size_t> count;
    for (size_t i = 0; i < c.size(); ++i) ++count[c.int_at(i)];
    for (const auto& [t, n] : count) most[t] = std::max(most[t], n);
  }
  std::vector<int64_t> instants;
  for (const auto& [t, n] : most) instants.insert(instants.end(), n, t);
  std::vector<Record> axis;
  for (int64_t t : instants) axis.push_back(Record{{"datetime", Value(fg::DateTime{t})}});
  std::vector<Value> dense;
  for (const Value& f : frames) {
    const fg::Table& t = *f.as_table();
    std::map<int64_t, std::vector<size_t>> at_instant;  // the frame's rows of each instant, in order
    for (size_t i = 0; i < t.height(); ++i) at_instant[t.column("datetime").int_at(i)].push_back(i);
    std::vector<Record> rows;
    for (size_t s = 0; s < instants.size(); ++s) {
      const int64_t at = instants[s];
      const size_t j = s - static_cast<size_t>(std::lower_bound(instants.begin(), instants.end(), at) - instants.begin());
      auto hit = at_instant.find(at);
      if (hit != at_instant.end() && j < hit->second.size()) {
        rows.push_back(t.row(hit->second[j]));
        continue;
      }
      Record blank;
      for (const fg::Column& c : t.columns()) blank.set(Value(c.name()), Value());
      blank.set("datetime", Value(fg::DateTime{at}));
      blank.set("InstrumentID", "");
      rows.push_back(std::move(blank));
    }
    std::vector<fg::Column> columns;
    for (const fg::Column& c : t.columns()) {
      std::vector<Value> cells;
      for (const Record& r : rows) cells.push_back(r.at(Value(c.name())));
      fg::Column typed(c.name(), c.dtype());
      for (const Value& v : cells) typed.push(v);
      columns.push_back(std::move(typed));
    }
    dense.emplace_back(std::make_shared<const fg::Table>(fg::Table::from_columns(std::move(columns), rows.size())));
  }
  return {dense, Value(std::make_shared<const fg::Table>(fg::Table::from_records(axis)))};
}

// What one replay gave: the rows the engine took, the quote notices, the other notices (fills'
// orders and trades, positions, account), the result rows and the console's closing figures.
struct ReplayTrace {
  std::vector<std::string> rows, quotes, notices, results;
  std::string progress, total;
};

ReplayTrace run_replay(const RandomFrames& data, bool sparse) {
  fgtest::TempDir dir;
  auto store = std::make_shared<fg::BackTestStore>();
  store->set_symbol_infos(data.infos);
  store->set_balance(Value(1000000.0));
  store->set_data_dfs(data.frames);
  if (sparse) {
    store->derive_replay(true, true);
  } else {
    auto [dense, axis] = dense_of(data.frames);
    store->set_quote_sources(dense);
    store->set_union_time(axis);
  }
  store->set_result_file(dir.path().string());
  store->set_start_datetime(Value(fg::DateTime{1709602200000000}));
  store->set_end_datetime(Value(fg::DateTime{1709602200000000 + 4 * 86400000000LL}));
  auto ans = std::make_shared<fg::ThreadChan>(), rtn = std::make_shared<fg::ThreadChan>(),
       req = std::make_shared<fg::ThreadChan>();
  auto quote = std::make_shared<fg::ThreadChan>();
  auto in = std::make_shared<WatchedChan>(std::make_shared<fg::ThreadChan>());
  std::mutex mu;
  std::string console;
  fg::BackTestTraderArgs args;
  args.store = store;
  args.flowfile = dir.path().string();
  args.Notify = {{"ans_queue", fg::owner_chan(ans)}, {"rtn_queue", fg::owner_chan(rtn)},
                 {"quote_queue", fg::owner_chan(quote)}};
  args.Reqqueue = fg::owner_chan(req);
  args.quote_queue = in;
  args.now = [] { return fg::books::SysClock::time_point(std::chrono::seconds(1709602200)); };
  args.console = fg::ReplayConsole{[&](std::string_view t) {
                                     std::lock_guard lk(mu);
                                     console += t;
                                   },
                                   [] {}, {}};
  auto trader = fg::BackTestTrader::create(std::move(args));
  EXPECT_EQ(ans->get(), Value(true));

  // The owner: every 4th quote notice of an instrument is answered with an order (open and
  // close by turns); the next row goes out once the owner comes back for its next notice.
  ReplayTrace trace;
  std::map<std::string, int> seen_of;
  int req_id = 0;
  for (;;) {
    std::optional<Value> v = quote->try_get_for(10s);
    if (!v) throw std::runtime_error("no quote notice");
    trace.quotes.push_back(fg::repr(*v));
    if (v->as_map().contains(Value("backtestfinished"))) break;
    const Record& q = v->as_map().at(Value("quote")).as_map();
    const std::string id = q.at(Value("InstrumentID")).as_str();
    const int n = ++seen_of[id];
    if (n % 4 == 0) {
      const bool open = n % 8 == 4;
      Record order{{"reqfuncname", "insert_order"}, {"ReqID", Value(++req_id)},
                   {"InstrumentID", Value(id)},      {"ExchangeID", "SHFE"},
                   {"LimitPrice", q.at(Value("LastPrice"))}, {"Volume", 1},
                   {"Direction", open ? "Buy" : "Sell"}, {"Offset", open ? "Open" : "Close"},
                   {"HedgeFlag", "1"},                {"_signal_quote", Value(q)}};
      req->put(Value(std::move(order)));
      const Value answer = ans->get();
      trace.notices.push_back("answer " + fg::repr(answer));
    }
  }
  EXPECT_TRUE(trader->wait_report(std::chrono::steady_clock::now() + 20s));
  while (!rtn->empty()) trace.notices.push_back(fg::repr(rtn->get()));
  for (const Value& r : trader->result_data()) trace.results.push_back(fg::repr(r));
  trace.rows = in->seen();
  trader->close();
  std::lock_guard lk(mu);
  const std::size_t last = console.rfind("回测行情发送进度:");
  trace.progress = last == std::string::npos ? "" : console.substr(last, console.find('%', last) - last);
  const std::size_t total = console.find("数据总量:");
  trace.total = total == std::string::npos ? "" : console.substr(total, console.find(',', total) - total);
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = console.find("回测行情发送进度:", at)) != std::string::npos; ++at) ++lines;
  trace.progress += " lines " + std::to_string(lines);
  return trace;
}

// Frames aligned on their axis and replayed with a cursor per frame give what the same frames
// laid out densely on the axis (a table per frame, a row per instant, blank rows made here) give:
// every row the engine took, every notice (fills, positions, account, quotes), every result row,
// the progress figures and the closing total.
TEST(Replay, AlignedFramesReplayAsTheirDenseLayoutOnTheAxis) {
  std::mt19937 rng(20261213);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const RandomFrames data = random_frames(rng, 5 + static_cast<size_t>(round) * 2);
    const ReplayTrace dense = run_replay(data, false);
    const ReplayTrace sparse = run_replay(data, true);
    ASSERT_GT(dense.rows.size(), 50u);
    EXPECT_EQ(sparse.rows, dense.rows);
    EXPECT_EQ(sparse.quotes, dense.quotes);
    EXPECT_EQ(sparse.notices, dense.notices);
    EXPECT_EQ(sparse.results, dense.results);
    EXPECT_EQ(sparse.progress, dense.progress);
    EXPECT_EQ(sparse.total, dense.total);
    // Orders were filled, and the dense layout had blank rows the cursor passed over.
    EXPECT_GT(std::count_if(dense.notices.begin(), dense.notices.end(),
                            [](const std::string& n) { return n.rfind("{'trade'", 0) == 0; }),
              2);
  }
}

// A row is shown only once replayed: the quote of an instrument whose row of an instant comes
// after another instrument's row of that instant, or whose rows start later, is a blank one until
// the engine has taken that row, whether or not it was asked before; and every row gives its
// notice (a look-up never leaves a snapshot of the row in the cache for the engine to find
// unchanged). rb2410 and ag2412 from minute 0, cu2412 and zn2412 from minute 2, fed in that
// order at each instant; cu2412 is asked at minutes 0 and 2, zn2412 only at minute 2.
TEST(Replay, ARowIsShownOnlyOnceReplayedAndEveryRowGivesItsNotice) {
  ReplayRun r;
  const char* const ids[] = {"rb2410", "ag2412", "cu2412", "zn2412"};
  Record infos;
  for (const char* id : ids) infos.set(Value(id), Value(future_fields("SHFE")));
  r.store->set_symbol_infos(std::move(infos));
  std::vector<Value> frames;
  for (int k = 0; k < 4; ++k) {
    std::vector<Record> rows;
    for (int m = k < 2 ? 0 : 2; m < 4; ++m) rows.push_back(source_row(ids[k], "20240305", m, 300.0 + 10 * k + m));
    frames.push_back(Value(std::make_shared<const fg::Table>(fg::Table::from_records(rows))));
  }
  r.store->set_data_dfs(std::move(frames));
  r.store->derive_replay(true, true);
  r.start();
  fg::TraderGateway& g = r.trader->gateway();
  // (id asked, its LastPrice or "blank") at each (notice's id, minute) the owner asks at.
  auto ask = [&](const char* id) -> std::string {
    std::vector<Value> args{Value(Record{{"InstrumentID", id}, {"wait_return", true}})};
    const Record q = g.call("get_quote", args).as_map();
    EXPECT_EQ(q.at(Value("InstrumentID")), Value(id));
    return std::string(id) + "=" + (q.contains(Value("price_decs")) ? fg::repr(q.at(Value("LastPrice"))) : "blank");
  };
  std::vector<std::string> asked;
  std::map<std::string, int> notices;
  for (;;) {
    const std::optional<Value> v = r.quote->try_get_for(10s);
    ASSERT_TRUE(v.has_value());
    const Record& n = v->as_map();
    if (n.contains(Value("backtestfinished"))) break;
    const Record& q = n.at(Value("quote")).as_map();
    const std::string id = q.at(Value("InstrumentID")).as_str();
    ++notices[id];
    const int64_t minute = (q.at(Value("datetime")).as_datetime().micros - 1709602200000000) / 60000000;
    if (id == "rb2410" && minute == 0)
      for (const char* other : {"rb2410", "ag2412", "cu2412"}) asked.push_back(ask(other));
    if (id == "ag2412" && minute == 0) asked.push_back(ask("ag2412"));
    if (id == "rb2410" && minute == 2)
      for (const char* other : {"cu2412", "zn2412"}) asked.push_back(ask(other));
    if (id == "zn2412" && minute == 2)
      for (const char* other : {"cu2412", "zn2412"}) asked.push_back(ask(other));
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"rb2410=300.0", "ag2412=blank", "cu2412=blank", "ag2412=310.0",
                                             "cu2412=blank", "zn2412=blank", "cu2412=322.0", "zn2412=332.0"}));
  EXPECT_EQ(notices, (std::map<std::string, int>{{"ag2412", 4}, {"cu2412", 2}, {"rb2410", 4}, {"zn2412", 2}}));
  ASSERT_TRUE(r.trader->wait_report(std::chrono::steady_clock::now() + 10s));
}

// Rows of one instrument at one instant (a feed stamped to the second): every row is replayed in
// the frame's order with its quote notice, the clock standing still between them (both notices
// carry the instant), and each values the held lots. The owner buys one rb2410 lot at its first
// notice (300.0) and one at its first notice of `buy_minute`, each at that notice's LastPrice.
// Two lots at 300.0 and 305.0 hold at 302.5: at 302.0 they show (302.0 - 302.5) x 2 x 10 = -10.0.
// A lot pays 3 of fees; the end row is the account at the last row fed.
TEST(Replay, EveryRowOfOneInstantIsReplayedWithItsNotice) {
  struct Row {
    const char* id;
    int minute;
    double last;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<Row>> frames;
    int buy_minute;
    std::vector<std::string> seen;  // per quote notice: id@minute LastPrice, rb2410's lots after it
    std::size_t steps;              // the axis: an instant as often as one frame holds it
    const char* end;                // the end row
    // Rows with every figure a live feed's change filter compares (five levels a side, their
    // volumes): two equal rows are then what that filter would drop as one tick sent again.
    bool every_figure = false;
  };
  const std::vector<Row> differing = {{"rb2410", 0, 300.0}, {"rb2410", 1, 305.0}, {"rb2410", 1, 302.0},
                                      {"rb2410", 2, 304.0}};
  const std::vector<Case> cases = {
      {"identical pair",
       {{{"rb2410", 0, 300.0}, {"rb2410", 1, 305.0}, {"rb2410", 1, 305.0}, {"rb2410", 2, 304.0}}},
       1,
       {"rb2410@0 300.0 pos 1 pp 0.0", "rb2410@1 305.0 pos 2 pp 50.0", "rb2410@1 305.0 pos 2 pp 50.0",
        "rb2410@2 304.0 pos 2 pp 30.0"},
       4,
       "rb2410@2 PositionProfit 30.0 Balance 100024.0",
       true},
      {"differing pair",
       {differing},
       1,
       {"rb2410@0 300.0 pos 1 pp 0.0", "rb2410@1 305.0 pos 2 pp 50.0", "rb2410@1 302.0 pos 2 pp -10.0",
        "rb2410@2 304.0 pos 2 pp 30.0"},
       4,
       "rb2410@2 PositionProfit 30.0 Balance 100024.0"},
      // ag2412's one row of minute 1 stands at the pair's first step: it comes between the two.
      {"a pair beside another instrument's row of that instant",
       {differing, {{"ag2412", 0, 310.0}, {"ag2412", 1, 311.0}, {"ag2412", 2, 312.0}}},
       1,
       {"rb2410@0 300.0 pos 1 pp 0.0", "ag2412@0 310.0", "rb2410@1 305.0 pos 2 pp 50.0", "ag2412@1 311.0",
        "rb2410@1 302.0 pos 2 pp -10.0", "rb2410@2 304.0 pos 2 pp 30.0", "ag2412@2 312.0"},
       4,
       "ag2412@2 PositionProfit 30.0 Balance 100024.0"},
      {"a pair at the data's first instant",
       {{{"rb2410", 0, 300.0}, {"rb2410", 0, 303.0}, {"rb2410", 1, 301.0}}},
       0,
       {"rb2410@0 300.0 pos 1 pp 0.0", "rb2410@0 303.0 pos 1 pp 30.0", "rb2410@1 301.0 pos 1 pp 10.0"},
       3,
       "rb2410@1 PositionProfit 10.0 Balance 100007.0"},
      {"a pair at the data's last instant",
       {{{"rb2410", 0, 300.0}, {"rb2410", 1, 305.0}, {"rb2410", 1, 302.0}}},
       1,
       {"rb2410@0 300.0 pos 1 pp 0.0", "rb2410@1 305.0 pos 2 pp 50.0", "rb2410@1 302.0 pos 2 pp -10.0"},
       3,
       "rb2410@1 PositionProfit -10.0 Balance 99984.0"},
  };
  const auto minute_of = [](const Value& when) { return (when.as_datetime().micros - 1709602200000000) / 60000000; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayRun r;
    std::vector<Value> frames;
    for (const std::vector<Row>& rows : c.frames) {
      std::vector<Record> recs;
      for (const Row& row : rows) {
        Record rec = source_row(row.id, "20240305", row.minute, row.last);
        if (c.every_figure)
          for (int k = 1; k <= 5; ++k) {
            const std::string n = std::to_string(k);
            rec.set(Value("AskPrice" + n), Value(row.last + k));
            rec.set(Value("BidPrice" + n), Value(row.last - k));
            rec.set(Value("AskVolume" + n), Value(4 + k));
            rec.set(Value("BidVolume" + n), Value(5 + k));
          }
        recs.push_back(std::move(rec));
      }
      frames.push_back(Value(std::make_shared<const fg::Table>(fg::Table::from_records(recs))));
    }
    r.store->set_data_dfs(std::move(frames));
    r.store->derive_replay(true, true);
    EXPECT_EQ(r.store->union_time().as_table()->height(), c.steps);
    r.start();
    fg::TraderGateway& g = r.trader->gateway();
    std::vector<std::string> seen;
    std::set<int64_t> bought_at;
    for (;;) {
      const std::optional<Value> v = r.quote->try_get_for(10s);
      ASSERT_TRUE(v.has_value());
      if (v->as_map().contains(Value("backtestfinished"))) break;
      const Record& q = v->as_map().at(Value("quote")).as_map();
      const std::string id = q.at(Value("InstrumentID")).as_str();
      const int64_t minute = minute_of(q.at(Value("datetime")));
      std::string line = id + "@" + std::to_string(minute) + " " + fg::repr(q.at(Value("LastPrice")));
      if (id == "rb2410") {
        if (bought_at.empty() || (minute == c.buy_minute && !bought_at.count(minute))) {
          bought_at.insert(minute);
          std::vector<Value> args{Value(Record{{"InstrumentID", "rb2410"}, {"ExchangeID", "SHFE"},
                                               {"LimitPrice", q.at(Value("LastPrice"))}, {"Volume", 1},
                                               {"Direction", "Buy"}, {"Offset", "Open"}, {"HedgeFlag", "1"},
                                               {"avoid_self_trade", false}, {"advanced", Value()},
                                               {"OrderMemo", ""}, {"_signal_quote", Value(q)}})};
          const Value answer = g.call("insert_order", args);
          EXPECT_TRUE(answer.is_map()) << fg::repr(answer);
        }
        std::vector<Value> args{Value("rb2410"), Value(true), Value()};
        const Record p = g.call("get_position", args).as_map();
        line += " pos " + fg::repr(p.at(Value("pos_long"))) + " pp " + fg::repr(p.at(Value("position_profit_long")));
      }
      seen.push_back(line);
    }
    EXPECT_EQ(seen, c.seen);
    ASSERT_TRUE(r.trader->wait_report(std::chrono::steady_clock::now() + 10s));
    const List rows = r.trader->result_data();
    ASSERT_FALSE(rows.empty());
    const Record& end = rows.back().as_map();
    EXPECT_EQ(end.at(Value("InstrumentID")).as_str() + "@" + std::to_string(minute_of(end.at(Value("ctp_datetime")))) +
                  " PositionProfit " + fg::repr(end.at(Value("PositionProfit"))) + " Balance " +
                  fg::repr(end.at(Value("Balance"))),
              c.end);
    // A progress line per step of the axis.
    const std::string text = r.text();
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = text.find("回测行情发送进度:", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, c.steps);
  }
}

}  // namespace
