// Trade returns end to end: a trader logged in to the simulated front on 127.0.0.1, fills injected
// at the front, the trader's trade book, lots and combination rows compared with the front's own
// books after every fill; withheld order returns; the front killed between two trades of one order.
//
// The orders a fill links to are booked by the trader's order-return worker.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.hpp"
#include "frame/daily_log.hpp"
#include "frame/presets.hpp"
#include "platform/channels/owner_chan.hpp"
#include "frame/record_dicts.hpp"
#include "platform/ctp/ctp_settings.hpp"
#include "platform/ctp/wire.hpp"
#include "platform/simfront/sim_front.hpp"
#include "trader/common/book_index.hpp"
#include "trader/orders/order_rules.hpp"
#include "trader/positions/position_rules.hpp"
#include "trader/session/trader_gateway.hpp"
#include "trader/trades/trade_rules.hpp"
#include "sim_front_support.hpp"
#include "test_support.hpp"
#include "source_settings.hpp"

using namespace std::chrono_literals;
using fg::Record;
using fg::Value;

namespace {

const bool kSettingsPath = fgtest::use_source_settings();

using fgtest::eventually;
using fgtest::slurp;
using fgtest::TempDir;

struct SettingsGuard {
  ~SettingsGuard() { fg::runtime_settings().reset(); }
};

using Volumes = std::map<std::string, std::int64_t>;

struct FrontRig {
  explicit FrontRig(THOST_TE_RESUME_TYPE resume = THOST_TERT_QUICK, const char* world = "simworld.json") {
    CtpApiSettings s = ctp_api_settings();
    s.reconnect_ms = 50;
    ctp_set_api_settings(s);
    fg::runtime_settings().set(fg::RuntimeSettings::ReplyTimeout, 0.3);
    fgsim::SimWorld w = fgtest::sim_world(std::string(FG_SOURCE_DIR "/data/") + world, 1000);
    front = fgtest::start_still_front(w);
    fg::TraderGatewayArgs a;
    fgtest::fill_login(a, w, *front);
    a.flowfile = tmp.path().string();
    a.PrivateTopic = resume;
    a.Notify = {{"ans_queue", fg::owner_chan(ans)}, {"rtn_queue", fg::owner_chan(rtn)}};
    a.FTDmaxsize = std::make_shared<fg::RateTable>(std::initializer_list<std::pair<std::string, int64_t>>{
        {"Session", 1000}, {"ReqQry", 1000}, {"OrderInsert", 1000}, {"OrderAction", 1000}, {"order_exe", 1000},
        {"ex_order_exe", 1000}});
    t = fg::TraderGateway::create(std::move(a));
    ready();
  }
  ~FrontRig() {
    t.reset();
    front->stop();
    ctp_set_api_settings(CtpApiSettings{});
  }
  void ready() {
    auto v = ans->try_get_for(60s);
    ASSERT_TRUE(v && *v == Value(true));
    drain();
  }
  // Keeps what was pushed meanwhile.
  void drain() {
    while (auto v = rtn->try_get_for(100ms)) pushed.push_back(*v);
  }
  // How often each trade was pushed by the trade intake (one trade a notice; the start-up trade
  // answer pushes the whole book, several trades, in one).
  std::map<std::string, int> trade_pushes() {
    drain();
    std::map<std::string, int> out;
    for (const Value& v : pushed)
      if (const Value* t = v.as_map().find(Value("trade")); t && t->as_map().size() == 1)
        ++out[fg::books::plain(t->as_map().entries().front().first)];
    return out;
  }

