// Test hooks for the value model: conversion round trips and the text forms, so the Python tests
// can hold our forms against the interpreter's own.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <chrono>
#include <thread>
#include <vector>
#include <stdexcept>

#include "common/convert.hpp"
#include "core/textforms.hpp"
#include "core/value.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

std::chrono::system_clock::time_point from_micros(int64_t us) {
  return std::chrono::system_clock::time_point(std::chrono::microseconds(us));
}

// Texts go back the way values do, so lone surrogates survive as Python keeps them.
nb::object text(std::string s) { return fgpy::from_value(fg::Value(std::move(s))); }

}  // namespace

NB_MODULE(_fgvalues, m) {
  m.def("roundtrip", [](nb::handle o) { return fgpy::from_value(fgpy::to_value(o)); }, "obj"_a.none());
  m.def("value_eq", [](nb::handle a, nb::handle b) { return fgpy::to_value(a) == fgpy::to_value(b); },
        "a"_a.none(), "b"_a.none());
  m.def("value_hash", [](nb::handle a) { return fgpy::to_value(a).hash(); }, "a"_a.none());

  // Drops the converted value on a thread of its own with the GIL released, as core threads do.
  m.def(
      "release_in_thread",
      [](nb::handle o) {
        fg::Value v = fgpy::to_value(o);
        nb::gil_scoped_release nogil;
        std::thread t([v = std::move(v)]() mutable { v = fg::Value(); });
        t.join();
      },
      "obj"_a.none());

  // Keeps the value in a static that is destroyed after the interpreter has finalized, as a core
  // singleton holding Values would be.
  m.def(
      "keep_until_exit",
      [](nb::handle o) {
        static auto* kept = new std::vector<fg::Value>();
        static struct Dropper {
          ~Dropper() { kept->clear(); }
        } dropper;
        kept->push_back(fgpy::to_value(o));
      },
      "obj"_a.none());

  // Wraps obj `copies` times and lets a detached non-Python thread drop the wraps one by one,
  // `interval_us` apart, whatever the interpreter is doing meanwhile (exiting, say).
  m.def(
      "drop_slowly_in_core_thread",
      [](nb::handle o, int copies, int interval_us) {
        std::vector<fg::Value> values;
        values.reserve(static_cast<size_t>(copies));
        for (int i = 0; i < copies; ++i) values.push_back(fgpy::wrap_object(o));
        std::thread([values = std::move(values), interval_us]() mutable {
          while (!values.empty()) {
            values.pop_back();
            std::this_thread::sleep_for(std::chrono::microseconds(interval_us));
          }
        }).detach();
      },
      "obj"_a.none(), "copies"_a, "interval_us"_a);

  m.def("repr", [](nb::handle o) { return text(fg::repr(fgpy::to_value(o))); }, "obj"_a.none());
  m.def("str", [](nb::handle o) { return text(fg::str(fgpy::to_value(o))); }, "obj"_a.none());
  m.def(
      "json_dumps",
      [](nb::handle o, bool ensure_ascii, nb::handle indent) {
        int ind = indent.is_none() ? -1 : nb::cast<int>(indent);
        fg::Value v = fgpy::to_value(o);
        try {
          return text(fg::json_dumps(v, ensure_ascii, ind));
        } catch (const fg::TypeError& e) {
          throw nb::type_error(e.what());
        }
      },
      "obj"_a.none(), "ensure_ascii"_a = false, "indent"_a.none() = nb::none());
  m.def("json_loads", [](const std::string& text) {
    fg::Value v;
    try {
      v = fg::json_loads(text);
    } catch (const std::runtime_error& e) {
      throw nb::value_error(e.what());
    }
    return fgpy::from_value(v);
  });
  m.def("datetime_str", [](int64_t us) { return fg::datetime_str(from_micros(us)); }, "epoch_microseconds"_a);
  m.def("now_str", []() { return fg::now_str(); });
  m.def("date_str", [](double sec) { return fg::date_str(from_micros(static_cast<int64_t>(sec * 1e6))); },
        "epoch_seconds"_a);
  m.def("py_round", [](double x, int n) { return fg::py_round(x, n); }, "x"_a, "n"_a);
  m.def("format_fixed", [](double x, int n) { return fg::format_fixed(x, n); }, "x"_a, "n"_a);
  m.def(
      "is_multiple_of_decimal",
      [](nb::handle a, nb::handle b) {
        fg::Value va = fgpy::to_value(a), vb = fgpy::to_value(b);
        try {
          return fg::is_multiple_of_decimal(va, vb);
        } catch (const std::domain_error& e) {
          // Decimal's own signal, so tests can expect exactly what Python raises.
          nb::object invalid = nb::module_::import_("decimal").attr("InvalidOperation");
          PyErr_SetString(invalid.ptr(), e.what());
          throw nb::python_error();
        } catch (const std::invalid_argument& e) {
          throw nb::value_error(e.what());
        }
      },
      "a"_a.none(), "b"_a.none());
}
