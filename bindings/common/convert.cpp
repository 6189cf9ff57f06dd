// Python <-> Value conversion. These calls sit on the quote road, so the common kinds go through
// exact type checks and the raw C API; everything unusual falls to a slower generic path.
#include "common/convert.hpp"
#include "common/gil.hpp"

#include <Python.h>
#include <datetime.h>
#include <unistd.h>
#include <nanobind/stl/string.h>

#include "core/table.hpp"
#include "platform/records/record_kinds.hpp"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace nb = nanobind;

namespace fgpy {

namespace detail {
// Set by the last of the interpreter's exit calls (Py_AtExit), once nothing of Python is left:
// Py_IsInitialized() is false from the start of the shutdown already, when the thread that runs it
// still releases objects as it should.
std::atomic<bool> python_gone{false};
void mark_python_gone() { python_gone.store(true); }

// References dropped by threads that do not hold the GIL wait here until a thread that holds it
// converts something. Such threads never wait for the GIL (a core thread may hold data_lock, and
// taking the GIL while the interpreter finalizes would end the thread in the middle of C++ code).
struct PendingReleases {
  std::mutex mutex;
  std::vector<PyObject*> items;
  std::atomic<bool> any{false};
};

inline PendingReleases& pending_releases() {
  static auto* p = new PendingReleases();  // never destroyed: may be used after static teardown
  return *p;
}

// Releases what other threads dropped. Needs the GIL.
inline void drain_pending_releases() {
  PendingReleases& p = pending_releases();
  if (!p.any.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> items;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    items.swap(p.items);
    p.any.store(false, std::memory_order_release);
  }
  for (PyObject* o : items) Py_DECREF(o);
}

// Deleter of a wrapped Python object: releases it at once when this thread holds the GIL (the
// main thread too while the interpreter shuts down: its objects go with the rest then), else
// hands it to the next conversion or release_pending, which a thread that let go of the GIL to
// free a gateway calls once it has it back. Nothing is touched once the interpreter is gone. A
// named type, so that every extension module recognises objects wrapped by another one.
struct PyObjectRelease {
  void operator()(void* p) const noexcept {
    if (!p || python_gone.load()) return;
    // While the interpreter shuts down only the thread that shuts it down (the process's main
    // thread) holds the GIL, and late in the shutdown PyGILState_Check answers yes to any thread.
    const bool finalizing = interpreter_finalizing();
    if ((!finalizing || ::gettid() == ::getpid()) && PyGILState_Check()) {
      Py_DECREF(static_cast<PyObject*>(p));
      return;
    }
    PendingReleases& pending = pending_releases();
    try {
      std::lock_guard<std::mutex> lock(pending.mutex);
      pending.items.push_back(static_cast<PyObject*>(p));
      pending.any.store(true, std::memory_order_release);
    } catch (...) {
      // Out of memory: the object is leaked rather than released without the GIL.
    }
  }
};
}  // namespace detail

namespace {

using fg::Value;

using detail::PyObjectRelease;

[[noreturn]] void raise_python() { throw nb::python_error(); }

Value wrap(PyObject* o, std::string text = {}) {
  static const bool watched = Py_AtExit(detail::mark_python_gone) == 0;
  (void)watched;
  Py_INCREF(o);
  fg::Opaque op;
  op.ptr = std::shared_ptr<void>(static_cast<void*>(o), PyObjectRelease{});
  op.type_name = Py_TYPE(o)->tp_name;
  // Static types carry their module in tp_name ("datetime.datetime"); the short name is wanted.
  if (auto dot = op.type_name.rfind('.'); dot != std::string::npos) op.type_name.erase(0, dot + 1);
  op.text = std::move(text);
  return Value(std::move(op));
}

Value str_value(PyObject* o) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (s) return Value(std::string(s, static_cast<size_t>(n)));
  // Lone surrogates cannot be UTF-8; keep them the way Python's surrogatepass writes them.
  PyErr_Clear();
  PyObject* b = PyUnicode_AsEncodedString(o, "utf-8", "surrogatepass");
  if (!b) raise_python();
  std::string out(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
  Py_DECREF(b);
  return Value(std::move(out));
}

Value int_value(PyObject* o) {
  int overflow = 0;
  long long i = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (overflow == 0) {
    if (i == -1 && PyErr_Occurred()) raise_python();
    return Value(i);
  }
  // Beyond 64 bits: kept as the Python int itself, with its digits for the text forms.
  PyObject* r = PyLong_Type.tp_repr(o);
  if (!r) raise_python();
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(r, &n);
  std::string text = s ? std::string(s, static_cast<size_t>(n)) : std::string();
  Py_DECREF(r);
  if (!s) raise_python();
  return wrap(o, std::move(text));
}

struct RecursionGuard {
  RecursionGuard() {
    if (Py_EnterRecursiveCall(" while converting a Python object to a value")) raise_python();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

Value convert(PyObject* o);

// The datetime module's C interface (PyDateTimeAPI of <datetime.h>, one per translation unit),
// loaded on first use; false with a Python error set when it cannot be. Needs the GIL.
bool datetime_api() {
  if (PyDateTimeAPI) return true;
  PyDateTime_IMPORT;
  return PyDateTimeAPI != nullptr;
}

// A datetime.date itself (a datetime.datetime is a date too, but no date value).
bool is_plain_date(PyObject* o) {
  if (!datetime_api()) raise_python();
  return PyDate_CheckExact(o);
}

// A naive datetime.datetime itself. One with a time zone stays the object it is (the core's
// date-time has no zone), and so does one with fold=1, whose fold only a zone gives a meaning
// but which repr shows; subclasses (pandas' Timestamp with its nanoseconds) stay objects too.
bool is_naive_datetime(PyObject* o) {
  if (!datetime_api()) raise_python();
  return PyDateTime_CheckExact(o) && PyDateTime_DATE_GET_TZINFO(o) == Py_None && PyDateTime_DATE_GET_FOLD(o) == 0;
}

Value date_value(PyObject* o) {
  const std::optional<fg::Date> d = fg::Date::from_civil(PyDateTime_GET_YEAR(o),
      static_cast<unsigned>(PyDateTime_GET_MONTH(o)), static_cast<unsigned>(PyDateTime_GET_DAY(o)));
  return Value(*d);  // every Python date is a calendar day
}

PyObject* build_date(fg::Date d) {
  if (!datetime_api()) return nullptr;
  const fg::Date::Civil c = d.civil();
  // Years outside 1..9999 have no Python date: ValueError.
  return PyDate_FromDate(c.year, static_cast<int>(c.month), static_cast<int>(c.day));
}

Value datetime_value(PyObject* o) {
  const fg::DateTime::Civil c{PyDateTime_GET_YEAR(o),
                              static_cast<unsigned>(PyDateTime_GET_MONTH(o)),
                              static_cast<unsigned>(PyDateTime_GET_DAY(o)),
                              static_cast<unsigned>(PyDateTime_DATE_GET_HOUR(o)),
                              static_cast<unsigned>(PyDateTime_DATE_GET_MINUTE(o)),
                              static_cast<unsigned>(PyDateTime_DATE_GET_SECOND(o)),
                              static_cast<unsigned>(PyDateTime_DATE_GET_MICROSECOND(o))};
  return Value(*fg::DateTime::from_civil(c));  // every Python datetime is a calendar moment
}

// A back-test quote carries its instant twice (datetime, ctp_datetime), and a naive datetime is
// immutable: the last one made is handed out again for the same instant. Touched only with the
// GIL held.
PyObject* build_datetime(fg::DateTime t) {
  static PyObject* last = nullptr;  // owned; kept for the process
  static int64_t last_micros = 0;
  if (last && last_micros == t.micros) return Py_NewRef(last);
  if (!datetime_api()) return nullptr;
  const fg::DateTime::Civil c = t.civil();
  // Years outside 1..9999 have no Python datetime: ValueError.
  PyObject* r = PyDateTime_FromDateAndTime(c.year, static_cast<int>(c.month), static_cast<int>(c.day),
                                           static_cast<int>(c.hour), static_cast<int>(c.minute),
                                           static_cast<int>(c.second), static_cast<int>(c.microsecond));
  if (!r) return nullptr;
  Py_XSETREF(last, Py_NewRef(r));
  last_micros = t.micros;
  return r;
}

// Python str keys seen before, by object, with their interned entries: operation dicts are built
// from the same literal key objects again and again, so a key costs one lookup by address and no
// hashing of its text. The cache holds a reference to each key object (so an address is never
// reused while cached) and is touched only with the GIL held.
class KeyInterner {
 public:
  const fg::InternedText* get(PyObject* key) {
    // A small direct-mapped front: the keys of the dict being converted are met again at once.
    Recent& r = recent_[(reinterpret_cast<uintptr_t>(key) >> 4) & (kRecent - 1)];
    if (r.key == key) return r.text;
    auto it = map_.find(key);
    if (it != map_.end()) {
      r = Recent{key, it->second};
      return it->second;
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(key, &n);
    if (!s) {
      PyErr_Clear();  // not UTF-8 (lone surrogates): the slow path handles it
      return nullptr;
    }
    const fg::InternedText* k = fg::intern(std::string_view(s, static_cast<size_t>(n)));
    if (!k || map_.size() >= kMaxEntries) return k;
    Py_INCREF(key);
    map_.emplace(key, k);
    r = Recent{key, k};  // only cached objects enter the front, so its addresses stay alive
    return k;
  }

  static KeyInterner& instance() {
    static KeyInterner* cache = new KeyInterner();  // never destroyed: outlives the interpreter
    return *cache;
  }

 private:
  static constexpr size_t kMaxEntries = 16384;
  static constexpr size_t kRecent = 1024;
  struct Recent {
    PyObject* key = nullptr;
    const fg::InternedText* text = nullptr;
  };
  Recent recent_[kRecent];
  std::unordered_map<PyObject*, const fg::InternedText*> map_;
};

// The record class of a record library class (stratafold.mirastruct: Account, Quote, ...; the
// class itself, not a subclass of it), 0 for any other type. Nothing is imported: before the
// library is, no object can be one of its records.
uint8_t record_class_of_type(PyTypeObject* t) {
  static PyObject* classes[fg::kRecordKinds.size()] = {};  // kept for the process once found
  static bool found = false;
  if (!found) {
    PyObject* mod = PyImport_GetModule(nb::str("stratafold.mirastruct").ptr());
    if (!mod) {
      PyErr_Clear();
      return 0;
    }
    // A library still being imported may lack some classes yet: they are looked for again.
    found = true;
    for (fg::RecordKind k : fg::kRecordKinds) {
      PyObject*& cls = classes[static_cast<size_t>(k)];
      if (!cls) cls = PyObject_GetAttrString(mod, std::string(fg::record_kind_name(k)).c_str());
      if (!cls) {
        PyErr_Clear();
        found = false;
      }
    }
    Py_DECREF(mod);
  }
  for (fg::RecordKind k : fg::kRecordKinds)
    if (reinterpret_cast<PyObject*>(t) == classes[static_cast<size_t>(k)]) return fg::record_class(k);
  return 0;
}

Value dict_value(PyObject* o) {
  RecursionGuard guard;
  fg::Record r;
  r.reserve(static_cast<size_t>(PyDict_Size(o)));
  KeyInterner& keys = KeyInterner::instance();
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(o, &pos, &k, &v)) {
    // Python keeps keys unique by equality; ours is the same or stricter, so no search is needed.
    const fg::InternedText* ik = Py_IS_TYPE(k, &PyUnicode_Type) ? keys.get(k) : nullptr;
    Value key = ik ? Value(ik) : convert(k);
    r.append_new(std::move(key), convert(v));
  }
  return Value(std::move(r));
}

// Elements of a list or tuple (fast sequence access).
fg::List seq_items(PyObject* o) {
  RecursionGuard guard;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
  PyObject** items = PySequence_Fast_ITEMS(o);
  fg::List l;
  l.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) l.push_back(convert(items[i]));
  return l;
}

Value set_value(PyObject* o) {
  RecursionGuard guard;
  fg::List l;
  l.reserve(static_cast<size_t>(PySet_GET_SIZE(o)));
  PyObject* it = PyObject_GetIter(o);
  if (!it) raise_python();
  while (PyObject* e = PyIter_Next(it)) {
    try {
      l.push_back(convert(e));
    } catch (...) {
      Py_DECREF(e);
      Py_DECREF(it);
      throw;
    }
    Py_DECREF(e);
  }
  Py_DECREF(it);
  if (PyErr_Occurred()) raise_python();
  return Value::set(std::move(l));
}

// Subclasses of the plain kinds (np.float64, OrderedDict, str enums, ...) and everything else.
Value convert_other(PyObject* o) {
  if (table_to_value) {
    Value out;
    if (table_to_value(nb::handle(o), out)) return out;
  }
  if (PyBool_Check(o)) return Value(o == Py_True);
  if (PyLong_Check(o)) return int_value(o);
  if (PyFloat_Check(o)) {
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) raise_python();
    return Value(d);
  }
  if (PyUnicode_Check(o)) return str_value(o);
  if (PyDict_Check(o)) {
    Value v = dict_value(o);
    if (const uint8_t c = record_class_of_type(Py_TYPE(o))) v.set_record_class(c);
    return v;
  }
  if (PyList_Check(o)) return Value(seq_items(o));
  if (PyTuple_Check(o)) return Value::tuple(seq_items(o));
  if (PyAnySet_Check(o)) return set_value(o);
  if (is_plain_date(o)) return date_value(o);
  if (is_naive_datetime(o)) return datetime_value(o);
  return wrap(o);
}

Value convert(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  if (t == &PyUnicode_Type) return str_value(o);
  if (t == &PyFloat_Type) return Value(PyFloat_AS_DOUBLE(o));
  if (t == &PyLong_Type) return int_value(o);
  if (o == Py_None) return Value();
  if (t == &PyBool_Type) return Value(o == Py_True);
  if (t == &PyDict_Type) return dict_value(o);
  if (t == &PyList_Type) return Value(seq_items(o));
  if (t == &PyTuple_Type) return Value::tuple(seq_items(o));
  if (t == &PySet_Type || t == &PyFrozenSet_Type) return set_value(o);
  return convert_other(o);
}

// ------------------------------------------------------------------ Value -> Python

// `key` asks for a hashable object: a set inside a dict key or a set element becomes a frozenset.
PyObject* build(const Value& v, bool key = false);

PyObject* build_str(std::string_view s) {
  PyObject* r = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
  if (r) return r;
  // Text from outside that is not clean UTF-8: lone surrogates come back as they went in,
  // any other broken byte shows as U+FFFD instead of failing the whole conversion.
  PyErr_Clear();
  r = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
  if (r) return r;
  PyErr_Clear();
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// Texts used as dict keys repeat endlessly (the field names of every quote, order and trade), so
// their Python strings are made once, interned and shared. Touched only with the GIL held.
class KeyCache {
 public:
  PyObject* get(const std::string& s) {
    if (s.size() > kMaxLength) return build_str(s);
    auto it = map_.find(s);
    if (it != map_.end()) {
      Py_INCREF(it->second);
      return it->second;
    }
    PyObject* o = build_str(s);
    if (!o || map_.size() >= kMaxEntries) return o;
    PyUnicode_InternInPlace(&o);
    if (!registered_) {
      registered_ = true;
      // After the interpreter is gone the cached objects are gone with it: forget them.
      Py_AtExit([] { instance().map_.clear(); });
    }
    Py_INCREF(o);  // the cache's own reference
    map_.emplace(s, o);
    return o;
  }

  static KeyCache& instance() {
    static KeyCache* cache = new KeyCache();  // never destroyed: outlives the interpreter
    return *cache;
  }

 private:
  static constexpr size_t kMaxLength = 48;
  static constexpr size_t kMaxEntries = 8192;
  std::unordered_map<std::string, PyObject*> map_;
  bool registered_ = false;
};

// The Python object of an interned key, made once and kept in the entry's slot for the life of
// the process (a new reference). Needs the GIL, which also orders the slot's writers.
PyObject* interned_key(const fg::InternedText* k) {
  auto* o = static_cast<PyObject*>(k->aux.load(std::memory_order_acquire));
  if (!o) {
    o = build_str(k->text);
    if (!o) return nullptr;
    PyUnicode_InternInPlace(&o);
    k->aux.store(o, std::memory_order_release);  // keeps the reference it was made with
  }
  Py_INCREF(o);
  return o;
}

// Short texts repeat in every record of a kind (instrument, exchange, trading day, flags), and a
// Python str is immutable, so the last few made are handed out again instead of decoded anew.
// A direct-mapped table by content; touched only with the GIL held.
constexpr size_t kShortTextLength = 15;
constexpr unsigned kShortTextSlotBits = 10;  // the texts of a day's notices, few of them sharing a slot
struct ShortTextSlot {
  char text[kShortTextLength];
  uint8_t size;
  PyObject* obj;  // owned
};
// Plain data with no destructor: used until the process ends, with no guard on each use.
ShortTextSlot short_text_slots[size_t{1} << kShortTextSlotBits];

PyObject* build_short_str(const std::string& s) {
  const size_t n = s.size();
  if (n == 0) return PyUnicode_New(0, 0);  // Python's one empty str
  if (n > kShortTextLength) return build_str(s);
  // The text's bytes read as two words (overlapping when shorter than 16), mixed into a slot.
  const char* p = s.data();
  uint64_t a = 0, b = 0;
  if (n >= 8) {
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
  } else if (n >= 4) {
    uint32_t x, y;
    std::memcpy(&x, p, 4);
    std::memcpy(&y, p + n - 4, 4);
    a = x;
    b = y;
  } else {
    a = uint64_t{static_cast<uint8_t>(p[0])} | uint64_t{static_cast<uint8_t>(p[n / 2])} << 8 |
        uint64_t{static_cast<uint8_t>(p[n - 1])} << 16;
  }
  const uint64_t h = (a ^ (b * 0x9E3779B97F4A7C15ull) ^ n) * 0xC2B2AE3D27D4EB4Full;
  ShortTextSlot& slot = short_text_slots[h >> (64 - kShortTextSlotBits)];
  if (slot.obj && slot.size == n && std::memcmp(slot.text, p, n) == 0) return Py_NewRef(slot.obj);
  PyObject* o = build_str(s);
  if (!o) return nullptr;
  Py_XDECREF(slot.obj);
  std::memcpy(slot.text, p, n);
  slot.size = static_cast<uint8_t>(n);
  slot.obj = Py_NewRef(o);
  return o;
}

// A float's Python object. A float is immutable, and the figures of records repeat: unset ones
// (0.0: banding prices, deltas, the many zero sums of an account), an instrument's limits and
// settlement prices all day, book prices a few ticks around the last price. So positive zero is
// one object made once, and every other value is looked up by its bits in a direct-mapped table
// of the objects made last, which hands the same object out again (no allocation, and nothing
// to free when the dict goes). NaN always gets an object of its own: Python compares containers
// by identity first, so two records sharing one NaN object would compare equal where two NaNs
// do not. Touched only with the GIL held.
constexpr unsigned kFloatSlotBits = 12;
struct FloatSlot {
  uint64_t bits;
  PyObject* obj;  // owned
};
// Plain data with no destructor: used until the process ends, with no guard on each use.
FloatSlot float_slots[size_t{1} << kFloatSlotBits];
PyObject* zero_float;  // kept for the process

inline PyObject* build_float(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  if (bits == 0) {
    if (!zero_float && !(zero_float = PyFloat_FromDouble(0.0))) return nullptr;
    return Py_NewRef(zero_float);
  }
  if (std::isnan(d)) return PyFloat_FromDouble(d);
  // Fibonacci hashing: the high bits of the product mix the mantissa's low bits, where prices a
  // tick apart differ, into the slot number.
  FloatSlot& slot = float_slots[(bits * 0x9E3779B97F4A7C15ull) >> (64 - kFloatSlotBits)];
  if (slot.obj && slot.bits == bits) return Py_NewRef(slot.obj);
  PyObject* o = PyFloat_FromDouble(d);
  if (!o) return nullptr;
  Py_XSETREF(slot.obj, Py_NewRef(o));
  slot.bits = bits;
  return o;
}

// A record member's object. The members of notices are nearly all one word (figures, counts,
// flags, ids), made here without the frame of the general build, which takes every other kind.
inline PyObject* build_member(const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::Float: return build_float(v.float_word());
    case K::Int: return PyLong_FromLongLong(v.int_word());
    case K::None: return Py_NewRef(Py_None);
    case K::Bool: return Py_NewRef(v.as_bool() ? Py_True : Py_False);
    case K::Str:
      if (const fg::InternedText* ik = v.interned()) return interned_key(ik);
      return build_short_str(v.as_str());
    default: return build(v);
  }
}

// Records of one shape (the same interned keys in the same order: every quote, every order
// return) arrive again and again. For each shape a dict of its keys with None values is kept; a
// record of that shape becomes a copy of it (CPython clones the key table in one block) with its
// values written over, which skips the insertion of every key. Touched only with the GIL held.
// The value slots of a dict, written in place. CPython 3.11 keeps a dict of text keys as one
// block: a header, the hash index, then the entries (key, value) in insertion order. A copy of a
// template made by PyDict_Copy is such a block of its own, so its n-th entry is the record's n-th
// member, and writing the value there skips the hash look-up PyDict_SetItem makes for each key.
// The layout below mirrors that version's and is checked against a real copy before it is
// trusted (ShapeCache::learn); any other version, or a failed check, keeps PyDict_SetItem.
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
#define FG_DICT_VALUE_SLOTS 1
namespace dict_slots {
struct Keys {
  Py_ssize_t refcnt;
  uint8_t log2_size;
  uint8_t log2_index_bytes;
  uint8_t kind;
  uint32_t version;
  Py_ssize_t usable;
  Py_ssize_t nentries;
  // the hash index follows, then the entries
};
static_assert(sizeof(Keys) == 4 * sizeof(Py_ssize_t), "the index follows the header at once");
struct Entry {
  PyObject* key;
  PyObject* value;
};
constexpr uint8_t kTextKeys = 1;

// The entries of d when it is a combined table of text keys holding exactly n entries, none
// deleted; else nullptr.
inline Entry* entries(PyObject* d, size_t n) noexcept {
  auto* mp = reinterpret_cast<PyDictObject*>(d);
  if (mp->ma_values != nullptr || mp->ma_used != static_cast<Py_ssize_t>(n)) return nullptr;
  auto* k = reinterpret_cast<Keys*>(mp->ma_keys);
  if (k->kind != kTextKeys || k->nentries != static_cast<Py_ssize_t>(n)) return nullptr;
  return reinterpret_cast<Entry*>(reinterpret_cast<char*>(k + 1) + (size_t{1} << k->log2_index_bytes));
}
}  // namespace dict_slots
#endif

// Records of one shape (the same interned keys in the same order: every quote, every order
// return) arrive again and again. For each shape a dict of its keys with None values is kept; a
// record of that shape becomes a copy of it (CPython clones the key table in one block) with its
// values written over, which skips the insertion of every key. Touched only with the GIL held.
class ShapeCache {
 public:
  struct Shape {
    std::vector<const fg::InternedText*> keys;
    PyObject* dict = nullptr;  // owned; never released (may be needed until the process ends)
    int misses = 0;
    bool value_slots = false;  // a copy's values may be written in place (see dict_slots)
    uint32_t generation = 0;   // counts the shapes learnt into this slot (keys replaced)
    uint64_t used = 0;         // the cache's clock when it was last found or learnt
  };

