// One input per row through the trader's components under the live and the back-test policy,
// and what each gives: the requests the components' context was asked to send, the waits for a
// front's answer, and the row's result. The two columns differ only where the policies do: under
// the back-test policy rates come from the instrument record, the books are the truth (no
// follow-up query after a fill, a final order state or a quote), the order road and the quote
// snapshot are the host's hooks, and nothing is sent or waited for. Each policy carries a fixed
// clock of its own, so a stamp shows whose clock made it.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/settings.hpp"
#include "core/table.hpp"
#include "core/textforms.hpp"
#include "core/value.hpp"
#include "frame/gateway_common.hpp"
#include "platform/channels/thread_chan.hpp"
#include "trader/common/book_index.hpp"
#include "trader/accounting/accounting.hpp"
#include "trader/common/component_context.hpp"
#include "trader/common/instruments.hpp"
#include "trader/positions/depth_rules.hpp"
#include "trader/responses/answer_branches.hpp"
#include "trader/responses/callbacks.hpp"
#include "trader/common/trader_policy.hpp"
#include "trader/orders/orders.hpp"
#include "trader/positions/positions.hpp"
#include "trader/session/trader_gateway.hpp"
#include "trader/trades/opening_lots.hpp"
#include "trader/trades/trades.hpp"

#include "inproc_policy.hpp"
#include "platform/channels/owner_chan.hpp"
#include "source_settings.hpp"
#include "test_support.hpp"
#include "trader_rig.hpp"

using fg::Record;
using fg::Value;
using Clock = fg::books::SysClock;

namespace {

// Stamps are local time: the exchange's zone, pinned for the whole program.
const bool kZone = [] {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  return true;
}();

// 2024-03-05 09:30:05 and 2024-03-06 21:00:01 (+08:00): one fixed instant per policy.
const Clock::time_point kLiveNow = Clock::from_time_t(1709602205);
const Clock::time_point kBacktestNow = Clock::from_time_t(1709730001);

// The four components on one context of their own, wired as the trader wires them, under the
// policy given. Every request, wait, log line and notice is recorded; a send is never queued
// (the request gets no number), and every wait answers nothing. The policy's clock stands still
// at its own instant until a row moves `clock`.
struct Rig {
  explicit Rig(fg::TraderPolicy p) : policy(std::move(p)) {
    clock = policy.now();
    policy.now = [this] { return clock; };
    fg::ComponentContext c;
    c.lock = &lock;
    c.policy = &policy;
    c.now = policy.now;
    c.send = [this](std::string_view kind, Record kw) {
      sent.emplace_back(kind);
      return std::make_shared<fg::RequestRecord>(std::move(kw));
    };
    c.send_once = [this](std::string_view kind, Record) {
      sent.emplace_back(kind);
      if (on_send_once) on_send_once(kind);
      return true;
    };
    c.wait_outcome = [this](const fg::RequestRef&, std::chrono::steady_clock::time_point) {
      ++waits;
      return std::optional<Value>();
    };
    c.wait_answer = [this](const fg::RequestRef&, std::chrono::nanoseconds) {
      ++waits;
      return std::optional<Value>();
    };
    c.wait_order_reply = [this](const fg::RequestRef&, std::chrono::nanoseconds) {
      ++waits;
      return std::optional<Value>();
    };
    c.log = [this](const std::string& line, bool) { logs.push_back(line); };
    c.notify = [this](const Value& v, bool) { pushed.push_back(v); };
    c.push = [this](Value v) { pushed.push_back(std::move(v)); };
    c.subscribe = [](Value) { return true; };
    c.trading_day = [] { return std::string("20240305"); };
    c.is_login = [] { return true; };
    c.wait_login = [] { return true; };
    c.market_data = [](const Value&) {};
    c.request = [this](std::int64_t n) { return n == 5 ? road : fg::RequestRef(); };
    c.road_request = [this] { return road ? std::int64_t{5} : std::int64_t{0}; };
    c.answer_road = [this](std::int64_t n, Value reply) {
      answered.push_back(std::to_string(n) + " " + fg::repr(Value(reply.as_map().keys())));
    };
    c.session = [] { return std::make_pair(Value(1), Value(7)); };
    c.mark = [this](fg::MarkedBook book, std::string_view id) { positions->mark(book, id); };
    c.session_epoch = [] { return std::uint64_t{0}; };
    c.save_data = [](Value) {};
    c.cache_quote = [this](const std::string& id, Record q) { positions->cache_quote(id, std::move(q)); };
    accounting = std::make_unique<fg::Accounting>(c, instruments);
    positions = std::make_unique<fg::Positions>(c, instruments, *accounting);
    orders = std::make_unique<fg::Orders>(c, instruments, *accounting, *positions);
    trades = std::make_unique<fg::Trades>(c, instruments, *orders, *positions, *accounting);
    accounting->read_books(fg::AccountingReads{orders->view(), trades->view(), positions->view()});
    orders->read_trades(trades->view());
  }

  void add_instrument(Record r) {
    std::lock_guard lk(lock);
    const Value id = r.at(Value("InstrumentID"));
    instruments.instruments.set(id, Value(std::move(r)));
  }

  // Keys of the first notice pushed and every one after, in order.
  std::string notices() const {
    std::string out;
    for (const Value& n : pushed) out += (out.empty() ? "" : " ") + n.as_map().entries().front().first.as_str();
    return out;
  }

