// The account's lot sums kept by place against the walk they replace: random parts set, changed,
// cleared and appended over several blocks, mostly 0.0 (a lot that adds nothing), some -0.0,
// NaN and infinities; after every step the kept sums equal the left-to-right sum over every
// place, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "trader/positions/running_sums.hpp"

using fg::books::LotPart;

namespace {

LotPart walked(const std::vector<LotPart>& parts) {
  LotPart s;
  for (const LotPart& p : parts) {
    s.position_profit += p.position_profit;
    s.float_profit += p.float_profit;
    s.option_value += p.option_value;
    s.close_profit += p.close_profit;
  }
  return s;
}

std::string bits(const LotPart& p) {
  std::string out;
  for (double d : {p.position_profit, p.float_profit, p.option_value, p.close_profit}) {
    std::uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    out += std::to_string(u) + " ";
  }
  return out;
}

double figure(std::mt19937& rng) {
  switch (rng() % 16) {
    case 0:
      return -0.0;
    case 1:
      return std::numeric_limits<double>::quiet_NaN();
    case 2:
      return rng() % 2 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
    case 3:
    case 4:
    case 5:
    case 6:
      return (static_cast<double>(rng() % 2000000) - 1e6) * 0.1;  // sums that round
    default:
      return 0.0;
  }
}

}  // namespace

TEST(RunningSums, KeptSumsEqualTheWalkAfterEveryStep) {
  for (unsigned seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    fg::books::RunningSums kept;
    std::vector<LotPart> parts(700);
    kept.reset(parts.size());
    for (int step = 0; step < 3000; ++step) {
      const unsigned what = rng() % 20;
      if (what == 0) {
        const std::size_t more = rng() % 300;  // appended lots, none counted yet
        kept.grow(more);
        parts.resize(parts.size() + more);
      } else if (what == 1 && !parts.empty()) {
        const std::size_t at = rng() % parts.size();  // a lot that now adds nothing
        kept.set(at, LotPart{});
        parts[at] = LotPart{};
      } else if (!parts.empty()) {
        // Often the tail, where fills append; otherwise anywhere, where closes write.
        const std::size_t at = rng() % 3 ? parts.size() - 1 - rng() % std::min<std::size_t>(parts.size(), 40)
                                         : rng() % parts.size();
        const LotPart p{figure(rng), figure(rng), rng() % 4 ? 0.0 : figure(rng), figure(rng)};
        kept.set(at, p);
        parts[at] = p;
      }
      // Some steps change several places before the next read.
      if (rng() % 3 == 0) continue;
      ASSERT_EQ(bits(kept.total()), bits(walked(parts))) << "seed " << seed << " step " << step;
    }
    ASSERT_EQ(bits(kept.total()), bits(walked(parts))) << "seed " << seed;
  }
}
