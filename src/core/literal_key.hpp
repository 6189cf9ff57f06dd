// A record key named by a text literal, interned once for the whole process: `literal_key<"Volume">()`.
// Code that reads fixed fields on every item takes its keys this way, so a look-up neither
// builds nor hashes the key's text.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "core/value.hpp"

namespace fg {

// A text literal as a template argument.
template <std::size_t N>
struct KeyText {
  char text[N]{};
  constexpr KeyText(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

template <KeyText K>
const Value& literal_key() {
  static const Value k = Value::key(K.view());
  return k;
}

}  // namespace fg
