// The trader under its two policies. One table of initialisation cases runs under a recording
// policy (the in-process API records every request and answers from its script; a fixed clock;
// no front probe) and under the live policy against the simulated front on 127.0.0.1, and both
// must give the same outcome. What the recording policy changes, and nothing else:
//   api_factory    the in-process API instead of the native one (no connection)
//   probe_fronts   the given address taken as it is (no TCP probe)
//   now            a fixed time point instead of the system clock
// Both replace the exit hook, which would otherwise end the test process. What the components do
// differently under the back-test policy is the table of test_policy_table.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/settings.hpp"
#include "frame/daily_log.hpp"
#include "inproc_policy.hpp"
#include "platform/channels/owner_chan.hpp"
#include "platform/ctp/ctp_settings.hpp"
#include "platform/simfront/sim_front.hpp"
#include "trader/session/trader_gateway.hpp"

#include "sim_front_support.hpp"
#include "test_support.hpp"
#include "source_settings.hpp"

using namespace std::chrono_literals;
using fg::Record;
using fg::Value;
using fgtest::TempDir;

namespace {

const bool kSettingsPath = fgtest::use_source_settings();

// The requests of the initialisation chain, in the order the chain sends them.
const std::vector<std::string> kChain = {
    "ReqAuthenticate",        "ReqUserLogin",
    "ReqSettlementInfoConfirm", "ReqQryInstrument",
    "ReqQryOrder",            "ReqQryTrade",
    "ReqQryInvestorPosition", "ReqQryInvestorPositionCombineDetail",
    "ReqQryInvestorPositionDetail", "ReqQryTradingAccount"};

// One answer the front gives with an error.
struct Refusal {
  std::string kind;
  int error_id;
  std::string msg;
};

struct Case {
  std::string name;
  std::optional<Refusal> refusal;
};

// What the owner of the trader can see of one initialisation.
struct Outcome {
  bool ready = false;            // True on Notify['ans_queue']
  bool logged_in = false;
  int exit_code = -1;            // the exit hook's code; -1: not called
  bool owner_stopped = false;    // the stop token reached QVexception_queue
  std::string stalled_at;        // the answer named in the "cannot complete" line, or ""
  bool stamped_by_clock = false; // the account's local_timestamp is the policy's now
  std::vector<std::string> sent; // the chain's requests that reached the front, in chain order
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "{ready " << o.ready << ", login " << o.logged_in << ", exit " << o.exit_code << ", stopped "
     << o.owner_stopped << ", stalled '" << o.stalled_at << "', clock " << o.stamped_by_clock << ", sent";
  for (const auto& k : o.sent) os << " " << k;
  return os << "}";
}

const std::vector<Case> kCases = {
    {"chain completes", std::nullopt},
    // The account is the chain's last step: its refusal leaves the trader waiting for a login
    // that cannot come, so the owner is told and the trader stops.
    {"account refused", Refusal{"ReqQryTradingAccount", 90, "CTP:查询资金失败"}},
    // The detail answer sends the account query: refused, the chain ends before it.
    {"details refused", Refusal{"ReqQryInvestorPositionDetail", 91, "CTP:查询持仓明细失败"}},
    // A refused login ends the process (the hook here).
    {"login refused", Refusal{"ReqUserLogin", 3, "CTP:不合法的登录"}},
};

// The parts both runs share: the owner's channels, the exit hook and how an outcome is read.
struct Owner {
  std::shared_ptr<fg::ThreadChan> ans = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> qv = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<std::atomic<int>> exit_code = std::make_shared<std::atomic<int>>(-1);
  TempDir tmp;

