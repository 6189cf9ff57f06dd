// The trade-return intake on a running trader over the in-process API: booking once, the order
// link and its wake, parked fills, the fill list refresh on a later order return, the open and
// the close written to the books, the notices in order, the silent queries and their coalescing,
// the hold while logged out and the stop.
#include <map>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <set>
#include <vector>

#include "core/settings.hpp"
#include "core/textforms.hpp"
#include "frame/daily_log.hpp"
#include "frame/presets.hpp"
#include "inproc_policy.hpp"
#include "platform/channels/owner_chan.hpp"
#include "platform/ctp/ctp_settings.hpp"
#include "trader/common/book_index.hpp"
#include "trader/responses/answer_branches.hpp"
#include "trader/positions/position_rules.hpp"
#include "trader/session/trader_gateway.hpp"
#include "trader/trades/opening_lots.hpp"
#include "test_support.hpp"
#include "source_settings.hpp"

using namespace std::chrono_literals;
using fg::List;
using fg::Record;
using fg::Value;

namespace {

const bool kSettingsPath = fgtest::use_source_settings();

using fgtest::eventually;
using fgtest::slurp;
using fgtest::TempDir;
using fgtest::SettingsGuard;

Record instrument(const std::string& id, const std::string& exchange, double vm, const char* options_type = "0") {
  return Record{{"InstrumentID", Value(id)},
                {"ExchangeID", Value(exchange)},
                {"ProductID", Value(id.substr(0, 2))},
                {"ProductClass", Value("1")},
                {"VolumeMultiple", Value(static_cast<std::int64_t>(vm))},
                {"PriceTick", Value(1.0)},
                {"OptionsType", Value(options_type)},
                {"UnderlyingInstrID", Value("")},
                {"StrikePrice", Value(0.0)},
                {"LongMarginRatio", Value(0.08)},
                {"ShortMarginRatio", Value(0.08)},
                // Cached rates: nothing waits for the front.
                {"LongMarginRatioByMoney", Value(0.1)},
                {"ShortMarginRatioByMoney", Value(0.1)},
                {"LongMarginRatioByVolume", Value(0)},
                {"ShortMarginRatioByVolume", Value(0)},
                {"OpenRatioByMoney", Value(0.0)},
                {"OpenRatioByVolume", Value(1.0)},
                {"CloseRatioByMoney", Value(0.0)},
                {"CloseRatioByVolume", Value(1.0)},
                {"CloseTodayRatioByMoney", Value(0.0)},
                {"CloseTodayRatioByVolume", Value(1.0)}};
}

CThostFtdcTradeField trade(const std::string& id, const std::string& exchange, const std::string& sysid,
                           const std::string& tid, char dir, char offset, int volume, double price,
                           const std::string& day = "20261214") {
  CThostFtdcTradeField t{};
  ctp_set_text(t.BrokerID, "9999");
  ctp_set_text(t.InvestorID, "100001");
  ctp_set_text(t.InstrumentID, id);
  ctp_set_text(t.ExchangeID, exchange);
  ctp_set_text(t.OrderSysID, sysid);
  ctp_set_text(t.TradeID, tid);
  ctp_set_text(t.TradingDay, day);
  ctp_set_text(t.TradeDate, day);
  ctp_set_text(t.TradeTime, "09:31:00");
  t.Direction = dir;
  t.OffsetFlag = offset;
  t.HedgeFlag = '1';
  t.Volume = volume;
  t.Price = price;
  t.TradeType = '\0';  // NUL, as some fronts send it
  return t;
}

struct Rig {
  explicit Rig(double reply_timeout_s = 5.0) {
    fg::runtime_settings().set(fg::RuntimeSettings::ReplyTimeout, reply_timeout_s);
    o.qry_freq = 1000001;
    o.ftd_pkg_freq = 1000001;
    api = std::make_unique<fg::InprocTraderApi>(o);
    fg::TraderGatewayArgs a;
    a.BrokerID = "9999";
    a.UserID = "100001";
    a.Password = "pw";
    a.AuthCode = "ac";
    a.TradeFrontAddr = "tcp://127.0.0.1:1";  // never connected: the probe is the policy's
    a.flowfile = tmp.path().string();
    a.FTDmaxsize = std::make_shared<fg::RateTable>(std::initializer_list<std::pair<std::string, int64_t>>{
        {"Session", 1000000}, {"ReqQry", 1000000}, {"OrderInsert", 1000000}, {"OrderAction", 1000000},
        {"order_exe", 1000000}, {"ex_order_exe", 1000000}});
    a.Notify.emplace_back("ans_queue", fg::owner_chan(ans));
    a.Notify.emplace_back("rtn_queue", fg::owner_chan(rtn));
    a.policy = fgtest::inproc_policy(*api);
    t = fg::TraderGateway::create(std::move(a));
    EXPECT_TRUE(fgtest::wait_ready(*ans, 20s));
    settle();
    // The refresh queries are answered with an error, so the dispatcher pushes nothing of its
    // own: what reaches the owner's channel is the trade thread's.
    api->answer_error("ReqQryInvestorPosition", 90, "CTP:test");
    api->answer_error("ReqQryTradingAccount", 90, "CTP:test");
    std::lock_guard lk(t->data_lock());
    auto& ins = t->instrument_book().instruments;
    for (Record r : {instrument("rb2601", "SHFE", 10), instrument("m2605", "DCE", 10), instrument("SR605", "CZCE", 10)}) {
      const Value id = r.at(Value("InstrumentID"));
      ins.set(id, Value(std::move(r)));
    }
    Record& acc = t->accounting().books().account;
    for (const char* k : {"static_balance", "Commission", "CashIn", "FrozenCash", "DeliveryMargin"})
      acc.set(Value(k), Value(k == std::string("static_balance") ? 100000.0 : 0.0));
    acc.set(Value("local_timestamp"), Value(0.0));
  }
  ~Rig() {
    t.reset();
    fg::runtime_settings().reset();
  }

  // Books an order as the order-return thread would: through the order book's store function.
  void book_order(const std::string& oid, const std::string& id, const std::string& exchange,
                  const std::string& sysid, const char* offset, int traded, const char* status = "0",
                  int original = 0) {
    std::lock_guard lk(t->data_lock());
    auto& ob = t->orders().books();
    fg::books::store_order(ob.orders, ob.index, oid,
                           Record{{"order_id", Value(oid)},
                                  {"InstrumentID", Value(id)},
                                  {"ExchangeID", Value(exchange)},
                                  {"OrderSysID", Value(sysid)},
                                  {"OrderStatus", Value(status)},
                                  {"CombOffsetFlag", Value(offset)},
                                  {"Direction", Value("0")},
                                  {"VolumeTotalOriginal", Value(original ? original : traded)},
                                  {"VolumeTraded", Value(traded)},
                                  {"VolumeTotal", Value(original ? original - traded : 0)},
                                  {"LimitPrice", Value(3500.0)}});
  }
  // Drops what the initialisation pushed.
  void settle() {
    while (rtn->try_get_for(50ms)) {
    }
  }
  void fill(const CThostFtdcTradeField& f) {
    CThostFtdcTradeField copy = f;
    api->spi()->OnRtnTrade(&copy);
  }
  // The kinds of the next notices pushed ("pos", "account", "trade"), waiting up to `limit`.
  std::vector<std::string> notices(std::size_t n, std::chrono::milliseconds limit = 5000ms) {
    std::vector<std::string> out;
    while (out.size() < n) {
      auto v = rtn->try_get_for(limit);
      if (!v) break;
      out.push_back(fg::books::plain(v->as_map().entries().front().first));
      last.push_back(*v);
    }
    return out;
  }
  Value book(fg::TraderBook b) const { return t->book(b); }
  // The link drops and the trader logs in again, the front answering `day`; the login's own
  // notices are dropped, and the refresh queries answer with an error again after it.
  void relogin(const std::string& day) {
    api->options().trading_day = day;
    api->clear_error("ReqQryTradingAccount");  // the re-initialisation ends on its answer
    api->disconnect(0x1001);
    api->connect();
    auto ready = ans->try_get_for(10s);
    ASSERT_TRUE(ready && *ready == Value(true));
    api->answer_error("ReqQryTradingAccount", 90, "CTP:test");
    settle();
  }
  // The keys of the trade notices among those taken so far.
  std::vector<std::string> trade_notices() const {
    std::vector<std::string> out;
    for (const Value& v : last)
      if (const Value* t = v.as_map().find(Value("trade")))
        for (const auto& [k, x] : t->as_map()) out.push_back(k.as_str());
    return out;
  }
  std::string log_text() const { return slurp(fg::daily_log_path(t->logfile(), "", fg::log_now())); }

