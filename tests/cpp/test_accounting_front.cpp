// The accounting queries end to end: a trader on the simulated front on 127.0.0.1 asks for
// uncached rates (one native request each, counted at the front), caches them, falls back to the
// defaults on an error answer, keeps two blocking callers apart, and answers the depth-snapshot,
// account and quote queries through the operation channel and directly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.hpp"
#include "core/textforms.hpp"
#include "frame/daily_log.hpp"
#include "frame/presets.hpp"
#include "platform/channels/owner_chan.hpp"
#include "platform/ctp/ctp_settings.hpp"
#include "platform/simfront/sim_front.hpp"
#include "trader/accounting/rate_rules.hpp"
#include "trader/session/trader_gateway.hpp"

#include "sim_front_support.hpp"
#include "test_support.hpp"
#include "source_settings.hpp"

namespace fg {
void PrintTo(const Value& v, std::ostream* os) { *os << repr(v); }
}  // namespace fg
using fg::Record;
using fg::Value;
namespace bk = fg::books;
using namespace std::chrono_literals;

namespace {

const bool kSettingsPath = fgtest::use_source_settings();

class Captured {
 public:
  Captured() { testing::internal::CaptureStdout(); }
  ~Captured() {
    if (!done_) testing::internal::GetCapturedStdout();
  }

 private:
  bool done_ = false;
};

// A logged-in trader on a simulated front with the shipped world.
struct Front {
  Front() {
    CtpApiSettings s = ctp_api_settings();
    s.reconnect_ms = 100;
    ctp_set_api_settings(s);
    fgsim::SimWorld w = fgtest::sim_world(FG_SOURCE_DIR "/data/simworld.json", 1000);
    front = fgtest::start_still_front(w);
    fg::TraderGatewayArgs a;
    fgtest::fill_login(a, w, *front);
    a.flowfile = tmp.path().string();
    a.FTDmaxsize = std::make_shared<fg::RateTable>(std::initializer_list<std::pair<std::string, int64_t>>{
        {"Session", 1000}, {"ReqQry", 1000}, {"OrderInsert", 6}, {"OrderAction", 6}});
    a.Reqqueue = fg::owner_chan(req);
    a.Notify = {{"ans_queue", fg::owner_chan(ans)}};
    a.policy.exit_process = [](int) {};
    t = fg::TraderGateway::create(std::move(a));
    auto ready = ans->try_get_for(60000ms);
    ok = ready && *ready == Value(true);
  }
  ~Front() {
    t->close();
    t.reset();
    front->stop();
    ctp_set_api_settings(CtpApiSettings{});
    fg::runtime_settings().reset();
  }
  // Drops the cached rates of a kind from instruments, as if the initialisation never got them.
  void uncache(std::initializer_list<const char*> ids, bk::RateKind kind = bk::RateKind::Margin) {
    std::lock_guard lk(t->data_lock());
    for (const char* id : ids) {
      Record& r = t->instrument_book().instruments.at(Value(id)).as_map();
      for (const std::string& k : bk::rate_keys(kind)) r.erase(Value(k));
    }
  }
  bool cached(const char* id, const char* key = "LongMarginRatioByMoney") {
    std::lock_guard lk(t->data_lock());
    return t->instrument_book().instruments.at(Value(id)).as_map().contains(Value(key));
  }
  std::string log_text() const { return fgtest::slurp(fg::daily_log_path(t->logfile(), "", fg::log_now())); }

  fgtest::TempDir tmp{"fgacc"};
  std::unique_ptr<fgsim::SimFront> front;
  std::shared_ptr<fg::ThreadChan> req = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> ans = std::make_shared<fg::ThreadChan>();
  std::unique_ptr<fg::TraderGateway> t;
  bool ok = false;
};

const char* kMargin = "ReqQryInstrumentMarginRate";

}  // namespace

