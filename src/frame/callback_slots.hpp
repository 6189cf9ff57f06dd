// The set of callbacks an outer object overrides, marked by their positions in a gateway's list
// of callback names.
#pragma once

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fg {

// Marks in `slots` the positions in `all` of the `names`; a name not in `all` marks nothing.
template <std::size_t N>
void mark_callback_slots(std::bitset<N>& slots, const std::vector<std::string>& all,
                         const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    auto it = std::find(all.begin(), all.end(), n);
    if (it != all.end()) slots.set(static_cast<std::size_t>(it - all.begin()));
  }
}

// Whether `name` is in `all` and its position is marked in `slots`.
template <std::size_t N>
bool has_callback_slot(const std::vector<std::string>& all, const std::bitset<N>& slots, std::string_view name) {
  auto it = std::find(all.begin(), all.end(), name);
  return it != all.end() && slots.test(static_cast<std::size_t>(it - all.begin()));
}

}  // namespace fg
