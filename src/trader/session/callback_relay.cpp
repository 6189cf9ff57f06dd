// The relay between the native trading API and the trader when an outer object overrides some
// of the trader's callbacks.
#include "trader/session/callback_relay.hpp"

#include "frame/callback_slots.hpp"
#include "trader/session/trader_gateway.hpp"

namespace fg {

namespace {

// Positions of the callbacks in trader_callback_names(), in the same order.
enum Slot : unsigned {
  kOnFrontConnected,
  kOnFrontDisconnected,
  kOnHeartBeatWarning,
  kOnRspError,
#define FG_SLOT(NAME, REC, PNAME) k##NAME,
  FG_TRADER_ANSWER_CALLBACKS(FG_SLOT) FG_TRADER_ERR_RETURN_CALLBACKS(FG_SLOT) FG_TRADER_RETURN_CALLBACKS(FG_SLOT)
#undef FG_SLOT
  kSlotCount
};
static_assert(kSlotCount <= 64);

}  // namespace

const std::vector<std::string>& trader_callback_names() {
  static const std::vector<std::string> names = {
      "OnFrontConnected", "OnFrontDisconnected", "OnHeartBeatWarning", "OnRspError",
#define FG_NAME(NAME, REC, PNAME) #NAME,
      FG_TRADER_ANSWER_CALLBACKS(FG_NAME) FG_TRADER_ERR_RETURN_CALLBACKS(FG_NAME) FG_TRADER_RETURN_CALLBACKS(FG_NAME)
#undef FG_NAME
  };
  return names;
}

TraderCallbackRelay::TraderCallbackRelay(TraderGateway& core, CThostFtdcTraderSpi& outer,
                                         const std::vector<std::string>& names)
    : core_(core), outer_(outer) {
  mark_callback_slots(relayed_, trader_callback_names(), names);
}

bool TraderCallbackRelay::relays(std::string_view name) const {
  return has_callback_slot(trader_callback_names(), relayed_, name);
}

void TraderCallbackRelay::OnFrontConnected() {
  if (relayed_.test(kOnFrontConnected)) return outer_.OnFrontConnected();
  core_.TraderGateway::OnFrontConnected();
}
void TraderCallbackRelay::OnFrontDisconnected(int nReason) {
  if (relayed_.test(kOnFrontDisconnected)) return outer_.OnFrontDisconnected(nReason);
  core_.TraderGateway::OnFrontDisconnected(nReason);
}
void TraderCallbackRelay::OnHeartBeatWarning(int nTimeLapse) {
  if (relayed_.test(kOnHeartBeatWarning)) return outer_.OnHeartBeatWarning(nTimeLapse);
  core_.TraderGateway::OnHeartBeatWarning(nTimeLapse);
}
void TraderCallbackRelay::OnRspError(CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {
  if (relayed_.test(kOnRspError)) return outer_.OnRspError(pRspInfo, nRequestID, bIsLast);
  core_.TraderGateway::OnRspError(pRspInfo, nRequestID, bIsLast);
}

#define FG_RELAY_ANSWER(NAME, REC, PNAME)                                                              \
  void TraderCallbackRelay::NAME(REC* PNAME, CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) { \
    if (relayed_.test(k##NAME)) return outer_.NAME(PNAME, pRspInfo, nRequestID, bIsLast);              \
    core_.TraderGateway::NAME(PNAME, pRspInfo, nRequestID, bIsLast);                                    \
  }
FG_TRADER_ANSWER_CALLBACKS(FG_RELAY_ANSWER)
#undef FG_RELAY_ANSWER

#define FG_RELAY_ERR_RETURN(NAME, REC, PNAME)                                     \
  void TraderCallbackRelay::NAME(REC* PNAME, CThostFtdcRspInfoField* pRspInfo) {  \
    if (relayed_.test(k##NAME)) return outer_.NAME(PNAME, pRspInfo);              \
    core_.TraderGateway::NAME(PNAME, pRspInfo);                                    \
  }
FG_TRADER_ERR_RETURN_CALLBACKS(FG_RELAY_ERR_RETURN)
#undef FG_RELAY_ERR_RETURN

#define FG_RELAY_RETURN(NAME, REC, PNAME)               \
  void TraderCallbackRelay::NAME(REC* PNAME) {          \
    if (relayed_.test(k##NAME)) return outer_.NAME(PNAME); \
    core_.TraderGateway::NAME(PNAME);                     \
  }
FG_TRADER_RETURN_CALLBACKS(FG_RELAY_RETURN)
#undef FG_RELAY_RETURN

}  // namespace fg
