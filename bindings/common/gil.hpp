// The GIL around native work, for every extension module.
//
// A daemon thread that comes back for the GIL while the interpreter shuts down is ended by the
// interpreter from inside PyEval_RestoreThread / PyGILState_Ensure: a forced unwind, which the
// C++ call wrappers above that frame would turn into an abort of the whole process. Such a thread
// is parked instead, until the process exits.
#pragma once

#include <Python.h>

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <type_traits>

namespace fgpy {

// True while the interpreter is shutting down (native threads then stay away from Python).
inline bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

[[noreturn]] inline void park_forever() noexcept {
  for (;;) pause();
}

// Takes the GIL back after a call made without it (see above for the parking).
inline void retake_gil(PyThreadState* state) noexcept {
  if (interpreter_finalizing()) park_forever();
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    park_forever();
  }
}

// How many native threads hold or wait for the GIL through NativeThreadGil (each extension module
// counts its own), parked ones included: such a thread at the interpreter's exit may hold Python
// objects that only the process's end reclaims (see waiting_threads.hpp).
inline std::atomic<int>& native_threads_in_python() noexcept {
  static std::atomic<int> n{0};
  return n;
}

// How many gateways of this module kept their Python objects at close() for work of theirs still
// running (a back-test report whose hook outlasted the report wait): at the interpreter's exit
// those objects are the process's to reclaim, as a waiting thread's are (waiting_threads.hpp).
inline std::atomic<int>& objects_kept_for_running_work() noexcept {
  static std::atomic<int> n{0};
  return n;
}

// Runs f() without the GIL; f must not touch Python objects.
template <class F>
auto without_gil(F&& f) -> decltype(f()) {
  PyThreadState* state = PyEval_SaveThread();
  try {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      retake_gil(state);
    } else {
      auto r = f();
      retake_gil(state);
      return r;
    }
  } catch (...) {
    retake_gil(state);
    throw;
  }
}

// The GIL for a native thread that does not hold it, for the life of the object (see above for
// the parking).
class NativeThreadGil {
 public:
  NativeThreadGil() noexcept {
    native_threads_in_python().fetch_add(1, std::memory_order_relaxed);
    if (PyGILState_Check()) {  // held already (a nested guard): nothing to wait for
      state_ = PyGILState_Ensure();
      return;
    }
    if (interpreter_finalizing()) park_forever();
    try {
      state_ = PyGILState_Ensure();
    } catch (abi::__forced_unwind&) {
      park_forever();
    }
  }
  // A thread the interpreter ends while it holds this guard (it retook the GIL inside Python after
  // the interpreter began to shut down) does not hold the GIL here: it is parked, not released.
  ~NativeThreadGil() {
    if (!PyGILState_Check()) park_forever();
    PyGILState_Release(state_);
    native_threads_in_python().fetch_sub(1, std::memory_order_relaxed);
  }
  NativeThreadGil(const NativeThreadGil&) = delete;
  NativeThreadGil& operator=(const NativeThreadGil&) = delete;

 private:
  PyGILState_STATE state_;
};

// Calls callable(*args, **kwargs) (kwargs a dict, or null for none) on a thread that holds the
// GIL; a new reference, or null with the Python error set. The call may run Python for as long as
// it likes, letting go of the GIL and taking it back; should the interpreter begin to shut down
// meanwhile, it ends this thread when the thread asks for the GIL again. That ending is caught
// here, below every frame of ours, so none of them lets go of a Python object without the GIL:
// the thread is parked instead.
inline PyObject* call_parking(PyObject* callable, PyObject* const* args, size_t nargs,
                              PyObject* kwargs = nullptr) noexcept {
  try {
    return PyObject_VectorcallDict(callable, args, nargs, kwargs);
  } catch (abi::__forced_unwind&) {
    park_forever();
  }
}

}  // namespace fgpy