  TempDir tmp;
  fg::InprocTraderApi::Options o;
  std::unique_ptr<fg::InprocTraderApi> api;
  std::shared_ptr<fg::ThreadChan> ans = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> rtn = std::make_shared<fg::ThreadChan>();
  std::unique_ptr<fg::TraderGateway> t;
  std::vector<Value> last;
};

Record at(const Value& book, const std::string& key) { return book.as_map().at(Value(key)).as_map(); }

// ------------------------------------------------------------------ booking and notices

TEST(TradeIntake, OpeningFillBooksOnceAndTellsInOrder) {
  SettingsGuard g;
  Rig r;
  r.book_order("1_1_1", "rb2601", "SHFE", "S1", "0", 2);
  const std::size_t pos_q = r.api->count("ReqQryInvestorPosition");
  const std::size_t acc_q = r.api->count("ReqQryTradingAccount");
  r.fill(trade("rb2601", "SHFE", "S1", "T1", '0', '0', 2, 3500.0));
  EXPECT_EQ(r.notices(3), (std::vector<std::string>{"pos", "account", "trade"}));

  const std::string key = "SHFE_S1_T1";
  const Record booked = at(r.book(fg::TraderBook::TradeDict), key);
  EXPECT_EQ(booked.at(Value("TradeType")), Value("0"));  // NUL became "0"
  EXPECT_EQ(booked.at(Value("trade_id")), Value(key));
  EXPECT_EQ(booked.at(Value("FrontID_SessionID")), Value("1_1234567"));
  // The lot: the trade's day, its TradeID, type "0"; margins by the position's rates.
  const Record lot = at(r.book(fg::TraderBook::PositionDetailDict), "rb260120261214" "0" "T1" "0");
  EXPECT_EQ(lot.at(Value("Volume")), Value(2));
  EXPECT_EQ(lot.at(Value("Margin")), Value(7000.0));
  EXPECT_EQ(lot.at(Value("ExchMargin")), Value(5600.0));
  // The order's fill list and price.
  const Record order = at(r.book(fg::TraderBook::OrderDict), "1_1_1");
  EXPECT_EQ(order.at(Value("trades_list")).as_list().size(), 1u);
  EXPECT_EQ(order.at(Value("trade_price")), Value(3500.0));
  // The pushed notices carry the position, the recomputed account and the trade.
  EXPECT_TRUE(r.last[0].as_map().at(Value("pos")).as_map().contains(Value("rb2601")));
  EXPECT_EQ(r.last[1].as_map().at(Value("account")).as_map().at(Value("CurrMargin")).as_float() > 0, true);
  EXPECT_TRUE(r.last[2].as_map().at(Value("trade")).as_map().contains(Value(key)));
  EXPECT_TRUE(r.api->wait_calls("ReqQryInvestorPosition", pos_q + 1, 5000ms));
  EXPECT_TRUE(r.api->wait_calls("ReqQryTradingAccount", acc_q + 1, 5000ms));

  // The same trade again (a replay): nothing is pushed, queried or changed.
  r.fill(trade("rb2601", "SHFE", "S1", "T1", '0', '0', 2, 3500.0));
  EXPECT_TRUE(r.notices(1, 300ms).empty());
  EXPECT_EQ(r.book(fg::TraderBook::TradeDict).as_map().size(), 1u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r.api->count("ReqQryTradingAccount"), acc_q + 1);
}

// An opening fill takes its lot's margin rates from the position record of its instrument; where
// none is stored yet, from the four figures a record built then would carry, without building
// one: each rate shape against the record get_position builds and stores just after.
TEST(TradeIntake, LotMarginRatesAreThoseOfTheRecordABuildWouldStore) {
  SettingsGuard g;
  Rig r;
  const double nan = std::nan("");
  struct Case {
    const char* id;
    double long_money, short_money, long_volume, short_volume;
  };
  const Case cases[] = {{"a1", 0.1, 0.12, 0.0, 0.0},  {"a2", 0.0, 0.0, 0.0, 0.0},  {"a3", 0.0, 0.0, 5.0, 6.0},
                        {"a4", nan, 0.1, 0.0, 0.0},   {"a5", 0.0, 0.1, 0.0, 0.0},  {"a6", 0.0, 0.0, 0.0, 7.0}};
  {
    std::lock_guard lk(r.t->data_lock());
    for (const Case& c : cases) {
      Record ins = instrument(c.id, "SHFE", 10);
      ins.set(Value("LongMarginRatioByMoney"), Value(c.long_money));
      ins.set(Value("ShortMarginRatioByMoney"), Value(c.short_money));
      ins.set(Value("LongMarginRatioByVolume"), Value(c.long_volume));
      ins.set(Value("ShortMarginRatioByVolume"), Value(c.short_volume));
      ins.set(Value("LongMarginRatio"), Value(0.07));
      ins.set(Value("ShortMarginRatio"), Value(0.09));
      r.t->instrument_book().instruments.set(Value(c.id), Value(ins));
    }
  }
  fg::Positions& p = r.t->positions();
  for (const Case& c : cases) {
    const Value id(c.id);
    const Value rates = p.lot_margin_rates(id);
    EXPECT_FALSE(r.book(fg::TraderBook::Position).as_map().contains(id)) << c.id << ": nothing stored";
    const Value built = p.get_position(id, Value(true), Value());
    for (const char* k : {"margin_rate_long", "margin_rate_short", "margin_volume_long", "margin_volume_short"})
      EXPECT_EQ(fg::repr(rates.as_map().at(Value(k))), fg::repr(built.as_map().at(Value(k)))) << c.id << " " << k;
    // Once stored, the stored record itself.
    EXPECT_EQ(fg::repr(p.lot_margin_rates(id)), fg::repr(built)) << c.id;
  }
  // An id the builder cannot compute is answered as get_position answers it.
  EXPECT_TRUE(p.lot_margin_rates(Value("zz999")).as_map().empty());
}

// SR605 without margin rates in its instrument record (the account step must ask the front for
// them) and one working buy of it, 1_1_9 at 5000.
void working_sr605_without_margin_rates(Rig& r) {
  std::lock_guard lk(r.t->data_lock());
  Record sr = instrument("SR605", "CZCE", 10);
  for (const char* k : {"LongMarginRatioByMoney", "ShortMarginRatioByMoney", "LongMarginRatioByVolume",
                        "ShortMarginRatioByVolume"})
    sr.erase(Value(k));
  r.t->instrument_book().instruments.set(Value("SR605"), Value(sr));
  auto& ob = r.t->orders().books();
  fg::books::store_order(ob.orders, ob.index, "1_1_9",
                         Record{{"order_id", Value("1_1_9")}, {"InstrumentID", Value("SR605")},
                                {"ExchangeID", Value("CZCE")}, {"OrderSysID", Value("S9")},
                                {"OrderStatus", Value("3")}, {"CombOffsetFlag", Value("0")},
                                {"Direction", Value("0")}, {"VolumeTotalOriginal", Value(1)},
                                {"VolumeTraded", Value(0)}, {"VolumeTotal", Value(1)},
                                {"LimitPrice", Value(5000.0)}});
}

// The account step may ask the front for a rate and wait for its answer (here the margin rate of
// a working order's instrument, not cached): the fill's notices and queries go out in one batch
// of wakes, held back only where nothing waits, so the rate query is never held up behind them.
TEST(TradeIntake, AccountStepWaitingForARateStillTellsInOrder) {
  SettingsGuard g;
  Rig r;
  working_sr605_without_margin_rates(r);
  const std::size_t rate_queries = r.api->count("ReqQryInstrumentMarginRate");
  r.book_order("1_1_1", "rb2601", "SHFE", "S1", "0", 1);
  r.fill(trade("rb2601", "SHFE", "S1", "T1", '0', '0', 1, 3500.0));
  EXPECT_EQ(r.notices(3), (std::vector<std::string>{"pos", "account", "trade"}));
  EXPECT_GT(r.api->count("ReqQryInstrumentMarginRate"), rate_queries);
  // The next fill goes through as quickly: the rate is cached now.
  r.book_order("1_1_2", "rb2601", "SHFE", "S2", "0", 1);
  r.fill(trade("rb2601", "SHFE", "S2", "T2", '0', '0', 1, 3500.0));
  EXPECT_EQ(r.notices(3), (std::vector<std::string>{"pos", "account", "trade"}));
}

// An account answer after the ready signal composed before a fill the intake has booked (its
// request's answer came before the fill's return) would take the fill's money back out. The first
// time it is left out, its caller gets the account as the books hold it, and the query is asked
// again once the fills are taken; after the last re-ask it is not asked again, and as it is older
// than the money the account holds the books keep the fill while only its caller gets the answer
// as it came. An answer that counts the fill is merged. Run on the account branch itself, so that
// the answer is taken after the fill every time.
TEST(TradeIntake, AnAccountAnswerOlderThanABookedFillNeverTakesItsMoneyBack) {
  SettingsGuard g;
  Rig r;
  fg::TraderGateway& t = *r.t;
  const struct {
    const char* why;
    int asked_again_before;  // the query's re-asks so far
    bool after_fill;         // its answer came after the fill's return (it counts the fill)
    bool left_out;           // asked again, its caller given the books' account
    bool merged;             // its figures in the books
  } rows[] = {
      {"a first answer older than the fill", 0, false, true, false},
      {"an answer asked again three times already", 3, false, false, false},
      {"an answer that counts the fill", 0, true, false, true},
  };
  const std::string again_line = " -资金查询结果早于已入账成交,待成交入账后重新查询";
  int k = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    ++k;
    const std::string oid = "1_1_" + std::to_string(k), sysid = "S" + std::to_string(k), tid = "T" + std::to_string(k);
    r.book_order(oid, "rb2601", "SHFE", sysid, "0", 1);
    fg::RequestRef q;
    auto ask = [&] {
      q = t.sendreq("ReqQryTradingAccount",
                    Record{{"wait_return", true}, {"account_recheck", row.asked_again_before}});
      // The front's (error) answer came: the trades its answer counts are those before now.
      EXPECT_EQ(t.wait_outcome(q), Value());
    };
    if (!row.after_fill) ask();
    r.settle();  // the notices of the row before
    r.fill(trade("rb2601", "SHFE", sysid, tid, '0', '0', 1, 3500.0));
    ASSERT_EQ(r.notices(3), (std::vector<std::string>{"pos", "account", "trade"}));
    // The intake is through the fill's return (its notices go out a moment before): the k-th.
    ASSERT_TRUE(fgtest::eventually([&] {
      std::lock_guard lk(t.data_lock());
      return t.trades().intake().handled_after(k - 1);
    }));
    if (row.after_fill) ask();
    const Record booked = r.book(fg::TraderBook::AccountDict).as_map();
    const double fee = booked.at(Value("Commission")).as_float();
    ASSERT_GT(fee, 0.0);
    const std::size_t lines = fgtest::count_of(r.log_text(), again_line);
    auto p = fg::responses::Packet{};
    p.rsp = Record{{"PreBalance", 100000.0}, {"Deposit", 0.0}, {"Withdraw", 0.0}, {"Balance", 100000.0},
                   {"Available", 100000.0}, {"CurrMargin", 0.0}, {"Commission", 0.5}};
    p.nRequestID = Value(q->number());
    p.bIsLast = true;
    p.reqfunc = "OnRspQryTradingAccount";
    p.kw = Record{{"reqfunc", "ReqQry"}, {"reqoper", "查询账户资金"}};
    fg::responses::on_trading_account(t, p);
    const std::optional<Value> answer = t.wait_answer(q, 5000ms);
    ASSERT_TRUE(answer && answer->is_map());
    const double books_fee = r.book(fg::TraderBook::AccountDict).as_map().at(Value("Commission")).as_float();
    EXPECT_EQ(books_fee, row.merged ? 0.5 : fee);
    EXPECT_EQ(answer->as_map().at(Value("Commission")).as_float(), row.left_out ? fee : 0.5);
    EXPECT_EQ(fgtest::count_of(r.log_text(), again_line), lines + (row.left_out ? 1u : 0u));
    if (row.left_out) {
      // Asked again, counted as its first re-ask.
      EXPECT_TRUE(fgtest::eventually([&] {
        for (std::int64_t n : t.ReqID_numbers())
          if (fg::RequestRef a = t.ReqID(n); a && n > q->number() && a->get("account_recheck") == Value(1)) return true;
        return false;
      }));
    }
  }
}