  // The shape m may have: one of m's size with m's first and last keys, or nullptr when there is
  // none (then m's shape is learnt) or can be none (a key that is not an interned text, or too
  // few keys to be worth it). The caller compares the other keys (same_keys, or one by one as
  // it reads the values) and reports a difference through missed().
  const Shape* find(const fg::Record& m) {
    const auto& e = m.entries();
    if (e.size() < kMinKeys || !e.front().first.interned()) return nullptr;
    Shape* set = ways(e);
    for (size_t w = 0; w < kWays; ++w) {
      Shape& s = set[w];
      if (s.keys.size() == e.size() && s.keys.front() == e.front().first.interned() &&
          s.keys.back() == e.back().first.interned()) {
        s.used = ++clock_;
        return &s;
      }
    }
    // No way holds it: the one used least lately (an empty one first) counts the miss.
    Shape* victim = &set[0];
    for (size_t w = 1; w < kWays; ++w)
      if (!set[w].dict || (victim->dict && set[w].used < victim->used)) victim = &set[w];
    missed(*victim, m);
    return nullptr;
  }

  static bool same_keys(const Shape& s, const fg::Record& m) {
    const auto& e = m.entries();
    if (e.size() != s.keys.size()) return false;
    for (size_t i = 0; i < e.size(); ++i)
      if (e[i].first.interned() != s.keys[i]) return false;
    return true;
  }

