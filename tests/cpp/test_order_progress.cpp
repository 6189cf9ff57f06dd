// An order's state never goes back: the rule over a booked order and a report of it (a table of
// booked state x reported state), a return behind the book changing nothing on the order-return
// thread, and on a trader over the in-process API, the same table with the two roads in both
// orders: a return held across a dropped link applied after the new session's order answer, and
// an order answer that comes after a return.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "core/settings.hpp"
#include "core/textforms.hpp"
#include "platform/ctp/ctp_records.hpp"
#include "trader/common/book_index.hpp"
#include "trader/orders/order_progress.hpp"
#include "trader/orders/order_returns.hpp"
#include "trader/orders/orders.hpp"
#include "trader/session/trader_gateway.hpp"

#include "book_rules_support.hpp"
#include "source_settings.hpp"
#include "trader_rig.hpp"

using namespace booktest;
using namespace std::chrono_literals;

namespace {

const bool kSettingsPath = fgtest::use_source_settings();

const std::string kNow = "2026-12-14 10:11:12.131415";

// A 3-lot order as the front reports it: its state and a status text naming the report.
Record report(const char* status, int traded, const char* msg = "") {
  return rec({{"FrontID", Value(1)},
              {"SessionID", Value(7)},
              {"OrderRef", Value("5")},
              {"InstrumentID", Value("rb2705")},
              {"CombOffsetFlag", Value("0")},
              {"Direction", Value("0")},
              {"LimitPrice", Value(3500.0)},
              {"OrderSysID", Value("  77")},
              {"OrderStatus", Value(status)},
              {"StatusMsg", Value(msg)},
              {"VolumeTotalOriginal", Value(3)},
              {"VolumeTraded", Value(traded)},
              {"VolumeTotal", Value(3 - traded)}});
}

// One row of the table: a 3-lot order reported first in one state, then in another; the state
// it must keep whichever road brings the second report.
struct Step {
  const char* status;
  int traded;
};
struct Case {
  Step first, second;
  Step kept;
  const char* why;
};
const Case kCases[] = {
    // The fault: all traded while the link was down, then the 1-lot return held from before.
    {{"0", 3}, {"1", 1}, {"0", 3}, "all traded stays all traded"},
    {{"1", 1}, {"0", 3}, {"0", 3}, "a fill moves it on"},
    {{"5", 1}, {"1", 1}, {"5", 1}, "cancelled stays cancelled at the same lots"},
    {{"1", 1}, {"5", 1}, {"5", 1}, "a cancel moves it on"},
    {{"5", 0}, {"3", 0}, {"5", 0}, "cancelled untraded stays cancelled"},
    // One end never turns into the other, whatever the lots say.
    {{"0", 3}, {"5", 3}, {"0", 3}, "all traded is not cancelled afterwards"},
    {{"5", 1}, {"0", 3}, {"5", 1}, "cancelled does not turn all traded"},
    {{"5", 0}, {"0", 0}, {"5", 0}, "cancelled untraded does not turn all traded"},
    {{"0", 3}, {"0", 3}, {"0", 3}, "all traded again"},
    {{"3", 0}, {"5", 0}, {"5", 0}, "a cancel of an untraded order"},
    {{"1", 2}, {"1", 1}, {"1", 2}, "fewer lots traded is older"},
    {{"1", 1}, {"3", 0}, {"1", 1}, "queueing untraded is older than part traded"},
    {{"1", 1}, {"1", 2}, {"1", 2}, "more lots traded"},
    // "2" and "4" no longer queue, yet the front may still cancel them.
    {{"4", 0}, {"5", 0}, {"5", 0}, "not queueing, then cancelled"},
    {{"2", 1}, {"5", 1}, {"5", 1}, "part traded not queueing, then cancelled"},
    {{"2", 1}, {"1", 1}, {"1", 1}, "not an end: the next report wins"},
    // Neither goes back: the last report is taken, whole.
    {{"3", 0}, {"3", 0}, {"3", 0}, "the same state again"},
};

std::string shown(const Step& s) { return std::string(s.status) + "/" + std::to_string(s.traded); }

}  // namespace

// ------------------------------------------------------------------ the rule

