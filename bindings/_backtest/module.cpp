// The native part of stratafold.backtest (stratafold.libs._backtest): the store a BackTest is a
// view of. Frames are converted once, when a member is assigned; every read makes new Python
// objects (polars frames for tables). The replay sources are read row by row (SourceRows): a row
// becomes a dict when it is asked for, never a frame as long as the axis.
//
// The store's mutex is taken here with the GIL held: it is a leaf lock that no thread holds while
// it waits for anything, so the wait is a moment. Only the alignment of the frames, whose work
// grows with them, runs without the GIL.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "_backtest/store_of.hpp"
#include "common/convert.hpp"
#include "common/gil.hpp"
#include "core/table.hpp"

namespace nb = nanobind;
using namespace nb::literals;

using fgpy::BackTestStoreHandle;
using fg::SourceRows;

namespace {

// Each element of `frames` as a Value holding a table (TypeError for one that is no frame).
std::vector<fg::Value> tables_of(nb::handle frames, const char* member) {
  std::vector<fg::Value> out;
  for (nb::handle f : frames) {
    fg::Value v = fgpy::to_value(f);
    if (!v.is_table())
      throw nb::type_error((std::string(member) + " holds a " +
                            nb::cast<std::string>(nb::type_name(f.type())) + ", not a polars DataFrame")
                               .c_str());
    out.push_back(std::move(v));
  }
  return out;
}

nb::list frames_of(const std::vector<fg::Value>& tables) {
  nb::list out;
  for (const fg::Value& t : tables) out.append(fgpy::from_value(t));
  return out;
}

// Row s of source k, IndexError when either is past the end (negative indices are the caller's).
const fg::ReplaySource& source_at(const SourceRows& rows, size_t k) {
  if (k >= rows.sources()) throw nb::index_error("no such replay source");
  return rows.source(k);
}

nb::list records_of(const std::vector<fg::Record>& records) {
  nb::list out;
  for (const fg::Record& r : records) out.append(fgpy::from_value(fg::Value(r)));
  return out;
}

fg::Record record_of(nb::handle mapping, const char* member) {
  fg::Value v = fgpy::to_value(mapping);
  if (!v.is_map())
    throw nb::type_error((std::string(member) + " must be a dict, not " +
                          nb::cast<std::string>(nb::type_name(mapping.type())))
                             .c_str());
  return std::move(v.as_map());
}

}  // namespace

