// The order book's store of a simulated fill's finished order.
#include "trader/orders/orders.hpp"

namespace fg {

const Record& Orders::store_filled_order(const std::string& order_id, Record order) {
  return books::store_order(books_.orders, books_.index, order_id, std::move(order));
}

}  // namespace fg