TEST(OrderProgressRules, AReportBehindTheBookedOrderIsOlder) {
  for (const Case& c : kCases) {
    const bool behind = std::string(c.kept.status) != c.second.status || c.kept.traded != c.second.traded;
    EXPECT_EQ(bk::report_is_behind(report(c.first.status, c.first.traded), report(c.second.status, c.second.traded)),
              behind)
        << c.why;
  }
  // A placeholder (no traded count of the front's yet) is never ahead of a report; a record
  // without the two fields compares nothing.
  Record placeholder = rec({{"OrderStatus", Value("a")}, {"VolumeTraded", Value(0)}});
  EXPECT_FALSE(bk::report_is_behind(placeholder, report("3", 0)));
  EXPECT_FALSE(bk::report_is_behind(rec({{"OrderStatus", Value("1")}}), report("3", 0)));
  EXPECT_FALSE(bk::report_is_behind(report("1", 2), rec({{"OrderStatus", Value("1")}})));
  EXPECT_TRUE(bk::report_is_behind(report("0", 3), rec({{"StatusMsg", Value("")}})));
  // The order's first report, before the exchange numbered it, is older than any report with the
  // number, whatever its state; the other way round it is the number that moves the order on.
  Record first = report("a", 0);
  first.set(Value("OrderSysID"), Value(""));
  EXPECT_TRUE(bk::report_is_behind(report("3", 0), first));
  EXPECT_TRUE(bk::report_is_behind(report("1", 1), first));
  EXPECT_FALSE(bk::report_is_behind(first, report("3", 0)));
  EXPECT_FALSE(bk::report_is_behind(first, first));
}

TEST(OrderProgressRules, TheLineOfAReportLeftOut) {
  EXPECT_EQ(bk::behind_line(kNow, "委托回报", "1_7_5", report("0", 3), report("1", 1)),
            kNow + " -委托回报早于已记录的委托状态,未采用,已记录:0/3,报告:1/1,委托单:1_7_5\n");
}

// On the order-return thread: the book, its working list and the thread's follow-ups stay as the
// booked order left them (no snapshot token, no notice, no queries); only the logged line.
TEST(OrderProgressRules, AReturnBehindTheBookChangesNothing) {
  Record orders;
  bk::OrderIndex index;
  Record booked = report("0", 3, "全部成交");
  booked.set(Value("order_id"), Value("1_7_5"));
  booked.set(Value("trades_list"), Value(List{Value("t1")}));
  bk::store_order(orders, index, "1_7_5", booked);
  bk::OrderReturnBooks b{orders,
                         index,
                         [](const Value&) { return std::optional<Record>(); },
                         Value(1),
                         Value(7),
                         [](const Value&) { return Record(); },
                         kNow};
  Record item = rec({{"rsp", Value(report("1", 1, "部分成交"))},
                     {"pRspInfo", Value()},
                     {"nRequestID", Value()},
                     {"bIsLast", Value()},
                     {"reqfunc", Value("OnRtnOrder")},
                     {"kw", Value(rec({{"reqoper", Value("委托单回报")}}))}});
  const bk::OrderReturnActions a = bk::handle_order_item(item, b);
  EXPECT_EQ(orders.at(Value("1_7_5")), Value(booked));
  EXPECT_TRUE(index.alive.empty());
  EXPECT_EQ(a.logged, kNow + " -委托回报早于已记录的委托状态,未采用,已记录:0/3,报告:1/1,委托单:1_7_5\n");
  EXPECT_FALSE(a.snapshot);
  EXPECT_TRUE(a.notice.is_none());
  EXPECT_TRUE(a.final_instrument.is_none());
  EXPECT_FALSE(a.account_query);
  EXPECT_TRUE(a.printed.empty() && a.console.empty());
}

// ------------------------------------------------------------------ on a trader

namespace {

// The case's order as the in-process front reports it: OrderRef 100 + its row, 3 lots of rb2601.
CThostFtdcOrderField order_field(const fg::InprocTraderApi::Options& o, int row, const Step& s) {
  CThostFtdcOrderField f{};
  ctp_set_text(f.InstrumentID, "rb2601");
  ctp_set_text(f.ExchangeID, "SHFE");
  ctp_set_text(f.OrderRef, std::to_string(100 + row));
  ctp_set_text(f.OrderSysID, std::to_string(9000 + row));
  ctp_set_text(f.CombOffsetFlag, "0");
  ctp_set_text(f.StatusMsg, shown(s));
  f.FrontID = o.front_id;
  f.SessionID = o.session_id;
  f.Direction = '0';
  f.LimitPrice = 3500.0;
  f.OrderStatus = s.status[0];
  f.VolumeTotalOriginal = 3;
  f.VolumeTraded = s.traded;
  f.VolumeTotal = 3 - s.traded;
  return f;
}

std::string order_key(const fg::InprocTraderApi::Options& o, int row) {
  return std::to_string(o.front_id) + "_" + std::to_string(o.session_id) + "_" + std::to_string(100 + row);
}

// An order return of another order, handled after every return before it: once it is in the
// book, so is everything the order-return thread held.
void returns_handled(fgtest::TraderRig& r, int marker) {
  CThostFtdcOrderField m = order_field(r.api.options(), marker, Step{"3", 0});
  r.api.spi()->OnRtnOrder(&m);
  const Value key(order_key(r.api.options(), marker));
  ASSERT_TRUE(fgtest::eventually([&] {
    std::lock_guard lk(r.t->data_lock());
    return r.t->orders().books().orders.contains(key);
  }));
}

// The order's OrderStatus/VolumeTraded and its StatusMsg (the report it was taken from).
std::pair<std::string, std::string> kept(fgtest::TraderRig& r, const std::string& key) {
  const Value book = r.t->book(fg::TraderBook::OrderDict);
  const Record& o = book.as_map().at(Value(key)).as_map();
  return {str(o.at(Value("OrderStatus"))) + "/" + str(o.at(Value("VolumeTraded"))), str(o.at(Value("StatusMsg")))};
}

}  // namespace

