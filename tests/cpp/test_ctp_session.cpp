// The trading and market-data APIs against the simulated front on loopback: sessions, queries,
// orders, cancels, the front's books and depth pushes.
#include <algorithm>
#include <cmath>
#include <thread>

#include "test_ctp_support.hpp"

namespace {

using namespace ctptest;

// Fixture for every test below: SetUp applies fast_api_settings() before anything is built, then
// starts a fresh simulated front from front_options(), so no test sees another test's orders,
// fills or pushed quotes. A test that needs a logged-in trader calls logged_in(). TearDown
// destroys that trader first and only then stops the front, so the trader's API is torn down while
// its front is still running.
class CtpSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before the front and any API object exist, so its settings already hold when they are
    // created.
    fast_api_settings();
    front = std::make_unique<fgsim::SimFront>(front_options());
    front->start();
  }
  void TearDown() override {
    trader.reset();
    front->stop();
  }
  // Builds a new Trader on the front's trade address and runs its full login, replacing any trader
  // an earlier call made. The returned reference is owned by the fixture and stays valid until
  // TearDown or the next call.
  Trader& logged_in() {
    trader = std::make_unique<Trader>(front->trade_address());
    trader->full_login();
    return *trader;
  }
  // Owned by the fixture; recreated in each SetUp and stopped in TearDown.
  std::unique_ptr<fgsim::SimFront> front;
  // Empty until logged_in() is called; tests that build their own Trader leave it empty.
  std::unique_ptr<Trader> trader;
};

// One connection, the trading day reported by the API, the front's query and package frequencies,
// exactly one trade session counted by the front, front id 1 and a positive session id: all of
// these must hold after a single full login.
TEST_F(CtpSession, ConnectAuthenticateLoginConfirm) {
  Trader& t = logged_in();
  EXPECT_EQ(t.spi.connect_count(), 1);
  EXPECT_STREQ(t.api->GetTradingDay(), "20261214");
  CThostFtdcFrontInfoField fi{};
  t.api->GetFrontInfo(&fi);
  EXPECT_EQ(fi.FTDPkgFreq, 50);
  EXPECT_EQ(fi.QryFreq, 50);
  EXPECT_EQ(front->logged_in_count(fgsim::FrontKind::Trade), 1);
  EXPECT_EQ(t.front_id, 1);
  EXPECT_GT(t.session_id, 0);

  // A second login gets a new session and a MaxOrderRef covering the day's orders.
  auto again = t.login();
  ASSERT_EQ(again.size(), 1u);
  const auto r = again[0].as<CThostFtdcRspUserLoginField>();
  EXPECT_NE(r.SessionID, 0);
  // The front's book already holds seven orders that day (BooksOfTheDayAndRates counts them), so
  // the reference a new session starts from must be at least 7.
  EXPECT_GE(std::stoi(CTP_S(r.MaxOrderRef)), 7);
  EXPECT_EQ(CTP_S(r.TradingDay), "20261214");
}

// One failed-login case. The trader authenticates with app and code, then logs in with user and
// password. auth_fails says whether the authentication answer itself carries an error; the login
// that follows must fail in every case.
struct BadLogin {
  const char* name;
  const char* app;
  const char* code;
  const char* user;
  const char* password;
  bool auth_fails;
};

TEST_F(CtpSession, WrongCredentialsGetAnErrorAnswerNotALogin) {
  const BadLogin cases[] = {
      {"wrong AuthCode", kAppID, "SF0000000000BAD1", kUser, kPassword, true},
      {"wrong AppID", "other_app", kAuthCode, kUser, kPassword, true},
      {"wrong password", kAppID, kAuthCode, kUser, "guess", false},
      {"unknown user", kAppID, kAuthCode, "999999", kPassword, false},
  };
  // Each case builds its own Trader, which is destroyed at the end of the iteration, so no session
  // or state carries over from one case to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trader t(front->trade_address());
    ASSERT_TRUE(t.wait_connected());
    auto a = t.authenticate(c.app, c.code);
    ASSERT_EQ(a.size(), 1u);
    // A failed authentication answers with an error and no record. The password and user cases
    // pass authentication and fail only at login.
    if (c.auth_fails) {
      EXPECT_NE(a[0].error_id, 0);
      EXPECT_FALSE(a[0].has_record);
    } else {
      EXPECT_EQ(a[0].error_id, 0);
    }
    auto l = t.login(c.user, c.password);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_NE(l[0].error_id, 0);
    EXPECT_FALSE(l[0].has_record);
    // After a refused login the API reports an empty trading day, and the front counts no
    // logged-in trade session.
    EXPECT_STREQ(t.api->GetTradingDay(), "");
    EXPECT_EQ(front->logged_in_count(fgsim::FrontKind::Trade), 0);
  }
}

// Uses the raw trader API without the Trader helper, to see the return code of a request in each
// phase: -1 before Init, 0 once connected, and -1 again after Release.
TEST_F(CtpSession, RequestsBeforeConnectAndAfterReleaseReturnMinusOne) {
  CThostFtdcTraderApi* api = CThostFtdcTraderApi::CreateFtdcTraderApi("");
  CThostFtdcQryInstrumentField q{};
  EXPECT_EQ(api->ReqQryInstrument(&q, 1), -1);  // not even started
  TraderRecorder spi;
  api->RegisterSpi(&spi);
  // RegisterFront takes a non-const char*, so the address is first copied into a local string
  // whose data() can be passed.
  std::string addr = front->trade_address();
  api->RegisterFront(addr.data());
  api->Init();
  // The request must wait for the connection callback; a request sent between Init and the connect
  // is not what this test checks.
  ASSERT_TRUE(spi.log.wait([&] { return spi.connected == 1; }));
  EXPECT_EQ(api->ReqQryInstrument(&q, 2), 0);
  api->Release();
  EXPECT_EQ(api->ReqQryInstrument(&q, 3), -1);
  // Join called after Release must still return 0.
  EXPECT_EQ(api->Join(), 0);  // safe after Release
}

// A query's answers arrive one record per callback. Only the final callback carries the last flag,
// and every callback must hold a record and no error.
TEST_F(CtpSession, QueryAnswersArriveInPacketsWithTheLastFlagOnlyOnTheLast) {
  Trader& t = logged_in();
  // check_packets asserts the answer count and, for each answer k, that last is set exactly when k
  // is the final index.
  auto check_packets = [](const std::vector<Answer>& a, std::size_t n) {
    ASSERT_EQ(a.size(), n);
    for (std::size_t k = 0; k < a.size(); ++k) {
      EXPECT_EQ(a[k].last, k + 1 == a.size());
      EXPECT_TRUE(a[k].has_record);
      EXPECT_EQ(a[k].error_id, 0);
    }
  };
  // All instruments: six exchanges, options on two expiries, two spreads.
  auto all = t.query([&](int id) {
    CThostFtdcQryInstrumentField q{};
    return t.api->ReqQryInstrument(&q, id);
  });
  // An unfiltered query returns the world's 24 instruments, one per callback.
  check_packets(all, 24);
  std::set<std::string> exchanges;
  int options = 0;
  std::set<std::string> spreads;
  // A set of doubles, so the count() check below needs each listed tick to be stored exactly as
  // written; it only proves those ticks occur, not that no others do.
  std::set<double> ticks;
  for (const auto& a : all) {
    const auto i = a.as<CThostFtdcInstrumentField>();
    exchanges.insert(CTP_S(i.ExchangeID));
    ticks.insert(i.PriceTick);
    if (i.OptionsType == THOST_FTDC_CP_CallOptions || i.OptionsType == THOST_FTDC_CP_PutOptions) {
      ++options;
      EXPECT_FALSE(CTP_S(i.UnderlyingInstrID).empty());
      EXPECT_GT(i.StrikePrice, 0);
    }
    if (i.ProductClass == THOST_FTDC_PC_Combination) {
      spreads.insert(CTP_S(i.InstrumentID));
    }
    // ExpireDate is a fixed-width digit string, so string comparison orders it the same way as
    // time: every instrument must expire after the trading day.
    EXPECT_GT(CTP_S(i.ExpireDate), "20261214");
  }
  EXPECT_EQ(exchanges, (std::set<std::string>{"SHFE", "INE", "DCE", "CZCE", "CFFEX", "GFEX"}));
  EXPECT_EQ(options, 8);
  EXPECT_EQ(spreads, (std::set<std::string>{"SP m2705&m2709", "SPD TA705&TA709"}));
  for (double tick : {0.2, 0.05, 0.002, 5.0, 1.0}) EXPECT_TRUE(ticks.count(tick)) << tick;

  // Filtered, and a query that finds nothing: one packet without record, last.
  auto cffex = t.query([&](int id) {
    CThostFtdcQryInstrumentField q{};
    ctp_set_text(q.ExchangeID, "CFFEX");
    return t.api->ReqQryInstrument(&q, id);
  });
  // Filtering by exchange leaves CFFEX's two instruments.
  check_packets(cffex, 2);
  auto none = t.query([&](int id) {
    CThostFtdcQryInstrumentField q{};
    ctp_set_text(q.InstrumentID, "xx9999");
    return t.api->ReqQryInstrument(&q, id);
  });
  // A query that matches nothing still answers once: no record, last set, no error. Without that
  // single answer the caller would never see the query end.
  ASSERT_EQ(none.size(), 1u);
  EXPECT_FALSE(none[0].has_record);
  EXPECT_TRUE(none[0].last);
  EXPECT_EQ(none[0].error_id, 0);
}

