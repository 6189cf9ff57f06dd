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
    if (interpreter_finalizing()) park_forever();
    try {
      state_ = PyGILState_Ensure();
    } catch (abi::__forced_unwind&) {
      park_forever();
    }
  }
  ~NativeThreadGil() { PyGILState_Release(state_); }
  NativeThreadGil(const NativeThreadGil&) = delete;
  NativeThreadGil& operator=(const NativeThreadGil&) = delete;

 private:
  PyGILState_STATE state_;
};

}  // namespace fgpy
