// The in-process trader rig of the session tests.
#include "trader_rig.hpp"

#include <initializer_list>
#include <utility>

#include "frame/daily_log.hpp"
#include "inproc_policy.hpp"
#include "platform/channels/owner_chan.hpp"
#include "source_settings.hpp"

namespace fgtest {

using fg::Record;
using fg::Value;

// Empty when nothing arrives within `limit`; the header gives `limit` a default of 10 s.
std::optional<Value> take(const std::shared_ptr<fg::ThreadChan>& ch, std::chrono::milliseconds limit) {
  return ch->try_get_for(limit);
}

std::shared_ptr<fg::RateTable> quick_table() {
  // Session and ReqQry get 100 each, while OrderInsert and OrderAction stay at 6.
  return std::make_shared<fg::RateTable>(std::initializer_list<std::pair<std::string, int64_t>>{
      {"Session", 100}, {"ReqQry", 100}, {"OrderInsert", 6}, {"OrderAction", 6}, {"order_exe", 10},
      {"ex_order_exe", 10}});
}

std::shared_ptr<fg::RateTable> fast_table() {
  return std::make_shared<fg::RateTable>(std::initializer_list<std::pair<std::string, int64_t>>{
      {"Session", 1000000}, {"ReqQry", 1000000}, {"OrderInsert", 1000000}, {"OrderAction", 1000000},
      {"order_exe", 1000000}, {"ex_order_exe", 1000000}});
}

Record order_request(std::string memo) {
  return Record{{"InstrumentID", "rb2601"}, {"ExchangeID", "SHFE"}, {"Direction", "Buy"},
                {"Offset", "Open"},        {"HedgeFlag", "1"},     {"Volume", 2},
                {"LimitPrice", 3500.0},    {"advanced", Value()},  {"OrderMemo", Value(memo)}};
}

// Each API frequency is 1000001, one above every limit of fast_table().
TraderRigOptions TraderRigOptions::fast() {
  TraderRigOptions o;
  o.table = fast_table();
  o.api.qry_freq = 1000001;
  o.api.ftd_pkg_freq = 1000001;
  return o;
}

// By default the API reports 101 for queries and packages, one above quick_table()'s 100 for
// Session and ReqQry.
TraderRigOptions::TraderRigOptions() {
  api.qry_freq = 101;
  api.ftd_pkg_freq = 101;
}

TraderRig::TraderRig(TraderRigOptions o) : api(o.api) {
  use_source_settings();
  fg::TraderGatewayArgs a;
  a.BrokerID = "9999";
  a.UserID = "100001";
  a.Password = "pw-Secret-1";
  a.AuthCode = "AUTH-Secret-9";
  a.TradeFrontAddr = "tcp://127.0.0.1:1";  // never connected: the probe is the policy's
  a.s = "acct1";
  a.flowfile = tmp.path().string();
  a.FTDmaxsize = o.table;
  a.Reqqueue = fg::owner_chan(req);
  for (const auto& name : o.notify) {
    // Any name other than "ans_queue" or "rtn_queue" is wired to `quotes`, so an unknown name also
    // lands there.
    auto ch = name == "ans_queue" ? ans : name == "rtn_queue" ? rtn : quotes;
    a.Notify.emplace_back(name, fg::owner_chan(ch));
  }
  if (o.subscribe_channel) a.Subscribequeue = fg::owner_chan(sub);
  if (o.quote_channel) a.quote_queue = fg::owner_chan(quote_in);
  if (o.qv_channel) a.QVexception_queue = fg::owner_chan(qv);
  // A refused authentication or login only records its code and bumps `exits`; the process keeps
  // running.
  a.policy = inproc_policy(api, [this](int code) {
    exit_code = code;
    ++exits;
  });
  // Runs last, so a tweak can override any argument above, the policy included.
  if (o.tweak) o.tweak(a);
  t = fg::TraderGateway::create(std::move(a));
}

TraderRig::~TraderRig() { t.reset(); }

int waiting_query(TraderRig& r, const std::string& kind) {
  r.api.silence(kind);
  // The count is taken before sending, so waiting for sent + 1 means this very call: with 3
  // earlier calls it waits for the 4th.
  const std::size_t sent = r.api.count(kind);
  fg::RequestRef q = r.t->sendreq(kind, Record{{"no_back", true}});
  // Returns 0 when the front never sees the call within 10 s.
  if (!r.api.wait_calls(kind, sent + 1, std::chrono::milliseconds(10000))) return 0;
  return static_cast<int>(q->number());
}

bool TraderRig::ready() {
  const bool signal = wait_ready(*ans, std::chrono::milliseconds(60000));
  // Drains even when no ready signal came within 60 s; `ans` itself is not drained.
  settle();
  return signal;
}

void TraderRig::settle() {
  // A zero wait empties each channel without blocking; `req`, `ans` and `qv` are left as they are.
  for (auto* ch : {rtn.get(), quotes.get(), sub.get()})
    while (ch->try_get_for(std::chrono::milliseconds(0))) {
    }
}

std::string TraderRig::log_text() const { return slurp(fg::daily_log_path(t->logfile(), "", fg::log_now())); }

}  // namespace fgtest
