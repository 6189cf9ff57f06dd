#include "core/textforms.hpp"

#include <stdexcept>

namespace fg {
// Placeholder until the text forms land.
std::string repr(const Value& v) { return v.is_str() ? "'" + v.as_str() + "'" : std::string("?"); }
}  // namespace fg