// Reads the day's standing books and rates. Lot details, combination legs, position summaries, the
// account, orders and trades, margin and fee rates, option costs, broker parameters, a depth
// snapshot and the settlement text all come from the world the front starts with.
TEST_F(CtpSession, BooksOfTheDayAndRates) {
  Trader& t = logged_in();
  auto details = t.query([&](int id) {
    CThostFtdcQryInvestorPositionDetailField q{};
    return t.api->ReqQryInvestorPositionDetail(&q, id);
  });
  // The world holds 14 lot records, including the zero-volume one the closed_lot flag looks for.
  ASSERT_EQ(details.size(), 14u);
  bool today_short = false, history_long = false, closed_lot = false, derived = false;
  for (const auto& a : details) {
    const auto d = a.as<CThostFtdcInvestorPositionDetailField>();
    // DCE and GFEX lots count by TimeFirstVolume, which every lot of the world holds equal to
    // its Volume (the file's value for the i2705 lot, else its Volume).
    const std::string ex = CTP_S(d.ExchangeID);
    if (ex == "DCE" || ex == "GFEX") EXPECT_EQ(d.TimeFirstVolume, d.Volume) << CTP_S(d.InstrumentID);
    if (CTP_S(d.OpenDate) == "20261214" && d.Direction == THOST_FTDC_D_Sell) today_short = true;
    if (CTP_S(d.OpenDate) < "20261214" && d.Direction == THOST_FTDC_D_Buy) history_long = true;
    if (d.Volume == 0) closed_lot = true;
    if (d.TradeType == THOST_FTDC_TRDT_CombinationDerived) {
      derived = true;
      EXPECT_EQ(CTP_S(d.CombInstrumentID), "SP m2705&m2709");
    }
    if (CTP_S(d.InstrumentID) == "rb2705" && d.Direction == THOST_FTDC_D_Buy) {
      // 3 lots * 3300 (pre-settlement of a history lot) * 10 * 0.09
      EXPECT_DOUBLE_EQ(d.Margin, 3 * 3300.0 * 10 * 0.09);
      EXPECT_DOUBLE_EQ(d.LastSettlementPrice, 3300.0);
    }
  }
  EXPECT_TRUE(today_short && history_long && closed_lot && derived);

  auto combine = t.query([&](int id) {
    CThostFtdcQryInvestorPositionCombineDetailField q{};
    return t.api->ReqQryInvestorPositionCombineDetail(&q, id);
  });
  // The world's one combination is split into two leg records, and the second of them has LegID 1.
  ASSERT_EQ(combine.size(), 2u);
  EXPECT_EQ(combine[1].as<CThostFtdcInvestorPositionCombineDetailField>().LegID, 1);

  auto positions = t.query([&](int id) {
    CThostFtdcQryInvestorPositionField q{};
    ctp_set_text(q.InstrumentID, "rb2705");
    return t.api->ReqQryInvestorPosition(&q, id);
  });
  // SHFE keeps today's and earlier lots apart: long history 3, short today 2.
  ASSERT_EQ(positions.size(), 2u);
  for (const auto& a : positions) {
    const auto p = a.as<CThostFtdcInvestorPositionField>();
    // The long row is the history lot, so Position and YdPosition are both 3; the short row is
    // today's, so Position and TodayPosition are both 2.
    if (p.PosiDirection == THOST_FTDC_PD_Long) {
      EXPECT_EQ(p.PositionDate, THOST_FTDC_PSD_History);
      EXPECT_EQ(p.Position, 3);
      EXPECT_EQ(p.YdPosition, 3);
    } else {
      EXPECT_EQ(p.PositionDate, THOST_FTDC_PSD_Today);
      EXPECT_EQ(p.Position, 2);
      EXPECT_EQ(p.TodayPosition, 2);
    }
  }

  auto account = t.query([&](int id) {
    CThostFtdcQryTradingAccountField q{};
    return t.api->ReqQryTradingAccount(&q, id);
  });
  ASSERT_EQ(account.size(), 1u);
  const auto acc = account[0].as<CThostFtdcTradingAccountField>();
  // The account starts the day from a pre-balance of 2,000,000.
  EXPECT_DOUBLE_EQ(acc.PreBalance, 2000000.0);
  EXPECT_GT(acc.CurrMargin, 0);
  // A floating gain is not available until it is realised (a loss lowers Available through the
  // Balance): the world's lots float 1,640 up at the still front's prices.
  EXPECT_NEAR(acc.PositionProfit, 1640.0, 1e-6);
  EXPECT_NEAR(acc.Available, acc.Balance - 1640.0 - acc.CurrMargin - acc.FrozenMargin - acc.FrozenCommission, 1e-6);

  auto orders = t.query([&](int id) {
    CThostFtdcQryOrderField q{};
    return t.api->ReqQryOrder(&q, id);
  });
  // The world's seven orders and five trades; GrownWorldServesItsGeneratedInstrumentsAndOrders
  // adds its generated ones on top of these counts.
  EXPECT_EQ(orders.size(), 7u);
  auto trades = t.query([&](int id) {
    CThostFtdcQryTradeField q{};
    return t.api->ReqQryTrade(&q, id);
  });
  EXPECT_EQ(trades.size(), 5u);

  // Rates: per instrument, or per product (the answer then names the product).
  struct RateCase {
    const char* instrument;
    const char* answered_as;
  };
  // Each case asks for both the margin rate and the commission rate, and both answers must name
  // the same thing.
  for (const RateCase& c : {RateCase{"rb2705", "rb2705"}, RateCase{"m2709", "m"}, RateCase{"SR705", "SR"}}) {
    auto mr = t.query([&](int id) {
      CThostFtdcQryInstrumentMarginRateField q{};
      ctp_set_text(q.InstrumentID, c.instrument);
      q.HedgeFlag = THOST_FTDC_HF_Speculation;
      return t.api->ReqQryInstrumentMarginRate(&q, id);
    });
    ASSERT_EQ(mr.size(), 1u) << c.instrument;
    EXPECT_EQ(CTP_S(mr[0].as<CThostFtdcInstrumentMarginRateField>().InstrumentID), c.answered_as);
    auto cr = t.query([&](int id) {
      CThostFtdcQryInstrumentCommissionRateField q{};
      ctp_set_text(q.InstrumentID, c.instrument);
      return t.api->ReqQryInstrumentCommissionRate(&q, id);
    });
    ASSERT_EQ(cr.size(), 1u) << c.instrument;
    EXPECT_EQ(CTP_S(cr[0].as<CThostFtdcInstrumentCommissionRateField>().InstrumentID), c.answered_as);
  }
  auto all_margins = t.query([&](int id) {
    CThostFtdcQryInstrumentMarginRateField q{};
    q.HedgeFlag = THOST_FTDC_HF_Speculation;
    return t.api->ReqQryInstrumentMarginRate(&q, id);
  });
  // With no instrument given, the margin query lists all 12 records the world holds.
  EXPECT_EQ(all_margins.size(), 12u);

  auto cost = t.query([&](int id) {
    CThostFtdcQryOptionInstrTradeCostField q{};
    ctp_set_text(q.InstrumentID, "m2705-C-3000");
    q.HedgeFlag = THOST_FTDC_HF_Speculation;
    q.InputPrice = 3000;  // the strike, as the trader sends it
    q.UnderlyingPrice = 0;
    return t.api->ReqQryOptionInstrTradeCost(&q, id);
  });
  ASSERT_EQ(cost.size(), 1u);
  const auto c = cost[0].as<CThostFtdcOptionInstrTradeCostField>();
  // InputPrice 3000 times the multiplier 10 gives 30000 of premium.
  EXPECT_DOUBLE_EQ(c.Royalty, 3000.0 * 10);
  // The margins leave the premium out: 2950 (m2705) * 10 * 0.09 = 2655, less half of the 50
  // out of the money * 10 = 2405, above the minimum 2655 * 0.5 = 1327.5.
  EXPECT_DOUBLE_EQ(c.FixedMargin, 2405.0);
  EXPECT_DOUBLE_EQ(c.MiniMargin, 1327.5);

  auto comm = t.query([&](int id) {
    CThostFtdcQryOptionInstrCommRateField q{};
    ctp_set_text(q.InstrumentID, "m2709-P-3100");
    return t.api->ReqQryOptionInstrCommRate(&q, id);
  });
  ASSERT_EQ(comm.size(), 1u);
  // The option's fee rate is answered under the name "m_o", not under the option's own id.
  EXPECT_EQ(CTP_S(comm[0].as<CThostFtdcOptionInstrCommRateField>().InstrumentID), "m_o");

  auto params = t.query([&](int id) {
    CThostFtdcQryBrokerTradingParamsField q{};
    return t.api->ReqQryBrokerTradingParams(&q, id);
  });
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(CTP_S(params[0].as<CThostFtdcBrokerTradingParamsField>().CurrencyID), "CNY");

  // IF2701's pre-settlement price of 3980 is the price the "funds" rejection case below uses for
  // its order.
  auto depth_answer = t.query([&](int id) {
    CThostFtdcQryDepthMarketDataField q{};
    ctp_set_text(q.InstrumentID, "IF2701");
    q.ProductClass = THOST_FTDC_PC_Futures;
    return t.api->ReqQryDepthMarketData(&q, id);
  });
  ASSERT_EQ(depth_answer.size(), 1u);
  const auto d = depth_answer[0].as<CThostFtdcDepthMarketDataField>();
  EXPECT_DOUBLE_EQ(d.PreSettlementPrice, 3980.0);
  EXPECT_GT(d.UpperLimitPrice, d.LowerLimitPrice);
  EXPECT_GT(d.Volume, 0);

  auto settlement = t.query([&](int id) {
    CThostFtdcQrySettlementInfoField q{};
    return t.api->ReqQrySettlementInfo(&q, id);
  });
  // Settlement information may come in several answers; only the first is checked, for the text it
  // must contain.
  ASSERT_GE(settlement.size(), 1u);
  EXPECT_NE(CTP_S(settlement[0].as<CThostFtdcSettlementInfoField>().Content).find("100001"), std::string::npos);
}