TEST(AccountingFront, UncachedRatesAreAskedOnceAndCached) {
  Captured cap;
  Front f;
  ASSERT_TRUE(f.ok);
  f.uncache({"rb2705", "m2705", "m2709", "TA705", "TA709"});
  f.front->reset_counts();
  // Not blocking: the defaults, nothing sent.
  EXPECT_EQ(f.t->accounting().get_symbol_marginrate(Value("rb2705"), Value(false)).as_map().at(Value("LongMarginRatioByMoney")), Value(0));
  EXPECT_EQ(f.front->received(kMargin), 0);
  // Blocking: one request, the six keys in order, cached; a second call sends nothing.
  const Value r = f.t->accounting().get_symbol_marginrate(Value("rb2705"), Value(true));
  EXPECT_EQ(f.front->received(kMargin), 1);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.as_map()) keys.push_back(k.as_str());
  EXPECT_EQ(keys, bk::rate_result_keys(bk::RateQuery::SymbolMargin));
  EXPECT_EQ(r.as_map().at(Value("LongMarginRatioByMoney")), Value(0.09));
  EXPECT_TRUE(f.cached("rb2705"));
  EXPECT_EQ(f.t->accounting().get_symbol_marginrate(Value("rb2705"), Value(true)), r);
  EXPECT_EQ(f.front->received(kMargin), 1);
  // A per-product answer fills every instrument of the product.
  EXPECT_EQ(f.t->accounting().get_symbol_marginrate(Value("m2705"), Value(true)).as_map().at(Value("LongMarginRatioByMoney")),
            Value(0.09));
  EXPECT_TRUE(f.cached("m2709"));
  f.t->accounting().get_symbol_marginrate(Value("m2709"), Value(true));
  EXPECT_EQ(f.front->received(kMargin), 2);
  // ... also a future nobody asked for, with no lots of its own.
  f.t->accounting().get_symbol_marginrate(Value("TA705"), Value(true));
  EXPECT_TRUE(f.cached("TA709"));
  EXPECT_EQ(f.t->accounting().get_symbol_marginrate(Value("TA709"), Value(true)).as_map().at(Value("LongMarginRatioByMoney")),
            Value(0.08));
  EXPECT_EQ(f.front->received(kMargin), 3);
  EXPECT_THROW(f.t->accounting().get_symbol_marginrate(Value("zz"), Value(true)), fg::KeyError);
  EXPECT_EQ(f.front->received(kMargin), 3);
}

TEST(AccountingFront, AnErrorAnswerLogsAndTheNextCallAsksAgain) {
  Captured cap;
  Front f;
  ASSERT_TRUE(f.ok);
  f.uncache({"rb2705"});
  f.front->reset_counts();
  f.front->script(kMargin, {fgsim::AnswerMode::Error, 90, "CTP:查询未就绪", 0, 1});
  const Value r = f.t->accounting().get_symbol_marginrate(Value("rb2705"), Value(true));
  EXPECT_EQ(fg::repr(r.as_map().at(Value("LongMarginRatioByMoney"))), "0");
  EXPECT_FALSE(f.cached("rb2705"));
  EXPECT_NE(f.log_text().find(" -查询合约rb2705保证金率超时或其他错误,请检查网络\n"), std::string::npos);
  EXPECT_EQ(f.t->accounting().get_symbol_marginrate(Value("rb2705"), Value(true)).as_map().at(Value("LongMarginRatioByMoney")),
            Value(0.09));
  EXPECT_EQ(f.front->received(kMargin), 2);
  // An empty fee answer: zeros, cached, not asked again.
  f.uncache({"au2706"}, bk::RateKind::Commission);
  f.front->script("ReqQryInstrumentCommissionRate", {fgsim::AnswerMode::Empty, 0, "", 0, 1});
  EXPECT_EQ(fg::repr(f.t->accounting().get_symbol_commission(Value("au2706"), Value(true))),
            "{'OpenRatioByMoney': 0.0, 'OpenRatioByVolume': 0.0, 'CloseRatioByMoney': 0.0, 'CloseRatioByVolume': 0.0, "
            "'CloseTodayRatioByMoney': 0.0, 'CloseTodayRatioByVolume': 0.0}");
  f.t->accounting().get_symbol_commission(Value("au2706"), Value(true));
  EXPECT_EQ(f.front->received("ReqQryInstrumentCommissionRate"), 1);
}