// An account answer in two packets, composed before a fill the intake has booked: each packet is
// placed by the answer's one arrival mark, so the last packet meets the guards as the first does.
// The first (not last) is older than the account's money and stays out of the books; the last is
// left out, its caller given the books' account, and the query asked again. (The mark used to be
// let go at the first packet: the last one then had no place and its figures were merged.)
TEST(TradeIntake, EveryPacketOfAnAccountAnswerOlderThanABookedFillStaysOut) {
  SettingsGuard g;
  Rig r;
  fg::TraderGateway& t = *r.t;
  const std::string again_line = " -资金查询结果早于已入账成交,待成交入账后重新查询";
  r.book_order("1_1_1", "rb2601", "SHFE", "S1", "0", 1);
  const fg::RequestRef q = t.sendreq("ReqQryTradingAccount", Record{{"wait_return", true}});
  // The front's (error) answer came: the answer counts no trade.
  EXPECT_EQ(t.wait_outcome(q), Value());
  r.settle();
  r.fill(trade("rb2601", "SHFE", "S1", "T1", '0', '0', 1, 3500.0));
  ASSERT_EQ(r.notices(3), (std::vector<std::string>{"pos", "account", "trade"}));
  ASSERT_TRUE(fgtest::eventually([&] {
    std::lock_guard lk(t.data_lock());
    return t.trades().intake().handled_after(0);
  }));
  const double fee = r.book(fg::TraderBook::AccountDict).as_map().at(Value("Commission")).as_float();
  ASSERT_GT(fee, 0.0);
  const std::size_t lines = fgtest::count_of(r.log_text(), again_line);
  const double packet_fees[] = {0.5, 0.7};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    auto p = fg::responses::Packet{};
    p.rsp = Record{{"PreBalance", 100000.0}, {"Deposit", 0.0}, {"Withdraw", 0.0}, {"Balance", 100000.0},
                   {"Available", 100000.0}, {"CurrMargin", 0.0}, {"Commission", packet_fees[k]}};
    p.nRequestID = Value(q->number());
    p.bIsLast = k == 1;
    p.reqfunc = "OnRspQryTradingAccount";
    p.kw = Record{{"reqfunc", "ReqQry"}, {"reqoper", "查询账户资金"}};
    fg::responses::on_trading_account(t, p);
    EXPECT_EQ(r.book(fg::TraderBook::AccountDict).as_map().at(Value("Commission")).as_float(), fee);
  }
  const std::optional<Value> answer = t.wait_answer(q, 5000ms);
  ASSERT_TRUE(answer && answer->is_map());
  EXPECT_EQ(answer->as_map().at(Value("Commission")).as_float(), fee);
  EXPECT_EQ(fgtest::count_of(r.log_text(), again_line), lines + 1u);
}

// A fill under a booked key whose facts differ is not booked again, but it is not silent either:
// one line per key names what changed; a plain replay stays quiet.
TEST(TradeIntake, ChangedFactsUnderABookedKeyAreLoggedOnce) {
  SettingsGuard g;
  Rig r;
  r.book_order("1_1_1", "rb2601", "SHFE", "S1", "0", 2);
  r.fill(trade("rb2601", "SHFE", "S1", "T1", '0', '0', 2, 3500.0));
  ASSERT_EQ(r.notices(3), (std::vector<std::string>{"pos", "account", "trade"}));
  r.fill(trade("rb2601", "SHFE", "S1", "T1", '0', '0', 2, 3500.0));  // a replay
  r.fill(trade("rb2605", "SHFE", "S1", "T1", '1', '0', 3, 3510.0));  // the same key, other facts
  r.fill(trade("rb2601", "SHFE", "S1", "T1", '0', '0', 5, 3500.0));  // and again: logged already
  const std::string line = " -成交编号已登记但内容不同,已忽略:SHFE_S1_T1,变化:InstrumentID:'rb2601'->'rb2605',"
                           "Direction:'0'->'1',Volume:2->3,Price:3500.0->3510.0\n";
  ASSERT_TRUE(fgtest::eventually([&] { return r.log_text().find(line) != std::string::npos; }));
  EXPECT_TRUE(r.notices(1, 300ms).empty());
  const std::string log = r.log_text();
  EXPECT_EQ(log.find("成交编号已登记但内容不同"), log.rfind("成交编号已登记但内容不同"));
  const Record booked = at(r.book(fg::TraderBook::TradeDict), "SHFE_S1_T1");
  EXPECT_EQ(booked.at(Value("InstrumentID")), Value("rb2601"));
  EXPECT_EQ(booked.at(Value("Volume")), Value(2));
}

TEST(TradeIntake, ClosingFillTakesTheLotInOneHold) {
  SettingsGuard g;
  Rig r;
  r.book_order("1_1_1", "rb2601", "SHFE", "S1", "0", 2);
  r.fill(trade("rb2601", "SHFE", "S1", "T1", '0', '0', 2, 3500.0));
  ASSERT_EQ(r.notices(3).size(), 3u);
  // Close today one of the two: pass A scales the lot to 1 and books the profit.
  r.book_order("1_1_2", "rb2601", "SHFE", "S2", "3", 1);
  r.fill(trade("rb2601", "SHFE", "S2", "T2", '1', '3', 1, 3510.0));
  EXPECT_EQ(r.notices(3), (std::vector<std::string>{"pos", "account", "trade"}));
  const Record lot = at(r.book(fg::TraderBook::PositionDetailDict), "rb260120261214" "0" "T1" "0");
  EXPECT_EQ(lot.at(Value("Volume")), Value(1));
  EXPECT_EQ(lot.at(Value("Margin")), Value(3500.0));
  EXPECT_EQ(lot.at(Value("CloseProfitByDate")), Value(100.0));
  // The recompute took the totals of the lot book: the close's profit is the account's.
  EXPECT_EQ(r.book(fg::TraderBook::AccountDict).as_map().at(Value("CloseProfit")), Value(100.0));
  // A close on an exchange-less day rule: "4" (close yesterday) takes no lot opened today.
  r.book_order("1_1_3", "rb2601", "SHFE", "S3", "4", 1);
  r.fill(trade("rb2601", "SHFE", "S3", "T3", '1', '4', 1, 3510.0));
  ASSERT_EQ(r.notices(3).size(), 3u);
  EXPECT_EQ(at(r.book(fg::TraderBook::PositionDetailDict), "rb260120261214" "0" "T1" "0").at(Value("Volume")),
            Value(1));
  // Lot keys come without end over a day: the opened and the closed lot keep theirs as plain
  // text, never in the process's table of interned texts (kept for good).
  for (const auto& [key, lot] : r.book(fg::TraderBook::PositionDetailDict).as_map().entries())
    EXPECT_EQ(key.interned(), nullptr) << key.as_str();
}

TEST(TradeIntake, UnknownInstrumentIsBookedAndPushedWithoutBookChanges) {
  SettingsGuard g;
  Rig r;
  r.book_order("1_1_1", "zz9999", "SHFE", "S1", "0", 1);
  r.fill(trade("zz9999", "SHFE", "S1", "T1", '0', '0', 1, 10.0));
  // No position to push; the account recompute fails on the unknown fee (logged).
  EXPECT_EQ(r.notices(1), std::vector<std::string>{"trade"});
  EXPECT_TRUE(r.book(fg::TraderBook::PositionDetailDict).as_map().empty());
  EXPECT_NE(r.log_text().find(" -成交处理跳过:zz9999,原因:合约信息不存在,成交:SHFE_S1_T1"), std::string::npos);
}

// ------------------------------------------------------------------ the order link

TEST(TradeIntake, TradeBeforeOrderWaitsForTheBookingNotForTheClock) {
  SettingsGuard g;
  Rig r(30.0);  // a wait that only the booking can end within the test
  r.fill(trade("rb2601", "SHFE", "S1", "T1", '0', '0', 2, 3500.0));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(r.notices(1, 100ms).empty());
  const auto booked_at = std::chrono::steady_clock::now();
  r.book_order("1_1_1", "rb2601", "SHFE", "S1", "0", 2);
  EXPECT_EQ(r.notices(3), (std::vector<std::string>{"pos", "account", "trade"}));
  EXPECT_LT(std::chrono::steady_clock::now() - booked_at, 2s);
  EXPECT_EQ(at(r.book(fg::TraderBook::OrderDict), "1_1_1").at(Value("trade_price")), Value(3500.0));
}

