// Values: interned texts, shared bodies, construction, access, equality and hash, and Record.
#include "core/value.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <new>
#include <mutex>
#include <unordered_map>

#ifdef FG_WITH_MIMALLOC
#include <mimalloc.h>
#endif

#include "core/textforms.hpp"

namespace fg {

// ---------------------------------------------------------------- interned texts

namespace {

// Longer texts are not keys worth keeping for the life of the process.
constexpr size_t kMaxInternedLength = 128;
// A bound on the table, so a stream of distinct keys (ids, say) cannot grow it without end.
constexpr size_t kMaxInternedPerShard = 1u << 14;
constexpr size_t kShards = 64;

// Sharded by hash, so threads interning different keys rarely meet on one lock.
struct InternShard {
  std::mutex mu;
  std::unordered_map<std::string_view, const InternedText*> map;
};

InternShard* intern_shards() {
  static InternShard* shards = new InternShard[kShards];  // never destroyed: entries are immortal
  return shards;
}

}  // namespace

const InternedText* intern(std::string_view s) {
  if (s.size() > kMaxInternedLength) return nullptr;
  const size_t h = std::hash<std::string_view>()(s);
  // Each thread remembers the entries it met last, so the keys of the records it builds over
  // and over are found without a lock.
  thread_local const InternedText* recent[256] = {};
  const InternedText*& seen = recent[h & 255];
  if (seen && seen->hash == h && seen->text == s) return seen;
  InternShard& shard = intern_shards()[(h >> 8) % kShards];
  std::lock_guard lk(shard.mu);
  auto it = shard.map.find(s);
  if (it != shard.map.end()) return seen = it->second;
  if (shard.map.size() >= kMaxInternedPerShard) return nullptr;
  auto* e = new InternedText{std::string(s), h};
  shard.map.emplace(std::string_view(e->text), e);
  return seen = e;
}

size_t interned_count() {
  size_t n = 0;
  InternShard* shards = intern_shards();
  for (size_t i = 0; i < kShards; ++i) {
    std::lock_guard lk(shards[i].mu);
    n += shards[i].map.size();
  }
  return n;
}

// ---------------------------------------------------------------- shared bodies

void* body_allocate(size_t bytes) {
#ifdef FG_WITH_MIMALLOC
  if (void* p = mi_malloc(bytes)) return p;
  throw std::bad_alloc();
#else
  return ::operator new(bytes);
#endif
}

void body_free(void* p) noexcept {
#ifdef FG_WITH_MIMALLOC
  mi_free(p);
#else
  ::operator delete(p);
#endif
}

// Bodies live in body storage (body_allocate), as their entries do.
struct BodyStorage {
  static void* operator new(size_t bytes) { return body_allocate(bytes); }
  static void operator delete(void* p) noexcept { body_free(p); }
};

struct ListBody : BodyStorage {
  std::atomic<uint32_t> refs{1};
  List items;
  explicit ListBody(List l) : items(std::move(l)) {}
};

// Each value holds its own (objects are rare): a copy copies the owner's handle, which is what
// keeps the object alive.
struct OpaqueBody {
  Opaque o;
};

namespace {

inline void retain(std::atomic<uint32_t>& refs) noexcept { refs.fetch_add(1, std::memory_order_relaxed); }

// True when the caller dropped the last reference (and must free the body). Acquire-release, so
// the last owner sees every write made before the other owners let go.
inline bool release(std::atomic<uint32_t>& refs) noexcept {
  return refs.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

// Whether the caller holds the only reference. Acquire pairs with the release above: the other
// owners' reads of the body are over before the caller writes to it.
inline bool sole(const std::atomic<uint32_t>& refs) noexcept {
  return refs.load(std::memory_order_acquire) == 1;
}

}  // namespace

// ---------------------------------------------------------------- construction

Value::Value(const char* s) : kind_(Kind::Str), interned_(false) { new (&s_) std::string(s); }
Value::Value(std::string s) noexcept : kind_(Kind::Str), interned_(false) { new (&s_) std::string(std::move(s)); }
Value::Value(std::string_view s) : kind_(Kind::Str), interned_(false) { new (&s_) std::string(s); }
Value::Value(List l) : kind_(Kind::List), interned_(false) { l_ = new ListBody(std::move(l)); }
Value::Value(Record r) noexcept : kind_(Kind::Map), interned_(false) { new (&m_) Record(std::move(r)); }
Value::Value(std::shared_ptr<const Table> t) noexcept : kind_(Kind::Table), interned_(false) {
  new (&t_) std::shared_ptr<const Table>(std::move(t));
}
Value::Value(Opaque o) : kind_(Kind::Object), interned_(false) { o_ = new OpaqueBody{std::move(o)}; }

Value Value::key(std::string_view s) {
  if (const InternedText* k = intern(s)) return Value(k);
  return Value(s);
}

Value Value::tuple(List l) {
  Value v(std::move(l));
  v.kind_ = Kind::Tuple;
  return v;
}

namespace {
constexpr size_t kLinearSetSize = 16;  // sets this small are compared pairwise

// Positions of the elements of a list, by hash, for the larger sets.
std::unordered_multimap<size_t, size_t> hash_positions(const List& l) {
  std::unordered_multimap<size_t, size_t> pos;
  pos.reserve(l.size());
  for (size_t i = 0; i < l.size(); ++i) pos.emplace(l[i].hash(), i);
  return pos;
}

bool contains_by_hash(const std::unordered_multimap<size_t, size_t>& pos, const List& l, const Value& e,
                      size_t h) {
  auto [b, en] = pos.equal_range(h);
  for (auto it = b; it != en; ++it)
    if (l[it->second] == e) return true;
  return false;
}
}  // namespace

Value Value::set(List l) {
  List uniq;
  uniq.reserve(l.size());
  if (l.size() <= kLinearSetSize) {
    for (auto& e : l) {
      bool seen = false;
      for (const auto& u : uniq)
        if (u == e) {
          seen = true;
          break;
        }
      if (!seen) uniq.push_back(std::move(e));
    }
  } else {
    std::unordered_multimap<size_t, size_t> pos;
    pos.reserve(l.size());
    for (auto& e : l) {
      size_t h = e.hash();
      if (contains_by_hash(pos, uniq, e, h)) continue;
      pos.emplace(h, uniq.size());
      uniq.push_back(std::move(e));
    }
  }
  Value v(std::move(uniq));
  v.kind_ = Kind::Set;
  return v;
}

void Value::destroy() noexcept {
  if (interned_) {
    interned_ = false;
  } else {
    switch (kind_) {
      case Kind::Str: s_.~basic_string(); break;
      case Kind::List:
      case Kind::Tuple:
      case Kind::Set:
        if (release(l_->refs)) delete l_;
        break;
      case Kind::Map: m_.~Record(); break;
      case Kind::Table: t_.~shared_ptr(); break;
      case Kind::Object:
        delete o_;
        break;
      default: break;
    }
  }
  kind_ = Kind::None;
  record_class_ = 0;
  i_ = 0;
}

Value& Value::set_record_class(uint8_t c) {
  if (kind_ != Kind::Map) throw TypeError(std::string("only a dict has a record class, not ") + type_name());
  record_class_ = c;
  return *this;
}

// Called on a None value: takes o's kind and contents.
void Value::copy_from(const Value& o) {
  if (o.interned_) {
    k_ = o.k_;
  } else {
    switch (o.kind_) {
      case Kind::None:
      case Kind::Bool:
      case Kind::Int:
      case Kind::Float:
      case Kind::Date:
      case Kind::DateTime: i_ = o.i_; break;
      case Kind::Str: new (&s_) std::string(o.s_); break;
      case Kind::List:
      case Kind::Tuple:
      case Kind::Set:
        l_ = o.l_;
        retain(l_->refs);
        break;
      case Kind::Map: new (&m_) Record(o.m_); break;
      case Kind::Table: new (&t_) std::shared_ptr<const Table>(o.t_); break;
      case Kind::Object:
        o_ = new OpaqueBody{o.o_->o};
        break;
    }
  }
  kind_ = o.kind_;
  interned_ = o.interned_;
  record_class_ = o.record_class_;
}

// Called on a None value: takes o's kind and contents and leaves o None.
void Value::move_from(Value&& o) noexcept {
  kind_ = o.kind_;
  interned_ = o.interned_;
  record_class_ = o.record_class_;
  if (o.interned_ || word_kind(o.kind_)) {
    i_ = o.i_;
  } else {
    switch (o.kind_) {
      case Kind::Str: new (&s_) std::string(std::move(o.s_)); break;
      case Kind::List:
      case Kind::Tuple:
      case Kind::Set:
        l_ = o.l_;  // the body changes hands: o has nothing left to release
        o.kind_ = Kind::None;
        o.i_ = 0;
        return;
      case Kind::Map: new (&m_) Record(std::move(o.m_)); break;
      case Kind::Table: new (&t_) std::shared_ptr<const Table>(std::move(o.t_)); break;
      case Kind::Object:
        o_ = o.o_;  // the body changes hands, as a list's does
        o.kind_ = Kind::None;
        o.i_ = 0;
        return;
      default: break;
    }
  }
  o.destroy();
}

Value& Value::assign(const Value& o) {
  if (this != &o) {
    Value tmp(o);
    destroy();
    move_from(std::move(tmp));
  }
  return *this;
}
Value& Value::assign(Value&& o) noexcept {
  if (this != &o) {
    Value tmp(std::move(o));  // o may own *this (e.g. v = v.as_list()[0])
    destroy();
    move_from(std::move(tmp));
  }
  return *this;
}

bool Value::shares_body_with(const Value& o) const noexcept {
  if (kind_ != o.kind_ || interned_ || o.interned_) return false;
  switch (kind_) {
    case Kind::List:
    case Kind::Tuple:
    case Kind::Set: return l_ == o.l_;
    case Kind::Map: return m_.shares_body_with(o.m_);
    default: return false;
  }
}

// ---------------------------------------------------------------- access

const char* Value::type_name() const noexcept {
  switch (kind_) {
    case Kind::None: return "NoneType";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float";
    case Kind::Date: return "date";
    case Kind::DateTime: return "datetime";
    case Kind::Str: return "str";
    case Kind::List: return "list";
    case Kind::Tuple: return "tuple";
    case Kind::Set: return "set";
    case Kind::Map: return "dict";
    case Kind::Table: return "DataFrame";
    case Kind::Object: return o_->o.type_name.c_str();
  }
  return "?";
}

static TypeError wrong_kind(const Value& v, const char* want) {
  return TypeError(std::string("expected ") + want + ", got " + v.type_name());
}

bool Value::as_bool() const {
  if (kind_ != Kind::Bool) throw wrong_kind(*this, "bool");
  return i_ != 0;
}
int64_t Value::as_int() const {
  if (kind_ == Kind::Int) return i_;
  if (kind_ == Kind::Bool) return i_;
  throw wrong_kind(*this, "int");
}
double Value::as_float() const {
  if (kind_ == Kind::Float) return d_;
  if (kind_ == Kind::Int) return static_cast<double>(i_);
  if (kind_ == Kind::Bool) return i_ ? 1.0 : 0.0;
  throw wrong_kind(*this, "float");
}
Date Value::as_date() const {
  if (kind_ != Kind::Date) throw wrong_kind(*this, "date");
  return Date{static_cast<int32_t>(i_)};
}
DateTime Value::as_datetime() const {
  if (kind_ != Kind::DateTime) throw wrong_kind(*this, "datetime");
  return DateTime{i_};
}
const std::string& Value::as_str() const {
  if (kind_ != Kind::Str) throw wrong_kind(*this, "str");
  return interned_ ? k_->text : s_;
}
std::string& Value::as_str() {
  if (kind_ != Kind::Str) throw wrong_kind(*this, "str");
  if (interned_) {  // the caller may write: the text becomes this value's own
    const InternedText* k = k_;
    interned_ = false;
    new (&s_) std::string(k->text);
  }
  return s_;
}
const List& Value::as_list() const {
  if (kind_ != Kind::List && kind_ != Kind::Tuple && kind_ != Kind::Set) throw wrong_kind(*this, "list");
  return l_->items;
}
List& Value::as_list() {
  if (kind_ != Kind::List && kind_ != Kind::Tuple && kind_ != Kind::Set) throw wrong_kind(*this, "list");
  if (!sole(l_->refs)) {
    auto* own = new ListBody(l_->items);
    if (release(l_->refs)) delete l_;  // the other owners let go meanwhile
    l_ = own;
  }
  return l_->items;
}
const Record& Value::as_map() const {
  if (kind_ != Kind::Map) throw wrong_kind(*this, "dict");
  return m_;
}
Record& Value::as_map() {
  // The record makes its body its own in each of its non-const members.
  if (kind_ != Kind::Map) throw wrong_kind(*this, "dict");
  return m_;
}
const std::shared_ptr<const Table>& Value::as_table() const {
  if (kind_ != Kind::Table) throw wrong_kind(*this, "DataFrame");
  return t_;
}
const Opaque& Value::as_object() const {
  if (kind_ != Kind::Object) throw wrong_kind(*this, "object");
  return o_->o;
}

bool Value::truthy() const noexcept {
  switch (kind_) {
    case Kind::None: return false;
    case Kind::Bool:
    case Kind::Int: return i_ != 0;
    case Kind::Float: return d_ != 0.0;  // NaN is true, as in Python
    case Kind::Date:
    case Kind::DateTime: return true;
    case Kind::Str: return !text_view().empty();
    case Kind::List:
    case Kind::Tuple:
    case Kind::Set: return !l_->items.empty();
    case Kind::Map: return !m_.empty();
    case Kind::Table: return true;
    case Kind::Object: return true;
  }
  return false;
}

const Value& Value::operator[](std::string_view key) const { return as_map().at(Value(key)); }
Value& Value::operator[](std::string_view key) { return as_map()[Value(key)]; }

// ---------------------------------------------------------------- equality and hash

namespace {

// Exact comparison of an int64 with a double, as Python does.
bool int_eq_float(int64_t i, double d) {
  if (!std::isfinite(d) || d != std::floor(d)) return false;
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  return static_cast<int64_t>(d) == i;
}

bool numeric(Value::Kind k) { return k == Value::Kind::Bool || k == Value::Kind::Int || k == Value::Kind::Float; }

size_t mix(size_t h, size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }

}  // namespace

bool operator==(const Value& a, const Value& b) noexcept {
  using K = Value::Kind;
  if (a.interned_ && b.interned_) return a.k_ == b.k_;  // record keys: one entry per text
  if (numeric(a.kind_) && numeric(b.kind_)) {
    if (a.kind_ == K::Float || b.kind_ == K::Float) {
      if (a.kind_ == K::Float && b.kind_ == K::Float) return a.d_ == b.d_;
      const Value& f = a.kind_ == K::Float ? a : b;
      const Value& i = a.kind_ == K::Float ? b : a;
      return int_eq_float(i.as_int(), f.d_);
    }
    return a.as_int() == b.as_int();
  }
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case K::None: return true;
    case K::Date:
    case K::DateTime: return a.i_ == b.i_;
    case K::Str:
      if (a.interned_ && b.interned_) return a.k_ == b.k_;  // one entry per text
      return a.text_view() == b.text_view();
    case K::List:
    case K::Tuple: {
      const List &x = a.l_->items, &y = b.l_->items;
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!(x[i] == y[i])) return false;
      return true;
    }
    case K::Set: {
      const List &x = a.l_->items, &y = b.l_->items;
      if (x.size() != y.size()) return false;
      if (x.size() <= kLinearSetSize) {
        for (const auto& e : x) {
          bool found = false;
          for (const auto& f : y)
            if (e == f) {
              found = true;
              break;
            }
          if (!found) return false;
        }
        return true;
      }
      try {
        auto pos = hash_positions(y);
        for (const auto& e : x)
          if (!contains_by_hash(pos, y, e, e.hash())) return false;
        return true;
      } catch (...) {  // out of memory: equality is noexcept
        return false;
      }
    }
    case K::Map: return a.m_ == b.m_;
    case K::Table: return a.t_ == b.t_;
    case K::Object:
      // Objects with a fixed text (big ints) are equal by value; any other only to itself.
      if (!a.o_->o.text.empty() || !b.o_->o.text.empty())
        return a.o_->o.ptr == b.o_->o.ptr || (a.o_->o.text == b.o_->o.text && a.o_->o.type_name == b.o_->o.type_name);
      return a.o_->o.ptr == b.o_->o.ptr;
    default: return false;
  }
}