  // m differs from the shape find() gave for it (or found no way for).
  void missed(const Shape& found, const fg::Record& m) {
    Shape& s = const_cast<Shape&>(found);
    if (++s.misses < kLearnAfter && s.dict) return;  // a way wanted by more shapes settles
    learn(s, m.entries());
    s.used = ++clock_;
  }

 private:
  static constexpr size_t kMinKeys = 2;
  static constexpr unsigned kSetBits = 6;
  static constexpr size_t kWays = 2;  // two shapes of one set (a quote and its notice's outer dict) both stay
  static constexpr int kLearnAfter = 4;

  // The ways of m's set, chosen by its first key and its size (Fibonacci hashing: the product's
  // high bits mix the entry's address and the size).
  Shape* ways(const fg::Record::Entries& e) {
    const uint64_t h = (reinterpret_cast<uintptr_t>(e.front().first.interned()) ^ e.size()) * 0x9E3779B97F4A7C15ull;
    return &slots_[(h >> (64 - kSetBits)) * kWays];
  }

  void learn(Shape& s, const fg::Record::Entries& e) {
    s.misses = 0;
    std::vector<const fg::InternedText*> keys;
    keys.reserve(e.size());
    for (const auto& [k, v] : e) {
      if (!k.interned()) return;
      keys.push_back(k.interned());
    }
    // Grown key by key rather than presized: CPython then keeps the table in its compact form for
    // text keys (a presized one takes the general form, with a hash in every entry), which every
    // copy clones and every look-up by the strategy reads.
    PyObject* d = PyDict_New();
    if (!d) {
      PyErr_Clear();
      return;
    }
    for (const fg::InternedText* k : keys) {
      PyObject* pk = interned_key(k);
      if (!pk || PyDict_SetItem(d, pk, Py_None) < 0) {
        Py_XDECREF(pk);
        Py_DECREF(d);
        PyErr_Clear();
        return;
      }
      Py_DECREF(pk);
    }
    Py_XDECREF(s.dict);
    s.dict = d;
    s.keys = std::move(keys);
    ++s.generation;
    s.value_slots = has_value_slots(s);
  }

