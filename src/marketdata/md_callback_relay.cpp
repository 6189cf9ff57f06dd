// The relay between the native market-data API and the gateway when an outer object overrides
// some of the gateway's callbacks.
#include "marketdata/md_callback_relay.hpp"

#include "frame/callback_slots.hpp"
#include "marketdata/md_gateway.hpp"

namespace fg {

namespace {

// Positions of the callbacks in md_callback_names(), in the same order.
enum Slot : unsigned {
  kOnFrontConnected,
  kOnFrontDisconnected,
  kOnHeartBeatWarning,
  kOnRspError,
#define FG_SLOT(NAME, REC, PNAME) k##NAME,
  FG_MD_ANSWER_CALLBACKS(FG_SLOT) FG_MD_RETURN_CALLBACKS(FG_SLOT)
#undef FG_SLOT
  kSlotCount
};
static_assert(kSlotCount <= 8);

}  // namespace

const std::vector<std::string>& md_callback_names() {
  static const std::vector<std::string> names = {
      "OnFrontConnected", "OnFrontDisconnected", "OnHeartBeatWarning", "OnRspError",
#define FG_NAME(NAME, REC, PNAME) #NAME,
      FG_MD_ANSWER_CALLBACKS(FG_NAME) FG_MD_RETURN_CALLBACKS(FG_NAME)
#undef FG_NAME
  };
  return names;
}

MdCallbackRelay::MdCallbackRelay(MdGateway& core, CThostFtdcMdSpi& outer, const std::vector<std::string>& names)
    : core_(core), outer_(outer) {
  mark_callback_slots(relayed_, md_callback_names(), names);
}

bool MdCallbackRelay::relays(std::string_view name) const {
  return has_callback_slot(md_callback_names(), relayed_, name);
}

void MdCallbackRelay::OnFrontConnected() {
  if (relayed_.test(kOnFrontConnected)) return outer_.OnFrontConnected();
  core_.MdGateway::OnFrontConnected();
}
void MdCallbackRelay::OnFrontDisconnected(int nReason) {
  if (relayed_.test(kOnFrontDisconnected)) return outer_.OnFrontDisconnected(nReason);
  core_.MdGateway::OnFrontDisconnected(nReason);
}
void MdCallbackRelay::OnHeartBeatWarning(int nTimeLapse) {
  if (relayed_.test(kOnHeartBeatWarning)) return outer_.OnHeartBeatWarning(nTimeLapse);
  core_.MdGateway::OnHeartBeatWarning(nTimeLapse);
}
void MdCallbackRelay::OnRspError(CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {
  if (relayed_.test(kOnRspError)) return outer_.OnRspError(pRspInfo, nRequestID, bIsLast);
  core_.MdGateway::OnRspError(pRspInfo, nRequestID, bIsLast);
}

#define FG_RELAY_ANSWER(NAME, REC, PNAME)                                                          \
  void MdCallbackRelay::NAME(REC* PNAME, CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) { \
    if (relayed_.test(k##NAME)) return outer_.NAME(PNAME, pRspInfo, nRequestID, bIsLast);          \
    core_.MdGateway::NAME(PNAME, pRspInfo, nRequestID, bIsLast);                                    \
  }
FG_MD_ANSWER_CALLBACKS(FG_RELAY_ANSWER)
#undef FG_RELAY_ANSWER

#define FG_RELAY_RETURN(NAME, REC, PNAME)                  \
  void MdCallbackRelay::NAME(REC* PNAME) {                 \
    if (relayed_.test(k##NAME)) return outer_.NAME(PNAME); \
    core_.MdGateway::NAME(PNAME);                          \
  }
FG_MD_RETURN_CALLBACKS(FG_RELAY_RETURN)
#undef FG_RELAY_RETURN

}  // namespace fg
