// Shared part of the two Python wrapper modules of the trading and market-data APIs:
// field records as Python classes, the constants, calling Python callbacks from the API's thread,
// and the bookkeeping of live API objects.
//
// Each module binds its own copy of every record class (types tagged by module), so the two
// modules never register the same C++ type twice.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/trampoline.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <type_traits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/gil.hpp"
#include "platform/ctp/ctp_constants.hpp"
#include "platform/ctp/ctp_fields.hpp"

namespace fgpyctp {

namespace nb = nanobind;

// The Python face of record R in module M: the record itself, as a type of its own.
template <class R, int M>
struct Rec : R {
  Rec() = default;
  explicit Rec(const R& r) : R(r) {}
};

// The GIL helpers every module shares (common/gil.hpp).
using fgpy::without_gil;

// ------------------------------------------------------------------ member access

inline std::string member_label(const CtpRecordInfo& info, const CtpMemberInfo& m) {
  return std::string(info.name) + "." + m.name;
}

// The value of one member as a Python object: str for texts (UTF-8; undecodable bytes replaced),
// a str of one character for flags ('\x00' for NUL), int, float.
inline nb::object member_get(const void* rec, const CtpMemberInfo& m) {
  const char* p = static_cast<const char*>(rec) + m.offset;
  PyObject* o = nullptr;
  switch (m.kind) {
    case CtpKind::Text: {
      std::string_view s = ctp_text(p, m.size);
      o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
      break;
    }
    case CtpKind::Char:
      o = PyUnicode_FromOrdinal(static_cast<unsigned char>(*p));
      break;
    case CtpKind::Int: {
      int v;
      std::memcpy(&v, p, sizeof v);
      o = PyLong_FromLong(v);
      break;
    }
    case CtpKind::Double: {
      double v;
      std::memcpy(&v, p, sizeof v);
      o = PyFloat_FromDouble(v);
      break;
    }
  }
  if (!o) throw nb::python_error();
  return nb::steal(o);
}

[[noreturn]] inline void raise_as(PyObject* type, const std::string& msg) {
  PyErr_SetString(type, msg.c_str());
  throw nb::python_error();
}

// Text bytes of a str (UTF-8) or bytes value; false when the value is neither.
inline bool text_bytes(nb::handle v, std::string_view& out) {
  if (PyUnicode_Check(v.ptr())) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
    if (!s) throw nb::python_error();  // e.g. lone surrogates
    out = std::string_view(s, static_cast<std::size_t>(n));
    return true;
  }
  if (PyBytes_Check(v.ptr())) {
    out = std::string_view(PyBytes_AS_STRING(v.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(v.ptr())));
    return true;
  }
  return false;
}

