// The account's lot sums kept by place: each lot's part of the four figures by its place in the
// detail book, and the figures as a walk of the book adds them, left to right from 0.0.
//
// Floating-point sums depend on their order, so a changed part redoes the sums from its place to
// the end; what makes that cheap is that a part of 0.0 (either sign) leaves a running sum from
// 0.0 as it was (such a sum is never -0.0), so blocks of places whose parts are all 0.0 are passed
// over whole, and the rest is one add per figure per place. The sums are those of the walk bit
// for bit. Not thread-safe: its owner's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fg::books {

struct LotPart {
  double position_profit = 0.0, float_profit = 0.0, option_value = 0.0;
  double close_profit = 0.0;  // CloseProfitByDate of futures lots, open or closed
};

class RunningSums {
 public:
  // `places` places, none with a part: every sum is redone at the next total().
  void reset(std::size_t places);
  // Places appended at the end, with no part.
  void grow(std::size_t places);
  std::size_t size() const noexcept { return parts_.size(); }
  const LotPart& part(std::size_t at) const noexcept { return parts_[at]; }
  // The part of the lot at `at`; the sums after it are redone only when its bits changed.
  void set(std::size_t at, const LotPart& part);
  // The sums over every place, left to right, redone from the first changed place on.
  LotPart total();

 private:
  static constexpr std::size_t kBlock = 256;
  std::vector<LotPart> parts_;
  std::vector<LotPart> block_end_;      // the sums through the last place of each block
  std::vector<std::uint32_t> counted_;  // places of each block with a part not 0.0
  std::size_t from_ = 0;                // block_end_ holds stale sums from this place's block on
};

}  // namespace fg::books
