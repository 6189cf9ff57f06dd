// Dynamic values of the gateway core: the shape Python data takes inside C++.
//
// A Value is None, bool, int (64-bit), float, text (UTF-8), list, tuple, set, an ordered map
// (Record), a table, or an opaque object owned by the binding layer. Values have value semantics:
// copying a Value copies its contents (deep copy), so a copy can be handed to another thread.
//
// Comparison follows Python: 1 == 1.0 == True, "1" != 1, NaN != NaN. A Record keeps insertion
// order; replacing a value keeps its place; new keys append. Reading a missing key throws KeyError.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fg {

class Value;
class Record;
class Table;  // columnar table (frame twin); defined in core/table.hpp

using List = std::vector<Value>;

// Thrown when a Record lacks a key that is read (Python's KeyError).
class KeyError : public std::out_of_range {
 public:
  explicit KeyError(const std::string& what) : std::out_of_range(what) {}
};

// Thrown when a Value is read as a kind it does not hold (Python's TypeError).
class TypeError : public std::runtime_error {
 public:
  explicit TypeError(const std::string& what) : std::runtime_error(what) {}
};

// An object the core does not look into (a Python object held by the binding layer, say).
// The deleter of `ptr` is responsible for whatever the owner needs (e.g. taking the GIL).
struct Opaque {
  std::shared_ptr<void> ptr;
  std::string type_name;  // shown by repr as <type_name object>
  std::string text{};     // the object's repr when it is known and fixed (a big int's digits)
};

// Heap box with deep-copy semantics, so recursive kinds can live inside the Value variant.
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  explicit Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

class Value {
 public:
  enum class Kind : uint8_t { None, Bool, Int, Float, Str, List, Tuple, Set, Map, Table, Object };

  Value() noexcept;
  Value(std::nullptr_t) noexcept;
  Value(bool b) noexcept;
  Value(int i) noexcept;
  Value(long i) noexcept;
  Value(long long i) noexcept;
  Value(unsigned i) noexcept;
  Value(double d) noexcept;
  Value(const char* s);
  Value(std::string s) noexcept;
  Value(std::string_view s);
  Value(List l);
  Value(Record r);
  Value(std::shared_ptr<const Table> t) noexcept;
  Value(Opaque o);

  Value(const Value&);
  Value(Value&& o) noexcept : kind_(o.kind_) {  // inline: values move a lot on the quote road
    switch (o.kind_) {
      case Kind::None: i_ = 0; break;
      case Kind::Bool: b_ = o.b_; break;
      case Kind::Int: i_ = o.i_; break;
      case Kind::Float: d_ = o.d_; break;
      case Kind::Str:
        new (&s_) std::string(std::move(o.s_));
        o.s_.~basic_string();
        break;
      default:
        kind_ = Kind::None;
        move_from(std::move(o));
        return;
    }
    o.kind_ = Kind::None;
  }
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value() {
    if (kind_ > Kind::Float) destroy();
  }

  static Value tuple(List l);
  static Value set(List l);  // duplicates (by Python equality) are dropped, first kept

  Kind kind() const noexcept { return kind_; }
  const char* type_name() const noexcept;  // Python's type name: "NoneType", "int", "dict", ...

  bool is_none() const noexcept { return kind_ == Kind::None; }
  bool is_bool() const noexcept { return kind_ == Kind::Bool; }
  bool is_int() const noexcept { return kind_ == Kind::Int; }
  bool is_float() const noexcept { return kind_ == Kind::Float; }
  bool is_number() const noexcept {  // bool, int or float, as Python's numbers.Number
    return kind_ == Kind::Bool || kind_ == Kind::Int || kind_ == Kind::Float;
  }
  bool is_str() const noexcept { return kind_ == Kind::Str; }
  bool is_list() const noexcept { return kind_ == Kind::List; }
  bool is_tuple() const noexcept { return kind_ == Kind::Tuple; }
  bool is_set() const noexcept { return kind_ == Kind::Set; }
  bool is_sequence() const noexcept { return kind_ == Kind::List || kind_ == Kind::Tuple; }
  bool is_map() const noexcept { return kind_ == Kind::Map; }
  bool is_table() const noexcept { return kind_ == Kind::Table; }
  bool is_object() const noexcept { return kind_ == Kind::Object; }

  // Strict accessors: throw TypeError on the wrong kind.
  bool as_bool() const;
  int64_t as_int() const;        // int or bool
  double as_float() const;       // int, bool or float, converted
  const std::string& as_str() const;
  std::string& as_str();
  const List& as_list() const;   // list, tuple or set elements
  List& as_list();
  const Record& as_map() const;
  Record& as_map();
  const std::shared_ptr<const Table>& as_table() const;
  const Opaque& as_object() const;

  // Python truth value: None, False, 0, 0.0, "", empty containers are false.
  bool truthy() const noexcept;

  // Convenience for maps: v["key"] reads (throws KeyError / TypeError).
  const Value& operator[](std::string_view key) const;
  Value& operator[](std::string_view key);  // inserts None when missing

  // Python equality (==) and hash (consistent with equality, as Python's hash).
  friend bool operator==(const Value& a, const Value& b) noexcept;
  friend bool operator!=(const Value& a, const Value& b) noexcept { return !(a == b); }
  size_t hash() const noexcept;

 private:
  void destroy() noexcept;
  void copy_from(const Value& o);
  void move_from(Value&& o) noexcept;

  Kind kind_;
  union {
    bool b_;
    int64_t i_;
    double d_;
    std::string s_;
    Box<List> l_;      // List, Tuple, Set
    Box<Record> m_;    // Map
    std::shared_ptr<const Table> t_;
    Opaque o_;
  };
};

struct ValueHash {
  size_t operator()(const Value& v) const noexcept { return v.hash(); }
};

// Insertion-ordered map from Value keys to Values, as a Python dict.
class Record {
 public:
  using Entry = std::pair<Value, Value>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  Record();
  Record(std::initializer_list<Entry> init);
  Record(const Record&);
  Record(Record&&) noexcept;
  Record& operator=(const Record&);
  Record& operator=(Record&&) noexcept;
  ~Record();

  size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  bool contains(const Value& key) const noexcept { return find(key) != nullptr; }

  // Read: throws KeyError with the key's repr when missing.
  const Value& at(const Value& key) const;
  Value& at(const Value& key);
  // Pointer to the value or nullptr.
  const Value* find(const Value& key) const noexcept;
  Value* find(const Value& key) noexcept;
  // Python's dict.get(key, default).
  Value get(const Value& key, Value dflt = Value()) const;
  // Sets key to v: replaces in place when present, else appends. Returns the stored value.
  Value& set(const Value& key, Value v);
  // Python's d[key] on assignment: inserts None when missing, returns a reference.
  Value& operator[](const Value& key);
  // Merges every entry of o into this (Python's dict.update).
  void update(const Record& o);
  // Removes the key; returns whether it was there.
  bool erase(const Value& key);
  void clear() noexcept;
  void reserve(size_t n);
  // Appends an entry whose key the caller knows to be absent (building from a dict, say).
  Value& append_new(Value key, Value v);

  iterator begin() noexcept { return entries_.begin(); }
  iterator end() noexcept { return entries_.end(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  const std::vector<Entry>& entries() const noexcept { return entries_; }

  std::vector<Value> keys() const;
  std::vector<Value> values() const;

  friend bool operator==(const Record& a, const Record& b) noexcept;  // order-insensitive

 private:
  void reindex();
  std::vector<Entry> entries_;
  // Index from key to position, built once the record grows past a few entries.
  struct Index;
  std::unique_ptr<Index> index_;
};

}  // namespace fg
