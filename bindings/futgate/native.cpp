// Native pieces of the module frame, handed to frame.py through the private module `_native`.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <optional>
#include <string>
#include <vector>

#include "frame/daily_log.hpp"
#include "frame/front_probe.hpp"
#include "frame/presets.hpp"
#include "trader/common/console_writer.hpp"
#include "owner_chan_adapt.hpp"

namespace nb = nanobind;

void fg_bind_md(nb::object& native);  // md_bindings.cpp
void fg_bind_trader(nb::object& native);  // trader_bindings.cpp
void fg_bind_trader_backtest(nb::object& native);  // trader_backtest_bindings.cpp

namespace {

nb::dict string_map(const std::vector<std::pair<std::string, std::string>>& rows) {
  nb::dict d;
  for (const auto& [k, v] : rows) d[nb::str(k.c_str())] = nb::str(v.c_str());
  return d;
}

nb::dict code_map(const std::vector<std::pair<int, std::string>>& rows) {
  nb::dict d;
  for (const auto& [k, v] : rows) d[nb::int_(k)] = nb::str(v.c_str());
  return d;
}

nb::list text_list(const std::vector<std::string>& v) {
  nb::list l;
  for (const auto& s : v) l.append(nb::str(s.c_str()));
  return l;
}

// The module tables, as dicts in table order, from the one native source.
nb::dict tables(const std::string& default_settings_path) {
  fg::set_default_settings_path(default_settings_path);
  const fg::Presets* p;
  {
    nb::gil_scoped_release unlocked;
    p = &fg::presets();
  }
  nb::dict envs;
  for (const auto& e : p->envs) {
    nb::dict v;
    v["td"] = e.td;
    v["md"] = e.md;
    v["user_id"] = e.user_id;
    v["password"] = e.password;
    v["broker_id"] = e.broker_id;
    v["authcode"] = e.authcode;
    v["appid"] = e.appid;
    v["user_product_info"] = e.user_product_info;
    envs[nb::str(e.name.c_str())] = v;
  }
  nb::dict brokers;
  for (const auto& b : p->brokers) {
    nb::dict v;
    v["BrokerID"] = b.broker_id;
    v["AuthCode"] = b.auth_code;
    v["TradeFrontAddr"] = text_list(b.trade_fronts);
    v["MdFrontAddr"] = text_list(b.md_fronts);
    brokers[nb::str(b.label.c_str())] = v;
  }
  nb::dict out;
  out["disconnectedreason"] = code_map(fg::disconnected_reasons());
  out["HedgeFlag"] = string_map(fg::hedge_flags());
  out["error"] = code_map(fg::error_codes());
  out["envs"] = envs;
  out["BrokerID_Account"] = brokers;
  return out;
}

nb::tuple probe(const std::vector<std::string>& addresses, std::optional<double> timeout,
                int max_workers) {
  fg::FastestFront best;
  {
    nb::gil_scoped_release unlocked;
    best = fg::select_fastest_front(addresses, timeout ? *timeout : -1.0, max_workers);
  }
  return nb::make_tuple(best.address, best.milliseconds);
}

void write_log(const std::string& e, const std::string& folder, bool print, const std::string& sf) {
  nb::gil_scoped_release unlocked;
  fg::logs_txt(e, folder, print, sf);
}

}  // namespace

void fg_bind_native(nb::object& native) {
  // A failed file operation reaches Python as the OSError of its errno, with the path.
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const fg::FileError& e) {
      nb::object err = nb::handle(PyExc_OSError)(e.code().value(), e.code().message(), e.path());
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    }
  });

  auto m = nb::borrow<nb::module_>(native);
  m.def("logs_txt", &write_log, nb::arg("e"), nb::arg("folder"), nb::arg("print") = false,
        nb::arg("sf") = "");
  m.def("set_default_log_folder", [](const std::string& f) { fg::set_default_log_folder(f); });
  // The package's own console text from Python goes where the library's goes: never blocking on
  // a stalled reader, and a standard output that is full or whose reader has gone loses it
  // without failing the caller.
  m.def("console_line", [](const std::string& text) { fg::console_write_line(text); }, nb::arg("text"));
  m.def("console_silence", &fg::console_silence);
  m.def("select_fastest_front", &probe, nb::arg("front_addresses"), nb::arg("timeout").none(),
        nb::arg("max_workers"));
  m.def("tables", &tables, nb::arg("default_settings_path"));
  fgpy::register_owner_error_translator();
  fg_bind_md(native);
  fg_bind_trader(native);
  fg_bind_trader_backtest(native);  // derives from the trader's core type: bound after it
}