size_t Value::hash() const noexcept {
  switch (kind_) {
    case Kind::None: return 0x5f3759df;
    case Kind::Bool: return i_ ? 1 : 0;
    case Kind::Int: return std::hash<int64_t>()(i_);
    case Kind::Float:
      if (std::isfinite(d_) && d_ == std::floor(d_) && d_ >= -9223372036854775808.0 && d_ < 9223372036854775808.0)
        return std::hash<int64_t>()(static_cast<int64_t>(d_));
      return std::hash<double>()(d_);
    case Kind::Date: return mix(0xd47e, std::hash<int64_t>()(i_));
    case Kind::DateTime: return mix(0xd47e71, std::hash<int64_t>()(i_));
    case Kind::Str: return interned_ ? k_->hash : std::hash<std::string_view>()(s_);
    case Kind::List:
    case Kind::Tuple: {
      size_t h = 0x345678;
      for (const auto& e : l_->items) h = mix(h, e.hash());
      return h;
    }
    case Kind::Set: {
      size_t h = 0x1234;
      for (const auto& e : l_->items) h ^= e.hash() * 0x9e3779b97f4a7c15ULL;  // order-free
      return h;
    }
    case Kind::Map: return 0x7777 + m_.size();
    case Kind::Table: return std::hash<const void*>()(t_.get());
    case Kind::Object:
      if (!o_->o.text.empty()) return std::hash<std::string>()(o_->o.text);
      return std::hash<const void*>()(o_->o.ptr.get());
  }
  return 0;
}

