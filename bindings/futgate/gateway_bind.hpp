// Binding pieces both live gateways use: the object that owns a core gateway, the views of its
// workers, and the conversion of their constructors' channel and mode arguments. GIL held
// unless said otherwise.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "_mirachannel/chan_types.hpp"
#include "common/convert.hpp"
#include "frame/gateway_common.hpp"
#include "owner_chan_adapt.hpp"
#include "python_loans.hpp"
#include "thosttraderapi/ctp_py.hpp"
#include "platform/channels/thread_chan.hpp"
#include "platform/channels/work_thread.hpp"

namespace fgpy {

// Owns a core gateway; it is closed and freed without the GIL, since its threads may be
// waiting for the GIL to reach an owner's Python channel. `Gone` is the failure of a use after
// the core was freed.
template <class Core, const char* Gone>
struct OwnedGateway {
  std::unique_ptr<Core> core;
  // The Python gateway object whose overrides take callbacks in place of the core: kept alive
  // while the core may call it, let go by close().
  nanobind::object outer;
  // A host that owns the core in place of `core` (the back-test trader owns its gateway), and
  // that core. Freed like `core`, without the GIL.
  std::shared_ptr<void> host;
  Core* hosted = nullptr;
  // The owner's Python objects the core holds, let go of by close().
  PythonLoans loans;
  ~OwnedGateway() {
    if (!core && !host) return;
    if (PyGILState_Check()) {
      {
        nanobind::gil_scoped_release unlocked;
        core.reset();
        host.reset();
      }
      // What the gateway let go of without the GIL (its hooks' objects, say), let go of now: no
      // later conversion may come, the interpreter's own end among them.
      release_pending();
    } else {
      core.reset();
      host.reset();
    }
  }
  Core& get() {
    if (core) return *core;
    if (host && hosted) return *hosted;
    throw std::runtime_error(Gone);
  }
};

// A view of one of a gateway's workers (one type per gateway, each bound under its own name).
template <class Core>
struct WorkerView {
  fg::WorkThread* thread;
  std::string attr;  // the gateway attribute that holds it
};

// Binds a worker view as `name`: name, is_alive(), join(timeout=None) without the GIL, repr.
template <class View>
void bind_worker_view(nanobind::module_& m, const char* name) {
  namespace nb = nanobind;
  using namespace nb::literals;
  const std::string label = name;
  nb::class_<View>(m, name)
      .def_prop_ro("name", [](const View& w) { return w.thread->name(); })
      .def("is_alive", [](const View& w) { return w.thread->is_alive(); })
      .def(
          "join",
          [](const View& w, std::optional<double> timeout) {
            nb::gil_scoped_release unlocked;
            if (!timeout) {
              w.thread->join();
              return;
            }
            w.thread->join_for(std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::duration<double>(std::max(0.0, *timeout))));
          },
          "timeout"_a = nb::none())
      .def("__repr__", [label](const View& w) {
        return "<" + label + " " + w.attr + " " + w.thread->name() +
               (w.thread->is_alive() ? " alive>" : " ended>");
      });
}

