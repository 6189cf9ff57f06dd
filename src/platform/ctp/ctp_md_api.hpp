// Market-data API: the API object and its callback interface (names and call shapes of the vendor
// API). Threading, reconnection, disconnect reasons, `Release` and `Join` behave as in the trading
// API (ctp_trader_api.hpp).
#pragma once

#include "platform/ctp/ctp_constants.hpp"
#include "platform/ctp/ctp_fields.hpp"

class CThostFtdcMdSpi {
 public:
  virtual ~CThostFtdcMdSpi() = default;

  virtual void OnFrontConnected() {}
  virtual void OnFrontDisconnected(int nReason) {}
  virtual void OnHeartBeatWarning(int nTimeLapse) {}
  virtual void OnRspUserLogin(CThostFtdcRspUserLoginField* pRspUserLogin,
                              CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {}
  virtual void OnRspError(CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {}
  // One answer per instrument id of the request; `bIsLast` on the last id of each frame the
  // request went out in (a call of many ids is sent as frames of at most 500 ids).
  virtual void OnRspSubMarketData(CThostFtdcSpecificInstrumentField* pSpecificInstrument,
                                  CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {}
  virtual void OnRspUnSubMarketData(CThostFtdcSpecificInstrumentField* pSpecificInstrument,
                                    CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {}
  virtual void OnRtnDepthMarketData(CThostFtdcDepthMarketDataField* pDepthMarketData) {}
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
