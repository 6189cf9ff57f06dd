// The member bodies both callback relays share (the trader's and the market-data gateway's),
// written once for the native API's callback lists and their front events.
//
// A relay source defines FG_RELAY_CLASS (the relay, with members core_, outer_ and relayed_, a
// bitset by slot) and FG_RELAY_CORE (the gateway whose own handling takes a callback nobody
// overrides), lists its slots as FG_RELAY_EVENT_SLOTS then the lists through FG_RELAY_SLOT, and
// its names the same way; then it expands FG_RELAY_FRONT_EVENTS and each list with the body of
// its shape. A relayed callback goes to the outer object only; the others straight to the core,
// called non-virtually so the relay is never re-entered. Each runs inside a CallbackScope of the
// core, so the core knows a close() called from it is on the native API's thread.
#pragma once

#include "frame/callback_scope.hpp"

#define FG_RELAY_EVENT_SLOTS kOnFrontConnected, kOnFrontDisconnected, kOnHeartBeatWarning, kOnRspError,
#define FG_RELAY_EVENT_NAMES "OnFrontConnected", "OnFrontDisconnected", "OnHeartBeatWarning", "OnRspError",
#define FG_RELAY_SLOT(NAME, REC, PNAME) k##NAME,
#define FG_RELAY_NAME(NAME, REC, PNAME) #NAME,

#define FG_RELAY_FRONT_EVENTS                                                                   \
  void FG_RELAY_CLASS::OnFrontConnected() {                                                     \
    CallbackScope scope(&core_);                                                                \
    if (relayed_.test(kOnFrontConnected)) return outer_.OnFrontConnected();                     \
    core_.FG_RELAY_CORE::OnFrontConnected();                                                    \
  }                                                                                             \
  void FG_RELAY_CLASS::OnFrontDisconnected(int nReason) {                                       \
    CallbackScope scope(&core_);                                                                \
    if (relayed_.test(kOnFrontDisconnected)) return outer_.OnFrontDisconnected(nReason);        \
    core_.FG_RELAY_CORE::OnFrontDisconnected(nReason);                                          \
  }                                                                                             \
  void FG_RELAY_CLASS::OnHeartBeatWarning(int nTimeLapse) {                                     \
    CallbackScope scope(&core_);                                                                \
    if (relayed_.test(kOnHeartBeatWarning)) return outer_.OnHeartBeatWarning(nTimeLapse);       \
    core_.FG_RELAY_CORE::OnHeartBeatWarning(nTimeLapse);                                        \
  }                                                                                             \
  void FG_RELAY_CLASS::OnRspError(CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) { \
    CallbackScope scope(&core_);                                                                    \
    if (relayed_.test(kOnRspError)) return outer_.OnRspError(pRspInfo, nRequestID, bIsLast);   \
    core_.FG_RELAY_CORE::OnRspError(pRspInfo, nRequestID, bIsLast);                             \
  }

#define FG_RELAY_ANSWER(NAME, REC, PNAME)                                                          \
  void FG_RELAY_CLASS::NAME(REC* PNAME, CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) { \
    CallbackScope scope(&core_);                                                                          \
    if (relayed_.test(k##NAME)) return outer_.NAME(PNAME, pRspInfo, nRequestID, bIsLast);          \
    core_.FG_RELAY_CORE::NAME(PNAME, pRspInfo, nRequestID, bIsLast);                                \
  }
#define FG_RELAY_ERR_RETURN(NAME, REC, PNAME)                                   \
  void FG_RELAY_CLASS::NAME(REC* PNAME, CThostFtdcRspInfoField* pRspInfo) {     \
    CallbackScope scope(&core_);                                                \
    if (relayed_.test(k##NAME)) return outer_.NAME(PNAME, pRspInfo);            \
    core_.FG_RELAY_CORE::NAME(PNAME, pRspInfo);                                  \
  }
#define FG_RELAY_RETURN(NAME, REC, PNAME)                  \
  void FG_RELAY_CLASS::NAME(REC* PNAME) {                  \
    CallbackScope scope(&core_);                           \
    if (relayed_.test(k##NAME)) return outer_.NAME(PNAME); \
    core_.FG_RELAY_CORE::NAME(PNAME);                      \
  }
