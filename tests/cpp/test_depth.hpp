// A depth record for the tests of quotes: a full, traded book around a last price.
#pragma once

#include <string>

#include "platform/ctp/ctp_fields.hpp"

namespace fgtest {

// A full book: traded, five levels with volume on both sides.
inline CThostFtdcDepthMarketDataField full_depth(const std::string& id, double last = 100.0) {
  CThostFtdcDepthMarketDataField d{};
  ctp_set_text(d.InstrumentID, id);
  ctp_set_text(d.ExchangeID, "SHFE");
  ctp_set_text(d.TradingDay, "20240301");
  ctp_set_text(d.UpdateTime, "09:30:00");
  d.LastPrice = last;
  d.Volume = 10;
  d.AveragePrice = d.OpenPrice = d.ClosePrice = d.HighestPrice = d.LowestPrice = last;
  d.Turnover = 1000.0;
  d.UpperLimitPrice = last * 1.1;
  d.LowerLimitPrice = last * 0.9;
  double* bids[] = {&d.BidPrice1, &d.BidPrice2, &d.BidPrice3, &d.BidPrice4, &d.BidPrice5};
  double* asks[] = {&d.AskPrice1, &d.AskPrice2, &d.AskPrice3, &d.AskPrice4, &d.AskPrice5};
  int* bidv[] = {&d.BidVolume1, &d.BidVolume2, &d.BidVolume3, &d.BidVolume4, &d.BidVolume5};
  int* askv[] = {&d.AskVolume1, &d.AskVolume2, &d.AskVolume3, &d.AskVolume4, &d.AskVolume5};
  for (int i = 0; i < 5; ++i) {
    *bids[i] = last - 1 - i;
    *asks[i] = last + 1 + i;
    *bidv[i] = 5 + i;
    *askv[i] = 7 + i;
  }
  return d;
}

}  // namespace fgtest
