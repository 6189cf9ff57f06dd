// The change test of depth quotes and the cutting of id lists into batches.
#include "marketdata/quote_intake.hpp"

#include <stdexcept>
#include <string>

namespace fg {

namespace {

struct Level {
  double CThostFtdcDepthMarketDataField::*ask_price;
  double CThostFtdcDepthMarketDataField::*bid_price;
  int CThostFtdcDepthMarketDataField::*ask_volume;
  int CThostFtdcDepthMarketDataField::*bid_volume;
};

using F = CThostFtdcDepthMarketDataField;
constexpr Level kLevels[5] = {
    {&F::AskPrice1, &F::BidPrice1, &F::AskVolume1, &F::BidVolume1},
    {&F::AskPrice2, &F::BidPrice2, &F::AskVolume2, &F::BidVolume2},
    {&F::AskPrice3, &F::BidPrice3, &F::AskVolume3, &F::BidVolume3},
    {&F::AskPrice4, &F::BidPrice4, &F::AskVolume4, &F::BidVolume4},
    {&F::AskPrice5, &F::BidPrice5, &F::AskVolume5, &F::BidVolume5},
};

}  // namespace

bool quote_changed(const F& in, const F& cached) noexcept {
  // != on doubles is true for NaN on either side, as the change test wants.
  if (in.LastPrice != cached.LastPrice) return true;
  if (in.Volume != cached.Volume) return true;
  for (const Level& l : kLevels) {
    if (in.*l.ask_price != cached.*l.ask_price) return true;
    if (in.*l.bid_price != cached.*l.bid_price) return true;
    if (in.*l.ask_volume != cached.*l.ask_volume) return true;
    if (in.*l.bid_volume != cached.*l.bid_volume) return true;
  }
  return false;
}

std::vector<std::vector<std::string>> split_batches(const std::vector<std::string>& ids,
                                                    std::size_t size) {
  if (size == 0) throw std::invalid_argument("batch size must be at least 1");
  std::vector<std::vector<std::string>> out;
  out.reserve((ids.size() + size - 1) / size);
  for (std::size_t i = 0; i < ids.size(); i += size)
    out.emplace_back(ids.begin() + static_cast<std::ptrdiff_t>(i),
                     ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + size)));
  return out;
}

}  // namespace fg
