// Losses, reconnection and every scripted fault of the simulated front, seen through the APIs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <thread>
#include <vector>

#include "platform/ctp/wire.hpp"
#include "platform/simfront/sim_front_impl.hpp"
#include "test_ctp_support.hpp"
#include "test_support.hpp"

namespace {

using namespace ctptest;

class CtpFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    fast_api_settings(2000);
    front = std::make_unique<fgsim::SimFront>(front_options());
    front->start();
  }
  void TearDown() override {
    trader.reset();
    front->stop();
  }
  Trader& logged_in(THOST_TE_RESUME_TYPE resume = THOST_TERT_QUICK) {
    trader = std::make_unique<Trader>(front->trade_address(), resume);
    trader->full_login();
    return *trader;
  }
  std::vector<Answer> query_orders(Trader& t) {
    return t.query([&](int id) {
      CThostFtdcQryOrderField q{};
      return t.api->ReqQryOrder(&q, id);
    });
  }
  std::unique_ptr<fgsim::SimFront> front;
  std::unique_ptr<Trader> trader;
};

TEST_F(CtpFaults, StoppedFrontIsReportedAndARestartReconnectsByItself) {
  Trader& t = logged_in();
  MdRecorder md_spi;
  CThostFtdcMdApi* md = CThostFtdcMdApi::CreateFtdcMdApi("", false, false);
  md->RegisterSpi(&md_spi);
  std::string addr = front->md_address();
  md->RegisterFront(addr.data());
  md->Init();
  ASSERT_TRUE(md_spi.log.wait([&] { return md_spi.connected == 1; }));

  const int port = front->trade_port();
  front->stop();
  ASSERT_TRUE(t.spi.log.wait([&] { return !t.spi.disconnects.empty(); }));
  ASSERT_TRUE(md_spi.log.wait([&] { return !md_spi.disconnects.empty(); }));
  {
    auto lk = t.spi.log.lock();
    EXPECT_EQ(t.spi.disconnects[0], 0x1001);
  }
  CThostFtdcQryOrderField q{};
  EXPECT_EQ(t.api->ReqQryOrder(&q, 999), -1);

  front->start();
  EXPECT_EQ(front->trade_port(), port);
  ASSERT_TRUE(t.wait_connected(2));
  ASSERT_TRUE(md_spi.log.wait([&] { return md_spi.connected == 2; }));
  // Every attempt against the stopped front was reported as a read failure.
  {
    auto lk = t.spi.log.lock();
    for (int r : t.spi.disconnects) EXPECT_EQ(r, 0x1001);
  }
  // The new connection serves a new login.
  auto a = t.authenticate();
  EXPECT_EQ(a.back().error_id, 0);
  auto l = t.login();
  EXPECT_EQ(l.back().error_id, 0);
  md->Release();
  md->Join();
}

TEST_F(CtpFaults, DroppedConnectionsReportTheGivenReason) {
  Trader& t = logged_in();
  for (int reason : {0x1001, 0x1002, 0x2001, 0x2002, 0x2003}) {
    SCOPED_TRACE(reason);
    const int connected = t.spi.connect_count();
    std::size_t before;
    {
      auto lk = t.spi.log.lock();
      before = t.spi.disconnects.size();
    }
    EXPECT_EQ(front->drop_connections(reason, fgsim::FrontKind::Trade), 1);
    ASSERT_TRUE(t.spi.log.wait([&] { return t.spi.disconnects.size() > before; }));
    {
      auto lk = t.spi.log.lock();
      EXPECT_EQ(t.spi.disconnects[before], reason);
      // A silent front is warned about before the link is given up.
      if (reason == 0x2001) {
        EXPECT_FALSE(t.spi.heartbeat_warnings.empty());
      }
    }
    ASSERT_TRUE(t.wait_connected(connected + 1));  // back without any action of the client
    // A round trip on the new link, then the front holds that link alone.
    EXPECT_EQ(t.authenticate().back().error_id, 0);
    EXPECT_TRUE(fgtest::eventually([&] { return front->connection_count(fgsim::FrontKind::Trade) == 1; },
                                   std::chrono::milliseconds(kWaitMs)))
        << front->connection_count(fgsim::FrontKind::Trade) << " links held";
  }
}

TEST_F(CtpFaults, MarketDataLinkDropsAndComesBackToo) {
  MdRecorder spi;
  CThostFtdcMdApi* md = CThostFtdcMdApi::CreateFtdcMdApi("", false, false, false);
  md->RegisterSpi(&spi);
  std::string addr = front->md_address();
  md->RegisterFront(addr.data());
  md->Init();
  ASSERT_TRUE(spi.log.wait([&] { return spi.connected == 1; }));
  ASSERT_TRUE(front->wait_connections(fgsim::FrontKind::Md, 1, kWaitMs));
  EXPECT_EQ(front->drop_connections(0x2002, fgsim::FrontKind::Md), 1);
  ASSERT_TRUE(spi.log.wait([&] { return spi.connected == 2 && !spi.disconnects.empty(); }));
  {
    auto lk = spi.log.lock();
    EXPECT_EQ(spi.disconnects[0], 0x2002);
  }
  md->Release();
  md->Join();
}

