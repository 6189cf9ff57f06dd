// What the strategy has been told of each order, so that every order answers each of its states
// once, in order.
//
// The rule, whole:
//  - An order's state, as the strategy follows it, is its OrderStatus with its VolumeTraded. Each
//    state an order reaches is told once: the order notice that first carries it.
//  - Every order notice the trader composes marks the states it carries as told (tell), under
//    data_lock, at the moment it is composed: whichever thread composes a state first tells it,
//    and no other notice of the same state follows.
//  - A notice that only repeats what the books hold (a front sending one report again, a held
//    return booked after the login's order answer already took the order there) goes out only
//    when its state is news (tell answers true).
//  - A login's notice of the order book, given with the ready signal, carries only the orders
//    whose state has not been told (untold): the orders that moved while the trader was logging
//    in, or every order at the first login. An order already told as it stands is not told again.
//  - At the day's move, the orders that left the books are forgotten (keep_only): a new day's
//    session may reuse their keys.
//
// Threads: every call is made holding data_lock.
#pragma once

#include <string>
#include <unordered_map>

#include "core/value.hpp"

namespace fg::books {

class ToldStates {
 public:
  // Marks `order`'s state told under `id`; true when it was news (never told, or told at
  // another state).
  bool tell(const std::string& id, const Record& order);
  // Marks every order of `orders` (order_id -> record) told.
  void tell_all(const Record& orders);
  // The orders of `orders` whose state is news, in book order, each marked told.
  Record untold(const Record& orders);
  // Forgets every order `orders` does not hold.
  void keep_only(const Record& orders);

 private:
  struct State {
    Value status, traded;
  };
  std::unordered_map<std::string, State> told_;
};

}  // namespace fg::books