// The owner's notice channels from a dict (None: none): the channels under `fed`, the keys the
// gateway `gateway` puts to. A key among `shared` (a key of a Notify the owner gives a trader too)
// is taken and not read; any other key is refused (ValueError naming it and the keys fed), as a
// misspelt one would otherwise leave its channel waiting for items that never come.
inline fg::NotifyChans notify_chans(nanobind::handle Notify, const char* gateway,
                                    std::initializer_list<std::string_view> fed,
                                    std::initializer_list<std::string_view> shared = {}) {
  namespace nb = nanobind;
  fg::NotifyChans out;
  if (Notify.is_none()) return out;
  if (!PyDict_Check(Notify.ptr())) throw nb::type_error("Notify must be a dict of channels");
  auto among = [](std::initializer_list<std::string_view> names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  auto quoted = [](std::initializer_list<std::string_view> names) {
    std::string text;
    size_t n = 0;
    for (std::string_view name : names) {
      if (n++) text += n == names.size() ? " and " : ", ";
      text += "'" + std::string(name) + "'";
    }
    return text;
  };
  for (auto [k, v] : nb::borrow<nb::dict>(Notify)) {
    const bool text = nb::isinstance<nb::str>(k);
    const std::string name = text ? nb::cast<std::string>(k) : std::string();
    if (text && among(shared, name)) continue;
    if (!text || !among(fed, name)) {
      std::string why = "Notify[" + nb::cast<std::string>(nb::repr(k)) + "]: " + gateway +
                        " feeds no channel of that name; it feeds " + quoted(fed);
      if (shared.size()) why += " (and takes " + quoted(shared) + " of a Notify shared with a trader)";
      throw nb::value_error(why.c_str());
    }
    out.emplace_back(name, to_owner_chan(v, ("Notify['" + name + "']").c_str(), ChanUse::Put));
  }
  return out;
}

// The rate table argument: a mirachannel.RateTable, or None for the gateway's default.
inline std::shared_ptr<fg::RateTable> rate_table_arg(nanobind::handle FTDmaxsize) {
  namespace nb = nanobind;
  if (FTDmaxsize.is_none()) return nullptr;
  if (!nb::isinstance<fg::RateTable>(FTDmaxsize))
    throw nb::type_error("_FTDmaxsize must be a mirachannel.RateTable");
  return nb::cast<std::shared_ptr<fg::RateTable>>(FTDmaxsize);
}

// ProductionMode: True or False as such; anything else leaves the native default.
inline std::optional<bool> production_mode_arg(nanobind::handle ProductionMode) {
  if (ProductionMode.is(Py_True)) return true;
  if (ProductionMode.is(Py_False)) return false;
  return std::nullopt;
}

// ------------------------------------------------------------------ records from Python

// A native record from what Python hands a callback: None (nullopt), a record object of either
// API wrapper (or any object with the members as attributes) or a dict by member name. Members
// it lacks stay zero; a value that does not fit raises as the wrapper's records do.
template <class R>
std::optional<R> record_in(nanobind::handle h) {
  if (h.is_none()) return std::nullopt;
  R r{};
  const CtpRecordInfo& info = R::record_info();
  const bool dict = PyDict_Check(h.ptr());
  for (std::uint32_t i = 0; i < info.count; ++i) {
    const CtpMemberInfo& m = info.members[i];
    nanobind::object v;
    if (dict) {
      PyObject* x = PyDict_GetItemString(h.ptr(), m.name);
      if (x) v = nanobind::borrow(x);
    } else if (PyObject_HasAttrString(h.ptr(), m.name)) {
      v = h.attr(m.name);
    }
    if (v.is_valid() && !v.is_none()) fgpyctp::member_set(&r, info, m, v);
  }
  return r;
}

template <class R>
R* ptr_or_null(std::optional<R>& r) {
  return r ? &*r : nullptr;
}

// The dict form of a record for a response item: None stays None; a dict keeps its entries whose
// keys begin with an upper-case letter, in name order; a record object gives its upper-case
// members in name order.
inline fg::Value record_dict(nanobind::handle h) {
  namespace nb = nanobind;
  if (h.is_none()) return fg::Value();
  fg::Record out;
  if (PyDict_Check(h.ptr())) {
    std::vector<std::pair<std::string, nb::handle>> rows;
    for (auto [k, v] : nb::borrow<nb::dict>(h)) {
      if (!nb::isinstance<nb::str>(k)) continue;
      std::string name = nb::cast<std::string>(k);
      if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') rows.emplace_back(std::move(name), v);
    }
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [k, v] : rows) out.append_new(fg::Value(k), to_value(v));
    return fg::Value(std::move(out));
  }
  nb::object names = nb::module_::import_("builtins").attr("dir")(h);
  std::vector<std::string> rows;
  for (nb::handle n : names) {
    std::string name = nb::cast<std::string>(n);
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') rows.push_back(std::move(name));
  }
  std::sort(rows.begin(), rows.end());
  for (const std::string& k : rows) out.append_new(fg::Value(k), to_value(h.attr(k.c_str())));
  return fg::Value(std::move(out));
}

// A core channel as the Python channel object of stratafold.mirachannel (the same channel, so a
// put from Python feeds the core); `maxlen` is what its maxlen attribute shows.
inline nanobind::object chan_object(const std::shared_ptr<fg::ThreadChan>& chan, nanobind::object maxlen) {
  if (!chan) return nanobind::none();
  return nanobind::cast(PyThreadChan{chan, std::move(maxlen), false});
}

}  // namespace fgpy
