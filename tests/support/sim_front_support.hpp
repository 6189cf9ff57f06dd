// Helpers of the tests that log a trader in to the simulated front on loopback: a world with its
// query limits raised, a front started on it without a clock tick, the login fields it takes, a
// rig of traders on such a front, and stopping the front with a wait for a trader's drain.
#pragma once

#include <memory>
#include <string>

#include "frame/daily_log.hpp"
#include "platform/channels/owner_chan.hpp"
#include "platform/ctp/ctp_settings.hpp"
#include "platform/simfront/sim_front.hpp"
#include "test_support.hpp"
#include "trader/session/trader_gateway.hpp"

namespace fgtest {

// The world in `file` with both of its query limits set to `per_second`.
inline fgsim::SimWorld sim_world(const std::string& file, int per_second) {
  fgsim::SimWorld w = fgsim::load_world_file(file);
  w.qry_freq = per_second;
  w.ftd_pkg_freq = per_second;
  return w;
}

// A started front on `w` whose market stands still (no tick): the tests drive every change.
inline std::unique_ptr<fgsim::SimFront> start_still_front(const fgsim::SimWorld& w) {
  fgsim::SimFrontOptions so;
  so.tick_ms = 0;
  auto front = std::make_unique<fgsim::SimFront>(w, so);
  front->start();
  return front;
}

// Fills the identity and front address a trader logs in to `front` (serving world `w`) with.
inline void fill_login(fg::TraderGatewayArgs& a, const fgsim::SimWorld& w, const fgsim::SimFront& front) {
  a.BrokerID = w.broker_id;
  a.UserID = w.investor_id;
  a.Password = w.passwords.begin()->second;
  a.AppID = w.app_id;
  a.AuthCode = w.auth_code;
  a.TradeFrontAddr = front.trade_address();
}

// A still front on the shipped world (query limits 50 a second) with the native API reconnecting
// every 100 ms; make() builds a trader logged in to it with an answer channel (ans) and a stop
// channel (qv). The front is stopped and the API settings put back at the end.
struct FrontRig {
  FrontRig() {
    CtpApiSettings s = ctp_api_settings();
    s.reconnect_ms = 100;
    ctp_set_api_settings(s);
    fgsim::SimWorld w = sim_world(FG_SOURCE_DIR "/data/simworld.json", 50);
    front = start_still_front(w);
  }
  std::unique_ptr<fg::TraderGateway> make() {
    fg::TraderGatewayArgs a;
    const fgsim::SimWorld w = front->world();
    fill_login(a, w, *front);
    a.flowfile = tmp.path().string();
    a.Notify = {{"ans_queue", fg::owner_chan(ans)}};
    a.QVexception_queue = fg::owner_chan(qv);
    return fg::TraderGateway::create(std::move(a));
  }
  ~FrontRig() {
    front->stop();
    ctp_set_api_settings(CtpApiSettings{});
  }
  FrontRig(const FrontRig&) = delete;
  FrontRig& operator=(const FrontRig&) = delete;
  TempDir tmp;
  std::unique_ptr<fgsim::SimFront> front;
  std::shared_ptr<fg::ThreadChan> ans = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> qv = std::make_shared<fg::ThreadChan>();
};

// Stops `front` and returns once `t` has seen the loss and drained its send channels, so that a
// request made next waits for the next login rather than being drained. A query the front never
// answers holds the query road and a second one waits behind it; the drain answers that one
// unsent with a line of its number in the daily log. False when the line does not come.
inline bool stop_front_and_wait_for_the_drain(fgsim::SimFront& front, fg::TraderGateway& t) {
  front.script("ReqQryTradingAccount", {fgsim::AnswerMode::Never, 0, "", 0, 1});
  t.sendreq("ReqQryTradingAccount", fg::Record{});
  const fg::RequestRef waiting = t.sendreq("ReqQryTradingAccount", fg::Record{});
  front.stop();
  const std::string line = ",请求未发送,nRequestID:" + std::to_string(waiting->number()) + ",";
  return eventually([&] { return slurp(fg::daily_log_path(t.logfile(), "", fg::log_now())).find(line) != std::string::npos; });
}

}  // namespace fgtest
