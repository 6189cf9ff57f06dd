// The binary form of Values (encode and decode) and the hooks the binding adds for its own objects.
#include "platform/channels/codec.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>

namespace fg {

namespace {

// Every encoding opens with these two bytes, and decode refuses any input whose first two bytes
// differ from them.
constexpr unsigned char kMagic = 0xF6;
constexpr unsigned char kFormat = 1;
// Reader::value refuses nesting deeper than this, which bounds its recursion on crafted input;
// encode_value has no such limit.
constexpr int kMaxDepth = 2000;

// One tag byte comes before each encoded value and picks how the bytes after it are read; encoder
// and decoder share these numbers, so both sides must agree on them.
enum Tag : unsigned char {
  kNone = 0,
  kFalse = 1,
  kTrue = 2,
  kInt = 3,
  kFloat = 4,
  kStr = 5,
  kList = 6,
  kTuple = 7,
  kSet = 8,
  kMap = 9,
  kTable = 10,
  kObject = 11,
  kDate = 12,
  kDateTime = 13,
  kClassedMap = 14,  // a map with a record class: the class byte, then the map as kMap
};

// The hooks sit behind an atomic shared_ptr: codec_hooks loads a snapshot, so a call that holds
// one keeps the same hooks even if set_codec_hooks swaps them meanwhile.
std::atomic<std::shared_ptr<const CodecHooks>>& hooks_slot() {
  static std::atomic<std::shared_ptr<const CodecHooks>> slot{std::make_shared<const CodecHooks>()};
  return slot;
}

// Fixed eight bytes, lowest first: 1 becomes 01 00 00 00 00 00 00 00.
void put_u64(std::string& out, uint64_t x) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((x >> (8 * i)) & 0xff);
  out.append(b, 8);
}

// Seven bits per byte, lowest group first, with the high bit set on every byte but the last: 300
// becomes 0xAC 0x02. A 64-bit value takes at most ten bytes.
void put_varint(std::string& out, uint64_t x) {
  char b[10];
  int n = 0;
  while (x >= 0x80) {
    b[n++] = static_cast<char>((x & 0x7f) | 0x80);
    x >>= 7;
  }
  b[n++] = static_cast<char>(x);
  out.append(b, static_cast<size_t>(n));
}

void put_bytes(std::string& out, std::string_view s) {
  put_varint(out, s.size());
  out.append(s.data(), s.size());
}

// Writes the tag and then the payload, recursing into containers; a throw partway leaves whatever
// was already appended in `out`.
void encode_value(const Value& v, std::string& out) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::None: out.push_back(static_cast<char>(kNone)); return;
    case K::Bool: out.push_back(static_cast<char>(v.as_bool() ? kTrue : kFalse)); return;
    // Negative ints go out as their two's-complement bits, and the decoder's cast back restores
    // them.
    case K::Int:
      out.push_back(static_cast<char>(kInt));
      put_u64(out, static_cast<uint64_t>(v.as_int()));
      return;
    case K::Float: {
      out.push_back(static_cast<char>(kFloat));
      double d = v.as_float();
      uint64_t bits;
      std::memcpy(&bits, &d, 8);
      put_u64(out, bits);
      return;
    }
    case K::Date:
      out.push_back(static_cast<char>(kDate));
      // The day count is widened to signed 64 bits first, so negative days stay negative, and the
      // decoder's range check can refuse anything outside 32 bits.
      put_u64(out, static_cast<uint64_t>(static_cast<int64_t>(v.as_date().days)));
      return;
    case K::DateTime:
      out.push_back(static_cast<char>(kDateTime));
      put_u64(out, static_cast<uint64_t>(v.as_datetime().micros));
      return;
    case K::Str:
      out.push_back(static_cast<char>(kStr));
      put_bytes(out, v.as_str());
      return;
    case K::List:
    case K::Tuple:
    case K::Set: {
      // Lists, tuples and sets share one layout (a count, then the elements); only the tag tells
      // them apart.
      out.push_back(static_cast<char>(v.kind() == K::List ? kList : v.kind() == K::Tuple ? kTuple : kSet));
      const List& l = v.as_list();
      put_varint(out, l.size());
      for (const Value& e : l) encode_value(e, out);
      return;
    }
    case K::Map: {
      // A record class of 0 means none; any other class is written as a prefix byte before an
      // ordinary map encoding.
      if (v.record_class() != 0) {
        out.push_back(static_cast<char>(kClassedMap));
        out.push_back(static_cast<char>(v.record_class()));
      }
      out.push_back(static_cast<char>(kMap));
      const Record& r = v.as_map();
      put_varint(out, r.size());
      for (const auto& [k, val] : r) {
        encode_value(k, out);
        encode_value(val, out);
      }
      return;
    }
    case K::Table: {
      // Tables and objects are turned into bytes only by the installed hooks; without a hook the
      // value cannot be encoded and a TypeError is thrown.
      auto h = codec_hooks();
      if (!h->encode_table) throw TypeError("a table cannot cross processes in this program");
      out.push_back(static_cast<char>(kTable));
      put_bytes(out, h->encode_table(v));
      return;
    }
    case K::Object: {
      auto h = codec_hooks();
      const Opaque& o = v.as_object();
      if (!h->encode_object)
        throw TypeError("a '" + o.type_name + "' object cannot cross processes in this program");
      std::string bytes = h->encode_object(o);
      out.push_back(static_cast<char>(kObject));
      put_bytes(out, o.type_name);
      put_bytes(out, o.text);
      put_bytes(out, bytes);
      return;
    }
  }
  throw TypeError("unknown value kind");
}

