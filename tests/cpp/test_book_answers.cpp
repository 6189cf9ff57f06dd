// The book branches of the response dispatcher end to end: a trader on the simulated front on
// 127.0.0.1 fills every book from the front, reruns the chain after a reconnection, spares the
// instrument query with a fresh cache, answers waited rate queries and tells the owner about a
// stalled initialisation. On the in-process trading API: a trade whose time does not read, and
// a placeholder order the front never got.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <set>
#include <future>
#include <thread>
#include <type_traits>

#include "core/settings.hpp"
#include "core/table.hpp"
#include "core/textforms.hpp"
#include "frame/daily_log.hpp"
#include "frame/presets.hpp"
#include "frame/record_dicts.hpp"
#include "platform/channels/owner_chan.hpp"
#include "platform/ctp/ctp_settings.hpp"
#include "platform/simfront/sim_front.hpp"
#include "trader/accounting/account_rules.hpp"
#include "trader/accounting/rate_rules.hpp"
#include "trader/common/books.hpp"
#include "trader/common/component_context.hpp"
#include "trader/common/instruments.hpp"
#include "trader/frames/snapshot_files.hpp"
#include "trader/orders/order_rules.hpp"
#include "trader/positions/depth_rules.hpp"
#include "trader/positions/position_rules.hpp"
#include "trader/session/trader_gateway.hpp"
#include "trader/trades/trade_rules.hpp"

#include "sim_front_support.hpp"
#include "test_support.hpp"
#include "trader_rig.hpp"
#include "source_settings.hpp"

namespace bk = fg::books;

namespace fg {
// gtest shows values in their Python form.
void PrintTo(const Value& v, std::ostream* os) { *os << repr(v); }
}  // namespace fg
using fg::List;
using fg::Record;
using fg::Table;
using fg::Value;
using std::chrono::year_month_day;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const bool kSettingsPath = fgtest::use_source_settings();

using fgtest::count_of;
using fgtest::slurp;

// The trader-on-a-front waits here get a longer bound than the shared default.
template <class Pred>
bool eventually(Pred pred) {
  return fgtest::eventually(pred, 30000ms);
}

std::set<std::string> keys_of(const Record& book) {
  std::set<std::string> out;
  for (const auto& [k, v] : book) out.insert(k.as_str());
  return out;
}

// Everything a trader pushed on a channel until it stays quiet for a moment.
std::vector<Value> drain(const std::shared_ptr<fg::ThreadChan>& ch) {
  std::vector<Value> out;
  while (auto v = ch->try_get_for(200ms)) out.push_back(std::move(*v));
  return out;
}

// Standard output of the traders, captured while the object lives (released on every path).
class Captured {
 public:
  Captured() { testing::internal::CaptureStdout(); }
  ~Captured() { text(); }
  const std::string& text() {
    if (!done_) {
      done_ = true;
      out_ = testing::internal::GetCapturedStdout();
    }
    return out_;
  }

 private:
  bool done_ = false;
  std::string out_;
};

// A simulated front with the shipped world (high query limits: these tests are about the books,
// not the rate gate) and traders on it.
struct FrontBooks {
  FrontBooks() {
    CtpApiSettings s = ctp_api_settings();
    s.reconnect_ms = 100;
    ctp_set_api_settings(s);
    fgsim::SimWorld w = fgtest::sim_world(FG_SOURCE_DIR "/data/simworld.json", 1000);
    front = fgtest::start_still_front(w);
    world = front->world();
  }
  ~FrontBooks() {
    for (auto& t : traders) t->close();
    traders.clear();
    front->stop();
    ctp_set_api_settings(CtpApiSettings{});
  }
  fg::TraderGateway& make() {
    fg::TraderGatewayArgs a;
    fgtest::fill_login(a, world, *front);
    a.flowfile = root.string();
    a.FTDmaxsize = std::make_shared<fg::RateTable>(std::initializer_list<std::pair<std::string, int64_t>>{
        {"Session", 1000}, {"ReqQry", 1000}, {"OrderInsert", 6}, {"OrderAction", 6}});
    a.Notify = {{"ans_queue", fg::owner_chan(ans)}, {"rtn_queue", fg::owner_chan(rtn)},
                {"quote_queue", fg::owner_chan(quotes)}};
    a.Subscribequeue = fg::owner_chan(sub);
    a.QVexception_queue = fg::owner_chan(qv);
    a.policy.exit_process = [this](int) { ++exits; };
    traders.push_back(fg::TraderGateway::create(std::move(a)));
    return *traders.back();
  }
  bool ready(std::chrono::milliseconds limit = 60000ms) {
    auto v = ans->try_get_for(limit);
    return v && *v == Value(true);
  }
  std::string log_text(const fg::TraderGateway& t) const {
    return slurp(fg::daily_log_path(t.logfile(), "", fg::log_now()));
  }

  std::unique_ptr<fgsim::SimFront> front;
  fgsim::SimWorld world;
  fgtest::TempDir tmp{"fgbk"};
  fs::path root = tmp.path();
  std::vector<std::unique_ptr<fg::TraderGateway>> traders;
  std::shared_ptr<fg::ThreadChan> ans = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> rtn = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> quotes = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> sub = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> qv = std::make_shared<fg::ThreadChan>();
  std::atomic<int> exits{0};  // process ends asked for (a refused authentication or login)
};

template <class F>
std::set<std::string> world_keys(const std::vector<F>& records, std::string (*key)(const Record&)) {
  std::set<std::string> out;
  for (const F& f : records) out.insert(key(fg::ctp_record_dict(&f, F::record_info())));
  return out;
}

}  // namespace

