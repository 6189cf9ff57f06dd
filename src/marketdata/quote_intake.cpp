// The change test of depth quotes and the cutting of id lists into batches.
#include "marketdata/quote_intake.hpp"

#include <cmath>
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

// "HH:MM:SS": the second of the day.
std::optional<int> second_of(const char (&text)[9]) noexcept {
  auto two = [&](int at, int below) -> int {
    const char a = text[at], b = text[at + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
    const int v = (a - '0') * 10 + (b - '0');
    return v < below ? v : -1;
  };
  if (text[2] != ':' || text[5] != ':' || text[8] != '\0') return std::nullopt;
  const int h = two(0, 24), m = two(3, 60), s = two(6, 61);
  if (h < 0 || m < 0 || s < 0) return std::nullopt;
  return h * 3600 + m * 60 + s;
}

// The part of a trading day a second falls in: the evening (from 18:00), past midnight (to 06:00)
// or the day. Exchanges date their night quotes each in its own way (a calendar day, the next
// trading day, the evening's day as the trading day), so a time is compared only with one of the
// same part under the same two days.
int part_of(int second) noexcept { return second < 6 * 3600 ? 1 : second < 18 * 3600 ? 2 : 0; }

// Whether `in` is dated before `held`: an earlier trading day; the same one and an earlier
// calendar day; or both days the same and an earlier second of the same part of the day. A stamp
// that does not read is never older (nor is a calendar day that does not read compared).
bool dated_before(const F& in, const F& held) noexcept {
  const std::optional<int> in_day = day_of(in.TradingDay), held_day = day_of(held.TradingDay);
  const std::optional<int> in_second = second_of(in.UpdateTime), held_second = second_of(held.UpdateTime);
  if (!in_day || !held_day || !in_second || !held_second) return false;
  if (*in_day != *held_day) return *in_day < *held_day;
  const std::optional<int> in_action = day_of(in.ActionDay), held_action = day_of(held.ActionDay);
  if (in_action && held_action && *in_action != *held_action) return *in_action < *held_action;
  return part_of(*in_second) == part_of(*held_second) && *in_second < *held_second;
}

}  // namespace

const char* quote_refusal(const CThostFtdcDepthMarketDataField& in,
                          const CThostFtdcDepthMarketDataField* held) noexcept {
  for (double F::*p : kPrices)
    if (!std::isfinite(in.*p)) return "行情价格不是有限数";
  // A trade at 0 inside a band of 0 to 0: no market gives it (a band always has room, and it is
  // set before the day's first trade); taken, it would value every position at 0.
  if (in.Volume > 0 && in.LastPrice == 0.0 && in.UpperLimitPrice == 0.0 && in.LowerLimitPrice == 0.0)
    return "行情成交价与涨跌停价均为0";
  if (held && dated_before(in, *held)) return "行情时间早于已收到的行情";
  return nullptr;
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