// A buy of 2 at 3303 against an ask of 3302 with 20 lots crosses at once. The trader must see
// three order returns, in the status order the events list, and only then the trade. Afterwards
// the lot, the order and the fee must all show in later queries.
TEST_F(CtpSession, MarketableOrderGetsOrderReturnsThenTradeAndShowsInTheBooks) {
  Trader& t = logged_in();
  front->push_depth(depth(*front, "rb2705", 3301, 3302, 20, 20, 1.0));
  auto f = t.order("rb2705", "SHFE", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 3303, 2);
  const std::string ref = CTP_S(f.OrderRef);
  t.insert(f);
  // The trade can arrive after the order returns, so the wait needs both the trade and at least
  // four events before anything is read.
  ASSERT_TRUE(t.spi.log.wait([&] { return !t.spi.trades.empty() && t.spi.events.size() >= 4; }));
  {
    // The recorder's vectors are filled from the API's callbacks, so they are read while holding
    // its log lock.
    auto lk = t.spi.log.lock();
    EXPECT_EQ(t.spi.events, (std::vector<std::string>{"RtnOrder:a", "RtnOrder:3", "RtnOrder:0", "RtnTrade"}));
    const auto& tr = t.spi.trades[0];
    EXPECT_DOUBLE_EQ(tr.Price, 3302.0);  // the ask, better than the limit
    EXPECT_EQ(tr.Volume, 2);
    EXPECT_EQ(tr.TradeType, THOST_FTDC_TRDT_Common);
    EXPECT_EQ(CTP_S(tr.OrderSysID), CTP_S(t.spi.orders[1].OrderSysID));
    EXPECT_TRUE(CTP_S(t.spi.orders[0].OrderSysID).empty());
    EXPECT_EQ(t.spi.orders.back().VolumeTraded, 2);
    EXPECT_EQ(t.spi.orders.back().FrontID, t.front_id);
    EXPECT_EQ(t.spi.orders.back().SessionID, t.session_id);
    EXPECT_EQ(CTP_S(t.spi.orders.back().OrderMemo), "roruz");
  }
  // A later query shows the fill.
  auto details = t.query([&](int id) {
    CThostFtdcQryInvestorPositionDetailField q{};
    ctp_set_text(q.InstrumentID, "rb2705");
    return t.api->ReqQryInvestorPositionDetail(&q, id);
  });
  // rb2705 already has two lots, the long history lot and the short today lot, so the fill adds a
  // third record, listed last.
  ASSERT_EQ(details.size(), 3u);
  const auto lot = details.back().as<CThostFtdcInvestorPositionDetailField>();
  EXPECT_EQ(lot.Volume, 2);
  EXPECT_DOUBLE_EQ(lot.OpenPrice, 3302.0);
  EXPECT_EQ(CTP_S(lot.OpenDate), "20261214");
  auto orders = t.query([&](int id) {
    CThostFtdcQryOrderField q{};
    return t.api->ReqQryOrder(&q, id);
  });
  // Seven world orders plus this one; the new order is listed last and is fully traded.
  EXPECT_EQ(orders.size(), 8u);
  EXPECT_EQ(orders.back().as<CThostFtdcOrderField>().OrderStatus, THOST_FTDC_OST_AllTraded);
  auto account = t.query([&](int id) {
    CThostFtdcQryTradingAccountField q{};
    return t.api->ReqQryTradingAccount(&q, id);
  });
  // Fee 2 * 3302 * 10 * 0.0001 = 6.604, booked to the cent (6.60), added to the day's 49.05.
  EXPECT_NEAR(account[0].as<CThostFtdcTradingAccountField>().Commission, 49.05 + 6.60, 1e-9);
}

// One time/volume condition case: a buy of volume at 3303 against 5 lots within the limit. traded
// and final_status are what the order must end with.
struct TimeCase {
  const char* name;
  char time_condition;
  char volume_condition;
  int volume;
  int traded;      // expected fill volume
  char final_status;
};