  // Whether a copy of the shape's template shows the layout dict_slots expects: its n-th entry
  // holds the n-th key with None.
  static bool has_value_slots(const Shape& s) {
#ifdef FG_DICT_VALUE_SLOTS
    PyObject* c = PyDict_Copy(s.dict);
    if (!c) {
      PyErr_Clear();
      return false;
    }
    bool ok = false;
    if (dict_slots::Entry* e = dict_slots::entries(c, s.keys.size())) {
      ok = true;
      for (size_t i = 0; ok && i < s.keys.size(); ++i)
        ok = e[i].key == s.keys[i]->aux.load(std::memory_order_acquire) && e[i].value == Py_None;
    }
    Py_DECREF(c);
    return ok;
#else
    (void)s;
    return false;
#endif
  }

  Shape slots_[(size_t{1} << kSetBits) * kWays];
  uint64_t clock_ = 0;  // counts the finds, for the ways' last use
};

ShapeCache& shape_cache() {
  static ShapeCache* cache = new ShapeCache();  // never destroyed: outlives the interpreter
  return *cache;
}

// The dict of m through its shape's template, or nullptr (with no error set when m simply has no
// template; with an error set when the conversion of a value failed).
PyObject* build_from_shape(const fg::Record& m) {
  ShapeCache& cache = shape_cache();
  const ShapeCache::Shape* shape = cache.find(m);
  if (!shape) return nullptr;
  PyObject* r = PyDict_Copy(shape->dict);
  if (!r) return nullptr;
#ifdef FG_DICT_VALUE_SLOTS
  if (dict_slots::Entry* e = shape->value_slots ? dict_slots::entries(r, m.size()) : nullptr) {
    // The copy holds a reference to None in each slot; each is replaced by the member's value.
    // A failure half way leaves a consistent dict (values, then Nones) to release. The keys are
    // compared on the way: a record of another shape gives up the copy.
    // A nested record met on the way may teach its slot a new shape, this one's included: then
    // the keys read here are gone, and the record takes the general path instead.
    bool track = false;
    const fg::InternedText* const* key = shape->keys.data();
    const uint32_t generation = shape->generation;
    for (const auto& [k, val] : m.entries()) {
      if (k.interned() != *key++) {
        Py_DECREF(r);
        cache.missed(*shape, m);
        return nullptr;
      }
      const bool word_or_text = val.kind() <= Value::Kind::Str;
      PyObject* pv = build_member(val);
      // Only the build of a container or an object meets nested records (and so new shapes), and
      // only such a member can be of a GC type.
      if (!pv || (!word_or_text && shape->generation != generation)) {
        Py_XDECREF(pv);
        Py_DECREF(r);
        return nullptr;
      }
      PyObject* old = e->value;
      e->value = pv;
      Py_DECREF(old);
      track = track || (!word_or_text && PyType_HasFeature(Py_TYPE(pv), Py_TPFLAGS_HAVE_GC));
      ++e;
    }
    // A container value makes the dict one the collector must see, as PyDict_SetItem would.
    if (track && !PyObject_GC_IsTracked(r)) PyObject_GC_Track(r);
    return r;
  }
#endif
  if (!ShapeCache::same_keys(*shape, m)) {  // every key before the first is written by name
    Py_DECREF(r);
    cache.missed(*shape, m);
    return nullptr;
  }
  for (const auto& [k, val] : m.entries()) {
    // The key object is the one in the template (held by the key's entry for good): borrowed.
    auto* pk = static_cast<PyObject*>(k.interned()->aux.load(std::memory_order_acquire));
    PyObject* pv = build(val);
    if (!pv || PyDict_SetItem(r, pk, pv) < 0) {
      Py_XDECREF(pv);
      Py_DECREF(r);
      return nullptr;
    }
    Py_DECREF(pv);
  }
  return r;
}

PyObject* build_object(const Value& v) {
  if (!holds_python_object(v)) {
    PyErr_Format(PyExc_TypeError, "cannot convert a core '%s' object to Python", v.type_name());
    return nullptr;
  }
  PyObject* o = static_cast<PyObject*>(v.as_object().ptr.get());
  Py_INCREF(o);
  return o;
}

// Asks for the cache lines of the record's first entries at once (a quote's all of them). A
// record taken off a channel was written by another thread a while ago, so its lines are rarely
// near this core; read one after the other as the dict is built, each miss would wait for the
// one before. A big record (a whole book) is not asked for whole: its lines would push out each
// other before the dict reaches them.
void prefetch_entries(const fg::Record& m) noexcept {
  constexpr std::uintptr_t kLine = 64, kMostBytes = 64 * kLine;
  const fg::Record::Entries& es = m.entries();
  if (es.empty()) return;
  const auto first = reinterpret_cast<std::uintptr_t>(es.data());
  const std::uintptr_t end = first + std::min<std::uintptr_t>(es.size() * sizeof(fg::Record::Entry), kMostBytes);
  for (std::uintptr_t line = first & ~(kLine - 1); line < end; line += kLine)
    __builtin_prefetch(reinterpret_cast<const void*>(line));
}

// A new dict of the map's entries (keys and values built in turn); nullptr with the Python error
// set on failure.
PyObject* build_dict(const fg::Record& m) {
  prefetch_entries(m);
  if (PyObject* r = build_from_shape(m)) return r;
  if (PyErr_Occurred()) return nullptr;
#if PY_VERSION_HEX < 0x030D0000
  PyObject* r = _PyDict_NewPresized(static_cast<Py_ssize_t>(m.size()));
#else
  PyObject* r = PyDict_New();
#endif
  if (!r) return nullptr;
  KeyCache& keys = KeyCache::instance();
  for (const auto& [k, val] : m) {
    PyObject* pk;
    if (const fg::InternedText* ik = k.interned())
      pk = interned_key(ik);
    else
      pk = k.is_str() ? keys.get(k.as_str()) : build(k, true);
    PyObject* pv = pk ? build(val) : nullptr;
    if (!pv || PyDict_SetItem(r, pk, pv) < 0) {
      Py_XDECREF(pk);
      Py_XDECREF(pv);
      Py_DECREF(r);
      return nullptr;
    }
    Py_DECREF(pk);
    Py_DECREF(pv);
  }
  return r;
}

// Whether instances of `type`, a subclass of dict, are laid out as a plain dict is: a heap type
// that adds no slot, no instance dict and no weak-reference list, and frees as a dict does (the
// tests CPython makes before it lets __class__ change).
// Every class between it and dict is checked alike: the record classes derive from a common base
// class of their own (itself a dict of empty __slots__).
bool same_layout_as_dict(PyTypeObject* type) {
  for (; type && type != &PyDict_Type; type = type->tp_base) {
    const bool same = (type->tp_flags & Py_TPFLAGS_HEAPTYPE) && type->tp_base &&
                      type->tp_basicsize == PyDict_Type.tp_basicsize && type->tp_itemsize == PyDict_Type.tp_itemsize &&
                      type->tp_dictoffset == 0 && type->tp_weaklistoffset == 0 &&
                      (type->tp_flags & Py_TPFLAGS_HAVE_GC) == (PyDict_Type.tp_flags & Py_TPFLAGS_HAVE_GC) &&
#ifdef Py_TPFLAGS_MANAGED_DICT
                      !(type->tp_flags & Py_TPFLAGS_MANAGED_DICT) &&
#endif
                      type->tp_free == PyDict_Type.tp_free;
    if (!same) return false;
  }
  return type == &PyDict_Type;
}

// The dict d (taken over) as an instance of the record library's class that the record class
// names (stratafold.mirastruct: Account, Quote, ...), holding d's entries in d's order; d itself
// when the number names no class.
PyObject* as_record_class(PyObject* d, uint8_t record_class) {
  const std::optional<fg::RecordKind> kind = fg::record_kind_of_class(record_class);
  if (!kind) return d;
  static PyObject* classes[fg::kRecordKinds.size()] = {};
  PyObject*& cls = classes[static_cast<size_t>(*kind)];
  if (!cls) {
    PyObject* mod = PyImport_ImportModule("stratafold.mirastruct");
    if (mod) {
      cls = PyObject_GetAttrString(mod, std::string(fg::record_kind_name(*kind)).c_str());  // kept for the process
      Py_DECREF(mod);
    }
    if (!cls) {
      Py_DECREF(d);
      return nullptr;
    }
  }
  // A class that adds nothing to a dict's layout (the record classes declare empty __slots__)
  // takes the dict as it is: its type is changed, as CPython's own __class__ assignment does
  // between types of one layout, instead of building the entries a second time. The instance
  // then holds a reference to its class, as one the class made would.
  auto* type = PyType_Check(cls) ? reinterpret_cast<PyTypeObject*>(cls) : nullptr;
  if (type && Py_IS_TYPE(d, &PyDict_Type) && same_layout_as_dict(type)) {
    Py_INCREF(cls);
    Py_SET_TYPE(d, type);
    return d;
  }
  // The instance starts empty (not from the class's blank fields), so it holds the map's entries
  // in the map's order, as a copy of the record would. The class's own allocator is what
  // cls.__new__(cls) reaches (a __new__ written in Python included), without the look-up by name.
  static PyObject* no_args = PyTuple_New(0);  // kept for the process
  if (!no_args) {
    Py_DECREF(d);
    return nullptr;
  }
  PyObject* r = type && type->tp_new ? type->tp_new(type, no_args, nullptr)
                                     : PyObject_CallMethod(cls, "__new__", "O", cls);
  if (!r || PyDict_Update(r, d) < 0) {
    Py_XDECREF(r);
    Py_DECREF(d);
    return nullptr;
  }
  Py_DECREF(d);
  return r;
}

PyObject* build(const Value& v, bool key) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::None: Py_RETURN_NONE;
    case K::Bool:
      if (v.as_bool()) Py_RETURN_TRUE;
      Py_RETURN_FALSE;
    case K::Int: return PyLong_FromLongLong(v.as_int());
    case K::Float: return build_float(v.as_float());
    case K::Date: return build_date(v.as_date());
    case K::DateTime: return build_datetime(v.as_datetime());
    case K::Str:
      // An interned text (a record key, or an id the gateways intern) has its one Python object.
      if (const fg::InternedText* ik = v.interned()) return interned_key(ik);
      return build_short_str(v.as_str());
    case K::List: {
      const fg::List& l = v.as_list();
      PyObject* r = PyList_New(static_cast<Py_ssize_t>(l.size()));
      if (!r) return nullptr;
      for (size_t i = 0; i < l.size(); ++i) {
        PyObject* e = build(l[i]);
        if (!e) {
          Py_DECREF(r);
          return nullptr;
        }
        PyList_SET_ITEM(r, static_cast<Py_ssize_t>(i), e);
      }
      return r;
    }
    case K::Tuple: {
      const fg::List& l = v.as_list();
      PyObject* r = PyTuple_New(static_cast<Py_ssize_t>(l.size()));
      if (!r) return nullptr;
      for (size_t i = 0; i < l.size(); ++i) {
        PyObject* e = build(l[i], key);
        if (!e) {
          Py_DECREF(r);
          return nullptr;
        }
        PyTuple_SET_ITEM(r, static_cast<Py_ssize_t>(i), e);
      }
      return r;
    }
    case K::Set: {
      PyObject* r = key ? PyFrozenSet_New(nullptr) : PySet_New(nullptr);
      if (!r) return nullptr;
      for (const auto& e : v.as_list()) {
        PyObject* pe = build(e, true);
        if (!pe || PySet_Add(r, pe) < 0) {
          Py_XDECREF(pe);
          Py_DECREF(r);
          return nullptr;
        }
        Py_DECREF(pe);
      }
      return r;
    }
    case K::Map: {
      PyObject* d = build_dict(v.as_map());
      return d && v.record_class() != 0 ? as_record_class(d, v.record_class()) : d;
    }
    case K::Table:
      if (table_from_value) {
        try {
          return table_from_value(v).release().ptr();
        } catch (nb::python_error& e) {
          e.restore();
          return nullptr;
        } catch (std::exception& e) {
          PyErr_SetString(PyExc_RuntimeError, e.what());
          return nullptr;
        }
      }
      PyErr_SetString(PyExc_TypeError, "tables cannot be converted to Python in this module");
      return nullptr;
    case K::Object: return build_object(v);
  }
  PyErr_SetString(PyExc_SystemError, "unknown value kind");
  return nullptr;
}

}  // namespace