TEST(AccountingFront, TwoBlockingCallersEachGetTheirOwnRates) {
  Captured cap;
  Front f;
  ASSERT_TRUE(f.ok);
  f.uncache({"rb2705", "au2706"});
  f.front->script(kMargin, {fgsim::AnswerMode::Late, 0, "", 800, 1});
  Value first, second;
  std::thread a([&] { first = f.t->accounting().get_symbol_marginrate(Value("rb2705"), Value(true)); });
  std::this_thread::sleep_for(100ms);  // the late request leaves first
  std::thread b([&] { second = f.t->accounting().get_symbol_marginrate(Value("au2706"), Value(true)); });
  a.join();
  b.join();
  EXPECT_EQ(first.as_map().at(Value("LongMarginRatioByMoney")), Value(0.09));
  EXPECT_EQ(second.as_map().at(Value("LongMarginRatioByMoney")), Value(0.1));
  std::lock_guard lk(f.t->data_lock());
  const Record& ins = f.t->instrument_book().instruments;
  EXPECT_EQ(ins.at(Value("rb2705")).as_map().at(Value("LongMarginRatioByMoney")), Value(0.09));
  EXPECT_EQ(ins.at(Value("au2706")).as_map().at(Value("LongMarginRatioByMoney")), Value(0.1));
}

TEST(AccountingFront, AnAnswerAfterItsCallerGaveUpReachesNoOtherCaller) {
  Captured cap;
  Front f;
  ASSERT_TRUE(f.ok);
  f.uncache({"rb2705", "IF2701"});
  fg::runtime_settings().set(fg::RuntimeSettings::AnswerTimeout, 0.3);
  f.front->script(kMargin, {fgsim::AnswerMode::Late, 0, "", 1200, 1});
  const Value gave_up = f.t->accounting().get_symbol_marginrate(Value("rb2705"), Value(true));
  EXPECT_EQ(fg::repr(gave_up.as_map().at(Value("LongMarginRatioByMoney"))), "0");
  fg::runtime_settings().reset();
  // The next caller asks while the late answer is still on its way: it takes its own.
  const Value own = f.t->accounting().get_symbol_marginrate(Value("IF2701"), Value(true));
  EXPECT_EQ(own.as_map().at(Value("LongMarginRatioByMoney")), Value(0.14));
  std::this_thread::sleep_for(1500ms);
  std::lock_guard lk(f.t->data_lock());
  EXPECT_EQ(f.t->instrument_book().instruments.at(Value("IF2701")).as_map().at(Value("LongMarginRatioByMoney")),
            Value(0.14));
}

