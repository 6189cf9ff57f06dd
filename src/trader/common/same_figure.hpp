// Whether a figure a book holds is the figure a writer is about to write, to the last bit: the
// test by which the quote road writes a member, and sends a notice, only when a figure changed.
#pragma once

#include "core/value.hpp"

namespace fg::books {

// Same kind and same bits of a float (so 0.0 and -0.0, or two NaNs of different payload, stay
// apart, and a NaN that stays the same NaN counts as unchanged), same int or bool, same text.
inline bool same_figure(const Value& a, const Value& b) noexcept {
  if (a.same_word(b)) return true;  // numbers and interned texts
  if (a.is_str() && b.is_str()) return !a.interned() && !b.interned() && a.as_str() == b.as_str();
  return false;
}

}  // namespace fg::books
