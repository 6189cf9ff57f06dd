// The trading day read without a lock: the published text alone, then the trader's day changing
// while another thread reads it.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/channels/owner_chan.hpp"
#include "platform/channels/thread_chan.hpp"
#include "trader/common/trader_policy.hpp"
#include "trader/session/published_text.hpp"
#include "trader/session/trader_gateway.hpp"
#include "source_settings.hpp"
#include "test_support.hpp"

namespace {

const bool kSettingsPath = fgtest::use_source_settings();

const std::string k32(32, 'd');  // the longest text held in place
const std::string k33(33, 'e');  // read from the owner's copy

TEST(PublishedText, HoldsTextsUpToItsRoomAndSaysWhenOneIsLonger) {
  fg::PublishedText p;
  std::string out = "left over";
  ASSERT_TRUE(p.read(out));
  EXPECT_EQ(out, "");  // nothing published yet: empty
  struct Case {
    std::string text;
    bool held;
  };
  for (const Case& c : {Case{"20240301", true}, Case{"", true}, Case{k32, true}, Case{k33, false},
                        Case{std::string("a\0b", 3), true}, Case{"20240304", true}}) {
    p.publish(c.text);
    EXPECT_EQ(p.read(out), c.held) << c.text;
    if (c.held) EXPECT_EQ(out, c.text);
  }
}

// A reader taking the text while the writer changes it over and over only ever sees whole texts
// that were published. The writer goes on until the reader has read a thousand times while it
// wrote: on a loaded machine the reader may not run at all during a fixed number of writes.
TEST(PublishedText, AReaderNeverSeesHalfOfAWrite) {
  const std::vector<std::string> texts = {"20240301", "20240304", "", k32, std::string(17, 'x'), k33};
  fg::PublishedText p;
  p.publish(texts[0]);
  std::atomic<bool> done{false};
  std::atomic<long> reads{0};
  std::thread writer([&] {
    for (int i = 0; i < 300000 || reads.load(std::memory_order_relaxed) < 1000; ++i)
      p.publish(texts[static_cast<size_t>(i) % texts.size()]);
    done = true;
  });
  const std::set<std::string> allowed(texts.begin(), texts.end());
  std::string out;
  bool whole = true;
  while (!done.load()) {
    if (p.read(out)) {
      whole = whole && allowed.count(out) == 1;
      if (!whole) {
        ADD_FAILURE() << "a text of " << out.size() << " bytes that was never published";
      }
      reads.fetch_add(1, std::memory_order_relaxed);
    }
    if (!whole) {
      reads.store(1000);  // lets the writer end
      break;
    }
  }
  writer.join();
  EXPECT_GE(reads.load(), 1000);
}

// The trader's trading day changes (a session's login, then days taken from quotes, one longer
// than the published room) while another thread reads it: every read is a day that was set, and
// once a change returns, every later read has it.
TEST(PublishedText, TheTradersDayChangesUnderAReader) {
  fgtest::TempDir dir;
  auto rtn = std::make_shared<fg::ThreadChan>();
  fg::TraderGatewayArgs a;
  a.flowfile = dir.path().string();
  a.Notify = {{"rtn_queue", fg::owner_chan(rtn)}};
  a.policy = fg::backtest_policy();
  a.policy.exit_process = [](int) {};
  auto t = fg::TraderGateway::create(std::move(a));
  EXPECT_EQ(t->TradingDay(), "");
  t->set_session(fg::Value(1), fg::Value(2), "20240301");
  EXPECT_EQ(t->TradingDay(), "20240301");
  const std::vector<std::string> days = {"20240304", "20240305", k33, "20240306"};
  const std::set<std::string> allowed = {"20240301", "20240304", "20240305", k33, "20240306"};
  std::atomic<bool> done{false};
  std::atomic<long> bad{0};
  std::thread reader([&] {
    while (!done.load())
      if (!allowed.count(t->TradingDay())) ++bad;
  });
  for (int round = 0; round < 2000; ++round)
    for (const std::string& d : days) {
      t->set_trading_day(d);
      ASSERT_EQ(t->TradingDay(), d) << round;
    }
  t->set_trading_day("20240306");  // the same day again changes nothing
  EXPECT_EQ(t->TradingDay(), "20240306");
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  t->set_session(fg::Value(1), fg::Value(3), "20240307");
  EXPECT_EQ(t->TradingDay(), "20240307");
}

}  // namespace
