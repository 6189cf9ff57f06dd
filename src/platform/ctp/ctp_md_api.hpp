// Market-data API: the API object and its callback interface (names and call shapes of the vendor
// API). Threading, reconnection, disconnect reasons, `Release` and `Join` behave as in the trading
// API (ctp_trader_api.hpp).
#pragma once

#include "platform/ctp/ctp_callback_shapes.hpp"
#include "platform/ctp/ctp_constants.hpp"
#include "platform/ctp/ctp_fields.hpp"

// The callbacks, one list each by shape: X(name, record, record parameter name). The callback
// interface below, the Python module, the market-data gateway and its relay are written from
// them; the front events and OnRspError are spelled out where they are used.
// Answers: (record*, pRspInfo, nRequestID, bIsLast). The subscription answers come one per
// instrument id of the request; `bIsLast` on the last id of each frame the request went out in
// (a call of many ids is sent as frames of at most 500 ids).
#define FG_MD_ANSWER_CALLBACKS(X)                                              \
  X(OnRspUserLogin, CThostFtdcRspUserLoginField, pRspUserLogin)                \
  X(OnRspSubMarketData, CThostFtdcSpecificInstrumentField, pSpecificInstrument) \
  X(OnRspUnSubMarketData, CThostFtdcSpecificInstrumentField, pSpecificInstrument)

// Returns: (record*).
#define FG_MD_RETURN_CALLBACKS(X) X(OnRtnDepthMarketData, CThostFtdcDepthMarketDataField, pDepthMarketData)

// Every callback of the lists declared as an override, for a class that takes them.
#define FG_MD_CALLBACK_OVERRIDES                     \
  FG_MD_ANSWER_CALLBACKS(FG_CTP_ANSWER_OVERRIDE)     \
  FG_MD_RETURN_CALLBACKS(FG_CTP_RETURN_OVERRIDE)

// The callback interface: every callback does nothing unless overridden.
class CThostFtdcMdSpi {
 public:
  virtual ~CThostFtdcMdSpi() = default;

  virtual void OnFrontConnected() {}
  virtual void OnFrontDisconnected(int nReason) {}
  virtual void OnHeartBeatWarning(int nTimeLapse) {}
  virtual void OnRspError(CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {}
  FG_MD_ANSWER_CALLBACKS(FG_CTP_ANSWER_VIRTUAL)
  FG_MD_RETURN_CALLBACKS(FG_CTP_RETURN_VIRTUAL)
};

class CThostFtdcMdApi {
 public:
  static CThostFtdcMdApi* CreateFtdcMdApi(const char* pszFlowPath = "", const bool bIsUsingUdp = false,
                                          const bool bIsMulticast = false,
                                          const bool bIsProductionMode = true);
  static const char* GetApiVersion();

  virtual void Release() = 0;
  virtual void Init() = 0;
  virtual int Join() = 0;
  virtual const char* GetTradingDay() = 0;
  virtual void RegisterFront(char* pszFrontAddress) = 0;
  virtual void RegisterSpi(CThostFtdcMdSpi* pSpi) = 0;
  // Each returns 0 when sent, -1 when not connected, -2/-3 when flow control refuses it.
  virtual int SubscribeMarketData(char* ppInstrumentID[], int nCount) = 0;
  virtual int UnSubscribeMarketData(char* ppInstrumentID[], int nCount) = 0;
  virtual int ReqUserLogin(CThostFtdcReqUserLoginField* pReqUserLoginField, int nRequestID) = 0;

 protected:
  ~CThostFtdcMdApi() = default;
};