// Sets one member from a Python value. Refuses (TypeError, ValueError, OverflowError) and leaves
// the record unchanged when the value does not fit; a text is never cut short.
inline void member_set(void* rec, const CtpRecordInfo& info, const CtpMemberInfo& m, nb::handle v) {
  char* p = static_cast<char*>(rec) + m.offset;
  switch (m.kind) {
    case CtpKind::Text: {
      std::string_view s;
      if (!text_bytes(v, s))
        raise_as(PyExc_TypeError, member_label(info, m) + " takes a str, not " + Py_TYPE(v.ptr())->tp_name);
      if (s.find('\0') != std::string_view::npos)
        raise_as(PyExc_ValueError, member_label(info, m) + ": a text cannot hold a NUL character");
      if (!ctp_set_text(p, m.size, s))
        raise_as(PyExc_ValueError, member_label(info, m) + ": text of " + std::to_string(s.size()) +
                                       " bytes is longer than the " + std::to_string(m.size - 1) +
                                       " bytes it can hold");
      return;
    }
    case CtpKind::Char: {
      if (PyUnicode_Check(v.ptr())) {
        const Py_ssize_t n = PyUnicode_GetLength(v.ptr());
        if (n > 1)
          raise_as(PyExc_ValueError, member_label(info, m) + " takes one character, got " + std::to_string(n));
        const Py_UCS4 c = n == 0 ? 0 : PyUnicode_ReadChar(v.ptr(), 0);
        if (c > 0xFF)
          raise_as(PyExc_ValueError, member_label(info, m) + " takes a one-byte character");
        *p = static_cast<char>(static_cast<unsigned char>(c));
        return;
      }
      if (PyBytes_Check(v.ptr())) {
        const Py_ssize_t n = PyBytes_GET_SIZE(v.ptr());
        if (n > 1)
          raise_as(PyExc_ValueError, member_label(info, m) + " takes one character, got " + std::to_string(n));
        *p = n == 0 ? '\0' : PyBytes_AS_STRING(v.ptr())[0];
        return;
      }
      raise_as(PyExc_TypeError, member_label(info, m) + " takes a str of one character, not " +
                                    Py_TYPE(v.ptr())->tp_name);
    }
    case CtpKind::Int: {
      if (PyFloat_Check(v.ptr()) || !PyIndex_Check(v.ptr()))
        raise_as(PyExc_TypeError, member_label(info, m) + " takes an int, not " + Py_TYPE(v.ptr())->tp_name);
      nb::object i = nb::steal(PyNumber_Index(v.ptr()));
      if (!i.is_valid()) throw nb::python_error();
      int overflow = 0;
      const long long x = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
      if (x == -1 && PyErr_Occurred()) throw nb::python_error();
      if (overflow || x < INT32_MIN || x > INT32_MAX)
        raise_as(PyExc_OverflowError, member_label(info, m) + ": value out of the 32-bit int range");
      const int out = static_cast<int>(x);
      std::memcpy(p, &out, sizeof out);
      return;
    }
    case CtpKind::Double: {
      if (PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || v.is_none())
        raise_as(PyExc_TypeError, member_label(info, m) + " takes a float, not " + Py_TYPE(v.ptr())->tp_name);
      const double out = PyFloat_AsDouble(v.ptr());
      if (out == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        raise_as(PyExc_TypeError, member_label(info, m) + " takes a float, not " + Py_TYPE(v.ptr())->tp_name);
      }
      std::memcpy(p, &out, sizeof out);
      return;
    }
  }
}

// Members shown masked in a repr: secrets are never displayed.
inline bool secret_member(std::string_view name) {
  return name == "Password" || name == "OneTimePassword" || name == "AuthCode";
}

// CThostFtdcXxxField(A=..., B=...): the members whose names begin with an upper-case letter, in
// name order; secrets show as '***' when set.
inline nb::str record_repr(const void* rec, const CtpRecordInfo& info) {
  std::string out = std::string(info.name) + "(";
  for (std::uint32_t i = 0; i < info.upper_count; ++i) {
    const CtpMemberInfo& m = info.members[i];
    if (i) out += ", ";
    out += m.name;
    out += '=';
    if (secret_member(m.name) && m.kind == CtpKind::Text &&
        !ctp_text(static_cast<const char*>(rec) + m.offset, m.size).empty()) {
      out += "'***'";
      continue;
    }
    nb::str r = nb::repr(member_get(rec, m));
    out += r.c_str();
  }
  out += ")";
  return nb::str(out.c_str(), out.size());
}

template <class R, int M>
void bind_record(nb::module_& mod, const char* name) {
  using P = Rec<R, M>;
  const CtpRecordInfo* info = &R::record_info();
  nb::class_<P> cls(mod, name, "Field record; members are read/write attributes.");
  cls.def(nb::init<>());
  for (std::uint32_t i = 0; i < info->count; ++i) {
    const CtpMemberInfo* m = &info->members[i];
    cls.def_prop_rw(
        m->name, [m](const P& r) { return member_get(static_cast<const R*>(&r), *m); },
        [info, m](P& r, nb::handle v) { member_set(static_cast<R*>(&r), *info, *m, v); });
  }
  cls.def("__repr__", [info](const P& r) { return record_repr(static_cast<const R*>(&r), *info); });
}

#define FG_PYCTP_BIND_RECORD(R) ::fgpyctp::bind_record<R, FG_PYCTP_MODULE_TAG>(m, #R);

