#include "core/value.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <new>
#include <unordered_map>

#include "core/textforms.hpp"

namespace fg {

// ---------------------------------------------------------------- construction

Value::Value() noexcept : kind_(Kind::None), i_(0) {}
Value::Value(std::nullptr_t) noexcept : Value() {}
Value::Value(bool b) noexcept : kind_(Kind::Bool), b_(b) {}
Value::Value(int i) noexcept : kind_(Kind::Int), i_(i) {}
Value::Value(long i) noexcept : kind_(Kind::Int), i_(i) {}
Value::Value(long long i) noexcept : kind_(Kind::Int), i_(i) {}
Value::Value(unsigned i) noexcept : kind_(Kind::Int), i_(i) {}
Value::Value(double d) noexcept : kind_(Kind::Float), d_(d) {}
Value::Value(const char* s) : kind_(Kind::Str) { new (&s_) std::string(s); }
Value::Value(std::string s) noexcept : kind_(Kind::Str) { new (&s_) std::string(std::move(s)); }
Value::Value(std::string_view s) : kind_(Kind::Str) { new (&s_) std::string(s); }
Value::Value(List l) : kind_(Kind::List) { new (&l_) Box<List>(std::move(l)); }
Value::Value(Record r) : kind_(Kind::Map) { new (&m_) Box<Record>(std::move(r)); }
Value::Value(std::shared_ptr<const Table> t) noexcept : kind_(Kind::Table) {
  new (&t_) std::shared_ptr<const Table>(std::move(t));
}
Value::Value(Opaque o) : kind_(Kind::Object) { new (&o_) Opaque(std::move(o)); }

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
  switch (kind_) {
    case Kind::Str: s_.~basic_string(); break;
    case Kind::List:
    case Kind::Tuple:
    case Kind::Set: l_.~Box<List>(); break;
    case Kind::Map: m_.~Box<Record>(); break;
    case Kind::Table: t_.~shared_ptr(); break;
    case Kind::Object: o_.~Opaque(); break;
    default: break;
  }
  kind_ = Kind::None;
  i_ = 0;
}

void Value::copy_from(const Value& o) {
  switch (o.kind_) {
    case Kind::None: i_ = 0; break;
    case Kind::Bool: b_ = o.b_; break;
    case Kind::Int: i_ = o.i_; break;
    case Kind::Float: d_ = o.d_; break;
    case Kind::Str: new (&s_) std::string(o.s_); break;
    case Kind::List:
    case Kind::Tuple:
    case Kind::Set: new (&l_) Box<List>(o.l_); break;
    case Kind::Map: new (&m_) Box<Record>(o.m_); break;
    case Kind::Table: new (&t_) std::shared_ptr<const Table>(o.t_); break;
    case Kind::Object: new (&o_) Opaque(o.o_); break;
  }
  kind_ = o.kind_;
}

void Value::move_from(Value&& o) noexcept {
  switch (o.kind_) {
    case Kind::None: i_ = 0; break;
    case Kind::Bool: b_ = o.b_; break;
    case Kind::Int: i_ = o.i_; break;
    case Kind::Float: d_ = o.d_; break;
    case Kind::Str: new (&s_) std::string(std::move(o.s_)); break;
    case Kind::List:
    case Kind::Tuple:
    case Kind::Set: new (&l_) Box<List>(std::move(o.l_)); break;
    case Kind::Map: new (&m_) Box<Record>(std::move(o.m_)); break;
    case Kind::Table: new (&t_) std::shared_ptr<const Table>(std::move(o.t_)); break;
    case Kind::Object: new (&o_) Opaque(std::move(o.o_)); break;
  }
  kind_ = o.kind_;
  o.destroy();
}

Value::Value(const Value& o) : kind_(Kind::None) { copy_from(o); }
Value& Value::operator=(const Value& o) {
  if (this != &o) {
    Value tmp(o);
    destroy();
    move_from(std::move(tmp));
  }
  return *this;
}
Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    Value tmp(std::move(o));  // o may own *this (e.g. v = v.as_list()[0])
    destroy();
    move_from(std::move(tmp));
  }
  return *this;
}

// ---------------------------------------------------------------- access

const char* Value::type_name() const noexcept {
  switch (kind_) {
    case Kind::None: return "NoneType";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float";
    case Kind::Str: return "str";
    case Kind::List: return "list";
    case Kind::Tuple: return "tuple";
    case Kind::Set: return "set";
    case Kind::Map: return "dict";
    case Kind::Table: return "DataFrame";
    case Kind::Object: return o_.type_name.c_str();
  }
  return "?";
}

static TypeError wrong_kind(const Value& v, const char* want) {
  return TypeError(std::string("expected ") + want + ", got " + v.type_name());
}