fg::Value to_value(nb::handle h) {
  detail::drain_pending_releases();
  return convert(h.ptr());
}

nb::object from_value(const fg::Value& v) {
  detail::drain_pending_releases();
  PyObject* r = build(v);
  if (!r) raise_python();
  return nb::steal(r);
}

void release_pending() { detail::drain_pending_releases(); }

fg::Value wrap_object(nb::handle h) {
  detail::drain_pending_releases();
  return wrap(h.ptr());
}

bool holds_python_object(const fg::Value& v) noexcept {
  return v.is_object() && std::get_deleter<PyObjectRelease>(v.as_object().ptr) != nullptr;
}

// ------------------------------------------------------------------ tables <-> polars frames
//
// A Table leaves for Python as a polars DataFrame with one Series per column (Null, Boolean,
// Int64, Float64, String, Date, Datetime("us"), UInt32; nested columns are left to polars' own
// inference, or kept as Python objects when polars cannot type them). A polars DataFrame arriving
// becomes a Table: integer columns Int64, float columns Float64, Boolean, String (categoricals
// too), Date, Datetime("us") without a time zone, UInt32, Null; any other column (lists, structs,
// decimals, 128-bit ints) has its type inferred from its Python values, so a naive Datetime of
// another unit becomes a date-time column and one with a time zone keeps its values as objects.
// Dates and date-times cross as their day and microsecond counts (polars' own representations).

