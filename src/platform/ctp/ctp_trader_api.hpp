// Trading API: the API object and its callback interface (names and call shapes of the vendor API).
//
// Behaviour:
// - `Init` returns at once. The API connects to the registered front on its own thread, reports
//   `OnFrontConnected`, and after every loss `OnFrontDisconnected(nReason)` with one of
//   0x1001 (4097, read failure: the peer closed or a read failed), 0x1002 (4098, write failure),
//   0x2001 (8193, no heartbeat within the time-out), 0x2002 (8194, heartbeat send failed),
//   0x2003 (8195, malformed message); then it connects again by itself (every reconnect interval,
//   see ctp_settings.hpp) until `Release`.
// - `Req...` may be called from any thread. It returns 0 when the request was sent, -1 when not
//   connected or the send failed; a send waits for room no longer than the heartbeat time-out,
//   and one that misses it ends the link (0x1002). -2 / -3 when the front told the API to refuse
//   that many sends
//   (flow control; see the simulated front's `refuse_sends`). Answers arrive as callbacks on the
//   API's thread with the request number; `bIsLast` is true on the last packet only. A query that
//   finds nothing is answered by one callback with a null record and `bIsLast` true.
// - `Release` stops the thread and frees the connection; no callback runs after it returns (when
//   called from inside a callback, none runs after that callback). The object stays a harmless
//   shell afterwards, so `Join` (and any other call) remains safe: `Join` returns at once then.
// - Front addresses have the form "tcp://host:port"; the API connects only to what was registered
//   (before Init; later registrations are ignored), trying them in turn.
// - The private topic is resumed as SubscribePrivateTopic says (THOST_TERT_QUICK when not called):
//   RESTART replays the day's order and trade returns at each login, RESUME those after the last
//   one this API object received, QUICK and NONE none.
// - The flow path is kept as given; the API creates no file anywhere.
#pragma once

#include "platform/ctp/ctp_callback_shapes.hpp"
#include "platform/ctp/ctp_constants.hpp"
#include "platform/ctp/ctp_fields.hpp"

// The callbacks and requests, one list each, by shape: X(name, record, record parameter name).
// The callback interface below, the Python module, the trader and its relay are written from
// these lists; the four callbacks of their own shape (the front events and OnRspError) are
// spelled out where they are used.
// Answers: (record*, pRspInfo, nRequestID, bIsLast).
#define FG_TRADER_ANSWER_CALLBACKS(X)                                                               \
  X(OnRspAuthenticate, CThostFtdcRspAuthenticateField, pRspAuthenticateField)                       \
  X(OnRspUserLogin, CThostFtdcRspUserLoginField, pRspUserLogin)                                     \
  X(OnRspUserLogout, CThostFtdcUserLogoutField, pUserLogout)                                        \
  X(OnRspQrySettlementInfo, CThostFtdcSettlementInfoField, pSettlementInfo)                         \
  X(OnRspSettlementInfoConfirm, CThostFtdcSettlementInfoConfirmField, pSettlementInfoConfirm)       \
  X(OnRspQryInvestorPosition, CThostFtdcInvestorPositionField, pInvestorPosition)                   \
  X(OnRspQryInvestorPositionDetail, CThostFtdcInvestorPositionDetailField, pInvestorPositionDetail) \
  X(OnRspQryInvestorPositionCombineDetail, CThostFtdcInvestorPositionCombineDetailField,             \
    pInvestorPositionCombineDetail)                                                                 \
  X(OnRspQryInstrument, CThostFtdcInstrumentField, pInstrument)                                     \
  X(OnRspQryTradingAccount, CThostFtdcTradingAccountField, pTradingAccount)                         \
  X(OnRspQryOrder, CThostFtdcOrderField, pOrder)                                                    \
  X(OnRspQryTrade, CThostFtdcTradeField, pTrade)                                                    \
  X(OnRspOrderInsert, CThostFtdcInputOrderField, pInputOrder)                                       \
  X(OnRspOrderAction, CThostFtdcInputOrderActionField, pInputOrderAction)                           \
  X(OnRspQryInstrumentMarginRate, CThostFtdcInstrumentMarginRateField, pInstrumentMarginRate)       \
  X(OnRspQryInstrumentCommissionRate, CThostFtdcInstrumentCommissionRateField,                      \
    pInstrumentCommissionRate)                                                                      \
  X(OnRspQryDepthMarketData, CThostFtdcDepthMarketDataField, pDepthMarketData)                      \
  X(OnRspQryBrokerTradingParams, CThostFtdcBrokerTradingParamsField, pBrokerTradingParams)          \
  X(OnRspQryOptionInstrTradeCost, CThostFtdcOptionInstrTradeCostField, pOptionInstrTradeCost)       \
  X(OnRspQryOptionInstrCommRate, CThostFtdcOptionInstrCommRateField, pOptionInstrCommRate)          \
  X(OnRspQryInvestorProductGroupMargin, CThostFtdcInvestorProductGroupMarginField,                  \
    pInvestorProductGroupMargin)                                                                    \
  X(OnRspQryExchangeMarginRate, CThostFtdcExchangeMarginRateField, pExchangeMarginRate)             \
  X(OnRspQryMaxOrderVolume, CThostFtdcQryMaxOrderVolumeField, pQryMaxOrderVolume)                   \
  X(OnRspQryClassifiedInstrument, CThostFtdcInstrumentField, pInstrument)