TEST(TradeIntake, OrphanIsParkedLaterFillsGoOnAndItFinishesWhenItsOrderComes) {
  SettingsGuard g;
  Rig r(0.2);
  r.fill(trade("rb2601", "SHFE", "S9", "T9", '0', '0', 1, 3500.0));  // its order is withheld
  r.book_order("1_1_2", "rb2601", "SHFE", "S2", "0", 1);
  r.fill(trade("rb2601", "SHFE", "S2", "T2", '0', '0', 1, 3501.0));
  EXPECT_EQ(r.notices(3), (std::vector<std::string>{"pos", "account", "trade"}));
  EXPECT_TRUE(r.last.back().as_map().at(Value("trade")).as_map().contains(Value("SHFE_S2_T2")));
  EXPECT_TRUE(eventually([&] { return r.t->trades().intake().parked() == std::vector<std::string>{"SHFE_S9_T9"}; }));
  EXPECT_NE(r.log_text().find(" -成交未找到对应委托,已暂存:SHFE_S9_T9"), std::string::npos);
  // The orphan is booked (a replay of it is a duplicate) but has no lot yet.
  EXPECT_TRUE(r.book(fg::TraderBook::TradeDict).as_map().contains(Value("SHFE_S9_T9")));
  EXPECT_FALSE(r.book(fg::TraderBook::PositionDetailDict).as_map().contains(Value("rb260120261214" "0" "T9" "0")));

  r.book_order("1_1_9", "rb2601", "SHFE", "S9", "0", 1);
  EXPECT_EQ(r.notices(3), (std::vector<std::string>{"pos", "account", "trade"}));
  EXPECT_TRUE(r.last.back().as_map().at(Value("trade")).as_map().contains(Value("SHFE_S9_T9")));
  EXPECT_TRUE(r.book(fg::TraderBook::PositionDetailDict).as_map().contains(Value("rb260120261214" "0" "T9" "0")));
  EXPECT_TRUE(r.t->trades().intake().parked().empty());
}

TEST(TradeIntake, LaterOrderReturnRefreshesTheFillListAndPrice) {
  SettingsGuard g;
  Rig r;
  // The 3-lot order is booked while only the first of its two fills has traded.
  r.book_order("1_1_1", "rb2601", "SHFE", "S1", "0", 1, "1", 3);
  r.fill(trade("rb2601", "SHFE", "S1", "T1", '0', '0', 1, 3500.0));
  ASSERT_EQ(r.notices(3).size(), 3u);
  r.fill(trade("rb2601", "SHFE", "S1", "T2", '0', '0', 2, 3503.0));
  ASSERT_EQ(r.notices(3).size(), 3u);
  // The trades add up to 3 while the order still says 1: no list.
  EXPECT_TRUE(at(r.book(fg::TraderBook::OrderDict), "1_1_1").at(Value("trades_list")).as_list().empty());
  // The order's last return comes after both trades: the store path links them.
  r.book_order("1_1_1", "rb2601", "SHFE", "S1", "0", 3, "0");
  const Record order = at(r.book(fg::TraderBook::OrderDict), "1_1_1");
  EXPECT_EQ(order.at(Value("trades_list")).as_list().size(), 2u);
  EXPECT_EQ(order.at(Value("trade_price")), Value(3502.0));
}

// The intake writes the fill list into the book's order in place once its own look-up copy is let
// go: an order record someone else holds (a notice the strategy still has) keeps what it held,
// and the order the close reads (its InstrumentID) is still the fill's.
TEST(TradeIntake, TheFillListIsWrittenIntoTheBookedOrderAndAHeldCopyKeepsWhatItHeld) {
  SettingsGuard g;
  Rig r;
  r.book_order("1_1_1", "rb2601", "SHFE", "S1", "0", 1);
  r.book_order("1_1_2", "rb2601", "SHFE", "S2", "3", 1);
  Record held;
  {
    std::lock_guard lk(r.t->data_lock());
    held = std::as_const(r.t->orders().books().orders).at(Value("1_1_1")).as_map();
  }
  r.fill(trade("rb2601", "SHFE", "S1", "T1", '0', '0', 1, 3500.0));
  ASSERT_EQ(r.notices(3).size(), 3u);
  r.fill(trade("rb2601", "SHFE", "S2", "T2", '1', '3', 1, 3510.0));
  ASSERT_EQ(r.notices(3).size(), 3u);
  for (const auto& [oid, price] : {std::pair<const char*, double>{"1_1_1", 3500.0}, {"1_1_2", 3510.0}}) {
    const Record order = at(r.book(fg::TraderBook::OrderDict), oid);
    ASSERT_EQ(order.at(Value("trades_list")).as_list().size(), 1u) << oid;
    EXPECT_EQ(order.at(Value("trade_price")), Value(price)) << oid;
    EXPECT_EQ(order.at(Value("InstrumentID")), Value("rb2601")) << oid;
  }
  EXPECT_FALSE(held.contains(Value("trades_list")));
  EXPECT_FALSE(held.contains(Value("trade_price")));
  // The close found the lot the opening fill left: it closed it.
  EXPECT_EQ(at(r.book(fg::TraderBook::PositionDetailDict), "rb2601" "20261214" "0" "T1" "0").at(Value("Volume")),
            Value(0));
}

TEST(TradeIntake, BookingAnOrderReadsItWithoutCopyingWhatAnotherHolderShares) {
  // The booking hook only reads the stored order: while the sender still holds the record (its
  // notice), the book's order keeps sharing its body instead of a copy of it for every order.
  SettingsGuard g;
  Rig r;
  r.book_order("1_1_1", "rb2601", "SHFE", "S1", "0", 1);
  std::lock_guard lk(r.t->data_lock());
  auto& ob = r.t->orders().books();
  for (const auto& [oid, sysid, traded] : {std::tuple{"1_1_2", "S2", 1}, {"1_1_3", "S3", 0}}) {
    SCOPED_TRACE(oid);
    // A copy of a booked order (its keys' layout already given), with values of its own.
    Record order = std::as_const(ob.orders).at(Value("1_1_1")).as_map();
    order.set(Value("order_id"), Value(oid));
    order.set(Value("OrderSysID"), Value(sysid));
    order.set(Value("VolumeTraded"), Value(traded));
    const Record held = order;  // the sender's share
    const Record& stored = fg::books::store_order(ob.orders, ob.index, oid, order);
    EXPECT_TRUE(stored.shares_body_with(held));
    EXPECT_EQ(stored.at(Value("VolumeTraded")), Value(traded));
  }
}

TEST(TradeIntake, StopEndsTheOrderWaitAtOnce) {
  SettingsGuard g;
  Rig r(30.0);
  r.fill(trade("rb2601", "SHFE", "S1", "T1", '0', '0', 1, 3500.0));
  std::this_thread::sleep_for(100ms);
  const auto begun = std::chrono::steady_clock::now();
  r.t->close();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
}

// ------------------------------------------------------------------ login hold

TEST(TradeIntake, FillHeldWhileLoggedOutIsProcessedAfterLogin) {
  SettingsGuard g;
  Rig r;
  r.book_order("1_1_1", "rb2601", "SHFE", "S1", "0", 1);
  r.api->options().connect_on_init = false;
  r.api->disconnect(0x1001);
  r.fill(trade("rb2601", "SHFE", "S1", "T1", '0', '0', 1, 3500.0));
  EXPECT_TRUE(r.notices(1, 300ms).empty());
  EXPECT_FALSE(r.book(fg::TraderBook::TradeDict).as_map().contains(Value("SHFE_S1_T1")));
  // The fill's return came before the login's lots answer, which holds its lot, as a front's does.
  CThostFtdcInvestorPositionDetailField lot{};
  ctp_set_text(lot.InstrumentID, "rb2601");
  ctp_set_text(lot.ExchangeID, "SHFE");
  ctp_set_text(lot.OpenDate, "20261214");
  ctp_set_text(lot.TradingDay, "20261214");
  ctp_set_text(lot.TradeID, "T1");
  lot.Direction = '0';
  lot.TradeType = '0';
  lot.HedgeFlag = '1';
  lot.Volume = 1;
  lot.OpenPrice = 3500.0;
  r.api->options().details.push_back(lot);
  r.api->clear_error("ReqQryTradingAccount");  // the re-initialisation ends on its answer
  r.api->connect();
  auto ready = r.ans->try_get_for(10s);
  ASSERT_TRUE(ready && *ready == Value(true));
  // Booked after the login, once, with its lot (1 lot: the answer's, not taken a second time);
  // the trade notice comes once.
  EXPECT_TRUE(eventually([&] {
    return r.book(fg::TraderBook::TradeDict).as_map().contains(Value("SHFE_S1_T1")) &&
           r.book(fg::TraderBook::PositionDetailDict).as_map().contains(Value("rb260120261214" "0" "T1" "0"));
  }));
  EXPECT_EQ(r.book(fg::TraderBook::PositionDetailDict).as_map().at(Value("rb260120261214" "0" "T1" "0")).as_map().at(
                Value("Volume")),
            Value(1));
  auto trade_notices = [&] {
    int n = 0;
    for (const Value& v : r.last)
      if (v.as_map().contains(Value("trade")) && v.as_map().at(Value("trade")).as_map().contains(Value("SHFE_S1_T1")))
        ++n;
    return n;
  };
  // Its notice comes (each take waits up to 20 s); then none more within half a second.
  while (trade_notices() == 0 && !r.notices(1, 20000ms).empty()) {
  }
  r.notices(100, 500ms);
  EXPECT_EQ(trade_notices(), 1);
}

// ------------------------------------------------------------------ trading days

