// Native part of stratafold.mirachannel: ThreadChan (and its rate gate), RateTable, ProcessChan.
// Items cross as Values (bindings/common/convert.hpp). Every wait happens with the GIL released;
// on the main thread the wait wakes every 100 ms to let Ctrl-C through.
#include <Python.h>
#include <pythread.h>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/unique_ptr.h>

#include <array>
#include <chrono>
#include <climits>
#include <cmath>
#include <thread>
#include <type_traits>

#include "_mirachannel/chan_types.hpp"
#include "common/convert.hpp"
#include "common/gil.hpp"
#include "common/waiting_threads.hpp"
#include "platform/channels/codec.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace fgpy {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// References kept for the life of the process (never released: hooks may run late).
PyObject* g_full = nullptr;    // queue.Full
PyObject* g_empty = nullptr;   // queue.Empty
PyObject* g_dumps = nullptr;   // pickle.dumps
PyObject* g_loads = nullptr;   // pickle.loads
PyObject* g_key_reqfunc = nullptr;
PyObject* g_key_product = nullptr;
PyObject* g_key_exchange = nullptr;
PyObject* g_key_session = nullptr;
PyObject* g_key_order_exe = nullptr;
PyObject* g_key_ex_order_exe = nullptr;
// Read once at import; wait_released compares the calling thread's ident with it to decide whether
// a wait must be cut into slices so that signal handlers, which Python runs only on its main
// thread, get their turn.
unsigned long g_main_thread = 0;

// Sets the exception with no value and throws nb::python_error so that the error already set goes
// back to Python as it is; used for queue.Full and queue.Empty.
[[noreturn]] void raise_none(PyObject* type) {
  PyErr_SetNone(type);
  throw nb::python_error();
}

// Only a blocking call checks its timeout; a non-blocking one ignores it. The negated comparison
// also refuses NaN, since every comparison with NaN is false.
void check_timeout(bool block, std::optional<double> timeout) {
  if (block && timeout && !(*timeout >= 0))
    throw nb::value_error("'timeout' must be a non-negative number");
}

// No timeout means no deadline: time_point::max, which wait_released treats as never passing. A
// timeout above 1e9 seconds gets the same treatment, so the addition below stays well inside the
// clock's range. For example, 0.25 gives now plus 250 ms.
Clock::time_point deadline_of(std::optional<double> timeout) {
  if (!timeout) return Clock::time_point::max();
  double t = *timeout;
  if (!(t >= 0)) throw nb::value_error("'timeout' must be a non-negative number");
  if (t > 1e9) return Clock::time_point::max();
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t));
}

// Calls attempt(until) without the GIL until it succeeds or the deadline passes. On the main
// thread the wait is cut into 100 ms slices, and pending signals (Ctrl-C) are handled between.
template <class Attempt>
bool wait_released(Clock::time_point deadline, Attempt&& attempt) {
  const bool main = PyThread_get_thread_ident() == g_main_thread;
  for (;;) {
    // On the main thread each slice ends at most 100 ms from now, so a 1 s deadline takes about
    // ten slices with a signal check between each; other threads wait for the whole deadline in
    // one attempt.
    Clock::time_point until = main ? std::min(deadline, Clock::now() + 100ms) : deadline;
    // The attempt runs without the GIL so that other Python threads, including the one that may
    // fill or drain the channel, keep running.
    if (without_gil([&] { return attempt(until); })) return true;
    // With no deadline this never returns false: the loop ends only on success or on an exception
    // from a signal handler.
    if (deadline != Clock::time_point::max() && Clock::now() >= deadline) return false;
    // Runs any pending Python signal handlers; a KeyboardInterrupt raised by Ctrl-C leaves the
    // wait as an exception.
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
  }
}

// ------------------------------------------------------------------ ThreadChan

