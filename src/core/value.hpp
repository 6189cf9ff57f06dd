// Dynamic values of the gateway core: the shape Python data takes inside C++.
//
// A Value is None, bool, int (64-bit), float, date, date-time, text (UTF-8), list, tuple, set, an
// ordered map (Record), a table, or an opaque object owned by the binding layer. Values have value semantics:
// a copy never changes when the original does, and may be handed to another thread.
//
// Copies are cheap: a list or record copy shares its body (atomic reference count) and copies it
// only when one side writes through a non-const accessor (copy-on-write). So a reference or
// iterator taken from a non-const accessor belongs to that one value: it is valid until the value
// is next copied, assigned or changed, like an iterator of a container. Record keys that are texts
// are interned (see InternedText).
//
// Comparison follows Python: 1 == 1.0 == True, "1" != 1, NaN != NaN, a date equals only the same
// date and a date-time only the same date-time (never the date of its day). A Record keeps
// insertion order; replacing a value keeps its place; new keys append. Reading a missing key throws KeyError.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/calendar.hpp"

namespace fg {

class Value;
class Record;
class Table;  // columnar table (frame twin); defined in core/table.hpp

using List = std::vector<Value>;

// Storage of record bodies (the body, its entries, its key index) and list bodies. Built with
// mimalloc (FG_WITH_MIMALLOC) it comes from mimalloc's own heaps, apart from the process's malloc:
// a body is often freed by another thread than the one that made it (a notice let go by its
// consumer), which mimalloc takes without a lock and without the allocating thread's heap
// shrinking and growing again. Otherwise it is the global operator new. Any thread; throws
// std::bad_alloc when memory runs out.
void* body_allocate(size_t bytes);
void body_free(void* p) noexcept;

// A standard allocator over body_allocate: the entry vectors of record bodies.
template <class T>
struct BodyAllocator {
  using value_type = T;
  BodyAllocator() noexcept = default;
  template <class U>
  BodyAllocator(const BodyAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(body_allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t) noexcept { body_free(p); }
  template <class U>
  friend bool operator==(const BodyAllocator&, const BodyAllocator<U>&) noexcept {
    return true;
  }
};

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

// A text kept once for the whole process (record keys): equal texts share one entry, so two
// interned keys compare by address and hash by a stored figure, and copying one never allocates.
// Entries live as long as the process. `aux` is a slot for the binding layer (the key's Python
// object, made once); the core never reads it.
struct InternedText {
  std::string text;
  size_t hash;
  mutable std::atomic<void*> aux{nullptr};
};

// The process's entry for `s`, made on first use; nullptr for texts too long to be a key (or
// once the table is full), which then stay ordinary texts. Safe from any thread.
const InternedText* intern(std::string_view s);
// How many texts the process has interned so far (for tests and benchmarks that show a road
// keeps its keys out of the table). Takes each shard's lock in turn.
size_t interned_count();

// Shared bodies of lists and records (see Value: copy-on-write).
struct ListBody;
struct RecordBody;
struct OpaqueBody;

// A fixed sequence of text keys shared by many records of one shape (the quotes of one native
// record, say): a record stamped with it has the layout's n-th key as its n-th key, so a reader
// finds that member by position instead of by key. Made once and kept for the process.
class KeyLayout {
 public:
  explicit KeyLayout(const std::vector<std::string_view>& keys);
  size_t size() const noexcept { return keys_.size(); }
  // The n-th key (interned).
  const Value& key(size_t n) const noexcept;
  // The position of a key, or npos.
  size_t position(std::string_view key) const noexcept;
  size_t find(const Value& key) const noexcept;
  static constexpr size_t npos = static_cast<size_t>(-1);

 private:
  std::vector<Value> keys_;
  std::vector<uint32_t> table_;  // open addressing over key hashes: position + 1, 0 for free
};

// Insertion-ordered map from Value keys to Values, as a Python dict.
//
// A copy shares the body of the original until one of them is changed; every non-const member
// (the non-const begin/end/find/at/operator[] too, since their results can be written through)
// first makes the body this record's own. The reference count is atomic, so copies may live on
// different threads; one Record object is still used by one thread at a time.
class Record {
 public:
  using Entry = std::pair<Value, Value>;
  using Entries = std::vector<Entry, BodyAllocator<Entry>>;
  using iterator = Entries::iterator;
  using const_iterator = Entries::const_iterator;