// One trade return of a later trading day, naming an order of ours or none, moves nothing: it is
// held apart, logged, and no book or notice follows from it; today's fills go on. A login that
// answers its day takes it as any return (the login's lots answer, composed after it, holds its
// lot: it is booked once, and no second lot opens).
TEST(TradeIntake, ALaterDaysFillWaitsForALoginOfItsDay) {
  SettingsGuard g;
  Rig r(0.2);
  r.book_order("1_1_1", "rb2601", "SHFE", "S1", "0", 0, "3", 2);
  r.fill(trade("rb2601", "SHFE", "S1", "T7", '0', '0', 1, 3500.0, "20261215"));
  r.fill(trade("rb2601", "SHFE", "S8", "T8", '0', '0', 1, 3500.0, "20991231"));
  r.book_order("1_1_2", "rb2601", "SHFE", "S2", "0", 1);
  r.fill(trade("rb2601", "SHFE", "S2", "T2", '0', '0', 1, 3500.0));
  EXPECT_EQ(r.notices(3), (std::vector<std::string>{"pos", "account", "trade"}));
  EXPECT_EQ(r.trade_notices(), std::vector<std::string>{"SHFE_S2_T2"});
  const std::string log = r.log_text();
  EXPECT_NE(log.find(" -成交属于较晚交易日,暂存至该交易日开始:SHFE_S1_T7,交易日:20261215"), std::string::npos);
  EXPECT_NE(log.find(" -成交属于较晚交易日,暂存至该交易日开始:SHFE_S8_T8,交易日:20991231"), std::string::npos);
  EXPECT_EQ(log.find(" -交易日已换为"), std::string::npos);
  const Value trades = r.book(fg::TraderBook::TradeDict);
  EXPECT_FALSE(trades.as_map().contains(Value("SHFE_S1_T7")));
  EXPECT_FALSE(trades.as_map().contains(Value("SHFE_S8_T8")));
  EXPECT_EQ(r.t->TradingDay(), "20261214");
  EXPECT_TRUE(r.t->trades().intake().parked().empty());
  // The resting order is today's still, untouched.
  EXPECT_EQ(at(r.book(fg::TraderBook::OrderDict), "1_1_1").at(Value("OrderStatus")), Value("3"));

  // The front starts 20261215: its lots answer holds the held fill's lot.
  CThostFtdcInvestorPositionDetailField lot{};
  ctp_set_text(lot.InstrumentID, "rb2601");
  ctp_set_text(lot.ExchangeID, "SHFE");
  ctp_set_text(lot.OpenDate, "20261215");
  ctp_set_text(lot.TradingDay, "20261215");
  ctp_set_text(lot.TradeID, "T7");
  lot.Direction = '0';
  lot.TradeType = '0';
  lot.HedgeFlag = '1';
  lot.Volume = 1;
  lot.OpenPrice = 3500.0;
  r.api->options().details.push_back(lot);
  r.relogin("20261215");
  r.book_order("1_1_7", "rb2601", "SHFE", "S1", "0", 1, "0", 1);  // the new day's order S1
  ASSERT_TRUE(eventually([&] {
    r.notices(1, 50ms);
    return r.trade_notices().size() == 2;
  }));
  EXPECT_EQ(r.trade_notices(), (std::vector<std::string>{"SHFE_S2_T2", "SHFE_S1_T7"}));
  const Value booked = r.book(fg::TraderBook::TradeDict);
  EXPECT_TRUE(booked.as_map().contains(Value("SHFE_S1_T7")));
  EXPECT_FALSE(booked.as_map().contains(Value("SHFE_S8_T8")));  // 20991231 waits still
  EXPECT_EQ(at(r.book(fg::TraderBook::PositionDetailDict), "rb260120261215" "0" "T7" "0").at(Value("Volume")), Value(1));
}

// A fill of day 1 parked for an order that never came; day 2 hands its first order and fill the
// same numbers (the fill the parked one's key), and the order is stored again (a login's order
// answer): that wakes the fills parked for its link, and the day-1 fill, whose trade is on day 1's
// shelf, must not be finished on day 2's trade and order (a second notice of day 2's fill).
TEST(TradeIntake, AFillParkedOnAnEarlierDayNeverFinishesOnANewDaysTrade) {
  SettingsGuard g;
  Rig r(0.2);
  r.fill(trade("rb2601", "SHFE", "S1", "T1", '0', '0', 1, 3500.0));
  ASSERT_TRUE(eventually([&] { return r.t->trades().intake().parked() == std::vector<std::string>{"SHFE_S1_T1"}; }));
  r.relogin("20261215");
  r.book_order("1_1_1", "rb2601", "SHFE", "S1", "0", 2);
  r.fill(trade("rb2601", "SHFE", "S1", "T1", '0', '0', 2, 3500.0, "20261215"));
  EXPECT_EQ(r.notices(3), (std::vector<std::string>{"pos", "account", "trade"}));
  EXPECT_EQ(at(r.book(fg::TraderBook::TradeDict), "SHFE_S1_T1").at(Value("Volume")), Value(2));
  // The order stored again wakes the parked fills of its link; then a fill of another order.
  r.book_order("1_1_1", "rb2601", "SHFE", "S1", "0", 2);
  r.book_order("1_1_3", "rb2601", "SHFE", "S3", "0", 1);
  r.fill(trade("rb2601", "SHFE", "S3", "T3", '0', '0', 1, 3500.0, "20261215"));
  ASSERT_TRUE(eventually([&] {
    r.notices(1, 50ms);
    const auto keys = r.trade_notices();
    return !keys.empty() && keys.back() == "SHFE_S3_T3";
  }));
  EXPECT_EQ(r.trade_notices(), (std::vector<std::string>{"SHFE_S1_T1", "SHFE_S3_T3"}));
  EXPECT_TRUE(r.t->trades().intake().parked().empty());
  // Day 2's lots: its own two fills, 2 lots and 1.
  EXPECT_EQ(at(r.book(fg::TraderBook::PositionDetailDict), "rb260120261215" "0" "T1" "0").at(Value("Volume")), Value(2));
  EXPECT_EQ(at(r.book(fg::TraderBook::PositionDetailDict), "rb260120261215" "0" "T3" "0").at(Value("Volume")), Value(1));
}

TEST(TradeIntake, StopWhileAFillIsHeldLoggedOutEndsAtOnce) {
  SettingsGuard g;
  fg::runtime_settings().set(fg::RuntimeSettings::Poll, 30.0);  // no re-check saves it
  Rig r;
  r.api->options().connect_on_init = false;
  r.api->disconnect(0x1001);
  r.fill(trade("rb2601", "SHFE", "S1", "T1", '0', '0', 1, 3500.0));
  std::this_thread::sleep_for(100ms);
  const auto begun = std::chrono::steady_clock::now();
  r.t->close();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  EXPECT_FALSE(r.t->worker("sendOnRtnTrade")->is_alive());
}

TEST(TradeIntake, FillTakenBeforeAReinitialisationChangesNoLotAfterIt) {
  SettingsGuard g;
  Rig r(30.0);
  // The fill passes the login hold and waits for its order...
  r.fill(trade("rb2601", "SHFE", "S1", "T1", '0', '0', 1, 3500.0));
  ASSERT_TRUE(eventually([&] { return r.book(fg::TraderBook::TradeDict).as_map().contains(Value("SHFE_S1_T1")); }));
  // ...while the connection is lost and the books are queried again (they hold the fill's lot
  // at a real front already).
  r.api->clear_error("ReqQryTradingAccount");
  r.api->disconnect(0x1001);
  r.api->connect();
  auto ready = r.ans->try_get_for(10s);
  ASSERT_TRUE(ready && *ready == Value(true));
  r.settle();
  r.book_order("1_1_1", "rb2601", "SHFE", "S1", "0", 1);
  ASSERT_TRUE(eventually([&] {
    for (const Value& v : (r.notices(1, 200ms), r.last))
      if (v.as_map().contains(Value("trade"))) return true;
    return false;
  }));
  EXPECT_FALSE(r.book(fg::TraderBook::PositionDetailDict).as_map().contains(Value("rb260120261214" "0" "T1" "0")));
}

