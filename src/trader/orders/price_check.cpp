// The price check of a quote.
#include "trader/orders/price_check.hpp"

#include <stdexcept>

namespace fg {

bool check_price(const Record& quote, const Value& price) {
  if (!price.is_none()) throw std::logic_error("check_price with a price is order entry's form");
  static const Value kBid("BidPrice1"), kAsk("AskPrice1"), kUpper("UpperLimitPrice"), kLower("LowerLimitPrice");
  const double bid = quote.at(kBid).as_float(), ask = quote.at(kAsk).as_float();
  const double upper = quote.at(kUpper).as_float(), lower = quote.at(kLower).as_float();
  // A book pinned at a limit passes whatever the other side reads: with UpperLimitPrice 110, a bid
  // of 110 passes even with an ask of 0.
  if (bid == upper || ask == lower) return true;
  // Otherwise the spread must be open inside the limits: bid 100 with ask 100 fails.
  return upper > lower && lower <= bid && bid < ask && ask <= upper;
}

}  // namespace fg