// FAK of 10 takes the 5 available lots and cancels the rest. FOK of 10 finds only 5 and trades
// nothing. FOK of 4 fills completely. GFD of 7 fills 5 and leaves 2 queueing.
TEST_F(CtpSession, ImmediateOrCancelAndFillOrKill) {
  Trader& t = logged_in();
  const TimeCase cases[] = {
      {"FAK takes what is there", THOST_FTDC_TC_IOC, THOST_FTDC_VC_AV, 10, 5, THOST_FTDC_OST_Canceled},
      {"FOK without enough volume trades nothing", THOST_FTDC_TC_IOC, THOST_FTDC_VC_CV, 10, 0, THOST_FTDC_OST_Canceled},
      {"FOK with enough volume", THOST_FTDC_TC_IOC, THOST_FTDC_VC_CV, 4, 4, THOST_FTDC_OST_AllTraded},
      {"GFD rests the rest", THOST_FTDC_TC_GFD, THOST_FTDC_VC_AV, 7, 5, THOST_FTDC_OST_PartTradedQueueing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 2 lots at 3302 and 3 at 3303 within the limit.
    front->push_depth(depth(*front, "rb2705", 3301, 3302, 2, 2, 1.0));
    auto d = depth(*front, "rb2705", 3301, 3302, 2, 2, 1.0);
    d.AskVolume2 = 3;
    front->push_depth(d);
    // Counting trades only from this index on keeps earlier cases' fills out of this case's sum.
    std::size_t trades_before;
    {
      auto lk = t.spi.log.lock();
      trades_before = t.spi.trades.size();
    }
    auto f = t.order("rb2705", "SHFE", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 3303, c.volume);
    f.TimeCondition = c.time_condition;
    f.VolumeCondition = c.volume_condition;
    const std::string ref = CTP_S(f.OrderRef);
    t.insert(f);
    // Each level filled gives an order return and then its trade; wait for the last of them.
    auto traded = [&] {
      int n = 0;
      for (std::size_t k = trades_before; k < t.spi.trades.size(); ++k) n += t.spi.trades[k].Volume;
      return n;
    };
    ASSERT_TRUE(t.spi.log.wait([&] {
      for (const auto& o : t.spi.orders)
        if (CTP_S(o.OrderRef) == ref && o.OrderStatus == c.final_status && o.VolumeTraded == c.traded)
          return traded() >= c.traded;
      return false;
    }));
    auto lk = t.spi.log.lock();
    EXPECT_EQ(traded(), c.traded);
  }
}

// One rejection: mutate turns the base order into a bad one, and error_id is the error that both
// the insert answer and the error return must carry.
struct RejectCase {
  const char* name;
  std::function<void(CThostFtdcInputOrderField&)> mutate;
  int error_id;
};

TEST_F(CtpSession, RejectedOrdersGetBothErrorCallbacksAndNoReturn) {
  Trader& t = logged_in();
  const RejectCase cases[] = {
      {"price off the tick", [](auto& f) { f.LimitPrice = 3300.5; }, 15},
      {"price above the limit", [](auto& f) { f.LimitPrice = 9000; }, 15},
      {"unknown instrument", [](auto& f) { ctp_set_text(f.InstrumentID, "rb9999"); }, 16},
      {"closing more than held", [](auto& f) { f.CombOffsetFlag[0] = THOST_FTDC_OF_CloseToday; f.VolumeTotalOriginal = 50; }, 30},
      {"funds", [](auto& f) {
         ctp_set_text(f.InstrumentID, "IF2701");
         ctp_set_text(f.ExchangeID, "CFFEX");
         f.LimitPrice = 3980.0;
         f.VolumeTotalOriginal = 20;
       }, 31},
      {"no price type (builder defaults)", [](auto& f) { f.OrderPriceType = 0; f.TimeCondition = 0; f.VolumeCondition = 0; }, 15},
      {"zero volume", [](auto& f) { f.VolumeTotalOriginal = 0; }, 15},
  };
  // For each case the error-return and order-return counts are taken first. A rejection must add
  // one OnRspOrderInsert with the error and an echo of the OrderRef, plus exactly one error
  // return, and no order return.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t errs_before, orders_before;
    {
      auto lk = t.spi.log.lock();
      errs_before = t.spi.err_returns.size();
      orders_before = t.spi.orders.size();
    }
    // The base order: buy 1 rb2705 at 3300 to open, which each case then spoils in one way.
    auto f = t.order("rb2705", "SHFE", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 3300, 1);
    c.mutate(f);
    // insert returns the request id, which wait_answer uses to collect that request's answer.
    const int id = t.insert(f);
    auto a = t.spi.wait_answer(id);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].callback, "OnRspOrderInsert");
    EXPECT_EQ(a[0].error_id, c.error_id) << a[0].error_msg;
    EXPECT_EQ(CTP_S(a[0].as<CThostFtdcInputOrderField>().OrderRef), CTP_S(f.OrderRef));
    ASSERT_TRUE(t.spi.log.wait([&] { return t.spi.err_returns.size() == errs_before + 1; }));
    auto lk = t.spi.log.lock();
    EXPECT_EQ(t.spi.err_returns.back().error_id, c.error_id);
    // A rejected order never reaches the book, so no order return may have been added.
    EXPECT_EQ(t.spi.orders.size(), orders_before);
  }
  // The same reference twice in one session.
  auto f = t.order("rb2705", "SHFE", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 3200, 1);
  t.insert(f);
  ASSERT_TRUE(t.wait_order_status(CTP_S(f.OrderRef), THOST_FTDC_OST_NoTradeQueueing));
  const int id = t.insert(f);
  auto dup = t.spi.wait_answer(id);
  ASSERT_EQ(dup.size(), 1u);
  EXPECT_EQ(dup[0].error_id, 22);
}

// Cancels a resting order, then tries to cancel it again and to cancel an id the front does not
// know. Each failed cancel must answer with both OnRspOrderAction and ErrRtnOrderAction, carrying
// the case's error.
TEST_F(CtpSession, CancelRestingOrderThenCancelAgainAndUnknown) {
  Trader& t = logged_in();
  front->push_depth(depth(*front, "rb2705", 3301, 3302, 20, 20, 1.0));
  auto f = t.order("rb2705", "SHFE", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 3290, 1);
  const std::string ref = CTP_S(f.OrderRef);
  t.insert(f);
  ASSERT_TRUE(t.wait_order_status(ref, THOST_FTDC_OST_NoTradeQueueing));
  // The last return of the queued order is the one that carries its exchange OrderSysID.
  const auto queued = t.returns_of(ref).back();

  // by_ref names the order by OrderRef, FrontID and SessionID; otherwise only the OrderSysID
  // identifies it. next_id is bumped so every action gets its own request id, which the lambda
  // returns for wait_answer.
  auto action = [&](bool by_ref, const std::string& sysid) {
    CThostFtdcInputOrderActionField a{};
    ctp_set_text(a.BrokerID, kBroker);
    ctp_set_text(a.InvestorID, kUser);
    ctp_set_text(a.UserID, kUser);
    ctp_set_text(a.InstrumentID, "rb2705");
    ctp_set_text(a.ExchangeID, "SHFE");
    if (by_ref) {
      ctp_set_text(a.OrderRef, ref);
      a.FrontID = t.front_id;
      a.SessionID = t.session_id;
    }
    ctp_set_text(a.OrderSysID, sysid);
    a.ActionFlag = THOST_FTDC_AF_Delete;
    a.OrderActionRef = 1;
    const int id = t.next_id++;
    EXPECT_EQ(t.api->ReqOrderAction(&a, id), 0);
    return id;
  };
  action(true, CTP_S(queued.OrderSysID));
  ASSERT_TRUE(t.wait_order_status(ref, THOST_FTDC_OST_Canceled));
  // A cancelled order's return must have its CancelTime filled in.
  EXPECT_FALSE(t.returns_of(ref).back().CancelTime[0] == '\0');

  struct Bad {
    const char* name;
    bool by_ref;
    std::string sysid;
    int error_id;
  };
  // The finished order is named both by reference and by sysid and must fail with 26; the unknown
  // sysid is sent without a reference and must fail with 25.
  for (const Bad& b : {Bad{"finished order", true, CTP_S(queued.OrderSysID), 26},
                       Bad{"unknown order", false, "99999999", 25}}) {
    SCOPED_TRACE(b.name);
    std::size_t errs_before;
    {
      auto lk = t.spi.log.lock();
      errs_before = t.spi.err_returns.size();
    }
    const int id = action(b.by_ref, b.sysid);
    auto a = t.spi.wait_answer(id);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].callback, "OnRspOrderAction");
    EXPECT_EQ(a[0].error_id, b.error_id);
    // The error return can come after the answer, so the test waits for the count to grow before
    // reading the last one.
    ASSERT_TRUE(t.spi.log.wait([&] { return t.spi.err_returns.size() == errs_before + 1; }));
    auto lk = t.spi.log.lock();
    EXPECT_EQ(t.spi.err_returns.back().callback, "ErrRtnOrderAction");
    EXPECT_EQ(t.spi.err_returns.back().error_id, b.error_id);
  }
}

TEST_F(CtpSession, ACloseYesterdayCountsOnlyTheCloseOrdersOfTheOlderLots) {
  Trader& t = logged_in();
  // rb2705 long: 3 lots of 20261210 in the world; 2 bought today, 1 of them held by a resting
  // CloseToday. A CloseYesterday ('4', which the trader never sends itself) may take all 3
  // older lots; they are then all held, while 1 of today's stays free.
  front->push_depth(depth(*front, "rb2705", 3310, 3311, 50, 50, 1.0));
  auto buy = t.order("rb2705", "SHFE", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 3311, 2);
  t.insert(buy);
  // The buy of 2 at the 3311 ask with 50 lots fills as a single trade, which adds the two today
  // lots the cases below rely on.
  ASSERT_TRUE(t.spi.log.wait([&] { return t.spi.trades.size() == 1; }));
  const struct {
    char offset;
    int volume;
    int error_id;  // 0: accepted, it rests above the market
  } cases[] = {
      {THOST_FTDC_OF_CloseToday, 1, 0},
      {THOST_FTDC_OF_CloseYesterday, 3, 0},
      {THOST_FTDC_OF_CloseYesterday, 1, 30},
      {THOST_FTDC_OF_Close, 1, 30},
      {THOST_FTDC_OF_CloseToday, 1, 0},
      {THOST_FTDC_OF_CloseToday, 1, 30},
  };
  // The cases run in order against the holdings the earlier ones froze. CloseToday 1 takes a today
  // lot, CloseYesterday 3 takes all three older lots, and then a further CloseYesterday or Close
  // finds nothing left (30). A second CloseToday takes the last free today lot, and a third fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.offset) + " " + std::to_string(c.volume));
    // Sells at 3400, above the 3310 bid, so accepted closes rest and keep their lots frozen
    // instead of trading them away.
    auto f = t.order("rb2705", "SHFE", THOST_FTDC_D_Sell, c.offset, 3400, c.volume);
    const int id = t.insert(f);
    if (c.error_id) {
      auto a = t.spi.wait_answer(id);
      ASSERT_EQ(a.size(), 1u);
      EXPECT_EQ(a[0].error_id, c.error_id) << a[0].error_msg;
    } else {
      ASSERT_TRUE(t.wait_order_status(CTP_S(f.OrderRef), THOST_FTDC_OST_NoTradeQueueing));
    }
  }
}