TEST(TradeIntake, CombinationRowsCloseAndReleaseTheOtherLegWithRatesFetchedFirst) {
  SettingsGuard g;
  Rig r(1.0);
  const std::string comb = "SP m2605&m2609";
  {
    std::lock_guard lk(r.t->data_lock());
    auto& ins = r.t->instrument_book().instruments;
    Record leg2 = instrument("m2609", "DCE", 10);
    for (const char* k : {"LongMarginRatioByMoney", "ShortMarginRatioByMoney", "LongMarginRatioByVolume",
                          "ShortMarginRatioByVolume"})
      leg2.erase(Value(k));  // not cached: pass D's rates must be fetched before the close
    ins.set(Value("m2609"), Value(leg2));
    Record c = instrument(comb, "DCE", 10);
    c.set(Value("ProductClass"), Value("3"));
    ins.set(Value(comb), Value(c));
    auto& pb = r.t->positions().books();
    const Record position{{"margin_rate_long", Value(0.1)}, {"margin_rate_short", Value(0.1)},
                          {"margin_volume_long", Value(0)}, {"margin_volume_short", Value(0)}};
    auto leg_lot = [&](const char* id, const char* dir, const char* tid) {
      Record t{{"BrokerID", "9999"}, {"InvestorID", "100001"}, {"HedgeFlag", "1"}, {"Direction", dir},
               {"TradingDay", "20261210"}, {"TradeID", tid}, {"Volume", 2}, {"Price", 3000.0},
               {"SettlementID", 1}, {"TradeType", "4"}, {"ExchangeID", "DCE"}, {"InvestUnitID", ""},
               {"InstrumentID", id}};
      Record lot = fg::trades::opening_lot(t, position, fg::trades::LotMargins{}, false);
      lot.set(Value("CombInstrumentID"), Value(comb));
      fg::books::store_new_lot(pb.details, lot);
    };
    leg_lot("m2605", "0", "100");
    leg_lot("m2609", "1", "101");
    auto row = [&](int leg, const char* id, const char* dir, const char* tid, double margin) {
      Record row{{"ComTradeID", "100"}, {"OpenDate", "20261210"}, {"LegID", leg}, {"TradeID", tid},
                 {"InstrumentID", id}, {"CombInstrumentID", Value(comb)}, {"Direction", dir},
                 {"TotalAmt", 2}, {"Margin", margin}, {"ExchMargin", margin * 0.8}, {"ExchangeID", "DCE"}};
      pb.combine_details.set(Value(fg::books::combine_detail_key(row)), Value(row));
    };
    row(0, "m2605", "0", "100", 5000.0);
    row(1, "m2609", "1", "101", 0.0);
    r.t->positions().details_changed();
  }
  const std::size_t rate_queries = r.api->count("ReqQryInstrumentMarginRate");
  r.book_order("1_1_1", "m2605", "DCE", "S1", "1", 1);
  r.fill(trade("m2605", "DCE", "S1", "T1", '1', '1', 1, 3010.0));
  ASSERT_TRUE(eventually([&] {
    r.notices(1, 100ms);
    for (const Value& v : r.last)
      if (v.as_map().contains(Value("trade"))) return true;
    return false;
  }, 10000ms));
  std::set<std::string> pushed;
  for (const Value& v : r.last)
    if (const Value* p = v.as_map().find(Value("pos")))
      pushed.insert(fg::books::plain(p->as_map().entries().front().first));
  EXPECT_EQ(pushed, (std::set<std::string>{"m2605", "m2609", comb}));
  EXPECT_GT(r.api->count("ReqQryInstrumentMarginRate"), rate_queries);
  // One lot of the combination consumed on each leg's row; the other leg's excess released.
  const Value rows = r.book(fg::TraderBook::PositionCombineDetailDict);
  EXPECT_EQ(rows.as_map().at(Value("100" "20261210" "0" "100")).as_map().at(Value("TotalAmt")), Value(1));
  EXPECT_EQ(rows.as_map().at(Value("100" "20261210" "1" "101")).as_map().at(Value("TotalAmt")), Value(1));
  const Value lots = r.book(fg::TraderBook::PositionDetailDict);
  EXPECT_EQ(lots.as_map().at(Value("m26052026121001004")).as_map().at(Value("Volume")), Value(1));
  EXPECT_EQ(lots.as_map().at(Value("m26092026121011010")).as_map().at(Value("Volume")), Value(1));
}

// A spread bought (its rows not known yet: the front has not answered the query its open fill
// sent), then its m2605 leg closed alone: the close takes the m2605 leg lot, and the m2609 lot of
// the same fill (paired through the spread order's fills) leaves its leg lot for a lot of its own
// with margin, as the front releases the other leg of a broken combination. The rows are asked
// for again, so an answer composed before the close cannot give back rows the lots no longer hold.
TEST(TradeIntake, ALegClosedAloneReleasesTheOtherLegOfTheSameFillAndAsksForTheRowsAgain) {
  SettingsGuard g;
  Rig r(1.0);
  const std::string comb = "SP m2605&m2609";
  {
    std::lock_guard lk(r.t->data_lock());
    auto& ins = r.t->instrument_book().instruments;
    ins.set(Value("m2609"), Value(instrument("m2609", "DCE", 10)));
    Record c = instrument(comb, "DCE", 10);
    c.set(Value("ProductClass"), Value("3"));
    ins.set(Value(comb), Value(c));
  }
  r.book_order("1_1_1", comb, "DCE", "S0", "0", 2);
  CThostFtdcTradeField leg1 = trade("m2605", "DCE", "S0", "T1", '0', '0', 2, 3000.0);
  CThostFtdcTradeField leg2 = trade("m2609", "DCE", "S0", "T2", '1', '0', 2, 3010.0);
  leg1.TradeType = leg2.TradeType = '4';
  r.fill(leg1);
  r.fill(leg2);
  ASSERT_TRUE(r.api->wait_calls("ReqQryInvestorPositionCombineDetail", 2, 5000ms));
  const std::size_t row_queries = r.api->count("ReqQryInvestorPositionCombineDetail");
  auto lots_of = [&](const char* id) {
    std::map<std::string, std::pair<Value, Value>> out;  // TradeType -> Volume, Margin
    const Value book = r.book(fg::TraderBook::PositionDetailDict);
    for (const auto& [k, v] : book.as_map()) {
      const Record& d = v.as_map();
      if (fg::books::plain(d.at(Value("InstrumentID"))) == id)
        out[fg::books::plain(d.at(Value("TradeType")))] = {d.at(Value("Volume")), d.at(Value("Margin"))};
    }
    return out;
  };
  ASSERT_TRUE(eventually([&] { return lots_of("m2605").size() == 1 && lots_of("m2609").size() == 1; }, 5000ms));
  r.book_order("1_1_2", "m2605", "DCE", "S1", "1", 1);
  r.fill(trade("m2605", "DCE", "S1", "T3", '1', '1', 1, 3020.0));
  ASSERT_TRUE(eventually([&] { return lots_of("m2609").size() == 2; }, 5000ms)) << "no released m2609 lot";
  EXPECT_EQ(lots_of("m2605").at("4").first, Value(1));
  EXPECT_EQ(lots_of("m2609").at("4").first, Value(1));
  EXPECT_EQ(lots_of("m2609").at("4").second.as_float(), 0.0);
  // One short lot at the short rate on its open price: 3010 x 10 x 0.1 = 3010.
  EXPECT_EQ(lots_of("m2609").at("0").first, Value(1));
  EXPECT_DOUBLE_EQ(lots_of("m2609").at("0").second.as_float(), 3010.0);
  EXPECT_TRUE(r.api->wait_calls("ReqQryInvestorPositionCombineDetail", row_queries + 1, 5000ms));
}


// ------------------------------------------------------------------ spread leg prices

// A trader holding the spread SP m2605&m2609 and its legs' quotes of the day: m2605 [2800, 3200],
// m2609 [2867, 3267]. The spread's limits are [-467, 333], its band 800: m2605 fills within
// [2000, 4000], m2609 within [2067, 4067].
struct SpreadRig : Rig {
  explicit SpreadRig(double reply_timeout_s = 5.0) : Rig(reply_timeout_s) {
    std::lock_guard lk(t->data_lock());
    auto& ins = t->instrument_book().instruments;
    ins.set(Value("m2609"), Value(instrument("m2609", "DCE", 10)));
    Record c = instrument(kSpread, "DCE", 10);
    c.set(Value("ProductClass"), Value("3"));
    ins.set(Value(kSpread), Value(c));
    auto& quotes = t->positions().books().quotes;
    for (const auto& [id, last, lower, upper] :
         {std::tuple{"m2605", 3000.0, 2800.0, 3200.0}, {"m2609", 3067.0, 2867.0, 3267.0}}) {
      Record q{{"InstrumentID", Value(id)}, {"ExchangeID", Value("DCE")}, {"LastPrice", Value(last)},
               {"LowerLimitPrice", Value(lower)}, {"UpperLimitPrice", Value(upper)},
               {"PreSettlementPrice", Value(last)}, {"TradingDay", Value("20261214")}};
      for (int n = 1; n <= 5; ++n) {
        const std::string s = std::to_string(n);
        q.set(Value("BidPrice" + s), Value(last - n));
        q.set(Value("AskPrice" + s), Value(last + n));
        q.set(Value("BidVolume" + s), Value(1));
        q.set(Value("AskVolume" + s), Value(1));
      }
      quotes.set(Value(id), Value(std::move(q)));
    }
  }
  // The two leg trades of one match of the spread bought: m2605 bought, m2609 sold.
  void legs(const std::string& sysid, const std::string& t1, double p1, const std::string& t2, double p2,
            char type = '4') {
    CThostFtdcTradeField leg1 = trade("m2605", "DCE", sysid, t1, '0', '0', 1, p1);
    CThostFtdcTradeField leg2 = trade("m2609", "DCE", sysid, t2, '1', '0', 1, p2);
    leg1.TradeType = leg2.TradeType = type;
    fill(leg1);
    fill(leg2);
  }
  bool logged(const std::string& text) const { return log_text().find(text) != std::string::npos; }
  bool has_trade(const std::string& key) const { return book(fg::TraderBook::TradeDict).as_map().contains(Value(key)); }
  // The lot of a leg fill opened today, by its TradeID and TradeType; its volume, 0 when none.
  std::int64_t lot(const char* id, const char* dir, const std::string& tid, const char* type) const {
    const Value lots = book(fg::TraderBook::PositionDetailDict);
    const Value* l = lots.as_map().find(Value(std::string(id) + "20261214" + dir + tid + type));
    return l ? l->as_map().at(Value("Volume")).as_int() : 0;
  }
  static constexpr const char* kSpread = "SP m2605&m2609";
};