  fg::TraderGatewayArgs args() {
    fg::TraderGatewayArgs a;
    a.flowfile = tmp.path().string();
    a.FTDmaxsize = std::make_shared<fg::RateTable>(std::initializer_list<std::pair<std::string, int64_t>>{
        {"Session", 100}, {"ReqQry", 100}, {"OrderInsert", 6}, {"OrderAction", 6}, {"order_exe", 10},
        {"ex_order_exe", 10}});
    a.Notify = {{"ans_queue", fg::owner_chan(ans)}};
    a.QVexception_queue = fg::owner_chan(qv);
    a.policy.exit_process = [code = exit_code](int c) { code->store(c); };
    return a;
  }

  // Waits for the end of the initialisation (ready, the exit hook, or the owner's stop token and
  // the end of the shutdown, which a refused login's exit follows) and reads the outcome; `sent`
  // says whether the front received a request of a kind and `from_clock` whether a timestamp
  // (seconds) came from the policy's clock.
  Outcome read(fg::TraderGateway& t, const std::function<bool(const std::string&)>& sent,
               const std::function<bool(double)>& from_clock) {
    Outcome o;
    fgtest::eventually([&] {
      if (auto v = ans->try_get_for(0ms)) o.ready = o.ready || *v == Value(true);
      if (auto v = qv->try_get_for(0ms)) o.owner_stopped = o.owner_stopped || fg::is_exception_token(*v);
      const fg::WorkThread* shutdown = t.worker("exception");
      const bool shut_down = o.owner_stopped && (!shutdown || !shutdown->is_alive());
      return o.ready || shut_down || exit_code->load() >= 0;
    }, 30000ms);
    o.exit_code = exit_code->load();
    o.logged_in = t.is_login();
    const std::string log = fgtest::slurp(fg::daily_log_path(t.logfile(), "", fg::log_now()));
    const std::string mark = "初始化无法完成:";
    if (auto at = log.find(mark); at != std::string::npos) {
      const std::string rest = log.substr(at + mark.size());
      o.stalled_at = rest.substr(0, rest.find("查询"));
    }
    const Value account = t.book(fg::TraderBook::AccountDict);
    if (const Value* ts = account.as_map().find(Value("local_timestamp"))) o.stamped_by_clock = from_clock(ts->as_float());
    for (const std::string& k : kChain)
      if (sent(k)) o.sent.push_back(k);
    return o;
  }
};

double seconds_of(std::chrono::system_clock::time_point tp) {
  return std::chrono::duration<double>(tp.time_since_epoch()).count();
}

// A fixed local time: 2026-12-14 10:00:00.
std::chrono::system_clock::time_point fixed_now() {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 14;
  tm.tm_hour = 10;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

Outcome run_recording(const Case& c) {
  Owner owner;
  fg::InprocTraderApi::Options o;
  o.qry_freq = 101;
  o.ftd_pkg_freq = 101;
  fg::InprocTraderApi api(o);
  if (c.refusal) api.answer_error(c.refusal->kind, c.refusal->error_id, c.refusal->msg);
  fg::TraderGatewayArgs a = owner.args();
  a.BrokerID = "9999";
  a.UserID = "100001";
  a.Password = "pw";
  a.AuthCode = "ac";
  a.TradeFrontAddr = "tcp://127.0.0.1:1";  // never connected: the probe is the policy's
  a.policy = fgtest::inproc_policy(api, std::move(a.policy.exit_process));
  const auto now = fixed_now();
  a.policy.now = [now] { return now; };
  auto t = fg::TraderGateway::create(std::move(a));
  Outcome out = owner.read(
      *t, [&api](const std::string& k) { return api.count(k) > 0; },
      [now](double s) { return s == seconds_of(now); });
  t->close();
  return out;
}

Outcome run_live(const Case& c) {
  CtpApiSettings s = ctp_api_settings();
  s.reconnect_ms = 100;
  ctp_set_api_settings(s);
  fgsim::SimWorld w = fgtest::sim_world(FG_SOURCE_DIR "/data/simworld.json", 50);
  fgsim::SimFrontOptions so;
  so.tick_ms = 0;
  fgsim::SimFront front(w, so);
  front.start();
  if (c.refusal) front.script(c.refusal->kind, {fgsim::AnswerMode::Error, c.refusal->error_id, c.refusal->msg});
  Owner owner;
  fg::TraderGatewayArgs a = owner.args();
  fgtest::fill_login(a, w, front);
  const auto before = std::chrono::system_clock::now();
  auto t = fg::TraderGateway::create(std::move(a));
  Outcome out = owner.read(
      *t, [&front](const std::string& k) { return front.received(k) > 0; },
      [before](double secs) {
        return seconds_of(before) <= secs && secs <= seconds_of(std::chrono::system_clock::now());
      });
  t->close();
  front.stop();
  ctp_set_api_settings(CtpApiSettings{});
  return out;
}

TEST(TraderPolicy, InitialisationCasesAgreeUnderTheRecordingAndTheLivePolicy) {
  fgtest::SettingsGuard guard;
  fg::runtime_settings().set(fg::RuntimeSettings::AnswerTimeout, 0.5);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Outcome recorded = run_recording(c);
    const Outcome live = run_live(c);
    EXPECT_EQ(recorded, live);
    // The table's own expectations, so that agreeing on a wrong outcome fails too.
    if (!c.refusal) {
      EXPECT_TRUE(recorded.ready && recorded.logged_in && recorded.stamped_by_clock);
      EXPECT_EQ(recorded.sent, kChain);
    } else if (c.refusal->kind == "ReqUserLogin") {
      EXPECT_EQ(recorded.exit_code, 1);
      EXPECT_EQ(recorded.sent, (std::vector<std::string>{"ReqAuthenticate", "ReqUserLogin"}));
    } else {
      EXPECT_FALSE(recorded.ready);
      EXPECT_TRUE(recorded.owner_stopped);
      EXPECT_EQ(recorded.stalled_at, "OnRsp" + c.refusal->kind.substr(3));
    }
  }
  // The details refusal stops the chain before the account query.
  const Outcome details = run_recording(kCases[2]);
  EXPECT_EQ(details.sent.back(), "ReqQryInvestorPositionDetail");
}

// What the policy alone decides, under the recording policy: the workers that start and where
// rates come from.
TEST(TraderPolicy, WorkersAndRateSourceFollowThePolicy) {
  Owner owner;
  fg::InprocTraderApi::Options o;
  o.qry_freq = 101;
  o.ftd_pkg_freq = 101;
  fg::InprocTraderApi api(o);
  fg::TraderGatewayArgs a = owner.args();
  a.BrokerID = "9999";
  a.UserID = "100001";
  a.Password = "pw";
  a.AuthCode = "ac";
  a.TradeFrontAddr = "tcp://127.0.0.1:1";
  a.policy = fgtest::inproc_policy(api, std::move(a.policy.exit_process));
  a.policy.rates = fg::RateSource::InstrumentRecord;
  a.policy.workers.snapshots = false;
  a.policy.workers.watchdog = false;
  auto t = fg::TraderGateway::create(std::move(a));
  ASSERT_TRUE(fgtest::wait_ready(*owner.ans, 30000ms));
  EXPECT_EQ(t->worker("savedata"), nullptr);
  EXPECT_EQ(t->worker("init_queue"), nullptr);
  ASSERT_NE(t->worker("reqoperation"), nullptr);
  EXPECT_TRUE(t->worker("reqoperation")->is_alive());
  // Rates from the instrument record: the chain asks the front for none.
  for (const char* k : {"ReqQryInstrumentMarginRate", "ReqQryInstrumentCommissionRate", "ReqQryOptionInstrCommRate",
                        "ReqQryOptionInstrTradeCost"})
    EXPECT_EQ(api.count(k), 0u) << k;
  EXPECT_EQ(api.count("ReqQryTradingAccount"), 1u);
  t->close();
  EXPECT_TRUE(api.released());
}

}  // namespace