// Error returns: (record*, pRspInfo).
#define FG_TRADER_ERR_RETURN_CALLBACKS(X)                           \
  X(OnErrRtnOrderInsert, CThostFtdcInputOrderField, pInputOrder)    \
  X(OnErrRtnOrderAction, CThostFtdcOrderActionField, pOrderAction)  \
  X(OnErrRtnQuoteAction, CThostFtdcQuoteActionField, pQuoteAction)

// Returns: (record*).
#define FG_TRADER_RETURN_CALLBACKS(X)                                         \
  X(OnRtnOrder, CThostFtdcOrderField, pOrder)                                 \
  X(OnRtnTrade, CThostFtdcTradeField, pTrade)                                 \
  X(OnRtnTradingNotice, CThostFtdcTradingNoticeInfoField, pTradingNoticeInfo) \
  X(OnRtnExecOrder, CThostFtdcExecOrderField, pExecOrder)                     \
  X(OnRtnBulletin, CThostFtdcBulletinField, pBulletin)                        \
  X(OnRtnInstrumentStatus, CThostFtdcInstrumentStatusField, pInstrumentStatus)

// Every callback of the lists declared as an override, for a class that takes them.
#define FG_TRADER_CALLBACK_OVERRIDES                           \
  FG_TRADER_ANSWER_CALLBACKS(FG_CTP_ANSWER_OVERRIDE)           \
  FG_TRADER_ERR_RETURN_CALLBACKS(FG_CTP_ERR_RETURN_OVERRIDE)   \
  FG_TRADER_RETURN_CALLBACKS(FG_CTP_RETURN_OVERRIDE)

