// The account's lot sums kept by place, redone from the first changed place over the places
// that have a part.
#include "trader/positions/running_sums.hpp"

#include <algorithm>
#include <cstring>

namespace fg::books {

namespace {

// A part counts when any sum is nonzero or NaN (x != x holds only for NaN), so a NaN still reaches
// the total.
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

// Each block owns four 64-bit words of counted_, in which bit at%64 of word at/64 stands for place
// at.
constexpr std::size_t kWordsPerBlock = 4;

}  // namespace

void RunningSums::size_blocks() {
  // Rounded up so that a partly filled last block gets its own words. resize keeps the bits
  // already there and sets the new ones to zero.
  const std::size_t blocks = (parts_.size() + kBlock - 1) / kBlock;
  counted_.resize(blocks * kWordsPerBlock, 0);
  held_.resize((blocks + 63) / 64, 0);
  block_end_.resize(blocks);
}

void RunningSums::reset(std::size_t places) {
  parts_.assign(places, LotPart{});
  counted_.clear();
  held_.clear();
  block_end_.clear();
  size_blocks();
  total_ = LotPart{};
  from_ = 0;
}

void RunningSums::grow(std::size_t places) {
  // from_ is at most the old size; the new places have no part.
  parts_.resize(parts_.size() + places);
  size_blocks();
}

void RunningSums::set(std::size_t at, const LotPart& part) {
  LotPart& was = parts_[at];
  // The byte compare treats 0.0 and -0.0 as a change, and a NaN written again as no change.
  if (std::memcmp(&was, &part, sizeof(LotPart)) == 0) return;
  const bool had = counts(was), has = counts(part);
  was = part;
  from_ = std::min(from_, at);
  // A block's held bit can change only when the place's counted bit flips.
  if (had == has) return;
  Bits& word = counted_[at / 64];
  word ^= Bits{1} << (at % 64);
  const std::size_t b = at / kBlock;
  const Bits* w = &counted_[b * kWordsPerBlock];
  const bool held = (w[0] | w[1] | w[2] | w[3]) != 0;
  Bits& h = held_[b / 64];
  h = held ? h | (Bits{1} << (b % 64)) : h & ~(Bits{1} << (b % 64));
}

LotPart RunningSums::sums_before(std::size_t b) const {
  // The last block before `b` that holds a part: its sums are current, since nothing before the
  // first changed place changed.
  std::size_t word = b / 64;
  // Only blocks below b count. For b = 70 this keeps bits 0–5 of held_[1], and a set bit 3 gives
  // block 67's end sums.
  Bits m = word < held_.size() ? held_[word] & ((Bits{1} << (b % 64)) - 1) : 0;
  for (;;) {
    if (m) return block_end_[word * 64 + 63 - static_cast<std::size_t>(__builtin_clzll(m))];
    if (word == 0) return LotPart{};
    m = held_[--word];
  }
}

LotPart RunningSums::total() {
  if (from_ >= parts_.size()) return total_;
  const std::size_t first = from_ / kBlock;
  LotPart s = sums_before(first);
  for (std::size_t word = first / 64; word < held_.size(); ++word) {
    Bits blocks = held_[word];
    // Blocks before the first changed one are cleared from the first word; their sums are already
    // in s.
    if (word == first / 64) blocks &= ~((Bits{1} << (first % 64)) - 1);
    while (blocks) {
      const std::size_t b = word * 64 + static_cast<std::size_t>(__builtin_ctzll(blocks));
      blocks &= blocks - 1;
      for (std::size_t k = 0; k < kWordsPerBlock; ++k) {
        Bits places = counted_[b * kWordsPerBlock + k];
        while (places) {
          const std::size_t at = (b * kWordsPerBlock + k) * 64 + static_cast<std::size_t>(__builtin_ctzll(places));
          places &= places - 1;
          add_to(s, parts_[at]);
        }
      }
      // Running sum through the end of block b, which sums_before reads on a later call.
      block_end_[b] = s;
    }
  }
  total_ = s;
  // Marks every place as summed, so the next call returns the cached total until set lowers from_.
  from_ = parts_.size();
  return total_;
}

}  // namespace fg::books
