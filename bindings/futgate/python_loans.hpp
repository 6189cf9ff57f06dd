// The Python objects a gateway's core holds for its owner, let go of when the gateway is closed.
//
// Why: the core holds them (an owner's channel that is a Python object, a data object whose
// report hooks the back-test calls) through C++, where Python's cycle collector cannot see. Such
// an object often refers back to the gateway: its class, defined in the script, refers to the
// script's globals, which hold the gateway. Neither would ever be freed, a closed back-test
// trader with its frames stayed in memory for as long as the process ran, and the interpreter's
// exit listed all of them as leaked. Nothing calls these objects after close() (its workers are
// joined and the report waited for), so close() lets go of them and the cycle is Python's own.
// A close() that did not get that far lets go of nothing: one called on a thread of the gateway
// (which only asks for the stop), or one that left a report hook running (the hooks after it
// still need the data object). A later close(), the one at the interpreter's exit among them,
// lets go.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <vector>

#include "common/convert.hpp"
#include "owner_chan_adapt.hpp"

namespace fgpy {

// A Python object held for hooks that may be copied to other threads: read and emptied only
// with the GIL held. Emptied, it is gone for every copy; dropped without the GIL, its reference
// waits for the next conversion (wrap_object).
struct LentObject {
  std::shared_ptr<void> ref;  // the wrapped object; empty once let go of
  PyObject* get() const noexcept { return static_cast<PyObject*>(ref.get()); }
};

inline std::shared_ptr<LentObject> lend(nanobind::handle h) {
  return std::make_shared<LentObject>(LentObject{wrap_object(h).as_object().ptr});
}

class PythonLoans {
 public:
  // Keeps `chan` when it is a Python object (a mirachannel channel is the core's own).
  void add(const std::shared_ptr<fg::OwnerChan>& chan) {
    if (auto py = std::dynamic_pointer_cast<PyObjectChan>(chan)) chans_.push_back(std::move(py));
  }
  void add(std::shared_ptr<LentObject> object) { objects_.push_back(std::move(object)); }
  // GIL held; after the core is closed. A second call finds nothing left.
  void let_go() {
    for (auto& c : chans_) c->let_go();
    for (auto& o : objects_) o->ref.reset();  // the GIL is held: released at once
    chans_.clear();
    objects_.clear();
  }

 private:
  std::vector<std::shared_ptr<PyObjectChan>> chans_;
  std::vector<std::shared_ptr<LentObject>> objects_;
};

}  // namespace fgpy
