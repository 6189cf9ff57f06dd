// Python face of the trading API (stratafold.libs.thosttraderapi): every field record as a class,
// the constants, CThostFtdcTraderApi and the callback base class CThostFtdcTraderSpi, whose Python
// overrides are called on the API's own thread.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/trampoline.h>

#include "platform/ctp/ctp_trader_api.hpp"

// Must be defined before ctp_py.hpp is included: it makes this module's record classes Rec<R, 0>,
// distinct from the market-data module's Rec<R, 1>.
#define FG_PYCTP_MODULE_TAG 0
#include "thosttraderapi/ctp_py.hpp"
#include "common/convert.hpp"
#include "common/waiting_threads.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// The record class this module binds; request methods and base callbacks take Py<REC> so they
// accept only this module's record objects.
template <class R>
using Py = fgpyctp::Rec<R, FG_PYCTP_MODULE_TAG>;

// Called by the trampoline macros on each record pointer: a copied record, or None for a null
// pointer.
template <class R>
nb::object arg(const R* p) {
  return fgpyctp::record_arg<R, FG_PYCTP_MODULE_TAG>(p);
}

// Forwards every callback to its Python override, if any.
struct PyTraderSpi : CThostFtdcTraderSpi {
  // Each generated override dispatches through a nanobind ticket and does nothing when Python does
  // not override that callback.
  NB_TRAMPOLINE(CThostFtdcTraderSpi);

  FG_PYCTP_LINK_TRAMPOLINES

  FG_TRADER_ANSWER_CALLBACKS(FG_PYCTP_ANSWER_TRAMPOLINE)
  FG_TRADER_ERR_RETURN_CALLBACKS(FG_PYCTP_ERR_RETURN_TRAMPOLINE)
  FG_TRADER_RETURN_CALLBACKS(FG_PYCTP_RETURN_TRAMPOLINE)
};

using Handle = fgpyctp::ApiHandle<CThostFtdcTraderApi>;

}  // namespace

NB_MODULE(thosttraderapi, m) {
  fgpy::quiet_exit_with_waiting_threads(&fgpy::release_pending);
  m.doc() = "Trading API: field records, constants, CThostFtdcTraderApi and CThostFtdcTraderSpi.";

  FG_CTP_ALL_RECORDS(FG_PYCTP_BIND_RECORD)
  fgpyctp::bind_constants(m);

  // ---- callback base class
  nb::class_<CThostFtdcTraderSpi, PyTraderSpi> spi(
      m, "CThostFtdcTraderSpi",
      "Callbacks of the trading API. Subclass it and override the callbacks you need; they run on "
      "the API's own thread. An exception raised in a callback is reported through "
      "sys.unraisablehook and does not stop the API.");
  // Binds the constructor and the four callbacks both APIs share, as do-nothing base methods
  // Python overrides can call through super().
  fgpyctp::bind_link_callbacks<FG_PYCTP_MODULE_TAG>(spi);
#define FG_PYCTP_SPI CThostFtdcTraderSpi
  FG_TRADER_ANSWER_CALLBACKS(FG_PYCTP_ANSWER_BASE)
  FG_TRADER_ERR_RETURN_CALLBACKS(FG_PYCTP_ERR_RETURN_BASE)
  FG_TRADER_RETURN_CALLBACKS(FG_PYCTP_RETURN_BASE)
#undef FG_PYCTP_SPI

  // ---- the API object
  nb::class_<Handle> api(m, "CThostFtdcTraderApi",
                         "Trading API object; made by CThostFtdcTraderApi.CreateFtdcTraderApi().");
  api.def_static(
      "CreateFtdcTraderApi",
      [](nb::handle flow, bool production) {
        const std::string path = fgpyctp::text_arg(flow, "pszFlowPath");
        // Created without the GIL; the path was converted beforehand, while Python objects could
        // still be read.
        CThostFtdcTraderApi* a = fgpyctp::without_gil(
            [&] { return CThostFtdcTraderApi::CreateFtdcTraderApi(path.c_str(), production); });
        // Registered so the handle, and later its callback object, stay alive until Release or
        // interpreter exit.
        return fgpyctp::adopt(a);
      },
      "pszFlowPath"_a = "", "bIsProductionMode"_a = true);
  api.def_static("GetApiVersion", []() { return std::string(CThostFtdcTraderApi::GetApiVersion()); });
  fgpyctp::bind_link_methods<CThostFtdcTraderApi, CThostFtdcTraderSpi>(api, "CThostFtdcTraderSpi");
  // Fills the caller's own record in place, with the GIL held; no copy is made.
  api.def(
      "GetFrontInfo", [](Handle& h, Py<CThostFtdcFrontInfoField>& f) { h.api->GetFrontInfo(&f); },
      "pFrontInfo"_a);
  auto resume = [](int mode) {
    // Every int from THOST_TERT_RESTART through THOST_TERT_NONE is accepted; anything else raises
    // ValueError before the API sees it.
    if (mode < THOST_TERT_RESTART || mode > THOST_TERT_NONE)
      fgpyctp::raise_as(PyExc_ValueError, "resume type must be one of THOST_TERT_RESTART .. THOST_TERT_NONE");
    return static_cast<THOST_TE_RESUME_TYPE>(mode);
  };
  // The resume type is checked by `resume` before the API is called.
  api.def(
      "SubscribePrivateTopic", [resume](Handle& h, int mode) { h.api->SubscribePrivateTopic(resume(mode)); },
      "nResumeType"_a);
  api.def(
      "SubscribePublicTopic", [resume](Handle& h, int mode) { h.api->SubscribePublicTopic(resume(mode)); },
      "nResumeType"_a);

  // Requests copy the record before the GIL is let go, so the caller may change it at once.
#define FG_TD_REQUEST(NAME, REC, PNAME)                   \
  api.def(                                                \
      #NAME,                                              \
      [](Handle& h, const Py<REC>& rec, int id) {         \
        REC copy = rec;                                   \
        return fgpyctp::without_gil([&] { return h.api->NAME(&copy, id); }); \
      },                                                  \
      nb::arg(#PNAME), "nRequestID"_a);
  // Expands to one binding per listed request method, each taking a record and a request id and
  // returning the API's int result.
  FG_TRADER_REQUESTS(FG_TD_REQUEST)
#undef FG_TD_REQUEST

  fgpyctp::release_all_at_exit<CThostFtdcTraderApi>();
}