// ---------------------------------------------------------------- Record

namespace {
constexpr size_t kIndexFrom = 8;  // records this small are searched linearly

uint32_t slot_hash(const Value& key) noexcept {
  // Spread the key's hash (small ints hash to themselves) before it picks a slot.
  const size_t h = key.interned() ? key.interned()->hash : key.hash();
  return static_cast<uint32_t>((static_cast<uint64_t>(h) * 0x9E3779B97F4A7C15ULL) >> 32);
}

// Key equality with the interned case (every stored text key, most probes) inline.
inline bool same_key(const Value& stored, const Value& key) noexcept {
  if (stored.interned() && key.interned()) return stored.interned() == key.interned();
  return stored == key;
}
}  // namespace

// Open-addressing table (linear probing) of entry positions. It holds no keys, only positions
// and hash fragments, so copying a record copies it with one memcpy-like vector copy.
struct Record::Index : BodyStorage {
  struct Slot {
    uint32_t pos1;  // entry position + 1; 0 marks an empty slot
    uint32_t hash;
  };
  std::vector<Slot, BodyAllocator<Slot>> slots;
  size_t mask = 0;

  explicit Index(size_t entries) {
    size_t cap = 16;
    while (cap < entries * 2) cap <<= 1;
    slots.assign(cap, Slot{0, 0});
    mask = cap - 1;
  }

