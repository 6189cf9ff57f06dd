// The request road's repr of a request record.
#include "trader/session/request_repr.hpp"

#include <string_view>

#include "core/textforms.hpp"

namespace fg {

namespace {

// Whether repr writes `s` as itself between single quotes: printable ASCII only, and neither
// quote mark (a single one changes the quoting, a double one is kept but read with it) nor a
// backslash.
bool plain_ascii(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f || c == '\'' || c == '"' || c == '\\') return false;
  }
  return true;
}

void append_member(std::string& out, const Value& v) {
  if (v.is_str()) {
    const std::string& s = v.as_str();
    if (plain_ascii(s)) {
      out += '\'';
      out += s;
      out += '\'';
      return;
    }
  }
  repr_append(out, v);
}

}  // namespace

void append_request_repr(std::string& out, const Record& r) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : r) {
    if (!first) out += ", ";
    first = false;
    append_member(out, k);
    out += ": ";
    append_member(out, v);
  }
  out += '}';
}

}  // namespace fg