void chan_put(PyThreadChan& self, nb::handle item, bool block, std::optional<double> timeout) {
  // Checked before the item is converted, so a bad timeout raises without doing that work.
  check_timeout(block, timeout);
  // Converted once, with the GIL, and reused by every attempt below.
  fg::Value v = to_value(item);
  if (self.chan->has_taker()) {
    // The taker may do its work on this thread (a trader running the owner's order): without the
    // GIL, which that work never needs and other Python threads should not wait for. A channel
    // with a taker is unbounded, so the put never waits for room.
    if (without_gil([&] { return self.chan->try_put_for(v, 0ns); })) return;
  } else if (self.chan->try_put_for(v, 0ns)) {
    return;  // room at once: no GIL round trip
  }
  // A full channel answers a non-blocking put with queue.Full at once; a failed put to a channel
  // with a taker also ends up here.
  if (!block) raise_none(g_full);
  // The deadline counts from after the first attempts fail.
  Clock::time_point deadline = deadline_of(timeout);
  if (!wait_released(deadline, [&](Clock::time_point until) { return self.chan->try_put_until(v, until); }))
    raise_none(g_full);
}

nb::object chan_get(PyThreadChan& self, bool block, std::optional<double> timeout) {
  check_timeout(block, timeout);
  // The first look takes what is there; a channel that runs its producer's step in the asking
  // thread (ThreadChan::attach_step) runs it without the GIL, which the step's work (a trader's
  // engine, answers to Python channels) may need on other threads.
  std::optional<fg::Value> v = self.chan->poll();
  if (!v) {
    if (!block) {
      // The earliest time point as the deadline has already passed, so this get does not wait for
      // an item.
      const auto now = Clock::time_point::min();
      // The GIL is released only when a producer's step may run in this thread; a plain channel
      // takes its look without the release and reacquire.
      v = self.chan->has_step() ? without_gil([&] { return self.chan->try_get_until(now); })
                                : self.chan->try_get_until(now);
      if (!v) raise_none(g_empty);
      return from_value(*v);
    }
    // A blocking get that found nothing waits in slices, keeping whatever the last attempt took.
    Clock::time_point deadline = deadline_of(timeout);
    bool got = wait_released(deadline, [&](Clock::time_point until) {
      v = self.chan->try_get_until(until);
      return v.has_value();
    });
    if (!got) raise_none(g_empty);
  }
  return from_value(*v);
}

// A look that finds the channel empty: the owner's ask; a producer's step runs in it without the
// GIL (as in chan_get).
bool ask_empty(PyThreadChan& self) {
  // A channel that holds items answers at once without asking its producer.
  if (!self.chan->empty()) return false;
  if (self.chan->has_step()) return without_gil([&] { return self.chan->ask_empty(); });
  return self.chan->ask_empty();
}

// ---- rate gate

// Looks `key` up in a mapping: a new reference, or nullptr when absent.
PyObject* mapping_item(PyObject* map, PyObject* key) {
  // Fast path for exact dicts. PyDict_GetItemWithError returns a borrowed reference, so it is
  // increfed to match the new reference of PyObject_GetItem. A null with no error set means the
  // key is absent.
  if (PyDict_CheckExact(map)) {
    PyObject* v = PyDict_GetItemWithError(map, key);
    if (!v && PyErr_Occurred()) throw nb::python_error();
    Py_XINCREF(v);
    return v;
  }
  // Any other mapping: a KeyError means absent and is cleared; any other error propagates.
  PyObject* v = PyObject_GetItem(map, key);
  if (!v) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
    PyErr_Clear();
  }
  return v;
}

// The texts of a request that the gate charges, read from the request dict.
struct GateRequest {
  // Each slot holds the Python str of its field only when the field was present and a text, so
  // py_key can hand back that same object.
  std::array<nb::object, 3> key;     // reqfunc, product, exchange (null when not a text)
  std::array<std::string, 3> text;
  fg::ThreadChan::Charge charge;

  // reqfunc is required: missing raises KeyError and a non-text raises TypeError. product or
  // exchange, when missing or not a text, leave their text empty and their key null.
  explicit GateRequest(nb::handle rec) {
    PyObject* names[3] = {g_key_reqfunc, g_key_product, g_key_exchange};
    for (int i = 0; i < 3; ++i) {
      nb::object v = nb::steal(mapping_item(rec.ptr(), names[i]));
      if (!v.is_valid()) {
        if (i == 0) throw nb::key_error("reqfunc");
        continue;
      }
      if (!PyUnicode_Check(v.ptr())) {
        if (i == 0) throw nb::type_error("the request's 'reqfunc' must be a text");
        continue;
      }
      Py_ssize_t n = 0;
      const char* s = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
      if (!s) throw nb::python_error();
      // The charge computed below may hold views into these strings, and py_key matches such a
      // view by its address, so `text` must stay where it is while `charge` is in use.
      text[i].assign(s, static_cast<size_t>(n));
      key[i] = std::move(v);
    }
    charge = fg::ThreadChan::charge_of(text[0], text[1], text[2]);
  }

