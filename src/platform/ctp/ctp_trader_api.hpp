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

#include "platform/ctp/ctp_constants.hpp"
#include "platform/ctp/ctp_fields.hpp"

class CThostFtdcTraderSpi {
 public:
  virtual ~CThostFtdcTraderSpi() = default;

  virtual void OnFrontConnected() {}
  virtual void OnFrontDisconnected(int nReason) {}
  virtual void OnHeartBeatWarning(int nTimeLapse) {}

  virtual void OnRspAuthenticate(CThostFtdcRspAuthenticateField* pRspAuthenticateField,
                                 CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {}
  virtual void OnRspUserLogin(CThostFtdcRspUserLoginField* pRspUserLogin,
                              CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {}
  virtual void OnRspQrySettlementInfo(CThostFtdcSettlementInfoField* pSettlementInfo,
                                      CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                      bool bIsLast) {}
  virtual void OnRspSettlementInfoConfirm(CThostFtdcSettlementInfoConfirmField* pSettlementInfoConfirm,
                                          CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                          bool bIsLast) {}
  virtual void OnRspQryInvestorPosition(CThostFtdcInvestorPositionField* pInvestorPosition,
                                        CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                        bool bIsLast) {}
  virtual void OnRspQryInvestorPositionDetail(
      CThostFtdcInvestorPositionDetailField* pInvestorPositionDetail,
      CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {}
  virtual void OnRspQryInvestorPositionCombineDetail(
      CThostFtdcInvestorPositionCombineDetailField* pInvestorPositionCombineDetail,
      CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {}
  virtual void OnRspQryInstrument(CThostFtdcInstrumentField* pInstrument,
                                  CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {}
  virtual void OnRspQryTradingAccount(CThostFtdcTradingAccountField* pTradingAccount,
                                      CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                      bool bIsLast) {}
  virtual void OnRspQryOrder(CThostFtdcOrderField* pOrder, CThostFtdcRspInfoField* pRspInfo,
                             int nRequestID, bool bIsLast) {}
  virtual void OnRspQryTrade(CThostFtdcTradeField* pTrade, CThostFtdcRspInfoField* pRspInfo,
                             int nRequestID, bool bIsLast) {}
  virtual void OnErrRtnOrderInsert(CThostFtdcInputOrderField* pInputOrder,
                                   CThostFtdcRspInfoField* pRspInfo) {}
  virtual void OnRspOrderInsert(CThostFtdcInputOrderField* pInputOrder,
                                CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {}
  virtual void OnErrRtnOrderAction(CThostFtdcOrderActionField* pOrderAction,
                                   CThostFtdcRspInfoField* pRspInfo) {}
  virtual void OnRspOrderAction(CThostFtdcInputOrderActionField* pInputOrderAction,
                                CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {}
  virtual void OnRtnOrder(CThostFtdcOrderField* pOrder) {}
  virtual void OnRtnTrade(CThostFtdcTradeField* pTrade) {}
  virtual void OnRspQryInstrumentMarginRate(CThostFtdcInstrumentMarginRateField* pInstrumentMarginRate,
                                            CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                            bool bIsLast) {}
  virtual void OnRspQryInstrumentCommissionRate(
      CThostFtdcInstrumentCommissionRateField* pInstrumentCommissionRate,
      CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {}
  virtual void OnRspQryDepthMarketData(CThostFtdcDepthMarketDataField* pDepthMarketData,
                                       CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                       bool bIsLast) {}
  virtual void OnRspQryBrokerTradingParams(CThostFtdcBrokerTradingParamsField* pBrokerTradingParams,
                                           CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                           bool bIsLast) {}
  virtual void OnRspQryOptionInstrTradeCost(CThostFtdcOptionInstrTradeCostField* pOptionInstrTradeCost,
                                            CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                            bool bIsLast) {}
  virtual void OnRspQryOptionInstrCommRate(CThostFtdcOptionInstrCommRateField* pOptionInstrCommRate,
                                           CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                           bool bIsLast) {}
  virtual void OnRtnTradingNotice(CThostFtdcTradingNoticeInfoField* pTradingNoticeInfo) {}
  virtual void OnRspError(CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {}
  virtual void OnErrRtnQuoteAction(CThostFtdcQuoteActionField* pQuoteAction,
                                   CThostFtdcRspInfoField* pRspInfo) {}
  virtual void OnRspQryInvestorProductGroupMargin(
      CThostFtdcInvestorProductGroupMarginField* pInvestorProductGroupMargin,
      CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {}
  virtual void OnRspQryExchangeMarginRate(CThostFtdcExchangeMarginRateField* pExchangeMarginRate,
                                          CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                          bool bIsLast) {}
  virtual void OnRtnExecOrder(CThostFtdcExecOrderField* pExecOrder) {}
  virtual void OnRtnBulletin(CThostFtdcBulletinField* pBulletin) {}
  virtual void OnRtnInstrumentStatus(CThostFtdcInstrumentStatusField* pInstrumentStatus) {}
  virtual void OnRspQryMaxOrderVolume(CThostFtdcQryMaxOrderVolumeField* pQryMaxOrderVolume,
                                      CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                      bool bIsLast) {}
  virtual void OnRspQryClassifiedInstrument(CThostFtdcInstrumentField* pInstrument,
                                            CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                            bool bIsLast) {}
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

  virtual int ReqAuthenticate(CThostFtdcReqAuthenticateField* pReqAuthenticateField, int nRequestID) = 0;
  virtual int ReqUserLogin(CThostFtdcReqUserLoginField* pReqUserLoginField, int nRequestID) = 0;
  virtual int ReqQrySettlementInfo(CThostFtdcQrySettlementInfoField* pQrySettlementInfo, int nRequestID) = 0;
  virtual int ReqSettlementInfoConfirm(CThostFtdcSettlementInfoConfirmField* pSettlementInfoConfirm,
                                       int nRequestID) = 0;
  virtual int ReqQryInstrument(CThostFtdcQryInstrumentField* pQryInstrument, int nRequestID) = 0;
  virtual int ReqQryClassifiedInstrument(CThostFtdcQryClassifiedInstrumentField* pQryClassifiedInstrument,
                                         int nRequestID) = 0;
  virtual int ReqQryTradingAccount(CThostFtdcQryTradingAccountField* pQryTradingAccount, int nRequestID) = 0;
  virtual int ReqQryInvestorPositionDetail(
      CThostFtdcQryInvestorPositionDetailField* pQryInvestorPositionDetail, int nRequestID) = 0;
  virtual int ReqQryInvestorPosition(CThostFtdcQryInvestorPositionField* pQryInvestorPosition,
                                     int nRequestID) = 0;
  virtual int ReqQryInvestorPositionCombineDetail(
      CThostFtdcQryInvestorPositionCombineDetailField* pQryInvestorPositionCombineDetail,
      int nRequestID) = 0;
  virtual int ReqQryDepthMarketData(CThostFtdcQryDepthMarketDataField* pQryDepthMarketData,
                                    int nRequestID) = 0;
  virtual int ReqQryOrder(CThostFtdcQryOrderField* pQryOrder, int nRequestID) = 0;
  virtual int ReqQryTrade(CThostFtdcQryTradeField* pQryTrade, int nRequestID) = 0;
  virtual int ReqOrderInsert(CThostFtdcInputOrderField* pInputOrder, int nRequestID) = 0;
  virtual int ReqOrderAction(CThostFtdcInputOrderActionField* pInputOrderAction, int nRequestID) = 0;
  virtual int ReqQryInstrumentMarginRate(CThostFtdcQryInstrumentMarginRateField* pQryInstrumentMarginRate,
                                         int nRequestID) = 0;
  virtual int ReqQryInstrumentCommissionRate(
      CThostFtdcQryInstrumentCommissionRateField* pQryInstrumentCommissionRate, int nRequestID) = 0;
  virtual int ReqQryBrokerTradingParams(CThostFtdcQryBrokerTradingParamsField* pQryBrokerTradingParams,
                                        int nRequestID) = 0;
  virtual int ReqQryOptionInstrTradeCost(CThostFtdcQryOptionInstrTradeCostField* pQryOptionInstrTradeCost,
                                         int nRequestID) = 0;
  virtual int ReqQryOptionInstrCommRate(CThostFtdcQryOptionInstrCommRateField* pQryOptionInstrCommRate,
                                        int nRequestID) = 0;
  // Queries whose answers the callback interface also carries.
  virtual int ReqQryMaxOrderVolume(CThostFtdcQryMaxOrderVolumeField* pQryMaxOrderVolume, int nRequestID) = 0;
  virtual int ReqQryExchangeMarginRate(CThostFtdcQryExchangeMarginRateField* pQryExchangeMarginRate,
                                       int nRequestID) = 0;
  virtual int ReqQryInvestorProductGroupMargin(
      CThostFtdcQryInvestorProductGroupMarginField* pQryInvestorProductGroupMargin, int nRequestID) = 0;

 protected:
  ~CThostFtdcTraderApi() = default;
};
