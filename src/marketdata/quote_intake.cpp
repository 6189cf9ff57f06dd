// The change test of depth quotes and the cutting of id lists into batches.
#include "marketdata/quote_intake.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/ctp/ctp_records.hpp"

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

const KeyLayout& quote_layout() {
  static const KeyLayout layout = [] {
    const CtpRecordInfo& info = CThostFtdcDepthMarketDataField::record_info();
    std::vector<std::string_view> keys;
    for (std::uint32_t i = 0; i < info.upper_count; ++i) keys.emplace_back(info.members[i].name);
    keys.emplace_back("price_decs");
    keys.emplace_back("ins_class");
    return KeyLayout(keys);
  }();
  return layout;
}

const QuotePositions& quote_positions() {
  static const QuotePositions p = [] {
    const KeyLayout& l = quote_layout();
    auto at = [&l](std::string_view k) {
      const size_t n = l.position(k);
      if (n == KeyLayout::npos) throw std::logic_error("the depth record has no member " + std::string(k));
      return n;
    };
    QuotePositions q{at("InstrumentID"), at("ExchangeID"), at("LastPrice"), at("Volume"), at("Turnover"),
                     at("PreSettlementPrice"), at("LowerLimitPrice"), at("UpperLimitPrice"), at("AveragePrice"),
                     at("TradingDay"), at("ActionDay"), at("UpdateTime"), at("BidPrice1"), at("AskPrice1"),
                     at("price_decs"), at("ins_class"), {}};
    for (size_t i = 0; i < kQuoteChangeFields.size(); ++i) q.change[i] = at(kQuoteChangeFields[i]);
    return q;
  }();
  return p;
}

Record layout_quote(const F& rec) {
  // Copies of one stamped prototype: each carries the layout and no index of its own.
  static const Record proto = [] {
    Record p = quote_dict(F{});
    p.reserve(quote_layout().size());
    p.stamp(quote_layout());
    return p;
  }();
  Record q(proto);
  refill_quote_dict(q, rec);
  return q;
}

void refill_layout_quote(Record& quote, const F& rec) {
  refill_quote_dict(quote, rec);
  quote.stamp(quote_layout());  // a no-op for a quote built here (its keys kept their places)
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