namespace {

// polars.DataFrame, once polars has been imported by someone (never imported from here: a frame
// can only exist after that). Touched only with the GIL held.
PyObject* polars_frame_type() {
  static PyObject* type = nullptr;
  if (type) return type;
  PyObject* mod = PyImport_GetModule(nb::str("polars").ptr());
  if (!mod) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject* t = PyObject_GetAttrString(mod, "DataFrame");
  Py_DECREF(mod);
  if (!t || !PyType_Check(t)) {
    Py_XDECREF(t);
    PyErr_Clear();
    return nullptr;
  }
  type = t;  // kept for the life of the process
  return type;
}

fg::DType dtype_of_series(nb::handle series, nb::handle pl) {
  nb::object dt = series.attr("dtype");
  if (dt.equal(pl.attr("Boolean"))) return fg::DType::Bool;
  if (dt.equal(pl.attr("Float64")) || dt.equal(pl.attr("Float32"))) return fg::DType::Float64;
  if (dt.equal(pl.attr("Date"))) return fg::DType::Date;
  if (dt.equal(pl.attr("Datetime")("us"))) return fg::DType::DateTime;  // naive only: a zone makes it unequal
  if (dt.equal(pl.attr("UInt32"))) return fg::DType::UInt32;
  for (const char* t : {"Int64", "Int32", "Int16", "Int8", "UInt16", "UInt8", "UInt64"})
    if (dt.equal(pl.attr(t))) return fg::DType::Int64;
  if (dt.equal(pl.attr("String"))) return fg::DType::String;
  if (dt.equal(pl.attr("Null"))) return fg::DType::Null;
  return fg::DType::Object;  // inferred from the values
}

}  // namespace