TEST(AccountingFront, DepthAccountAndQuoteQueries) {
  Captured cap;
  Front f;
  ASSERT_TRUE(f.ok);
  // Through the operation channel: a fresh dict; the request became the query's record.
  f.front->reset_counts();
  f.req->put(Value(Record{{"reqfuncname", "get_market_data"}, {"InstrumentID", "au2706"}, {"ReqID", "md1"}}));
  auto reply = f.ans->try_get_for(20000ms);
  ASSERT_TRUE(reply && reply->is_map());
  const Value& snap = reply->as_map().at(Value("md1"));
  ASSERT_TRUE(snap.is_map()) << fg::repr(*reply);
  EXPECT_EQ(snap.as_map().at(Value("InstrumentID")), Value("au2706"));
  bool seen = false;
  for (std::int64_t n : f.t->ReqID_numbers())
    if (fg::RequestRef r = f.t->ReqID(n); r && r->get("ReqID") == Value("md1")) {
      seen = true;
      EXPECT_EQ(r->get("reqfuncname"), Value("ReqQryDepthMarketData"));
      EXPECT_EQ(r->get("wait_return"), Value(true));
      EXPECT_EQ(r->get("nRequestID"), Value(n));
    }
  EXPECT_TRUE(seen);
  EXPECT_EQ(f.front->received("ReqQryDepthMarketData"), 1);
  // Direct call: the caller's record gets the keys; the snapshot left the quote cached, so
  // get_quote of the subscribed id answers from the cache and sends nothing.
  Record i{{"InstrumentID", "au2706"}};
  ASSERT_TRUE(f.t->accounting().get_market_data(i).is_map());
  EXPECT_EQ(i.at(Value("reqfuncname")), Value("ReqQryDepthMarketData"));
  EXPECT_TRUE(i.contains(Value("nRequestID")));
  Record q{{"InstrumentID", "au2706"}};
  EXPECT_TRUE(f.t->accounting().get_quote(q).is_map());
  EXPECT_FALSE(q.contains(Value("wait_return")));
  EXPECT_EQ(f.front->received("ReqQryDepthMarketData"), 2);
  {  // cached but unsubscribed: asked again
    std::lock_guard lk(f.t->data_lock());
    f.t->positions().books().unsubscribed.insert("au2706");
  }
  Record u{{"InstrumentID", "au2706"}};
  EXPECT_EQ(f.t->accounting().get_quote(u).as_map().at(Value("InstrumentID")), Value("au2706"));
  EXPECT_EQ(u.at(Value("wait_return")), Value(true));
  EXPECT_EQ(f.front->received("ReqQryDepthMarketData"), 3);
  // Unknown instrument: raised, nothing logged or sent.
  Record bad{{"InstrumentID", "zz"}};
  EXPECT_THROW(f.t->accounting().get_quote(bad), fg::KeyError);
  // The account: a new dict; an error answer logs the request and returns None at once.
  Record acc;
  const Value a = f.t->accounting().get_account_ctp(acc);
  ASSERT_TRUE(a.is_map());
  EXPECT_TRUE(a.as_map().contains(Value("Balance")));
  f.front->script("ReqQryTradingAccount", {fgsim::AnswerMode::Error, 90, "CTP:查询未就绪", 0, 1});
  Record acc2;
  EXPECT_TRUE(f.t->accounting().get_account_ctp(acc2).is_none());
  EXPECT_NE(f.log_text().find(" -查询资金账户超时或其他错误,参数:" + fg::repr(Value(acc2)) + "请检查网络\n"), std::string::npos);
  // An empty depth answer: the time-out text once the (shortened) wait runs out.
  fg::runtime_settings().set(fg::RuntimeSettings::DepthTimeout, 0.3);
  f.front->script("ReqQryDepthMarketData", {fgsim::AnswerMode::Empty, 0, "", 0, 1});
  Record e{{"InstrumentID", "rb2705"}};
  EXPECT_TRUE(f.t->accounting().get_market_data(e).is_none());
  EXPECT_NE(f.log_text().find(" -查询合约行情快照超时,参数:" + fg::repr(Value(e)) + "请检查网络\n"), std::string::npos);
}

TEST(AccountingFront, ScriptedAnswersForeignIdsNanRatesAndAnotherInstrumentsDepth) {
  Captured cap;
  Front f;
  ASSERT_TRUE(f.ok);
  f.uncache({"rb2705", "au2706"});
  // An answer naming neither an instrument nor a product: returned and cached for the asker only.
  f.front->answer_with(kMargin, {{{"InstrumentID", std::string("zz")}, {"LongMarginRatioByMoney", 0.3},
                                  {"ShortMarginRatioByMoney", 0.4}, {"LongMarginRatioByVolume", 1.0},
                                  {"ShortMarginRatioByVolume", 2.0}}});
  const Value r = f.t->accounting().get_symbol_marginrate(Value("rb2705"), Value(true));
  EXPECT_EQ(r.as_map().at(Value("ShortMarginRatioByMoney")), Value(0.4));
  EXPECT_TRUE(f.cached("rb2705"));
  EXPECT_FALSE(f.cached("au2706"));
  // NaN rates are kept as the answer gave them.
  f.front->answer_with(kMargin, {{{"InstrumentID", std::string("au2706")},
                                  {"LongMarginRatioByMoney", std::nan("")}}});
  const Value n = f.t->accounting().get_symbol_marginrate(Value("au2706"), Value(true));
  EXPECT_TRUE(std::isnan(n.as_map().at(Value("LongMarginRatioByMoney")).as_float()));
  EXPECT_EQ(n.as_map().at(Value("LongMarginRatio")), f.t->accounting().get_symbol_marginrate(Value("au2706"), Value(false)).as_map().at(Value("LongMarginRatio")));
  // A depth answer for another instrument answers nobody: the time-out text, None.
  fg::runtime_settings().set(fg::RuntimeSettings::DepthTimeout, 0.3);
  f.front->answer_with("ReqQryDepthMarketData", {{{"InstrumentID", std::string("au2706")}, {"LastPrice", 500.0}}});
  Record i{{"InstrumentID", "rb2705"}};
  EXPECT_TRUE(f.t->accounting().get_market_data(i).is_none());
  EXPECT_NE(f.log_text().find(" -查询合约行情快照超时,参数:" + fg::repr(Value(i)) + "请检查网络\n"), std::string::npos);
  EXPECT_THROW(f.front->answer_with("ReqQryTrade", {}), std::invalid_argument);
  EXPECT_THROW(f.front->answer_with(kMargin, {{{"NoSuchMember", 1}}}), std::invalid_argument);
}

