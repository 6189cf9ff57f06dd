// The position record a simulated fill changes in place.
#include "trader/positions/positions.hpp"

#include "trader/common/books.hpp"

namespace fg {

Record& Positions::position_for_fill(const Value& id) {
  // Re-entrant: get_position takes data_lock itself while the caller holds it.
  if (!books_.positions.contains(id)) get_position(id, Value(true), Value());
  Value& stored = books_.positions.at(id);
  mark(MarkedBook::Positions, books::plain(id));
  return stored.as_map();
}

}  // namespace fg
