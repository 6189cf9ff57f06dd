// What the strategy has been told of each order.
#include "trader/orders/told_states.hpp"

#include <iterator>

#include "core/literal_key.hpp"
#include "trader/common/books.hpp"

namespace fg::books {

namespace {

// A missing key reads as a default Value, so an order lacking a field still gets a state instead
// of raising.
Value member(const Record& r, const Value& key) {
  const Value* v = r.find(key);
  return v ? *v : Value();
}

}  // namespace

bool ToldStates::tell(const std::string& id, const Record& order) {
  State now{member(order, literal_key<"OrderStatus">()), member(order, literal_key<"VolumeTraded">())};
  // try_emplace inserts only for an unseen id; otherwise `it` points at the state last told and
  // `now` is left intact for the comparison.
  auto [it, fresh] = told_.try_emplace(id, now);
  if (fresh) return true;
  if (it->second.status == now.status && it->second.traded == now.traded) return false;
  it->second = std::move(now);
  return true;
}

void ToldStates::tell_all(const Record& orders) {
  for (const auto& [k, v] : orders)
    if (v.is_map()) tell(plain(k), v.as_map());
}

Record ToldStates::untold(const Record& orders) {
  Record out;
  for (const auto& [k, v] : orders)
    if (v.is_map() && tell(plain(k), v.as_map())) out.append_plain(k, v);
  return out;
}

void ToldStates::keep_only(const Record& orders) {
  // erase returns the following iterator, so the loop advances on both branches.
  for (auto it = told_.begin(); it != told_.end();)
    it = orders.contains(Value(it->first)) ? std::next(it) : told_.erase(it);
}

}  // namespace fg::books
