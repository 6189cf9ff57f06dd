// The trader's callbacks: every answer, error and return becomes one response item on its
// channel (routed by name), four callbacks print a line and the rest do nothing. Run on the
// in-process trading API.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "trader/common/console_writer.hpp"
#include "trader/responses/callbacks.hpp"
#include "trader/session/trader_gateway.hpp"

#include "source_settings.hpp"
#include "stdout_capture.hpp"
#include "trader_rig.hpp"

using namespace std::chrono_literals;
using fg::Record;
using fg::Value;
using Rig = fgtest::TraderRig;
using fgtest::StdoutCapture;
using fgtest::take;

namespace {

// Being a namespace-scope constant, this runs during static initialisation, so the source settings
// are in place before any rig below is built.
const bool kSettingsPath = fgtest::use_source_settings();

TEST(TraderCallbacks, ItemsAndTheirChannels) {
  Rig r;
  ASSERT_TRUE(r.ready());
  auto& t = *r.t;
  t.close();  // the consumers stop, so the items stay in their channels
  CThostFtdcOrderField order{};
  ctp_set_text(order.InstrumentID, "rb2601");
  order.FrontID = 3;
  CThostFtdcTradeField trade{};
  CThostFtdcRspInfoField ok{};
  ctp_set_text(ok.ErrorMsg, "正确");
  CThostFtdcRspInfoField err{};
  err.ErrorID = 31;
  ctp_set_text(err.ErrorMsg, "CTP:资金不足");
  CThostFtdcTradingAccountField acc{};
  acc.Balance = 10.5;

  // Each call puts one item, in call order: the order return and both order errors go to
  // _OnRtnOrderqueue, the trade to _OnRtnTradequeue, and the account answers and OnRspError to
  // _sendOnRspqueue, which is why o1 to o3 are read in this order.
  t.OnRtnOrder(&order);
  t.OnRtnTrade(&trade);
  t.OnErrRtnOrderInsert(nullptr, &err);
  t.OnRspOrderAction(nullptr, &err, 9, true);
  t.OnRspQryTradingAccount(&acc, &ok, 5, false);
  // A null answer with bIsLast true still gives an item, with rsp None, so the end of a query's
  // answers is seen.
  t.OnRspQryTradingAccount(nullptr, nullptr, 5, true);
  t.OnRspError(&err, 6, true);
  // No effect at all.
  t.OnHeartBeatWarning(3);
  t.OnRtnBulletin(nullptr);
  t.OnRtnInstrumentStatus(nullptr);
  t.OnRtnExecOrder(nullptr);
  t.OnRspQryExchangeMarginRate(nullptr, nullptr, 1, true);

  // Takes without waiting, since the consumers are stopped; an empty channel yields a record
  // holding only "none", which matches none of the expectations below.
  auto item = [](const std::shared_ptr<fg::ThreadChan>& ch) {
    auto v = ch->try_get_for(0ms);
    return v ? v->as_map() : Record{{"none", true}};
  };
  Record o1 = item(t.channel("_OnRtnOrderqueue"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : o1) keys.push_back(k.as_str());
  // The record keeps insertion order, so this fixes the layout every item shares.
  EXPECT_EQ(keys, (std::vector<std::string>{"rsp", "pRspInfo", "nRequestID", "bIsLast", "reqfunc", "kw"}));
  const Record& rsp = o1.at(Value("rsp")).as_map();
  // One entry per field counted by upper_count, sorted by name, with reserve1 left out; an unset
  // one-character field comes through as a text holding a single NUL.
  EXPECT_EQ(rsp.size(), CThostFtdcOrderField::record_info().upper_count);
  EXPECT_EQ(rsp.entries().front().first, Value("AccountID"));  // ascending names
  EXPECT_FALSE(rsp.contains(Value("reserve1")));
  EXPECT_EQ(rsp.at(Value("FrontID")), Value(3));
  EXPECT_EQ(rsp.at(Value("OrderStatus")), Value(std::string(1, '\0')));
  EXPECT_TRUE(o1.at(Value("pRspInfo")).is_none());
  EXPECT_TRUE(o1.at(Value("nRequestID")).is_none());
  EXPECT_EQ(o1.at(Value("reqfunc")), Value("OnRtnOrder"));
  EXPECT_EQ(o1.at(Value("kw")), Value(Record{{"reqfunc", "OrderInsert"}, {"reqoper", "委托单回报"}}));

  Record o2 = item(t.channel("_OnRtnOrderqueue"));
  EXPECT_EQ(o2.at(Value("reqfunc")), Value("OnErrRtnOrderInsert"));
  EXPECT_EQ(o2.at(Value("pRspInfo")), Value(Record{{"ErrorID", 31}, {"ErrorMsg", "CTP:资金不足"}}));
  // An error return has no last flag of its own, so bIsLast is None rather than false.
  EXPECT_TRUE(o2.at(Value("bIsLast")).is_none());
  Record o3 = item(t.channel("_OnRtnOrderqueue"));
  EXPECT_EQ(o3.at(Value("reqfunc")), Value("OnRspOrderAction"));
  EXPECT_EQ(o3.at(Value("nRequestID")), Value(9));
  EXPECT_EQ(o3.at(Value("kw")), Value(Record{{"reqfunc", "OrderAction"}, {"reqoper", "撤单"}}));

  Record tr = item(t.channel("_OnRtnTradequeue"));
  EXPECT_EQ(tr.at(Value("reqfunc")), Value("OnRtnTrade"));
  EXPECT_EQ(tr.at(Value("kw")), Value(Record{{"reqfunc", "OrderInsert"}, {"reqoper", "成交单回报"}}));

  Record a1 = item(t.channel("_sendOnRspqueue"));
  EXPECT_EQ(a1.at(Value("rsp")).as_map().at(Value("Balance")), Value(10.5));
  // The zero-initialised ErrorID still appears, as 0.
  EXPECT_EQ(a1.at(Value("pRspInfo")), Value(Record{{"ErrorID", 0}, {"ErrorMsg", "正确"}}));
  EXPECT_EQ(a1.at(Value("bIsLast")), Value(false));
  Record a2 = item(t.channel("_sendOnRspqueue"));
  EXPECT_TRUE(a2.at(Value("rsp")).is_none());
  EXPECT_EQ(a2.at(Value("bIsLast")), Value(true));
  Record e1 = item(t.channel("_sendOnRspqueue"));
  EXPECT_EQ(e1.at(Value("reqfunc")), Value("OnRspError"));
  EXPECT_TRUE(e1.at(Value("rsp")).is_none());
  // OnRspError has no request kind of its own and is filed under ReqQry with a generic
  // description.
  EXPECT_EQ(e1.at(Value("kw")), Value(Record{{"reqfunc", "ReqQry"}, {"reqoper", "操作"}}));
  // After these reads every channel is empty, so the four no-effect callbacks put nothing
  // anywhere.
  for (auto* ch : {t.channel("_OnRtnOrderqueue").get(), t.channel("_OnRtnTradequeue").get(), t.channel("_sendOnRspqueue").get()})
    EXPECT_TRUE(ch->empty());

  // Routing by name.
  EXPECT_EQ(fg::response_route("OnRspOrderInsert"), fg::ResponseRoute::Order);
  EXPECT_EQ(fg::response_route("OnErrRtnOrderAction"), fg::ResponseRoute::Order);
  EXPECT_EQ(fg::response_route("OnRtnTrade"), fg::ResponseRoute::Trade);
  EXPECT_EQ(fg::response_route("OnRspQryOrder"), fg::ResponseRoute::Response);
  EXPECT_EQ(fg::response_route("OnRtnInstrumentStatus"), fg::ResponseRoute::Response);
}

TEST(TraderCallbacks, PrintingCallbacks) {
  Rig r;
  ASSERT_TRUE(r.ready());
  CThostFtdcQryMaxOrderVolumeField mv{};
  ctp_set_text(mv.InstrumentID, "rb2601");
  mv.MaxVolume = 500;
  CThostFtdcTradingNoticeInfoField notice{};
  ctp_set_text(notice.SendTime, "09:00:01");
  ctp_set_text(notice.FieldContent, "通知");
  // The ready answer leaves before the "初始化完成" line: that line is written first, then the
  // console emptied, so that only the callbacks' lines are captured.
  ASSERT_TRUE(fgtest::eventually([&] { return r.log_text().find("初始化完成") != std::string::npos; }));
  // Waits for the console lines already queued, so the capture below holds only what the three
  // callbacks print.
  ASSERT_TRUE(fg::console_flush(std::chrono::seconds(10)));
  StdoutCapture capture;
  r.t->OnRspQryMaxOrderVolume(&mv, nullptr, 1, true);
  r.t->OnRtnTradingNotice(&notice);
  // Given a null answer, this callback still prints a line, the empty record "{}".
  r.t->OnRspQryInvestorProductGroupMargin(nullptr, nullptr, 1, true);
  const std::string out = capture.take();
  EXPECT_EQ(out, "合约代码 rb2601 最大允许报单数量 500\n发送时间: 09:00:01 消息正文: 通知\n{}\n");
}

}  // namespace