  // Doubles the table, placing members by their stored hashes (no key is hashed again).
  void grow() {
    std::vector<Slot, BodyAllocator<Slot>> old(slots.size() * 2, Slot{0, 0});
    old.swap(slots);
    mask = slots.size() - 1;
    for (const Slot& s : old)
      if (s.pos1) {
        size_t i = s.hash & mask;
        while (slots[i].pos1) i = (i + 1) & mask;
        slots[i] = s;
      }
  }

  void insert(uint32_t hash, size_t pos) {
    size_t i = hash & mask;
    while (slots[i].pos1) i = (i + 1) & mask;
    slots[i] = Slot{static_cast<uint32_t>(pos + 1), hash};
  }

  // Slot of key, or npos.
  size_t find(const Entries& entries, const Value& key, uint32_t hash) const noexcept {
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& s = slots[i];
      if (!s.pos1) return static_cast<size_t>(-1);
      if (s.hash == hash && same_key(entries[s.pos1 - 1].first, key)) return i;
    }
  }

  // Empties slot i, shifting later members of its probe run back (no tombstones).
  void remove_slot(size_t i) {
    size_t j = i;
    for (;;) {
      j = (j + 1) & mask;
      if (!slots[j].pos1) break;
      size_t home = slots[j].hash & mask;
      bool movable = (j > i) ? (home <= i || home > j) : (home <= i && home > j);
      if (movable) {
        slots[i] = slots[j];
        i = j;
      }
    }
    slots[i] = Slot{0, 0};
  }
};