TEST(BooksFront, InitialisationFillsEveryBookFromTheFront) {
  FrontBooks f;
  Captured cap;
  fg::TraderGateway& t = f.make();
  ASSERT_TRUE(f.ready());
  // The closing line follows the ready signal.
  ASSERT_TRUE(eventually([&] { return count_of(f.log_text(t), " -初始化完成\n") == 1; }));
  const std::string out = cap.text();
  EXPECT_EQ(count_of(out, " -初始化完成\n"), 1u);
  EXPECT_TRUE(t.is_login());
  const fg::TraderGateway& ct = t;
  std::lock_guard lk(t.data_lock());

  std::set<std::string> ids;
  for (const auto& i : f.world.instruments) ids.insert(std::string(ctp_text(i.InstrumentID)));
  EXPECT_EQ(keys_of(ct.instrument_book().instruments), ids);
  const Record& call = ct.instrument_book().instruments.at(Value("m2705-C-2900")).as_map();
  EXPECT_EQ(call.at(Value("ins_class")), Value("CALL"));
  EXPECT_EQ(ct.instrument_book().instruments.at(Value("SP m2705&m2709")).as_map().at(Value("ins_class")), Value("COMB"));
  EXPECT_TRUE(call.at(Value("expire_rest_days")).is_int());
  // Rates of the initialisation: the product-level margin answer reached the product's futures.
  const Record& m = ct.instrument_book().instruments.at(Value("m2709")).as_map();
  EXPECT_TRUE(m.contains(Value("LongMarginRatioByMoney")));
  EXPECT_TRUE(ct.instrument_book().instruments.at(Value("rb2705")).as_map().contains(Value("OpenRatioByMoney")));

  EXPECT_EQ(keys_of(ct.orders().books().orders), world_keys(f.world.orders, &bk::order_id_of));
  EXPECT_EQ(keys_of(ct.trades().books().trades), world_keys(f.world.trades, &bk::trade_id_of));
  EXPECT_EQ(keys_of(ct.positions().books().details), world_keys(f.world.details, &bk::lot_key));
  std::set<std::string> legs;
  for (const auto& l : f.world.combine_details)
    if (ids.count(std::string(ctp_text(l.CombInstrumentID))))
      legs.insert(bk::combine_detail_key(fg::ctp_record_dict(&l, CThostFtdcInvestorPositionCombineDetailField::record_info())));
  EXPECT_FALSE(legs.empty());
  EXPECT_EQ(keys_of(ct.positions().books().combine_details), legs);
  EXPECT_FALSE(ct.positions().books().summaries.empty());
  for (const auto& [k, v] : ct.positions().books().summaries) EXPECT_EQ(k.as_str(), bk::position_key(v.as_map()));

  // Orders are asked before trades: at the first initialisation no order finds its trades yet.
  for (const auto& [k, v] : ct.orders().books().orders) {
    EXPECT_TRUE(v.as_map().at(Value("trades_list")).as_list().empty());
    EXPECT_FALSE(v.as_map().contains(Value("trade_price")));
  }

  const Record& acc = ct.accounting().books().account;
  EXPECT_EQ(acc.at(Value("PreBalance")), Value(f.world.account.PreBalance));
  EXPECT_EQ(acc.at(Value("AccountID")), Value(std::string(ctp_text(f.world.account.AccountID))));
  EXPECT_EQ(acc.at(Value("static_balance")), Value(acc.at(Value("PreBalance")).as_float() +
                                                   acc.at(Value("Deposit")).as_float() -
                                                   acc.at(Value("Withdraw")).as_float()));
  EXPECT_TRUE(acc.contains(Value("risk_ratio")));
  EXPECT_TRUE(acc.contains(Value("float_profit")));
  EXPECT_TRUE(ct.accounting().books().frame.is_table());
  EXPECT_EQ(ct.accounting().books().frame.as_table()->height(), 1u);

  // The depth snapshots of held instruments are cached and enriched.
  ASSERT_TRUE(ct.positions().books().quotes.contains(Value("rb2705")));
  const Record& q = ct.positions().books().quotes.at(Value("rb2705")).as_map();
  EXPECT_EQ(q.at(Value("price_decs")), Value(1));
  EXPECT_EQ(q.at(Value("TradingDay")), Value(f.world.trading_day));
  EXPECT_TRUE(ct.positions().books().depth.contains(Value("rb2705")));

  // Frames and files.
  const fs::path dir(t.logfile());
  for (const char* file : {"ProductProperty.csv", "positiondetail.csv", "positions.csv", "positioncombine.csv",
                           "order.csv", "trade.csv"})
    EXPECT_TRUE(fs::is_regular_file(dir / file)) << file;
  Table details = Table::read_csv((dir / "positiondetail.csv").string());
  EXPECT_EQ(details.column_names(), ct.positions().books().details_frame.as_table()->column_names());
  EXPECT_EQ(details.height(), ct.positions().books().details.size());
  const std::string order_csv = slurp(dir / "order.csv");
  EXPECT_EQ(order_csv.find("trades_list"), std::string::npos);
  EXPECT_NE(order_csv.find("order_id"), std::string::npos);
  EXPECT_TRUE(ct.orders().books().frame.as_table()->has_column("trades_list"));
  Record cache;
  Value cache_frame;
  EXPECT_EQ(bk::load_instrument_cache((dir / "ProductProperty.csv").string(), cache, cache_frame,
                                      [] { return bk::SysClock::now(); })
                .status,
            bk::CacheLoad::Loaded);
  EXPECT_EQ(keys_of(cache), ids);

  // Notices: instruments, orders, trades, the account; the subscription of held instruments.
  std::set<std::string> kinds;
  for (const Value& v : drain(f.rtn))
    for (const auto& [k, x] : v.as_map())
      if (k.as_str() != "return") kinds.insert(k.as_str());
  EXPECT_TRUE(kinds.count("instruments") && kinds.count("order") && kinds.count("trade") && kinds.count("account"))
      << fg::repr(Value(List(kinds.begin(), kinds.end())));
  auto subscription = f.sub->try_get_for(1000ms);
  ASSERT_TRUE(subscription);
  std::set<std::string> held;
  for (const Value& id : subscription->as_map().at(Value("Subscribe")).as_list()) held.insert(id.as_str());
  EXPECT_TRUE(held.count("rb2705") && held.count("m2705-C-3000"));
  const std::string log = f.log_text(t);
  EXPECT_EQ(count_of(log, " -查询账户资金成功\n"), 1u);
  EXPECT_EQ(count_of(log, "失败,错误信息:"), 0u);
}

TEST(BooksFront, ReconnectionRerunsTheChainAndKeepsTheInstruments) {
  FrontBooks f;
  Captured cap;
  fg::TraderGateway& t = f.make();
  ASSERT_TRUE(f.ready());
  const int accounts = f.front->received("ReqQryTradingAccount");
  f.front->stop();
  ASSERT_TRUE(eventually([&] { return t.disconnected(); }));
  f.front->start();
  ASSERT_TRUE(f.ready());  // a second ready signal
  ASSERT_TRUE(eventually([&] { return count_of(f.log_text(t), " -初始化完成\n") == 2; }));
  const std::string out = cap.text();
  EXPECT_EQ(count_of(out, " -初始化完成\n"), 2u);
  EXPECT_EQ(f.front->received("ReqQryInstrument"), 1);
  EXPECT_GT(f.front->received("ReqQryTradingAccount"), accounts);
  // A loss with a reason outside the code table: "未知错误", and the chain runs a third time.
  ASSERT_EQ(f.front->drop_connections(4660, fgsim::FrontKind::Trade), 1);
  ASSERT_TRUE(f.ready());
  ASSERT_TRUE(eventually([&] { return count_of(f.log_text(t), " -初始化完成\n") == 3; }));
  EXPECT_EQ(count_of(f.log_text(t), " -交易连接失败,错误原因:4660-未知错误\n"), 1u);
  EXPECT_EQ(f.front->received("ReqQryInstrument"), 1);
  std::lock_guard lk(t.data_lock());
  EXPECT_EQ(t.instrument_book().instruments.size(), f.world.instruments.size());
  // The second order answer finds the trades of the first: filled orders are linked now.
  size_t linked = 0;
  for (const auto& [k, v] : t.orders().books().orders) {
    const Record& o = v.as_map();
    if (o.at(Value("VolumeTraded")).as_int() == 0) continue;
    ASSERT_FALSE(o.at(Value("trades_list")).as_list().empty()) << k.as_str();
    EXPECT_TRUE(o.at(Value("trade_price")).is_float());
    ++linked;
  }
  EXPECT_GT(linked, 0u);
  // Rates merged in the first initialisation survive; the per-instrument ones are not asked again.
  EXPECT_TRUE(t.instrument_book().instruments.at(Value("m2709")).as_map().contains(Value("LongMarginRatioByMoney")));
}

