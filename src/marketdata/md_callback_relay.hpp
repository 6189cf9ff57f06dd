// The relay that hands some of the market-data gateway's callbacks to an outer callback object
// (a subclass on the Python side) in place of the gateway.
//
// Registered with the native API only when an outer object overrides a callback; otherwise the
// gateway itself is the callback object and nothing is added to the quote road. Each callback
// named at construction goes to the outer object (which may hand it back to the gateway's own
// handling), every other one straight to the gateway. Runs on the native API's thread.
#pragma once

#include <bitset>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctp/ctp_md_api.hpp"  // the callback lists

namespace fg {

class MdGateway;

// Every callback name the market-data gateway takes.
const std::vector<std::string>& md_callback_names();

class MdCallbackRelay final : public CThostFtdcMdSpi {
 public:
  MdCallbackRelay(MdGateway& core, CThostFtdcMdSpi& outer, const std::vector<std::string>& names);
  bool relays(std::string_view name) const;

  void OnFrontConnected() override;
  void OnFrontDisconnected(int nReason) override;
  void OnHeartBeatWarning(int nTimeLapse) override;
  void OnRspError(CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) override;
  FG_MD_CALLBACK_OVERRIDES

 private:
  MdGateway& core_;
  CThostFtdcMdSpi& outer_;
  std::bitset<8> relayed_;  // by position in md_callback_names()
};

}  // namespace fg
