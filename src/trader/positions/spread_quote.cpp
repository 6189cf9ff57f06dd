// Spread quote of a combination from its legs.
#include "trader/positions/spread_quote.hpp"

#include <cmath>
#include <string>

#include "trader/common/books.hpp"

namespace fg::books {

namespace {

// The price spread_of returns when either leg's price fails its band test.
const double kNan = std::nan("");

struct LevelKeys {
  Value ask, bid, ask_volume, bid_volume;
};

// Called with n from 1 to 5 by spread_quote's loop and mapped to keys[n - 1]; the keys are built
// once, at the first call.
const LevelKeys& level_keys(int n) {
  static const LevelKeys keys[5] = {
      {Value("AskPrice1"), Value("BidPrice1"), Value("AskVolume1"), Value("BidVolume1")},
      {Value("AskPrice2"), Value("BidPrice2"), Value("AskVolume2"), Value("BidVolume2")},
      {Value("AskPrice3"), Value("BidPrice3"), Value("AskVolume3"), Value("BidVolume3")},
      {Value("AskPrice4"), Value("BidPrice4"), Value("AskVolume4"), Value("BidVolume4")},
      {Value("AskPrice5"), Value("BidPrice5"), Value("AskVolume5"), Value("BidVolume5")},
  };
  return keys[n - 1];
}

// Both prices are read before any band test, so a missing key throws even when leg 1 fails its
// band. Example: 5102 and 5048, each within its band, give 54.
double spread_of(const Record& q1, const Record& q2, const Value& k1, const Value& k2) {
  const double p1 = q1.at(k1).as_float();
  const double p2 = q2.at(k2).as_float();
  // Leg 1 is tested first; leg 2 only when leg 1 passes.
  if (!within_band(q1, p1)) return kNan;
  if (!within_band(q2, p2)) return kNan;
  return p1 - p2;
}

// Leg 2's volume only when strictly smaller, so a tie (or values that do not order) keeps leg 1's.
Value smaller_volume(const Value& v1, const Value& v2) {
  const double a = v1.as_float(), b = v2.as_float();
  return b < a ? v2 : v1;
}

}  // namespace

bool within_band(const Record& quote, double p) {
  static const Value lower("LowerLimitPrice"), upper("UpperLimitPrice");
  return quote.at(lower).as_float() <= p && p <= quote.at(upper).as_float();
}

double combination_last_price(const Record& leg1, const Record& leg2) {
  static const Value last("LastPrice");
  return spread_of(leg1, leg2, last, last);
}

double lot_mark(const Record& quote) {
  static const Value last("LastPrice"), settled("PreSettlementPrice");
  const double p = quote.at(last).as_float();
  // The fallback takes PreSettlementPrice without testing it against the band.
  return within_band(quote, p) ? p : quote.at(settled).as_float();
}

// Each leg falls back on its own, so one mark can be a last price less a settlement price.
double combination_mark(const Record& leg1, const Record& leg2) { return lot_mark(leg1) - lot_mark(leg2); }

Record spread_quote(const Record& q1, const Record& q2, bool limit_prices) {
  static const Value last("LastPrice"), lower("LowerLimitPrice"), upper("UpperLimitPrice");
  Record out;
  // One last price, four keys for each of five levels and two limits: 1 + 20 + 2 = 23.
  out.reserve(23);
  out.append_new(last, Value(spread_of(q1, q2, last, last)));
  for (int n = 1; n <= 5; ++n) {
    const LevelKeys& k = level_keys(n);
    // The ask pairs leg 1's ask with leg 2's bid, and the bid pairs leg 1's bid with leg 2's ask.
    out.append_new(k.ask, Value(spread_of(q1, q2, k.ask, k.bid)));
    out.append_new(k.bid, Value(spread_of(q1, q2, k.bid, k.ask)));
    // The ask volume is the smaller of leg 1's ask volume and leg 2's bid volume.
    out.append_new(k.ask_volume, smaller_volume(q1.at(k.ask_volume), q2.at(k.bid_volume)));
    out.append_new(k.bid_volume, smaller_volume(q1.at(k.bid_volume), q2.at(k.ask_volume)));
  }
  if (!limit_prices) return out;
  // Each limit takes leg 1's limit less leg 2's opposite one. Example: lower 4900 less upper 5300
  // gives -400.
  out.append_new(lower, Value(q1.at(lower).as_float() - q2.at(upper).as_float()));
  out.append_new(upper, Value(q1.at(upper).as_float() - q2.at(lower).as_float()));
  return out;
}

}  // namespace fg::books