  // The Python key object of a charged text (the views point into `text`, or are literals).
  PyObject* py_key(std::string_view k) const {
    // Matched by address, not content: a view into text[i] maps to key[i] even when two fields
    // hold equal texts. Only the literal keys below are matched by content.
    for (int i = 0; i < 3; ++i)
      if (key[i].is_valid() && k.data() == text[i].data()) return key[i].ptr();
    if (k == "Session") return g_key_session;
    if (k == "order_exe") return g_key_order_exe;
    if (k == "ex_order_exe") return g_key_ex_order_exe;
    // An unknown key gives null, which python_limit takes as no limit for that key.
    return nullptr;
  }
};

// Integers beyond int64 saturate, so 2**70 gives INT64_MAX. A bool is a PyLong, so True gives 1.
// Floats are floored: 2.7 gives 2 and -0.5 gives -1. Beyond ±9.2e18 they saturate, which keeps the
// cast inside int64. NaN raises ValueError, and any other type raises TypeError naming the key.
std::optional<int64_t> limit_value(PyObject* v, PyObject* key) {
  if (PyLong_Check(v)) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow) return overflow > 0 ? INT64_MAX : INT64_MIN;
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    return x;
  }
  if (PyFloat_Check(v)) {
    double d = PyFloat_AS_DOUBLE(v);
    if (std::isnan(d)) throw nb::value_error("a rate limit cannot be NaN");
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(std::floor(d));
  }
  PyErr_Format(PyExc_TypeError, "the rate limit of %R must be a number, not %s", key,
               Py_TYPE(v)->tp_name);
  throw nb::python_error();
}

// A null key (the request lacked that field) or a missing table entry both mean no limit.
std::optional<int64_t> python_limit(PyObject* table, PyObject* key) {
  if (!key) return std::nullopt;
  nb::object v = nb::steal(mapping_item(table, key));
  if (!v.is_valid()) return std::nullopt;
  return limit_value(v.ptr(), key);
}

// A RateTable goes straight to the core. A Python mapping is read here, with the GIL, at every
// call, so a change to the dict takes effect on the next request.
bool gate_enable(PyThreadChan& self, nb::handle rec) {
  GateRequest g(rec);
  if (!self.python_table) return self.chan->enable_reqtime(g.charge);
  std::array<std::optional<int64_t>, 4> limits;
  for (size_t i = 0; i < g.charge.n; ++i) {
    const auto& ck = g.charge.keys[i];
    limits[i] = python_limit(self.maxlen.ptr(), g.py_key(ck.key));
    // When a charged key has no entry, its fallback key, if it has one, is looked up in its place.
    if (!limits[i] && !ck.fallback.empty())
      limits[i] = python_limit(self.maxlen.ptr(), g.py_key(ck.fallback));
  }
  return self.chan->enable_reqtime(g.charge, limits.data());
}

// Only the request's charge is needed here, so neither kind of table is read.
void gate_add(PyThreadChan& self, nb::handle rec) {
  GateRequest g(rec);
  self.chan->add_reqtime(g.charge);
}

// ------------------------------------------------------------------ RateTable

