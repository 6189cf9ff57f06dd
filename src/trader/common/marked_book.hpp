// The books whose writers report what they changed, so the quote engine's indexes follow them.
//
// Every writer of the position-detail, combination-detail, position and instrument books (the
// response dispatcher, the positions component, the trade bookkeeping, a rate answer cached into
// an instrument record) tells the positions component through one call while it still holds
// data_lock: Positions::mark(book, id). `id` is the instrument whose records changed (for a
// combination row its CombInstrumentID); an empty id says anything in the book may have changed.
// The engine's lot index and its per-instrument account subtotals are brought up to date from
// these marks at the next quote that needs them; nothing is rebuilt per tick.
#pragma once

#include <cstdint>

namespace fg {

enum class MarkedBook : uint8_t {
  Details,       // position-detail lots (a lot added, changed in place or removed)
  Combinations,  // combination-detail rows
  Positions,     // position records (stored, recomputed, changed in place or removed)
  Instruments,   // instrument records (a new record, merged fields, the cache file loaded)
};

}  // namespace fg