bool table_to_value(nb::handle h, fg::Value& out) {
  PyObject* type = polars_frame_type();
  if (!type) return false;
  int is = PyObject_IsInstance(h.ptr(), type);
  if (is < 0) raise_python();
  if (!is) return false;
  nb::module_ pl = nb::module_::import_("polars");
  const size_t height = nb::cast<size_t>(h.attr("height"));
  std::vector<fg::Column> cols;
  for (nb::handle s : h.attr("get_columns")()) {
    std::string name = nb::cast<std::string>(s.attr("name"));
    fg::DType dt = dtype_of_series(s, pl);
    if (dt == fg::DType::Date || dt == fg::DType::DateTime) {
      fg::Column col(name, dt);
      col.reserve(height);
      for (nb::handle x : s.attr("to_physical")().attr("to_list")()) {
        if (x.is_none())
          col.push_null();
        else
          col.push_int(dt == fg::DType::Date ? nb::cast<int32_t>(x) : nb::cast<int64_t>(x));
      }
      cols.push_back(std::move(col));
      continue;
    }
    nb::object items = s.attr("to_list")();
    std::vector<Value> values;
    values.reserve(height);
    for (nb::handle x : items) values.push_back(convert(x.ptr()));
    fg::Column col;
    try {
      if (dt == fg::DType::Object) throw fg::TableError("inferred");
      col = fg::Column(name, dt);
      col.reserve(values.size());
      for (const Value& v : values) col.push(v);
    } catch (const fg::TableError&) {
      col = fg::Column::from_values(name, values);
    }
    cols.push_back(std::move(col));
  }
  try {
    out = Value(std::make_shared<const fg::Table>(fg::Table::from_columns(std::move(cols), height)));
  } catch (const fg::TableError& e) {
    throw nb::value_error(e.what());
  }
  return true;
}

