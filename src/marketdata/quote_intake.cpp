#include "marketdata/quote_intake.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "platform/ctp/ctp_records.hpp"

namespace fg {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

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

// A dict with the record's keys in place (values None), copied and filled per record.
Record prototype(const CtpRecordInfo& info) {
  Record r;
  r.reserve(info.upper_count);
  for (std::uint32_t i = 0; i < info.upper_count; ++i)
    r.append_new(Value(info.members[i].name), Value());
  return r;
}

Record fill(const Record& proto, const void* rec, const CtpRecordInfo& info) {
  Record r(proto);
  std::uint32_t i = 0;
  for (auto& e : r) e.second = member_value(rec, info.members[i++]);
  return r;
}

}  // namespace

Value member_value(const void* rec, const CtpMemberInfo& m) {
  const char* p = static_cast<const char*>(rec) + m.offset;
  switch (m.kind) {
    case CtpKind::Text:
      return Value(ctp_text(p, m.size));
    case CtpKind::Char:
      return Value(std::string(1, *p));
    case CtpKind::Int: {
      int v;
      std::memcpy(&v, p, sizeof v);
      return Value(v);
    }
    case CtpKind::Double: {
      double v;
      std::memcpy(&v, p, sizeof v);
      return Value(v);
    }
  }
  return Value();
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

void volume_zero(F& q) noexcept {
  if (q.Volume == 0) {
    q.LastPrice = q.AveragePrice = q.OpenPrice = q.ClosePrice = kNaN;
    q.HighestPrice = q.LowestPrice = q.Turnover = kNaN;
  }
  for (const Level& l : kLevels) {
    if (q.*l.bid_volume == 0) q.*l.bid_price = kNaN;
    if (q.*l.ask_volume == 0) q.*l.ask_price = kNaN;
  }
}

Record& volume_zero(Record& quote) {
  static const Value zero(0);
  static const Value nan(kNaN);
  if (quote.at(Value("Volume")) == zero)
    for (std::string_view k : kNoTradeFields) quote.set(Value(k), nan);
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
  return quote;
}

Record quote_dict(const F& q) {
  static const CtpRecordInfo& info = F::record_info();
  static const Record proto = prototype(info);
  return fill(proto, &q, info);
}

void refill_quote_dict(Record& quote, const F& q) {
  static const CtpRecordInfo& info = F::record_info();
  std::uint32_t i = 0;
  for (auto& e : quote) {
    const CtpMemberInfo& m = info.members[i++];
    if (m.kind == CtpKind::Text && e.second.is_str() && !e.second.interned()) {
      // The text is written into the string already there: no allocation, no release.
      e.second.as_str().assign(ctp_text(reinterpret_cast<const char*>(&q) + m.offset, m.size));
      continue;
    }
    e.second = member_value(&q, m);
  }
}

Record ctp_record_dict(const void* rec, const CtpRecordInfo& info) {
  return fill(prototype(info), rec, info);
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