struct ScriptCase {
  const char* name;
  fgsim::Script script;
};

TEST_F(CtpFaults, ScriptedQueryAnswers) {
  Trader& t = logged_in();
  {
    SCOPED_TRACE("error");
    front->script("ReqQryOrder", {fgsim::AnswerMode::Error, 90, "CTP:查询未就绪", 0, 1});
    auto a = query_orders(t);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].error_id, 90);
    EXPECT_EQ(a[0].error_msg, "CTP:查询未就绪");
    EXPECT_FALSE(a[0].has_record);
    EXPECT_TRUE(a[0].last);
    EXPECT_EQ(query_orders(t).size(), 7u);  // count 1: only once
  }
  {
    SCOPED_TRACE("empty");
    front->script("ReqQryOrder", {fgsim::AnswerMode::Empty, 0, "", 0, 1});
    auto a = query_orders(t);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_FALSE(a[0].has_record);
    EXPECT_FALSE(a[0].has_info);
    EXPECT_TRUE(a[0].last);
  }
  {
    SCOPED_TRACE("late");
    front->script("ReqQryOrder", {fgsim::AnswerMode::Late, 0, "", 300, 1});
    const auto sent = std::chrono::steady_clock::now();
    auto a = query_orders(t);
    ASSERT_EQ(a.size(), 7u);
    EXPECT_GE(a[0].at - sent, std::chrono::milliseconds(250));
  }
  {
    SCOPED_TRACE("never");
    front->script("ReqQryOrder", {fgsim::AnswerMode::Never, 0, "", 0, 1});
    const int id = t.next_id++;
    CThostFtdcQryOrderField q{};
    ASSERT_EQ(t.api->ReqQryOrder(&q, id), 0);
    // The next query is answered; the dropped one never is.
    EXPECT_EQ(query_orders(t).size(), 7u);
    auto lk = t.spi.log.lock();
    EXPECT_TRUE(t.spi.answers[id].empty());
  }
  {
    SCOPED_TRACE("until cleared");
    front->script("ReqQryTrade", {fgsim::AnswerMode::Empty, 0, "", 0, -1});
    for (int k = 0; k < 2; ++k) {
      auto a = t.query([&](int id) {
        CThostFtdcQryTradeField q{};
        return t.api->ReqQryTrade(&q, id);
      });
      EXPECT_EQ(a.size(), 1u);
    }
    front->clear_scripts();
    auto a = t.query([&](int id) {
      CThostFtdcQryTradeField q{};
      return t.api->ReqQryTrade(&q, id);
    });
    EXPECT_EQ(a.size(), 5u);
  }
  EXPECT_THROW(front->script("ReqNothing", {}), std::invalid_argument);
}

TEST_F(CtpFaults, ScriptedErrorsOnAuthenticationAndOrders) {
  Trader t(front->trade_address());
  ASSERT_TRUE(t.wait_connected());
  front->script("ReqAuthenticate", {fgsim::AnswerMode::Error, 63, "CTP:客户端认证失败", 0, 1});
  auto a = t.authenticate();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].error_id, 63);
  t.full_login();

  front->script("ReqOrderInsert", {fgsim::AnswerMode::Error, 31, "CTP:资金不足", 0, 1});
  auto f = t.order("rb2705", "SHFE", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 3300, 1);
  const int id = t.insert(f);
  auto rsp = t.spi.wait_answer(id);
  ASSERT_EQ(rsp.size(), 1u);
  EXPECT_EQ(rsp[0].error_id, 31);
  ASSERT_TRUE(t.spi.log.wait([&] { return !t.spi.err_returns.empty(); }));
  auto lk = t.spi.log.lock();
  EXPECT_EQ(t.spi.err_returns[0].callback, "ErrRtnOrderInsert");
  EXPECT_TRUE(t.spi.orders.empty());
}