nb::object table_from_value(const fg::Value& v) {
  const fg::Table& t = *v.as_table();
  nb::module_ pl = nb::module_::import_("polars");
  nb::list series;
  for (const fg::Column& c : t.columns()) {
    const size_t n = c.size();
    PyObject* lst = PyList_New(static_cast<Py_ssize_t>(n));
    if (!lst) raise_python();
    nb::object items = nb::steal(lst);
    for (size_t i = 0; i < n; ++i) {
      PyObject* o = nullptr;
      if (c.is_null(i)) {
        o = Py_NewRef(Py_None);
      } else {
        switch (c.dtype()) {
          case fg::DType::Null: o = Py_NewRef(Py_None); break;
          case fg::DType::Bool: o = Py_NewRef(c.bool_at(i) ? Py_True : Py_False); break;
          case fg::DType::Int64: o = PyLong_FromLongLong(c.int_at(i)); break;
          case fg::DType::Float64: o = PyFloat_FromDouble(c.float_at(i)); break;
          case fg::DType::String: o = build_str(c.str_at(i)); break;
          case fg::DType::Object: o = build(c.object_at(i)); break;
          case fg::DType::UInt32: o = PyLong_FromLongLong(c.int_at(i)); break;
          case fg::DType::Date:
          case fg::DType::DateTime: o = PyLong_FromLongLong(c.int_at(i)); break;
        }
      }
      if (!o) raise_python();
      PyList_SET_ITEM(lst, static_cast<Py_ssize_t>(i), o);
    }
    nb::str name(c.name().data(), c.name().size());
    nb::object s;
    switch (c.dtype()) {
      case fg::DType::Null: s = pl.attr("Series")(name, items, pl.attr("Null")); break;
      case fg::DType::Bool: s = pl.attr("Series")(name, items, pl.attr("Boolean")); break;
      case fg::DType::Int64: s = pl.attr("Series")(name, items, pl.attr("Int64")); break;
      case fg::DType::Float64: s = pl.attr("Series")(name, items, pl.attr("Float64")); break;
      case fg::DType::String: s = pl.attr("Series")(name, items, pl.attr("String")); break;
      case fg::DType::UInt32: s = pl.attr("Series")(name, items, pl.attr("UInt32")); break;
      case fg::DType::Date: s = pl.attr("Series")(name, items, pl.attr("Int32")).attr("cast")(pl.attr("Date")); break;
      case fg::DType::DateTime:
        s = pl.attr("Series")(name, items, pl.attr("Int64")).attr("cast")(pl.attr("Datetime")("us"));
        break;
      case fg::DType::Object:
        try {
          s = pl.attr("Series")(name, items, nb::arg("strict") = false);
        } catch (nb::python_error&) {
          s = pl.attr("Series")(name, items, pl.attr("Object"));
        }
        break;
    }
    series.append(s);
  }
  return pl.attr("DataFrame")(series);
}

void register_value_error_translator() {
  nanobind::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const fg::KeyError& e) {
      PyErr_SetString(PyExc_KeyError, e.what());
    } catch (const fg::TypeError& e) {
      PyErr_SetString(PyExc_TypeError, e.what());
    }
  });
}

}  // namespace fgpy
