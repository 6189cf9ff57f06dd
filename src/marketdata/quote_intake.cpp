// The change test of depth quotes and the cutting of id lists into batches.
#include "marketdata/quote_intake.hpp"

#include <cmath>
#include <limits>
#include <optional>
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

// The prices of a quote. A front marks a price it has not with the largest double, which is
// finite; no front sends infinity or NaN.
constexpr double F::*kPrices[] = {
    &F::LastPrice,  &F::PreSettlementPrice, &F::PreClosePrice,   &F::OpenPrice,         &F::HighestPrice,
    &F::LowestPrice, &F::ClosePrice,        &F::SettlementPrice, &F::UpperLimitPrice,   &F::LowerLimitPrice,
    &F::BidPrice1,  &F::AskPrice1,          &F::BidPrice2,       &F::AskPrice2,         &F::BidPrice3,
    &F::AskPrice3,  &F::BidPrice4,          &F::AskPrice4,       &F::BidPrice5,         &F::AskPrice5,
    &F::AveragePrice, &F::BandingUpperPrice, &F::BandingLowerPrice,
};

// Eight digits, then the end of the text: the day as a number.
std::optional<int> day_of(const char (&text)[9]) noexcept {
  int n = 0;
  for (int i = 0; i < 8; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    n = n * 10 + (text[i] - '0');
  }
  if (text[8] != '\0') return std::nullopt;
  return n;
}

constexpr double kNoPrice = std::numeric_limits<double>::max();

// Whether `q` states a band: both limits prices, the lower not above the upper. A front marks a
// price it has not with the largest double, and a band of 0 to 0 is none.
bool has_band(const F& q) noexcept {
  const double up = q.UpperLimitPrice, low = q.LowerLimitPrice;
  return up != kNoPrice && low != kNoPrice && !(up == 0.0 && low == 0.0) && low <= up;
}

// Whether a price `in` trades or quotes lies outside the band [low, up]: the last price (unless
// the quote has neither a trade nor a price: 0 with Volume 0) and each bid and ask that has
// volume. A price the front has not (the largest double) is none. A spread's band may hold 0 or
// lie below it: its negative prices inside the band are taken.
bool prices_outside(const F& in, double low, double up) noexcept {
  auto outside = [low, up](double p) { return p != kNoPrice && (p < low || p > up); };
  if (!(in.Volume == 0 && in.LastPrice == 0.0) && outside(in.LastPrice)) return true;
  for (const Level& l : kLevels) {
    if (in.*l.bid_volume > 0 && outside(in.*l.bid_price)) return true;
    if (in.*l.ask_volume > 0 && outside(in.*l.ask_price)) return true;
  }
  return false;
}

constexpr const char* kOutsideBand = "行情价格超出当日涨跌停价";

}  // namespace

std::optional<int> trading_day_number(const char (&text)[9]) noexcept { return day_of(text); }

const char* quote_own_refusal(const CThostFtdcDepthMarketDataField& in) noexcept {
  for (double F::*p : kPrices)
    if (!std::isfinite(in.*p)) return "行情价格不是有限数";
  // A trade at 0 inside a band of 0 to 0: no market gives it (a band always has room, and it is
  // set before the day's first trade); taken, it would value every position at 0.
  if (in.Volume > 0 && in.LastPrice == 0.0 && in.UpperLimitPrice == 0.0 && in.LowerLimitPrice == 0.0)
    return "行情成交价与涨跌停价均为0";
  // A trade or a quote outside the limits the quote states itself: no exchange matches beyond
  // the day's limits, so its own figures contradict each other.
  if (has_band(in) && prices_outside(in, in.LowerLimitPrice, in.UpperLimitPrice)) return kOutsideBand;
  return nullptr;
}

const char* quote_held_refusal(const CThostFtdcDepthMarketDataField& in, const CThostFtdcDepthMarketDataField& held,
                               int front_day) noexcept {
  const std::optional<int> in_day = day_of(in.TradingDay), held_day = day_of(held.TradingDay);
  // Dated on a trading day before the held quote's. Only the trading day is compared: within a
  // day the exchanges stamp their night sessions each in its own way (a calendar day, the next
  // trading day, the evening's own day as the trading day), so times of one day cannot be ordered
  // safely; and a quote held from a day after the front's own (one no market has sent yet) orders
  // nothing, or a single frame dated ahead would keep every real quote out.
  if (front_day > 0 && in_day && held_day && *held_day <= front_day && *in_day < *held_day)
    return "行情交易日早于已收到的行情";
  // The limits of a day hold all day: a quote of the held quote's day whose prices lie outside
  // that day's band is no market's, whatever band the quote itself states.
  if (in_day && held_day && *in_day == *held_day && has_band(held) &&
      prices_outside(in, held.LowerLimitPrice, held.UpperLimitPrice))
    return kOutsideBand;
  return nullptr;
}

const char* quote_refusal(const CThostFtdcDepthMarketDataField& in, const CThostFtdcDepthMarketDataField* held,
                          int front_day) noexcept {
  if (const char* why = quote_own_refusal(in)) return why;
  return held ? quote_held_refusal(in, *held, front_day) : nullptr;
}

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