bool Value::as_bool() const {
  if (kind_ != Kind::Bool) throw wrong_kind(*this, "bool");
  return b_;
}
int64_t Value::as_int() const {
  if (kind_ == Kind::Int) return i_;
  if (kind_ == Kind::Bool) return b_ ? 1 : 0;
  throw wrong_kind(*this, "int");
}
double Value::as_float() const {
  if (kind_ == Kind::Float) return d_;
  if (kind_ == Kind::Int) return static_cast<double>(i_);
  if (kind_ == Kind::Bool) return b_ ? 1.0 : 0.0;
  throw wrong_kind(*this, "float");
}
const std::string& Value::as_str() const {
  if (kind_ != Kind::Str) throw wrong_kind(*this, "str");
  return s_;
}
std::string& Value::as_str() {
  if (kind_ != Kind::Str) throw wrong_kind(*this, "str");
  return s_;
}
const List& Value::as_list() const {
  if (kind_ != Kind::List && kind_ != Kind::Tuple && kind_ != Kind::Set) throw wrong_kind(*this, "list");
  return *l_;
}
List& Value::as_list() {
  if (kind_ != Kind::List && kind_ != Kind::Tuple && kind_ != Kind::Set) throw wrong_kind(*this, "list");
  return *l_;
}
const Record& Value::as_map() const {
  if (kind_ != Kind::Map) throw wrong_kind(*this, "dict");
  return *m_;
}
Record& Value::as_map() {
  if (kind_ != Kind::Map) throw wrong_kind(*this, "dict");
  return *m_;
}
const std::shared_ptr<const Table>& Value::as_table() const {
  if (kind_ != Kind::Table) throw wrong_kind(*this, "DataFrame");
  return t_;
}
const Opaque& Value::as_object() const {
  if (kind_ != Kind::Object) throw wrong_kind(*this, "object");
  return o_;
}

bool Value::truthy() const noexcept {
  switch (kind_) {
    case Kind::None: return false;
    case Kind::Bool: return b_;
    case Kind::Int: return i_ != 0;
    case Kind::Float: return d_ != 0.0;  // NaN is true, as in Python
    case Kind::Str: return !s_.empty();
    case Kind::List:
    case Kind::Tuple:
    case Kind::Set: return !l_->empty();
    case Kind::Map: return !m_->empty();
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
    case K::Str: return a.s_ == b.s_;
    case K::List:
    case K::Tuple: {
      const List &x = *a.l_, &y = *b.l_;
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!(x[i] == y[i])) return false;
      return true;
    }
    case K::Set: {
      const List &x = *a.l_, &y = *b.l_;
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
    case K::Map: return *a.m_ == *b.m_;
    case K::Table: return a.t_ == b.t_;
    case K::Object:
      // Objects with a fixed text (big ints) are equal by value; any other only to itself.
      if (!a.o_.text.empty() || !b.o_.text.empty())
        return a.o_.ptr == b.o_.ptr || (a.o_.text == b.o_.text && a.o_.type_name == b.o_.type_name);
      return a.o_.ptr == b.o_.ptr;
    default: return false;
  }
}

size_t Value::hash() const noexcept {
  switch (kind_) {
    case Kind::None: return 0x5f3759df;
    case Kind::Bool: return b_ ? 1 : 0;
    case Kind::Int: return std::hash<int64_t>()(i_);
    case Kind::Float:
      if (std::isfinite(d_) && d_ == std::floor(d_) && d_ >= -9223372036854775808.0 && d_ < 9223372036854775808.0)
        return std::hash<int64_t>()(static_cast<int64_t>(d_));
      return std::hash<double>()(d_);
    case Kind::Str: return std::hash<std::string>()(s_);
    case Kind::List:
    case Kind::Tuple: {
      size_t h = 0x345678;
      for (const auto& e : *l_) h = mix(h, e.hash());
      return h;
    }
    case Kind::Set: {
      size_t h = 0x1234;
      for (const auto& e : *l_) h ^= e.hash() * 0x9e3779b97f4a7c15ULL;  // order-free
      return h;
    }
    case Kind::Map: return 0x7777 + m_->size();
    case Kind::Table: return std::hash<const void*>()(t_.get());
    case Kind::Object:
      if (!o_.text.empty()) return std::hash<std::string>()(o_.text);
      return std::hash<const void*>()(o_.ptr.get());
  }
  return 0;
}

// ---------------------------------------------------------------- Record

namespace {
constexpr size_t kIndexFrom = 8;  // records this small are searched linearly

uint32_t slot_hash(const Value& key) noexcept {
  // Spread the key's hash (small ints hash to themselves) before it picks a slot.
  return static_cast<uint32_t>((static_cast<uint64_t>(key.hash()) * 0x9E3779B97F4A7C15ULL) >> 32);
}
}  // namespace

// Open-addressing table (linear probing) of entry positions. It holds no keys, only positions
// and hash fragments, so copying a record copies it with one memcpy-like vector copy.
struct Record::Index {
  struct Slot {
    uint32_t pos1;  // entry position + 1; 0 marks an empty slot
    uint32_t hash;
  };
  std::vector<Slot> slots;
  size_t mask = 0;

  explicit Index(size_t entries) {
    size_t cap = 16;
    while (cap < entries * 2) cap <<= 1;
    slots.assign(cap, Slot{0, 0});
    mask = cap - 1;
  }