// Answers that never end (every packet without its last mark) once held the query road for the
// whole answer time-out per query: get_account_ctp returned None only after the query ahead of
// it and its own had each run out, and every query behind them waited as long. A query is given
// up on its caller's wait (depth_timeout_s for a depth snapshot, reply_timeout_s for the account;
// the answer time-out is far longer here), the caller has its None within its own wait from the
// call, whatever holds the road, and the road goes on with the next query.
TEST(AccountingFront, AnAnswerThatNeverEndsIsGivenUpWithinItsCallersWait) {
  Captured cap;
  Front f;
  ASSERT_TRUE(f.ok);
  fg::runtime_settings().set(fg::RuntimeSettings::ReplyTimeout, 1.0);
  fg::runtime_settings().set(fg::RuntimeSettings::DepthTimeout, 8.0);
  fg::runtime_settings().set(fg::RuntimeSettings::AnswerTimeout, 600.0);
  f.front->script("ReqQryTradingAccount", {fgsim::AnswerMode::Unended, 0, "", 0, -1});
  f.front->script("ReqQryDepthMarketData", {fgsim::AnswerMode::Unended, 0, "", 0, -1});
  auto account_ctp = [&] {
    return std::async(std::launch::async, [&] {
      Record i;
      Value got = f.t->accounting().get_account_ctp(i);
      return std::make_pair(got, i);
    });
  };
  // A call still waiting after a minute is the fault: close() ends its wait, so the test ends.
  auto in_time = [&](auto& call) {
    const bool done = call.wait_for(60s) == std::future_status::ready;
    if (!done) f.t->close();
    return done;
  };
  auto timed_out = [&](const Record& asked) {
    return f.log_text().find(" -查询资金账户超时,参数:" + fg::repr(Value(asked)) + "请检查网络\n") != std::string::npos;
  };
  // The trader's own depth query goes first and holds the road for its wait.
  fg::RequestRef ahead = f.t->sendreq("ReqQryDepthMarketData", Record{{"InstrumentID", "rb2705"}, {"no_back", true}});
  const std::string ahead_lost = ",请求编号:" + std::to_string(ahead->number()) + "\n";
  ASSERT_TRUE(fgtest::eventually([&] { return ahead->flag("on_road"); }));
  auto first = account_ctp();
  ASSERT_TRUE(in_time(first));
  const auto [got, asked] = first.get();
  EXPECT_TRUE(got.is_none());
  EXPECT_TRUE(timed_out(asked));
  // The caller did not wait out the query ahead of it.
  EXPECT_EQ(f.log_text().find(ahead_lost), std::string::npos);
  // Behind it, the caller's query itself never ends: the next caller has its None in time too.
  auto second = account_ctp();
  ASSERT_TRUE(in_time(second));
  const auto [got2, asked2] = second.get();
  EXPECT_TRUE(got2.is_none());
  EXPECT_TRUE(timed_out(asked2));
  // The road goes on: the query ahead was given up, and once the front ends its answers again a
  // depth snapshot and the account are answered.
  ASSERT_TRUE(fgtest::eventually([&] { return f.log_text().find(ahead_lost) != std::string::npos; }));
  f.front->script("ReqQryDepthMarketData", {fgsim::AnswerMode::Normal, 0, "", 0, -1});
  f.front->script("ReqQryTradingAccount", {fgsim::AnswerMode::Normal, 0, "", 0, -1});
  Record d{{"InstrumentID", "rb2705"}};
  const Value depth = f.t->accounting().get_market_data(d);
  ASSERT_TRUE(depth.is_map());
  EXPECT_EQ(depth.as_map().at(Value("InstrumentID")), Value("rb2705"));
  auto third = account_ctp();
  ASSERT_TRUE(in_time(third));
  const Value account = third.get().first;
  ASSERT_TRUE(account.is_map());
  EXPECT_TRUE(account.as_map().contains(Value("Balance")));
}