struct RecordBody : BodyStorage {
  std::atomic<uint32_t> refs{1};
  Record::Entries entries;
  // Index from key to position, built once the record grows past a few entries.
  std::unique_ptr<Record::Index> index;
  // The key layout the leading entries follow (Record::stamp), or nullptr.
  const KeyLayout* layout = nullptr;

  RecordBody() = default;
  RecordBody(const RecordBody& o)
      : index(o.index ? std::make_unique<Record::Index>(*o.index) : nullptr), layout(o.layout) {
    // A copy of a record short of its layout has room for the layout's keys still to come.
    entries.reserve(layout ? std::max(o.entries.size(), layout->size()) : o.entries.size());
    entries.insert(entries.end(), o.entries.begin(), o.entries.end());
  }

  const Value* find(const Value& key) const noexcept {
    if (index) {
      size_t slot = index->find(entries, key, slot_hash(key));
      return slot == static_cast<size_t>(-1) ? nullptr : &entries[index->slots[slot].pos1 - 1].second;
    }
    if (layout) {
      // A layout key can only stand at its own position; other keys follow the layout's.
      const size_t p = layout->find(key);
      if (p != KeyLayout::npos) return p < entries.size() ? &entries[p].second : nullptr;
      for (size_t i = layout->size(); i < entries.size(); ++i)
        if (same_key(entries[i].first, key)) return &entries[i].second;
      return nullptr;
    }
    for (const auto& e : entries)
      if (same_key(e.first, key)) return &e.second;
    return nullptr;
  }