  // Lots and combination rows by key and volume, the trader's and the front's.
  Volumes trader_lots() const {
    Volumes out;
    const Value book = t->book(fg::TraderBook::PositionDetailDict);
    for (const auto& [k, v] : book.as_map())
      out[fg::books::plain(k)] = v.as_map().at(Value("Volume")).as_int();
    return out;
  }
  Volumes front_lots() const {
    Volumes out;
    for (const auto& d : front->world().details)
      out[fg::books::lot_key(fg::ctp_record_dict(&d, CThostFtdcInvestorPositionDetailField::record_info()))] = d.Volume;
    return out;
  }
  // First-open counts (TimeFirstVolume) of the DCE and GFEX lots by key, the trader's and the
  // front's: these lots close oldest first by this count.
  Volumes trader_first_counts() const {
    Volumes out;
    const Value book = t->book(fg::TraderBook::PositionDetailDict);
    for (const auto& [k, v] : book.as_map()) {
      const Value& ex = v.as_map().at(Value("ExchangeID"));
      if (ex == Value("DCE") || ex == Value("GFEX"))
        out[fg::books::plain(k)] = v.as_map().at(Value("TimeFirstVolume")).as_int();
    }
    return out;
  }
  Volumes front_first_counts() const {
    Volumes out;
    for (const auto& d : front->world().details) {
      const std::string ex(ctp_text(d.ExchangeID));
      if (ex == "DCE" || ex == "GFEX")
        out[fg::books::lot_key(fg::ctp_record_dict(&d, CThostFtdcInvestorPositionDetailField::record_info()))] =
            d.TimeFirstVolume;
    }
    return out;
  }
  Volumes trader_rows() const {
    Volumes out;
    const Value book = t->book(fg::TraderBook::PositionCombineDetailDict);
    for (const auto& [k, v] : book.as_map())
      out[fg::books::plain(k)] = v.as_map().at(Value("TotalAmt")).as_int();
    return out;
  }
  Volumes front_rows() const {
    Volumes out;
    for (const auto& c : front->world().combine_details)
      out[fg::books::combine_detail_key(
          fg::ctp_record_dict(&c, CThostFtdcInvestorPositionCombineDetailField::record_info()))] = c.TotalAmt;
    return out;
  }
  // The lots of a combination held long and short: the trader's position record of it, and the
  // front's rows of its first leg.
  std::pair<std::int64_t, std::int64_t> trader_combination(const std::string& id) {
    const Value p = t->positions().get_position(Value(id), Value(true), Value(true));
    return {p.as_map().at(Value("pos_long")).as_int(), p.as_map().at(Value("pos_short")).as_int()};
  }
  std::pair<std::int64_t, std::int64_t> front_combination(const std::string& id) const {
    std::pair<std::int64_t, std::int64_t> out{0, 0};
    for (const auto& c : front->world().combine_details)
      if (ctp_text(c.CombInstrumentID) == id && c.LegID == 0 && c.TotalAmt > 0)
        (c.Direction == THOST_FTDC_D_Buy ? out.first : out.second) += c.TotalAmt;
    return out;
  }
  // Orders by order_id: traded volume and status, the trader's and the front's.
  std::map<std::string, std::pair<Value, Value>> trader_orders() const {
    std::map<std::string, std::pair<Value, Value>> out;
    const Value book = t->book(fg::TraderBook::OrderDict);
    for (const auto& [k, v] : book.as_map())
      out[fg::books::plain(k)] = {v.as_map().at(Value("VolumeTraded")), v.as_map().at(Value("OrderStatus"))};
    return out;
  }
  std::map<std::string, std::pair<Value, Value>> front_orders() const {
    std::map<std::string, std::pair<Value, Value>> out;
    for (const auto& o : front->world().orders) {
      const Record r = fg::ctp_record_dict(&o, CThostFtdcOrderField::record_info());
      out[fg::books::order_id_of(r)] = {r.at(Value("VolumeTraded")), r.at(Value("OrderStatus"))};
    }
    return out;
  }
  std::vector<std::string> front_trade_keys() const {
    std::vector<std::string> out;
    for (const auto& tr : front->world().trades)
      out.push_back(fg::books::trade_id_of(fg::ctp_record_dict(&tr, CThostFtdcTradeField::record_info())));
    return out;
  }
  // The account fields the trader and the front both keep that differ beyond float rounding
  // (1e-6 relative), as "field trader front" lines; empty when they agree.
  std::string account_diff() const {
    const Value book = t->book(fg::TraderBook::AccountDict);
    if (!book.is_map() || book.as_map().size() == 0) return "no account at the trader";
    const CThostFtdcTradingAccountField fa = front->account();
    const Record mine = book.as_map(), theirs = fg::ctp_record_dict(&fa, CThostFtdcTradingAccountField::record_info());
    std::string out;
    for (const char* f : {"Balance", "Available", "CurrMargin", "ExchangeMargin", "CloseProfit", "PositionProfit",
                          "Commission", "FrozenMargin", "FrozenCommission", "FrozenCash", "CashIn", "OptionValue",
                          "PreBalance", "Deposit", "Withdraw"}) {
      const Value* a = mine.find(Value(f));
      const double b = theirs.at(Value(f)).as_float();
      if (!a) {
        out += std::string(f) + " missing\n";
        continue;
      }
      const double x = a->as_float();
      if (std::abs(x - b) > 1e-6 * std::max({1.0, std::abs(x), std::abs(b)}))
        out += std::string(f) + " " + std::to_string(x) + " " + std::to_string(b) + "\n";
    }
    return out;
  }
  std::size_t trade_count() const { return t->book(fg::TraderBook::TradeDict).as_map().size(); }
  // Sends a buy at the instrument's lower limit (it rests) and waits until its return is in;
  // its order_id, or "" when it did not come to rest.
  std::string rest_an_order(const std::string& id) {
    const CThostFtdcDepthMarketDataField q = front->quote(id);
    const fg::RequestRef ref = t->sendreq(
        "ReqOrderInsert", Record{{"InstrumentID", Value(id)}, {"ExchangeID", Value(std::string(ctp_text(q.ExchangeID)))},
                                 {"Direction", "Buy"}, {"Offset", "Open"}, {"HedgeFlag", "1"}, {"Volume", 1},
                                 {"LimitPrice", Value(q.LowerLimitPrice)}, {"advanced", Value()},
                                 {"OrderMemo", Value("rests")}, {"wait_return", true}});
    const std::optional<Value> reply = t->wait_order_reply(ref, 10000ms);
    if (!reply || !reply->is_map()) return "";
    const Value oid = ref->at("order_id");
    const bool rests = eventually([&] {
      const Value book = t->book(fg::TraderBook::OrderDict);
      const Value* o = book.as_map().find(oid);
      return o && o->is_map() && o->as_map().get(Value("OrderStatus")) == Value("3");
    });
    return rests ? fg::books::plain(oid) : "";
  }
  // The snapshot files whose content differs from a whole rebuild of the trader's books as they
  // are now (the writer patches its files by the rows the book writers marked).
  std::string snapshot_diff() const {
    fg::CsvWriteOptions o;
    o.null_value = "";
    const Value orders = t->book(fg::TraderBook::OrderDict), trades = t->book(fg::TraderBook::TradeDict);
    const Value lots = t->book(fg::TraderBook::PositionDetailDict);
    const Value rows = t->book(fg::TraderBook::PositionCombineDetailDict);
    const std::pair<const char*, fg::Table> files[] = {
        {"order.csv", fg::books::orders_frame(orders.as_map()).drop({"trades_list"})},
        {"trade.csv", fg::books::trades_frame(trades.as_map(), true)},
        {"positiondetailtrade.csv", fg::books::position_detail_frame(lots.as_map())},
        {"positioncombinetrade.csv", fg::books::combine_detail_frame(rows.as_map())}};
    std::string out;
    for (const auto& [name, frame] : files)
      if (!frame.is_empty() && slurp(t->logfile() + "/" + name) != frame.to_csv(o)) out += std::string(name) + " ";
    return out;
  }
  // The kinds of the next `n` notices of the trade intake (the order-return worker's order
  // notices are passed over).
  std::vector<std::string> notices(std::size_t n, std::chrono::milliseconds limit = 10000ms) {
    std::vector<std::string> out;
    while (out.size() < n) {
      auto v = rtn->try_get_for(limit);
      if (!v) break;
      pushed.push_back(*v);
      std::string kind = fg::books::plain(v->as_map().entries().front().first);
      if (kind != "order") out.push_back(std::move(kind));
    }
    return out;
  }
  std::string log_text() const { return slurp(fg::daily_log_path(t->logfile(), "", fg::log_now())); }