TEST_F(CtpFaults, HoldOrdersDelayTheNextSendsOfAKind) {
  Trader& t = logged_in();
  front->reset_counts();
  // A held send takes the whole hold; one not held takes a tiny part of it, on a busy machine too.
  // Two holds fit in the one send deadline (2 s here) that a hold order may spend in all.
  constexpr std::chrono::milliseconds kHold(900);
  EXPECT_EQ(front->hold_sends("ReqQryOrder", static_cast<int>(kHold.count()), 2), 1);
  CThostFtdcQryOrderField qo{};
  CThostFtdcQryInstrumentField qi{};
  auto timed = [](auto&& call) {
    const auto a = std::chrono::steady_clock::now();
    const int code = call();
    return std::make_pair(code, std::chrono::steady_clock::now() - a);
  };
  // Another kind goes out at once.
  auto [other, other_took] = timed([&] { return t.api->ReqQryInstrument(&qi, t.next_id++); });
  EXPECT_EQ(other, 0);
  EXPECT_LT(other_took, kHold);
  // The next two of the kind wait, then go out; the third does not wait.
  for (int k = 0; k < 2; ++k) {
    auto [code, took] = timed([&] { return t.api->ReqQryOrder(&qo, t.next_id++); });
    EXPECT_EQ(code, 0);
    EXPECT_GE(took, kHold);
  }
  const int last = t.next_id++;
  auto [code, took] = timed([&] { return t.api->ReqQryOrder(&qo, last); });
  EXPECT_EQ(code, 0);
  EXPECT_LT(took, kHold);
  t.spi.wait_answer(last);
  EXPECT_EQ(front->received("ReqQryOrder"), 3);
  // A refusal ordered meanwhile meets a held send when it is let go.
  EXPECT_EQ(front->hold_sends("ReqQryOrder", 200, 1), 1);
  EXPECT_EQ(front->refuse_sends("ReqQryOrder", -3, 1), 1);
  EXPECT_EQ(t.api->ReqQryOrder(&qo, t.next_id++), -3);
  EXPECT_THROW(front->hold_sends("ReqQryOrder", 0, 1), std::invalid_argument);
}

