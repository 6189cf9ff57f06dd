// Combination ids: the test for "&" and the split into legs.
#include "trader/common/combination_id.hpp"

#include <algorithm>
#include <stdexcept>

namespace fg::books {

bool is_combination(std::string_view id) { return id.find('&') != std::string_view::npos; }

// For example, "SP rb2705&rb2710": the last blank is at 2, the tail is "rb2705&rb2710", and the
// legs are rb2705 and rb2710. Likewise "a&&b" gives a, "" and b.
std::vector<std::string> combination_legs(std::string_view id) {
  if (!is_combination(id)) return {};
  const std::size_t blank = id.rfind(' ');
  const std::string_view tail = blank == std::string_view::npos ? id : id.substr(blank + 1);
  std::vector<std::string> legs;
  std::size_t b = 0;
  for (;;) {
    const std::size_t e = tail.find('&', b);
    // With no further "&" the count is npos, so substr takes the rest of the tail. A trailing "&"
    // therefore yields an empty last leg.
    legs.emplace_back(tail.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
    if (e == std::string_view::npos) break;
    b = e + 1;
  }
  return legs;
}

std::pair<std::string, std::string> two_legs(std::string_view id) {
  std::vector<std::string> legs = combination_legs(id);
  if (legs.size() != 2) throw std::invalid_argument("not a combination of two legs: " + std::string(id));
  return {std::move(legs[0]), std::move(legs[1])};
}

bool leg_trades_other_side(std::string_view order_id, std::string_view leg) {
  const std::vector<std::string> legs = combination_legs(order_id);
  // A leg equal to both the first and second legs (as in "x&x") counts as trading on the order's
  // own side.
  return legs.size() >= 2 && legs[1] == leg && legs[0] != leg;
}

std::vector<std::string> distinct_legs(std::string_view id) {
  std::vector<std::string> out;
  // The linear search over out keeps first-appearance order.
  for (std::string& leg : combination_legs(id))
    if (!leg.empty() && std::find(out.begin(), out.end(), leg) == out.end()) out.push_back(std::move(leg));
  return out;
}

}  // namespace fg::books
