// The live defaults of the trader's policy.
#include "trader/common/trader_policy.hpp"

#include <cstdio>
#include <cstdlib>

namespace fg {

namespace {

CThostFtdcTraderApi* live_factory(const std::string& flow, std::optional<bool> production) {
  if (production) return CThostFtdcTraderApi::CreateFtdcTraderApi(flow.c_str(), *production);
  return CThostFtdcTraderApi::CreateFtdcTraderApi(flow.c_str());
}

void live_exit(int code) {
  std::fflush(nullptr);
  std::quick_exit(code);
}

}  // namespace

TraderPolicy complete_policy(TraderPolicy p) {
  if (!p.api_factory) p.api_factory = live_factory;
  if (!p.probe_fronts) p.probe_fronts = [](const std::vector<std::string>& a) { return select_fastest_front(a); };
  if (!p.now) p.now = [] { return books::SysClock::now(); };
  if (!p.exit_process) p.exit_process = live_exit;
  return p;
}

}  // namespace fg
