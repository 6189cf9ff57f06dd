// The compact in-process form of Values held long in a channel.
#include "platform/channels/packed_value.hpp"

#include <cstdint>
#include <cstring>

namespace fg {

namespace {

// The byte that leads each packed value. unpack sends any byte it does not list to the map case,
// so a new kind needs its own case in both put_value and Reader::value.
enum Tag : unsigned char {
  kNone,
  kFalse,
  kTrue,
  kInt,
  kFloat,
  kDate,
  kDateTime,
  // An address has meaning only in the process that wrote it, so packed bytes are read back there
  // alone.
  kInterned,  // the address of the text's process entry
  kText,      // a plain text: its length, then its bytes
  kList,
  kTuple,
  kMap,  // record class, layout address (0: none), count, then the entries
};

// The key of an entry that the map's layout does not hold.
enum KeyTag : unsigned char { kKeyInterned, kKeyPlain, kKeyOther };

// Copies x's bytes in native order and size; no byte order is fixed, as the form never leaves the
// process.
template <class T>
void put_raw(std::string& out, T x) {
  char b[sizeof(T)];
  std::memcpy(b, &x, sizeof(T));
  out.append(b, sizeof(T));
}

// Seven bits per byte, low bits first, the high bit set on every byte but the last: 300 gives
// 0xAC, 0x02.
void put_count(std::string& out, uint64_t x) {
  while (x >= 0x80) {
    out.push_back(static_cast<char>((x & 0x7f) | 0x80));
    x >>= 7;
  }
  out.push_back(static_cast<char>(x));
}

// Refuses a set, a table or an opaque object anywhere inside v, however deep, so pack can give up
// before it writes a byte.
bool packs(const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::Set:
    case K::Table:
    case K::Object: return false;
    case K::List:
    case K::Tuple:
      for (const Value& e : v.as_list())
        if (!packs(e)) return false;
      return true;
    case K::Map:
      for (const auto& [k, e] : v.as_map().entries())
        if (!packs(k) || !packs(e)) return false;
      return true;
    default: return true;
  }
}

// Appends v's tag and payload to out; lists, tuples and maps recurse into their elements, so
// nesting depth follows the value.
void put_value(const Value& v, std::string& out) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::None: out.push_back(static_cast<char>(kNone)); return;
    case K::Bool: out.push_back(static_cast<char>(v.as_bool() ? kTrue : kFalse)); return;
    case K::Int:
      out.push_back(static_cast<char>(kInt));
      put_raw(out, v.as_int());
      return;
    case K::Float:
      out.push_back(static_cast<char>(kFloat));
      put_raw(out, v.as_float());  // its bits, as they are
      return;
    case K::Date:
      out.push_back(static_cast<char>(kDate));
      put_raw(out, static_cast<int64_t>(v.as_date().days));
      return;
    case K::DateTime:
      out.push_back(static_cast<char>(kDateTime));
      put_raw(out, v.as_datetime().micros);
      return;
    case K::Str:
      if (const InternedText* k = v.interned()) {
        out.push_back(static_cast<char>(kInterned));
        put_raw(out, k);
      } else {
        out.push_back(static_cast<char>(kText));
        put_count(out, v.as_str().size());
        out.append(v.as_str());
      }
      return;
    case K::List:
    case K::Tuple: {
      out.push_back(static_cast<char>(v.is_list() ? kList : kTuple));
      const List& l = v.as_list();
      put_count(out, l.size());
      for (const Value& e : l) put_value(e, out);
      return;
    }
    case K::Map: {
      const Record& r = v.as_map();
      const KeyLayout* layout = r.layout();
      out.push_back(static_cast<char>(kMap));
      // A single byte; Reader takes 0 as no record class.
      out.push_back(static_cast<char>(v.record_class()));
      put_raw(out, layout);
      put_count(out, r.size());
      const size_t by_layout = layout ? layout->size() : 0;
      size_t n = 0;
      for (const auto& [k, e] : r.entries()) {
        // The first entries, as many as the layout holds, go without keys: Reader takes those keys
        // back from layout->key(i), so they must stand there in the layout's order.
        if (n++ >= by_layout) {
          if (const InternedText* ik = k.interned()) {
            out.push_back(static_cast<char>(kKeyInterned));
            put_raw(out, ik);
          } else if (k.is_str()) {
            out.push_back(static_cast<char>(kKeyPlain));
            put_count(out, k.as_str().size());
            out.append(k.as_str());
          } else {
            out.push_back(static_cast<char>(kKeyOther));
            put_value(k, out);
          }
        }
        put_value(e, out);
      }
      return;
    }
    default: return;  // not reached: packs() refused it
  }
}

