// The native part of stratafold.backtest (stratafold.libs._backtest): the store a BackTest is a
// view of. A polars frame assigned is held as its columns: its Arrow arrays of texts and bools
// read in place, those of fixed-width cells copied once (polars may only borrow them), any other
// column converted once; reading the frames gives clones of the frames given. The replay sources are read row by row (SourceRows): a row
// becomes a dict when it is asked for, never a frame as long as the axis.
//
// The store's mutex is taken here with the GIL held: it is a leaf lock that no thread holds while
// it waits for anything, so the wait is a moment. Only the alignment of the frames and the checks
// of assigned frames, whose work grows with them, run without the GIL. Every assigned member is
// checked against the recorded format first (data_checks.hpp): a refusal leaves the store as it
// was.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "_backtest/store_of.hpp"
#include "backtest/data_checks.hpp"
#include "common/convert.hpp"
#include "common/gil.hpp"
#include "common/waiting_threads.hpp"
#include "core/file_replace.hpp"
#include "core/table.hpp"
#include "trader/common/console_writer.hpp"

namespace nb = nanobind;
using namespace nb::literals;

using fgpy::BackTestStoreHandle;
using fg::SourceRows;

namespace {

// polars' types whose Arrow arrays the store reads in place (see FieldColumn::of_arrow); a
// column of any other type (categoricals, whose arrays are their codes, lists, structs, decimals,
// date-times of another unit or with a zone, ...) is converted as any frame is.
bool read_in_place(nb::handle dtype, nb::handle pl) {
  for (const char* t : {"Boolean", "Int8", "Int16", "Int32", "Int64", "UInt8", "UInt16", "UInt32", "Float32",
                        "Float64", "String", "Date", "Null"})
    if (dtype.equal(pl.attr(t))) return true;
  return dtype.equal(pl.attr("Datetime")("us"));  // naive only: a zone makes it unequal
}

// The one Arrow array of a series (rechunked first when it has several chunks), taken out of its
// export stream with its format; false when the export gives no single array.
bool export_array(nb::handle series, std::string& format, ArrowArray& array) {
  nb::object capsule = series.attr("__arrow_c_stream__")();
  auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.ptr(), "arrow_array_stream"));
  if (!stream) throw nb::python_error();
  ArrowSchema schema{};
  if (stream->get_schema(stream, &schema) != 0) return false;
  format = schema.format ? schema.format : "";
  if (schema.release) schema.release(&schema);
  array = ArrowArray{};
  if (stream->get_next(stream, &array) != 0 || !array.release) return false;
  ArrowArray more{};
  if (stream->get_next(stream, &more) == 0 && more.release) {  // a second chunk: not one array
    more.release(&more);
    array.release(&array);
    return false;
  }
  return true;  // the capsule releases the stream; the array is ours
}

// A polars frame held as its columns: read in place where its types allow, else each column
// converted once as the frame conversion converts it.
std::shared_ptr<const fg::HeldFrame> held_frame(nb::handle frame) {
  nb::module_ pl = nb::module_::import_("polars");
  const size_t height = nb::cast<size_t>(frame.attr("height"));
  std::vector<fg::FieldColumn> columns;
  for (nb::handle s : frame.attr("get_columns")()) {
    nb::object series = nb::borrow(s);
    std::string name = nb::cast<std::string>(series.attr("name"));
    if (read_in_place(series.attr("dtype"), pl)) {
      size_t copied = 0;  // a field in several chunks is read from one array polars makes of them
      if (nb::cast<size_t>(series.attr("n_chunks")()) > 1) {
        series = series.attr("rechunk")();
        copied = nb::cast<size_t>(series.attr("estimated_size")());
      }
      std::string format;
      ArrowArray array{};
      bool exported = false;
      try {
        exported = export_array(series, format, array);
      } catch (nb::python_error&) {  // a polars without the Arrow stream export: converted below
        exported = false;
      }
      if (exported) {
        // polars wraps a numpy array's memory without a copy, and that memory stays writable by
        // whoever holds the array: fixed-width cells are copied (counted), so that nothing the
        // caller does after BackTest() returns reaches the replay. A field polars has just made
        // one array of is polars' own already.
        std::optional<fg::FieldColumn> column = fg::FieldColumn::of_arrow(name, format, array, copied == 0);
        if (column && column->size() == height) {
          if (copied) column->count_copy(copied);
          columns.push_back(std::move(*column));
          continue;
        }
        if (array.release) array.release(&array);  // not taken
      }
    }
    fg::Value one = fgpy::to_value(series.attr("to_frame")());
    columns.push_back(fg::FieldColumn::converted(one.as_table()->columns().at(0)));
  }
  return std::make_shared<const fg::HeldFrame>(std::move(columns), height, fgpy::wrap_object(frame));
}

