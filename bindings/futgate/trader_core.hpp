// The Python-side owner of a core trader, shared by the bindings of both trader classes: the live
// TraderCore and the back-test core that derives from it.
#pragma once

#include "gateway_bind.hpp"
#include "trader/session/trader_gateway.hpp"

namespace fgpy {

inline constexpr char kTraderGone[] = "the trader is gone";
using PyTrader = OwnedGateway<fg::TraderGateway, kTraderGone>;
using TraderWorker = WorkerView<fg::TraderGateway>;

}  // namespace fgpy
