// Python face of the market-data API (stratafold.libs.thostmduserapi): every field record as a
// class, the constants, CThostFtdcMdApi and the callback base class CThostFtdcMdSpi, whose Python
// overrides are called on the API's own thread.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/trampoline.h>

#include <string>
#include <vector>

#include "platform/ctp/ctp_md_api.hpp"

// Must be defined before ctp_py.hpp is included: FG_PYCTP_BIND_RECORD and the Py/arg helpers read
// it, so this module's record classes are Rec<R, 1> while the trading module's are Rec<R, 0>.
#define FG_PYCTP_MODULE_TAG 1
#include "thosttraderapi/ctp_py.hpp"
#include "common/convert.hpp"
#include "common/waiting_threads.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// The record class this module binds; the base callbacks take Py<REC>* so that Python passes in
// this module's own record objects.
template <class R>
using Py = fgpyctp::Rec<R, FG_PYCTP_MODULE_TAG>;

// The trampoline macros call `arg` on each record pointer they forward; it yields a copy of the
// record, or None for a null pointer.
template <class R>
nb::object arg(const R* p) {
  return fgpyctp::record_arg<R, FG_PYCTP_MODULE_TAG>(p);
}

// Each override made by the macros below looks up a Python override through a nanobind ticket and
// returns at once when there is none.
struct PyMdSpi : CThostFtdcMdSpi {
  NB_TRAMPOLINE(CThostFtdcMdSpi);

  FG_PYCTP_LINK_TRAMPOLINES
  FG_MD_ANSWER_CALLBACKS(FG_PYCTP_ANSWER_TRAMPOLINE)
  FG_MD_RETURN_CALLBACKS(FG_PYCTP_RETURN_TRAMPOLINE)
};

using Handle = fgpyctp::ApiHandle<CThostFtdcMdApi>;

// Instrument ids of a subscription: the first `count` entries of `ids`, each a str or bytes.
std::vector<std::string> id_list(nb::handle ids, int count) {
  // A str or bytes is itself a sequence, so it is refused first; otherwise 'ab' would be read as
  // the two ids 'a' and 'b'.
  if (PyUnicode_Check(ids.ptr()) || PyBytes_Check(ids.ptr()))
    fgpyctp::raise_as(PyExc_TypeError, "ppInstrumentID takes a list of instrument ids, not one id");
  if (!PySequence_Check(ids.ptr())) fgpyctp::raise_as(PyExc_TypeError, "ppInstrumentID takes a list");
  const Py_ssize_t n = PySequence_Size(ids.ptr());
  // PySequence_Size gives -1 with a Python error already set.
  if (n < 0) throw nb::python_error();
  // nCount may be smaller than the list: count 2 of a 3-id list sends the first two, count 4
  // raises ValueError, and count 0 sends an empty list.
  if (count < 0 || count > n)
    fgpyctp::raise_as(PyExc_ValueError, "nCount " + std::to_string(count) + " does not fit a list of " +
                                            std::to_string(n) + " ids");
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // GetItem returns a new reference, hence steal; a null result carries the Python error.
    nb::object item = nb::steal(PySequence_GetItem(ids.ptr(), i));
    if (!item.is_valid()) throw nb::python_error();
    // text_arg refuses non-text values and embedded NULs, so each id is a whole C string for the
    // API.
    out.push_back(fgpyctp::text_arg(item, "instrument id"));
  }
  return out;
}

// Fn picks SubscribeMarketData or UnSubscribeMarketData, which share the (char*[], int) shape.
template <int (CThostFtdcMdApi::*Fn)(char*[], int)>
int send_ids(Handle& h, nb::handle ids, int count) {
  // `list` owns the id bytes and `ptrs` points into them, so `list` must live until the API call
  // returns.
  std::vector<std::string> list = id_list(ids, count);
  std::vector<char*> ptrs;
  ptrs.reserve(list.size());
  for (std::string& s : list) ptrs.push_back(s.data());
  // The GIL is let go for the call so the API's own thread can run Python callbacks meanwhile.
  return fgpyctp::without_gil([&] { return (h.api->*Fn)(ptrs.data(), static_cast<int>(ptrs.size())); });
}

}  // namespace

