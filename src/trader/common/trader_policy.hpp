// The trader's policy: what a trader built for another host (a back-test, a test) changes,
// gathered in one value given at construction. The live policy is the trader as it runs against
// a broker's front; the components ask the policy, never whether they are back-testing.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "frame/gateway_common.hpp"
#include "platform/ctp/ctp_trader_api.hpp"
#include "trader/common/books.hpp"

namespace fg {

// Makes the native API from the flow folder and the production flag (nullopt: the factory's
// one-argument form). The API it returns is how every request leaves the trader.
using TraderApiFactory =
    std::function<CThostFtdcTraderApi*(const std::string& flow_path, std::optional<bool> production_mode)>;

// Where the trader's rates come from: the front's rate queries (live), or the rates the
// instrument record already carries (no rate query is sent during initialisation).
enum class RateSource { Query, InstrumentRecord };

// The workers a trader starts. The shutdown thread always starts (close() relies on it).
struct TraderWorkers {
  bool query_road = true;      // sendreqqry
  bool order_road = true;      // sendreqqry_order
  bool dispatcher = true;      // sendrsp
  bool order_returns = true;   // sendOnRtnOrder
  bool trade_returns = true;   // sendOnRtnTrade
  bool quotes = true;          // newquote (also needs a quote channel)
  bool watchdog = true;        // init_queue
  bool operations = true;      // reqoperation
  bool snapshots = true;       // savedata
};

struct TraderPolicy {
  // How a request leaves; empty: CThostFtdcTraderApi::CreateFtdcTraderApi.
  TraderApiFactory api_factory;
  // How the trading front is chosen among its addresses; empty: each is probed with a TCP
  // connect and the fastest is taken (select_fastest_front).
  FrontProbe probe_fronts;
  // What "now" is for the books (instrument expiry days and cache age, account timestamps,
  // depth snapshot dates); empty: the system clock. Log lines keep the wall clock.
  books::NowFn now;
  RateSource rates = RateSource::Query;
  TraderWorkers workers;
  // Ends the process after a refused authentication or login (the code is 1). Called once, on
  // the trader's shutdown thread, after the shutdown (every worker told to stop, the native API
  // released and joined) and after the ready channel got False; it may return. Empty: the C streams are
  // flushed and the process ends with std::quick_exit, which runs what the host registered with
  // std::at_quick_exit; static destructors do not run while other threads of the host may still
  // use those objects. The Python module ends the process through the interpreter's own exit
  // instead; tests record the call.
  std::function<void(int)> exit_process;
};

// The policy with every empty member given its live default.
TraderPolicy complete_policy(TraderPolicy p);

}  // namespace fg
