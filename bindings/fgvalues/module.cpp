// Test hooks for the value model: conversion round trips and the text forms.
#include <nanobind/nanobind.h>

#include "common/convert.hpp"
#include "core/value.hpp"

namespace nb = nanobind;
using namespace nb::literals;

NB_MODULE(_fgvalues, m) {
  m.def("roundtrip", [](nb::handle o) { return fgpy::from_value(fgpy::to_value(o)); }, "obj"_a.none());
  m.def("value_eq", [](nb::handle a, nb::handle b) { return fgpy::to_value(a) == fgpy::to_value(b); },
        "a"_a.none(), "b"_a.none());
  m.def("value_hash", [](nb::handle a) { return fgpy::to_value(a).hash(); }, "a"_a.none());
}