  Record() noexcept : b_(nullptr) {}
  Record(std::initializer_list<Entry> init);
  Record(const Record&) noexcept;
  Record(Record&& o) noexcept : b_(o.b_) { o.b_ = nullptr; }
  Record& operator=(const Record&) noexcept;
  Record& operator=(Record&&) noexcept;
  ~Record();

  size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  bool contains(const Value& key) const noexcept { return find(key) != nullptr; }

  // Read: throws KeyError with the key's repr when missing.
  const Value& at(const Value& key) const;
  Value& at(const Value& key);
  // Pointer to the value or nullptr.
  const Value* find(const Value& key) const noexcept;
  Value* find(const Value& key);
  // The place of the key's entry (its position in entries()), or npos: a writer that keeps
  // positions beside the record finds one through the record's own index.
  size_t position_of(const Value& key) const noexcept;
  static constexpr size_t npos = static_cast<size_t>(-1);
  // Python's dict.get(key, default).
  Value get(const Value& key, Value dflt) const;
  Value get(const Value& key) const;  // None when missing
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
  // Makes the body this record's own with room for n entries: a body another record holds is
  // copied once straight into that size, its keys' index built once for it (where a write would
  // copy it at its own size and the next key regrow the copy); a body of its own only gains the
  // room. Keys, values, their order and the key layout stay as they are.
  void reserve_own(size_t n);
  // Appends an entry whose key the caller knows to be absent (building from a dict, say).
  Value& append_new(Value key, Value v);
  // The same, keeping a text key as given instead of interning it: for keys that come without
  // end over a day (order and trade ids), which the process's table would keep for good. Such a
  // key is found like any other, by its text.
  Value& append_plain(Value key, Value v);

  iterator begin();
  iterator end();
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;
  const Entries& entries() const noexcept;

  std::vector<Value> keys() const;
  std::vector<Value> values() const;

  // Key layout. stamp() gives the record `layout` when each of its first min(size(), layout
  // size) keys is the layout's key of that position, and says whether it now carries it. The
  // layout rides along with copies and with every change that keeps the keys in place (a value
  // replaced, a key appended: a key appended within the layout's length must be the layout's
  // key of that position); an erase of one of its keys, clear() or the writable iterators (which
  // could rewrite keys) drop it. layout() is nullptr for a record that carries none. A record
  // with a layout finds its keys through the layout's shared table, so a copy of it copies no
  // index of its own.
  bool stamp(const KeyLayout& layout);
  const KeyLayout* layout() const noexcept;
  // The value of the n-th entry (n < size()); the writable form makes the body this record's own.
  const Value& value_at(size_t n) const noexcept;
  Value& value_at(size_t n);
  // The values, writable by position with the keys untouched (so a layout stays): the body is
  // made this record's own once for all of them, where value_at checks at every call. Valid
  // until the record is next copied from or changed in another way.
  class ValuesInPlace {
   public:
    Value& operator[](size_t n) const noexcept;  // inline below, where Value is complete
    size_t size() const noexcept;

   private:
    friend class Record;
    explicit ValuesInPlace(Entries* entries) noexcept : entries_(entries) {}
    Entries* entries_;
  };
  ValuesInPlace values_in_place();

  // Whether both records share one body (no copy made yet): for tests and benchmarks.
  bool shares_body_with(const Record& o) const noexcept { return b_ && b_ == o.b_; }
  // Whether another record holds this one's body (a write would copy it first). Once false it
  // stays false until this record is copied.
  bool shared() const noexcept;
  // Makes this record writable without copying it into a fresh body while another holder shares
  // its body, for a writer that keeps one record written over and over (a cache whose records
  // readers hold for a while): `second` is the writer's spare. When `second`'s body is held by no
  // one else and has the same keys in the same places (and the same layout), this record's
  // values are written into it (each only where it differs in its bits) and the two records swap
  // bodies; otherwise `second` takes a share of this record's body, to serve once its other
  // holders let go, and this record stays shared (its next write copies it). Either way this
  // record's keys, values and layout are what they were.
  void own_with_second(Record& second);
  // Asks the processor to fetch the body ahead of a copy (a pass that copies many records waits
  // on each body's reference count in turn otherwise).
  void prefetch() const noexcept { __builtin_prefetch(b_, 1); }