// Walks the input with a cursor: every read is bounds-checked through need and throws CodecError
// on truncation, and the string_views it returns point into the input.
class Reader {
 public:
  explicit Reader(std::string_view in) : p_(in.data()), end_(in.data() + in.size()) {}

  bool done() const { return p_ == end_; }

  unsigned char byte() {
    need(1);
    return static_cast<unsigned char>(*p_++);
  }
  uint64_t u64() {
    need(8);
    uint64_t x = 0;
    for (int i = 0; i < 8; ++i) x |= static_cast<uint64_t>(static_cast<unsigned char>(p_[i])) << (8 * i);
    p_ += 8;
    return x;
  }
  uint64_t varint() {
    uint64_t x = 0;
    // At most ten bytes are read; a tenth byte that still has its continuation bit set makes the
    // length malformed.
    for (int shift = 0; shift < 64; shift += 7) {
      unsigned char b = byte();
      x |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return x;
    }
    throw CodecError("malformed length");
  }
  std::string_view bytes() {
    uint64_t n = varint();
    need(n);
    std::string_view s(p_, static_cast<size_t>(n));
    p_ += n;
    return s;
  }
  // A count of items, each taking at least `min_size` bytes: bounded by what is left.
  size_t count(size_t min_size) {
    uint64_t n = varint();
    // For example, a claim of 1000 elements with 10 bytes left is refused before reserve
    // allocates. Maps pass 2 because each key and each value takes at least a tag byte.
    if (n > static_cast<uint64_t>(end_ - p_) / min_size) throw CodecError("truncated value");
    return static_cast<size_t>(n);
  }

  Value value(int depth) {
    if (depth > kMaxDepth) throw CodecError("value nested too deeply");
    unsigned char tag = byte();
    switch (tag) {
      case kNone: return Value();
      case kFalse: return Value(false);
      case kTrue: return Value(true);
      case kInt: return Value(static_cast<long long>(u64()));
      case kFloat: {
        uint64_t bits = u64();
        double d;
        std::memcpy(&d, &bits, 8);
        return Value(d);
      }
      case kDate: {
        const auto days = static_cast<int64_t>(u64());
        // The value must fit Date's int32 days, or it is refused rather than truncated.
        if (days < INT32_MIN || days > INT32_MAX) throw CodecError("date out of range");
        return Value(Date{static_cast<int32_t>(days)});
      }
      case kDateTime: return Value(DateTime{static_cast<int64_t>(u64())});
      case kStr: return Value(std::string(bytes()));
      case kList:
      case kTuple:
      case kSet: {
        size_t n = count(1);
        List l;
        l.reserve(n);
        for (size_t i = 0; i < n; ++i) l.push_back(value(depth + 1));
        if (tag == kList) return Value(std::move(l));
        if (tag == kTuple) return Value::tuple(std::move(l));
        // The elements were a set's when encoded: no duplicate search needed.
        Value s = Value::set({});
        s.as_list() = std::move(l);
        return s;
      }
      case kMap: {
        size_t n = count(2);
        Record r;
        r.reserve(n);
        for (size_t i = 0; i < n; ++i) {
          Value k = value(depth + 1);
          Value v = value(depth + 1);
          // A repeated key makes the input invalid and is refused rather than overwriting the
          // earlier entry.
          if (r.contains(k)) throw CodecError("duplicate key in a map");
          r.append_new(std::move(k), std::move(v));
        }
        return Value(std::move(r));
      }
      case kClassedMap: {
        const unsigned char cls = byte();
        if (cls == 0) throw CodecError("a record class of 0");
        // The kMap byte is only peeked: stepping back lets the recursive call read the map as an
        // ordinary one.
        if (byte() != kMap) throw CodecError("a record class on a value that is no map");
        --p_;
        Value m = value(depth + 1);
        m.set_record_class(cls);
        return m;
      }
      case kTable: {
        // The hook receives a view into the input, which is valid only for the duration of the
        // decode call.
        std::string_view b = bytes();
        auto h = codec_hooks();
        if (!h->decode_table) throw TypeError("a table cannot be received in this program");
        return h->decode_table(b);
      }
      case kObject: {
        std::string_view type_name = bytes();
        std::string_view text = bytes();
        std::string_view b = bytes();
        auto h = codec_hooks();
        if (!h->decode_object)
          throw TypeError("a '" + std::string(type_name) + "' object cannot be received in this program");
        return h->decode_object(type_name, text, b);
      }
    }
    throw CodecError("unknown value tag " + std::to_string(tag));
  }

 private:
  void need(uint64_t n) const {
    if (n > static_cast<uint64_t>(end_ - p_)) throw CodecError("truncated value");
  }
  const char* p_;
  const char* end_;
};

}  // namespace

// Replaces the hooks for every later call; encodes and decodes already running keep the snapshot
// they loaded.
void set_codec_hooks(CodecHooks hooks) {
  hooks_slot().store(std::make_shared<const CodecHooks>(std::move(hooks)));
}

std::shared_ptr<const CodecHooks> codec_hooks() { return hooks_slot().load(); }

void encode(const Value& v, std::string& out) {
  out.push_back(static_cast<char>(kMagic));
  out.push_back(static_cast<char>(kFormat));
  encode_value(v, out);
}

std::string encode(const Value& v) {
  std::string out;
  encode(v, out);
  return out;
}

// The whole input must be exactly one encoded value: the magic and format bytes, the value, and
// nothing after it.
Value decode(std::string_view bytes) {
  Reader r(bytes);
  // If the first byte is wrong, the second is not read.
  if (r.byte() != kMagic || r.byte() != kFormat) throw CodecError("not an encoded value");
  Value v = r.value(0);
  if (!r.done()) throw CodecError("trailing bytes after a value");
  return v;
}

}  // namespace fg