TEST(BooksFront, AFreshCacheSparesTheInstrumentQuery) {
  FrontBooks f;
  Captured cap;
  fg::TraderGateway& first = f.make();
  ASSERT_TRUE(f.ready());
  Record before;
  {
    std::lock_guard lk(first.data_lock());
    before = first.instrument_book().instruments;
  }
  const std::string cache = (fs::path(first.logfile()) / "ProductProperty.csv").string();
  first.close();
  fg::TraderGateway& second = f.make();
  ASSERT_TRUE(f.ready());
  EXPECT_EQ(f.front->received("ReqQryInstrument"), 1);
  {
    std::lock_guard lk(second.data_lock());
    EXPECT_EQ(keys_of(second.instrument_book().instruments), keys_of(before));
    const Record& a = before.at(Value("rb2705")).as_map();
    const Record& b = second.instrument_book().instruments.at(Value("rb2705")).as_map();
    for (const char* k : {"InstrumentID", "ExchangeID", "ProductClass", "OptionsType", "ExpireDate", "PriceTick",
                          "VolumeMultiple", "expire_rest_days", "ins_class"})
      EXPECT_EQ(b.at(Value(k)), a.at(Value(k))) << k;
  }
  second.close();
  // A cache written 25 hours ago is stale: the instruments are asked again.
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = std::time(nullptr) - 25 * 3600;
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(utimensat(AT_FDCWD, cache.c_str(), ts, 0), 0);
  f.make();
  ASSERT_TRUE(f.ready());
  EXPECT_EQ(f.front->received("ReqQryInstrument"), 2);
  // A cache file that cannot be parsed: logged, and the instruments are asked again.
  f.traders.back()->close();
  { std::ofstream(cache, std::ios::trunc) << "InstrumentID,x\n1,2,3\n"; }
  fg::TraderGateway& fourth = f.make();
  ASSERT_TRUE(f.ready());
  EXPECT_EQ(f.front->received("ReqQryInstrument"), 3);
  EXPECT_EQ(count_of(f.log_text(fourth), " -本地读取合约属性失败,重新请求,错误原因:\n"), 1u);
}

TEST(BooksFront, WaitedRateAnswers) {
  FrontBooks f;
  Captured cap;
  fg::TraderGateway& t = f.make();
  ASSERT_TRUE(f.ready());
  {  // a product id: every instrument of the product gets the rates, the caller the answer
    std::lock_guard lk(t.data_lock());
    for (const char* id : {"m2705", "m2709"}) {
      Record& r = t.instrument_book().instruments.at(Value(id)).as_map();
      for (const std::string& k : bk::rate_keys(bk::RateKind::Margin)) r.erase(Value(k));
    }
  }
  auto q = t.sendreq("ReqQryInstrumentMarginRate", Record{{"InstrumentID", "m"}, {"wait_return", true}});
  ASSERT_EQ(t.wait_outcome(q), Value(true));
  auto answer = t.wait_answer(q, 10s);
  ASSERT_TRUE(answer && answer->is_map());
  EXPECT_EQ(answer->as_map().size(), 4u);
  {
    std::lock_guard lk(t.data_lock());
    for (const char* id : {"m2705", "m2709"})
      for (const std::string& k : bk::rate_keys(bk::RateKind::Margin))
        EXPECT_EQ(t.instrument_book().instruments.at(Value(id)).as_map().at(Value(k)), answer->as_map().at(Value(k))) << id;
    // The options of the product's options (another product id) are not touched.
    EXPECT_FALSE(t.instrument_book().instruments.at(Value("m2705-C-2900")).as_map().contains(Value("LongMarginRatioByMoney")));
  }
  // An empty answer: zeros for every key of the kind.
  f.front->script("ReqQryOptionInstrCommRate", {fgsim::AnswerMode::Empty, 0, "", 0, 1});
  auto e = t.sendreq("ReqQryOptionInstrCommRate", Record{{"InstrumentID", "m_o"}, {"wait_return", true}});
  ASSERT_EQ(t.wait_outcome(e), Value(true));
  auto zeros = t.wait_answer(e, 10s);
  ASSERT_TRUE(zeros);
  EXPECT_EQ(fg::repr(*zeros),
            "{'OpenRatioByMoney': 0.0, 'OpenRatioByVolume': 0.0, 'CloseRatioByMoney': 0.0, 'CloseRatioByVolume': 0.0, "
            "'CloseTodayRatioByMoney': 0.0, 'CloseTodayRatioByVolume': 0.0, 'StrikeRatioByMoney': 0.0, "
            "'StrikeRatioByVolume': 0.0}");
  // no_back: the rates are merged, nothing is handed over.
  auto nb = t.sendreq("ReqQryInstrumentMarginRate", Record{{"InstrumentID", "m"}, {"wait_return", true}, {"no_back", true}});
  ASSERT_EQ(t.wait_outcome(nb), Value(true));
  EXPECT_FALSE(t.wait_answer(nb, 300ms));
  // A depth snapshot for a caller: enriched, cached and published.
  drain(f.quotes);
  auto d = t.sendreq("ReqQryDepthMarketData", Record{{"InstrumentID", "au2706"}, {"wait_return", true}});
  ASSERT_EQ(t.wait_outcome(d), Value(true));
  auto snap = t.wait_answer(d, 10s);
  ASSERT_TRUE(snap && snap->is_map());
  EXPECT_EQ(snap->as_map().at(Value("InstrumentID")), Value("au2706"));
  EXPECT_TRUE(snap->as_map().contains(Value("price_decs")));
  auto pushed = f.quotes->try_get_for(5000ms);
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->as_map().at(Value("quote")).as_map().at(Value("InstrumentID")), Value("au2706"));
  std::lock_guard lk(t.data_lock());
  EXPECT_TRUE(t.positions().books().quotes.contains(Value("au2706")));
}

