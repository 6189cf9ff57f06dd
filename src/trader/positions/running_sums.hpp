// The account's lot sums kept by place: each lot's part of the four figures by its place in the
// detail book, and the figures as a walk of the book adds them, left to right from 0.0.
//
// Floating-point sums depend on their order, so a changed part redoes the sums from its place to
// the end; what makes that cheap is that a part of 0.0 (either sign) leaves a running sum from
// 0.0 as it was (such a sum is never -0.0): only the places whose part is not 0.0 are added, in
// their order, found through a bit per place and a bit per block of places. A change costs the
// places with a part after it, not the book. The sums are those of the walk bit for bit. Not
// thread-safe: its owner's lock guards it.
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
  static constexpr std::size_t kBlock = 256;  // places per block: four words of bits
  using Bits = std::uint64_t;
  // The sums through the last place with a part before block `b` (0.0 when none).
  LotPart sums_before(std::size_t b) const;
  void size_blocks();

  std::vector<LotPart> parts_;
  std::vector<Bits> counted_;     // per place: its part is not 0.0 (bit at/64, at%64)
  std::vector<Bits> held_;        // per block: some place of it has a part
  std::vector<LotPart> block_end_;  // per block holding parts: the sums through its last place
  LotPart total_;
  std::size_t from_ = 0;          // the sums are stale from this place's block on
};

}  // namespace fg::books
