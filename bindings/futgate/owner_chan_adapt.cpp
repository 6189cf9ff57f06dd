// A Python object with put/get as an owner channel of the core, and the adapter chosen per object.
#include "owner_chan_adapt.hpp"

#include <stdexcept>

#include "_mirachannel/chan_types.hpp"
#include "common/convert.hpp"

namespace nb = nanobind;

namespace fgpy {

namespace {

// A Python failure as a C++ one, made while the GIL is held (the Python error is cleared here):
// it keeps its exception, for the Python caller (OwnerError).
[[noreturn]] void rethrow_python(nb::python_error& e, const std::string& where) {
  throw OwnerError(where + ": " + e.what(), wrap_object(e.value()).as_object().ptr);
}

PyObject* queue_empty_type() {
  static PyObject* t = nb::object(nb::module_::import_("queue").attr("Empty")).release().ptr();
  return t;
}

PyObject* queue_full_type() {
  static PyObject* t = nb::object(nb::module_::import_("queue").attr("Full")).release().ptr();
  return t;
}

// Puts `v` with `put(item, timeout)`, a queue.Queue's put or one of its shape, in timed slices
// with `stop` looked at between them (GIL held; queue.Queue.put lets go of it while it waits for
// room): false, nothing put, once `stop` is requested; raises what the put raises but queue.Full.
template <class Put>
bool put_in_slices(const fg::Value& v, const std::stop_token& stop, const Put& put) {
  nb::object item = from_value(v);
  constexpr double kStopLook = 0.01;
  for (;;) {
    try {
      put(item, kStopLook);
      return true;
    } catch (nb::python_error& e) {
      if (!e.matches(queue_full_type())) throw;
    }
    if (stop.stop_requested()) return false;
  }
}

// Whether `obj`, an instance of the channel type `base` or of a subclass, puts through a `put` of
// its own (a subclass's override, or one set on the object) rather than the channel's.
bool own_put(nb::handle obj, nb::handle base) {
  if (Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(base.ptr())) return false;
  nb::object put = nb::getattr(obj, "put", nb::none());
  nb::object func = nb::getattr(put, "__func__", nb::none());
  return !func.is(base.attr("put"));
}

}  // namespace

PyObjectChan::PyObjectChan(nb::handle obj) : obj_(obj.inc_ref().ptr()) {
  type_name_ = nb::cast<std::string>(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(obj_))).attr("__name__"));
  queue_empty_type();  // imported now, while the GIL is surely held
  queue_full_type();
  timed_put_ = nb::isinstance(obj, nb::module_::import_("queue").attr("Queue"));
}

PyObjectChan::~PyObjectChan() {
  if (!obj_ || interpreter_finalizing()) return;  // let go of already, or freed by the interpreter
  if (PyGILState_Check()) {
    Py_DECREF(obj_);
    return;
  }
  NativeThreadGil gil;
  Py_DECREF(obj_);
}

void PyObjectChan::let_go() {
  PyObject* obj = obj_;
  obj_ = nullptr;
  Py_XDECREF(obj);
}

// A channel let go of takes no more items (nothing reads them once the gateway is closed) and
// gives none.
void PyObjectChan::check_held(const char* member) const {
  if (!obj_) throw std::runtime_error(type_name_ + "." + member + ": the gateway is closed");
}

void PyObjectChan::put(fg::Value v) {
  if (interpreter_finalizing()) return;
  NativeThreadGil gil;
  if (!obj_) return;
  try {
    nb::handle(obj_).attr("put")(from_value(v));
  } catch (nb::python_error& e) {
    rethrow_python(e, type_name_ + ".put");
  }
}

bool PyObjectChan::put_unless_stopped(fg::Value v, const std::stop_token& stop) {
  if (!timed_put_) {
    put(std::move(v));
    return true;
  }
  if (interpreter_finalizing()) return false;
  NativeThreadGil gil;
  if (!obj_) return true;
  try {
    nb::object put = nb::handle(obj_).attr("put");
    return put_in_slices(v, stop, [&](const nb::object& item, double timeout) { put(item, nb::arg("timeout") = timeout); });
  } catch (nb::python_error& e) {
    rethrow_python(e, type_name_ + ".put");
  }
}