  TempDir tmp;
  std::unique_ptr<fgsim::SimFront> front;
  std::shared_ptr<fg::ThreadChan> ans = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> rtn = std::make_shared<fg::ThreadChan>();
  std::unique_ptr<fg::TraderGateway> t;
  std::vector<Value> pushed;
};

fgsim::InjectedFill fill(const std::string& id, char dir, char offset, std::vector<std::pair<int, double>> fills,
                         int trade_type = -1) {
  fgsim::InjectedFill f;
  f.instrument_id = id;
  f.direction = dir;
  f.offset = offset;
  f.fills = std::move(fills);
  f.trade_type = trade_type;
  return f;
}

// ------------------------------------------------------------------ fills against the front's books

struct FillCase {
  const char* what;
  fgsim::InjectedFill f;
  const char* lot;         // a lot key whose volume the fill sets
  std::int64_t volume;     // its volume after the fill
};

TEST(TradeReturnsFront, EachFillLeavesTheTradersLotsEqualToTheFronts) {
  SettingsGuard g;
  FrontRig r;
  ASSERT_TRUE(eventually([&] { return r.trader_lots() == r.front_lots(); })) << r.trader_lots().size();
  const FillCase cases[] = {
      {"SHFE open", fill("rb2705", '0', '0', {{2, 0.0}}), nullptr, 0},
      {"SHFE close yesterday takes the older lot", fill("rb2705", '1', '4', {{2, 0.0}}), "rb27052026121003000101" "0", 1},
      {"SHFE close today takes today's short lot", fill("rb2705", '0', '3', {{1, 0.0}}), "rb27052026121413000201" "0", 1},
      {"DCE close takes the single lot first", fill("m2705", '0', '1', {{3, 0.0}}), "m27052026121113000301" "0", 2},
      {"DCE close beyond the single lots breaks the combination and releases the other leg",
       fill("m2705", '1', '1', {{1, 0.0}}), "m27092026121013000402" "0", 1},
      {"DCE combination close: leg 1's fill closes both legs, the order's own rows first",
       fill("SP m2705&m2709", '1', '1', {{1, 0.0}}), "m27052026121003000401" "4", 0},
      {"CZCE close", fill("SR705", '1', '1', {{1, 0.0}}), "SR7052026121003000901" "0", 3},
      {"CFFEX close of today's lot", fill("IF2701", '1', '4', {{1, 0.0}}), "IF27012026121403000701" "0", 0},
      {"GFEX close", fill("si2705", '0', '1', {{1, 0.0}}), "si27052026121013001001" "0", 1},
      {"INE force close of any day", fill("sc2703", '1', '6', {{1, 0.0}}), "sc27032026121103001101" "0", 0},
      {"option open", fill("m2705-C-2900", '1', '0', {{1, 0.0}}), nullptr, 0},
      {"two trades of one order", fill("au2706", '0', '0', {{1, 0.0}, {2, 0.0}}), nullptr, 0},
      // A front that types a spread's leg trades as plain ones: both sides book plain lots with
      // their own margins and no combination row, and close each leg on its own.
      {"DCE combination open, its legs typed as plain trades", fill("SP m2705&m2709", '0', '0', {{2, 0.0}}, '0'),
       nullptr, 0},
      {"DCE combination close, its legs typed as plain trades (NUL)",
       fill("SP m2705&m2709", '1', '1', {{2, 0.0}}, '\0'), nullptr, 0},
  };
  for (const FillCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = r.trade_count();
    const std::string sysid = r.front->inject_fill(c.f);
    ASSERT_FALSE(sysid.empty());
    const std::size_t trades = r.front_trade_keys().size();
    ASSERT_GT(trades, before);
    ASSERT_TRUE(eventually([&] { return r.trade_count() == trades; }, 10000ms));
    ASSERT_TRUE(eventually([&] { return r.trader_lots() == r.front_lots(); }, 10000ms));
    if (c.lot) EXPECT_EQ(r.trader_lots().at(c.lot), c.volume);
    EXPECT_EQ(r.trader_first_counts(), r.front_first_counts());
    EXPECT_TRUE(eventually([&] { return r.account_diff().empty(); }, 10000ms)) << r.account_diff();
    EXPECT_EQ(r.trader_rows(), r.front_rows());
    EXPECT_EQ(r.trader_combination("SP m2705&m2709"), r.front_combination("SP m2705&m2709"));
    // order.csv follows the order book at each "order" token; a fill linked to its order after
    // the order's last return (trade_price) shows there at the next one, so the check asks for it.
    r.t->channel("_save_data_queue")->put(Value("order"));
    EXPECT_TRUE(eventually([&] { return r.snapshot_diff().empty(); }, 10000ms)) << r.snapshot_diff();
  }
}

// The order-return worker asks for positions and account on the order's final return too, and
// the dispatcher pushes their answers, so here only the intake's own order is checked: the
// position of the fill's instrument before the trade, the trade once, both queries sent. (The
// exact sequence and counts are shown on the in-process API, test_trade_intake.cpp.)
TEST(TradeReturnsFront, OpeningFillPushesItsPositionBeforeItsTrade) {
  SettingsGuard g;
  FrontRig r;
  r.front->reset_counts();
  const std::string sysid = r.front->inject_fill(fill("rb2705", '0', '0', {{1, 0.0}}));
  ASSERT_FALSE(sysid.empty());
  ASSERT_TRUE(eventually([&] {
    r.notices(1, 50ms);
    return r.trade_pushes().size() == 1;
  }));
  int pos_at = -1, trade_at = -1;
  for (std::size_t i = 0; i < r.pushed.size(); ++i) {
    const Record& n = r.pushed[i].as_map();
    if (const Value* p = n.find(Value("pos")); p && p->as_map().contains(Value("rb2705")) && trade_at < 0)
      pos_at = static_cast<int>(i);
    if (const Value* t = n.find(Value("trade")); t && t->as_map().size() == 1) trade_at = static_cast<int>(i);
  }
  EXPECT_GE(pos_at, 0);
  EXPECT_LT(pos_at, trade_at);
  EXPECT_TRUE(eventually([&] { return r.front->received("ReqQryTradingAccount") >= 1; }));
  EXPECT_GE(r.front->received("ReqQryInvestorPosition"), 1);
}

TEST(TradeReturnsFront, WithheldOrderParksTheTradeUntilItsOrderComes) {
  SettingsGuard g;
  FrontRig r;
  auto held = fill("rb2705", '0', '0', {{1, 0.0}});
  held.withhold_orders = true;
  ASSERT_FALSE(r.front->inject_fill(held).empty());
  ASSERT_TRUE(eventually([&] { return r.t->trades().intake().parked().size() == 1; }));
  EXPECT_NE(r.log_text().find(" -成交未找到对应委托,已暂存:"), std::string::npos);
  // A later fill of another order goes on.
  ASSERT_FALSE(r.front->inject_fill(fill("au2706", '0', '0', {{1, 0.0}})).empty());
  ASSERT_TRUE(eventually([&] {
    const auto world = r.front->world();
    return r.trade_count() == world.trades.size();
  }));
  EXPECT_EQ(r.t->trades().intake().parked().size(), 1u);
  EXPECT_EQ(r.front->release_order_returns(), 3);  // submitted, accepted, filled
  ASSERT_TRUE(eventually([&] { return r.t->trades().intake().parked().empty(); }));
  EXPECT_TRUE(eventually([&] { return r.trader_lots() == r.front_lots(); }));
}

// A bought option's premium and fee reach the account once, whichever the trader takes first:
// the front's account answer (composed after the fill, so counting it) or the fill's trade
// return. The answer comes first here by withholding the fill's order returns: the trade waits
// for its order and is parked while the answer is merged, and taken up again when the order
// comes. From the fill on (the answer-first case: from that answer on) the front leaves account
// queries unanswered, so the account the trader shows at the end is its own recompute, or the
// answer it rightly left alone.
TEST(TradeReturnsFront, ABoughtOptionCountsOnceWhicheverTheTraderTakesFirst) {
  SettingsGuard g;
  for (const bool answer_first : {true, false}) {
    SCOPED_TRACE(answer_first ? "the account answer first" : "the trade return first");
    FrontRig r;
    fg::runtime_settings().set(fg::RuntimeSettings::AnswerTimeout, 1.0);
    ASSERT_TRUE(eventually([&] { return r.account_diff().empty(); })) << r.account_diff();
    const double cash_before = r.front->account().CashIn;
    fgsim::Script never;
    never.mode = fgsim::AnswerMode::Never;
    if (!answer_first) r.front->script("ReqQryTradingAccount", never);
    auto buy = fill("m2705-C-2900", '0', '0', {{1, 0.0}});
    buy.withhold_orders = answer_first;
    const std::size_t trades = r.trade_count();
    ASSERT_FALSE(r.front->inject_fill(buy).empty());
    const CThostFtdcTradingAccountField front = r.front->account();
    ASSERT_LT(front.CashIn, cash_before);  // the premium paid
    if (answer_first) {
      ASSERT_TRUE(eventually([&] { return r.t->trades().intake().parked().size() == 1; }));
      r.t->sendreq("ReqQryTradingAccount", Record{{"no_back", true}});
      ASSERT_TRUE(eventually([&] { return r.account_diff().empty(); })) << r.account_diff();
      r.front->script("ReqQryTradingAccount", never);
      EXPECT_EQ(r.front->release_order_returns(), 3);
    }
    ASSERT_TRUE(eventually([&] { return r.trade_count() == trades + 1 && r.trade_pushes().size() == 1; }));
    const Record account = r.t->book(fg::TraderBook::AccountDict).as_map();
    EXPECT_NEAR(account.at(Value("CashIn")).as_float(), front.CashIn, 1e-6);
    if (answer_first) EXPECT_NEAR(account.at(Value("Commission")).as_float(), front.Commission, 1e-6);
  }
}

// The worked examples of the closing rules, on a world that holds their lots (the front sets the
// lots' margins and profits from its own rates and prices, so the figures are the rules' shares
// of what the trader held before the fill).
TEST(TradeReturnsFront, WorkedClosesGiveTheirFigures) {
  SettingsGuard g;
  FrontRig r(THOST_TERT_QUICK, "simworld_worked.json");
  auto lot = [&](const std::string& key) {
    const Value book = r.t->book(fg::TraderBook::PositionDetailDict);
    return Record(book.as_map().at(Value(key)).as_map());
  };
  auto num = [](const Record& l, const char* f) { return l.at(Value(f)).as_float(); };

  // SHFE, close yesterday 2 of 3 at 110 (last settlement 105, open 100, multiple 10).
  const std::string ex = "ex2705" "20261210" "0" "9000001" "0";
  ASSERT_TRUE(eventually([&] { return r.trader_lots() == r.front_lots(); }));
  const Record before = lot(ex);
  std::size_t n = r.trade_count();
  ASSERT_FALSE(r.front->inject_fill(fill("ex2705", '1', '4', {{2, 110.0}})).empty());
  ASSERT_TRUE(eventually([&] { return r.trade_count() == n + 1 && r.trader_lots() == r.front_lots(); }));
  const Record after = lot(ex);
  EXPECT_EQ(after.at(Value("Volume")), Value(1));
  for (const char* f : {"Margin", "ExchMargin", "PositionProfitByDate", "PositionProfitByTrade"})
    EXPECT_EQ(num(after, f), num(before, f) / 3 * 1) << f;
  EXPECT_EQ(num(after, "CloseProfitByDate"), num(before, "CloseProfitByDate") + 100.0);
  EXPECT_EQ(num(after, "CloseProfitByTrade"), num(before, "CloseProfitByTrade") + 200.0);

  // DCE, close 3 at 120: the older lot of 2 to nothing, the newer of 5 to 4; profits untouched.
  const std::string older = "ey2705" "20261210" "0" "9000011" "0", newer = "ey2705" "20261211" "0" "9000012" "0";
  const Record older_before = lot(older), newer_before = lot(newer);
  n = r.trade_count();
  ASSERT_FALSE(r.front->inject_fill(fill("ey2705", '1', '1', {{3, 120.0}})).empty());
  ASSERT_TRUE(eventually([&] { return r.trade_count() == n + 1 && r.trader_lots() == r.front_lots(); }));
  const Record o = lot(older), w = lot(newer);
  EXPECT_EQ(o.at(Value("Volume")), Value(0));
  EXPECT_EQ(o.at(Value("Margin")), Value(0.0));
  EXPECT_EQ(o.at(Value("ExchMargin")), Value(0.0));
  EXPECT_EQ(w.at(Value("Volume")), Value(4));
  EXPECT_EQ(num(w, "Margin"), num(newer_before, "Margin") / 5 * 4);
  EXPECT_EQ(num(w, "ExchMargin"), num(newer_before, "ExchMargin") / 5 * 4);
  for (const char* f : {"PositionProfitByDate", "PositionProfitByTrade", "CloseProfitByDate", "CloseProfitByTrade"}) {
    EXPECT_EQ(o.at(Value(f)), older_before.at(Value(f))) << f;
    EXPECT_EQ(w.at(Value(f)), newer_before.at(Value(f))) << f;
  }
}

// The front is killed right after the k-th return of a fill of two trades; the trader reconnects,
// the private topic is replayed, the initialisation queries the books again. After each round the
// trade book holds each of the front's trades once, the lots equal the front's and so does the
// account, also at the quiet moment after an order that comes to rest.
TEST(TradeReturnsFront, KilledMidFillTheBooksStillAgree) {
  SettingsGuard g;
  const THOST_TE_RESUME_TYPE modes[] = {THOST_TERT_RESTART, THOST_TERT_RESUME};
  const char* ids[] = {"rb2705", "sc2703", "m2705", "SR705", "IF2701", "si2705", "m2705-C-3000", "SP m2705&m2709"};
  for (THOST_TE_RESUME_TYPE mode : modes) {
    FrontRig r(mode);
    std::size_t front_trades = r.front_trade_keys().size();
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(std::string(mode == THOST_TERT_RESTART ? "RESTART" : "RESUME") + " round " + std::to_string(round));
      const int k = 1 + round % 3;  // after the order return, after the first or the second trade
      r.front->drop_after_returns(k, fgwire::kReadFailure);
      const std::string id = ids[round % 8];
      ASSERT_FALSE(r.front->inject_fill(fill(id, '0', '0', {{1, 0.0}, {1, 0.0}}))
                       .empty());
      r.ready();  // the trader came back and initialised again
      const std::vector<std::string> keys = r.front_trade_keys();
      // The comparison holds only if this round's trades are new to both books: the front's
      // keys stay unique and grow.
      EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());
      EXPECT_GT(keys.size(), front_trades);
      front_trades = keys.size();
      ASSERT_TRUE(eventually([&] { return r.trade_count() == keys.size(); }, 10000ms));
      const Value book = r.t->book(fg::TraderBook::TradeDict);
      for (const std::string& key : keys) EXPECT_TRUE(book.as_map().contains(Value(key))) << key;
      EXPECT_TRUE(eventually([&] { return r.trader_lots() == r.front_lots(); }, 10000ms));
      EXPECT_TRUE(eventually([&] { return r.trader_rows() == r.front_rows(); }, 10000ms));
      EXPECT_TRUE(eventually([&] { return r.trader_first_counts() == r.front_first_counts(); }, 10000ms));
      EXPECT_TRUE(eventually([&] { return r.trader_orders() == r.front_orders(); }, 10000ms));
      EXPECT_TRUE(eventually([&] { return r.account_diff().empty(); }, 10000ms)) << r.account_diff();
      EXPECT_TRUE(r.t->worker("sendOnRtnTrade")->is_alive());
      // A quiet moment after an order that rests: the front holds its margin and fee frozen,
      // and the trader's account shows them once the order's return is in.
      const std::string resting = r.rest_an_order("rb2705");
      ASSERT_FALSE(resting.empty());
      EXPECT_TRUE(eventually([&] { return r.account_diff().empty(); }, 10000ms)) << r.account_diff();
    }
    // A trade booked by the start-up query is not pushed again when the topic replays it.
    for (const auto& [key, n] : r.trade_pushes()) EXPECT_EQ(n, 1) << key;
    EXPECT_TRUE(eventually([&] { return r.account_diff().empty(); }, 10000ms)) << r.account_diff();
  }
}

}  // namespace