// One hold order delays its sends by one send deadline (2 s here) in all, however many sends it
// names and however long each is to wait: the first send waits 1.5 s, the second the 0.5 s left,
// and the order is cut then, said in the API's own log; the other sends go out unheld. Sends
// made side by side share the one allowance. (Each of up to 1,000 sends once waited the whole
// deadline.)
TEST_F(CtpFaults, AHoldOrderDelaysItsSendsByOneSendDeadlineInAll) {
  const struct {
    const char* name;
    const char* kind;  // "" for every kind
    int threads;       // sending side by side, 6 sends each
    const char* note;
  } cases[] = {
      {"one kind, one thread", "ReqQryOrder", 1,
       "flow-control hold cut: ReqQryOrder, 2 sends held 1500 ms each at most, 2000 ms in all; the 998 it "
       "still named go out unheld"},
      {"every kind, four threads", "", 4,
       "flow-control hold cut: every kind, 2 sends held 1500 ms each at most, 2000 ms in all; the 998 it "
       "still named go out unheld"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fgtest::TempDir flow;
    auto t = std::make_unique<Trader>(front->trade_address(), THOST_TERT_QUICK, flow.path().string() + "/");
    t->full_login();
    front->reset_counts();
    ASSERT_EQ(front->hold_sends(c.kind, 1500, 1000), 1);
    std::atomic<int> sent{0}, failed{0};
    std::atomic<int> next_id{t->next_id + 1000};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> senders;
    for (int k = 0; k < c.threads; ++k) {
      senders.emplace_back([&] {
        for (int i = 0; i < 6; ++i) {
          CThostFtdcQryOrderField q{};
          (t->api->ReqQryOrder(&q, next_id++) == 0 ? sent : failed)++;
        }
      });
    }
    for (auto& s : senders) s.join();
    // Unbounded, the senders would take 1.5 s a send: 9 s and more.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(6500));
    EXPECT_EQ(sent.load(), 6 * c.threads);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_TRUE(fgtest::eventually([&] { return front->received("ReqQryOrder") == 6 * c.threads; }));
    const std::string log = fgtest::slurp(flow.path() / "link.log");
    EXPECT_EQ(fgtest::count_of(log, "trader API: flow-control hold cut: "), 1u) << log;
    EXPECT_NE(log.find(std::string("trader API: ") + c.note + "\n"), std::string::npos) << log;
    t.reset();
  }
}

TEST_F(CtpFaults, FlowControlOrdersMakeRequestsReturnMinusTwoOrMinusThree) {
  Trader& t = logged_in();
  front->reset_counts();
  EXPECT_EQ(front->refuse_sends("ReqQryInstrument", -3, 2), 1);
  CThostFtdcQryInstrumentField qi{};
  CThostFtdcQryOrderField qo{};
  EXPECT_EQ(t.api->ReqQryInstrument(&qi, t.next_id++), -3);
  EXPECT_EQ(t.api->ReqQryOrder(&qo, t.next_id++), 0);  // other kinds go out
  EXPECT_EQ(t.api->ReqQryInstrument(&qi, t.next_id++), -3);
  const int sent = t.next_id++;
  EXPECT_EQ(t.api->ReqQryInstrument(&qi, sent), 0);
  t.spi.wait_answer(sent);

  EXPECT_EQ(front->refuse_sends("", -2, 1), 1);
  EXPECT_EQ(t.api->ReqQryOrder(&qo, t.next_id++), -2);
  const int last = t.next_id++;
  EXPECT_EQ(t.api->ReqQryOrder(&qo, last), 0);
  t.spi.wait_answer(last);
  // Refused requests never reached the front.
  EXPECT_EQ(front->received("ReqQryInstrument"), 1);
  EXPECT_EQ(front->received("ReqQryOrder"), 2);
  EXPECT_THROW(front->refuse_sends("ReqQryOrder", -4, 1), std::invalid_argument);

  // The market-data API obeys them as well.
  MdRecorder spi;
  CThostFtdcMdApi* md = CThostFtdcMdApi::CreateFtdcMdApi("", false, false);
  md->RegisterSpi(&spi);
  std::string addr = front->md_address();
  md->RegisterFront(addr.data());
  md->Init();
  ASSERT_TRUE(spi.log.wait([&] { return spi.connected == 1; }));
  ASSERT_TRUE(front->wait_connections(fgsim::FrontKind::Md, 1, kWaitMs));
  EXPECT_EQ(front->refuse_sends("SubscribeMarketData", -2, 1, fgsim::FrontKind::Md), 1);
  char id[] = "rb2705";
  char* ids[] = {id};
  EXPECT_EQ(md->SubscribeMarketData(ids, 1), -2);
  EXPECT_EQ(md->SubscribeMarketData(ids, 1), 0);
  md->Release();
  md->Join();
}

// A front with a key takes only the clients that present it (a test's own: own_clients.hpp). A
// client with another key or none, as one another process left reconnecting to a port a stopped
// front freed, connects and is ended at once, unanswered: its authentication gets no answer (no
// refusal that would make its owner give up), and it is never counted nor told a flow-control
// order. A front without a key takes every client, as a strategy's front does.
TEST(CtpFrontClients, AFrontWithAKeyTakesOnlyTheClientsThatPresentIt) {
  fast_api_settings();
  const std::string own = ctp_client_key();
  const struct {
    const char* what;
    std::string front_key, client_key;
    bool taken;
  } cases[] = {
      {"another key", "front-key", "another-process", false},
      {"no key", "front-key", "", false},
      {"the key", "front-key", "front-key", true},
      {"a front without a key, a client with one", "", "another-process", true},
      {"neither has a key", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = front_options();
    o.client_key = c.front_key;
    fgsim::SimFront front(o);
    front.start();
    ctp_set_client_key(c.client_key);
    TraderRecorder spi;
    CThostFtdcTraderApi* api = CThostFtdcTraderApi::CreateFtdcTraderApi("");
    std::atomic<int> next_id{1};
    spi.on_connected_hook = [&] {  // authenticates at every connect, as a trader does
      CThostFtdcReqAuthenticateField f{};
      CTP_SET(f.BrokerID, kBroker);
      CTP_SET(f.UserID, kUser);
      CTP_SET(f.AppID, kAppID);
      CTP_SET(f.AuthCode, kAuthCode);
      api->ReqAuthenticate(&f, next_id++);
    };
    api->RegisterSpi(&spi);
    std::string trade_address = front.trade_address();
    api->RegisterFront(trade_address.data());
    api->Init();
    MdRecorder md_spi;
    CThostFtdcMdApi* md = CThostFtdcMdApi::CreateFtdcMdApi("", false, false);
    md->RegisterSpi(&md_spi);
    std::string md_address = front.md_address();
    md->RegisterFront(md_address.data());
    md->Init();
    ctp_set_client_key(own);
    if (c.taken) {
      ASSERT_TRUE(spi.log.wait([&] { return !spi.answers.empty(); }));
      ASSERT_TRUE(front.wait_connections(fgsim::FrontKind::Md, 1, kWaitMs));
      EXPECT_EQ(front.connection_count(fgsim::FrontKind::Trade), 1);
      EXPECT_EQ(front.refuse_sends("", -2, 1, fgsim::FrontKind::Both), 2);
      auto lk = spi.log.lock();
      EXPECT_TRUE(spi.disconnects.empty());
    } else {
      // Each link ended a few times over, never answered.
      ASSERT_TRUE(spi.log.wait([&] { return spi.disconnects.size() >= 3; }));
      ASSERT_TRUE(md_spi.log.wait([&] { return md_spi.disconnects.size() >= 3; }));
      EXPECT_EQ(front.connection_count(fgsim::FrontKind::Both), 0);
      EXPECT_EQ(front.refuse_sends("", -2, 1, fgsim::FrontKind::Both, 200), 0);
      EXPECT_EQ(front.received("ReqAuthenticate"), 0);
      auto lk = spi.log.lock();
      EXPECT_TRUE(spi.answers.empty());
      EXPECT_EQ(std::count(spi.disconnects.begin(), spi.disconnects.end(), 0x1001),
                static_cast<long>(spi.disconnects.size()));
    }
    md->Release();
    md->Join();
    api->Release();
    api->Join();
  }
}

TEST_F(CtpFaults, PaddedIdsAndForcedTradeTypes) {
  Trader& t = logged_in();
  front->set_pad_ids(true);
  for (char type : {'\0', '0', '4', '#'}) {
    SCOPED_TRACE(static_cast<int>(type));
    front->set_trade_type(type);
    front->push_depth(depth(*front, "rb2705", 3301, 3302, 20, 20, 1.0));
    std::size_t before;
    {
      auto lk = t.spi.log.lock();
      before = t.spi.trades.size();
    }
    auto f = t.order("rb2705", "SHFE", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 3302, 1);
    t.insert(f);
    ASSERT_TRUE(t.spi.log.wait([&] { return t.spi.trades.size() == before + 1; }));
    auto lk = t.spi.log.lock();
    const auto& tr = t.spi.trades.back();
    EXPECT_EQ(tr.TradeType, type);
    const std::string sys = CTP_S(tr.OrderSysID);
    const std::string tid = CTP_S(tr.TradeID);
    EXPECT_EQ(sys.size(), 12u);
    EXPECT_EQ(sys[0], ' ');
    EXPECT_NE(sys.back(), ' ');
    EXPECT_EQ(tid.size(), 12u);
    EXPECT_EQ(tid[0], ' ');
  }
  front->clear_trade_type();
  front->set_pad_ids(false);
  // The detail written for the NUL trade keeps the NUL type.
  auto details = t.query([&](int id) {
    CThostFtdcQryInvestorPositionDetailField q{};
    ctp_set_text(q.InstrumentID, "rb2705");
    return t.api->ReqQryInvestorPositionDetail(&q, id);
  });
  ASSERT_EQ(details.size(), 6u);
  EXPECT_EQ(details[2].as<CThostFtdcInvestorPositionDetailField>().TradeType, '\0');
  EXPECT_EQ(details[5].as<CThostFtdcInvestorPositionDetailField>().TradeType, '#');
}

TEST_F(CtpFaults, TradeBeforeItsOrderReturn) {
  Trader& t = logged_in();
  front->set_trade_before_order(true);
  front->push_depth(depth(*front, "rb2705", 3301, 3302, 20, 20, 1.0));
  auto f = t.order("rb2705", "SHFE", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 3302, 1);
  t.insert(f);
  ASSERT_TRUE(t.spi.log.wait([&] { return t.spi.events.size() == 4; }));
  auto lk = t.spi.log.lock();
  EXPECT_EQ(t.spi.events, (std::vector<std::string>{"RtnTrade", "RtnOrder:a", "RtnOrder:3", "RtnOrder:0"}));
}

TEST_F(CtpFaults, ExternalOrdersReachTheSession) {
  Trader& t = logged_in();
  const std::string filled = front->inject_external_order({"m2709", THOST_FTDC_D_Sell, THOST_FTDC_OF_Open, 0, 2, true});
  ASSERT_FALSE(filled.empty());
  ASSERT_TRUE(t.spi.log.wait([&] { return !t.spi.trades.empty(); }));
  {
    auto lk = t.spi.log.lock();
    EXPECT_NE(t.spi.orders.back().SessionID, t.session_id);
    EXPECT_EQ(t.spi.orders.back().OrderStatus, THOST_FTDC_OST_AllTraded);
    EXPECT_EQ(CTP_S(t.spi.trades.back().OrderSysID), filled);
    EXPECT_EQ(t.spi.trades.back().Volume, 2);
  }
  const std::string resting = front->inject_external_order({"m2709", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 3000, 1, false});
  ASSERT_TRUE(t.spi.log.wait([&] {
    return !t.spi.orders.empty() && CTP_S(t.spi.orders.back().OrderSysID) == resting &&
           t.spi.orders.back().OrderStatus == THOST_FTDC_OST_NoTradeQueueing;
  }));
  EXPECT_EQ(front->inject_external_order({"xx0000", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 1, 1, true}), "");

  front->push_trading_notice("交易所系统将于15:00维护");
  ASSERT_TRUE(t.spi.log.wait([&] { return !t.spi.notices.empty(); }));
  auto lk = t.spi.log.lock();
  EXPECT_EQ(t.spi.notices[0], "交易所系统将于15:00维护");
}

TEST_F(CtpFaults, PrivateTopicReplayFollowsTheResumeMode) {
  {
    Trader& t = logged_in(THOST_TERT_RESTART);
    ASSERT_TRUE(t.spi.log.wait([&] { return t.spi.orders.size() == 7 && t.spi.trades.size() == 5; }));
  }
  trader.reset();
  {
    Trader& t = logged_in(THOST_TERT_QUICK);
    // Nothing is replayed: a query round trip later, still nothing.
    EXPECT_EQ(query_orders(t).size(), 7u);
    auto lk = t.spi.log.lock();
    EXPECT_TRUE(t.spi.orders.empty());
  }
  trader.reset();
  {
    // RESUME after a loss: only what this API has not seen.
    Trader& t = logged_in(THOST_TERT_RESUME);
    ASSERT_TRUE(t.spi.log.wait([&] { return t.spi.orders.size() == 7; }));  // first login: from the start
    front->drop_connections(0x1001, fgsim::FrontKind::Trade);
    ASSERT_TRUE(t.wait_connected(2));
    front->inject_external_order({"m2709", THOST_FTDC_D_Sell, THOST_FTDC_OF_Open, 0, 1, false});
    t.authenticate();
    t.login();
    ASSERT_TRUE(t.spi.log.wait([&] { return t.spi.orders.size() == 9; }));  // the new order's two returns
    EXPECT_EQ(query_orders(t).size(), 8u);
    auto lk = t.spi.log.lock();
    EXPECT_EQ(t.spi.orders.size(), 9u);
  }
}

TEST_F(CtpFaults, ReleaseInsideACallbackStopsFurtherCallbacks) {
  TraderRecorder spi;
  CThostFtdcTraderApi* api = CThostFtdcTraderApi::CreateFtdcTraderApi("");
  spi.on_connected_hook = [&] { api->Release(); };
  api->RegisterSpi(&spi);
  std::string addr = front->trade_address();
  api->RegisterFront(addr.data());
  api->Init();
  ASSERT_TRUE(spi.log.wait([&] { return spi.connected == 1; }));
  EXPECT_EQ(api->Join(), 0);
  front->drop_connections(0x1001);
  front->push_trading_notice("after release");
  // The API is gone: nothing more arrives, and calls stay harmless.
  CThostFtdcQryOrderField q{};
  EXPECT_EQ(api->ReqQryOrder(&q, 1), -1);
  api->Release();
  auto lk = spi.log.lock();
  EXPECT_TRUE(spi.disconnects.empty());
  EXPECT_TRUE(spi.notices.empty());
}

TEST_F(CtpFaults, IdleLinksStayUpOnHeartbeats) {
  Trader& t = logged_in();  // client time-out 2 s, heartbeats every 100 ms both ways
  std::this_thread::sleep_for(std::chrono::milliseconds(2600));
  {
    auto lk = t.spi.log.lock();
    EXPECT_TRUE(t.spi.disconnects.empty());
  }
  EXPECT_EQ(query_orders(t).size(), 7u);
}

TEST_F(CtpFaults, FrontDropsAClientThatStaysSilent) {
  auto o = front_options();
  o.heartbeat_timeout_ms = 300;
  fgsim::SimFront quick(o);
  quick.start();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(quick.trade_port()));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_TRUE(fgtest::present_client_key(fd));
  // Read (the hello and heartbeats) until the front closes the link.
  char buf[4096];
  bool closed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) {
      closed = true;
      break;
    }
  }
  ::close(fd);
  EXPECT_TRUE(closed);
}

