// The end of the process that a refused login asks for, taken through the interpreter's own exit:
// the main thread gets SystemExit at its next Python step, so its `finally` blocks run, the
// atexit hooks close the gateways and open files are flushed, and the status stays the one asked.
//
// The SystemExit reaches the main thread three ways, whichever comes first (the others then do
// nothing): a signal sent to it (its Python handler raises; the signal also ends a sleep or a
// blocking wait, which then looks at its signals), a pending call, and a moment holding the GIL
// on another thread (a main thread busy in Python looks at its pending calls when it hands the
// GIL over, which nothing else may ask of it). Only a main thread that neither runs Python nor
// looks at its signals misses all three: the grace period ends the process then.
//
// The signal is sent only while its disposition is still the one we set: a script or library may
// take that number afterwards (reset it to the default action, which would kill the process
// without its `finally`; register faulthandler on it; set a Python handler of its own, which the
// signal would run). It is then theirs, and only the other two ways and the grace remain.
#include <Python.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/gil.hpp"
#include "core/settings.hpp"
#include "interpreter_exit.hpp"

namespace fgpy {

namespace {

std::atomic<int> owed_status{0};     // the status a refusal asked for; 0: none
std::atomic<bool> delivered{false};  // the main thread got its SystemExit

// The signal that wakes the main thread, and that thread; set once, on the main thread.
std::atomic<bool> wake_ready{false};
int wake_signal = 0;
pthread_t main_thread{};

// The signal module's C handler, which trips the Python handler of the signal it gets.
void (*python_signal_handler)(int) = nullptr;

// The wake signal's C handler: the signal module's, behind a function of our own. Setting that
// signal in any way (signal.signal with any handler, faulthandler, sigaction) replaces it, so
// finding it still there shows, without the GIL, that nobody took the signal after us. (The
// signal module's own C handler would not: it is the same for every Python handler, a script's
// as well as ours.) Our Python handler put back with signal.signal is not ours again then;
// faulthandler.unregister, which puts back the disposition it found, makes it ours again.
void pass_to_python(int sig) { python_signal_handler(sig); }

bool wake_signal_still_ours() {
  struct sigaction now {};
  return ::sigaction(wake_signal, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) &&
         now.sa_handler == &pass_to_python;
}

// Puts pass_to_python in front of the signal module's handler of `sig`; false if that handler is
// not a plain one.
bool mark_as_ours(int sig) {
  struct sigaction python_side {};
  if (::sigaction(sig, nullptr, &python_side) != 0 || (python_side.sa_flags & SA_SIGINFO) ||
      python_side.sa_handler == SIG_DFL || python_side.sa_handler == SIG_IGN)
    return false;
  python_signal_handler = python_side.sa_handler;
  struct sigaction ours = python_side;  // same mask and flags
  ours.sa_handler = &pass_to_python;
  return ::sigaction(sig, &ours, nullptr) == 0;
}

// Raises the SystemExit owed, once; false when there is none to raise (none owed, or raised
// already). On the main thread, with the GIL.
bool raise_owed() {
  if (owed_status.load() == 0 || delivered.exchange(true)) return false;
  PyObject* status = PyLong_FromLong(owed_status.load());
  PyErr_SetObject(PyExc_SystemExit, status);
  Py_XDECREF(status);
  return true;
}

// Runs on the main thread, with the GIL, between two Python steps.
int raise_system_exit(void*) {
  // Pending calls still run while the interpreter shuts down, where an exception has nowhere to
  // go: the C library's exit settles the status then.
  if (interpreter_finalizing()) return 0;
  return raise_owed() ? -1 : 0;
}

// Python handler of the wake signal: raises what is owed, else ignores the signal.
PyObject* on_wake_signal(PyObject*, PyObject*) {
  if (raise_owed()) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef wake_handler_def = {"_refused_login_exit", on_wake_signal, METH_VARARGS,
                                "Raises SystemExit on the main thread after a refused login."};

// A forked child's Python main thread is the thread that forked.
void after_fork_in_child() { main_thread = pthread_self(); }

void end_now() {
  std::fflush(nullptr);
  std::_Exit(owed_status.load());
}

// Last of the C library's exit handlers, after the interpreter is done: a script that ended before
// its SystemExit came still ends with the status owed. (One that caught it chose its own end.)
void settle_owed_status() {
  if (owed_status.load() != 0 && !delivered.load()) end_now();
}

// A real-time signal that neither Python nor the process handles (the default action), or 0.
int free_signal(PyObject* signal_module) {
  PyObject* dfl = PyObject_GetAttrString(signal_module, "SIG_DFL");
  if (!dfl) return 0;
  int found = 0;
  // From the top, far from the low real-time signals libraries tend to take.
  for (int sig = SIGRTMAX - 1; sig >= SIGRTMIN + 4 && !found; --sig) {
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) || now.sa_handler != SIG_DFL) continue;
    PyObject* current = PyObject_CallMethod(signal_module, "getsignal", "i", sig);
    if (!current) {
      PyErr_Clear();
      continue;
    }
    const int same = PyObject_RichCompareBool(current, dfl, Py_EQ);
    Py_DECREF(current);
    if (same == 1) found = sig;
    if (same < 0) PyErr_Clear();
  }
  Py_DECREF(dfl);
  return found;
}

}  // namespace

