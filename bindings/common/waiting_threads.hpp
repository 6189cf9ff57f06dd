// What threads still running at the interpreter's exit hold.
//
// A daemon thread still alive when the script ends (a consumer blocked in ThreadChan.get, say)
// never returns: its frames keep their objects, channels and gateways among them, and the
// process's end reclaims them. So does a native thread of ours still in Python then (a data
// object's hook that outlasted the report wait, or what a closed gateway kept for it: a hook may
// return just before the exit, while the report's thread still holds them). nanobind would list
// each such object as leaked at exit. The hook below, run before the interpreter shuts down, keeps that report for exits
// where no such thread is left, the only ones where a leak means something.
#pragma once

#include <nanobind/nanobind.h>

#include "common/gil.hpp"

namespace fgpy {

// Called once from the module's init, with the GIL. `release_pending` (a module that wraps Python
// objects: fgpy::release_pending) first lets go of what threads without the GIL dropped since the
// last conversion, which no conversion would let go of after the exit began.
inline void quiet_exit_with_waiting_threads(void (*release_pending)() = nullptr) {
  namespace nb = nanobind;
  nb::module_::import_("atexit").attr("register")(nb::cpp_function([release_pending] {
    if (release_pending) release_pending();
    // Python's exit joined every thread but the daemon ones before this runs.
    const bool threads_left = nb::len(nb::module_::import_("threading").attr("enumerate")()) > 1;
    if (threads_left || native_threads_in_python().load() > 0 || objects_kept_for_running_work().load() > 0)
      nb::set_leak_warnings(false);
  }));
}

}  // namespace fgpy