  // An index pays once the record outgrows a linear search: past kIndexFrom entries, or for a
  // record with a layout, past kIndexFrom entries beyond the layout's.
  bool wants_index() const noexcept {
    return entries.size() > kIndexFrom && !(layout && entries.size() <= layout->size() + kIndexFrom);
  }

  void drop_layout() {
    layout = nullptr;
    if (!index && wants_index()) reindex();
  }

  void reindex() {
    if (!wants_index()) {
      index.reset();
      return;
    }
    // Sized for the reserved capacity too, so a record built to a known size never regrows it.
    auto idx = std::make_unique<Record::Index>(std::max(entries.size(), entries.capacity()));
    for (size_t i = 0; i < entries.size(); ++i) idx->insert(slot_hash(entries[i].first), i);
    index = std::move(idx);
  }

  Value& append_new(Value key, Value v, bool intern_key = true) {
    // Text keys are interned, so every later lookup by an interned key is an address compare.
    if (intern_key && key.is_str() && !key.interned())
      if (const InternedText* k = intern(key.as_str())) key = Value(k);
    // A key appended inside the layout's length keeps the layout only where it is the layout's.
    if (layout && entries.size() < layout->size() && !same_key(layout->key(entries.size()), key)) layout = nullptr;
    entries.emplace_back(std::move(key), std::move(v));
    if (index) {
      if (entries.size() * 2 > index->slots.size()) index->grow();
      index->insert(slot_hash(entries.back().first), entries.size() - 1);
    } else if (wants_index()) {
      reindex();
    }
    return entries.back().second;
  }
};

namespace {
const Record::Entries& no_entries() {
  static const Record::Entries none;
  return none;
}
}  // namespace

RecordBody& Record::own() {
  if (!b_) {
    b_ = new RecordBody();
  } else if (!sole(b_->refs)) {
    auto* mine = new RecordBody(*b_);
    if (release(b_->refs)) delete b_;  // the other owners let go meanwhile
    b_ = mine;
  }
  return *b_;
}

Record::Record(std::initializer_list<Entry> init) : b_(nullptr) {
  reserve(init.size());
  for (const auto& e : init) set(e.first, e.second);
}
Record::Record(const Record& o) noexcept : b_(o.b_) {
  if (b_) retain(b_->refs);
}
Record& Record::operator=(const Record& o) noexcept {
  RecordBody* old = b_;
  b_ = o.b_;  // taken before the old body goes: o may live inside it
  if (b_) retain(b_->refs);
  if (old && release(old->refs)) delete old;
  return *this;
}
Record& Record::operator=(Record&& o) noexcept {
  if (this != &o) {
    RecordBody* old = b_;
    b_ = o.b_;  // o may live inside the old body
    o.b_ = nullptr;
    if (old && release(old->refs)) delete old;
  }
  return *this;
}
Record::~Record() {
  if (b_ && release(b_->refs)) delete b_;
}

size_t Record::size() const noexcept { return b_ ? b_->entries.size() : 0; }

const Record::Entries& Record::entries() const noexcept { return b_ ? b_->entries : no_entries(); }
// The writable iterators reach the keys: a record walked through them keeps no layout.
Record::iterator Record::begin() {
  RecordBody& b = own();
  if (b.layout) b.drop_layout();
  return b.entries.begin();
}
Record::iterator Record::end() {
  RecordBody& b = own();
  if (b.layout) b.drop_layout();
  return b.entries.end();
}