bool PyObjectChan::put_standard(fg::Value v, const std::stop_token& stop) {
  if (interpreter_finalizing()) return false;
  // A mirachannel subclass: the channel's own put is the native one, with no GIL.
  if (standard_) return standard_->put_unless_stopped(std::move(v), stop);
  if (!timed_put_) return false;
  NativeThreadGil gil;
  if (!obj_) return false;
  try {
    nb::object base = nb::module_::import_("queue").attr("Queue");
    nb::object standard_put = base.attr("put");
    // A type whose put is queue.Queue's own raised there already.
    if (nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(obj_))).attr("put").is(standard_put)) return false;
    return put_in_slices(v, stop, [&](const nb::object& item, double timeout) {
      standard_put(nb::handle(obj_), item, nb::arg("timeout") = timeout);
    });
  } catch (nb::python_error& e) {
    rethrow_python(e, type_name_ + ".put");
  }
}

fg::Value PyObjectChan::get() {
  NativeThreadGil gil;
  check_held("get");
  try {
    return to_value(nb::handle(obj_).attr("get")());
  } catch (nb::python_error& e) {
    rethrow_python(e, type_name_ + ".get");
  }
}

std::optional<fg::Value> PyObjectChan::get_for(std::chrono::nanoseconds timeout) {
  NativeThreadGil gil;
  check_held("get");
  try {
    double secs = std::chrono::duration<double>(timeout).count();
    return to_value(nb::handle(obj_).attr("get")(nb::arg("timeout") = secs));
  } catch (nb::python_error& e) {
    if (e.matches(queue_empty_type())) return std::nullopt;
    rethrow_python(e, type_name_ + ".get");
  }
}

bool PyObjectChan::empty() const {
  NativeThreadGil gil;
  check_held("empty");
  try {
    nb::object r = nb::handle(obj_).attr("empty")();
    int t = PyObject_IsTrue(r.ptr());
    if (t < 0) throw nb::python_error();
    return t == 1;
  } catch (nb::python_error& e) {
    rethrow_python(e, type_name_ + ".empty");
  }
}

void register_owner_error_translator() {
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const OwnerError& e) {
      auto* exception = static_cast<PyObject*>(e.exception.get());
      // Raised again as it was, traceback and all.
      Py_INCREF(Py_TYPE(exception));
      Py_INCREF(exception);
      PyErr_Restore(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception, PyException_GetTraceback(exception));
    }
  });
}

std::shared_ptr<fg::OwnerChan> to_owner_chan(nb::handle obj, const char* what, ChanUse use) {
  if (obj.is_none()) return nullptr;
  // The core puts into a mirachannel channel itself, without the GIL, unless the owner gave it a
  // put of its own (to log, fan out or refuse items): that one is called, as any object's is.
  // What the core reads it takes from the channel itself whatever the subclass: an owner's put
  // override ran when the owner put.
  if (nb::isinstance<PyThreadChan>(obj) && (use == ChanUse::Get || !own_put(obj, nb::type<PyThreadChan>())))
    return fg::owner_chan(nb::cast<PyThreadChan&>(obj).chan);
  if (nb::isinstance<PyProcessChan>(obj) && (use == ChanUse::Get || !own_put(obj, nb::type<PyProcessChan>())))
    return fg::owner_chan(nb::cast<PyProcessChan&>(obj).chan);
  // A mirachannel subclass whose put is its own keeps the channel's put for the one item a run
  // must deliver after that put raised on it (put_standard).
  if (nb::isinstance<PyThreadChan>(obj)) {
    auto chan = std::make_shared<PyObjectChan>(obj);
    chan->set_standard(fg::owner_chan(nb::cast<PyThreadChan&>(obj).chan));
    return chan;
  }
  if (nb::isinstance<PyProcessChan>(obj)) {
    auto chan = std::make_shared<PyObjectChan>(obj);
    chan->set_standard(fg::owner_chan(nb::cast<PyProcessChan&>(obj).chan));
    return chan;
  }
  const char* need = use == ChanUse::Put ? "put" : "get";
  if (!nb::hasattr(obj, need))
    throw nb::type_error((std::string(what) + " must be a channel with " + need + "(), not " +
                          nb::cast<std::string>(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))).attr("__name__")))
                             .c_str());
  return std::make_shared<PyObjectChan>(obj);
}

}  // namespace fgpy