// Requests: int name(record*, nRequestID).
#define FG_TRADER_REQUESTS(X)                                                                        \
  X(ReqAuthenticate, CThostFtdcReqAuthenticateField, pReqAuthenticateField)                          \
  X(ReqUserLogin, CThostFtdcReqUserLoginField, pReqUserLoginField)                                   \
  X(ReqUserLogout, CThostFtdcUserLogoutField, pUserLogout)                                           \
  X(ReqQrySettlementInfo, CThostFtdcQrySettlementInfoField, pQrySettlementInfo)                      \
  X(ReqSettlementInfoConfirm, CThostFtdcSettlementInfoConfirmField, pSettlementInfoConfirm)          \
  X(ReqQryInstrument, CThostFtdcQryInstrumentField, pQryInstrument)                                  \
  X(ReqQryClassifiedInstrument, CThostFtdcQryClassifiedInstrumentField, pQryClassifiedInstrument)    \
  X(ReqQryTradingAccount, CThostFtdcQryTradingAccountField, pQryTradingAccount)                      \
  X(ReqQryInvestorPositionDetail, CThostFtdcQryInvestorPositionDetailField, pQryInvestorPositionDetail) \
  X(ReqQryInvestorPosition, CThostFtdcQryInvestorPositionField, pQryInvestorPosition)                \
  X(ReqQryInvestorPositionCombineDetail, CThostFtdcQryInvestorPositionCombineDetailField,            \
    pQryInvestorPositionCombineDetail)                                                               \
  X(ReqQryDepthMarketData, CThostFtdcQryDepthMarketDataField, pQryDepthMarketData)                   \
  X(ReqQryOrder, CThostFtdcQryOrderField, pQryOrder)                                                 \
  X(ReqQryTrade, CThostFtdcQryTradeField, pQryTrade)                                                 \
  X(ReqOrderInsert, CThostFtdcInputOrderField, pInputOrder)                                          \
  X(ReqOrderAction, CThostFtdcInputOrderActionField, pInputOrderAction)                              \
  X(ReqQryInstrumentMarginRate, CThostFtdcQryInstrumentMarginRateField, pQryInstrumentMarginRate)    \
  X(ReqQryInstrumentCommissionRate, CThostFtdcQryInstrumentCommissionRateField,                      \
    pQryInstrumentCommissionRate)                                                                    \
  X(ReqQryBrokerTradingParams, CThostFtdcQryBrokerTradingParamsField, pQryBrokerTradingParams)       \
  X(ReqQryOptionInstrTradeCost, CThostFtdcQryOptionInstrTradeCostField, pQryOptionInstrTradeCost)    \
  X(ReqQryOptionInstrCommRate, CThostFtdcQryOptionInstrCommRateField, pQryOptionInstrCommRate)       \
  X(ReqQryMaxOrderVolume, CThostFtdcQryMaxOrderVolumeField, pQryMaxOrderVolume)                      \
  X(ReqQryExchangeMarginRate, CThostFtdcQryExchangeMarginRateField, pQryExchangeMarginRate)          \
  X(ReqQryInvestorProductGroupMargin, CThostFtdcQryInvestorProductGroupMarginField,                  \
    pQryInvestorProductGroupMargin)

// The callback interface: every callback does nothing unless overridden.
class CThostFtdcTraderSpi {
 public:
  virtual ~CThostFtdcTraderSpi() = default;

  virtual void OnFrontConnected() {}
  virtual void OnFrontDisconnected(int nReason) {}
  virtual void OnHeartBeatWarning(int nTimeLapse) {}
  virtual void OnRspError(CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {}
  FG_TRADER_ANSWER_CALLBACKS(FG_CTP_ANSWER_VIRTUAL)
  FG_TRADER_ERR_RETURN_CALLBACKS(FG_CTP_ERR_RETURN_VIRTUAL)
  FG_TRADER_RETURN_CALLBACKS(FG_CTP_RETURN_VIRTUAL)
};

class CThostFtdcTraderApi {
 public:
  // A new API object. `pszFlowPath` is the flow folder (kept; nothing is written there).
  static CThostFtdcTraderApi* CreateFtdcTraderApi(const char* pszFlowPath = "",
                                                  const bool bIsProductionMode = true);
  static const char* GetApiVersion();

  virtual void Release() = 0;
  virtual void Init() = 0;
  // Waits until the API's thread has ended (after Release, or at once when it never ran).
  virtual int Join() = 0;
  // Trading day of the last login answer ("" before the first login).
  virtual const char* GetTradingDay() = 0;
  // Fills FrontAddr, FTDPkgFreq and QryFreq as the front gave them at the last login.
  virtual void GetFrontInfo(CThostFtdcFrontInfoField* pFrontInfo) = 0;
  virtual void RegisterFront(char* pszFrontAddress) = 0;
  virtual void RegisterSpi(CThostFtdcTraderSpi* pSpi) = 0;
  virtual void SubscribePrivateTopic(THOST_TE_RESUME_TYPE nResumeType) = 0;
  virtual void SubscribePublicTopic(THOST_TE_RESUME_TYPE nResumeType) = 0;

  // Every request: 0 sent, -1 not connected or the send failed, -2 / -3 refused by flow control.
#define FG_API_REQUEST(NAME, REC, PNAME) virtual int NAME(REC* PNAME, int nRequestID) = 0;
  FG_TRADER_REQUESTS(FG_API_REQUEST)
#undef FG_API_REQUEST

 protected:
  ~CThostFtdcTraderApi() = default;
};