  // Doubles the table, placing members by their stored hashes (no key is hashed again).
  void grow() {
    std::vector<Slot> old(slots.size() * 2, Slot{0, 0});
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
  size_t find(const std::vector<Entry>& entries, const Value& key, uint32_t hash) const noexcept {
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& s = slots[i];
      if (!s.pos1) return static_cast<size_t>(-1);
      if (s.hash == hash && entries[s.pos1 - 1].first == key) return i;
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

Record::Record() = default;
Record::Record(std::initializer_list<Entry> init) {
  reserve(init.size());
  for (const auto& e : init) set(e.first, e.second);
}
Record::Record(const Record& o) : entries_(o.entries_) {
  if (o.index_) index_ = std::make_unique<Index>(*o.index_);
}
Record::Record(Record&& o) noexcept : entries_(std::move(o.entries_)), index_(std::move(o.index_)) {
  o.entries_.clear();
}
Record& Record::operator=(const Record& o) {
  if (this != &o) {
    Record tmp(o);  // o may live inside this record
    *this = std::move(tmp);
  }
  return *this;
}
Record& Record::operator=(Record&& o) noexcept {
  if (this != &o) {
    std::vector<Entry> entries = std::move(o.entries_);  // o may live inside this record
    std::unique_ptr<Index> index = std::move(o.index_);
    o.entries_.clear();
    entries_ = std::move(entries);
    index_ = std::move(index);
  }
  return *this;
}
Record::~Record() = default;

const Value* Record::find(const Value& key) const noexcept {
  if (index_) {
    size_t slot = index_->find(entries_, key, slot_hash(key));
    return slot == static_cast<size_t>(-1) ? nullptr : &entries_[index_->slots[slot].pos1 - 1].second;
  }
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}
Value* Record::find(const Value& key) noexcept {
  return const_cast<Value*>(static_cast<const Record*>(this)->find(key));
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

Value& Record::set(const Value& key, Value v) {
  if (index_) {
    // One hash serves both the search and the insertion.
    const uint32_t h = slot_hash(key);
    size_t slot = index_->find(entries_, key, h);
    if (slot != static_cast<size_t>(-1)) {
      Value& cur = entries_[index_->slots[slot].pos1 - 1].second;
      cur = std::move(v);
      return cur;
    }
    entries_.emplace_back(key, std::move(v));
    if (entries_.size() * 2 > index_->slots.size()) index_->grow();
    index_->insert(h, entries_.size() - 1);
    return entries_.back().second;
  }
  if (Value* cur = find(key)) {
    *cur = std::move(v);
    return *cur;
  }
  return append_new(key, std::move(v));
}

Value& Record::operator[](const Value& key) {
  if (Value* cur = find(key)) return *cur;
  return append_new(key, Value());
}

void Record::update(const Record& o) {
  if (&o == this) return;
  for (const auto& e : o.entries_) set(e.first, e.second);
}

bool Record::erase(const Value& key) {
  size_t pos;
  if (index_) {
    size_t slot = index_->find(entries_, key, slot_hash(key));
    if (slot == static_cast<size_t>(-1)) return false;
    pos = index_->slots[slot].pos1 - 1;
    index_->remove_slot(slot);
  } else {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
    if (it == entries_.end()) return false;
    pos = static_cast<size_t>(it - entries_.begin());
  }
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(pos));
  if (index_) {
    if (entries_.size() <= kIndexFrom) {
      index_.reset();
    } else {
      for (auto& s : index_->slots)
        if (s.pos1 > pos + 1) --s.pos1;
    }
  }
  return true;
}

void Record::clear() noexcept {
  entries_.clear();
  index_.reset();
}

void Record::reserve(size_t n) { entries_.reserve(n); }

Value& Record::append_new(Value key, Value v) {
  entries_.emplace_back(std::move(key), std::move(v));
  if (index_) {
    if (entries_.size() * 2 > index_->slots.size()) index_->grow();
    index_->insert(slot_hash(entries_.back().first), entries_.size() - 1);
  } else if (entries_.size() > kIndexFrom) {
    reindex();
  }
  return entries_.back().second;
}

void Record::reindex() {
  if (entries_.size() <= kIndexFrom) {
    index_.reset();
    return;
  }
  // Sized for the reserved capacity too, so a record built to a known size never regrows it.
  auto idx = std::make_unique<Index>(std::max(entries_.size(), entries_.capacity()));
  for (size_t i = 0; i < entries_.size(); ++i) idx->insert(slot_hash(entries_[i].first), i);
  index_ = std::move(idx);
}

std::vector<Value> Record::keys() const {
  std::vector<Value> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}
std::vector<Value> Record::values() const {
  std::vector<Value> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.second);
  return out;
}

bool operator==(const Record& a, const Record& b) noexcept {
  if (a.size() != b.size()) return false;
  for (const auto& e : a.entries_) {
    const Value* o = b.find(e.first);
    if (!o || !(*o == e.second)) return false;
  }
  return true;
}

}  // namespace fg