// The market-data front lets in the broker's users whatever their password, and nobody else.
TEST_F(CtpFaults, MarketDataLoginChecksBrokerAndUser) {
  struct Case {
    const char* broker;
    const char* user;
    int error_id;  // 0: logged in
  };
  const Case cases[] = {{kBroker, kUser, 0}, {"8888", kUser, 3}, {kBroker, "nobody", 3}};
  MdRecorder spi;
  CThostFtdcMdApi* md = CThostFtdcMdApi::CreateFtdcMdApi("", false, false);
  md->RegisterSpi(&spi);
  std::string addr = front->md_address();
  md->RegisterFront(addr.data());
  md->Init();
  ASSERT_TRUE(spi.log.wait([&] { return spi.connected == 1; }));
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.broker) + " " + c.user);
    CThostFtdcReqUserLoginField l{};
    CTP_SET(l.BrokerID, c.broker);
    CTP_SET(l.UserID, c.user);
    CTP_SET(l.Password, "any password");
    ASSERT_EQ(md->ReqUserLogin(&l, ++id), 0);
    ASSERT_TRUE(spi.log.wait([&] { return !spi.logins[id].empty(); }));
    auto lk = spi.log.lock();
    EXPECT_EQ(spi.logins[id][0].error_id, c.error_id);
    EXPECT_EQ(spi.logins[id][0].has_record, c.error_id == 0);
  }
  EXPECT_EQ(front->logged_in_count(fgsim::FrontKind::Md), 1);
  md->Release();
  md->Join();
}

