// The account's lot sums kept by place, redone from the first changed place.
#include "trader/positions/running_sums.hpp"

#include <algorithm>
#include <cstring>

namespace fg::books {

namespace {

bool counts(const LotPart& p) {
  return p.position_profit != 0.0 || p.float_profit != 0.0 || p.option_value != 0.0 || p.close_profit != 0.0 ||
         p.position_profit != p.position_profit || p.float_profit != p.float_profit ||
         p.option_value != p.option_value || p.close_profit != p.close_profit;
}

void add_to(LotPart& s, const LotPart& p) {
  s.position_profit += p.position_profit;
  s.float_profit += p.float_profit;
  s.option_value += p.option_value;
  s.close_profit += p.close_profit;
}

}  // namespace

void RunningSums::reset(std::size_t places) {
  parts_.assign(places, LotPart{});
  counted_.assign((places + kBlock - 1) / kBlock, 0);
  block_end_.assign(counted_.size(), LotPart{});
  from_ = 0;
}

void RunningSums::grow(std::size_t places) {
  // from_ is at most the old size: the block of the old last place is redone with the new ones.
  parts_.resize(parts_.size() + places);
  counted_.resize((parts_.size() + kBlock - 1) / kBlock, 0);
  block_end_.resize(counted_.size());
}

void RunningSums::set(std::size_t at, const LotPart& part) {
  LotPart& was = parts_[at];
  if (std::memcmp(&was, &part, sizeof(LotPart)) == 0) return;
  counted_[at / kBlock] += static_cast<std::uint32_t>(counts(part)) - static_cast<std::uint32_t>(counts(was));
  was = part;
  from_ = std::min(from_, at);
}

LotPart RunningSums::total() {
  const std::size_t blocks = counted_.size();
  if (from_ < parts_.size()) {
    std::size_t b = from_ / kBlock;
    LotPart s = b > 0 ? block_end_[b - 1] : LotPart{};
    for (; b < blocks; ++b) {
      // A block whose parts are all 0.0 leaves the sums as they come in.
      if (counted_[b] != 0) {
        const std::size_t end = std::min(parts_.size(), (b + 1) * kBlock);
        for (std::size_t n = b * kBlock; n < end; ++n) add_to(s, parts_[n]);
      }
      block_end_[b] = s;
    }
    from_ = parts_.size();
  }
  return blocks > 0 ? block_end_[blocks - 1] : LotPart{};
}

}  // namespace fg::books
