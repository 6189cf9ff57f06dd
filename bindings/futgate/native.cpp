#include <nanobind/nanobind.h>

namespace nb = nanobind;

void fg_bind_native(nb::object& native) {}