// Every constant of the API: THOST_TERT_* as int, THOST_FTDC_* as a str of one character.
inline void bind_constants(nb::module_& mod) {
  for (const CtpConstant& c : ctp_all_constants()) {
    if (c.is_char)
      mod.attr(c.name) = nb::steal(PyUnicode_FromOrdinal(static_cast<unsigned char>(c.value)));
    else
      mod.attr(c.name) = c.value;
  }
}

// A record pointer handed to a callback, as a Python object: a copy, or None.
template <class R, int M>
nb::object record_arg(const R* p) {
  if (!p) return nb::none();
  return nb::cast(Rec<R, M>(*p), nb::rv_policy::move);
}

// Calls the Python override `key` of `self` with the arguments `make_args()` builds. Runs with the
// GIL held (taken by the trampoline's ticket). A Python exception is reported through
// sys.unraisablehook and goes no further: the API's thread carries on with the next callback.
template <class F>
void call_override(nb::handle self, nb::handle key, F&& make_args) noexcept {
  // The object may be dropped by its last owner during its own callback (e.g. by a Release made
  // inside it); this reference keeps it alive until the call is over.
  nb::object keep = nb::borrow(self);
  nb::object meth;
  try {
    meth = keep.attr(key);
    nb::tuple args = make_args();
    PyObject* r = PyObject_Call(meth.ptr(), args.ptr(), nullptr);
    if (!r) throw nb::python_error();
    Py_DECREF(r);
  } catch (nb::python_error& e) {
    e.restore();
    PyErr_WriteUnraisable(meth.is_valid() ? meth.ptr() : keep.ptr());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    PyErr_WriteUnraisable(meth.is_valid() ? meth.ptr() : keep.ptr());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception in a callback");
    PyErr_WriteUnraisable(keep.ptr());
  }
}