KeyLayout::KeyLayout(const std::vector<std::string_view>& keys) {
  keys_.reserve(keys.size());
  for (std::string_view k : keys) keys_.push_back(Value::key(k));
  size_t n = 8;
  while (n < keys_.size() * 4) n *= 2;
  table_.assign(n, 0);
  for (size_t i = 0; i < keys_.size(); ++i) {
    size_t s = slot_hash(keys_[i]) & (n - 1);
    while (table_[s]) s = (s + 1) & (n - 1);
    table_[s] = static_cast<uint32_t>(i + 1);
  }
}
size_t KeyLayout::find(const Value& key) const noexcept {
  if (!key.is_str()) return npos;
  const size_t mask = table_.size() - 1;
  for (size_t s = slot_hash(key) & mask; table_[s]; s = (s + 1) & mask)
    if (same_key(keys_[table_[s] - 1], key)) return table_[s] - 1;
  return npos;
}
const Value& KeyLayout::key(size_t n) const noexcept { return keys_[n]; }
size_t KeyLayout::position(std::string_view key) const noexcept {
  for (size_t i = 0; i < keys_.size(); ++i)
    if (keys_[i].as_str() == key) return i;
  return npos;
}

bool Record::stamp(const KeyLayout& layout) {
  // A record keeps a layout only while its keys follow it: no need to compare them again.
  if (b_ && b_->layout == &layout) return true;
  const auto& e = entries();
  const size_t n = std::min(e.size(), layout.size());
  for (size_t i = 0; i < n; ++i)
    if (!same_key(layout.key(i), e[i].first)) return false;
  RecordBody& b = own();
  b.layout = &layout;
  if (b.index && !b.wants_index()) b.index.reset();  // the layout's table finds the keys now
  return true;
}
const KeyLayout* Record::layout() const noexcept { return b_ ? b_->layout : nullptr; }
const Value& Record::value_at(size_t n) const noexcept { return b_->entries[n].second; }
Value& Record::value_at(size_t n) { return own().entries[n].second; }
Record::ValuesInPlace Record::values_in_place() { return ValuesInPlace(&own().entries); }
bool Record::shared() const noexcept { return b_ && !sole(b_->refs); }

void Record::own_with_second(Record& second) {
  if (!b_ || sole(b_->refs)) return;
  RecordBody* s = second.b_;
  if (s && s != b_ && sole(s->refs) && s->layout == b_->layout && s->entries.size() == b_->entries.size()) {
    const Entries& from = b_->entries;
    Entries& to = s->entries;
    bool same_keys = true;
    for (size_t n = 0; same_keys && n < from.size(); ++n) same_keys = to[n].first.same_word(from[n].first);
    if (same_keys) {
      for (size_t n = 0; n < from.size(); ++n) {
        const Value& src = from[n].second;
        Value& dst = to[n].second;
        if (dst.same_word(src)) continue;
        if (src.is_str() && dst.is_str() && !src.interned() && !dst.interned()) {
          // A text over a text: written into the string already there (no allocation while it fits).
          std::string& text = dst.as_str();
          if (text != src.as_str()) text.assign(src.as_str());
          continue;
        }
        dst = src;
      }
      std::swap(b_, second.b_);
      return;
    }
  }
  second = *this;
}
Record::const_iterator Record::begin() const noexcept { return entries().begin(); }
Record::const_iterator Record::end() const noexcept { return entries().end(); }

const Value* Record::find(const Value& key) const noexcept { return b_ ? b_->find(key) : nullptr; }
size_t Record::position_of(const Value& key) const noexcept {
  const Value* v = b_ ? b_->find(key) : nullptr;
  if (!v) return npos;
  // Entries are contiguous: the entry holding *v is found from the first entry's value.
  const char* first = reinterpret_cast<const char*>(&b_->entries.front().second);
  return static_cast<size_t>(reinterpret_cast<const char*>(v) - first) / sizeof(Entry);
}
Value* Record::find(const Value& key) {
  if (!b_) return nullptr;
  if (!sole(b_->refs)) {
    if (!b_->find(key)) return nullptr;  // a miss changes nothing: no copy for it
    own();
  }
  return const_cast<Value*>(b_->find(key));
}

const Value& Record::at(const Value& key) const {
  if (const Value* v = find(key)) return *v;
  throw KeyError(repr(key));
}
Value& Record::at(const Value& key) {
  if (Value* v = find(key)) return *v;
  throw KeyError(repr(key));
}