// Two option buys rest, each freezing premium and fee. One is cancelled and releases its share;
// the other fills at its own price and moves its premium from frozen to paid.
TEST_F(CtpSession, ARestingOptionBuyHoldsItsPremiumUntilItFillsOrIsCancelled) {
  Trader& t = logged_in();
  // m2705-C-3000 (multiplier 10, fee 1 a lot, no margin for a buyer) offered at 35: buys of 2
  // at 30 rest, each holding 30 * 10 * 2 = 600 of premium and 2 of fee.
  front->push_depth(depth(*front, "m2705-C-3000", 34, 35, 10, 10, 0.5));
  // front->account() reads the front's account directly rather than through a query; this snapshot
  // is the base for every difference checked below.
  const CThostFtdcTradingAccountField start = front->account();
  EXPECT_EQ(start.FrozenCash, 0.0);
  auto buy = [&] {
    auto f = t.order("m2705-C-3000", "DCE", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 30, 2);
    t.insert(f);
    EXPECT_TRUE(t.wait_order_status(CTP_S(f.OrderRef), THOST_FTDC_OST_NoTradeQueueing));
    return CTP_S(f.OrderRef);
  };
  const std::string filled = buy();
  const std::string cancelled = buy();
  CThostFtdcTradingAccountField a = front->account();
  // Two resting buys of 2 at 30 with multiplier 10 freeze 600 each, 1200 in all.
  EXPECT_DOUBLE_EQ(a.FrozenCash, 1200.0);
  EXPECT_DOUBLE_EQ(a.FrozenMargin, start.FrozenMargin);  // the world's resting sc2703 order's alone
  // 2 orders * 2 lots * 1 fee a lot gives 4, and Available falls by 1200 + 4 = 1204.
  EXPECT_DOUBLE_EQ(a.FrozenCommission - start.FrozenCommission, 4.0);
  EXPECT_NEAR(start.Available - a.Available, 1204.0, 1e-6);

  // One cancelled lets its premium and fee go; the other, offered at 30, fills at its price and
  // pays its premium out of the cash instead.
  CThostFtdcInputOrderActionField cancel{};
  ctp_set_text(cancel.BrokerID, kBroker);
  ctp_set_text(cancel.InvestorID, kUser);
  ctp_set_text(cancel.UserID, kUser);
  ctp_set_text(cancel.InstrumentID, "m2705-C-3000");
  ctp_set_text(cancel.ExchangeID, "DCE");
  ctp_set_text(cancel.OrderRef, cancelled);
  cancel.FrontID = t.front_id;
  cancel.SessionID = t.session_id;
  cancel.ActionFlag = THOST_FTDC_AF_Delete;
  // The cancel names the order only by OrderRef, FrontID and SessionID, with no OrderSysID.
  ASSERT_EQ(t.api->ReqOrderAction(&cancel, t.next_id++), 0);
  ASSERT_TRUE(t.wait_order_status(cancelled, THOST_FTDC_OST_Canceled));
  a = front->account();
  EXPECT_DOUBLE_EQ(a.FrozenCash, 600.0);
  EXPECT_DOUBLE_EQ(a.FrozenCommission - start.FrozenCommission, 2.0);
  // The ask now stands at 30, the remaining buy's price, so it meets the order.
  front->push_depth(depth(*front, "m2705-C-3000", 29.5, 30, 10, 10, 0.5));
  ASSERT_TRUE(t.wait_order_status(filled, THOST_FTDC_OST_AllTraded));
  a = front->account();
  EXPECT_EQ(a.FrozenCash, 0.0);
  EXPECT_DOUBLE_EQ(a.FrozenCommission, start.FrozenCommission);
  // The 600 of premium is paid out of CashIn, and the 2 of fee moves from frozen to Commission.
  EXPECT_NEAR(a.CashIn - start.CashIn, -600.0, 1e-6);
  EXPECT_NEAR(a.Commission - start.Commission, 2.0, 1e-6);
}

// A sell of 3 at 2955 rests above the 2949 bid. When a bid of 2957 is pushed through it, the order
// fills at its own 2955, not at the better bid.
TEST_F(CtpSession, RestingOrderFillsAtItsPriceWhenTheQuoteComesToIt) {
  Trader& t = logged_in();
  front->push_depth(depth(*front, "m2705", 2949, 2950, 10, 10, 1.0));
  auto f = t.order("m2705", "DCE", THOST_FTDC_D_Sell, THOST_FTDC_OF_Open, 2955, 3);
  const std::string ref = CTP_S(f.OrderRef);
  t.insert(f);
  ASSERT_TRUE(t.wait_order_status(ref, THOST_FTDC_OST_NoTradeQueueing));
  front->push_depth(depth(*front, "m2705", 2957, 2958, 10, 10, 1.0));
  ASSERT_TRUE(t.wait_order_status(ref, THOST_FTDC_OST_AllTraded));
  ASSERT_TRUE(t.spi.log.wait([&] { return !t.spi.trades.empty(); }));  // the trade follows its order return
  auto lk = t.spi.log.lock();
  EXPECT_DOUBLE_EQ(t.spi.trades.back().Price, 2955.0);
  EXPECT_EQ(t.spi.trades.back().Volume, 3);
}

// A spread buy fills as two leg trades that share one OrderSysID, and the difference of their
// prices equals the spread price.
TEST_F(CtpSession, CombinationOrderTradesBothLegsAtTheSpread) {
  Trader& t = logged_in();
  front->push_depth(depth(*front, "m2705", 2949, 2950, 10, 10, 1.0));
  front->push_depth(depth(*front, "m2709", 3049, 3050, 10, 10, 1.0));
  // Buying the spread: leg 1 bought at 2950, leg 2 sold at 3049: -99.
  auto f = t.order("SP m2705&m2709", "DCE", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, -99, 2);
  const std::string ref = CTP_S(f.OrderRef);
  t.insert(f);
  ASSERT_TRUE(t.wait_order_status(ref, THOST_FTDC_OST_AllTraded));
  ASSERT_TRUE(t.spi.log.wait([&] { return t.spi.trades.size() >= 2; }));
  {
    auto lk = t.spi.log.lock();
    const auto& a = t.spi.trades[0];
    const auto& b = t.spi.trades[1];
    EXPECT_EQ(CTP_S(a.InstrumentID), "m2705");
    EXPECT_EQ(CTP_S(b.InstrumentID), "m2709");
    EXPECT_EQ(a.Direction, THOST_FTDC_D_Buy);
    EXPECT_EQ(b.Direction, THOST_FTDC_D_Sell);
    EXPECT_DOUBLE_EQ(a.Price - b.Price, -99.0);
    EXPECT_EQ(a.TradeType, THOST_FTDC_TRDT_CombinationDerived);
    EXPECT_EQ(CTP_S(a.OrderSysID), CTP_S(b.OrderSysID));
  }
  auto combine = t.query([&](int id) {
    CThostFtdcQryInvestorPositionCombineDetailField q{};
    ctp_set_text(q.CombInstrumentID, "SP m2705&m2709");
    return t.api->ReqQryInvestorPositionCombineDetail(&q, id);
  });
  // Filtered by this spread, the combination details now number 4; the unfiltered query in
  // BooksOfTheDayAndRates found 2 before any fill.
  EXPECT_EQ(combine.size(), 4u);
}

// A quote a test pushes: the touch of `id` (volume 5 a side), the level behind it a tick off when
// `second`, and the day's limits it states when `upper` is not 0.
struct PushedQuote {
  const char* id;
  double bid, ask;
  bool second = false;
  double upper = 0, lower = 0;
};

// One limits case. The test pushes `before`, inserts the order and waits until it rests, is
// cancelled or fills, then pushes `after`. A cancel follows, and the final status and the exact
// list of trades are checked.
struct LimitCase {
  const char* name;
  std::vector<PushedQuote> before;  // pushed before the order goes in
  const char* instrument;
  const char* exchange;
  char direction;
  double price;                     // 0: a market order (any price, IOC)
  int volume;
  std::vector<PushedQuote> after;   // pushed once the order is in
  char final_status;                // after a cancel sent behind the quotes
  std::vector<std::pair<double, int>> trades;  // (price, volume) of its trades
};