bool is_polars_frame(nb::handle f) {
  PyObject* mod = PyImport_GetModule(nb::str("polars").ptr());
  if (!mod) {
    PyErr_Clear();
    return false;  // no frame can exist before polars is imported
  }
  nb::object polars = nb::steal(mod);
  return nb::isinstance(f, polars.attr("DataFrame"));
}

// Each element of `frames` held (TypeError for one that is no polars frame).
fg::HeldFrames held_frames(nb::handle frames, const char* member) {
  fg::HeldFrames out;
  for (nb::handle f : frames) {
    if (!is_polars_frame(f))
      throw nb::type_error((std::string(member) + " holds a " +
                            nb::cast<std::string>(nb::type_name(f.type())) + ", not a polars DataFrame")
                               .c_str());
    out.push_back(held_frame(f));
  }
  return out;
}

// The frames as they were given: a table as a new polars frame, a polars frame as a clone of it
// (its own object over the same buffers, so what a reader does to it stays its own).
nb::list frames_of(const std::vector<fg::Value>& frames) {
  nb::list out;
  for (const fg::Value& f : frames) {
    nb::object frame = fgpy::from_value(f);
    out.append(f.is_table() ? frame : frame.attr("clone")());
  }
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
  fgpy::quiet_exit_with_waiting_threads(&fgpy::release_pending);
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
          [](BackTestStoreHandle& h, nb::handle v) {
            fg::Record infos = record_of(v, "symbol_infos");
            fg::check_instruments(infos);
            h.store->set_symbol_infos(std::move(infos));
          })
      .def_prop_rw(
          "balance", [](const BackTestStoreHandle& h) { return fgpy::from_value(h.store->balance()); },
          [](BackTestStoreHandle& h, nb::handle v) {
            fg::Value balance = fgpy::to_value(v);
            fg::check_balance(balance);
            h.store->set_balance(std::move(balance));
          },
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
          [](BackTestStoreHandle& h, nb::handle v) {
            fg::HeldFrames frames = held_frames(v, "data_dfs");
            fgpy::without_gil([&] { fg::check_frames(frames); });
            h.store->set_data_frames(std::move(frames));
          })
      .def_prop_rw(
          "quote_dfs", [](const BackTestStoreHandle& h) { return h.store->quote_sources(); },
          [](BackTestStoreHandle& h, nb::handle v) {
            fg::HeldFrames sources = held_frames(v, "quote_dfs");
            fgpy::without_gil([&] { fg::check_sources(sources); });
            h.store->set_quote_frames(std::move(sources));
          })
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
      .def_prop_ro("converted_bytes", [](const BackTestStoreHandle& h) { return h.store->converted_bytes(); },
                   "Bytes of the frames' columns that could not be read in place and were converted.")
      .def_prop_ro("step_count", [](const BackTestStoreHandle& h) { return h.store->step_count(); },
                   "Number of replay steps (rows of the shortest source).")
      .def(
          "step",
          [](const BackTestStoreHandle& h, size_t s) { return records_of(h.store->step(s)); },
          "s"_a, "Row s of every replay source, in source order (IndexError past the last step).");

  // The report's own line (the chart's path) goes where the library's console lines go: a
  // standard output that nobody reads (a full pipe) must not hold the report, and with it close()
  // and the interpreter's exit, as a print would.
  m.def("console_line", [](const std::string& text) { fg::console_write_line(text); }, "text"_a,
        "Writes text and a line feed to standard output without ever blocking: queued in order "
        "while standard output does not take it, dropped and counted beyond the queue's bound.");

  // The one naming rule of temporary files, for the files Python writes (the chart).
  m.def("temporary_path", &fg::temporary_path, "path"_a,
        "A fresh temporary name for the file at path (path.tmp<pid>-<count>).");
  m.def("remove_stale_temporaries", &fg::remove_stale_temporaries, "path"_a,
        "Removes the temporary files of path that a writer left behind (its process gone, or "
        "this process).");
}