std::string table_key(nb::handle k) {
  // Only str keys are accepted here; any other type raises TypeError naming that type.
  if (!PyUnicode_Check(k.ptr())) {
    PyErr_Format(PyExc_TypeError, "rate table keys are texts, not %s", Py_TYPE(k.ptr())->tp_name);
    throw nb::python_error();
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(k.ptr(), &n);
  if (!s) throw nb::python_error();
  return std::string(s, static_cast<size_t>(n));
}

// Stricter than the gate's lookup: a float must be finite and whole, so 5.0 is stored as 5, while
// 5.5 or inf raise ValueError. Integers still saturate and other types still raise TypeError
// through limit_value.
int64_t table_value(nb::handle k, nb::handle v) {
  if (PyFloat_Check(v.ptr())) {
    double d = PyFloat_AS_DOUBLE(v.ptr());
    if (!(std::isfinite(d) && d == std::floor(d)))
      throw nb::value_error("a rate limit must be a whole number");
  }
  return *limit_value(v.ptr(), k.ptr());
}

// A snapshot as a new dict. Iteration, keys, values, items, equality and repr all read such
// snapshots, so a change to the table while iterating does not affect the iteration.
nb::dict table_dict(const fg::RateTable& t) {
  nb::dict d;
  for (const auto& [k, v] : t.items()) d[nb::str(k.data(), k.size())] = v;
  return d;
}

std::shared_ptr<fg::RateTable> table_copy(const fg::RateTable& t) {
  auto out = std::make_shared<fg::RateTable>();
  for (const auto& [k, v] : t.items()) out->set(k, v);
  return out;
}

// Entries are checked and set one by one, so a bad entry raises after the earlier ones are already
// in the table.
void table_fill(fg::RateTable& t, nb::handle mapping) {
  nb::object items = mapping.attr("items")();
  for (nb::handle kv : items) {
    nb::object key = kv[0], val = kv[1];
    t.set(table_key(key), table_value(key, val));
  }
}

// ------------------------------------------------------------------ ProcessChan

void pchan_put(PyProcessChan& self, nb::handle item) {
  // Encoding needs the GIL, because converting the item reads Python objects; only the write into
  // shared memory runs without it.
  std::string bytes = fg::encode(to_value(item));
  without_gil([&] { self.chan->put_bytes(bytes); });
}

nb::object pchan_get(PyProcessChan& self, bool block, std::optional<double> timeout) {
  std::optional<std::string> bytes;
  // A non-blocking get uses the earliest time point and never checks its timeout. wait_released
  // then makes one attempt and returns false, because that deadline has already passed.
  Clock::time_point deadline = block ? deadline_of(timeout) : Clock::time_point::min();
  bool got = wait_released(deadline, [&](Clock::time_point until) {
    bytes = self.chan->get_bytes_until(until);
    return bytes.has_value();
  });
  if (!got) raise_none(g_empty);
  // Decoding runs with the GIL held; opaque objects in it go through the decode hook below.
  return from_value(fg::decode(*bytes));
}

// Opaque Python objects cross processes pickled.
void install_codec_hooks() {
  fg::CodecHooks h;
  h.encode_object = [](const fg::Opaque& o) -> std::string {
    fg::Value held{o};
    // Only a Python object can be pickled; a core object refuses to cross processes with a
    // TypeError.
    if (!holds_python_object(held))
      throw fg::TypeError("a core '" + o.type_name + "' object cannot cross processes");
    // The hook calls pickle, so it takes the GIL for itself before doing so.
    NativeThreadGil gil;
    PyObject* b = PyObject_CallOneArg(g_dumps, static_cast<PyObject*>(o.ptr.get()));
    if (!b) throw nb::python_error();
    // The pickled bytes are copied out before the bytes object is released.
    std::string out(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    return out;
  };
  // The type names carried with the bytes are ignored; the bytes alone are unpickled.
  h.decode_object = [](std::string_view, std::string_view, std::string_view bytes) -> fg::Value {
    NativeThreadGil gil;
    nb::object b = nb::steal(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
    if (!b.is_valid()) throw nb::python_error();
    PyObject* o = PyObject_CallOneArg(g_loads, b.ptr());
    if (!o) throw nb::python_error();
    // The Value is built before the reference returned by loads is dropped.
    fg::Value v = wrap_object(o);
    Py_DECREF(o);
    return v;
  };
  fg::set_codec_hooks(std::move(h));
}

// ------------------------------------------------------------------ benchmark hook

// Puts n copies of one item from a C++ thread (the core's side of a hand-off to Python).
struct Producer {
  std::thread thread;
  void join() {
    // Joins without the GIL: a producer blocked on a full channel may need a Python consumer,
    // which needs the GIL, to make room.
    if (!thread.joinable()) return;
    without_gil([&] { thread.join(); });
  }
  ~Producer() {
    if (thread.joinable()) thread.detach();  // owns its channel; runs on until done or exit
  }
};

}  // namespace
}  // namespace fgpy

using namespace fgpy;

NB_MODULE(_mirachannel, m) {
  fgpy::quiet_exit_with_waiting_threads(&fgpy::release_pending);
  m.doc() = "Channels between threads and processes, and the request rate gate.";
  {
    // Each object is taken once at import and its reference is kept for good, as the hooks may run
    // late.
    nb::module_ queue = nb::module_::import_("queue");
    g_full = nb::object(queue.attr("Full")).release().ptr();
    g_empty = nb::object(queue.attr("Empty")).release().ptr();
    nb::module_ pickle = nb::module_::import_("pickle");
    g_dumps = nb::object(pickle.attr("dumps")).release().ptr();
    g_loads = nb::object(pickle.attr("loads")).release().ptr();
    // Interned once so that each request lookup reuses the same key objects instead of building
    // new ones.
    g_key_reqfunc = PyUnicode_InternFromString("reqfunc");
    g_key_product = PyUnicode_InternFromString("product");
    g_key_exchange = PyUnicode_InternFromString("exchange");
    g_key_session = PyUnicode_InternFromString("Session");
    g_key_order_exe = PyUnicode_InternFromString("order_exe");
    g_key_ex_order_exe = PyUnicode_InternFromString("ex_order_exe");
    nb::object threading = nb::module_::import_("threading");
    g_main_thread = nb::cast<unsigned long>(threading.attr("main_thread")().attr("ident"));
  }
  // Installed at import, before any ProcessChan in this process can encode or decode.
  install_codec_hooks();

  fgpy::register_value_error_translator();
  // Maps core exceptions to Python ones: CodecError to ValueError, and ChanFull and ChanEmpty to
  // queue.Full and queue.Empty, the same types Python's queue raises.
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const fg::CodecError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const fg::ChanFull&) {
      PyErr_SetNone(g_full);
    } catch (const fg::ChanEmpty&) {
      PyErr_SetNone(g_empty);
    }
  });

  nb::class_<fg::RateTable>(m, "RateTable",
                            "Per-second request limits by key, shared live between a gateway "
                            "and its rate gates. Reads and writes like a dict.")
      .def("__init__",
           [](fg::RateTable* t, nb::handle mapping) {
             // nanobind hands __init__ raw storage, so the table is built in place. None, the
             // default, leaves it empty.
             new (t) fg::RateTable();
             if (!mapping.is_none()) table_fill(*t, mapping);
           },
           "mapping"_a.none() = nb::none())
      .def("__getitem__",
           [](const fg::RateTable& t, nb::handle k) {
             std::optional<int64_t> v;
             // A key that is not a text raises KeyError here, as a missing key does, rather than
             // the TypeError of assignment.
             if (PyUnicode_Check(k.ptr())) v = t.get(table_key(k));
             if (!v) {
               PyErr_SetObject(PyExc_KeyError, k.ptr());
               throw nb::python_error();
             }
             return *v;
           },
           "key"_a.none())
      .def("__setitem__", [](fg::RateTable& t, nb::handle k,
                             nb::handle v) { t.set(table_key(k), table_value(k, v)); },
           "key"_a.none(), "value"_a.none())
      .def("__delitem__",
           [](fg::RateTable& t, nb::handle k) {
             if (!PyUnicode_Check(k.ptr()) || !t.erase(table_key(k))) {
               PyErr_SetObject(PyExc_KeyError, k.ptr());
               throw nb::python_error();
             }
           },
           "key"_a.none())
      .def("__contains__",
           [](const fg::RateTable& t, nb::handle k) {
             // A key that is not a text is never contained.
             return PyUnicode_Check(k.ptr()) && t.contains(table_key(k));
           },
           "key"_a.none())
      .def("__len__", &fg::RateTable::size)
      .def("__iter__", [](const fg::RateTable& t) { return nb::iter(table_dict(t)); })
      .def("keys", [](const fg::RateTable& t) { return nb::list(table_dict(t).keys()); })
      .def("values", [](const fg::RateTable& t) { return nb::list(table_dict(t).values()); })
      .def("items", [](const fg::RateTable& t) { return nb::list(table_dict(t).items()); })
      .def("get",
           [](const fg::RateTable& t, nb::handle k, nb::object dflt) -> nb::object {
             if (PyUnicode_Check(k.ptr()))
               if (auto v = t.get(table_key(k))) return nb::int_(*v);
             return dflt;
           },
           "key"_a.none(), "default"_a.none() = nb::none())
      .def("update", [](fg::RateTable& t, nb::handle mapping) { table_fill(t, mapping); })
      // A table of its own with the same entries (each trader keeps its own copy of a default).
      .def("copy", [](const fg::RateTable& t) { return table_copy(t); })
      .def("__copy__", [](const fg::RateTable& t) { return table_copy(t); })
      .def("__deepcopy__", [](const fg::RateTable& t, nb::handle) { return table_copy(t); }, "memo"_a.none())
      .def("__eq__",
           [](const fg::RateTable& t, nb::handle other) -> nb::object {
             // Compares the snapshot with another table's snapshot or with a dict. Any other type
             // gives NotImplemented, so Python tries the other operand.
             nb::object mine = table_dict(t);
             if (nb::isinstance<fg::RateTable>(other))
               return nb::bool_(mine.equal(table_dict(nb::cast<const fg::RateTable&>(other))));
             if (PyDict_Check(other.ptr())) return nb::bool_(mine.equal(other));
             return nb::borrow(Py_NotImplemented);
           },
           "other"_a.none())
      .def("__repr__", [](const fg::RateTable& t) { return nb::repr(table_dict(t)); });

  nb::class_<PyThreadChan>(m, "ThreadChan",
                           "A blocking FIFO channel between threads. With maxsize=1 and a rate "
                           "table as maxlen it is also the request rate gate.")
      .def("__init__",
           [](PyThreadChan* self, long long maxsize, nb::handle maxlen, std::optional<double> window) {
             std::shared_ptr<fg::RateTable> table;
             bool python_table = false;
             if (maxlen.is_none()) {
             } else if (nb::isinstance<fg::RateTable>(maxlen)) {
               // The chan shares this same table, so a change made to the RateTable from Python
               // reaches the gate at once.
               table = nb::cast<std::shared_ptr<fg::RateTable>>(maxlen);
             } else if (PyMapping_Check(maxlen.ptr()) && !PyUnicode_Check(maxlen.ptr()) &&
                        !PySequence_Check(maxlen.ptr())) {
               python_table = true;
             } else {
               throw nb::type_error("maxlen must be a rate table (a RateTable or a dict) or None");
             }
             // Left as default unless _window is given; a window of zero or below, or NaN, is
             // refused.
             fg::RateGateOptions gate;
             if (window) {  // tests shorten (or lengthen) the gate's window
               if (!(*window > 0)) throw nb::value_error("the gate window must be positive");
               gate.window = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::duration<double>(*window));
             }
             // A maxsize of zero or below is passed as 0, so -1 gives 0. The maxlen object is kept
             // as given, so the property hands back that same object.
             new (self) PyThreadChan{
                 std::make_shared<fg::ThreadChan>(maxsize > 0 ? static_cast<size_t>(maxsize) : 0,
                                                  std::move(table), std::move(gate)),
                 nb::borrow(maxlen), python_table};
           },
           "maxsize"_a = 0, "maxlen"_a.none() = nb::none(), nb::kw_only(), "_window"_a = nb::none())
      .def("put", &chan_put, "item"_a.none(), "block"_a = true, "timeout"_a = nb::none())
      .def("get", &chan_get, "block"_a = true, "timeout"_a = nb::none())
      .def("get_nowait", [](PyThreadChan& self) { return chan_get(self, false, std::nullopt); })
      // A look that finds nothing is the owner's ask for the next item, as a get that finds
      // nothing is (thread_chan.hpp): an owner that polls before it takes paces a lock-step
      // producer too.
      .def("empty", [](PyThreadChan& self) { return ask_empty(self); })
      .def("qsize",
           [](PyThreadChan& self) {
             const size_t n = self.chan->size();
             // An empty count acts as the owner's ask; if the producer's step put items, the size
             // is read again.
             if (n == 0 && !ask_empty(self)) return self.chan->size();  // the producer's step put some
             return n;
           })
      .def("clear", [](PyThreadChan& self) { self.chan->clear(); })
      .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__next__", [](PyThreadChan& self) { return chan_get(self, true, std::nullopt); })
      .def("enable_reqtime", &gate_enable, "record"_a)
      .def("add_reqtime", &gate_add, "record"_a)
      .def_prop_ro("maxsize", [](PyThreadChan& self) { return self.chan->maxsize(); })
      .def_prop_ro("maxlen", [](PyThreadChan& self) { return self.maxlen; });

  nb::class_<PyProcessChan>(m, "ProcessChan",
                            "A FIFO channel between processes (shared memory); picklable, so it "
                            "can be handed to multiprocessing children (fork or spawn).")
      .def("__init__", [](PyProcessChan* self) { new (self) PyProcessChan{fg::ProcessChan::create()}; })
      .def("put",
           [](PyProcessChan& self, nb::handle item, bool, std::optional<double>) { pchan_put(self, item); },
           "item"_a.none(), "block"_a = true, "timeout"_a = nb::none())
      .def("get", &pchan_get, "block"_a = true, "timeout"_a = nb::none())
      .def("get_nowait", [](PyProcessChan& self) { return pchan_get(self, false, std::nullopt); })
      .def("empty", [](PyProcessChan& self) { return self.chan->empty(); })
      .def("qsize", [](PyProcessChan& self) { return self.chan->size(); })
      .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__next__", [](PyProcessChan& self) { return pchan_get(self, true, std::nullopt); })
      .def_prop_ro("name", [](PyProcessChan& self) { return self.chan->name(); })
      .def("__getstate__", [](PyProcessChan& self) { return nb::make_tuple(self.chan->name()); })
      .def("__setstate__", [](PyProcessChan* self, nb::tuple state) {
        std::string name = nb::cast<std::string>(state[0]);
        auto ch = without_gil([&] { return fg::ProcessChan::attach(name); });
        new (self) PyProcessChan{std::move(ch)};
      });

  m.def("chan_spin", [] { return std::chrono::duration<double>(fg::ThreadChan::spin()).count(); },
        "Seconds a waiting get or put spins before it parks (every ThreadChan of the process).");
  m.def("set_chan_spin",
        [](double seconds) {
          // Outside 0 to 1 second, or NaN, is refused. The setting is shared by every ThreadChan
          // wait in the process.
          if (!(seconds >= 0) || seconds > 1.0)
            throw nb::value_error("the spin must be between 0 and 1 second");
          fg::ThreadChan::set_spin(std::chrono::duration_cast<std::chrono::nanoseconds>(
              std::chrono::duration<double>(seconds)));
        },
        "seconds"_a, "Sets the spin of every ThreadChan wait; 0 turns it off.");

  nb::class_<Producer>(m, "_Producer").def("join", &Producer::join);
  m.def("_produce", [](PyThreadChan& ch, size_t n, nb::handle item) {
    auto p = std::make_unique<Producer>();
    // The thread holds its own share of the channel and a converted copy of the item, so it runs
    // on even if the Python objects go.
    p->thread = std::thread([c = ch.chan, v = to_value(item), n] {
      // Each put gets a fresh copy of the one converted value.
      for (size_t i = 0; i < n; ++i) c->put(fg::Value(v));
    });
    return p;
  }, "chan"_a, "n"_a, "item"_a.none());
  // The same hook for a process channel, which passes the converted value on each put.
  m.def("_produce", [](PyProcessChan& ch, size_t n, nb::handle item) {
    auto p = std::make_unique<Producer>();
    p->thread = std::thread([c = ch.chan, v = to_value(item), n] {
      for (size_t i = 0; i < n; ++i) c->put(v);
    });
    return p;
  }, "chan"_a, "n"_a, "item"_a.none());
}
