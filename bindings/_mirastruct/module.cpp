// The native part of stratafold.mirastruct (stratafold.libs._mirastruct): the blank record kinds
// of the core's one table, handed to the Python record classes when they are made.
#include <nanobind/nanobind.h>

#include "common/convert.hpp"
#include "common/waiting_threads.hpp"
#include "platform/records/record_kinds.hpp"

namespace nb = nanobind;

NB_MODULE(_mirastruct, m) {
  fgpy::quiet_exit_with_waiting_threads(&fgpy::release_pending);
  // {class name: blank record as a dict (fields in order, with their defaults)}, in the table's
  // order of kinds. New objects at every call.
  m.def("blank_records", [] {
    nb::dict out;
    for (fg::RecordKind k : fg::kRecordKinds) {
      const std::string_view name = fg::record_kind_name(k);
      out[nb::str(name.data(), name.size())] = fgpy::from_value(fg::Value(fg::blank_record(k)));
    }
    return out;
  });
}
