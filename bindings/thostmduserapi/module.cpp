// Python face of the CTP market-data API. For now the callback base class and the resume modes.
#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace {
struct CThostFtdcMdSpi {
  virtual ~CThostFtdcMdSpi() = default;
};
}  // namespace

NB_MODULE(thostmduserapi, m) {
  nb::class_<CThostFtdcMdSpi>(m, "CThostFtdcMdSpi").def(nb::init<>());
  m.attr("THOST_TERT_RESTART") = 0;
  m.attr("THOST_TERT_RESUME") = 1;
  m.attr("THOST_TERT_QUICK") = 2;
  m.attr("THOST_TERT_NONE") = 3;
}
