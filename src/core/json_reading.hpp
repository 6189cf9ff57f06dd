// Reading JSON text into a Value, as Python's json.loads reads what json.dumps wrote.
#pragma once

#include <string>
#include <string_view>

#include "core/value.hpp"

namespace fg {

// Parses one JSON document with nlohmann-json. Objects become Records in the text's order (a
// repeated key keeps its first place and its last value, as a dict does), integers stay int,
// numbers with a fraction or an exponent become float, and the words Python writes for
// non-finite floats (NaN, Infinity, -Infinity) are read too. Two texts Python would read are
// refused: a lone UTF-16 surrogate escape, and a number beyond the double range (Python reads
// an infinity; its json writes one as Infinity).
// Throws std::runtime_error on malformed input, naming what is wrong and where: "...: line 3
// column 5 (char 17)" (columns and chars count code points); an integer beyond 64 bits and a
// nesting deeper than 2000 are refused the same way.
Value json_loads(std::string_view text);

}  // namespace fg
