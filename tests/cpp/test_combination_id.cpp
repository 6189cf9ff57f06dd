// Combination ids: whether an id names a combination, its legs as written, the two legs of a
// two-leg combination and the distinct legs an order index files it under.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "trader/common/combination_id.hpp"

namespace bk = fg::books;

TEST(CombinationId, LegsAsWritten) {
  const struct {
    const char* id;
    bool combination;
    std::vector<std::string> legs;
  } cases[] = {
      {"rb2405", false, {}},
      {"", false, {}},
      {"SP rb2405&rb2409", true, {"rb2405", "rb2409"}},
      {"m2405&m2409", true, {"m2405", "m2409"}},
      {"SPC a b&c", true, {"b", "c"}},        // the text after the last blank
      {"a&b&c", true, {"a", "b", "c"}},       // every "&" splits
      {"SP p2705&p2705", true, {"p2705", "p2705"}},  // repeats kept
      {"a&", true, {"a", ""}},                // an empty part kept
      {"SP a&b c", true, {"c"}},              // "&" before the last blank only: one leg
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bk::is_combination(c.id), c.combination) << c.id;
    EXPECT_EQ(bk::combination_legs(c.id), c.legs) << c.id;
  }
}

TEST(CombinationId, TwoLegs) {
  const struct {
    const char* id;
    const char* leg1;
    const char* leg2;
  } ok[] = {{"SP m2405&m2409", "m2405", "m2409"}, {"m2405&m2409", "m2405", "m2409"}, {"SPC a b&c", "b", "c"}};
  for (const auto& c : ok) {
    auto [a, b] = bk::two_legs(c.id);
    EXPECT_EQ(a, c.leg1);
    EXPECT_EQ(b, c.leg2);
  }
  for (const char* bad : {"rb2405", "a&b&c", "SP a&b c"}) EXPECT_THROW(bk::two_legs(bad), std::invalid_argument) << bad;
}

TEST(CombinationId, DistinctLegs) {
  const struct {
    const char* id;
    std::vector<std::string> legs;
  } cases[] = {
      {"rb2405", {}},
      {"SP rb2405&rb2409", {"rb2405", "rb2409"}},
      {"SPD m2405&m2409", {"m2405", "m2409"}},
      {"a&b", {"a", "b"}},
      {"SP x y&z", {"y", "z"}},  // the text after the last blank
      {"SP p2705&p2705", {"p2705"}},
      {"a&&b&", {"a", "b"}},  // empty parts name no leg
  };
  for (const auto& c : cases) EXPECT_EQ(bk::distinct_legs(c.id), c.legs) << c.id;
}

// Which leg of an order trades opposite to it: a spread's second leg (a spread bought sells it).
TEST(CombinationId, SecondLegTradesOnTheOtherSide) {
  const struct {
    const char* order;
    const char* leg;
    bool other;
  } cases[] = {
      {"SP m2705&m2709", "m2709", true},
      {"SP m2705&m2709", "m2705", false},
      {"SPD TA705&TA709", "TA709", true},
      {"SP m2705&m2709", "m2710", false},   // a leg it does not name
      {"m2709", "m2709", false},            // a plain id is its own leg
      {"SP p2705&p2705", "p2705", false},   // both legs one id: no side to turn
  };
  for (const auto& c : cases) EXPECT_EQ(bk::leg_trades_other_side(c.order, c.leg), c.other) << c.order << " " << c.leg;
}