// Body of one trampoline method: calls the Python override when there is one, else nothing (the
// base class callbacks do nothing).
#define FG_PYCTP_DISPATCH(NAME, ...)                                                         \
  constexpr std::uint64_t nb_hash = nanobind::detail::str_hash(#NAME);                      \
  nanobind::detail::ticket nb_ticket(nb_trampoline, #NAME, nb_hash, false);                 \
  if (!nb_ticket.key.is_valid()) return;                                                     \
  ::fgpyctp::call_override(nb_trampoline.base(), nb_ticket.key,                              \
                           [&]() { return nanobind::make_tuple(__VA_ARGS__); })

// ------------------------------------------------------------------ live API objects

// The Python handle of one native API object (Api is CThostFtdcTraderApi or CThostFtdcMdApi).
// While the API is not released, the module keeps the handle (and through it the registered
// callback object) alive, as the native API keeps running without any Python reference to it.
template <class Api>
struct ApiHandle {
  Api* api = nullptr;
  bool released = false;
  nb::object spi;                   // the registered callback object
  std::vector<nb::object> retired;  // callback objects replaced while the API ran
  // Set for the handle of an API that a gateway made and owns: `owner` keeps the gateway (and so
  // the API) alive while the handle lives, Release goes to the gateway's own release, and
  // dropping the handle releases nothing.
  nb::object owner;
  std::function<void()> owner_release;

  explicit ApiHandle(Api* a) : api(a) {}
  ~ApiHandle() {
    // Only reached once released (live handles are kept by the registry), or for a gateway's.
    if (!released && api && !owner_release) {
      released = true;
      without_gil([this] { api->Release(); });
    }
  }
};

template <class Api>
struct Registry {
  std::unordered_map<ApiHandle<Api>*, nb::object> live;  // guarded by the GIL

  static Registry& get() {
    static Registry* r = new Registry;  // never destroyed: emptied at exit instead
    return *r;
  }
};

template <class Api>
nb::object adopt(Api* api) {
  auto* h = new ApiHandle<Api>(api);
  nb::object o = nb::cast(h, nb::rv_policy::take_ownership);
  Registry<Api>::get().live.emplace(h, o);
  return o;
}

// Stops the API for good. Safe from any thread, also from inside one of its own callbacks
// (the API's thread then ends after that callback returns). No callback runs after it returns
// when called from another thread.
template <class Api>
void release(ApiHandle<Api>& h) {
  if (h.owner_release) {
    without_gil(h.owner_release);
    return;
  }
  if (h.released) return;
  h.released = true;
  // Without the GIL: the API's thread may be waiting for it in a callback.
  without_gil([&h] { h.api->Release(); });
  nb::object spi = std::move(h.spi);
  h.retired.clear();
  auto& live = Registry<Api>::get().live;
  auto it = live.find(&h);
  if (it != live.end()) {
    nb::object self = std::move(it->second);
    live.erase(it);
    // `self` (and `spi`) are dropped here, with the GIL held.
  }
}

// Releases every API still running; registered with atexit so that the interpreter never ends
// while an API thread may call into it.
template <class Api>
void release_all() {
  std::vector<nb::object> handles;
  for (auto& [h, o] : Registry<Api>::get().live) handles.push_back(o);
  for (nb::object& o : handles) release(*nb::inst_ptr<ApiHandle<Api>>(o));
}

template <class Api, class Spi>
void register_spi(ApiHandle<Api>& h, nb::handle spi, const char* spi_class) {
  // A gateway's API calls back the gateway for as long as it runs; a callback object put in its
  // place here would outlive nothing that keeps it.
  if (h.owner_release)
    raise_as(PyExc_TypeError,
             "RegisterSpi(): this API belongs to a gateway and calls back the gateway; override its "
             "callbacks in a subclass instead");
  Spi* p = nullptr;
  if (!spi.is_none()) {
    if (!nb::isinstance<Spi>(spi))
      raise_as(PyExc_TypeError, std::string("RegisterSpi() takes a ") + spi_class + " object");
    if (!nb::inst_ready(spi))
      raise_as(PyExc_TypeError, std::string("RegisterSpi(): the callback object is not initialised; call ") +
                                    spi_class + ".__init__(self) from its __init__");
    p = nb::cast<Spi*>(spi);
  }
  if (h.released) return;
  h.api->RegisterSpi(p);
  // The previous object may be in a callback right now: keep it until the API is released.
  if (h.spi.is_valid() && !h.spi.is(spi)) h.retired.push_back(std::move(h.spi));
  h.spi = p ? nb::borrow(spi) : nb::object();
}

inline std::string text_arg(nb::handle v, const char* what) {
  std::string_view s;
  if (!text_bytes(v, s)) raise_as(PyExc_TypeError, std::string(what) + " takes a str");
  if (s.find('\0') != std::string_view::npos) raise_as(PyExc_ValueError, std::string(what) + ": NUL character");
  return std::string(s);
}

// ------------------------------------------------------------------ what both modules bind

// The trampoline methods of the callbacks every callback class has, for the body of an
// NB_TRAMPOLINE struct (`arg` is the module's record-pointer conversion).
#define FG_PYCTP_LINK_TRAMPOLINES                                                                  \
  void OnFrontConnected() override { FG_PYCTP_DISPATCH(OnFrontConnected); }                        \
  void OnFrontDisconnected(int nReason) override { FG_PYCTP_DISPATCH(OnFrontDisconnected, nReason); } \
  void OnHeartBeatWarning(int nTimeLapse) override { FG_PYCTP_DISPATCH(OnHeartBeatWarning, nTimeLapse); } \
  void OnRspError(CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) override {       \
    FG_PYCTP_DISPATCH(OnRspError, arg(pRspInfo), nRequestID, bIsLast);                             \
  }

// The trampoline method of a callback of each shape of the callback lists
// (platform/ctp/ctp_callback_shapes.hpp), for the same struct body.
#define FG_PYCTP_ANSWER_TRAMPOLINE(NAME, REC, PNAME)                                            \
  void NAME(REC* p, CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) override { \
    FG_PYCTP_DISPATCH(NAME, arg(p), arg(pRspInfo), nRequestID, bIsLast);                       \
  }
#define FG_PYCTP_ERR_RETURN_TRAMPOLINE(NAME, REC, PNAME)         \
  void NAME(REC* p, CThostFtdcRspInfoField* pRspInfo) override { \
    FG_PYCTP_DISPATCH(NAME, arg(p), arg(pRspInfo));              \
  }
#define FG_PYCTP_RETURN_TRAMPOLINE(NAME, REC, PNAME) \
  void NAME(REC* p) override { FG_PYCTP_DISPATCH(NAME, arg(p)); }

// The base class's own (do-nothing) method of a callback of each shape, bound on `spi`, a
// nb::class_ of the callback class FG_PYCTP_SPI (`Py` is the module's record wrapper).
#define FG_PYCTP_ANSWER_BASE(NAME, REC, PNAME)                                                 \
  spi.def(                                                                                     \
      #NAME,                                                                                   \
      [](FG_PYCTP_SPI& s, Py<REC>* p, Py<CThostFtdcRspInfoField>* info, int id, bool last) {   \
        s.FG_PYCTP_SPI::NAME(p, info, id, last);                                               \
      },                                                                                       \
      nanobind::arg(#PNAME).none(), nanobind::arg("pRspInfo").none(), nanobind::arg("nRequestID"), \
      nanobind::arg("bIsLast"));
#define FG_PYCTP_ERR_RETURN_BASE(NAME, REC, PNAME)                                                    \
  spi.def(                                                                                            \
      #NAME, [](FG_PYCTP_SPI& s, Py<REC>* p, Py<CThostFtdcRspInfoField>* info) { s.FG_PYCTP_SPI::NAME(p, info); }, \
      nanobind::arg(#PNAME).none(), nanobind::arg("pRspInfo").none());
#define FG_PYCTP_RETURN_BASE(NAME, REC, PNAME) \
  spi.def(#NAME, [](FG_PYCTP_SPI& s, Py<REC>* p) { s.FG_PYCTP_SPI::NAME(p); }, nanobind::arg(#PNAME).none());

// The constructor and the callbacks every callback class has, bound as their base versions
// (which do nothing). M is the module tag of the record types.
template <int M, class Spi, class PySpi>
void bind_link_callbacks(nb::class_<Spi, PySpi>& spi) {
  using namespace nb::literals;
  spi.def(nb::init<>());
  spi.def("OnFrontConnected", [](Spi& s) { s.Spi::OnFrontConnected(); });
  spi.def("OnFrontDisconnected", [](Spi& s, int r) { s.Spi::OnFrontDisconnected(r); }, "nReason"_a);
  spi.def("OnHeartBeatWarning", [](Spi& s, int t) { s.Spi::OnHeartBeatWarning(t); }, "nTimeLapse"_a);
  spi.def(
      "OnRspError",
      [](Spi& s, Rec<CThostFtdcRspInfoField, M>* info, int id, bool last) { s.Spi::OnRspError(info, id, last); },
      "pRspInfo"_a.none(), "nRequestID"_a, "bIsLast"_a);
}

// The methods every API object has: Release, Init, Join, GetTradingDay, RegisterFront and
// RegisterSpi (which takes a `spi_class` object). Init and Join run without the GIL.
template <class Api, class Spi>
void bind_link_methods(nb::class_<ApiHandle<Api>>& api, const char* spi_class) {
  using namespace nb::literals;
  using Handle = ApiHandle<Api>;
  api.def("Release", [](Handle& h) { release(h); });
  api.def("Init", [](Handle& h) {
    if (!h.released) without_gil([&] { h.api->Init(); });
  });
  api.def("Join", [](Handle& h) { return without_gil([&] { return h.api->Join(); }); });
  api.def("GetTradingDay", [](Handle& h) { return std::string(h.api->GetTradingDay()); });
  api.def(
      "RegisterFront",
      [](Handle& h, nb::handle address) {
        std::string a = text_arg(address, "RegisterFront()");
        h.api->RegisterFront(a.data());
      },
      "pszFrontAddress"_a);
  api.def(
      "RegisterSpi", [spi_class](Handle& h, nb::handle spi) { register_spi<Api, Spi>(h, spi, spi_class); },
      "pSpi"_a.none());
}

// Releases every API of the kind still running when the interpreter exits.
template <class Api>
void release_all_at_exit() {
  nb::module_::import_("atexit").attr("register")(nb::cpp_function([]() { release_all<Api>(); }));
}

}  // namespace fgpyctp
