// Test hooks for the value model: conversion round trips and the text forms, so the Python tests
// can hold our forms against the interpreter's own.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>
#include <stdexcept>

#include "_backtest/store_of.hpp"
#include "common/convert.hpp"
#include "core/table.hpp"
#include "core/json_reading.hpp"
#include "core/textforms.hpp"
#include "core/value.hpp"
#include "trader/common/sort_by_date.hpp"
#include "trader/trades/trade_rules.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

std::chrono::system_clock::time_point from_micros(int64_t us) {
  return std::chrono::system_clock::time_point(std::chrono::microseconds(us));
}

// Texts go back the way values do, so lone surrogates survive as Python keeps them.
nb::object text(std::string s) { return fgpy::from_value(fg::Value(std::move(s))); }

// A polars frame as the core's table (ValueError when it is no frame).
fg::Table table_of(nb::handle df) {
  fg::Value v = fgpy::to_value(df);
  if (!v.is_table()) throw nb::type_error("a polars DataFrame is expected");
  return *v.as_table();
}

nb::object frame_of(fg::Table t) {
  return fgpy::from_value(fg::Value(std::make_shared<const fg::Table>(std::move(t))));
}

// Runs f, turning table failures into ValueError.
template <class F>
auto table_call(F&& f) {
  try {
    return f();
  } catch (const fg::TableError& e) {
    throw nb::value_error(e.what());
  }
}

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

  // Converts obj to a value once and builds its Python object n times (each dropped but the
  // last, which is returned): the boundary's cost per object, timed by the caller. With
  // intern_texts the value's short texts are made interned ones first, as the gateways make
  // the ids of the records they pass on.
  m.def(
      "build_repeatedly",
      [](nb::handle o, size_t n, bool intern_texts) {
        fg::Value v = fgpy::to_value(o);
        if (intern_texts && v.is_map()) {
          for (auto& [k, x] : v.as_map())
            if (x.is_str() && !x.interned()) x = fg::Value::key(x.as_str());
        }
        nb::object last = nb::none();
        for (size_t i = 0; i < n; ++i) last = fgpy::from_value(v);
        return last;
      },
      "obj"_a.none(), "n"_a, "intern_texts"_a = false);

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

  // Tables: the core's columnar table against polars.
  m.def(
      "table_from_records",
      [](nb::handle rows) {
        fg::Value v = fgpy::to_value(rows);
        std::vector<const fg::Record*> recs;
        for (const fg::Value& r : v.as_list()) recs.push_back(&r.as_map());
        return table_call([&] { return frame_of(fg::Table::from_records(recs)); });
      },
      "rows"_a);
  m.def(
      "table_schema",
      [](nb::handle df) {
        nb::list out;
        const fg::Table t = table_of(df);
        for (const fg::Column& c : t.columns())
          out.append(nb::make_tuple(c.name(), fg::dtype_name(c.dtype())));
        return out;
      },
      "df"_a);
  m.def(
      "table_to_csv",
      [](nb::handle df, std::string null_value) {
        fg::CsvWriteOptions o;
        o.null_value = std::move(null_value);
        fg::Table t = table_of(df);
        return table_call([&] { return text(t.to_csv(o)); });
      },
      "df"_a, "null_value"_a = "");
  m.def(
      "table_write_csv",
      [](nb::handle df, std::string path, std::string null_value) {
        fg::CsvWriteOptions o;
        o.null_value = std::move(null_value);
        fg::Table t = table_of(df);
        nb::gil_scoped_release nogil;
        table_call([&] {
          t.write_csv(path, o);
          return 0;
        });
      },
      "df"_a, "path"_a, "null_value"_a = "");
  m.def(
      "table_read_csv",
      [](std::string path, std::vector<std::string> null_values, nb::handle infer_schema_length,
         std::vector<std::string> text_columns) {
        fg::CsvReadOptions o;
        o.null_values = std::move(null_values);
        o.infer_schema_length = infer_schema_length.is_none() ? 0 : nb::cast<size_t>(infer_schema_length);
        for (auto& n : text_columns) o.schema_overrides.emplace_back(std::move(n), fg::DType::String);
        return table_call([&] { return frame_of(fg::Table::read_csv(path, o)); });
      },
      "path"_a, "null_values"_a = std::vector<std::string>{}, "infer_schema_length"_a.none() = 100,
      "text_columns"_a = std::vector<std::string>{});
  m.def(
      "table_sort",
      [](nb::handle df, std::vector<std::tuple<std::string, bool, bool>> keys) {
        std::vector<fg::SortKey> ks;
        for (auto& [c, d, nl] : keys) ks.push_back({c, d, nl});
        fg::Table t = table_of(df);
        return table_call([&] { return frame_of(t.sort(ks)); });
      },
      "df"_a, "keys"_a);
  m.def(
      "table_unique",
      [](nb::handle df, std::vector<std::string> subset, bool keep_last) {
        fg::Table t = table_of(df);
        return table_call([&] { return frame_of(t.unique(subset, keep_last)); });
      },
      "df"_a, "subset"_a, "keep_last"_a = true);
  // The core's sorts of the trader's frames (trades by date-time, instruments by expiry).
  m.def(
      "table_sort_by_datetime",
      [](nb::handle df, std::string date_col, std::string time_col) {
        fg::Table t = table_of(df);
        return table_call([&] { return frame_of(fg::books::sort_by_datetime(t, date_col, time_col)); });
      },
      "df"_a, "date_col"_a = "TradeDate", "time_col"_a = "TradeTime");
  m.def(
      "table_sort_by_date",
      [](nb::handle df, std::string date_col) {
        fg::Table t = table_of(df);
        return table_call([&] { return frame_of(fg::sort_by_date(t, date_col)); });
      },
      "df"_a, "date_col"_a = "ExpireDate");

  // A back-test gateway's construction seen from an extension module other than the store's own:
  // it takes the store of a data object and asks which members Python overrides, then reads the
  // store on a thread of its own without the GIL (and drops its share there).
  m.def(
      "backtest_store_probe",
      [](nb::handle backtest, std::string instrument_id) {
        std::shared_ptr<fg::BackTestStore> store = fgpy::store_of(backtest);
        nb::dict out;
        for (const char* member : {"push_draw_data", "calculate_risk_metrics", "finish_backtest"})
          out[member] = fgpy::overrides(backtest, member);
        out["store"] = reinterpret_cast<uintptr_t>(store.get());
        fg::Record read;
        {
          nb::gil_scoped_release nogil;
          std::thread([&read, store = std::move(store), &instrument_id]() mutable {
            read.set("balance", store->balance());
            read.set("draw_line", store->draw_line());
            read.set("steps", static_cast<long long>(store->step_count()));
            read.set("instruments", static_cast<long long>(store->symbol_infos().size()));
            std::optional<fg::Record> row = store->first_row(instrument_id);
            read.set("first_row", row ? fg::Value(*row) : fg::Value());
            store.reset();
          }).join();
        }
        for (const auto& [key, value] : read) out[fgpy::from_value(key)] = fgpy::from_value(value);
        return out;
      },
      "backtest"_a, "instrument_id"_a);
}