// The front is an exchange: whatever quote a test pushes (it is published as it stands), nothing
// trades outside the day's limits. The shipped world's limits: rb2705 3102 to 3498, m2705 2773 to
// 3127, m2709 2867 to 3233, so the spread SP m2705&m2709 -460 to 260. A level beyond the limits is
// no counterpart: an order rests past it, or (market, FAK) is cancelled for want of one.
TEST_F(CtpSession, NothingTradesOutsideTheDaysLimitsWhateverQuoteIsPushed) {
  Trader& t = logged_in();
  // under_rb's ask 3101 lies a tick under rb2705's 3102 lower limit, over_rb's bid 3499 a tick
  // over its 3498 upper limit, and inside_rb lies between them.
  const PushedQuote under_rb{"rb2705", 3100, 3101}, over_rb{"rb2705", 3499, 3500}, inside_rb{"rb2705", 3300, 3301};
  const LimitCase cases[] = {
      {"an ask a tick under the lower limit: a buy at the upper limit rests", {under_rb}, "rb2705", "SHFE",
       THOST_FTDC_D_Buy, 3498, 1, {}, THOST_FTDC_OST_Canceled, {}},
      // 3101 is passed over; 3102, behind it, is the day's lower limit itself.
      {"past a level under the lower limit, the level inside it trades", {{"rb2705", 3100, 3101, true}}, "rb2705",
       "SHFE", THOST_FTDC_D_Buy, 3498, 2, {}, THOST_FTDC_OST_AllTraded, {{3102.0, 2}}},
      {"a bid a tick over the upper limit: a sell at the lower limit rests", {over_rb}, "rb2705", "SHFE",
       THOST_FTDC_D_Sell, 3102, 1, {}, THOST_FTDC_OST_Canceled, {}},
      {"a market buy against an ask under the lower limit is cancelled untraded", {under_rb}, "rb2705", "SHFE",
       THOST_FTDC_D_Buy, 0, 1, {}, THOST_FTDC_OST_Canceled, {}},
      {"a market sell against a bid over the upper limit is cancelled untraded", {over_rb}, "rb2705", "SHFE",
       THOST_FTDC_D_Sell, 0, 1, {}, THOST_FTDC_OST_Canceled, {}},
      {"a resting buy is not met by an ask pushed under the lower limit", {inside_rb}, "rb2705", "SHFE",
       THOST_FTDC_D_Buy, 3200, 1, {under_rb}, THOST_FTDC_OST_Canceled, {}},
      {"a resting sell is not met by a bid pushed over the upper limit", {inside_rb}, "rb2705", "SHFE",
       THOST_FTDC_D_Sell, 3400, 1, {over_rb}, THOST_FTDC_OST_Canceled, {}},
      // A quote stating limits of 3102 to 3300: the resting buy's own price, 3400, lies beyond them.
      {"a resting buy above limits a later quote states does not trade at its price", {{"rb2705", 3450, 3451}},
       "rb2705", "SHFE", THOST_FTDC_D_Buy, 3400, 1, {{"rb2705", 3250, 3251, false, 3300, 3102}},
       THOST_FTDC_OST_Canceled, {}},
      // m2705's touch, 2699 to 2700, is under its limits: the spread shows no ask, though the -200 its
      // legs' touches make lies within the spread's own limits.
      {"a spread whose first leg's ask lies under its limit has no ask: a spread buy rests",
       {{"m2705", 2699, 2700}, {"m2709", 2900, 2901}}, "SP m2705&m2709", "DCE", THOST_FTDC_D_Buy, -100, 1, {},
       THOST_FTDC_OST_Canceled, {}},
      // Each leg side a spread's level is made of, beyond its own leg's limits, the other leg inside
      // its own. m2705's bid 3128 lies over its upper limit: the spread's bid would be 3128 - 2901, 227.
      {"a spread whose first leg's bid lies over its limit has no bid: a spread sell rests",
       {{"m2705", 3128, 3129}, {"m2709", 2900, 2901}}, "SP m2705&m2709", "DCE", THOST_FTDC_D_Sell, 100, 1, {},
       THOST_FTDC_OST_Canceled, {}},
      // m2709's ask 2866 lies under its lower limit: the spread's bid would be 3000 - 2866, 134.
      {"a spread whose second leg's ask lies under its limit has no bid: a spread sell rests",
       {{"m2705", 3000, 3001}, {"m2709", 2865, 2866}}, "SP m2705&m2709", "DCE", THOST_FTDC_D_Sell, 100, 1, {},
       THOST_FTDC_OST_Canceled, {}},
      // m2709's bid 3234 lies over its upper limit: the spread's ask would be 2901 - 3234, -333.
      {"a spread whose second leg's bid lies over its limit has no ask: a spread buy rests",
       {{"m2705", 2900, 2901}, {"m2709", 3234, 3235}}, "SP m2705&m2709", "DCE", THOST_FTDC_D_Buy, -100, 1, {},
       THOST_FTDC_OST_Canceled, {}},
      // Both legs inside their limits, the spread trades at the level they make: 2901 - 2900, 1.
      {"a spread whose legs' touches lie inside their limits trades at their level",
       {{"m2705", 2900, 2901}, {"m2709", 2900, 2901}}, "SP m2705&m2709", "DCE", THOST_FTDC_D_Buy, 100, 1, {},
       THOST_FTDC_OST_AllTraded, {{2901.0, 1}, {2900.0, 1}}},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every pushed level has 5 lots a side. The second level is cleared unless the quote asks for
    // it, so a lone out-of-limit level leaves no other counterpart. The day's limits are
    // overridden only when the quote states an upper one.
    auto push = [&](const PushedQuote& q) {
      auto d = depth(*front, q.id, q.bid, q.ask, 5, 5, 1.0);
      if (!q.second) d.BidVolume2 = d.AskVolume2 = 0;
      if (q.upper != 0) {
        d.UpperLimitPrice = q.upper;
        d.LowerLimitPrice = q.lower;
      }
      front->push_depth(d);
    };
    for (const auto& q : c.before) push(q);
    auto f = t.order(c.instrument, c.exchange, c.direction, THOST_FTDC_OF_Open, c.price, c.volume);
    // A price of 0 marks a market order: any price, immediate-or-cancel.
    if (c.price == 0) {
      f.OrderPriceType = THOST_FTDC_OPT_AnyPrice;
      f.TimeCondition = THOST_FTDC_TC_IOC;
    }
    const std::string ref = CTP_S(f.OrderRef);
    t.insert(f);
    // Matches this order by reference and session and accepts any of the given statuses. An order
    // that is already cancelled or filled satisfies the wait as well as one that rests.
    auto reached = [&](std::initializer_list<char> statuses) {
      return t.spi.log.wait([&] {
        for (const auto& o : t.spi.orders)
          if (CTP_S(o.OrderRef) == ref && o.SessionID == t.session_id &&
              std::find(statuses.begin(), statuses.end(), o.OrderStatus) != statuses.end())
            return true;
        return false;
      });
    };
    // Market orders end here as cancelled; limit orders either rest or fill before the `after`
    // quotes are pushed.
    ASSERT_TRUE(reached({THOST_FTDC_OST_NoTradeQueueing, THOST_FTDC_OST_Canceled, THOST_FTDC_OST_AllTraded}));
    for (const auto& q : c.after) push(q);
    // The cancel comes behind every return the quotes made: once its answer is in, so is any trade.
    CThostFtdcInputOrderActionField a{};
    ctp_set_text(a.BrokerID, kBroker);
    ctp_set_text(a.InvestorID, kUser);
    ctp_set_text(a.OrderRef, ref);
    a.FrontID = t.front_id;
    a.SessionID = t.session_id;
    a.ActionFlag = THOST_FTDC_AF_Delete;
    const int id = t.next_id++;
    ASSERT_EQ(t.api->ReqOrderAction(&a, id), 0);
    // The cancel may fail for an order already finished; either way the order must end cancelled
    // or fully traded.
    ASSERT_TRUE(reached({THOST_FTDC_OST_Canceled, THOST_FTDC_OST_AllTraded}));
    int want = 0;
    for (const auto& tr : c.trades) want += tr.second;
    auto traded = [&] {
      std::vector<std::pair<double, int>> out;
      for (const auto& tr : t.spi.trades)
        if (CTP_S(tr.OrderRef) == ref) out.emplace_back(tr.Price, tr.Volume);
      return out;
    };
    ASSERT_TRUE(t.spi.log.wait([&] {
      int n = 0;
      for (const auto& tr : traded()) n += tr.second;
      return n >= want;
    }));
    EXPECT_EQ(t.returns_of(ref).back().OrderStatus, c.final_status);
    auto lk = t.spi.log.lock();
    EXPECT_EQ(traded(), c.trades);
  }
}

