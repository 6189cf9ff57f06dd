// The in-process policy helper: the policy over the in-process API and the ready signal.
#include "inproc_policy.hpp"

#include <string>
#include <utility>
#include <vector>

#include "frame/front_probe.hpp"

namespace fgtest {

fg::TraderPolicy inproc_policy(fg::InprocTraderApi& api, std::function<void(int)> on_exit) {
  fg::TraderPolicy p;
  p.name = "in-process";
  // The factory captures the API's address; each call notes the flow path and production flag on
  // the API and hands back the same object.
  fg::InprocTraderApi* a = &api;
  p.api_factory = [a](const std::string& flow_path, std::optional<bool> production_mode) -> CThostFtdcTraderApi* {
    a->made_for(flow_path, production_mode);
    return a;
  };
  p.probe_fronts = [](const std::vector<std::string>& addresses) { return fg::FastestFront{addresses.front(), 0.0}; };
  p.exit_process = on_exit ? std::move(on_exit) : [](int) {};
  return p;
}

// A time-out gives an empty optional and so false; any other item taken from the channel also
// gives false and is not put back.
bool wait_ready(fg::ThreadChan& ans, std::chrono::milliseconds limit) {
  const std::optional<fg::Value> v = ans.try_get_for(limit);
  return v && *v == fg::Value(true);
}

}  // namespace fgtest