// An error answer to a step the initialisation cannot go past: the line, then the owner is told
// through the exception road, and its answer channel gets the end signal False in place of the
// ready signal; nothing waits for a login that cannot come.
TEST(BooksFront, AStalledInitialisationReachesTheOwner) {
  for (const char* kind : {"ReqQryTradingAccount", "ReqSettlementInfoConfirm", "ReqQryInvestorPositionDetail"}) {
    FrontBooks f;
    f.front->script(kind, {fgsim::AnswerMode::Error, 31, "CTP:资金账户不存在", 0, 1});
    Captured cap;
    fg::TraderGateway& t = f.make();
    auto token = f.qv->try_get_for(60000ms);
    const std::string out = cap.text();
    ASSERT_TRUE(token) << kind;
    EXPECT_EQ(*token, Value("exception"));
    const auto signal = f.ans->try_get_for(10000ms);
    ASSERT_TRUE(signal) << kind;
    EXPECT_EQ(*signal, Value(false)) << kind;  // no ready signal: the end one
    EXPECT_NE(out.find("失败,错误信息:CTP:资金账户不存在"), std::string::npos) << kind;
    EXPECT_NE(f.log_text(t).find(" -初始化无法完成:"), std::string::npos) << kind;
    t.close();
    EXPECT_EQ(f.exits.load(), 0) << kind;
  }
}

// A query of the initialisation that the front never answers, asked three times: the send
// thread gives up on it, and the owner is told (the exception road, then the end signal on its
// answer channel) instead of waiting for a login that cannot come.
TEST(BooksFront, AnUnansweredInitialisationReachesTheOwner) {
  struct Reset {
    ~Reset() { fg::runtime_settings().reset(); }
  } reset;
  fg::runtime_settings().set(fg::RuntimeSettings::LoginQueryTimeout, 0.3);
  fg::runtime_settings().set(fg::RuntimeSettings::Poll, 0.05);
  FrontBooks f;
  f.front->script("ReqQryTradingAccount", {fgsim::AnswerMode::Never, 0, "", 0, -1});
  Captured cap;
  fg::TraderGateway& t = f.make();
  auto token = f.qv->try_get_for(60000ms);
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, Value("exception"));
  const auto signal = f.ans->try_get_for(10000ms);
  ASSERT_TRUE(signal);
  EXPECT_EQ(*signal, Value(false));
  const std::string log = f.log_text(t);
  EXPECT_EQ(count_of(log, " -查询账户资金:0.3秒内未收到完整应答,"), 3u);
  EXPECT_EQ(count_of(log, ",重新查询,nRequestID:"), 2u);
  EXPECT_NE(log.find(",第3次查询,登录失败\n"), std::string::npos);
  EXPECT_NE(log.find(" -初始化无法完成:查询账户资金查询3次均未收到完整应答"), std::string::npos);
  EXPECT_EQ(f.front->received("ReqQryTradingAccount"), 3);
  t.close();
  EXPECT_EQ(f.exits.load(), 0);
}

TEST(BooksFront, AnAccountErrorAfterLoginFailsOnlyTheWaitingCaller) {
  FrontBooks f;
  Captured cap;
  fg::TraderGateway& t = f.make();
  ASSERT_TRUE(f.ready());
  f.front->script("ReqQryTradingAccount", {fgsim::AnswerMode::Error, 31, "CTP:查询失败", 0, 1});
  auto q = t.sendreq("ReqQryTradingAccount", Record{{"wait_return", true}});
  EXPECT_EQ(t.wait_outcome(q), Value());
  auto ok = t.sendreq("ReqQryTradingAccount", Record{{"wait_return", true}});
  EXPECT_EQ(t.wait_outcome(ok), Value(true));
  auto answer = t.wait_answer(ok, 10s);
  ASSERT_TRUE(answer && answer->is_map());
  EXPECT_TRUE(answer->as_map().contains(Value("static_balance")));
  EXPECT_FALSE(f.qv->try_get_for(100ms));
  EXPECT_EQ(count_of(f.log_text(t), "请求查询资金账户失败") + count_of(f.log_text(t), "查询账户资金失败,错误信息:CTP:查询失败"), 1u);
}

// ------------------------------------------------------------------ on the in-process API