// A client that stops reading is dropped once its waiting output passes the bound; the front
// goes on serving the others.
TEST(CtpFrontOutput, AClientThatStopsReadingIsDropped) {
  fast_api_settings();
  auto o = front_options();
  o.max_output_bytes = 64 << 10;
  fgsim::SimFront front(o);
  front.start();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(front.md_port()));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_TRUE(fgtest::present_client_key(fd));
  std::string bytes;
  CThostFtdcReqUserLoginField l{};
  ctp_set_text(l.BrokerID, kBroker);
  ctp_set_text(l.UserID, kUser);
  fgwire::encode(bytes, fgwire::Msg::MdReqUserLogin, 1, true, nullptr, &l, sizeof l);
  std::vector<CThostFtdcSpecificInstrumentField> ids;
  for (const auto& i : front.world().instruments) {
    CThostFtdcSpecificInstrumentField r{};
    std::memcpy(r.InstrumentID, i.InstrumentID, sizeof r.InstrumentID);
    ids.push_back(r);
  }
  fgwire::encode(bytes, fgwire::Msg::SubscribeMarketData, 2, true, nullptr, ids.data(), ids.size() * sizeof ids[0]);
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ASSERT_TRUE(front.wait_logged_in(fgsim::FrontKind::Md, 1, kWaitMs));
  // Depth pushes pile up unread: far more than the kernel's buffers and the bound hold.
  for (int k = 0; k < 400 && front.connection_count(fgsim::FrontKind::Md) == 1; ++k) front.tick(10);
  EXPECT_TRUE(fgtest::eventually([&] { return front.connection_count(fgsim::FrontKind::Md) == 0; },
                                 std::chrono::milliseconds(kWaitMs)));
  ::close(fd);
  MdRecorder spi;
  CThostFtdcMdApi* md = CThostFtdcMdApi::CreateFtdcMdApi("", false, false);
  md->RegisterSpi(&spi);
  std::string addr = front.md_address();
  md->RegisterFront(addr.data());
  md->Init();
  EXPECT_TRUE(spi.log.wait([&] { return spi.connected == 1; }));
  md->Release();
  md->Join();
}

