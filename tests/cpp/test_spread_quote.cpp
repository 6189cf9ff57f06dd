// The spread quote of a combination: band tests, the limit band and the volume minimum.
#include <gtest/gtest.h>

#include "trader/positions/spread_quote.hpp"

#include "book_rules_support.hpp"

using namespace booktest;

namespace {

// A leg quote: every price of every level `p`, every volume `v`, band [lo, hi].
Record leg(double last, double lo, double hi, double p = 100.0, int v = 5) {
  Record q = rec({{"LastPrice", Value(last)}, {"LowerLimitPrice", Value(lo)}, {"UpperLimitPrice", Value(hi)}});
  for (int n = 1; n <= 5; ++n) {
    const std::string s = std::to_string(n);
    q.set(Value("AskPrice" + s), Value(p + n));
    q.set(Value("BidPrice" + s), Value(p - n));
    q.set(Value("AskVolume" + s), Value(v));
    q.set(Value("BidVolume" + s), Value(v));
  }
  return q;
}

bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

}  // namespace

TEST_F(Books, SpreadQuoteKeysBandAndLevels) {
  const Record q1 = leg(100.0, 90.0, 110.0), q2 = leg(95.0, 85.0, 105.0, 95.0);
  const Record sp = bk::spread_quote(q1, q2);
  std::vector<std::string> keys;
  for (const auto& [k, v] : sp) keys.push_back(k.as_str());
  std::vector<std::string> want = {"LastPrice"};
  for (int n = 1; n <= 5; ++n)
    for (const char* f : {"AskPrice", "BidPrice", "AskVolume", "BidVolume"}) want.push_back(f + std::to_string(n));
  want.push_back("LowerLimitPrice");
  want.push_back("UpperLimitPrice");
  EXPECT_EQ(keys, want);
  EXPECT_EQ(sp.at(Value("LastPrice")), Value(5.0));
  EXPECT_EQ(sp.at(Value("LowerLimitPrice")), Value(-15.0));
  EXPECT_EQ(sp.at(Value("UpperLimitPrice")), Value(25.0));
  // The spread's ask pairs leg 1's ask with leg 2's bid at the same level: 101 - 94.
  EXPECT_EQ(sp.at(Value("AskPrice1")), Value(7.0));
  EXPECT_EQ(sp.at(Value("BidPrice1")), Value(99.0 - 96.0));
}

TEST_F(Books, SpreadPricesNeedBothLegsWithinTheirBands) {
  const double nan = kNan;
  const struct {
    double last1, lo1, hi1, last2, want;
    const char* why;
  } cases[] = {
      {100.0, 90.0, 110.0, 95.0, 5.0, "both inside"},
      {110.0, 90.0, 110.0, 95.0, 15.0, "equal to the upper limit counts as inside"},
      {90.0, 90.0, 110.0, 95.0, -5.0, "equal to the lower limit counts as inside"},
      {111.0, 90.0, 110.0, 95.0, nan, "leg 1 above its band"},
      {100.0, 90.0, 110.0, 106.0, nan, "leg 2 above its band"},
      {nan, 90.0, 110.0, 95.0, nan, "a NaN price"},
      {100.0, nan, nan, 95.0, nan, "NaN limits"},
  };
  for (const auto& c : cases) {
    const Record sp = bk::spread_quote(leg(c.last1, c.lo1, c.hi1), leg(c.last2, 85.0, 105.0));
    EXPECT_TRUE(same(sp.at(Value("LastPrice")).as_float(), c.want)) << c.why;
    EXPECT_TRUE(same(bk::combination_last_price(leg(c.last1, c.lo1, c.hi1), leg(c.last2, 85.0, 105.0)), c.want))
        << c.why;
  }
}

TEST_F(Books, SpreadVolumesAreTheSmallerLegWithoutBandTest) {
  Record q1 = leg(100.0, 90.0, 110.0), q2 = leg(95.0, 85.0, 105.0, 95.0);
  q1.set(Value("AskVolume3"), Value(7));
  q2.set(Value("BidVolume3"), Value(4));
  q2.set(Value("BidPrice1"), Value(kNan));  // leg 2 has no bid: the spread's ask is NaN, its volume stays
  q1.set(Value("AskVolume1"), Value(3));
  q2.set(Value("BidVolume1"), Value(9));
  const Record sp = bk::spread_quote(q1, q2);
  EXPECT_EQ(sp.at(Value("AskVolume3")), Value(4));
  EXPECT_TRUE(std::isnan(sp.at(Value("AskPrice1")).as_float()));
  EXPECT_EQ(sp.at(Value("AskVolume1")), Value(3));
  EXPECT_EQ(sp.at(Value("BidVolume2")), Value(5));  // a tie keeps leg 1's
  // Every price NaN still gives all 23 keys.
  const Record none = bk::spread_quote(leg(kNan, kNan, kNan, kNan), leg(kNan, kNan, kNan, kNan));
  EXPECT_EQ(none.size(), 23u);
}