// The link drops; the front's returns of the first states reach the trader while it is away and
// are held; the new session's order answer shows the second states; the held returns come last.
// Read the other way round: the answer's state is "first", the held return's "second".
TEST(OrderProgressFront, ReturnsHeldAcrossADropComeAfterTheNewSessionsAnswer) {
  struct ShortWait {
    ShortWait() { fg::runtime_settings().set(fg::RuntimeSettings::ReplyTimeout, 0.3); }
    ~ShortWait() { fg::runtime_settings().reset(); }
  } short_wait;
  fgtest::TraderRig r;
  ASSERT_TRUE(r.ready());
  r.api.disconnect(0x1001);
  ASSERT_TRUE(fgtest::eventually([&] { return !r.t->is_login(); }));
  const int rows = static_cast<int>(std::size(kCases));
  for (int k = 0; k < rows; ++k) {
    CThostFtdcOrderField held = order_field(r.api.options(), k, kCases[k].second);
    r.api.spi()->OnRtnOrder(&held);
  }
  r.api.options().orders.clear();
  for (int k = 0; k < rows; ++k) r.api.options().orders.push_back(order_field(r.api.options(), k, kCases[k].first));
  r.api.connect();
  ASSERT_TRUE(r.ready());
  returns_handled(r, rows);
  // This front sends no fills: a final return counting fills waits for them until its bound,
  // then is taken as reported.
  ASSERT_TRUE(fgtest::eventually([&] { return r.t->orders().finals_held() == 0; }));
  for (int k = 0; k < rows; ++k) {
    const Case& c = kCases[k];
    const Step& from = std::string(c.kept.status) == c.second.status && c.kept.traded == c.second.traded ? c.second : c.first;
    EXPECT_EQ(kept(r, order_key(r.api.options(), k)), std::make_pair(shown(c.kept), shown(from))) << c.why;
  }
  const std::string log = r.log_text();
  EXPECT_NE(log.find(" -委托回报早于已记录的委托状态,未采用,已记录:0/3,报告:1/1,委托单:" + order_key(r.api.options(), 0)),
            std::string::npos);
}

// The returns come first; an order answer the front made before them comes last.
TEST(OrderProgressFront, AnOrderAnswerAfterTheReturnsDoesNotTakeThemBack) {
  fgtest::TraderRig r;
  ASSERT_TRUE(r.ready());
  const int rows = static_cast<int>(std::size(kCases));
  for (int k = 0; k < rows; ++k) {
    CThostFtdcOrderField first = order_field(r.api.options(), k, kCases[k].first);
    r.api.spi()->OnRtnOrder(&first);
  }
  returns_handled(r, rows);
  r.api.options().orders.clear();
  for (int k = 0; k < rows; ++k) r.api.options().orders.push_back(order_field(r.api.options(), k, kCases[k].second));
  const std::size_t answered = fgtest::count_of(r.log_text(), " -查询委托单成功");
  r.t->sendreq("ReqQryOrder", Record{});
  ASSERT_TRUE(fgtest::eventually([&] { return fgtest::count_of(r.log_text(), " -查询委托单成功") > answered; }));
  for (int k = 0; k < rows; ++k) {
    const Case& c = kCases[k];
    const Step& from = std::string(c.kept.status) == c.second.status && c.kept.traded == c.second.traded ? c.second : c.first;
    EXPECT_EQ(kept(r, order_key(r.api.options(), k)), std::make_pair(shown(c.kept), shown(from))) << c.why;
  }
  EXPECT_NE(r.log_text().find(" -委托查询早于已记录的委托状态,未采用,已记录:0/3,报告:1/1,委托单:" +
                              order_key(r.api.options(), 0)),
            std::string::npos);
}