// Holds a connection's reader thread of the front right after it closed its socket, until
// released (at the latest when it goes out of scope).
class HeldReader {
 public:
  HeldReader() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      closed_fd_ = -1;
      released_ = false;
    }
    fgsim::reader_closed_hook.store(&HeldReader::hold);
  }
  ~HeldReader() {
    release();
    fgsim::reader_closed_hook.store(nullptr);
  }
  // The number the held reader's socket had, or -1 when none closed in time.
  int wait_closed() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::milliseconds(kWaitMs), [] { return closed_fd_ >= 0; });
    return closed_fd_;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  static void hold(int fd) {
    std::unique_lock<std::mutex> lk(mu_);
    if (closed_fd_ < 0) closed_fd_ = fd;
    cv_.notify_all();
    cv_.wait(lk, [] { return released_; });
  }
  static inline std::mutex mu_;
  static inline std::condition_variable cv_;
  static inline int closed_fd_ = -1;
  static inline bool released_ = false;
};

// A connection that ended gives its descriptor number back; the process may reuse it at once (a
// client's own socket, when client and front share the process). A drop that comes while the
// connection is being taken away leaves the socket that took the number alone.
TEST(CtpFrontConnections, ADropLeavesAloneTheSocketThatTookAnEndedConnectionsNumber) {
  fast_api_settings();
  for (const fgsim::FrontKind kind : {fgsim::FrontKind::Trade, fgsim::FrontKind::Md}) {
    SCOPED_TRACE(kind == fgsim::FrontKind::Trade ? "trade front" : "market-data front");
    fgsim::SimFront front(front_options());
    front.start();
    HeldReader held;
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(kind == fgsim::FrontKind::Trade ? front.trade_port() : front.md_port()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_TRUE(fgtest::present_client_key(client));
    ASSERT_TRUE(front.wait_connections(kind, 1, kWaitMs));
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ::close(client);  // the front's side ends and closes its socket
    const int number = held.wait_closed();
    ASSERT_GE(number, 0);

    // Another socket of the process takes the number.
    const int mine = ::fcntl(pair[0], F_DUPFD_CLOEXEC, number);
    ::close(pair[0]);
    ASSERT_EQ(mine, number) << "another thread took the number first";

    front.drop_connections(fgwire::kReadFailure, fgsim::FrontKind::Both);
    // Still open both ways.
    char ch = 0;
    pollfd p{pair[1], POLLIN, 0};
    EXPECT_EQ(::send(mine, "x", 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(::poll(&p, 1, kWaitMs), 1);
    EXPECT_EQ(::recv(pair[1], &ch, 1, MSG_DONTWAIT), 1);
    EXPECT_EQ(::send(pair[1], "y", 1, MSG_NOSIGNAL), 1);
    p = pollfd{mine, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, kWaitMs), 1);
    EXPECT_EQ(::recv(mine, &ch, 1, MSG_DONTWAIT), 1);
    EXPECT_EQ(ch, 'y');

    held.release();
    EXPECT_TRUE(fgtest::eventually([&] { return front.connection_count(fgsim::FrontKind::Both) == 0; },
                                   std::chrono::milliseconds(kWaitMs)));
    front.stop();
    ::close(mine);
    ::close(pair[1]);
  }
}

// ---------------------------------------------------------------- the program

std::string simfront_program() {
  char self[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
  dir = dir.substr(0, dir.rfind('/'));        // tests/cpp
  return dir + "/../../futgate-simfront";      // the build tree's top
}

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
};

Child spawn(const std::vector<std::string>& args) {
  int to[2], from[2];
  EXPECT_EQ(::pipe(to), 0);
  EXPECT_EQ(::pipe(from), 0);
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    ::dup2(to[0], 0);
    ::dup2(from[1], 1);
    ::close(to[1]);
    ::close(from[0]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(to[0]);
  ::close(from[1]);
  c.in = to[1];
  c.out = from[0];
  return c;
}

std::string read_line(int fd) {
  std::string line;
  char ch;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::read(fd, &ch, 1) != 1) break;
    if (ch == '\n') break;
    line += ch;
  }
  return line;
}

int wait_exit(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

TEST(CtpProgram, ServesOnLoopbackAndStopsOnEndOfInputOrSignal) {
  fast_api_settings();
  for (bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "end of input");
    std::vector<std::string> args{simfront_program(), "--data", world_path(), "--trade-port", "0", "--md-port", "0",
                                  "--seed", "3", "--tick-ms", "50"};
    if (!by_signal) args.push_back("--stop-on-eof");
    Child c = spawn(args);
    const std::string ready = read_line(c.out);
    int tp = 0, mp = 0;
    ASSERT_EQ(std::sscanf(ready.c_str(), "ready trade_port=%d md_port=%d", &tp, &mp), 2) << ready;
    {
      Trader t("tcp://127.0.0.1:" + std::to_string(tp));
      t.full_login();
      auto a = t.query([&](int id) {
        CThostFtdcQryInstrumentField q{};
        return t.api->ReqQryInstrument(&q, id);
      });
      EXPECT_EQ(a.size(), 24u);
    }
    if (by_signal)
      ::kill(c.pid, SIGTERM);
    else
      ::close(c.in);
    EXPECT_EQ(wait_exit(c.pid), 0);
    if (by_signal) ::close(c.in);
    ::close(c.out);
  }
  // A bad world file is refused with a message and a failure status.
  Child bad = spawn({simfront_program(), "--data", "/nonexistent/world.json"});
  EXPECT_EQ(wait_exit(bad.pid), 1);
  ::close(bad.in);
  ::close(bad.out);
}

// A front process killed and started again handed out the OrderSysIDs and TradeIDs it gave
// before, so a trader's books took a new fill for one it already held. On its numbering file
// the front goes on numbering where it stood; the file itself is replaced whole, never torn.
TEST(CtpProgram, KilledAndStartedAgainOnItsNumberingFileItNumbersOn) {
  fast_api_settings();
  fgtest::TempDir dir;
  const std::string numbering = (dir.path() / "numbering.json").string();
  struct Numbers {
    long sysid = 0, tradeid = 0;
    int sequence = 0;
  };
  std::vector<Numbers> rounds;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Child c = spawn({simfront_program(), "--data", world_path(), "--trade-port", "0", "--md-port", "0", "--tick-ms",
                     "0", "--numbering-file", numbering});
    int tp = 0, mp = 0;
    const std::string ready = read_line(c.out);
    ASSERT_EQ(std::sscanf(ready.c_str(), "ready trade_port=%d md_port=%d", &tp, &mp), 2) << ready;
    Numbers got;
    {
      Trader t("tcp://127.0.0.1:" + std::to_string(tp));
      t.full_login();
      const auto depth = t.query([&](int id) {
        CThostFtdcQryDepthMarketDataField q{};
        CTP_SET(q.InstrumentID, "rb2705");
        return t.api->ReqQryDepthMarketData(&q, id);
      });
      ASSERT_FALSE(depth.empty());
      ASSERT_TRUE(depth.back().has_record);
      // A buy at the upper limit takes the ask: an order and a trade, both newly numbered.
      auto f = t.order("rb2705", "SHFE", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open,
                       depth.back().as<CThostFtdcDepthMarketDataField>().UpperLimitPrice, 1);
      t.insert(f);
      ASSERT_TRUE(t.spi.log.wait([&] { return !t.spi.trades.empty(); }));
      auto lk = t.spi.log.lock();
      const CThostFtdcTradeField& trade = t.spi.trades.back();
      got.sysid = std::stol(CTP_S(trade.OrderSysID));
      got.tradeid = std::stol(CTP_S(trade.TradeID));
      for (const auto& o : t.spi.orders)
        if (CTP_S(o.OrderSysID) == CTP_S(trade.OrderSysID)) got.sequence = o.SequenceNo;
    }
    // Killed outright: nothing of the front's own shutdown runs.
    ::kill(c.pid, SIGKILL);
    EXPECT_EQ(wait_exit(c.pid), 128 + SIGKILL);
    ::close(c.in);
    ::close(c.out);
    const std::string kept = fgtest::slurp(numbering);
    EXPECT_NE(kept.find("\"OrderSysID\":" + std::to_string(got.sysid + 1)), std::string::npos) << kept;
    EXPECT_NE(kept.find("\"TradeID\":" + std::to_string(got.tradeid + 1)), std::string::npos) << kept;
    rounds.push_back(got);
  }
  for (std::size_t k = 1; k < rounds.size(); ++k) {
    EXPECT_EQ(rounds[k].sysid, rounds[k - 1].sysid + 1) << k;
    EXPECT_EQ(rounds[k].tradeid, rounds[k - 1].tradeid + 1) << k;
    EXPECT_GT(rounds[k].sequence, rounds[k - 1].sequence) << k;
  }
  // Nothing but the file and its lock (free again: each kill let it go) is left in its folder.
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.is_regular_file()) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"numbering.json", "numbering.json.lock"}));
  // A numbering file that is not the front's is refused at the start.
  { std::ofstream(numbering) << "not json"; }
  Child bad = spawn({simfront_program(), "--data", world_path(), "--numbering-file", numbering});
  EXPECT_EQ(wait_exit(bad.pid), 1);
  ::close(bad.in);
  ::close(bad.out);
}

}  // namespace
