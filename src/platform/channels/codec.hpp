// Binary form of Values, for channels that cross processes.
//
// Every kind round-trips: None, bool, int (64-bit), float (bit-exact: NaN payloads, -0.0, inf),
// date (its day count), date-time (its microseconds), text (bytes as held), list, tuple, set,
// ordered map (any Value keys, order kept, with its record class), table and opaque objects. Tables and opaque objects have no binary form of their own: the layer that
// owns them installs hooks (the Python binding pickles its objects). Without a hook, encoding
// such a value throws TypeError.
//
// Layout: the byte 0xF6, a format byte (1), then the value. A value is a tag byte followed by
// its payload; counts and lengths are LEB128 varints; numbers (and a date's day count, a
// date-time's microseconds) are 8 bytes little-endian.
// decode checks every length against the input and throws CodecError on malformed input.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/value.hpp"

namespace fg {

class CodecError : public std::runtime_error {
 public:
  explicit CodecError(const std::string& what) : std::runtime_error(what) {}
};

struct CodecHooks {
  // Opaque object -> bytes (throw for an object it cannot carry).
  std::function<std::string(const Opaque&)> encode_object;
  // Bytes (with the type name and text the object had) -> the value to deliver.
  std::function<Value(std::string_view type_name, std::string_view text, std::string_view bytes)>
      decode_object;
  std::function<std::string(const Value& table)> encode_table;
  std::function<Value(std::string_view bytes)> decode_table;
};

// Process-wide hooks, replaced as a whole (safe while other threads encode).
void set_codec_hooks(CodecHooks hooks);
std::shared_ptr<const CodecHooks> codec_hooks();

// Appends the encoded form of v to out.
void encode(const Value& v, std::string& out);
std::string encode(const Value& v);
Value decode(std::string_view bytes);

}  // namespace fg