void prepare_exit_wake() {
  if (wake_ready.load(std::memory_order_acquire) || interpreter_finalizing()) return;
  PyObject *exc_type, *exc_value, *exc_tb;
  PyErr_Fetch(&exc_type, &exc_value, &exc_tb);  // a caller's error in flight stays as it was
  if (PyObject* signal_module = PyImport_ImportModule("signal")) {
    if (const int sig = free_signal(signal_module)) {
      PyObject* handler = PyCFunction_New(&wake_handler_def, nullptr);
      // Refused with ValueError off the main thread: a later gateway built there tries again.
      PyObject* old = handler ? PyObject_CallMethod(signal_module, "signal", "iO", sig, handler) : nullptr;
      if (old && mark_as_ours(sig)) {
        wake_signal = sig;
        main_thread = pthread_self();
        static const int fork_hook = pthread_atfork(nullptr, nullptr, after_fork_in_child);
        (void)fork_hook;
        wake_ready.store(true, std::memory_order_release);
      }
      Py_XDECREF(old);
      Py_XDECREF(handler);
    }
    Py_DECREF(signal_module);
  }
  PyErr_Clear();
  PyErr_Restore(exc_type, exc_value, exc_tb);
}

void exit_through_interpreter(int status) {
  int none = 0;
  if (status == 0 || !owed_status.compare_exchange_strong(none, status)) return;
  std::atexit(settle_owed_status);
  // Needs neither the GIL nor a thread state: the call is queued for the main thread.
  if (interpreter_finalizing() || Py_AddPendingCall(raise_system_exit, nullptr) != 0) return;
  // Looked at just before sending: a disposition changed in the few instructions between is the
  // one the signal meets.
  if (wake_ready.load(std::memory_order_acquire) && wake_signal_still_ours())
    ::pthread_kill(main_thread, wake_signal);
  // A main thread running Python looks at its pending calls only when it is asked for the GIL.
  // Asked from a thread of its own: one that never gets the GIL (the main thread holds it inside
  // some native call) waits in vain, which harms nothing.
  std::thread([] {
    if (delivered.load()) return;
    NativeThreadGil gil;
  }).detach();
  // A main thread that runs no Python for a while (stuck in a blocking call) never takes its
  // SystemExit: the process then ends as it would without an interpreter.
  const auto grace = fg::runtime_settings().duration(fg::RuntimeSettings::ExitGrace);
  std::thread([grace] {
    std::this_thread::sleep_for(grace);
    if (!delivered.load() && !interpreter_finalizing()) end_now();
  }).detach();
}

}  // namespace fgpy