// Walks bytes that pack wrote, with no length checks, so it must be given only such bytes.
struct Reader {
  const char* p;

  unsigned char byte() { return static_cast<unsigned char>(*p++); }
  template <class T>
  T raw() {
    T x;
    std::memcpy(&x, p, sizeof(T));
    p += sizeof(T);
    return x;
  }
  // Undoes put_count: 0xAC, 0x02 gives 0x2C | (2 << 7) = 300.
  uint64_t count() {
    uint64_t x = 0;
    for (int shift = 0;; shift += 7) {
      const unsigned char b = byte();
      x |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return x;
    }
  }
  // The view points into the packed bytes; kText's case copies it into a string before they can
  // go.
  std::string_view text() {
    const size_t n = count();
    std::string_view s(p, n);
    p += n;
    return s;
  }

  Value value() {
    const unsigned char tag = byte();
    switch (tag) {
      case kNone: return Value();
      case kFalse: return Value(false);
      case kTrue: return Value(true);
      case kInt: return Value(static_cast<long long>(raw<int64_t>()));
      case kFloat: return Value(raw<double>());
      case kDate: return Value(Date{static_cast<decltype(Date{}.days)>(raw<int64_t>())});
      case kDateTime: return Value(DateTime{raw<int64_t>()});
      case kInterned: return Value(raw<const InternedText*>());
      case kText: return Value(std::string(text()));
      case kList:
      case kTuple: {
        // Sized first from the count, then filled in place in the order the elements were written.
        List l(count());
        for (Value& e : l) e = value();
        return tag == kTuple ? Value::tuple(std::move(l)) : Value(std::move(l));
      }
      // Reached by kMap, and also by any byte not listed above.
      default: {  // kMap
        const uint8_t record_class = byte();
        const KeyLayout* layout = raw<const KeyLayout*>();
        const size_t n = count();
        Record r;
        // Stamped while empty: the layout's keys then find their places through the layout, and
        // the record builds no index of its own for them.
        if (layout) r.stamp(*layout);
        r.reserve(n);
        const size_t by_layout = layout ? layout->size() : 0;
        for (size_t i = 0; i < n; ++i) {
          if (i < by_layout) {
            r.append_new(layout->key(i), value());
            continue;
          }
          switch (byte()) {
            case kKeyInterned: {
              // Each key is read into its own variable before its value: as two arguments of one
              // call they could be read in either order and swap places in the bytes.
              Value k(raw<const InternedText*>());
              r.append_new(std::move(k), value());
              break;
            }
            case kKeyPlain: {
              Value k{std::string(text())};
              // Takes the kKeyPlain path that put_value chose for a text key without a process
              // entry.
              r.append_plain(std::move(k), value());
              break;
            }
            default: {
              Value k = value();
              r.append_new(std::move(k), value());
              break;
            }
          }
        }
        Value out(std::move(r));
        // A record class of 0 is left unset.
        if (record_class) out.set_record_class(record_class);
        return out;
      }
    }
  }
};

}  // namespace

bool pack(const Value& v, std::string& out) {
  // The check comes before any write, so on false out is just as it was.
  if (!packs(v)) return false;
  put_value(v, out);
  return true;
}

// Reads the one value at the start of packed.
Value unpack(std::string_view packed) { return Reader{packed.data()}.value(); }

}  // namespace fg
