// Python face of the CTP trading API. For now the callback base class and the resume modes of
// the private and public streams.
#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace {
struct CThostFtdcTraderSpi {
  virtual ~CThostFtdcTraderSpi() = default;
};
}  // namespace

NB_MODULE(thosttraderapi, m) {
  nb::class_<CThostFtdcTraderSpi>(m, "CThostFtdcTraderSpi").def(nb::init<>());
  m.attr("THOST_TERT_RESTART") = 0;
  m.attr("THOST_TERT_RESUME") = 1;
  m.attr("THOST_TERT_QUICK") = 2;
  m.attr("THOST_TERT_NONE") = 3;
}