// One close case: the order sent, the error it must get (0 means accepted and filled), the TradeID
// of the lot it acts on, the lot's volume afterwards, and the change it must make to CloseProfit.
struct CloseCase {
  const char* name;
  const char* instrument;
  const char* exchange;
  char direction;
  char offset;
  double price;
  int volume;
  int error_id;          // 0: accepted and filled
  const char* trade_id;  // the lot it closes
  int lot_volume_after;
  double close_profit;   // added to the account's CloseProfit
};

// The cases run in order against the books the previous ones left. The long history rb2705 lot
// goes from 3 to 2, and the short today lot resists a Close but then goes from 2 to 0 on
// CloseToday. The SR705 lot drops to 3.
TEST_F(CtpSession, ClosingOrdersFollowTheExchangeRulesAndUpdateTheBooks) {
  Trader& t = logged_in();
  front->push_depth(depth(*front, "rb2705", 3310, 3311, 50, 50, 1.0));
  front->push_depth(depth(*front, "SR705", 5790, 5791, 50, 50, 1.0));
  const CloseCase cases[] = {
      // A history lot closes against its last settlement price: (3310 - 3300) * 10.
      {"SHFE Close takes an earlier lot", "rb2705", "SHFE", THOST_FTDC_D_Sell, THOST_FTDC_OF_Close, 3310, 1, 0,
       "3000101", 2, 100.0},
      {"SHFE Close does not reach today's lots", "rb2705", "SHFE", THOST_FTDC_D_Buy, THOST_FTDC_OF_Close, 3311, 1, 30,
       "3000201", 2, 0.0},
      // A today lot closes against its open price: (3310 - 3311) * 10 * 2 for a short.
      {"SHFE CloseToday takes today's lot", "rb2705", "SHFE", THOST_FTDC_D_Buy, THOST_FTDC_OF_CloseToday, 3311, 2, 0,
       "3000201", 0, -20.0},
      {"CZCE Close takes any lot", "SR705", "CZCE", THOST_FTDC_D_Sell, THOST_FTDC_OF_Close, 5790, 1, 0, "3000901", 3,
       (5790 - 5800) * 10.0},
  };
  // Queries the account afresh on each call; at(0) throws if the query returns no record.
  auto account = [&] {
    auto a = t.query([&](int id) {
      CThostFtdcQryTradingAccountField q{};
      return t.api->ReqQryTradingAccount(&q, id);
    });
    return a.at(0).as<CThostFtdcTradingAccountField>();
  };
  // Finds a lot by TradeID in a full detail query. If it is missing, the test records a failure
  // and returns an empty record, so the volume check that follows fails as well.
  auto lot = [&](const std::string& trade_id) {
    auto d = t.query([&](int id) {
      CThostFtdcQryInvestorPositionDetailField q{};
      return t.api->ReqQryInvestorPositionDetail(&q, id);
    });
    for (const auto& a : d) {
      const auto r = a.as<CThostFtdcInvestorPositionDetailField>();
      if (CTP_S(r.TradeID) == trade_id) return r;
    }
    ADD_FAILURE() << "no lot " << trade_id;
    return CThostFtdcInvestorPositionDetailField{};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double profit_before = account().CloseProfit;
    std::size_t trades_before;
    {
      auto lk = t.spi.log.lock();
      trades_before = t.spi.trades.size();
    }
    auto f = t.order(c.instrument, c.exchange, c.direction, c.offset, c.price, c.volume);
    const int id = t.insert(f);
    // A rejected close waits for its answer, an accepted one for exactly one new trade. In both
    // cases the lot and the profit are checked afterwards, and a rejection must leave both
    // unchanged.
    if (c.error_id) {
      auto a = t.spi.wait_answer(id);
      ASSERT_EQ(a.size(), 1u);
      EXPECT_EQ(a[0].error_id, c.error_id);
    } else {
      ASSERT_TRUE(t.spi.log.wait([&] { return t.spi.trades.size() == trades_before + 1; }));
    }
    const auto l = lot(c.trade_id);
    EXPECT_EQ(l.Volume, c.lot_volume_after);
    EXPECT_NEAR(account().CloseProfit - profit_before, c.close_profit, 1e-6);
  }
  // The summary shows what is left: rb2705 short today 0, long history 2.
  auto pos = t.query([&](int id) {
    CThostFtdcQryInvestorPositionField q{};
    ctp_set_text(q.InstrumentID, "rb2705");
    return t.api->ReqQryInvestorPosition(&q, id);
  });
  // Every rb2705 row returned is checked: long rows must hold 2, short rows 0.
  for (const auto& a : pos) {
    const auto p = a.as<CThostFtdcInvestorPositionField>();
    EXPECT_EQ(p.Position, p.PosiDirection == THOST_FTDC_PD_Long ? 2 : 0);
  }
}

// On SHFE, a resting Close freezes a history lot and a resting CloseToday freezes a today lot.
// Each position row therefore shows one frozen lot, and what stays free is counted per day.
TEST_F(CtpSession, RestingClosesHoldTheLotsOfTheirOwnDayOnShfe) {
  Trader& t = logged_in();
  // rb2705 long: 3 lots of 20261210 in the world, 2 bought today.
  front->push_depth(depth(*front, "rb2705", 3310, 3311, 50, 50, 1.0));
  auto buy = t.order("rb2705", "SHFE", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 3311, 2);
  t.insert(buy);
  // The buy of 2 fills as one trade and adds two today lots to the three history lots.
  ASSERT_TRUE(t.spi.log.wait([&] { return t.spi.trades.size() == 1; }));
  // A Close and a CloseToday of 1 rest above the market: each holds a lot of its own day.
  auto close = t.order("rb2705", "SHFE", THOST_FTDC_D_Sell, THOST_FTDC_OF_Close, 3400, 1);
  t.insert(close);
  ASSERT_TRUE(t.wait_order_status(CTP_S(close.OrderRef), THOST_FTDC_OST_NoTradeQueueing));
  auto close_today = t.order("rb2705", "SHFE", THOST_FTDC_D_Sell, THOST_FTDC_OF_CloseToday, 3400, 1);
  t.insert(close_today);
  ASSERT_TRUE(t.wait_order_status(CTP_S(close_today.OrderRef), THOST_FTDC_OST_NoTradeQueueing));

  auto positions = t.query([&](int id) {
    CThostFtdcQryInvestorPositionField q{};
    ctp_set_text(q.InstrumentID, "rb2705");
    return t.api->ReqQryInvestorPosition(&q, id);
  });
  int rows = 0;
  for (const auto& a : positions) {
    const auto p = a.as<CThostFtdcInvestorPositionField>();
    if (p.PosiDirection != THOST_FTDC_PD_Long) continue;
    ++rows;
    SCOPED_TRACE(p.PositionDate);
    // Long rows split by day: Today holds 2, History 3.
    EXPECT_EQ(p.Position, p.PositionDate == THOST_FTDC_PSD_Today ? 2 : 3);
    EXPECT_EQ(p.ShortFrozen, 1);  // not the 2 both orders hold together
  }
  EXPECT_EQ(rows, 2);

  // What is left free: 1 of today's lots, 2 of the earlier ones.
  const struct {
    char offset;
    int volume;
    int error_id;
  } cases[] = {
      {THOST_FTDC_OF_CloseToday, 2, 30},
      {THOST_FTDC_OF_Close, 3, 30},
      {THOST_FTDC_OF_CloseToday, 1, 0},
      {THOST_FTDC_OF_Close, 2, 0},
  };
  // With 1 today lot and 2 history lots free, CloseToday 2 and Close 3 are refused (30), while
  // CloseToday 1 and Close 2 are accepted and rest at 3400.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.offset) + " " + std::to_string(c.volume));
    auto f = t.order("rb2705", "SHFE", THOST_FTDC_D_Sell, c.offset, 3400, c.volume);
    const int id = t.insert(f);
    if (c.error_id) {
      auto a = t.spi.wait_answer(id);
      ASSERT_EQ(a.size(), 1u);
      EXPECT_EQ(a[0].error_id, c.error_id);
    } else {
      EXPECT_TRUE(t.wait_order_status(CTP_S(f.OrderRef), THOST_FTDC_OST_NoTradeQueueing));
    }
  }
}