  fg::TraderPolicy policy;
  Clock::time_point clock;
  std::recursive_mutex lock;
  fg::InstrumentBook instruments;
  std::vector<std::string> sent, logs;
  // The request on the query road (number 5 when set) and the road's answers ("n [ids]").
  fg::RequestRef road;
  std::vector<std::string> answered;
  std::vector<Value> pushed;
  int waits = 0;
  // Called with each follow-up asked, on the asking thread.
  std::function<void(std::string_view kind)> on_send_once;
  std::unique_ptr<fg::Accounting> accounting;
  std::unique_ptr<fg::Positions> positions;
  std::unique_ptr<fg::Orders> orders;
  std::unique_ptr<fg::Trades> trades;
};

// A future as a back-test instrument table gives it: the money ratio and the per-lot fee, and
// none of the rate keys a rate answer writes.
Record future_record() {
  return Record{{"InstrumentID", "rb2405"}, {"ExchangeID", "SHFE"},      {"ProductID", "rb"}, {"ProductClass", "1"},
                {"VolumeMultiple", 10},     {"PriceTick", 1.0},          {"OptionsType", "0"},
                {"StrikePrice", 0.0},       {"LongMarginRatio", 0.1},    {"ShortMarginRatio", 0.1},
                {"OpenRatioByMoney", 0.12}, {"OpenRatioByVolume", 3}};
}

// A future whose record already holds every key a live rate answer writes: the live road asks
// the front for nothing either, so a row on it shows only the queries that follow its input.
Record cached_future_record() {
  return Record{{"InstrumentID", "rb2410"},      {"ExchangeID", "SHFE"},          {"ProductID", "rb"}, {"ProductClass", "1"},
                {"VolumeMultiple", 10},          {"PriceTick", 1.0},              {"OptionsType", "0"},
                {"StrikePrice", 0.0},            {"LongMarginRatio", 0.1},        {"ShortMarginRatio", 0.1},
                {"LongMarginRatioByMoney", 0.1}, {"ShortMarginRatioByMoney", 0.1}, {"LongMarginRatioByVolume", 0},
                {"ShortMarginRatioByVolume", 0}, {"OpenRatioByMoney", 0.0},       {"OpenRatioByVolume", 2.0},
                {"CloseRatioByMoney", 0.0},      {"CloseRatioByVolume", 2.0},     {"CloseTodayRatioByMoney", 0.0},
                {"CloseTodayRatioByVolume", 2.0}};
}

// A call without its cost fields (no FixedMargin, no OpenRatioByMoney).
Record bare_call_record() {
  return Record{{"InstrumentID", "rb2405C3500"}, {"ExchangeID", "SHFE"}, {"ProductID", "rb_o"}, {"ProductClass", "2"},
                {"VolumeMultiple", 10},          {"PriceTick", 0.5},     {"OptionsType", "1"},
                {"StrikePrice", 3500.0},         {"LongMarginRatio", 0.0}, {"ShortMarginRatio", 0.0}};
}

// A quote as the market-data side hands it to the engine.
Record quote_of(const std::string& id, double last) {
  Record q{{"InstrumentID", Value(id)}, {"ExchangeID", "SHFE"},        {"LastPrice", last},
           {"Volume", 5},               {"Turnover", last * 50.0},    {"LowerLimitPrice", 3000.0},
           {"UpperLimitPrice", 4000.0}, {"PreSettlementPrice", 3500.0}, {"UpdateTime", ""},
           {"AveragePrice", 0.0},       {"TradingDay", ""},           {"ActionDay", ""},
           {"datetime", "2024-03-05 09:30:05"}};  // a replayed row's time stamp (the back-test compares it)
  for (int n = 1; n <= 5; ++n) {
    const std::string k = std::to_string(n);
    q.set(Value("BidPrice" + k), Value(last - n));
    q.set(Value("AskPrice" + k), Value(last + n));
    q.set(Value("BidVolume" + k), Value(n));
    q.set(Value("AskVolume" + k), Value(n + 1));
  }
  return q;
}

fg::TraderPolicy live_policy() {
  fg::TraderPolicy p;
  p.now = [] { return kLiveNow; };
  return p;
}

fg::TraderPolicy backtest_policy() {
  fg::TraderPolicy p = fg::backtest_policy();
  p.now = [] { return kBacktestNow; };
  return p;
}

// What one row gives under one policy.
struct Outcome {
  std::vector<std::string> sent;
  int waits = 0;
  std::string result;  // the row's own output, in Python's text form where it is a value
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "{sent [";
  for (const auto& k : o.sent) os << " " << k;
  return os << " ], waits " << o.waits << ", result " << o.result << "}";
}

struct Row {
  std::string name;
  std::function<std::string(Rig&)> input;  // runs the row's input on the rig; the row's result
  Outcome live, backtest;
};

Outcome run(const Row& row, fg::TraderPolicy policy) {
  Rig rig(std::move(policy));
  rig.add_instrument(future_record());
  rig.add_instrument(bare_call_record());
  rig.add_instrument(cached_future_record());
  {
    std::lock_guard lk(rig.lock);
    rig.accounting->set_account_figures(Record{{"static_balance", 100000.0}, {"Commission", 0.0}, {"CashIn", 0.0},
                                               {"FrozenCash", 0.0}, {"DeliveryMargin", 0.0},
                                               {"local_timestamp", 0.0}});
  }
  Outcome o;
  o.result = row.input(rig);
  o.sent = rig.sent;
  o.waits = rig.waits;
  return o;
}

// A booked order of rb2410 (or `id`) and its fill (buy 1 at 3500.0 to open), run through the
// trade consumer on the calling thread.
void fill_booked_order(Rig& r, const char* id = "rb2410") {
  {
    std::lock_guard lk(r.lock);
    auto& ob = r.orders->books();
    fg::books::store_order(ob.orders, ob.index, "1_7_1",
                           Record{{"order_id", "1_7_1"},       {"InstrumentID", id},
                                  {"ExchangeID", "SHFE"},      {"OrderSysID", "  88"},
                                  {"CombOffsetFlag", "0"},     {"Direction", "0"},
                                  {"OrderStatus", "0"},        {"VolumeTraded", 1},
                                  {"VolumeTotalOriginal", 1},  {"LimitPrice", 3500.0}});
  }
  fg::ThreadChan in;
  in.put(Value(Record{{"rsp", Value(Record{{"BrokerID", "9999"},     {"InvestorID", "100001"},
                                           {"SettlementID", 1},      {"InvestUnitID", ""},
                                           {"ExchangeID", "SHFE"},   {"InstrumentID", id},
                                           {"OrderSysID", "  88"},   {"TradeID", "  1"},
                                           {"Direction", "0"},       {"OffsetFlag", "0"},
                                           {"HedgeFlag", "1"},       {"TradeType", "0"},
                                           {"Volume", 1},            {"Price", 3500.0},
                                           {"TradingDay", "20240305"}, {"TradeDate", "20240305"},
                                           {"TradeTime", "09:30:00"}})}}));
  in.put(fg::exception_token());
  r.trades->intake().run(in);
}

const std::vector<Row>& rows() {
  static const std::vector<Row> all = {
      // The record lacks the probe key of the rate cache: live asks the front (the unnumbered
      // request leaves the defaults); the back-test reads the record through its reading.
      {"symbol margin rate, record without the answer's keys",
       [](Rig& r) { return fg::repr(r.accounting->get_symbol_marginrate(Value("rb2405"), Value(true))); },
       {{"ReqQryInstrumentMarginRate"}, 0,
        "{'LongMarginRatioByMoney': 0, 'ShortMarginRatioByMoney': 0, 'LongMarginRatioByVolume': 0, "
        "'ShortMarginRatioByVolume': 0, 'LongMarginRatio': 0.1, 'ShortMarginRatio': 0.1}"},
       {{}, 0,
        "{'LongMarginRatioByMoney': 0.12, 'ShortMarginRatioByMoney': 0.12, 'LongMarginRatioByVolume': 0, "
        "'ShortMarginRatioByVolume': 0, 'LongMarginRatio': 0.12, 'ShortMarginRatio': 0.12}"}},
      // The record holds OpenRatioByMoney (the live cache's probe) but the back-test reading
      // spreads its per-lot fee over the offsets.
      {"symbol fee rate",
       [](Rig& r) { return fg::repr(r.accounting->get_symbol_commission(Value("rb2405"), Value(true))); },
       {{}, 0, "Traceback: KeyError"},
       {{}, 0,
        "{'OpenRatioByMoney': 0, 'OpenRatioByVolume': 3, 'CloseRatioByMoney': 0, 'CloseRatioByVolume': 3, "
        "'CloseTodayRatioByMoney': 0, 'CloseTodayRatioByVolume': 3}"}},
      // An option record without its cost fields: live asks; the back-test answers the zero
      // record although `block` is true, and never waits.
      {"option margin rate, record without FixedMargin, block",
       [](Rig& r) {
         return fg::repr(r.accounting->get_option_marginrate(Value("rb2405C3500"), Value(12.5), Value(0), Value("1"),
                                                             Value(true)));
       },
       {{"ReqQryOptionInstrTradeCost"}, 0,
        "{'FixedMargin': 0, 'MiniMargin': 0, 'Royalty': 0, 'ExchFixedMargin': 0, 'ExchMiniMargin': 0, "
        "'LongMarginRatioByMoney': 0, 'ShortMarginRatioByMoney': 0, 'LongMarginRatioByVolume': 0, "
        "'ShortMarginRatioByVolume': 0, 'LongMarginRatio': 0, 'ShortMarginRatio': 0}"},
       {{}, 0,
        "{'FixedMargin': 0, 'MiniMargin': 0, 'Royalty': 0, 'ExchFixedMargin': 0, 'ExchMiniMargin': 0, "
        "'LongMarginRatioByMoney': 0, 'ShortMarginRatioByMoney': 0, 'LongMarginRatioByVolume': 0, "
        "'ShortMarginRatioByVolume': 0, 'LongMarginRatio': 0, 'ShortMarginRatio': 0}"}},
      {"option fee rate, record without OpenRatioByMoney, block",
       [](Rig& r) { return fg::repr(r.accounting->get_option_commission(Value("rb2405C3500"), Value(true))); },
       {{"ReqQryOptionInstrCommRate"}, 0,
        "{'OpenRatioByMoney': 0, 'OpenRatioByVolume': 0, 'CloseRatioByMoney': 0, 'CloseRatioByVolume': 0, "
        "'CloseTodayRatioByMoney': 0, 'CloseTodayRatioByVolume': 0, 'StrikeRatioByMoney': 0, "
        "'StrikeRatioByVolume': 0}"},
       {{}, 0,
        "{'OpenRatioByMoney': 0, 'OpenRatioByVolume': 0, 'CloseRatioByMoney': 0, 'CloseRatioByVolume': 0, "
        "'CloseTodayRatioByMoney': 0, 'CloseTodayRatioByVolume': 0, 'StrikeRatioByMoney': 0, "
        "'StrikeRatioByVolume': 0}"}},
      // Nothing cached: live asks the front for a depth snapshot and waits (no answer: None);
      // the back-test takes the host's snapshot, which becomes the cache entry (the second call
      // is served from the cache: the hook ran once).
      {"quote of an id the cache lacks, asked twice",
       [](Rig& r) {
         int snapshots = 0;
         r.policy.quote_snapshot = [&snapshots](const std::string& id) {
           ++snapshots;
           return Value(Record{{"InstrumentID", Value(id)}, {"LastPrice", 3500.0}});
         };
         if (r.policy.name == "live") r.policy.quote_snapshot = nullptr;
         Record ask{{"InstrumentID", "rb2405"}};
         const Value first = r.accounting->get_quote(ask);
         Record again{{"InstrumentID", "rb2405"}};
         const Value second = r.accounting->get_quote(again);
         r.policy.quote_snapshot = nullptr;
         return fg::repr(first) + " " + fg::repr(second) + " snapshots " + std::to_string(snapshots);
       },
       {{"ReqQryDepthMarketData", "ReqQryDepthMarketData"}, 2, "None None snapshots 0"},
       {{}, 0,
        "{'InstrumentID': 'rb2405', 'LastPrice': 3500.0} {'InstrumentID': 'rb2405', 'LastPrice': 3500.0} "
        "snapshots 1"}},
      // Cached but unsubscribed: the cache is passed by, on either road; the back-test's
      // snapshot replaces the entry.
      {"quote of an unsubscribed id the cache still holds",
       [](Rig& r) {
         {
           std::lock_guard lk(r.lock);
           r.positions->cache_quote("rb2410", Record{{"InstrumentID", "rb2410"}, {"LastPrice", 1.0}});
         }
         r.positions->unsubscribe(fg::List{Value("rb2410")});
         {
           std::lock_guard lk(r.lock);
           r.positions->cache_quote("rb2410", Record{{"InstrumentID", "rb2410"}, {"LastPrice", 2.0}});
         }
         if (r.policy.name != "live")
           r.policy.quote_snapshot = [](const std::string& id) {
             return Value(Record{{"InstrumentID", Value(id)}, {"LastPrice", 3.0}});
           };
         Record ask{{"InstrumentID", "rb2410"}};
         const Value got = r.accounting->get_quote(ask);
         r.policy.quote_snapshot = nullptr;
         std::lock_guard lk(r.lock);
         return fg::repr(got) + " cached " + fg::repr(r.positions->books().quotes.at(Value("rb2410")));
       },
       {{"ReqQryDepthMarketData"}, 1, "None cached {'InstrumentID': 'rb2410', 'LastPrice': 2.0}"},
       {{}, 0,
        "{'InstrumentID': 'rb2410', 'LastPrice': 3.0} cached {'InstrumentID': 'rb2410', 'LastPrice': 3.0}"}},
      // The order road: live checks the order itself (here refused: the instrument is unknown,
      // stamped by the live clock); the back-test hands the request to the host's entry as is.
      {"order request",
       [](Rig& r) {
         if (r.policy.name != "live")
           r.policy.order_entry = [](Record& i) { return Value("entry of " + fg::repr(i.at(Value("InstrumentID")))); };
         Record i{{"InstrumentID", "zz9999"}, {"Direction", "Buy"}, {"Offset", "Open"}, {"Volume", 1},
                  {"LimitPrice", 1.0}};
         const Value got = r.orders->insert_order(i);
         r.policy.order_entry = nullptr;
         return got.is_str() ? got.as_str() : fg::repr(got);
       },
       {{}, 0, "2024-03-05 09:30:05 -报单失败,不支持的合约zz9999\n"},
       {{}, 0, "entry of 'zz9999'"}},
      // A fill of a booked order opens a lot under both policies; live then asks the front for
      // the position and the account, the back-test's own books stand.
      {"fill of a booked order",
       [](Rig& r) {
         fill_booked_order(r);
         std::lock_guard lk(r.lock);
         return "lots " + std::to_string(r.positions->details().size()) + ", notices " + r.notices();
       },
       {{"ReqQryInvestorPosition", "ReqQryTradingAccount"}, 0, "lots 1, notices pos account trade"},
       {{}, 0, "lots 1, notices pos account trade"}},
      // The new lot of a bought option ties up no margin: 0.0 live, the integer 0 of the
      // back-test's opening table. (Live asks the front for the call's rates, which its record
      // lacks, as it builds the position record.)
      {"opening lot of a bought option",
       [](Rig& r) {
         fill_booked_order(r, "rb2405C3500");
         std::lock_guard lk(r.lock);
         const Record& lot = r.positions->details().entries().front().second.as_map();
         return "Margin " + fg::repr(lot.at(Value("Margin"))) + ", ExchMargin " +
                fg::repr(lot.at(Value("ExchMargin")));
       },
       {{"ReqQryOptionInstrTradeCost", "ReqQryOptionInstrTradeCost", "ReqQryOptionInstrCommRate",
         "ReqQryOptionInstrCommRate", "ReqQryInvestorPosition", "ReqQryTradingAccount"},
        0,
        "Margin 0.0, ExchMargin 0.0"},
       {{}, 0, "Margin 0, ExchMargin 0"}},
      // The account end of that fill: live recomputes every figure of its account rule (Balance,
      // Available, the ratios) from the lot subtotals; the back-test writes the fetched figures
      // and the plain sums of the lots (the new lot's integer zeros) and nothing else.
      {"account end of a fill",
       [](Rig& r) {
         fill_booked_order(r);
         std::lock_guard lk(r.lock);
         const Record& a = r.accounting->account();
         std::string out;
         for (const char* k : {"Commission", "CloseProfit", "PositionProfit", "float_profit", "Balance", "risk_ratio"}) {
           const Value* v = a.find(Value(k));
           out += std::string(k) + " " + (v ? fg::repr(*v) : std::string("absent")) + ", ";
         }
         return out;
       },
       {{"ReqQryInvestorPosition", "ReqQryTradingAccount"}, 0,
        "Commission 2.0, CloseProfit 0.0, PositionProfit 0.0, float_profit 0.0, Balance 99998.0, "
        "risk_ratio 0.03500070001400028, "},
       {{}, 0, "Commission 2.0, CloseProfit 0, PositionProfit 0, float_profit 0, Balance absent, risk_ratio absent, "}},
      // An order return in a final state: live asks the front for the account and the position.
      {"order return, all traded",
       [](Rig& r) {
         fg::ThreadChan snapshots;
         r.orders->handle_return(
             Value(Record{{"rsp", Value(Record{{"CombOffsetFlag", "0"}, {"Direction", "0"}, {"FrontID", 1},
                                               {"InstrumentID", "rb2410"}, {"LimitPrice", 3500.0},
                                               {"OrderRef", "1"}, {"OrderStatus", "0"}, {"OrderSysID", "  88"},
                                               {"SessionID", 7}, {"VolumeTotal", 0}, {"VolumeTotalOriginal", 1},
                                               {"VolumeTraded", 1}})},
                          {"pRspInfo", Value()}, {"nRequestID", Value()}, {"bIsLast", Value()},
                          {"reqfunc", "OnRtnOrder"},
                          {"kw", Value(Record{{"reqfunc", "OrderInsert"}, {"reqoper", "委托单回报"}})}}),
             snapshots);
         return "notices " + r.notices();
       },
       {{"ReqQryTradingAccount", "ReqQryInvestorPosition"}, 0, "notices order"},
       {{}, 0, "notices order"}},
      // Three quotes on the policy's clock: the first and the one past the funds interval make
      // live ask for the account; the back-test never does.
      {"quotes, the last past the funds interval",
       [](Rig& r) {
         const auto interval = fg::runtime_settings().duration(fg::RuntimeSettings::FundsQueryInterval);
         for (int step = 0; step < 3; ++step) {
           if (step == 1) r.clock += std::chrono::seconds(1);
           if (step == 2) r.clock += std::chrono::duration_cast<Clock::duration>(interval);
           r.positions->take_quote(Value(quote_of("rb2410", 3500.0 + step)));
         }
         return "quotes pushed " + std::to_string(r.pushed.size());
       },
       {{"ReqQryTradingAccount", "ReqQryTradingAccount"}, 0, "quotes pushed 3"},
       {{}, 0, "quotes pushed 3"}},
      // The same quote twice, its instant too: live drops the repeat (a feed sends a tick again);
      // in the back-test it is a row of the data, two rows of one instant, and gives its notice.
      {"a quote equal to the one before, its instant too",
       [](Rig& r) {
         r.positions->take_quote(Value(quote_of("rb2410", 3500.0)));
         r.positions->take_quote(Value(quote_of("rb2410", 3500.0)));
         return "notices " + r.notices();
       },
       {{"ReqQryTradingAccount"}, 0, "notices quote"},
       {{}, 0, "notices quote quote"}},
      // The account a quote revalues, and get_account: live hands out a plain map; the
      // back-test's account is an Account record and goes out as one (record class 2).
      {"account notice of a quote, get_account",
       [](Rig& r) {
         r.positions->get_position(Value("rb2410"), Value(true), Value());  // a record to revalue
         r.positions->take_quote(Value(quote_of("rb2410", 3500.0)));
         std::string classes;
         for (const Value& n : r.pushed)
           if (const Value* a = n.as_map().find(Value("account"))) classes += " " + std::to_string(a->record_class());
         return "account classes" + classes + ", get_account " +
                std::to_string(r.accounting->get_account().record_class());
       },
       {{"ReqQryTradingAccount"}, 0, "account classes 0, get_account 0"},
       {{}, 0, "account classes 2, get_account 2"}},
      // A held bought option's quote below its price: live leaves its money to the front's account;
      // the back-test's record holds the lots' premium, never more than they are worth (2 lots x
      // 15 x 10 = 300 of the 400 paid), and CurrMargin follows.
      {"quote of a held bought option below its price",
       [](Rig& r) {
         {
           std::lock_guard lk(r.lock);
           r.positions->get_position(Value("rb2405C3500"), Value(true), Value());
           r.positions->books().positions.at(Value("rb2405C3500")).as_map().update(
               Record{{"pos_long", 2}, {"open_price_long", 20.0}, {"position_price_long", 20.0},
                      {"margin_long", 400.0}, {"margin", 400.0}});
           r.positions->mark(fg::MarkedBook::Positions, "rb2405C3500");
         }
         Record q = quote_of("rb2405C3500", 15.0);
         q.update(Record{{"LowerLimitPrice", 0.5}, {"UpperLimitPrice", 60.0}, {"PreSettlementPrice", 20.0}});
         r.positions->take_quote(Value(q));
         std::lock_guard lk(r.lock);
         return "margin_long " + fg::repr(r.positions->books().positions.at(Value("rb2405C3500")).as_map().at(
                                     Value("margin_long"))) +
                ", CurrMargin " + fg::repr(r.accounting->account().get(Value("CurrMargin"), Value("none")));
       },
       // Live builds the call's record from the front's rates (asked, unnumbered here).
       {{"ReqQryOptionInstrTradeCost", "ReqQryOptionInstrCommRate", "ReqQryTradingAccount"}, 0,
        "margin_long 400.0, CurrMargin 'none'"},
       {{}, 0, "margin_long 300.0, CurrMargin 300.0"}},
      // A held record's quote that gives no price (its LastPrice outside the limits, no
      // PreSettlementPrice): live marks it NaN; the back-test keeps the figure the last price gave.
      {"quote of a held future without a price",
       [](Rig& r) {
         {
           std::lock_guard lk(r.lock);
           r.positions->get_position(Value("rb2410"), Value(true), Value());
           r.positions->books().positions.at(Value("rb2410")).as_map().update(
               Record{{"pos_long", 1}, {"open_price_long", 3500.0}, {"position_price_long", 3500.0},
                      {"position_profit_long", 0.0}, {"float_profit_long", 0.0}});
           r.positions->mark(fg::MarkedBook::Positions, "rb2410");
         }
         r.positions->take_quote(Value(quote_of("rb2410", 3510.0)));
         Record q = quote_of("rb2410", 4500.0);
         q.update(Record{{"PreSettlementPrice", std::nan("")}, {"datetime", "2024-03-05 09:30:06"}});
         r.positions->take_quote(Value(q));
         std::lock_guard lk(r.lock);
         return "position_profit_long " + fg::repr(r.positions->books().positions.at(Value("rb2410")).as_map().at(
                                              Value("position_profit_long")));
       },
       {{"ReqQryTradingAccount"}, 0, "position_profit_long nan"},
       {{}, 0, "position_profit_long 100.0"}},
      // A refusal made by a component is stamped by the policy's clock, never the wall clock.
      {"refused cancel, stamp",
       [](Rig& r) {
         Record i{{"OrderMemo", "x"}};
         return r.orders->cancel_order(i).as_str();
       },
       {{}, 0, "2024-03-05 09:30:05 -撤单错误,参数有误:缺少order_id,参数:{'OrderMemo': 'x'}\n"},
       {{}, 0, "2024-03-06 21:00:01 -撤单错误,参数有误:缺少order_id,参数:{'OrderMemo': 'x'}\n"}},
      // Live rebuilds a position record from the lots when asked with `_ctp`; the back-test
      // hands out the record it stored, built once.
      {"position asked twice, the second time with _ctp",
       [](Rig& r) {
         const Value first = r.positions->get_position(Value("rb2410"), Value(true), Value());
         {
           std::lock_guard lk(r.lock);
           r.positions->books().positions.at(Value("rb2410")).as_map().set(Value("pos_long"), Value(5));
         }
         const Value second = r.positions->get_position(Value("rb2410"), Value(true), Value(true));
         return "pos_long " + fg::repr(first.as_map().at(Value("pos_long"))) + " then " +
                fg::repr(second.as_map().at(Value("pos_long")));
       },
       {{}, 0, "pos_long 0 then 0"},
       {{}, 0, "pos_long 0 then 5"}},
      // get_position_ctp: live asks the front for the details and waits (no outcome: the
      // time-out line, None); the back-test has no front and answers the local record.
      {"position through get_position_ctp",
       [](Rig& r) {
         const Value got = r.positions->get_position_ctp(Value("rb2405"));
         return (got.is_none() ? std::string("None") : "pos_long " + fg::repr(got.as_map().at(Value("pos_long")))) +
                " lines " + std::to_string(r.logs.size());
       },
       {{"ReqQryInvestorPositionDetail"}, 1, "None lines 1"},
       {{}, 0, "pos_long 0 lines 0"}},
      // A waiting option look-up the record cannot answer: live sends (unnumbered here, so it
      // returns at once); the back-test cannot ask, and says so with the failed query's line.
      {"option margin rate, record without FixedMargin, block: the line",
       [](Rig& r) {
         r.accounting->get_option_marginrate(Value("rb2405"), Value(12.5), Value(0), Value("1"), Value(true));
         return r.logs.empty() ? std::string("no line") : r.logs.back().substr(r.logs.back().find(" -"));
       },
       {{"ReqQryOptionInstrTradeCost"}, 0, "no line"},
       {{}, 0, " -查询期权rb2405保证金超时或其他错误,请检查网络\n"}},
      // An id the instrument table lacks: live answers an empty record; the back-test's table is
      // the whole truth, so it raises.
      {"symbol info of an unknown id",
       [](Rig& r) { return fg::repr(r.positions->get_symbol_info(Value("zz"), Value(true))); },
       {{}, 0, "{}"},
       {{}, 0, "Traceback: KeyError"}},
      {"spread quote keys",
       [](Rig& r) {
         const Value q = Value(quote_of("rb2405", 3500.0));
         const Record s = r.positions->spread_price(q, q).as_map();
         return std::to_string(s.size()) + (s.contains(Value("UpperLimitPrice")) ? " with limits" : " without limits");
       },
       {{}, 0, "23 with limits"},
       {{}, 0, "21 without limits"}},
      // A level off the chain: live answers None; the back-test an OptionLevel with empty texts.
      {"option level off the chain",
       [](Rig& r) {
         std::vector<Record> rows;
         for (double k : {3400.0, 3500.0})
           rows.push_back(Record{{"InstrumentID", "c" + fg::repr(Value(k))}, {"OptionsType", "1"}, {"StrikePrice", k},
                                 {"expire_rest_days", 9}, {"ExpireDate", "20240621"}});
         const Value chain(std::make_shared<const fg::Table>(fg::Table::from_records(rows)));
         return fg::repr(r.positions->get_option(Value(3450.0), Value(-5), chain));
       },
       {{}, 0, "None"},
       {{}, 0, "{'option': '', 'strike_price': '', 'expire_rest_days': 9, 'ExpireDate': '20240621', 'spread': ''}"}},
      // Orders by id and their risk figures over one stored order.
      {"order lookups over one order",
       [](Rig& r) {
         Record o = fg::blank_order();
         o.update(Record{{"InstrumentID", "rb2405"}, {"Direction", "0"}, {"CombOffsetFlag", "0"},
                         {"VolumeTotalOriginal", 1}, {"VolumeTraded", 1}, {"LimitPrice", 3500.0},
                         {"OrderStatus", "0"}, {"order_id", "o1"}, {"trades_list", fg::List{}}});
         {
           std::lock_guard lk(r.lock);
           r.orders->store_filled_order("o1", std::move(o));
         }
         const Value unknown = r.orders->get_id_order(Value("rb2405"), Value("nope"), Value(""));
         const Record risk = r.orders->get_order_risk(Value("rb2405")).as_map();
         return fg::repr(unknown) + " risk keys " + std::to_string(risk.size());
       },
       {{}, 0, "[] risk keys 9"},
       {{}, 0, "None risk keys 7"}},
      // The road's dispatcher and converter read their rules from the policy: each row below
      // gives one answer's rule the policy's values (the clock the rig's).
      // An instrument answer expiring 2024-03-10: live counts days from today's date and adds
      // the month mark and the class; the back-test counts whole days from now, rounded down
      // (21:00:01 on the 6th: 3 days and some hours), and adds nothing else.
      {"instrument answer's derived fields",
       [](Rig& r) {
         Record rec{{"InstrumentID", "rb2403"}, {"ExpireDate", "20240310"}, {"OptionsType", ""},
                    {"ProductClass", "1"}};
         fg::books::add_answer_fields(rec, r.policy.now(), r.policy.instrument_days_from_now);
         return fg::repr(Value(rec));
       },
       {{}, 0,
        "{'InstrumentID': 'rb2403', 'ExpireDate': '20240310', 'OptionsType': '', 'ProductClass': '1', "
        "'expire_rest_days': 5, 'pre_expire_days': -5, 'last_day_pre_expire_month': '20240229', "
        "'ins_class': 'FUTURE'}"},
       {{}, 0,
        "{'InstrumentID': 'rb2403', 'ExpireDate': '20240310', 'OptionsType': '', 'ProductClass': '1', "
        "'expire_rest_days': 3, 'pre_expire_days': -7}"}},
      // A cache file written at 17:30 of the rig's day, read at 19:00 and at 21:00 of that day:
      // live's 18:00 mark has passed at both; the back-test's 20:00 mark only at the second.
      {"instrument cache file written at 17:30, read at 19:00 and at 21:00",
       [](Rig& r) {
         std::tm day = fg::books::local_tm(r.clock);
         auto at = [&day](int hour, int minute) {
           std::tm m = day;
           m.tm_hour = hour;
           m.tm_min = minute;
           m.tm_sec = 0;
           m.tm_isdst = -1;
           return Clock::from_time_t(std::mktime(&m));
         };
         const Clock::time_point written = at(17, 30);
         std::string out;
         for (const auto& [h, m] : {std::pair{19, 0}, std::pair{21, 0}}) {
           r.clock = at(h, m);
           out += fg::books::instrument_cache_stale(written, r.policy.now, r.policy.cache_night_hour,
                                                    r.policy.cache_day_hour)
                      ? "stale "
                      : "fresh ";
         }
         return out;
       },
       {{}, 0, "stale stale "},
       {{}, 0, "fresh stale "}},
      // The settlement confirmation's queries: six, or seven ending in the account.
      {"settlement confirmation's queries",
       [](Rig& r) {
         std::string out;
         for (const std::string& k : fg::responses::confirmation_queries(r.policy)) out += k + " ";
         return out;
       },
       {{}, 0,
        "ReqQryBrokerTradingParams ReqQryOrder ReqQryTrade ReqQryInvestorPosition "
        "ReqQryInvestorPositionCombineDetail ReqQryInvestorPositionDetail "},
       {{}, 0,
        "ReqQryBrokerTradingParams ReqQryOrder ReqQryTrade ReqQryInvestorPosition "
        "ReqQryInvestorPositionCombineDetail ReqQryInvestorPositionDetail ReqQryTradingAccount "}},
      // A CZCE depth answer: live takes its turnover per lot as the average; the back-test
      // divides by the multiplier as on every exchange, and keeps an untraded level's price.
      {"CZCE depth answer",
       [](Rig& r) {
         Record q = quote_of("SR405", 6000.0);
         q.set(Value("ExchangeID"), Value("CZCE"));
         q.set(Value("Turnover"), Value(60000.0));
         q.set(Value("AskVolume5"), Value(0));
         const Record ins{{"VolumeMultiple", 10}, {"PriceTick", 1.0}, {"OptionsType", ""}, {"ProductClass", "1"}};
         fg::books::enrich_depth(q, ins, "20240305", r.policy.now(), r.policy.average_price_one_rule,
                                 r.policy.depth_keeps_untraded_levels);
         return "AveragePrice " + fg::repr(q.at(Value("AveragePrice"))) + ", AskPrice5 " +
                fg::repr(q.at(Value("AskPrice5")));
       },
       {{}, 0, "AveragePrice 12000.0, AskPrice5 nan"},
       {{}, 0, "AveragePrice 1200.0, AskPrice5 6005.0"}},
      // A depth answer of an instrument whose PriceTick is the integer 5 and one of 0.2: an int
      // has no point, so no decimals, as the back-test's quote snapshot counts them too.
      {"depth answer price decimals",
       [](Rig& r) {
         std::string out;
         for (const Value& tick : {Value(5), Value(0.2)}) {
           Record q = quote_of("SR405", 6000.0);
           const Record ins{{"VolumeMultiple", 10}, {"PriceTick", tick}, {"OptionsType", ""}, {"ProductClass", "1"}};
           fg::books::enrich_depth(q, ins, "20240305", r.policy.now(), r.policy.average_price_one_rule,
                                   r.policy.depth_keeps_untraded_levels);
           out += fg::repr(q.at(Value("price_decs"))) + " ";
         }
         return out;
       },
       {{}, 0, "0 1 "},
       {{}, 0, "0 1 "}},
      // The order-return consumer over four items while the road holds order 1_7_1's entry: the
      // entry's refusal, a refused cancel of another order, then two returns of 1_7_1. Live
      // books the refusal and writes the statistics and external-order lines; the back-test
      // skips the answer, keeps the refused cancel, and answers the road once, at the first
      // return of its order.
      {"order-return branches",
       [](Rig& r) {
         r.road = std::make_shared<fg::RequestRecord>(
             Record{{"order_id", "1_7_1"}, {"reqfunc", "OrderInsert"}, {"reqoper", "报单"}, {"nRequestID", 5}});
         auto item = [](const char* reqfunc, Record rsp, Value info, Value n) {
           return Value(Record{{"rsp", Value(std::move(rsp))}, {"pRspInfo", info}, {"nRequestID", n},
                               {"bIsLast", Value(true)}, {"reqfunc", reqfunc},
                               {"kw", Value(Record{{"reqfunc", "OrderInsert"}, {"reqoper", "报单"}})}});
         };
         const Value refused(Record{{"ErrorID", 31}, {"ErrorMsg", "资金不足"}});
         Record order{{"CombOffsetFlag", "0"}, {"Direction", "0"}, {"FrontID", 1}, {"InstrumentID", "rb2410"},
                      {"LimitPrice", 3500.0}, {"OrderRef", "1"}, {"OrderStatus", "3"}, {"OrderSysID", "  88"},
                      {"SessionID", 7}, {"VolumeTotal", 1}, {"VolumeTotalOriginal", 1}, {"VolumeTraded", 0}};
         fg::ThreadChan snapshots;
         r.orders->handle_return(item("OnRspOrderInsert", Record{{"OrderRef", "1"}, {"InstrumentID", "rb2410"}}, refused,
                                      Value(5)),
                                 snapshots);
         r.orders->handle_return(item("OnErrRtnOrderAction",
                                      Record{{"FrontID", 1}, {"SessionID", 7}, {"OrderRef", "9"}, {"InstrumentID", "rb2410"}},
                                      refused, Value()),
                                 snapshots);
         r.orders->handle_return(item("OnRtnOrder", order, Value(), Value()), snapshots);
         order.set(Value("OrderStatus"), Value("0"));
         r.orders->handle_return(item("OnRtnOrder", order, Value(), Value()), snapshots);
         std::lock_guard lk(r.lock);
         std::string replies;
         for (const auto& a : r.answered) replies += a + ";";
         return "orders " + fg::repr(Value(r.orders->books().orders.keys())) + ", refused cancels " +
                fg::repr(Value(r.orders->books().cancel_failures.keys())) + ", replies " + replies + " lines " +
                std::to_string(r.logs.size()) + ", notices " + r.notices();
       },
       // Live, the refusal books the order cancelled: the working return after it would take it
       // back, and the all-traded one would turn one end into the other; each is logged and left
       // out (no query, no notice).
       {{}, 0, "orders ['1_7_1'], refused cancels [], replies  lines 5, notices order"},
       {{}, 0, "orders ['1_7_1'], refused cancels ['1_7_9'], replies 5 ['1_7_1']; lines 1, notices order order"}},
      // Which intake channel each callback's item goes to.
      {"callback routing",
       [](Rig& r) {
         std::string out;
         for (const char* name : {"OnRtnOrder", "OnErrRtnOrderInsert", "OnErrRtnOrderAction", "OnRspOrderInsert",
                                  "OnRspOrderAction", "OnRtnInstrumentStatus", "OnRtnTrade", "OnRspQryOrder"}) {
           const fg::ResponseRoute route = fg::response_route(name, r.policy.order_answers_to_dispatcher);
           out += route == fg::ResponseRoute::Order ? "O" : route == fg::ResponseRoute::Trade ? "T" : "R";
         }
         return out;
       },
       {{}, 0, "OOOOORTR"},
       {{}, 0, "OOORROTR"}},
  };
  return all;
}

// Runs the input, turning what it raises into "Traceback: <kind>" so a row can expect it.
Row guarded(Row row) {
  auto input = row.input;
  row.input = [input](Rig& r) -> std::string {
    try {
      return input(r);
    } catch (const fg::KeyError&) {
      return "Traceback: KeyError";
    }
  };
  return row;
}

TEST(PolicyTable, EachRowUnderBothPolicies) {
  for (const Row& plain : rows()) {
    SCOPED_TRACE(plain.name);
    const Row row = guarded(plain);
    EXPECT_EQ(run(row, live_policy()), row.live);
    EXPECT_EQ(run(row, backtest_policy()), row.backtest);
  }
}

// A fill's follow-up queries are answered as soon as the front can, perhaps before the trade
// intake is done with the fill's return: by the time each is asked the lots are through the
// fill, so the positions answer meets the trader's check of its lots (which holds only while the
// lots show exactly the fills the answer counts) rather than passing it by. Asked while the
// intake still stood before the fill, the answer skipped the check, and a fill counted twice or
// not at all went unseen.
TEST(PolicyTable, AFillsFollowUpQueriesLeaveOnceItsLotsAreThrough) {
  Rig r(live_policy());
  r.add_instrument(cached_future_record());
  {
    std::lock_guard lk(r.lock);
    r.accounting->set_account_figures(Record{{"static_balance", 100000.0}, {"Commission", 0.0}, {"CashIn", 0.0},
                                             {"FrozenCash", 0.0}, {"DeliveryMargin", 0.0},
                                             {"local_timestamp", 0.0}});
  }
  std::vector<std::string> seen;
  r.on_send_once = [&](std::string_view kind) {
    std::lock_guard lk(r.lock);
    const Value* pos = r.positions->books().positions.find(Value("rb2410"));
    const Value held = pos ? pos->as_map().get(Value("pos_long")) : Value();
    seen.push_back(std::string(kind) + (r.trades->intake().lots_in_step_with(1) ? " through" : " before") +
                   " pos_long " + fg::repr(held));
  };
  fill_booked_order(r);
  EXPECT_EQ(seen, (std::vector<std::string>{"ReqQryInvestorPosition through pos_long 1",
                                            "ReqQryTradingAccount through pos_long 1"}));
}

// The record of an instrument that holds nothing, as the builder makes it under the back-test
// policy (rates from the record through the back-test reading): counts 0, prices and profits NaN,
// margins 0.0, rates by the builder's margin-rate rule, the fee rates last; 38 keys, 40 for an
// option. get_position builds it once and then hands out the stored record.
TEST(PolicyTable, FlatPositionRecordsUnderTheBacktestPolicy) {
  const std::string flat =
      "'pos_long': 0, 'pos_long_today': 0, 'pos_long_his': 0, 'open_price_long': nan, "
      "'position_price_long': nan, 'long_frozen_today': 0, 'long_frozen_his': 0, 'pos_short': 0, "
      "'pos_short_today': 0, 'pos_short_his': 0, 'open_price_short': nan, 'position_price_short': nan, "
      "'short_frozen_today': 0, 'short_frozen_his': 0, 'position_profit_long': nan, 'float_profit_long': nan, "
      "'position_profit_short': nan, 'float_profit_short': nan, 'margin': 0.0, 'exch_margin': 0.0, "
      "'margin_long': 0.0, 'margin_short': 0.0, ";
  Record zero_ratio = future_record();
  zero_ratio.set(Value("OpenRatioByMoney"), Value(0));
  Record call = bare_call_record();
  for (const auto& [k, v] : std::initializer_list<std::pair<const char*, Value>>{
           {"FixedMargin", Value(30.0)},        {"MiniMargin", Value(40.0)},       {"Royalty", Value(0.0)},
           {"ExchFixedMargin", Value(30.0)},    {"ExchMiniMargin", Value(40.0)},   {"OpenRatioByMoney", Value(0.0)},
           {"OpenRatioByVolume", Value(1.5)},   {"CloseRatioByMoney", Value(0.0)}, {"CloseRatioByVolume", Value(1.5)},
           {"CloseTodayRatioByMoney", Value(0.0)}, {"CloseTodayRatioByVolume", Value(0.0)},
           {"StrikeRatioByMoney", Value(0.0)},  {"StrikeRatioByVolume", Value(1.0)}})
    call.set(Value(k), v);
  Record put = call;
  put.set(Value("InstrumentID"), Value("rb2405P3500"));
  put.set(Value("OptionsType"), Value(2));
  struct Case {
    const char* name;
    std::vector<Record> instruments;
    std::string id;
    std::string want;  // the record's text after the shared flat part
  };
  const std::vector<Case> cases = {
      {"future", {future_record()}, "rb2405",
       "'margin_rate_long': 0.12, 'margin_rate_short': 0.12, 'margin_volume_long': 0, 'margin_volume_short': 0, "
       "'instrument_id': 'rb2405', 'exchange_id': 'SHFE', 'InstrumentID': 'rb2405', 'ExchangeID': 'SHFE', "
       "'ins_class': 'FUTURE', 'strike_price': nan, 'OpenRatioByMoney': 0, 'OpenRatioByVolume': 3, "
       "'CloseRatioByMoney': 0, 'CloseRatioByVolume': 3, 'CloseTodayRatioByMoney': 0, 'CloseTodayRatioByVolume': 3"},
      // No by-money or by-volume rate: the plain ratios, and per-lot margins of 0.0.
      {"future with a zero money ratio", {zero_ratio}, "rb2405",
       "'margin_rate_long': 0, 'margin_rate_short': 0, 'margin_volume_long': 0.0, 'margin_volume_short': 0.0, "
       "'instrument_id': 'rb2405', 'exchange_id': 'SHFE', 'InstrumentID': 'rb2405', 'ExchangeID': 'SHFE', "
       "'ins_class': 'FUTURE', 'strike_price': nan, 'OpenRatioByMoney': 0, 'OpenRatioByVolume': 3, "
       "'CloseRatioByMoney': 0, 'CloseRatioByVolume': 3, 'CloseTodayRatioByMoney': 0, 'CloseTodayRatioByVolume': 3"},
      // An option's margin result carries zero ratios; its eight fee rates come from the record,
      // the two strike rates appended.
      {"call", {call}, "rb2405C3500",
       "'margin_rate_long': 0, 'margin_rate_short': 0, 'margin_volume_long': 0.0, 'margin_volume_short': 0.0, "
       "'instrument_id': 'rb2405C3500', 'exchange_id': 'SHFE', 'InstrumentID': 'rb2405C3500', 'ExchangeID': 'SHFE', "
       "'ins_class': 'CALL', 'strike_price': 3500.0, 'OpenRatioByMoney': 0.0, 'OpenRatioByVolume': 1.5, "
       "'CloseRatioByMoney': 0.0, 'CloseRatioByVolume': 1.5, 'CloseTodayRatioByMoney': 0.0, "
       "'CloseTodayRatioByVolume': 0.0, 'StrikeRatioByMoney': 0.0, 'StrikeRatioByVolume': 1.0"},
      {"put whose OptionsType is a number", {put}, "rb2405P3500",
       "'margin_rate_long': 0, 'margin_rate_short': 0, 'margin_volume_long': 0.0, 'margin_volume_short': 0.0, "
       "'instrument_id': 'rb2405P3500', 'exchange_id': 'SHFE', 'InstrumentID': 'rb2405P3500', 'ExchangeID': 'SHFE', "
       "'ins_class': 'PUT', 'strike_price': 3500.0, 'OpenRatioByMoney': 0.0, 'OpenRatioByVolume': 1.5, "
       "'CloseRatioByMoney': 0.0, 'CloseRatioByVolume': 1.5, 'CloseTodayRatioByMoney': 0.0, "
       "'CloseTodayRatioByVolume': 0.0, 'StrikeRatioByMoney': 0.0, 'StrikeRatioByVolume': 1.0"},
      // A combination: the first leg's facts and rates under the whole id.
      {"combination", {future_record(), cached_future_record()}, "SP rb2405&rb2410",
       "'margin_rate_long': 0.12, 'margin_rate_short': 0.12, 'margin_volume_long': 0, 'margin_volume_short': 0, "
       "'instrument_id': 'SP rb2405&rb2410', 'exchange_id': 'SHFE', 'InstrumentID': 'SP rb2405&rb2410', "
       "'ExchangeID': 'SHFE', 'ins_class': 'FUTURE', 'strike_price': nan, 'OpenRatioByMoney': 0, "
       "'OpenRatioByVolume': 3, 'CloseRatioByMoney': 0, 'CloseRatioByVolume': 3, 'CloseTodayRatioByMoney': 0, "
       "'CloseTodayRatioByVolume': 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(backtest_policy());
    for (const Record& ins : c.instruments) r.add_instrument(ins);
    const Value got = r.positions->get_position(Value(c.id), Value(true), Value());
    EXPECT_EQ(fg::repr(got), "{" + flat + c.want + "}");
    EXPECT_EQ(got.as_map().size(), c.want.find("Strike") == std::string::npos ? 38u : 40u);
    EXPECT_TRUE(r.sent.empty());
    // Stored once: a change to the stored record is what the next call hands out.
    {
      std::lock_guard lk(r.lock);
      r.positions->books().positions.at(Value(c.id)).as_map().set(Value("pos_long"), Value(2));
    }
    EXPECT_EQ(r.positions->get_position(Value(c.id), Value(true), Value()).as_map().at(Value("pos_long")), Value(2));
  }
  // The whole book is the book as it stands; an id without a record raises and stores nothing.
  Rig r(backtest_policy());
  r.add_instrument(future_record());
  r.positions->get_position(Value("rb2405"), Value(true), Value());
  EXPECT_EQ(r.positions->get_position(Value(""), Value(true), Value()).as_map().size(), 1u);
  EXPECT_THROW(r.positions->get_position(Value("zz9999"), Value(true), Value()), fg::KeyError);
  EXPECT_EQ(r.positions->get_position(Value(""), Value(true), Value()).as_map().size(), 1u);
}

// The dispatcher's answers, the rows of a trader on a road: one answer per row handed to its
// branch as the dispatcher unpacks it, on a trader logged in to the in-process trading API. The
// back-test column keeps every item of the back-test policy but starts its session on the same
// road (a seeded session sends nothing), so what a branch asks for shows as the API's calls and
// a waited query gets its outcome. What the branch pushed, answered, logged and asked is the
// row's result.
std::unique_ptr<fgtest::TraderRig> trader_on_road(bool backtest) {
  fgtest::TraderRigOptions o = fgtest::TraderRigOptions::fast();
  if (backtest)
    o.tweak = [](fg::TraderGatewayArgs& a) {
      const fg::TraderPolicy road = a.policy;
      a.policy = fg::backtest_policy();
      a.policy.start = fg::SessionStart::Login;
      a.policy.api_factory = road.api_factory;
      a.policy.probe_fronts = road.probe_fronts;
      a.policy.exit_process = road.exit_process;
    };
  auto r = std::make_unique<fgtest::TraderRig>(o);
  if (!r->ready()) throw std::runtime_error("the trader did not get ready");
  // The ready signal can come before the log line of the first initialisation is written; the
  // rows count lines written after they start, so that one must be in the file first.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       fgtest::count_of(r->log_text(), " -初始化完成\n") == 0;) {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("no initialisation line in the log");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  {
    std::lock_guard lk(r->t->data_lock());
    r->t->instrument_book().instruments.set(Value("rb2410"), Value(cached_future_record()));
  }
  r->t->positions().get_position(Value("rb2410"), Value(false), Value());
  r->settle();
  return r;
}

// The keys of the notices on `ch` (quotes marked by whether the engine's fields were added).
std::string drained(fg::ThreadChan& ch) {
  std::string out;
  while (auto v = ch.try_get_for(std::chrono::nanoseconds(0))) {
    if (!v->is_map()) {
      out += (out.empty() ? "" : " ") + fg::repr(*v);
      continue;
    }
    const auto& [key, body] = v->as_map().entries().front();
    std::string k = key.as_str();
    if (k == "quote") k += body.as_map().contains(Value("price_decs")) ? "+" : "-";
    out += (out.empty() ? "" : " ") + k;
  }
  return out;
}

// The calls of `kind` the road made for what was queued so far: a marker query is queued last
// and waited for at the API (the road keeps the order).
size_t asked(fgtest::TraderRig& r, const std::string& kind) {
  const size_t markers = r.api.count("ReqQryBrokerTradingParams");
  r.t->sendreq("ReqQryBrokerTradingParams", Record{{"no_back", true}});
  r.api.wait_calls("ReqQryBrokerTradingParams", markers + 1, std::chrono::seconds(10));
  return r.api.count(kind);
}

fg::responses::Packet packet(const char* reqfunc, std::optional<Record> rsp, Value n, bool last) {
  fg::responses::Packet p;
  p.rsp = std::move(rsp);
  p.nRequestID = std::move(n);
  p.bIsLast = last;
  p.reqfunc = reqfunc;
  p.kw = Record{{"reqfunc", "ReqQry"}, {"reqoper", "查询"}};
  return p;
}

// The waited answer of a query the road sends and the in-process front answers empty.
std::string waited(fgtest::TraderRig& r, const char* kind, Record kw) {
  kw.set(Value("wait_return"), Value(true));
  fg::RequestRef ref = r.t->sendreq(kind, std::move(kw));
  const std::optional<Value> outcome = r.t->wait_outcome(ref);
  if (!outcome || !outcome->truthy()) return "no outcome";
  const std::optional<Value> answer = r.t->wait_answer(ref, std::chrono::nanoseconds(0));
  return answer ? fg::repr(*answer) : std::string("no answer");
}

struct RoadRow {
  std::string name;
  std::function<std::string(fgtest::TraderRig&)> input;
  std::string live, backtest;
};

const std::vector<RoadRow>& road_rows() {
  static const std::vector<RoadRow> all = {
      // The first last account packet after a loss of the session: live adds static_balance,
      // recomputes float_profit from the (no) lots, pushes positions before the account, writes
      // its "funds queried" line; the back-test keeps the record as it came, takes float_profit
      // from PositionProfit, pushes the account first and asks a depth snapshot of the held
      // instrument. Both send the ready signal and the closing line.
      {"first account answer",
       [](fgtest::TraderRig& r) {
         fg::TraderGateway& t = *r.t;
         const std::string log0 = r.log_text();
         const size_t depth0 = asked(r, "ReqQryDepthMarketData");
         {
           // One held lot, so that live's recompute keeps a position to push.
           std::lock_guard lk(t.data_lock());
           t.accounting().books().account = Record{};
           const Record trade{{"BrokerID", "9999"}, {"InvestorID", "100001"}, {"HedgeFlag", "1"}, {"Direction", "0"},
                              {"TradingDay", "20261214"}, {"TradeID", "1"}, {"Volume", 1}, {"Price", 3500.0},
                              {"SettlementID", 1}, {"TradeType", "0"}, {"ExchangeID", "SHFE"}, {"InvestUnitID", ""},
                              {"InstrumentID", "rb2410"}};
           const Record position{{"margin_rate_long", 0.1}, {"margin_rate_short", 0.1}, {"margin_volume_long", 0},
                                 {"margin_volume_short", 0}};
           t.positions().add_lot(fg::trades::opening_lot(trade, position, fg::trades::LotMargins{}, false));
         }
         t.set_login(false);
         // The answer comes under a request number of the login's own chain begun after the
         // loss (a query the in-process front answers with nothing to read): only such an answer
         // ends a login.
         const size_t params0 = r.api.count("ReqQryBrokerTradingParams");
         const fg::RequestRef chain = t.send_initialisation("ReqQryBrokerTradingParams", Record{{"no_back", true}});
         // Sent before the answer is read: `asked` below waits for a marker of the same kind, which
         // this request, still on its way, would otherwise stand in for.
         r.api.wait_calls("ReqQryBrokerTradingParams", params0 + 1, std::chrono::seconds(10));
         auto p = packet("OnRspQryTradingAccount",
                         Record{{"PreBalance", 1000.0}, {"Deposit", 0.0}, {"Withdraw", 0.0}, {"Balance", 1000.0},
                                {"CurrMargin", 250.0}, {"PositionProfit", 7.5}},
                         Value(chain->number()), true);
         fg::responses::on_trading_account(t, p);
         // Live sends the ready signal (its line first) once its return consumers have taken
         // everything that came before the answer.
         const std::optional<Value> ready = r.ans->try_get_for(std::chrono::seconds(10));
         std::string answered = ready ? fg::repr(*ready) : std::string();
         if (const std::string rest = drained(*r.ans); !rest.empty()) answered += (answered.empty() ? "" : " ") + rest;
         const Record acc = t.book(fg::TraderBook::AccountDict).as_map();
         const std::string log = r.log_text().substr(log0.size());
         const Value* sb = acc.find(Value("static_balance"));
         return "static_balance " + (sb ? fg::repr(*sb) : std::string("absent")) + ", risk_ratio " +
                fg::repr(acc.at(Value("risk_ratio"))) + ", float_profit " + fg::repr(acc.at(Value("float_profit"))) +
                "; pushed " + drained(*r.rtn) + "; answered " + answered + "; lines funds " +
                std::to_string(fgtest::count_of(log, " -查询账户资金成功\n")) + " ready " +
                std::to_string(fgtest::count_of(log, " -初始化完成\n")) + "; depth asked " +
                std::to_string(asked(r, "ReqQryDepthMarketData") - depth0);
       },
       "static_balance 1000.0, risk_ratio 0.25, float_profit 0.0; pushed pos account; answered True; lines funds 1 "
       "ready 1; depth asked 0",
       "static_balance absent, risk_ratio 0.25, float_profit 7.5; pushed account pos; answered True; lines funds 0 "
       "ready 1; depth asked 1"},
      // A later account answer to a waited query: live answers it, the back-test answers nobody.
      {"waited account query",
       [](fgtest::TraderRig& r) { return waited(r, "ReqQryTradingAccount", Record{}) == "no answer" ? "no answer" : "answered"; },
       "answered", "no answer"},
      // A position answer before login: live's line names the request and asks the market-data
      // side for the held instruments; the back-test's line is plain, it subscribes nothing and
      // pushes the positions.
      {"position answer before login",
       [](fgtest::TraderRig& r) {
         fg::TraderGateway& t = *r.t;
         t.set_login(false);
         auto p = packet("OnRspQryInvestorPosition",
                         Record{{"InstrumentID", "rb2410"}, {"PosiDirection", "2"}, {"PositionDate", "1"},
                                {"Position", 1}, {"UseMargin", 100.0}, {"ExchangeMargin", 80.0}},
                         Value(42), true);
         const fg::responses::SnapshotPaths paths(t.logfile());
         fg::responses::on_position(t, paths, p);
         const std::string log = r.log_text();
         const size_t at = log.rfind(" -查询账户持仓汇总成功");
         size_t subscriptions = 0;
         while (r.sub->try_get_for(std::chrono::nanoseconds(0))) ++subscriptions;
         return log.substr(at, log.find('\n', at) - at) + "; subscriptions " + std::to_string(subscriptions) +
                "; pushed " + drained(*r.rtn);
       },
       " -查询账户持仓汇总成功,nRequestID:42,参数:{'reqfunc': 'ReqQry', 'reqoper': '查询'}; subscriptions 1; pushed ",
       " -查询账户持仓汇总成功; subscriptions 0; pushed pos"},
      // Two records answering the trader's own depth query: both are enriched and cached; live
      // notices each, the back-test only the last.
      {"depth answer of two records to the trader's own query",
       [](fgtest::TraderRig& r) {
         fg::TraderGateway& t = *r.t;
         waited(r, "ReqQryDepthMarketData", Record{{"InstrumentID", "rb2410"}, {"no_back", true}});
         drained(*r.quotes);
         const Value n(t.nRequestID_req().back());
         auto first = packet("OnRspQryDepthMarketData", quote_of("rb2410", 3500.0), n, false);
         auto last = packet("OnRspQryDepthMarketData", quote_of("rb2410", 3501.0), n, true);
         fg::responses::on_depth(t, first);
         fg::responses::on_depth(t, last);
         std::lock_guard lk(t.data_lock());
         return "quotes " + drained(*r.quotes) + "; cached " +
                fg::repr(t.positions().books().quotes.at(Value("rb2410")).as_map().at(Value("LastPrice")));
       },
       "quotes quote+ quote+; cached 3501.0", "quotes quote+; cached 3501.0"},
      // A depth record answering another request: live drops it; the back-test notices it at its
      // last record as it came, and caches nothing.
      {"depth answer not the trader's own",
       [](fgtest::TraderRig& r) {
         fg::TraderGateway& t = *r.t;
         auto p = packet("OnRspQryDepthMarketData", quote_of("rb2410", 3500.0), Value(999), true);
         fg::responses::on_depth(t, p);
         std::lock_guard lk(t.data_lock());
         return "quotes " + drained(*r.quotes) + "; cached " +
                (t.positions().books().quotes.contains(Value("rb2410")) ? "yes" : "no");
       },
       "quotes ; cached no", "quotes quote-; cached no"},
      // An order booked with its one fill (1 lot at 3300.0), then answered again with VolumeTraded
      // 2. Live links the trade book, whose fills no longer add up to what the order traded: no
      // trades, the earlier price stands. The back-test keeps the order's own list and prices it
      // per traded lot: 3300.0 x 1 / 2.
      {"order answered again after its fill with another VolumeTraded",
       [](fgtest::TraderRig& r) {
         fg::TraderGateway& t = *r.t;
         const Record trade{{"InstrumentID", "rb2410"}, {"ExchangeID", "SHFE"}, {"OrderSysID", "77"},
                            {"TradeID", "5"},           {"Volume", 1},          {"Price", 3300.0},
                            {"Direction", "0"},         {"OffsetFlag", "0"},    {"TradeDate", "20261214"},
                            {"TradeTime", "09:31:00"}};
         const Record order{{"FrontID", 1},          {"SessionID", 7},     {"OrderRef", "9"},
                            {"InstrumentID", "rb2410"}, {"ExchangeID", "SHFE"}, {"OrderSysID", "77"},
                            {"OrderStatus", "0"},    {"Direction", "0"},   {"CombOffsetFlag", "0"},
                            {"LimitPrice", 3300.0},  {"VolumeTotalOriginal", 2}, {"VolumeTotal", 0},
                            {"VolumeTraded", 1}};
         {
           std::lock_guard lk(t.data_lock());
           auto& tb = t.trades().books();
           fg::books::store_trade(tb.trades, tb.index, "SHFE_77_5", trade);
           Record booked = order;
           booked.set(Value("order_id"), Value("1_7_9"));
           booked.set(Value("trades_list"), Value(fg::List{Value(trade)}));
           booked.set(Value("trade_price"), Value(3300.0));
           auto& ob = t.orders().books();
           fg::books::store_order(ob.orders, ob.index, "1_7_9", std::move(booked));
         }
         Record again = order;
         again.set(Value("VolumeTraded"), Value(2));
         auto p = packet("OnRspQryOrder", again, Value(), true);
         const fg::responses::SnapshotPaths paths(t.logfile());
         fg::responses::on_order(t, paths, p);
         std::lock_guard lk(t.data_lock());
         const Record& o = t.orders().books().orders.at(Value("1_7_9")).as_map();
         return "trades " + std::to_string(o.at(Value("trades_list")).as_list().size()) + ", trade_price " +
                fg::repr(o.at(Value("trade_price")));
       },
       "trades 0, trade_price 3300.0", "trades 1, trade_price 1650.0"},
      // A position-detail answer whose first record names an instrument the table lacks and whose
      // last names rb2410: live logs that instrument as unsupported; the back-test, whose record
      // builder refuses it, logs it skipped. Both write positiondetail.csv and push the positions.
      {"detail answer naming an instrument the table lacks before the last record",
       [](fgtest::TraderRig& r) {
         fg::TraderGateway& t = *r.t;
         const Record position{{"margin_rate_long", 0.1}, {"margin_rate_short", 0.1}, {"margin_volume_long", 0},
                               {"margin_volume_short", 0}};
         auto lot = [&position](const char* id, const char* exchange, const char* trade_id) {
           const Record trade{{"BrokerID", "9999"},   {"InvestorID", "100001"}, {"HedgeFlag", "1"},
                              {"Direction", "0"},     {"TradingDay", "20261214"}, {"TradeID", trade_id},
                              {"Volume", 1},          {"Price", 3500.0},        {"SettlementID", 1},
                              {"TradeType", "0"},     {"ExchangeID", exchange}, {"InvestUnitID", ""},
                              {"InstrumentID", id}};
           return fg::trades::opening_lot(trade, position, fg::trades::LotMargins{}, false);
         };
         drained(*r.rtn);
         const std::string log0 = r.log_text();
         const fg::responses::SnapshotPaths paths(t.logfile());
         auto first = packet("OnRspQryInvestorPositionDetail", lot("zz2405", "DCE", "1"), Value(), false);
         auto last = packet("OnRspQryInvestorPositionDetail", lot("rb2410", "SHFE", "2"), Value(), true);
         fg::responses::on_position_detail(t, paths, first);
         fg::responses::on_position_detail(t, paths, last);
         const std::string log = r.log_text().substr(log0.size());
         return std::string("file ") + (std::filesystem::exists(paths.position_detail) ? "written" : "none") +
                "; pushed " + drained(*r.rtn) + "; unsupported " +
                std::to_string(fgtest::count_of(log, " -不支持的合约持仓zz2405\n")) + " skipped " +
                std::to_string(fgtest::count_of(log, " -持仓明细刷新跳过:'zz2405',原因:"));
       },
       "file written; pushed pos; unsupported 1 skipped 0", "file written; pushed pos; unsupported 0 skipped 1"},
      // An empty margin-rate answer to a waited query replies zeros: 0.0 live, integers back-test.
      {"empty margin-rate answer",
       [](fgtest::TraderRig& r) { return waited(r, "ReqQryInstrumentMarginRate", Record{{"InstrumentID", "zz2405"}}); },
       "{'LongMarginRatioByMoney': 0.0, 'ShortMarginRatioByMoney': 0.0, 'LongMarginRatioByVolume': 0.0, "
       "'ShortMarginRatioByVolume': 0.0}",
       "{'LongMarginRatioByMoney': 0, 'ShortMarginRatioByMoney': 0, 'LongMarginRatioByVolume': 0, "
       "'ShortMarginRatioByVolume': 0}"},
  };
  return all;
}

TEST(PolicyTable, DispatcherAnswersUnderBothPolicies) {
  for (const RoadRow& row : road_rows()) {
    SCOPED_TRACE(row.name);
    for (const bool backtest : {false, true}) {
      auto r = trader_on_road(backtest);
      EXPECT_EQ(row.input(*r), backtest ? row.backtest : row.live) << (backtest ? "back-test" : "live");
      r->t->close();
    }
  }
}

// Construction, the row of the gateway itself: the same arguments through TraderGateway::create
// under each policy, the factory, the probe and the seed counted. Live makes its native API,
// probes its front and starts the login chain (the in-process API connects no one here, so the
// session stays logged out); the back-test makes no API and probes nothing, seeds its books on
// the constructing thread and is logged in when create() returns, its ready signal sent first.
struct Construction {
  int apis = 0, probes = 0, seeds = 0;
  bool native_api = false, logged_in = false, ready = false, query_road = false, watchdog = false;
  bool operator==(const Construction&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Construction& c) {
  return os << "{apis " << c.apis << ", probes " << c.probes << ", seeds " << c.seeds << ", api " << c.native_api
            << ", login " << c.logged_in << ", ready " << c.ready << ", query road " << c.query_road
            << ", watchdog " << c.watchdog << "}";
}

const bool kSettingsPath = fgtest::use_source_settings();

Construction construct(fg::TraderPolicy policy) {
  fgtest::TempDir dir;
  fg::InprocTraderApi api{[] {
    fg::InprocTraderApi::Options o;
    o.connect_on_init = false;
    return o;
  }()};
  const fg::TraderPolicy inproc = fgtest::inproc_policy(api);
  Construction c;
  policy.api_factory = [&c, f = inproc.api_factory](const std::string& flow, std::optional<bool> mode) {
    ++c.apis;
    return f(flow, mode);
  };
  policy.probe_fronts = [&c, f = inproc.probe_fronts](const std::vector<std::string>& a) {
    ++c.probes;
    return f(a);
  };
  policy.exit_process = [](int) {};
  policy.seed = [&c] { ++c.seeds; };
  auto ans = std::make_shared<fg::ThreadChan>();
  fg::TraderGatewayArgs a;
  a.TradeFrontAddr = "tcp://127.0.0.1:1";
  a.flowfile = dir.path().string();
  a.Notify = {{"ans_queue", fg::owner_chan(ans)}};
  a.policy = std::move(policy);
  if (a.policy.start == fg::SessionStart::Login) {
    a.BrokerID = "9999";
    a.UserID = "100001";
    a.AuthCode = "ac";
  }
  auto t = fg::TraderGateway::create(std::move(a));
  c.native_api = t->native_api() != nullptr;
  c.logged_in = t->is_login();
  c.ready = ans->try_get_for(std::chrono::nanoseconds(0)) == std::optional<Value>(Value(true));
  c.query_road = t->worker("sendreqqry") != nullptr;
  c.watchdog = t->worker("init_queue") != nullptr;
  t->close();
  return c;
}

TEST(PolicyTable, Construction) {
  EXPECT_EQ(construct(live_policy()), (Construction{1, 1, 0, true, false, false, true, true}));
  EXPECT_EQ(construct(backtest_policy()), (Construction{0, 0, 1, false, true, true, true, false}));
}

}  // namespace
