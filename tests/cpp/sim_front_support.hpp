// Helpers of the tests that log a trader in to the simulated front on loopback: a world with its
// query limits raised, a front started on it without a clock tick, and the login fields it takes.
#pragma once

#include <memory>
#include <string>

#include "platform/simfront/sim_front.hpp"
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

}  // namespace fgtest
