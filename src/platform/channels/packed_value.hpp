// A compact in-process form of a Value, for items that wait long in a channel.
//
// A record held as a Value costs two Values an entry (80 bytes) plus its key index: a position
// or account notice some 4 to 5 KB. Packed, each scalar is a tag byte and its 8 bytes, an
// interned text (every record key, most ids) a tag and its entry's address, and the keys of a
// record that carries a key layout are not written at all: the layout holds them once. The same
// notice then takes well under 1 KB.
//
// The form never leaves the process: it holds addresses of interned texts and key layouts,
// which live as long as the process. unpack gives a value equal to the packed one, kind for kind
// (an int stays an int, a float's bits stay as they were), with the same record classes, key
// order, interned keys (plain text keys stay plain) and key layouts; only the bodies are new.
// Values holding a table, an opaque object or a set are not packed (pack returns false): a
// table and an object are shared, not copied, and a set is rare enough to leave as it is.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/value.hpp"

namespace fg {

// Appends the packed form of v to out and returns true, or returns false (out as it was) when v
// holds a kind that is not packed.
bool pack(const Value& v, std::string& out);
// The value of a form made by pack.
Value unpack(std::string_view packed);

}  // namespace fg
