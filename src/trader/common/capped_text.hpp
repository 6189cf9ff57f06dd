// Bounded texts for refusals and log or console lines that carry a peer's or a caller's values.
#pragma once

#include <cstddef>
#include <string>

#include "core/value.hpp"

namespace fg {

// How much of a request's text a refusal, log or console line carries.
inline constexpr std::size_t kRequestTextCap = 4096;

// `text` itself when it fits in `cap` bytes; else its first bytes up to `cap` (never splitting a
// UTF-8 character) followed by a marker naming the full length, so a reader sees it was cut.
std::string capped_text(std::string text, std::size_t cap = kRequestTextCap);
// capped_text of repr(v).
std::string capped_repr(const Value& v, std::size_t cap = kRequestTextCap);

}  // namespace fg