  friend bool operator==(const Record& a, const Record& b) noexcept;  // order-insensitive

 private:
  friend struct RecordBody;
  struct Index;
  // The body, made this record's own (created when there is none).
  RecordBody& own();
  RecordBody* b_;
};

class Value {
 public:
  // The kinds up to DateTime are held in one 8-byte word with nothing to release.
  enum class Kind : uint8_t { None, Bool, Int, Float, Date, DateTime, Str, List, Tuple, Set, Map, Table, Object };

  Value() noexcept : kind_(Kind::None), interned_(false), i_(0) {}
  Value(std::nullptr_t) noexcept : Value() {}
  Value(bool b) noexcept : kind_(Kind::Bool), interned_(false), i_(b ? 1 : 0) {}
  Value(int i) noexcept : kind_(Kind::Int), interned_(false), i_(i) {}
  Value(long i) noexcept : kind_(Kind::Int), interned_(false), i_(i) {}
  Value(long long i) noexcept : kind_(Kind::Int), interned_(false), i_(i) {}
  Value(unsigned i) noexcept : kind_(Kind::Int), interned_(false), i_(i) {}
  Value(double d) noexcept : kind_(Kind::Float), interned_(false), d_(d) {}
  Value(Date d) noexcept : kind_(Kind::Date), interned_(false), i_(d.days) {}
  Value(DateTime t) noexcept : kind_(Kind::DateTime), interned_(false), i_(t.micros) {}
  Value(const char* s);
  Value(std::string s) noexcept;
  Value(std::string_view s);
  Value(List l);
  Value(Record r) noexcept;
  Value(std::shared_ptr<const Table> t) noexcept;
  Value(Opaque o);
  // An interned text (see InternedText): the form record keys take. Falls back to a plain text
  // when the text cannot be interned.
  static Value key(std::string_view s);
  explicit Value(const InternedText* k) noexcept : kind_(Kind::Str), interned_(true), k_(k) {}

  Value(const Value& o) : kind_(o.kind_), interned_(o.interned_) {
    if (is_word())
      i_ = o.i_;  // every scalar and an interned text is one 8-byte word
    else
      copy_from(o);
  }
  Value(Value&& o) noexcept : kind_(o.kind_), interned_(o.interned_) {
    if (is_word()) {
      i_ = o.i_;
      o.kind_ = Kind::None;  // a moved-from value is None, whatever it held
      o.interned_ = false;
      return;
    }
    kind_ = Kind::None;
    move_from(std::move(o));
  }
  Value& operator=(const Value& o) {
    if (is_word() && o.is_word()) {  // inline: quotes are filled field by field
      kind_ = o.kind_;
      interned_ = o.interned_;
      i_ = o.i_;
      return *this;
    }
    return assign(o);
  }
  Value& operator=(Value&& o) noexcept {
    if (is_word() && o.is_word()) {
      kind_ = o.kind_;
      interned_ = o.interned_;
      i_ = o.i_;
      o.kind_ = Kind::None;
      o.interned_ = false;
      return *this;
    }
    return assign(std::move(o));
  }
  ~Value() {
    if (!is_word()) destroy();
  }

  static Value tuple(List l);
  static Value set(List l);  // duplicates (by Python equality) are dropped, first kept

  Kind kind() const noexcept { return kind_; }
  // The record class of a map: 0 for a plain map (a Python dict); another number names the class
  // of the record library the map is an instance of (platform/records: record_class()), which the
  // binding makes of it when it hands the map to Python. It rides with copies and moves of the
  // value and through changes made via as_map(); equality and hashing ignore it. Setting it on a
  // value that is no map throws TypeError.
  uint8_t record_class() const noexcept { return record_class_; }
  Value& set_record_class(uint8_t c);
  const char* type_name() const noexcept;  // Python's type name: "NoneType", "int", "dict", ...

