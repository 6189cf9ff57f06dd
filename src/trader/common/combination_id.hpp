// The one rule of combination instrument ids: whether an id names a combination, and its legs.
//
// A combination id holds "&"; its legs are the text after its last blank (the whole id when it
// has none) split at every "&": "SP rb2705&rb2710" names rb2705 and rb2710. Every reader of
// combination ids asks these functions, so no two places can disagree on what a leg is.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fg::books {

// Whether `id` names a combination (it holds "&").
bool is_combination(std::string_view id);

// The legs of a combination id in the order written, repeats and empty parts kept; empty for an
// id that names no combination.
std::vector<std::string> combination_legs(std::string_view id);

// The two legs of a combination of two legs; std::invalid_argument for any other id (no "&",
// or more than one in the text after the last blank).
std::pair<std::string, std::string> two_legs(std::string_view id);

// Whether `leg` of the order on `order_id` trades on the side opposite to the order's: the second
// leg of a combination (a spread bought buys its first leg and sells its second). A plain id,
// the first leg, and a leg the id does not name trade on the order's own side.
bool leg_trades_other_side(std::string_view order_id, std::string_view leg);

// The legs without repeats or empty parts, in the order of their first appearance: the keys an
// index of orders by leg files a combination order under.
std::vector<std::string> distinct_legs(std::string_view id);

}  // namespace fg::books