// Leg fills of our spread at a price no spread fill can give a leg are logged and not booked:
// no trade, no lot, no notice; a true fill whose second leg lies under its own lower limit is
// booked; a pair each within its bound but further apart than the spread's limits loses its
// second fill.
TEST(TradeIntake, LegFillsOfASpreadAreHeldToWhatTheSpreadAllows) {
  SettingsGuard g;
  SpreadRig r;
  const char* refused = " -成交不合理,未入账:";
  r.book_order("1_1_1", SpreadRig::kSpread, "DCE", "S1", "0", 1);
  r.legs("S1", "T1", 1e300, "T2", -1e300);
  ASSERT_TRUE(eventually([&] { return r.logged(std::string(refused) + "DCE_S1_T2"); }));
  EXPECT_TRUE(r.logged(std::string(refused) +
                       "DCE_S1_T1,原因:价差腿成交价格超出价差可成交范围:1e+300,下限:2000.0,上限:4000.0\n"));
  EXPECT_TRUE(r.logged(std::string(refused) +
                       "DCE_S1_T2,原因:价差腿成交价格超出价差可成交范围:-1e+300,下限:2067.0,上限:4067.0\n"));
  EXPECT_FALSE(r.has_trade("DCE_S1_T1"));
  EXPECT_FALSE(r.has_trade("DCE_S1_T2"));

  // Leg 1 at 3000, leg 2 at 2862 (5 under m2709's lower limit): the spread at 138.
  r.book_order("1_1_2", SpreadRig::kSpread, "DCE", "S2", "0", 1);
  r.legs("S2", "T3", 3000.0, "T4", 2862.0);
  ASSERT_TRUE(eventually([&] { return r.lot("m2609", "1", "T4", "4") == 1; })) << r.log_text();
  EXPECT_EQ(r.lot("m2605", "0", "T3", "4"), 1);
  EXPECT_EQ(r.lot("m2605", "0", "T1", "4") + r.lot("m2609", "1", "T2", "4"), 0);
  for (const Value& v : (r.notices(12, 500ms), r.last))
    if (const Value* t = v.as_map().find(Value("trade")))
      EXPECT_FALSE(t->as_map().contains(Value("DCE_S1_T1")) || t->as_map().contains(Value("DCE_S1_T2")));

  // Leg 1 at 3000, leg 2 at 2600: the spread at 400, over its upper limit 333.
  r.book_order("1_1_3", SpreadRig::kSpread, "DCE", "S3", "0", 1);
  r.legs("S3", "T5", 3000.0, "T6", 2600.0);
  ASSERT_TRUE(eventually([&] {
    return r.logged(std::string(refused) + "DCE_S3_T6,原因:价差两腿成交价之差超出价差涨跌停价:400.0,跌停价:-467.0,涨停价:333.0\n");
  })) << r.log_text();
  EXPECT_TRUE(r.has_trade("DCE_S3_T5"));
  EXPECT_FALSE(r.has_trade("DCE_S3_T6"));
  EXPECT_TRUE(eventually([&] { return r.lot("m2605", "0", "T5", "4") == 1; }));
  EXPECT_EQ(r.lot("m2609", "1", "T6", "4"), 0);
}

// Another session's spread fills typed as plain trades ('0'), their order's return after the
// wait for it: leg 2 lies under m2609's own lower limit, which only its order can excuse. Both
// legs are parked, and booked when the order comes; a leg past what the spread allows is refused
// then. A plain m2609 order's fill at the same price is refused when its order comes.
TEST(TradeIntake, AFillThatMayBeALegIsJudgedByItsOrderWhenTheOrderComes) {
  SettingsGuard g;
  SpreadRig r(0.2);
  r.legs("S1", "T1", 3000.0, "T2", 2862.0, '0');
  r.legs("S2", "T3", 3000.0, "T4", 1900.0, '0');
  CThostFtdcTradeField plain = trade("m2609", "DCE", "S3", "T5", '0', '0', 1, 2862.0);
  plain.TradeType = '0';
  r.fill(plain);
  ASSERT_TRUE(eventually([&] { return r.t->trades().intake().parked().size() == 5; }, 10000ms)) << r.log_text();
  EXPECT_FALSE(r.logged("成交不合理"));

  r.book_order("1_9_1", SpreadRig::kSpread, "DCE", "S1", "0", 1);
  ASSERT_TRUE(eventually([&] { return r.lot("m2609", "1", "T2", "0") == 1; })) << r.log_text();
  EXPECT_EQ(r.lot("m2605", "0", "T1", "0"), 1);

  r.book_order("1_9_2", SpreadRig::kSpread, "DCE", "S2", "0", 1);
  r.book_order("1_9_3", "m2609", "DCE", "S3", "0", 1);
  ASSERT_TRUE(eventually([&] {
    return r.logged(" -成交不合理,未入账:DCE_S2_T4,原因:价差腿成交价格超出价差可成交范围:1900.0,下限:2067.0,上限:4067.0\n") &&
           r.logged(" -成交不合理,未入账:DCE_S3_T5,原因:成交价格超出当日涨跌停价:2862.0,跌停价:2867.0,涨停价:3267.0\n");
  })) << r.log_text();
  EXPECT_TRUE(eventually([&] { return r.lot("m2605", "0", "T3", "0") == 1; }));
  EXPECT_TRUE(eventually([&] { return r.t->trades().intake().parked().empty(); }));
  EXPECT_FALSE(r.has_trade("DCE_S2_T4"));
  EXPECT_FALSE(r.has_trade("DCE_S3_T5"));
  EXPECT_EQ(r.lot("m2609", "1", "T4", "0") + r.lot("m2609", "0", "T5", "0"), 0);
}


// A trade a query answer brings passes the same check, leg rule included; nothing checks it again
// when its order comes, so before its order only one typed as a leg goes past its own limits.
TEST(TradeIntake, ATradeOfAnAnswerIsHeldToTheSameLegRule) {
  SettingsGuard g;
  SpreadRig r;
  r.book_order("1_1_1", SpreadRig::kSpread, "DCE", "S1", "0", 1);
  auto record = [](const char* id, const char* sysid, const char* tid, double price, const char* type) {
    return Record{{"InstrumentID", Value(id)}, {"ExchangeID", Value("DCE")}, {"OrderSysID", Value(sysid)},
                  {"TradeID", Value(tid)},     {"Direction", Value("1")},   {"OffsetFlag", Value("0")},
                  {"Price", Value(price)},     {"Volume", Value(1)},        {"TradingDay", Value("20261214")},
                  {"TradeType", Value(type)}};
  };
  struct Case {
    const char* why;
    Record trade;
    std::string want;
  };
  const Case cases[] = {
      {"a leg of the booked spread order under its own lower limit", record("m2609", "S1", "T1", 2862.0, "4"), ""},
      {"a leg of the booked spread order at -1e300", record("m2609", "S1", "T2", -1e300, "4"),
       "价差腿成交价格超出价差可成交范围:-1e+300,下限:2067.0,上限:4067.0"},
      {"typed as a leg, its order not known", record("m2609", "S9", "T3", 2862.0, "4"), ""},
      {"typed plain, its order not known", record("m2609", "S9", "T4", 2862.0, "0"),
       "成交价格超出当日涨跌停价:2862.0,跌停价:2867.0,涨停价:3267.0"},
  };
  std::lock_guard lk(r.t->data_lock());
  for (const Case& c : cases) {
    const std::string key = "DCE_" + fg::books::plain(c.trade.at(Value("OrderSysID"))) + "_" +
                            fg::books::plain(c.trade.at(Value("TradeID")));
    EXPECT_EQ(r.t->trades().intake().refusal_of(c.trade, key), c.want) << c.why;
  }
}

// A day that is not a date lifts no limit: a trade of an answer (the check a trade return passes
// too) dated "2026121X", "x" or not at all is held to the day's limits of its instrument, and a
// leg of our spread order dated "X" to what the spread allows, as one dated today is. A fill dated
// another day that is a date is not held to today's quote (the last row).
TEST(TradeIntake, ADayThatIsNotADateLiftsNoLimit) {
  SettingsGuard g;
  SpreadRig r;
  r.book_order("1_1_1", SpreadRig::kSpread, "DCE", "S1", "0", 1);
  r.book_order("1_1_2", "m2605", "DCE", "P1", "0", 0, "3", 10);
  auto record = [](const char* id, const char* sysid, const char* tid, double price, const char* type,
                   const char* day) {
    return Record{{"InstrumentID", Value(id)}, {"ExchangeID", Value("DCE")}, {"OrderSysID", Value(sysid)},
                  {"TradeID", Value(tid)},     {"Direction", Value("0")},   {"OffsetFlag", Value("0")},
                  {"Price", Value(price)},     {"Volume", Value(1)},        {"TradingDay", Value(day)},
                  {"TradeType", Value(type)}};
  };
  struct Case {
    const char* why;
    Record trade;
    std::string want;
  };
  const Case cases[] = {
      {"2026121X at -3000", record("m2605", "P1", "T1", -3000.0, "0", "2026121X"),
       "成交价格超出当日涨跌停价:-3000.0,跌停价:2800.0,涨停价:3200.0"},
      {"x at 1e200", record("m2605", "P1", "T2", 1e200, "0", "x"),
       "成交价格超出当日涨跌停价:1e+200,跌停价:2800.0,涨停价:3200.0"},
      {"undated at -3000", record("m2605", "P1", "T3", -3000.0, "0", ""),
       "成交价格超出当日涨跌停价:-3000.0,跌停价:2800.0,涨停价:3200.0"},
      {"2026121X within the limits", record("m2605", "P1", "T4", 3000.0, "0", "2026121X"), ""},
      {"a leg dated X at 1e300", record("m2605", "S1", "T5", 1e300, "4", "X"),
       "价差腿成交价格超出价差可成交范围:1e+300,下限:2000.0,上限:4000.0"},
      {"a leg dated X at -1e300", record("m2609", "S1", "T6", -1e300, "4", "X"),
       "价差腿成交价格超出价差可成交范围:-1e+300,下限:2067.0,上限:4067.0"},
      {"a leg dated X under its own lower limit, within the spread's", record("m2609", "S1", "T7", 2862.0, "4", "X"),
       ""},
      {"dated 20261215, a day the quote is not of", record("m2605", "P1", "T8", -3000.0, "0", "20261215"), ""},
  };
  std::lock_guard lk(r.t->data_lock());
  for (const Case& c : cases) {
    const std::string key = "DCE_" + fg::books::plain(c.trade.at(Value("OrderSysID"))) + "_" +
                            fg::books::plain(c.trade.at(Value("TradeID")));
    EXPECT_EQ(r.t->trades().intake().refusal_of(c.trade, key), c.want) << c.why;
  }
}