// A second front, separate from the fixture's, is grown by 60 instruments and 25 orders. Each
// generated order also brings one trade, so all three counts must equal the world's base counts
// plus the added ones.
TEST_F(CtpSession, GrownWorldServesItsGeneratedInstrumentsAndOrders) {
  auto o = front_options();
  o.grow_instruments = 60;
  o.grow_orders = 25;
  fgsim::SimFront big(o);
  big.start();
  Trader t(big.trade_address());
  t.full_login();
  auto ins = t.query([&](int id) {
    CThostFtdcQryInstrumentField q{};
    return t.api->ReqQryInstrument(&q, id);
  });
  EXPECT_EQ(ins.size(), 24u + 60u);
  auto orders = t.query([&](int id) {
    CThostFtdcQryOrderField q{};
    return t.api->ReqQryOrder(&q, id);
  });
  EXPECT_EQ(orders.size(), 7u + 25u);
  auto trades = t.query([&](int id) {
    CThostFtdcQryTradeField q{};
    return t.api->ReqQryTrade(&q, id);
  });
  EXPECT_EQ(trades.size(), 5u + 25u);
  big.stop();
}

// A front may listen on another loopback host, and a trader can log in through it. Every host that
// is not loopback, including the wildcard, a private-network host, a name and the empty string,
// must make the SimFront constructor throw invalid_argument.
TEST_F(CtpSession, FrontListensOnAnyLoopbackAddressAndNothingElse) {
  auto o = front_options();
  o.host = "127.0.0.2";
  fgsim::SimFront other(o);
  other.start();
  // rfind with position 0 is a starts-with test on the address string.
  EXPECT_EQ(other.trade_address().rfind("tcp://127.0.0.2:", 0), 0u);
  Trader t(other.trade_address());
  t.full_login();
  other.stop();
  for (const char* bad : {"0.0.0.0", "192.168.1.10", "localhost", ""}) {
    auto b = front_options();
    b.host = bad;
    EXPECT_THROW(fgsim::SimFront f(b), std::invalid_argument) << bad;
  }
}

// ---------------------------------------------------------------- market data

class CtpMarketData : public CtpSession {
 protected:
  // Owns a market-data API and its recorder. The constructor creates the API, registers the
  // recorder and the front, and calls Init. The destructor body releases and joins the API before
  // the recorder member is destroyed, so the recorder outlives the API.
  struct Md {
    MdRecorder spi;
    CThostFtdcMdApi* api = nullptr;
    // four_args chooses the four-argument CreateFtdcMdApi overload; false uses the three-argument
    // one.
    explicit Md(const std::string& address, bool four_args) {
      api = four_args ? CThostFtdcMdApi::CreateFtdcMdApi("", false, false, true)
                      : CThostFtdcMdApi::CreateFtdcMdApi("", false, false);
      api->RegisterSpi(&spi);
      // RegisterFront takes a non-const char*, hence the local copy of the address.
      std::string a = address;
      api->RegisterFront(a.data());
      api->Init();
    }
    ~Md() {
      api->Release();
      api->Join();
    }
    // Waits for the connection, logs in with request id 1, and waits for the login answer that the
    // recorder keeps under that id. The trading day is checked after login.
    void login() {
      ASSERT_TRUE(spi.log.wait([&] { return spi.connected >= 1; }));
      CThostFtdcReqUserLoginField f{};
      ctp_set_text(f.BrokerID, kBroker);
      ctp_set_text(f.UserID, kUser);
      ASSERT_EQ(api->ReqUserLogin(&f, 1), 0);
      ASSERT_TRUE(spi.log.wait([&] { return !spi.logins[1].empty(); }));
      EXPECT_STREQ(api->GetTradingDay(), "20261214");
    }
    // ids is taken by value so that each string's data() is a mutable char* that stays alive
    // through the call. The same helper unsubscribes when subscribe is false.
    int sub(std::vector<std::string> ids, bool subscribe = true) {
      std::vector<char*> p;
      for (auto& s : ids) p.push_back(s.data());
      return subscribe ? api->SubscribeMarketData(p.data(), static_cast<int>(p.size()))
                       : api->UnSubscribeMarketData(p.data(), static_cast<int>(p.size()));
    }
  };
};

// Subscribing to two instruments gives one answer each, with last set only on the second, and one
// snapshot tick each (2). Three front ticks bring 3 more each (8). A pushed IF2701 record arrives
// as sent (9). After rb2705 is unsubscribed, two ticks reach only IF2701 (11): rb2705 stays at 4
// and IF2701 reaches 1 + 3 + 1 + 2 = 7.
TEST_F(CtpMarketData, SubscribeReceiveUnsubscribe) {
  Md md(front->md_address(), true);
  md.login();
  ASSERT_EQ(md.sub({"rb2705", "IF2701"}), 0);
  ASSERT_TRUE(md.spi.log.wait([&] { return md.spi.subs.size() == 2 && md.spi.ticks.size() == 2; }));
  {
    auto lk = md.spi.log.lock();
    EXPECT_FALSE(md.spi.subs[0].last);
    EXPECT_TRUE(md.spi.subs[1].last);
    EXPECT_EQ(CTP_S(md.spi.subs[1].as<CThostFtdcSpecificInstrumentField>().InstrumentID), "IF2701");
  }
  front->tick(3);
  ASSERT_TRUE(md.spi.log.wait([&] { return md.spi.ticks.size() == 8; }));
  EXPECT_EQ(md.spi.tick_count("rb2705"), 4u);
  {
    auto lk = md.spi.log.lock();
    for (const auto& d : md.spi.ticks) {
      EXPECT_GE(d.LastPrice, d.LowerLimitPrice);
      EXPECT_LE(d.LastPrice, d.UpperLimitPrice);
      EXPECT_GE(d.AskPrice1, d.BidPrice1);
    }
  }
  // A pushed record reaches the subscriber as it is.
  auto d = depth(*front, "IF2701", 3990.0, 3990.2, 7, 9, 0.2);
  front->push_depth(d);
  ASSERT_TRUE(md.spi.log.wait([&] { return md.spi.ticks.size() == 9; }));
  {
    auto lk = md.spi.log.lock();
    EXPECT_DOUBLE_EQ(md.spi.ticks.back().AskPrice1, 3990.2);
    EXPECT_EQ(md.spi.ticks.back().BidVolume1, 7);
  }
  ASSERT_EQ(md.sub({"rb2705"}, false), 0);
  ASSERT_TRUE(md.spi.log.wait([&] { return md.spi.unsubs.size() == 1; }));
  front->tick(2);
  ASSERT_TRUE(md.spi.log.wait([&] { return md.spi.ticks.size() == 11; }));
  EXPECT_EQ(md.spi.tick_count("rb2705"), 4u);  // no more after the unsubscription
  EXPECT_EQ(md.spi.tick_count("IF2701"), 7u);
}

// Each run starts its own front with the given seed and records the snapshot tick plus 20 more, 21
// prices in all. Two runs with the same seed must give equal price lists, and a different seed a
// different list.
TEST_F(CtpMarketData, PriceProcessIsDeterministicForASeed) {
  auto run = [&](std::uint64_t seed) {
    auto o = front_options();
    o.seed = seed;
    fgsim::SimFront f(o);
    f.start();
    // The three-argument creation path is used here; SubscribeReceiveUnsubscribe covers the
    // four-argument one.
    Md md(f.md_address(), false);
    md.login();
    EXPECT_EQ(md.sub({"au2706"}), 0);
    EXPECT_TRUE(md.spi.log.wait([&] { return md.spi.ticks.size() == 1; }));
    f.tick(20);
    EXPECT_TRUE(md.spi.log.wait([&] { return md.spi.ticks.size() == 21; }));
    std::vector<double> prices;
    auto lk = md.spi.log.lock();
    for (const auto& d : md.spi.ticks) prices.push_back(d.LastPrice);
    return prices;
  };
  const auto a = run(11), b = run(11), c = run(12);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

// A subscription sent after connecting but before any login must still be answered, but with an
// error, and no tick may have reached the recorder by then.
TEST_F(CtpMarketData, SubscriptionBeforeLoginIsAnsweredWithAnError) {
  Md md(front->md_address(), true);
  ASSERT_TRUE(md.spi.log.wait([&] { return md.spi.connected == 1; }));
  ASSERT_EQ(md.sub({"rb2705"}), 0);
  ASSERT_TRUE(md.spi.log.wait([&] { return md.spi.subs.size() == 1; }));
  auto lk = md.spi.log.lock();
  EXPECT_NE(md.spi.subs[0].error_id, 0);
  EXPECT_TRUE(md.spi.ticks.empty());
}

}  // namespace
