// The lock-step replay of a back-test trader over a store filled in C++: its console lines, the
// rows the engine takes in order, an owner that stops taking quote notices holding it, the day
// rows, the end marker forwarded once, and close() ending a waiting replay or a put onto a full
// bounded owner channel. Real threads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backtest/backtest_trader.hpp"
#include "backtest/replay.hpp"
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
  // The figure is n / L rounded half-even to four decimals, then times 100 in double arithmetic,
  // in Python's shortest repr: 0.29 * 100 is 28.999999999999996.
  const Row rows[] = {{7, 10, "70.0"}, {1, 3, "33.33"}, {29, 100, "28.999999999999996"}, {10, 10, "100.0"},
                      {2, 3, "66.67"}};
  for (const Row& r : rows) EXPECT_EQ(fg::progress_figure(r.n, r.L), r.shown) << r.n << "/" << r.L;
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
  void start() {
    store->set_result_file(dir.path().string());
    fg::BackTestTraderArgs args;
    args.store = store;
    args.flowfile = dir.path().string();
    args.Notify = {{"ans_queue", fg::owner_chan(ans)}, {"rtn_queue", fg::owner_chan(rtn)},
                   {"quote_queue", fg::owner_chan(quote)}};
    args.quote_queue = fg::owner_chan(in);
    args.console = fg::ReplayConsole{[this](std::string_view t) {
                                       std::lock_guard lk(mu);
                                       console += t;
                                     },
                                     [] {}};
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

  // One day row per trading day (after the opening row), and the trader's trading day is the
  // last row's.
  const List rows = r.trader->result_data();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].as_map().at(Value("TradingDay")), Value("20240305"));
  EXPECT_EQ(rows[2].as_map().at(Value("TradingDay")), Value("20240306"));
  EXPECT_EQ(rows[2].as_map().at(Value("Commission")), Value(0.0));
  EXPECT_EQ(r.trader->gateway().TradingDay(), "20240306");
  EXPECT_TRUE(r.store->data_dfs().empty());
}

TEST(Replay, AnOwnerThatStopsTakingHoldsTheReplayAndCloseEndsIt) {
  ReplayRun r;
  r.start();
  // Take two quote notices, then stop: the replay feeds at most one row past the notice left.
  for (int k = 0; k < 2; ++k) ASSERT_TRUE(r.quote->try_get_for(10s).has_value());
  std::this_thread::sleep_for(200ms);
  // The two channels are looked at one after the other (the owner's first), so at most three
  // notices wait: one pushed after the owner's channel was seen empty, the row the engine worked
  // on, the row put then.
  EXPECT_LE(r.quote->size(), 3u);
  EXPECT_LE(r.in->size(), 1u);         // at most one row waits for the engine
  EXPECT_EQ(r.text().find("回测行情发送完毕"), std::string::npos);
  // Taking again lets it go on to the end.
  const std::vector<std::string> rest = take_quotes(*r.quote);
  EXPECT_EQ(rest.back(), "{'backtestfinished': 'backtestfinished', 'return': True}");

  // A replay held by an owner that never takes is ended by close().
  ReplayRun held;
  held.start();
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  held.trader->close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(held.text().find("回测行情发送完毕"), std::string::npos);
}

// An owner whose bounded quote channel is full while the engine forwards a notice onto it (the
// end marker, put without waiting for the owner) holds the replay's thread inside that put; the
// trader's close() ends the put and returns.
TEST(Replay, CloseEndsAPutOntoAFullBoundedOwnerChannel) {
  // Nine steps, the last one's rows both named (a blank row too waits for the owner's turn):
  // fourteen quote notices, all but the last taken, so the marker finds the channel full.
  ReplayRun r(1, 9);
  r.start();
  for (int k = 0; k < 13; ++k) ASSERT_TRUE(r.quote->try_get_for(10s).has_value()) << k;
  // The last row's notice is in and the end line printed: the marker's put comes next.
  ASSERT_TRUE(fgtest::eventually([&] { return r.quote->size() == 1u && r.text().find("回测行情发送完毕") != std::string::npos; }))
      << r.quote->size();
  ASSERT_EQ(r.quote->size(), 1u);  // the rows are out, the marker is not
  std::promise<void> closed;
  std::thread closer([&] {
    r.trader->close();
    closed.set_value();
  });
  if (closed.get_future().wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "close() still waits for the put onto the full channel";
    std::fflush(nullptr);
    std::_Exit(1);  // the stuck threads cannot be joined
  }
  closer.join();
  // The notice left in the channel is the last row's; the marker was dropped.
  EXPECT_EQ(fg::repr(r.quote->get().as_map().at(Value("quote")).as_map().at(Value("InstrumentID"))), "'ag2412'");
  EXPECT_TRUE(r.quote->empty());
}

}  // namespace
