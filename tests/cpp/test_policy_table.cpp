// One input per row through the trader's components under the live and the back-test policy,
// and what each gives: the requests the components' context was asked to send, the waits for a
// front's answer, and the row's result. The two columns differ only where the policies do: under
// the back-test policy rates come from the instrument record, the books are the truth (no
// follow-up query after a fill, a final order state or a quote), the order road and the quote
// snapshot are the host's hooks, and nothing is sent or waited for. Each policy carries a fixed
// clock of its own, so a stamp shows whose clock made it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/textforms.hpp"
#include "core/value.hpp"
#include "trader/accounting/accounting.hpp"
#include "trader/common/component_context.hpp"
#include "trader/common/trader_policy.hpp"
#include "trader/orders/orders.hpp"
#include "trader/positions/positions.hpp"
#include "trader/session/trader_gateway.hpp"
#include "trader/trades/trades.hpp"

#include "inproc_policy.hpp"
#include "platform/channels/owner_chan.hpp"
#include "source_settings.hpp"
#include "test_support.hpp"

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
// (the request gets no number), and every wait answers nothing.
struct Rig {
  explicit Rig(fg::TraderPolicy p) : policy(std::move(p)) {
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
      return true;
    };
    c.wait_outcome = [this](const fg::RequestRef&) {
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
    c.request = [](std::int64_t) { return fg::RequestRef(); };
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

  fg::TraderPolicy policy;
  std::recursive_mutex lock;
  fg::InstrumentBook instruments;
  std::vector<std::string> sent, logs;
  std::vector<Value> pushed;
  int waits = 0;
  std::unique_ptr<fg::Accounting> accounting;
  std::unique_ptr<fg::Positions> positions;
  std::unique_ptr<fg::Orders> orders;
  std::unique_ptr<fg::Trades> trades;
};

// A future as a back-test instrument table gives it: the money ratio and the per-lot fee, and
// none of the rate keys a rate answer writes.
Record future_record() {
  return Record{{"InstrumentID", "rb2405"}, {"ExchangeID", "SHFE"},      {"ProductID", "rb"},
                {"VolumeMultiple", 10},     {"PriceTick", 1.0},          {"OptionsType", "0"},
                {"StrikePrice", 0.0},       {"LongMarginRatio", 0.1},    {"ShortMarginRatio", 0.1},
                {"OpenRatioByMoney", 0.12}, {"OpenRatioByVolume", 3}};
}

// A call without its cost fields (no FixedMargin, no OpenRatioByMoney).
Record bare_call_record() {
  return Record{{"InstrumentID", "rb2405C3500"}, {"ExchangeID", "SHFE"}, {"ProductID", "rb_o"},
                {"VolumeMultiple", 10},          {"PriceTick", 0.5},     {"OptionsType", "1"},
                {"StrikePrice", 3500.0},         {"LongMarginRatio", 0.0}, {"ShortMarginRatio", 0.0}};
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
  Outcome o;
  o.result = row.input(rig);
  o.sent = rig.sent;
  o.waits = rig.waits;
  return o;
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
