// The trader's callbacks by name, and the relay that hands some of them to an outer callback
// object (a subclass on the Python side) in place of the trader.
//
// Without an outer object the trader itself is the native API's callback object, so a callback
// nobody overrides costs nothing extra. With one, the relay is registered instead: each callback
// named at construction goes to the outer object (which may hand it back to the trader's own
// handling), every other one straight to the trader. Called on the native API's thread, which
// holds no lock of the trader.
#pragma once

#include <bitset>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctp/ctp_trader_api.hpp"  // the callback lists

namespace fg {

class TraderGateway;

// Every callback name the trader takes, the front events first.
const std::vector<std::string>& trader_callback_names();

class TraderCallbackRelay final : public CThostFtdcTraderSpi {
 public:
  // `outer` takes the callbacks named in `names` (names the trader does not have are ignored);
  // both objects must outlive the relay's registration.
  TraderCallbackRelay(TraderGateway& core, CThostFtdcTraderSpi& outer, const std::vector<std::string>& names);
  bool relays(std::string_view name) const;

  void OnFrontConnected() override;
  void OnFrontDisconnected(int nReason) override;
  void OnHeartBeatWarning(int nTimeLapse) override;
  void OnRspError(CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) override;
  FG_TRADER_CALLBACK_OVERRIDES

 private:
  TraderGateway& core_;
  CThostFtdcTraderSpi& outer_;
  std::bitset<64> relayed_;  // by position in trader_callback_names()
};

}  // namespace fg