  bool is_none() const noexcept { return kind_ == Kind::None; }
  bool is_bool() const noexcept { return kind_ == Kind::Bool; }
  bool is_int() const noexcept { return kind_ == Kind::Int; }
  bool is_float() const noexcept { return kind_ == Kind::Float; }
  bool is_number() const noexcept {  // bool, int or float, as Python's numbers.Number
    return kind_ == Kind::Bool || kind_ == Kind::Int || kind_ == Kind::Float;
  }
  bool is_date() const noexcept { return kind_ == Kind::Date; }
  bool is_datetime() const noexcept { return kind_ == Kind::DateTime; }
  bool is_str() const noexcept { return kind_ == Kind::Str; }
  bool is_list() const noexcept { return kind_ == Kind::List; }
  bool is_tuple() const noexcept { return kind_ == Kind::Tuple; }
  bool is_set() const noexcept { return kind_ == Kind::Set; }
  bool is_sequence() const noexcept { return kind_ == Kind::List || kind_ == Kind::Tuple; }
  bool is_map() const noexcept { return kind_ == Kind::Map; }
  bool is_table() const noexcept { return kind_ == Kind::Table; }
  bool is_object() const noexcept { return kind_ == Kind::Object; }
  // The process's entry of an interned text, else nullptr.
  const InternedText* interned() const noexcept { return interned_ ? k_ : nullptr; }

  // Strict accessors: throw TypeError on the wrong kind. The non-const ones make a shared
  // body this value's own first (and an interned text a plain one).
  bool as_bool() const;
  int64_t as_int() const;        // int or bool
  double as_float() const;       // int, bool or float, converted
  Date as_date() const;
  DateTime as_datetime() const;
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

  // Whether both values share one list or record body (no copy made yet): for tests.
  bool shares_body_with(const Value& o) const noexcept;
  // Whether both are the same single-word value, bit for bit: same kind and the same 8 bytes (a
  // float's bits, so two NaNs of one payload are the same and 0.0 and -0.0 are not), or the same
  // interned text. False for anything held in a body. Inline, for loops over many members.
  bool same_word(const Value& o) const noexcept {
    return kind_ == o.kind_ && interned_ == o.interned_ && is_word() && i_ == o.i_;
  }
  // The number a Float or an Int value holds, read without a check of its kind: for loops over
  // many members that switch on kind() already (the conversion of every notice to Python).
  double float_word() const noexcept { return d_; }
  int64_t int_word() const noexcept { return i_; }

 private:
  // Held in one 8-byte word with nothing to release: a scalar or an interned text.
  static constexpr bool word_kind(Kind k) noexcept { return k <= Kind::DateTime; }
  bool is_word() const noexcept { return word_kind(kind_) || interned_; }
  Value& assign(const Value& o);
  Value& assign(Value&& o) noexcept;
  void destroy() noexcept;
  void copy_from(const Value& o);
  void move_from(Value&& o) noexcept;
  std::string_view text_view() const noexcept { return interned_ ? std::string_view(k_->text) : s_; }

  Kind kind_;
  bool interned_;  // a text held as k_ (never owned) rather than s_
  uint8_t record_class_ = 0;  // a map's record class (see record_class()); 0 for every other kind
  union {
    int64_t i_;  // an int, a bool as 0 / 1, a date's day count, a date-time's microseconds
    double d_;
    std::string s_;
    const InternedText* k_;
    ListBody* l_;      // List, Tuple, Set
    Record m_;         // Map
    std::shared_ptr<const Table> t_;
    // Held apart (objects are rare): a value stays the size of a text, which every record entry pays.
    OpaqueBody* o_;
  };
};

struct ValueHash {
  size_t operator()(const Value& v) const noexcept { return v.hash(); }
};

inline Value& Record::ValuesInPlace::operator[](size_t n) const noexcept { return (*entries_)[n].second; }
inline size_t Record::ValuesInPlace::size() const noexcept { return entries_->size(); }

}  // namespace fg