namespace {

using Rig = fgtest::TraderRig;
using fgtest::order_request;
using fgtest::take;

// One trade whose time does not read ("9:31:05") made the trade sort throw and ended the
// dispatcher. It sorts as null, is logged once and the dispatcher goes on.
TEST(TraderStrayAnswers, AnOddTradeStampIsKeptSortedAsNullAndLoggedOnce) {
  Rig r;
  ASSERT_TRUE(r.ready());
  auto trade = [](const char* id, const char* time) {
    CThostFtdcTradeField f{};
    ctp_set_text(f.ExchangeID, "SHFE");
    ctp_set_text(f.OrderSysID, "   11");
    ctp_set_text(f.TradeID, id);
    ctp_set_text(f.InstrumentID, "rb2601");
    ctp_set_text(f.TradeDate, "20261214");
    ctp_set_text(f.TradeTime, time);
    f.Direction = '0';
    f.OffsetFlag = '0';
    f.TradeType = '0';
    f.Volume = 1;
    f.Price = 3500;
    return f;
  };
  CThostFtdcTradeField odd = trade("  7", "9:31:05"), good = trade("  8", "09:31:06");
  // Each trade in an answer of its own, under a query of ours that waits for it.
  const std::size_t answered = count_of(r.log_text(), " -查询成交单成功");
  for (CThostFtdcTradeField* f : {&good, &odd, &odd}) {  // the same trade again: no second line
    const int n = fgtest::waiting_query(r, "ReqQryTrade");
    ASSERT_NE(n, 0);
    r.api.spi()->OnRspQryTrade(f, nullptr, n, true);
  }
  ASSERT_TRUE(eventually([&] { return count_of(r.log_text(), " -查询成交单成功") >= answered + 3; }));
  EXPECT_EQ(r.t->book(fg::TraderBook::TradeDict).as_map().size(), 2u);
  // The frame twin is replaced after the answer's lines, once the dispatcher let go of the lock.
  Value frame;
  ASSERT_TRUE(eventually([&] {
    frame = r.t->book(fg::TraderBook::TradeData);
    return frame.is_table() && frame.as_table()->height() == 2u;
  }));
  EXPECT_EQ(frame.as_table()->column("TradeTime").str_at(0), "9:31:05");
  EXPECT_TRUE(r.t->worker("sendrsp")->is_alive());
  EXPECT_FALSE(r.t->stopping());
  auto q = r.t->sendreq("ReqQryTradingAccount", Record{{"wait_return", true}});
  EXPECT_EQ(r.t->wait_outcome(q), Value(true));
  // Read once the dispatcher took the account's answer, queued behind the three trade answers:
  // each answer's odd-stamp line is written after its lock, so it is in the log by then.
  EXPECT_EQ(count_of(r.log_text(), " -成交时间无法识别,按空值排序:"), 1u);
}

// An order booked as sent ("a") that never reached the front stayed "submitted" for ever. After
// the re-initialisation's order answer it is marked failed and its notice goes out; an order the
// front knows takes the front's status.
TEST(TraderOutage, APlaceholderTheFrontNeverGotFailsAfterTheReinitialisation) {
  Rig r;
  ASSERT_TRUE(r.ready());
  auto& t = *r.t;
  auto send = [&](const char* memo) {
    Record ord = order_request(memo);
    ord.set(Value("wait_return"), Value(true));
    auto ref = t.sendreq("ReqOrderInsert", ord);
    auto reply = t.wait_order_reply(ref, 10s);
    EXPECT_TRUE(reply && reply->is_map());
    return ref->at("order_id");
  };
  const Value lost = send("lost"), known = send("known");
  // The front holds only the second order.
  CThostFtdcOrderField held{};
  const std::string known_id = str(known);
  const std::size_t cut = known_id.rfind('_');
  ctp_set_text(held.InstrumentID, "rb2601");
  ctp_set_text(held.ExchangeID, "SHFE");
  ctp_set_text(held.OrderRef, known_id.substr(cut + 1));
  ctp_set_text(held.OrderSysID, "   77");
  held.FrontID = r.api.options().front_id;
  held.SessionID = r.api.options().session_id;
  held.OrderStatus = '3';
  held.Direction = '0';
  r.api.options().orders = {held};
  r.api.disconnect(0x1001);
  r.api.options().session_id = 7654321;
  r.api.connect();
  auto signal = take(r.ans, 60000ms);
  ASSERT_TRUE(signal && *signal == Value(true));
  const Record orders = t.book(fg::TraderBook::OrderDict).as_map();
  const Record& l = orders.at(lost).as_map();
  EXPECT_EQ(l.at(Value("OrderStatus")), Value("5"));
  EXPECT_EQ(l.at(Value("StatusMsg")), Value(fg::books::kLostOrderStatusMsg));
  EXPECT_EQ(orders.at(known).as_map().at(Value("OrderStatus")), Value("3"));
  bool noticed = false;
  while (auto v = take(r.rtn, 0ms)) {
    const Value* o = v->as_map().find(Value("order"));
    if (o && o->as_map().size() == 1 && o->as_map().contains(lost))
      noticed = o->as_map().at(lost).as_map().at(Value("OrderStatus")) == Value("5");
  }
  EXPECT_TRUE(noticed);
  EXPECT_EQ(count_of(r.log_text(), " -报单未到达交易前置,已置为失败,参数:"), 1u);
}

// At a login that answers a later trading day every order of the earlier day leaves the books,
// whatever its session key (the new day's front numbers its sessions afresh: here the new session
// has the old one's key): the one resting, the one sent and never answered, and the one the
// trader failed itself at an earlier re-login. Each that the front never ended is cancelled by the
// day's end, and that final state is told, once; they stay readable on their day's shelf.
TEST(TraderOutage, EveryOrderOfTheEarlierDayLeavesAtALaterDaysLoginWithAFinalNotice) {
  Rig r;
  ASSERT_TRUE(r.ready());
  auto& t = *r.t;
  auto send = [&](const char* memo) {
    Record ord = order_request(memo);
    ord.set(Value("wait_return"), Value(true));
    auto ref = t.sendreq("ReqOrderInsert", ord);
    auto reply = t.wait_order_reply(ref, 10s);
    EXPECT_TRUE(reply && reply->is_map());
    return ref->at("order_id");
  };
  // Sent under a session that ended: failed at the next (same day) login.
  const Value failed = send("failed");
  r.api.disconnect(0x1001);
  r.api.options().session_id = 7654321;
  r.api.connect();
  auto signal = take(r.ans, 60000ms);
  ASSERT_TRUE(signal && *signal == Value(true));
  ASSERT_EQ(t.book(fg::TraderBook::OrderDict).as_map().at(failed).as_map().at(Value("OrderStatus")), Value("5"));
  const Value resting = send("resting"), unanswered = send("unanswered");
  // The front rests the one order and has never heard of the other.
  CThostFtdcOrderField held{};
  const std::string resting_id = str(resting);
  ctp_set_text(held.InstrumentID, "rb2601");
  ctp_set_text(held.ExchangeID, "SHFE");
  ctp_set_text(held.OrderRef, resting_id.substr(resting_id.rfind('_') + 1));
  ctp_set_text(held.OrderSysID, "   77");
  ctp_set_text(held.TradingDay, "20261214");
  held.FrontID = r.api.options().front_id;
  held.SessionID = 7654321;
  held.OrderStatus = '3';
  held.Direction = '0';
  r.api.spi()->OnRtnOrder(&held);
  // Its notice goes out once the book shows it, after data_lock: taken here, so that the notices
  // read after the next login are that login's only.
  ASSERT_TRUE(eventually([&] {
    while (auto v = take(r.rtn, 0ms))
      if (const Value* o = v->as_map().find(Value("order")))
        if (const Value* of = o->as_map().find(resting))
          if (of->as_map().at(Value("OrderStatus")) == Value("3")) return true;
    return false;
  }));
  while (take(r.rtn, 0ms)) {
  }
  // The next day: the front starts afresh, and the trader's session is again 7654321.
  r.api.disconnect(0x1001);
  r.api.options().trading_day = "20261215";
  r.api.connect();
  signal = take(r.ans, 60000ms);
  ASSERT_TRUE(signal && *signal == Value(true));
  EXPECT_EQ(t.SessionID(), Value(7654321));
  const Record orders = t.book(fg::TraderBook::OrderDict).as_map();
  for (const Value& id : {failed, resting, unanswered}) EXPECT_FALSE(orders.contains(id)) << str(id);
  std::map<std::string, std::vector<Value>> told;
  while (auto v = take(r.rtn, 0ms))
    if (const Value* o = v->as_map().find(Value("order")))
      for (const auto& [k, x] : o->as_map()) told[str(k)].push_back(x.as_map().at(Value("OrderStatus")));
  EXPECT_EQ(told[str(resting)], std::vector<Value>{Value("5")});
  EXPECT_EQ(told[str(unanswered)], std::vector<Value>{Value("5")});
  EXPECT_EQ(told.count(str(failed)), 0u);  // told when the trader failed it
  EXPECT_EQ(count_of(r.log_text(), " -交易日20261214已结束,委托未见终态,已置为撤单并归入该日记录:"), 2u);
}

// A return of the later day that was still unread in the order-return channel when the login
// answering that day came: the day moves once the worker has taken it, so its order stays the new
// day's, never ended by the day's end. The worker is held, before that return, on a read-up-to
// mark of the test's own whose lock the test keeps: it has taken the mark off its channel and
// waits to pass it, so the return stays unread. It is let go only once the login has either
// moved the books' day (a move that does not wait for the worker: the return is read after it,
// every time) or put its own mark behind the return and waits for the worker to pass it.
TEST(TraderOutage, AnUnreadLaterDayReturnKeepsItsOrderAtTheMove) {
  Rig r;
  ASSERT_TRUE(r.ready());
  auto& t = *r.t;
  Record ord = order_request("kept");
  ord.set(Value("wait_return"), Value(true));
  auto ref = t.sendreq("ReqOrderInsert", ord);
  ASSERT_TRUE(t.wait_order_reply(ref, 10s));
  const std::string id = str(ref->at("order_id"));
  while (take(r.rtn, 0ms)) {
  }
  CThostFtdcOrderField own{};
  ctp_set_text(own.InstrumentID, "rb2601");
  ctp_set_text(own.ExchangeID, "SHFE");
  ctp_set_text(own.OrderRef, id.substr(id.rfind('_') + 1));
  ctp_set_text(own.OrderSysID, "   77");
  ctp_set_text(own.TradingDay, "20261215");
  ctp_set_text(own.CombOffsetFlag, "0");
  own.FrontID = r.api.options().front_id;
  own.SessionID = r.api.options().session_id;
  own.OrderStatus = '3';
  own.Direction = '0';
  own.VolumeTotalOriginal = 2;
  own.LimitPrice = 3500.0;
  r.api.disconnect(0x1001);
  r.api.options().trading_day = "20261215";
  r.api.options().orders = {own};
  const std::shared_ptr<fg::ThreadChan> returns = t.channel("_OnRtnOrderqueue");
  ASSERT_TRUE(returns);
  auto held = std::make_shared<fg::ReadUpTo>();
  std::unique_lock hold(held->mu);
  returns->put(Value(fg::Opaque{held, fg::kReadUpToMark, {}}));
  // Taken off the channel: the worker waits to pass it.
  ASSERT_TRUE(eventually([&] { return returns->size() == 0; }));
  r.api.spi()->OnRtnOrder(&own);
  ASSERT_EQ(returns->size(), 1u);
  std::thread callbacks([&] { r.api.connect(); });
  auto books_day = [&] {
    std::lock_guard lk(t.data_lock());
    return t.orders().books().shelf.day();
  };
  // The login's answer is handled on the dispatcher: nothing else of it reaches this channel
  // before the books' day has moved.
  const bool reached = eventually([&] { return books_day() == "20261215" || returns->size() >= 2; });
  hold.unlock();
  callbacks.join();
  ASSERT_TRUE(reached) << r.log_text();
  auto signal = take(r.ans, 60000ms);
  ASSERT_TRUE(signal && *signal == Value(true));
  const Record orders = t.book(fg::TraderBook::OrderDict).as_map();
  ASSERT_TRUE(orders.contains(Value(id)));
  EXPECT_EQ(orders.at(Value(id)).as_map().at(Value("OrderStatus")), Value("3"));
  std::vector<Value> told;
  while (auto v = take(r.rtn, 0ms))
    if (const Value* o = v->as_map().find(Value("order")))
      if (const Value* x = o->as_map().find(Value(id))) told.push_back(x->as_map().at(Value("OrderStatus")));
  EXPECT_EQ(std::count(told.begin(), told.end(), Value("5")), 0);
  EXPECT_EQ(count_of(r.log_text(), " -交易日20261214已结束,委托未见终态,已置为撤单并归入该日记录:"), 0u);
}

// A login's lots answer is the front's picture: a lot the next login's answer no longer lists (closed
// by another session while the link was down, expired, delivered) ends in place at volume 0,
// without margin or profit; the lot it lists stays as the front gives it. Only a login's answer
// ends lots: a caller's lots answer after the ready signal lists what it was asked, and the
// others' lots stay. The first login loads rb2601 lots 11 and 12 and hc2601 lot 13 (1 lot each).
TEST(TraderOutage, ALotTheNextLoginNoLongerListsEndsAtVolumeZero) {
  auto lot = [](const char* instrument, const char* trade_id) {
    CThostFtdcInvestorPositionDetailField d{};
    ctp_set_text(d.InstrumentID, instrument);
    ctp_set_text(d.ExchangeID, "SHFE");
    ctp_set_text(d.OpenDate, "20261211");
    ctp_set_text(d.TradingDay, "20261214");
    ctp_set_text(d.TradeID, trade_id);
    d.Direction = '0';
    d.TradeType = '0';
    d.HedgeFlag = '1';
    d.Volume = 1;
    d.OpenPrice = 3500.0;
    d.Margin = 3150.0;
    d.ExchMargin = 2800.0;
    return d;
  };
  const auto l11 = lot("rb2601", "11"), l12 = lot("rb2601", "12"), l13 = lot("hc2601", "13");
  fgtest::TraderRigOptions o;
  o.api.details = {l11, l12, l13};
  Rig r(o);
  ASSERT_TRUE(r.ready());
  using Lots = std::map<std::string, std::pair<Value, Value>>;  // TradeID -> (Volume, Margin)
  auto lots = [&] {
    Lots out;
    const Value book = r.t->book(fg::TraderBook::PositionDetailDict);
    for (const auto& [k, v] : book.as_map())
      out[str(v.as_map().at(Value("TradeID")))] = {v.as_map().at(Value("Volume")), v.as_map().at(Value("Margin"))};
    return out;
  };
  const std::pair<Value, Value> held{Value(1), Value(3150.0)}, ended{Value(0), Value(0.0)};
  EXPECT_EQ(lots(), (Lots{{"11", held}, {"12", held}, {"13", held}}));
  struct Moment {
    const char* what;
    std::vector<CThostFtdcInvestorPositionDetailField> front_lists;
    bool login;  // a login's answer, else a caller's query of rb2601's lots after the ready signal
    Lots want;
    std::size_t ended_lines;  // lines saying lots ended, so far
  };
  const Moment moments[] = {
      {"the next login no longer lists lot 11", {l12, l13}, true, {{"11", ended}, {"12", held}, {"13", held}}, 1},
      {"a login with the same picture ends nothing more", {l12, l13}, true,
       {{"11", ended}, {"12", held}, {"13", held}}, 1},
      // Asked for rb2601 alone, the front lists lot 12: hc2601's lot is no news of this answer.
      {"a caller's lots answer lists rb2601 alone", {l12}, false, {{"11", ended}, {"12", held}, {"13", held}}, 1},
  };
  for (const Moment& m : moments) {
    SCOPED_TRACE(m.what);
    r.api.options().details = m.front_lists;
    if (m.login) {
      r.api.disconnect(0x1001);
      r.api.connect();
      ASSERT_TRUE(r.ready());
    } else {
      auto q = r.t->sendreq("ReqQryInvestorPositionDetail", Record{{"InstrumentID", "rb2601"}, {"wait_return", true}});
      ASSERT_EQ(r.t->wait_outcome(q, fg::TraderGateway::Clock::now() + 30s), Value(true));  // its answer taken
    }
    EXPECT_EQ(lots(), m.want);
    EXPECT_EQ(count_of(r.log_text(), " -持仓明细已不在前置回答中,按已平仓处理:"), m.ended_lines);
  }
  EXPECT_EQ(count_of(r.log_text(), " -持仓明细已不在前置回答中,按已平仓处理:rb2601\n"), 1u);
}

// A login's lots answer cut at the cap of records one answer brings (50,000) is no whole picture:
// a held lot that falls in its left-out part has not ended at the front. Nothing ends for such an
// answer (the lots it listed are merged as before), and that is logged once. The first login loads
// rb2601 lots 11 and 12; the next one answers lot 12, 49,999 other lots of an earlier day, then
// lot 11 as the 50,001st record, which is left out.
TEST(TraderOutage, ALotLeftOutOfACutLoginAnswerIsNotEnded) {
  auto lot = [](const std::string& trade_id, int volume) {
    CThostFtdcInvestorPositionDetailField d{};
    ctp_set_text(d.InstrumentID, "rb2601");
    ctp_set_text(d.ExchangeID, "SHFE");
    ctp_set_text(d.OpenDate, "20261211");
    ctp_set_text(d.TradingDay, "20261214");
    ctp_set_text(d.TradeID, trade_id);
    d.Direction = '0';
    d.TradeType = '0';
    d.HedgeFlag = '1';
    d.Volume = volume;
    d.OpenPrice = 3500.0;
    d.Margin = 3150.0;
    d.ExchMargin = 2800.0;
    return d;
  };
  fgtest::TraderRigOptions o;
  o.api.details = {lot("11", 1), lot("12", 1)};
  Rig r(o);
  ASSERT_TRUE(r.ready());
  std::vector<CThostFtdcInvestorPositionDetailField> cut{lot("12", 2)};
  for (int i = 0; i < 49999; ++i) cut.push_back(lot(std::to_string(100000 + i), 1));
  cut.push_back(lot("11", 1));
  ASSERT_EQ(cut.size(), 50001u);
  r.api.options().details = std::move(cut);
  r.api.disconnect(0x1001);
  r.api.connect();
  ASSERT_TRUE(r.ready());
  const Value book = r.t->book(fg::TraderBook::PositionDetailDict);
  std::map<std::string, Value> volumes;  // TradeID -> Volume
  for (const auto& [k, v] : book.as_map()) volumes[str(v.as_map().at(Value("TradeID")))] = v.as_map().at(Value("Volume"));
  EXPECT_EQ(volumes.size(), 50001u);  // 11, 12 and the 49,999 listed
  EXPECT_EQ(volumes["11"], Value(1));  // held, left out of the answer
  EXPECT_EQ(volumes["12"], Value(2));  // listed: as the front gives it
  EXPECT_EQ(volumes["149998"], Value(1));
  const std::string log = r.log_text();
  EXPECT_EQ(count_of(log, " -持仓明细应答未全部采用,未列出的记录不作结束处理,请求编号:"), 1u);
  EXPECT_EQ(count_of(log, " -持仓明细已不在前置回答中,按已平仓处理:"), 0u);
}

// The login answers orders before trades and lots: its order answer's notice of the book waits for
// the ready signal, so that an order it shows all traded never reads so on the notices before its
// fills are booked. Here the re-login's trades query goes unanswered at first: the order answer is
// in, and no order notice has gone out; the notice comes with the ready signal once the trades
// query, asked again, is answered. It tells each order's state once: order 5, told all traded at
// the first ready signal and unchanged, is not in it; order 6, working at the first login and all
// traded in the re-login's answer (it filled while the link was down), is.
TEST(TraderOutage, TheLoginsOrderNoticeWaitsForTheReadySignal) {
  struct Reset {
    ~Reset() { fg::runtime_settings().reset(); }
  } reset;
  fg::runtime_settings().set(fg::RuntimeSettings::LoginQueryTimeout, 0.3);
  auto order = [](const char* ref, const char* sys_id, char status, int traded) {
    CThostFtdcOrderField o{};
    ctp_set_text(o.InstrumentID, "rb2601");
    ctp_set_text(o.ExchangeID, "SHFE");
    ctp_set_text(o.OrderRef, ref);
    ctp_set_text(o.OrderSysID, sys_id);
    ctp_set_text(o.CombOffsetFlag, "0");
    o.FrontID = 9;
    o.SessionID = 99;
    o.Direction = '0';
    o.OrderStatus = status;
    o.VolumeTotalOriginal = 1;
    o.VolumeTraded = traded;
    o.LimitPrice = 3500.0;
    return o;
  };
  fgtest::TraderRigOptions o;
  o.api.orders = {order("5", "   88", '0', 1), order("6", "   89", '3', 0)};
  Rig r(o);
  ASSERT_TRUE(r.ready());
  // Each order notice: order_id -> OrderStatus.
  auto order_notices = [&] {
    std::vector<std::map<std::string, std::string>> out;
    while (auto v = take(r.rtn, 0ms)) {
      if (!v->is_map() || !v->as_map().contains(Value("order"))) continue;
      std::map<std::string, std::string> n;
      for (const auto& [id, rec] : v->as_map().at(Value("order")).as_map())
        n[str(id)] = str(rec.as_map().at(Value("OrderStatus")));
      out.push_back(std::move(n));
    }
    return out;
  };
  using Notices = std::vector<std::map<std::string, std::string>>;
  // The first ready signal told both (the rig took its notices).
  EXPECT_EQ(str(r.t->book(fg::TraderBook::OrderDict).as_map().at(Value("9_99_6")).as_map().at(Value("OrderStatus"))), "3");
  r.api.options().orders = {order("5", "   88", '0', 1), order("6", "   89", '0', 1)};
  const std::size_t trades_asked = r.api.count("ReqQryTrade");
  r.api.silence("ReqQryTrade");
  r.api.disconnect(0x1001);
  r.api.connect();
  // The trades query leaves once the order answer's branch has returned.
  ASSERT_TRUE(r.api.wait_calls("ReqQryTrade", trades_asked + 1, 10000ms));
  EXPECT_EQ(str(r.t->book(fg::TraderBook::OrderDict).as_map().at(Value("9_99_6")).as_map().at(Value("OrderStatus"))), "0");
  EXPECT_EQ(order_notices(), Notices{});
  r.api.unsilence("ReqQryTrade");
  auto signal = take(r.ans, 60000ms);
  ASSERT_TRUE(signal && *signal == Value(true));
  EXPECT_EQ(order_notices(), (Notices{{{"9_99_6", "0"}}}));
}

}  // namespace