NB_MODULE(_backtest, m) {
  fgpy::register_value_error_translator();

  nb::class_<SourceRows>(m, "SourceRows",
                         "The replay sources held at one moment; their rows are made when read.")
      .def("__len__", &SourceRows::sources)
      .def(
          "steps", [](const SourceRows& r, size_t k) { return source_at(r, k).steps(); }, "k"_a,
          "Number of rows (steps) of source k.")
      .def(
          "row",
          [](const SourceRows& r, size_t k, size_t s) {
            const fg::ReplaySource& source = source_at(r, k);
            if (s >= source.steps()) throw nb::index_error("replay step out of range");
            return fgpy::from_value(fg::Value(source.row(s)));
          },
          "k"_a, "s"_a, "Row s of source k, as a dict.")
      .def(
          "rows",
          [](const SourceRows& r, size_t k, size_t start, size_t stop) {
            const fg::ReplaySource& source = source_at(r, k);
            nb::list out;
            for (size_t s = start; s < std::min(stop, source.steps()); ++s)
              out.append(fgpy::from_value(fg::Value(source.row(s))));
            return out;
          },
          "k"_a, "start"_a, "stop"_a, "Rows start to stop (not included) of source k, as dicts.");

  nb::class_<BackTestStoreHandle>(m, "BackTestStore",
                                  "The contents of one back-test data object, held in C++.")
      .def(nb::init<>())
      .def_prop_rw(
          "symbol_infos",
          [](const BackTestStoreHandle& h) { return fgpy::from_value(fg::Value(h.store->symbol_infos())); },
          [](BackTestStoreHandle& h, nb::handle v) { h.store->set_symbol_infos(record_of(v, "symbol_infos")); })
      .def_prop_rw(
          "balance", [](const BackTestStoreHandle& h) { return fgpy::from_value(h.store->balance()); },
          [](BackTestStoreHandle& h, nb::handle v) { h.store->set_balance(fgpy::to_value(v)); },
          nb::for_setter("value"_a.none()))
      .def_prop_rw(
          "draw_line", [](const BackTestStoreHandle& h) { return h.store->draw_line(); },
          [](BackTestStoreHandle& h, nb::handle v) {
            const int truth = PyObject_IsTrue(v.ptr());
            if (truth < 0) throw nb::python_error();
            h.store->set_draw_line(truth != 0);
          },
          nb::for_setter("value"_a.none()))
      .def_prop_rw(
          "data_dfs", [](const BackTestStoreHandle& h) { return frames_of(h.store->data_dfs()); },
          [](BackTestStoreHandle& h, nb::handle v) { h.store->set_data_dfs(tables_of(v, "data_dfs")); })
      .def_prop_rw(
          "quote_dfs", [](const BackTestStoreHandle& h) { return h.store->quote_sources(); },
          [](BackTestStoreHandle& h, nb::handle v) { h.store->set_quote_sources(tables_of(v, "quote_dfs")); })
      .def_prop_rw(
          "union_time", [](const BackTestStoreHandle& h) { return fgpy::from_value(h.store->union_time()); },
          [](BackTestStoreHandle& h, nb::handle v) {
            fg::Value t = fgpy::to_value(v);
            if (!t.is_none() && !t.is_table())
              throw nb::type_error(("union_time must be a polars DataFrame, not " +
                                    nb::cast<std::string>(nb::type_name(v.type())))
                                       .c_str());
            h.store->set_union_time(std::move(t));
          },
          nb::for_setter("value"_a.none()))
      .def_prop_rw(
          "start_datetime",
          [](const BackTestStoreHandle& h) { return fgpy::from_value(h.store->start_datetime()); },
          [](BackTestStoreHandle& h, nb::handle v) { h.store->set_start_datetime(fgpy::to_value(v)); },
          nb::for_setter("value"_a.none()))
      .def_prop_rw(
          "end_datetime",
          [](const BackTestStoreHandle& h) { return fgpy::from_value(h.store->end_datetime()); },
          [](BackTestStoreHandle& h, nb::handle v) { h.store->set_end_datetime(fgpy::to_value(v)); },
          nb::for_setter("value"_a.none()))
      .def_prop_rw(
          "result_file", [](const BackTestStoreHandle& h) { return h.store->result_file(); },
          [](BackTestStoreHandle& h, std::string folder) { h.store->set_result_file(std::move(folder)); })
      .def_prop_ro(
          "points", [](const BackTestStoreHandle& h) { return records_of(h.store->points()); },
          "The equity points kept so far, as dicts, in order.")
      .def(
          "add_point",
          [](BackTestStoreHandle& h, nb::handle point) { h.store->add_point(record_of(point, "an equity point")); },
          "point"_a, "Keeps one equity point.")
      .def(
          "derive_replay",
          [](BackTestStoreHandle& h, bool sources, bool union_time) {
            fgpy::without_gil([&] { h.store->derive_replay(sources, union_time); });
          },
          "sources"_a, "union_time"_a,
          "Aligns the data_dfs frames on their time axis: one source per frame (sources) and/or "
          "the axis itself (union_time).")
      .def(
          "first_row",
          [](const BackTestStoreHandle& h, const std::string& id) -> nb::object {
            std::optional<fg::Record> row = h.store->first_row(id);
            return row ? fgpy::from_value(fg::Value(std::move(*row))) : nb::none();
          },
          "instrument_id"_a,
          "First row of the first non-empty data_dfs frame whose first row has this InstrumentID, "
          "else None.")
      .def_prop_ro("step_count", [](const BackTestStoreHandle& h) { return h.store->step_count(); },
                   "Number of replay steps (rows of the shortest source).")
      .def(
          "step",
          [](const BackTestStoreHandle& h, size_t s) { return records_of(h.store->step(s)); },
          "s"_a, "Row s of every replay source, in source order (IndexError past the last step).");
}
