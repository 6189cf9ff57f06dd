// The blanking of untraded depth prices.
#include "frame/untraded_prices.hpp"

#include <limits>

namespace fg {

namespace {

// Quiet NaN marks a blanked price; it compares unequal to every number, itself included.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using F = CThostFtdcDepthMarketDataField;

// Pairs a price member with the volume member that decides whether that price is blanked.
struct Side {
  double F::*price;
  int F::*volume;
};
// Level by level, bid side first.
constexpr Side kBookSides[10] = {
    {&F::BidPrice1, &F::BidVolume1}, {&F::AskPrice1, &F::AskVolume1},
    {&F::BidPrice2, &F::BidVolume2}, {&F::AskPrice2, &F::AskVolume2},
    {&F::BidPrice3, &F::BidVolume3}, {&F::AskPrice3, &F::AskVolume3},
    {&F::BidPrice4, &F::BidVolume4}, {&F::AskPrice4, &F::AskVolume4},
    {&F::BidPrice5, &F::BidVolume5}, {&F::AskPrice5, &F::AskVolume5},
};

}  // namespace

void volume_zero(F& q) noexcept {
  if (q.Volume == 0) {
    q.LastPrice = q.AveragePrice = q.OpenPrice = q.ClosePrice = kNaN;
    q.HighestPrice = q.LowestPrice = q.Turnover = kNaN;
  }
  // Each level is judged on its own volume, whatever the day's Volume: a BidVolume3 of 0 blanks
  // BidPrice3 only.
  for (const Side& s : kBookSides)
    if (q.*s.volume == 0) q.*s.price = kNaN;
}

Record& volume_zero(Record& quote) {
  static const Value zero(0);
  static const Value nan(kNaN);
  // A missing Volume key throws here, before any key is written.
  if (quote.at(Value("Volume")) == zero)
    for (std::string_view k : kNoTradeFields) quote.set(Value(k), nan);
  // Each row is a bid volume and its price, then an ask volume and its price, in kBookSides order.
  static const char* const kSides[5][4] = {
      {"BidVolume1", "BidPrice1", "AskVolume1", "AskPrice1"},
      {"BidVolume2", "BidPrice2", "AskVolume2", "AskPrice2"},
      {"BidVolume3", "BidPrice3", "AskVolume3", "AskPrice3"},
      {"BidVolume4", "BidPrice4", "AskVolume4", "AskPrice4"},
      {"BidVolume5", "BidPrice5", "AskVolume5", "AskPrice5"},
  };
  for (const auto& s : kSides) {
    if (quote.at(Value(s[0])) == zero) quote.set(Value(s[1]), nan);
    if (quote.at(Value(s[2])) == zero) quote.set(Value(s[3]), nan);
  }
  // The same dict is handed back, so the call can be chained.
  return quote;
}

}  // namespace fg
