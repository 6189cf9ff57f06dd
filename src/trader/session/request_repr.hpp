// The repr of a request record for the lines the request road writes about every request it
// sends, made without a per-character pass over the texts that need no escape.
#pragma once

#include <string>

#include "core/value.hpp"

namespace fg {

// Appends repr(Value(r)) to `out`, byte for byte: a text of printable ASCII holding neither
// quote nor backslash (ids, exchanges, words of a request) is copied whole between single
// quotes; every other key or value is written by repr itself.
void append_request_repr(std::string& out, const Record& r);

}  // namespace fg