NB_MODULE(thostmduserapi, m) {
  fgpy::quiet_exit_with_waiting_threads(&fgpy::release_pending);
  m.doc() = "Market-data API: field records, constants, CThostFtdcMdApi and CThostFtdcMdSpi.";

  // Binds one Python class per field record on `m`, tagged by FG_PYCTP_MODULE_TAG.
  FG_CTP_ALL_RECORDS(FG_PYCTP_BIND_RECORD)
  fgpyctp::bind_constants(m);

  nb::class_<CThostFtdcMdSpi, PyMdSpi> spi(
      m, "CThostFtdcMdSpi",
      "Callbacks of the market-data API. Subclass it and override the callbacks you need; they run "
      "on the API's own thread. An exception raised in a callback is reported through "
      "sys.unraisablehook and does not stop the API.");
  // Binds the constructor and the four shared callbacks as do-nothing base methods, which Python
  // overrides can call through super().
  fgpyctp::bind_link_callbacks<FG_PYCTP_MODULE_TAG>(spi);
// The base-method macros bind on the class this names; it is undefined right after the two lists.
#define FG_PYCTP_SPI CThostFtdcMdSpi
  FG_MD_ANSWER_CALLBACKS(FG_PYCTP_ANSWER_BASE)
  FG_MD_RETURN_CALLBACKS(FG_PYCTP_RETURN_BASE)
#undef FG_PYCTP_SPI

  nb::class_<Handle> api(m, "CThostFtdcMdApi", "Market-data API object; made by CThostFtdcMdApi.CreateFtdcMdApi().");
  api.def_static(
      "CreateFtdcMdApi",
      [](nb::handle flow, bool udp, bool multicast, bool production) {
        // Converted while the GIL is still held, since text_arg reads a Python object.
        const std::string path = fgpyctp::text_arg(flow, "pszFlowPath");
        CThostFtdcMdApi* a = fgpyctp::without_gil(
            [&] { return CThostFtdcMdApi::CreateFtdcMdApi(path.c_str(), udp, multicast, production); });
        // adopt enters the handle in the registry, keeping it alive until Release even when Python
        // drops every reference.
        return fgpyctp::adopt(a);
      },
      "pszFlowPath"_a = "", "bIsUsingUdp"_a = false, "bIsMulticast"_a = false, "bIsProductionMode"_a = true);
  api.def_static("GetApiVersion", []() { return std::string(CThostFtdcMdApi::GetApiVersion()); });
  fgpyctp::bind_link_methods<CThostFtdcMdApi, CThostFtdcMdSpi>(api, "CThostFtdcMdSpi");
  api.def("SubscribeMarketData", &send_ids<&CThostFtdcMdApi::SubscribeMarketData>, "ppInstrumentID"_a,
          "nCount"_a);
  api.def("UnSubscribeMarketData", &send_ids<&CThostFtdcMdApi::UnSubscribeMarketData>, "ppInstrumentID"_a,
          "nCount"_a);
  api.def(
      "ReqUserLogin",
      [](Handle& h, const Py<CThostFtdcReqUserLoginField>& rec, int id) {
        // Copied with the GIL held, so the caller may change the Python record at once; the API
        // reads the local copy.
        CThostFtdcReqUserLoginField copy = rec;
        return fgpyctp::without_gil([&] { return h.api->ReqUserLogin(&copy, id); });
      },
      "pReqUserLoginField"_a, "nRequestID"_a);

  // Hooks atexit to release every market-data API still in the registry.
  fgpyctp::release_all_at_exit<CThostFtdcMdApi>();
}
