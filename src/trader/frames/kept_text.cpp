// A snapshot file's text kept in chunks of rows.
#include "trader/frames/kept_text.hpp"

#include <algorithm>

namespace fg {

void KeptText::clear() {
  chunks_.clear();
  starts_.clear();
  rows_ = 0;
}

// Opens a new chunk when there is none or the last holds kRows (256) lines, so a text built row by
// row has chunks of 256 rows that inserts can grow to 2 * kRows before a split.
void KeptText::push_back(std::string_view line) {
  if (chunks_.empty() || chunks_.back().ends.size() >= kRows) {
    close_last();
    chunks_.emplace_back();
    starts_.push_back(rows_);
  }
  Chunk& c = chunks_.back();
  c.text.append(line);
  // Each end is the offset just past the line's "\n", kept as a 32-bit number, so one chunk's text
  // must fit in 32 bits.
  c.ends.push_back(static_cast<std::uint32_t>(c.text.size()));
  ++rows_;
}

void KeptText::close_last() {
  if (chunks_.empty()) return;
  // Appended line by line, its text and ends grew by doubling: up to half of them unused room.
  chunks_.back().text.shrink_to_fit();
  chunks_.back().ends.shrink_to_fit();
}

// The first chunk starting after `pos` follows the one holding it. Example: starts {0, 256, 512},
// pos 300: upper_bound stops at 512, so chunk 1, row 44. The text needs at least one chunk.
std::pair<std::size_t, std::size_t> KeptText::locate(std::size_t pos) const {
  const auto it = std::upper_bound(starts_.begin(), starts_.end(), pos);
  const std::size_t c = static_cast<std::size_t>(it - starts_.begin()) - 1;
  return {c, pos - starts_[c]};
}

// Only later chunks move; the edited chunk's own first row stays the same.
void KeptText::shift_starts(std::size_t after_chunk, std::ptrdiff_t by) {
  for (std::size_t c = after_chunk + 1; c < starts_.size(); ++c)
    starts_[c] = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(starts_[c]) + by);
}

void KeptText::set(std::size_t pos, std::string_view line) {
  const auto [ci, i] = locate(pos);
  Chunk& c = chunks_[ci];
  const std::size_t b = c.begin(i), e = c.ends[i];
  c.text.replace(b, e - b, line);
  const auto delta = static_cast<std::int64_t>(line.size()) - static_cast<std::int64_t>(e - b);
  // The delta is applied from row i on, its own end included, since that end moved with the new
  // line.
  if (delta != 0)
    for (std::size_t k = i; k < c.ends.size(); ++k) c.ends[k] = static_cast<std::uint32_t>(c.ends[k] + delta);
}

void KeptText::insert(std::size_t pos, std::string_view line) {
  // Unlike push_back, this fills the last chunk up to 2 * kRows before opening another.
  if (pos == rows_) {
    // At the end: into the last chunk while it has room (a build and a growing day append).
    if (chunks_.empty() || chunks_.back().ends.size() >= 2 * kRows) {
      close_last();
      chunks_.emplace_back();
      starts_.push_back(rows_);
    }
    Chunk& c = chunks_.back();
    c.text.append(line);
    c.ends.push_back(static_cast<std::uint32_t>(c.text.size()));
    ++rows_;
    return;
  }
  const auto [ci, i] = locate(pos);
  Chunk& c = chunks_[ci];
  const std::size_t b = c.begin(i);
  c.text.insert(b, line);
  // The new end starts as b; the loop below adds the line's length from i on. Example: ends {5,
  // 12}, a 3-byte line at i = 1: {5, 5, 12} becomes {5, 8, 15}.
  c.ends.insert(c.ends.begin() + static_cast<std::ptrdiff_t>(i), static_cast<std::uint32_t>(b));
  for (std::size_t k = i; k < c.ends.size(); ++k) c.ends[k] = static_cast<std::uint32_t>(c.ends[k] + line.size());
  ++rows_;
  shift_starts(ci, 1);
  if (c.ends.size() > 2 * kRows) split(ci);
}

void KeptText::split(std::size_t ci) {
  Chunk& c = chunks_[ci];
  const std::size_t half = c.ends.size() / 2;
  // `cut` is where the head's last line ends; the tail's ends are taken relative to it.
  const std::uint32_t cut = c.ends[half - 1];
  Chunk tail;
  tail.text.assign(c.text, cut, std::string::npos);
  tail.ends.reserve(c.ends.size() - half);
  for (std::size_t k = half; k < c.ends.size(); ++k) tail.ends.push_back(c.ends[k] - cut);
  c.text.resize(cut);
  c.ends.resize(half);
  const std::size_t start = starts_[ci] + half;
  // `c` is done with before this insert, which may move the chunks and leave `c` dangling.
  chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(ci) + 1, std::move(tail));
  starts_.insert(starts_.begin() + static_cast<std::ptrdiff_t>(ci) + 1, start);
}

void KeptText::erase(std::size_t pos) {
  const auto [ci, i] = locate(pos);
  Chunk& c = chunks_[ci];
  const std::size_t b = c.begin(i), e = c.ends[i];
  c.text.erase(b, e - b);
  c.ends.erase(c.ends.begin() + static_cast<std::ptrdiff_t>(i));
  for (std::size_t k = i; k < c.ends.size(); ++k) c.ends[k] = static_cast<std::uint32_t>(c.ends[k] - (e - b));
  --rows_;
  shift_starts(ci, -1);
  // A chunk left with no rows is dropped together with its start.
  if (c.ends.empty()) {
    chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(ci));
    starts_.erase(starts_.begin() + static_cast<std::ptrdiff_t>(ci));
  }
}

std::string_view KeptText::line(std::size_t pos) const {
  const auto [ci, i] = locate(pos);
  const Chunk& c = chunks_[ci];
  const std::size_t b = c.begin(i);
  return std::string_view(c.text).substr(b, c.ends[i] - b);
}

void KeptText::pieces(std::vector<std::string_view>& out) const {
  // Appends to `out` without clearing it.
  for (const Chunk& c : chunks_) out.emplace_back(c.text);
}

}  // namespace fg
