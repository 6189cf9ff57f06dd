// The relay between the native market-data API and the gateway when an outer object overrides
// some of the gateway's callbacks.
#include "marketdata/md_callback_relay.hpp"

#include "frame/callback_slots.hpp"
#include "marketdata/md_gateway.hpp"

namespace fg {

namespace {

enum Slot : unsigned {
  kOnFrontConnected,
  kOnFrontDisconnected,
  kOnHeartBeatWarning,
  kOnRspUserLogin,
  kOnRtnDepthMarketData,
  kOnRspSubMarketData,
  kOnRspUnSubMarketData,
  kOnRspError,
};

}  // namespace

const std::vector<std::string>& md_callback_names() {
  static const std::vector<std::string> names = {
      "OnFrontConnected",     "OnFrontDisconnected", "OnHeartBeatWarning",   "OnRspUserLogin",
      "OnRtnDepthMarketData", "OnRspSubMarketData",  "OnRspUnSubMarketData", "OnRspError"};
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
void MdCallbackRelay::OnRspUserLogin(CThostFtdcRspUserLoginField* pRspUserLogin, CThostFtdcRspInfoField* pRspInfo,
                                     int nRequestID, bool bIsLast) {
  if (relayed_.test(kOnRspUserLogin)) return outer_.OnRspUserLogin(pRspUserLogin, pRspInfo, nRequestID, bIsLast);
  core_.MdGateway::OnRspUserLogin(pRspUserLogin, pRspInfo, nRequestID, bIsLast);
}
void MdCallbackRelay::OnRspError(CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {
  if (relayed_.test(kOnRspError)) return outer_.OnRspError(pRspInfo, nRequestID, bIsLast);
  core_.MdGateway::OnRspError(pRspInfo, nRequestID, bIsLast);
}
void MdCallbackRelay::OnRspSubMarketData(CThostFtdcSpecificInstrumentField* pSpecificInstrument,
                                         CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {
  if (relayed_.test(kOnRspSubMarketData))
    return outer_.OnRspSubMarketData(pSpecificInstrument, pRspInfo, nRequestID, bIsLast);
  core_.MdGateway::OnRspSubMarketData(pSpecificInstrument, pRspInfo, nRequestID, bIsLast);
}
void MdCallbackRelay::OnRspUnSubMarketData(CThostFtdcSpecificInstrumentField* pSpecificInstrument,
                                           CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {
  if (relayed_.test(kOnRspUnSubMarketData))
    return outer_.OnRspUnSubMarketData(pSpecificInstrument, pRspInfo, nRequestID, bIsLast);
  core_.MdGateway::OnRspUnSubMarketData(pSpecificInstrument, pRspInfo, nRequestID, bIsLast);
}
void MdCallbackRelay::OnRtnDepthMarketData(CThostFtdcDepthMarketDataField* pDepthMarketData) {
  if (relayed_.test(kOnRtnDepthMarketData)) return outer_.OnRtnDepthMarketData(pDepthMarketData);
  core_.MdGateway::OnRtnDepthMarketData(pDepthMarketData);
}

}  // namespace fg