// The position-detail answers of a login stored every lot and combination row under a key the
// process interned for good, so reloading a million lots filled the process-wide table of
// interned texts. The keys stay plain texts; the books are what storing them interned made them
// (same records, same book order, an answered lot again merged into its place) and their keys
// are found by interned and plain texts alike.
TEST(BooksAnswers, LotAndRowKeysOfTheDetailAnswersStayOutOfTheInternedTable) {
  Rig r(fgtest::TraderRigOptions::fast());
  ASSERT_TRUE(r.ready());
  auto& t = *r.t;
  {
    std::lock_guard lk(t.data_lock());
    auto& ins = t.instrument_book().instruments;
    for (const char* id : {"m2605", "m2609", "SP m2605&m2609"}) {
      const bool comb = std::string(id).starts_with("SP");
      ins.set(Value(id), Value(Record{{"InstrumentID", Value(id)}, {"ExchangeID", Value("DCE")},
                                      {"ProductID", Value("m")}, {"ProductClass", Value(comb ? "3" : "1")},
                                      {"VolumeMultiple", Value(10)}, {"PriceTick", Value(1.0)},
                                      {"OptionsType", Value("0")}, {"UnderlyingInstrID", Value("")},
                                      {"StrikePrice", Value(0.0)}, {"LongMarginRatio", Value(0.07)},
                                      {"ShortMarginRatio", Value(0.09)}, {"LongMarginRatioByMoney", Value(0.1)},
                                      {"ShortMarginRatioByMoney", Value(0.11)}, {"LongMarginRatioByVolume", Value(0.0)},
                                      {"ShortMarginRatioByVolume", Value(0.0)}, {"OpenRatioByMoney", Value(0.0)},
                                      {"OpenRatioByVolume", Value(1.0)}, {"CloseRatioByMoney", Value(0.0)},
                                      {"CloseRatioByVolume", Value(1.0)}, {"CloseTodayRatioByMoney", Value(0.0)},
                                      {"CloseTodayRatioByVolume", Value(1.0)}}));
    }
  }
  constexpr int kLots = 3000, kRows = 1000;
  std::vector<CThostFtdcInvestorPositionDetailField> lots;
  for (int i = 0; i < kLots; ++i) {
    CThostFtdcInvestorPositionDetailField f{};
    ctp_set_text(f.BrokerID, "9999");
    ctp_set_text(f.InvestorID, "100001");
    ctp_set_text(f.InstrumentID, i % 2 ? "m2605" : "m2609");
    ctp_set_text(f.ExchangeID, "DCE");
    ctp_set_text(f.OpenDate, i % 3 ? "20261211" : "20261214");
    ctp_set_text(f.TradingDay, "20261214");
    ctp_set_text(f.TradeID, std::to_string(800000 + i));
    f.Direction = i % 4 ? '0' : '1';
    f.HedgeFlag = '1';
    f.TradeType = i % 7 ? '0' : '#';
    f.Volume = 1 + i % 3;
    f.OpenPrice = 3000.0 + i;
    f.Margin = 100.5 * (1 + i % 3);
    lots.push_back(f);
  }
  lots.push_back(lots[5]);  // answered again, with another volume: merged into its place
  lots.back().Volume = 9;
  std::vector<CThostFtdcInvestorPositionCombineDetailField> rows;
  for (int i = 0; i < kRows; ++i) {
    CThostFtdcInvestorPositionCombineDetailField f{};
    ctp_set_text(f.BrokerID, "9999");
    ctp_set_text(f.InvestorID, "100001");
    ctp_set_text(f.CombInstrumentID, "SP m2605&m2609");
    ctp_set_text(f.InstrumentID, i % 2 ? "m2609" : "m2605");
    ctp_set_text(f.ExchangeID, "DCE");
    ctp_set_text(f.ComTradeID, std::to_string(900000 + i / 2));
    ctp_set_text(f.TradeID, std::to_string(950000 + i));
    ctp_set_text(f.OpenDate, "20261211");
    ctp_set_text(f.TradingDay, "20261214");
    f.LegID = i % 2;
    f.TotalAmt = 1;
    f.Direction = i % 2 ? '1' : '0';
    f.HedgeFlag = '1';
    rows.push_back(f);
  }
  rows.push_back(rows[3]);
  rows.back().TotalAmt = 4;

  // The books as storing every answer under its key makes them.
  auto expected = [](const auto& fields, std::string (*key)(const Record&)) {
    std::vector<std::pair<std::string, Record>> book;
    for (const auto& f : fields) {
      Record d = fg::ctp_record_dict(&f, std::remove_cvref_t<decltype(f)>::record_info());
      const std::string k = key(d);
      auto at = std::find_if(book.begin(), book.end(), [&](const auto& e) { return e.first == k; });
      if (at == book.end())
        book.emplace_back(k, d);
      else
        at->second.update(d);
    }
    return book;
  };
  const auto want_lots = expected(lots, &bk::lot_key);
  const auto want_rows = expected(rows, &bk::combine_detail_key);
  ASSERT_EQ(want_lots.size(), static_cast<size_t>(kLots));
  ASSERT_EQ(want_rows.size(), static_cast<size_t>(kRows));

  const size_t detail_lines = count_of(r.log_text(), " -查询账户持仓明细成功");
  const size_t row_lines = count_of(r.log_text(), " -查询账户组合持仓明细成功");
  const size_t interned_before = fg::interned_count();
  const int lots_query = fgtest::waiting_query(r, "ReqQryInvestorPositionDetail");
  ASSERT_NE(lots_query, 0);
  for (size_t i = 0; i < lots.size(); ++i)
    r.api.spi()->OnRspQryInvestorPositionDetail(&lots[i], nullptr, lots_query, i + 1 == lots.size());
  const int rows_query = fgtest::waiting_query(r, "ReqQryInvestorPositionCombineDetail");
  ASSERT_NE(rows_query, 0);
  for (size_t i = 0; i < rows.size(); ++i)
    r.api.spi()->OnRspQryInvestorPositionCombineDetail(&rows[i], nullptr, rows_query, i + 1 == rows.size());
  ASSERT_TRUE(eventually([&] {
    const std::string log = r.log_text();
    return count_of(log, " -查询账户持仓明细成功") > detail_lines && count_of(log, " -查询账户组合持仓明细成功") > row_lines;
  }));
  std::lock_guard lk(t.data_lock());
  // A few fixed keys of the books' first use may join; one per lot or row would be thousands.
  EXPECT_LT(fg::interned_count() - interned_before, 100u);

  auto same_book = [](const Record& book, const std::vector<std::pair<std::string, Record>>& want) {
    ASSERT_EQ(book.size(), want.size());
    size_t n = 0;
    for (const auto& [k, v] : book) {
      SCOPED_TRACE(n);
      EXPECT_EQ(k.as_str(), want[n].first);
      EXPECT_EQ(v.as_map().keys(), want[n].second.keys());
      EXPECT_EQ(v.as_map(), want[n].second);
      ++n;
    }
    for (const auto& [k, v] : want) {
      EXPECT_EQ(book.at(Value(k)).as_map(), v);
      EXPECT_EQ(book.at(Value::key(k)).as_map(), v);
    }
  };
  const auto& pb = t.positions().books();
  same_book(pb.details, want_lots);
  same_book(pb.combine_details, want_rows);
  EXPECT_EQ(pb.details.at(Value(want_lots[5].first)).as_map().at(Value("Volume")), Value(9));
  EXPECT_EQ(pb.combine_details.at(Value(want_rows[3].first)).as_map().at(Value("TotalAmt")), Value(4));
}