Value Record::get(const Value& key, Value dflt) const {
  if (const Value* v = find(key)) return *v;
  return dflt;
}
Value Record::get(const Value& key) const { return get(key, Value()); }

Value& Record::set(const Value& key, Value v) {
  if (key.is_str() && !key.interned()) {
    // Interned first: its one hash serves the search and the insertion, and the search then
    // compares addresses.
    if (const InternedText* k = intern(key.as_str())) return set(Value(k), std::move(v));
  }
  RecordBody& b = own();
  if (b.index) {
    // One hash serves both the search and the insertion.
    const uint32_t h = slot_hash(key);
    size_t slot = b.index->find(b.entries, key, h);
    if (slot != static_cast<size_t>(-1)) {
      Value& cur = b.entries[b.index->slots[slot].pos1 - 1].second;
      cur = std::move(v);
      return cur;
    }
    return b.append_new(key, std::move(v));
  }
  if (Value* cur = const_cast<Value*>(b.find(key))) {
    *cur = std::move(v);
    return *cur;
  }
  return b.append_new(key, std::move(v));
}

Value& Record::operator[](const Value& key) {
  RecordBody& b = own();
  if (Value* cur = const_cast<Value*>(b.find(key))) return *cur;
  return b.append_new(key, Value());
}

void Record::update(const Record& o) {
  if (o.b_ == b_) return;  // itself, or a copy that shares its body: nothing changes
  if (!b_) {
    *this = o;  // shares o's body until one side changes
    return;
  }
  for (const auto& e : o.entries()) set(e.first, e.second);
}

bool Record::erase(const Value& key) {
  if (!static_cast<const Record&>(*this).find(key)) return false;
  RecordBody& b = own();
  size_t pos;
  if (b.index) {
    size_t slot = b.index->find(b.entries, key, slot_hash(key));
    pos = b.index->slots[slot].pos1 - 1;
    b.index->remove_slot(slot);
  } else {
    auto it = std::find_if(b.entries.begin(), b.entries.end(), [&](const Entry& e) { return e.first == key; });
    pos = static_cast<size_t>(it - b.entries.begin());
  }
  b.entries.erase(b.entries.begin() + static_cast<std::ptrdiff_t>(pos));
  if (b.index) {
    if (b.entries.size() <= kIndexFrom) {
      b.index.reset();
    } else {
      for (auto& s : b.index->slots)
        if (s.pos1 > pos + 1) --s.pos1;
    }
  }
  if (b.layout && pos < b.layout->size()) b.drop_layout();
  return true;
}

void Record::clear() noexcept {
  if (b_ && release(b_->refs)) delete b_;
  b_ = nullptr;
}

void Record::reserve(size_t n) {
  RecordBody& b = own();
  b.entries.reserve(n);
}

void Record::reserve_own(size_t n) {
  if (b_ && !sole(b_->refs)) {
    auto* mine = new RecordBody();
    mine->layout = b_->layout;
    mine->entries.reserve(std::max({n, b_->entries.size(), b_->layout ? b_->layout->size() : size_t{0}}));
    mine->entries.insert(mine->entries.end(), b_->entries.begin(), b_->entries.end());
    mine->reindex();  // sized for the room: the keys still to come fit without a regrowth
    if (release(b_->refs)) delete b_;  // the other owners let go meanwhile
    b_ = mine;
    return;
  }
  RecordBody& b = own();
  if (b.entries.capacity() >= n) return;
  b.entries.reserve(n);
  if (b.index) b.reindex();
}

Value& Record::append_new(Value key, Value v) { return own().append_new(std::move(key), std::move(v)); }

Value& Record::append_plain(Value key, Value v) {
  return own().append_new(std::move(key), std::move(v), false);
}

std::vector<Value> Record::keys() const {
  std::vector<Value> out;
  out.reserve(size());
  for (const auto& e : entries()) out.push_back(e.first);
  return out;
}
std::vector<Value> Record::values() const {
  std::vector<Value> out;
  out.reserve(size());
  for (const auto& e : entries()) out.push_back(e.second);
  return out;
}

bool operator==(const Record& a, const Record& b) noexcept {
  if (a.size() != b.size()) return false;
  for (const auto& e : a.entries()) {
    const Value* o = b.find(e.first);
    if (!o || !(*o == e.second)) return false;
  }
  return true;
}

}  // namespace fg