// Trade returns of our resting m2605 order whose TradingDay is not a date: one outside the day's
// limits is logged and not booked; one within them is booked with the books' day, its lot opened
// as today's (under today's date in its key).
TEST(TradeIntake, AFillWhoseDayIsNotADateIsBookedAsTodays) {
  SettingsGuard g;
  SpreadRig r;
  r.book_order("1_1_1", "m2605", "DCE", "P1", "0", 0, "3", 10);
  struct Case {
    const char* why;
    const char* tid;
    const char* day;
    double price;
    bool booked;
  };
  const Case cases[] = {
      {"2026121X at -3000", "T1", "2026121X", -3000.0, false},
      {"x at 1e200", "T2", "x", 1e200, false},
      {"undated at -3000", "T3", "", -3000.0, false},
      {"2026121X at 3000", "T4", "2026121X", 3000.0, true},
      {"x at the upper limit", "T5", "x", 3200.0, true},
      {"undated at 2900", "T6", "", 2900.0, true},
  };
  for (const Case& c : cases) r.fill(trade("m2605", "DCE", "P1", c.tid, '0', '0', 1, c.price, c.day));
  ASSERT_TRUE(eventually([&] { return r.lot("m2605", "0", cases[std::size(cases) - 1].tid, "0") == 1; }))
      << r.log_text();
  for (const Case& c : cases) {
    const std::string key = std::string("DCE_P1_") + c.tid;
    if (c.booked) {
      EXPECT_EQ(r.lot("m2605", "0", c.tid, "0"), 1) << c.why;
      EXPECT_EQ(at(r.book(fg::TraderBook::TradeDict), key).at(Value("TradingDay")), Value("20261214")) << c.why;
    } else {
      EXPECT_FALSE(r.has_trade(key)) << c.why;
      EXPECT_TRUE(r.logged(" -成交不合理,未入账:" + key + ",原因:成交价格超出当日涨跌停价:")) << c.why;
    }
  }
  EXPECT_EQ(r.t->TradingDay(), "20261214");
}

// ------------------------------------------------------------------ refused fills and their order

// Whether a final return of order S1 (rb2601, 2 lots, all traded) finds its fills in the books,
// after fills of it the checks refuse: a refused one stands for its lots only where it could have
// been a fill of the order. A price no market has (NaN) is refused whatever the order; the other
// refusals are of the fill's own volume or instrument. A fill of 3500.0 is a true one, booked.
TEST(TradeIntake, ARefusedFillCountsForItsOrderOnlyWhereItCouldBeTheOrders) {
  const double nan = std::nan("");
  struct Fill {
    const char* tid;
    const char* instrument;
    int volume;
    double price;
    const char* sysid = "S1";  // the order it names
  };
  struct Case {
    const char* why;
    std::vector<Fill> fills;
    bool next_day;                // the books move to 20261215 (order numbers start over) after them
    std::vector<Fill> then;       // fills dated 20261215, the new day's order S1
    bool in_books;                // fills_in_books of the all-traded return
  };
  const Case cases[] = {
      {"two lots refused for their price: the order's", {{"T1", "rb2601", 2, nan}}, false, {}, true},
      {"a lot refused beside a lot booked", {{"T1", "rb2601", 1, nan}, {"T2", "rb2601", 1, 3500.0}}, false, {}, true},
      {"volume 0", {{"T1", "rb2601", 0, nan}}, false, {}, false},
      {"a volume under 0", {{"T1", "rb2601", -2, nan}}, false, {}, false},
      {"more than the order has left", {{"T1", "rb2601", 3, nan}}, false, {}, false},
      {"more than is left beside a booked lot", {{"T2", "rb2601", 1, 3500.0}, {"T1", "rb2601", 2, nan}}, false, {},
       false},
      {"another instrument than the order's", {{"T1", "m2605", 2, nan}}, false, {}, false},
      // Refused first, then the true fill under the same TradeID: the refused one was no fill of
      // the order, whose second lot is still to come.
      {"the TradeID of a fill booked after it", {{"T1", "rb2601", 1, nan}, {"T1", "rb2601", 1, 3500.0}}, false, {},
       false},
      // The exchange numbers each fill of a day once: a number another order's fill holds is no
      // fill of this order.
      {"the TradeID of another order's fill booked before it", {{"T1", "rb2601", 1, 3500.0, "S2"}, {"T1", "rb2601", 2, nan}},
       false, {}, false},
      {"an earlier day's refusal under the numbers the new day gives again", {{"T1", "rb2601", 2, nan}}, true, {},
       false},
      {"the new day's own refusal under the key of an earlier day's", {{"T1", "rb2601", 2, nan}}, true,
       {{"T1", "rb2601", 2, nan}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    SettingsGuard g;
    Rig r(0.2);
    r.book_order("1_1_1", "rb2601", "SHFE", "S1", "0", 0, "3", 2);
    r.book_order("1_1_2", "rb2601", "SHFE", "S2", "0", 0, "3", 1);
    // Each fill is through the intake before the next: logged as refused, or told as booked.
    auto put = [&](const Fill& f, const char* day) {
      const std::string refused = std::string(" -成交不合理,未入账:SHFE_") + f.sysid + "_" + f.tid;
      const std::size_t before = fgtest::count_of(r.log_text(), refused);
      r.fill(trade(f.instrument, "SHFE", f.sysid, f.tid, '0', '0', f.volume, f.price, day));
      if (std::isnan(f.price))
        ASSERT_TRUE(eventually([&] { return fgtest::count_of(r.log_text(), refused) == before + 1; })) << r.log_text();
      else
        ASSERT_EQ(r.notices(3), (std::vector<std::string>{"pos", "account", "trade"})) << r.log_text();
    };
    for (const Fill& f : c.fills) put(f, "20261214");
    if (c.next_day) {
      r.relogin("20261215");
      r.book_order("1_2_1", "rb2601", "SHFE", "S1", "0", 0, "3", 2);
    }
    for (const Fill& f : c.then) put(f, "20261215");
    // The worker takes one fill to its end before the next: once a refusal of another order
    // behind them is logged, a booked fill's figures are all through (its notices go out a moment
    // before).
    put(Fill{"T9", "rb2601", 1, nan, "S3"}, c.next_day ? "20261215" : "20261214");
    const Record traded{{"InstrumentID", Value("rb2601")}, {"ExchangeID", Value("SHFE")},
                        {"OrderSysID", Value("S1")},       {"OrderStatus", Value("0")},
                        {"VolumeTotalOriginal", Value(2)}, {"VolumeTraded", Value(2)}};
    std::lock_guard lk(r.t->data_lock());
    EXPECT_EQ(r.t->trades().intake().fills_in_books(traded), c.in_books) << r.log_text();
  }
}

// ------------------------------------------------------------------ fills not yet through the books

// A fill's account step may wait for the front (here for the margin rate of a working order's
// instrument, a query the front leaves unanswered): from the moment its lot and position record
// show the fill until the account does, the all-traded order holds its money as the working
// order it was, and no longer its lots: the figures the entry checks add to the working orders'.
TEST(TradeIntake, AFillWhoseAccountWaitsStillHoldsItsOrdersMoneyNotItsLots) {
  SettingsGuard g;
  Rig r;
  fg::runtime_settings().set(fg::RuntimeSettings::AnswerTimeout, 5.0);
  working_sr605_without_margin_rates(r);
  r.api->silence("ReqQryInstrumentMarginRate");
  const std::size_t rate_queries = r.api->count("ReqQryInstrumentMarginRate");
  r.book_order("1_1_1", "rb2601", "SHFE", "S1", "0", 1);
  auto unbooked = [&] {
    std::vector<Record> lots, money;
    std::lock_guard lk(r.t->data_lock());
    r.t->trades().intake().unbooked_fills(lots, money);
    return std::pair{lots, money};
  };
  // Traded, its fill not come yet: it holds both.
  {
    const auto [lots, money] = unbooked();
    ASSERT_EQ(lots.size(), 1u);
    ASSERT_EQ(money.size(), 1u);
  }
  r.fill(trade("rb2601", "SHFE", "S1", "T1", '0', '0', 1, 3500.0));
  // The position notice goes before the account's figures are taken: the lots show the fill.
  ASSERT_TRUE(r.api->wait_calls("ReqQryInstrumentMarginRate", rate_queries + 1, 5000ms));
  ASSERT_TRUE(eventually([&] {
    return r.book(fg::TraderBook::PositionDetailDict).as_map().contains(Value("rb2601" "20261214" "0" "T1" "0"));
  }));
  const auto [lots, money] = unbooked();
  EXPECT_TRUE(lots.empty());
  ASSERT_EQ(money.size(), 1u);
  EXPECT_EQ(money[0].at(Value("order_id")), Value("1_1_1"));
  EXPECT_EQ(money[0].at(Value("VolumeTotal")), Value(1));
  EXPECT_EQ(money[0].at(Value("OrderStatus")), Value("1"));
  // The account step was still waiting: no notice of the fill had gone out. Once the query is
  // given up on, the fill goes through and the order holds nothing more.
  EXPECT_TRUE(r.notices(1, 50ms).empty());
  ASSERT_TRUE(eventually([&] {
    r.notices(1, 100ms);
    for (const Value& v : r.last)
      if (v.as_map().contains(Value("trade"))) return true;
    return false;
  }, 20000ms));
  const auto [lots_after, money_after] = unbooked();
  EXPECT_TRUE(lots_after.empty());
  EXPECT_TRUE(money_after.empty());
}

}  // namespace
