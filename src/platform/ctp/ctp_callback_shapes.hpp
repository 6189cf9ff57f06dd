// The three shapes of a native API's callbacks, for the callback lists of ctp_trader_api.hpp and
// ctp_md_api.hpp: an answer (record*, pRspInfo, nRequestID, bIsLast), an error return
// (record*, pRspInfo) and a return (record*). Each shape gives the do-nothing virtual of the
// callback interfaces and the override a class declares to take the callbacks.
#pragma once

#include "platform/ctp/ctp_fields.hpp"

#define FG_CTP_ANSWER_VIRTUAL(NAME, REC, PNAME) \
  virtual void NAME(REC* PNAME, CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {}
#define FG_CTP_ERR_RETURN_VIRTUAL(NAME, REC, PNAME) virtual void NAME(REC* PNAME, CThostFtdcRspInfoField* pRspInfo) {}
#define FG_CTP_RETURN_VIRTUAL(NAME, REC, PNAME) virtual void NAME(REC* PNAME) {}

#define FG_CTP_ANSWER_OVERRIDE(NAME, REC, PNAME) \
  void NAME(REC* PNAME, CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) override;
#define FG_CTP_ERR_RETURN_OVERRIDE(NAME, REC, PNAME) void NAME(REC* PNAME, CThostFtdcRspInfoField* pRspInfo) override;
#define FG_CTP_RETURN_OVERRIDE(NAME, REC, PNAME) void NAME(REC* PNAME) override;
