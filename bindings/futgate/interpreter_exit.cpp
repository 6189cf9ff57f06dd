// The end of the process that a refused login asks for, taken through the interpreter's own exit:
// the main thread gets SystemExit at its next Python step, so its `finally` blocks run, the
// atexit hooks close the gateways and open files are flushed, and the status stays the one asked.
#include <Python.h>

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

// Runs on the main thread, with the GIL, between two Python steps.
int raise_system_exit(void*) {
  // Pending calls still run while the interpreter shuts down, where an exception has nowhere to
  // go: the C library's exit settles the status then.
  if (interpreter_finalizing()) return 0;
  delivered.store(true);
  PyObject* status = PyLong_FromLong(owed_status.load());
  PyErr_SetObject(PyExc_SystemExit, status);
  Py_XDECREF(status);
  return -1;
}

void end_now() {
  std::fflush(nullptr);
  std::_Exit(owed_status.load());
}

// Last of the C library's exit handlers, after the interpreter is done: a script that ended before
// its SystemExit came still ends with the status owed. (One that caught it chose its own end.)
void settle_owed_status() {
  if (owed_status.load() != 0 && !delivered.load()) end_now();
}

}  // namespace

void exit_through_interpreter(int status) {
  int none = 0;
  if (status == 0 || !owed_status.compare_exchange_strong(none, status)) return;
  std::atexit(settle_owed_status);
  // Needs neither the GIL nor a thread state: the call is queued for the main thread.
  if (interpreter_finalizing() || Py_AddPendingCall(raise_system_exit, nullptr) != 0) return;
  // A main thread that runs no Python for a while (stuck in a blocking call) never takes its
  // SystemExit: the process then ends as it would without an interpreter.
  const auto grace = fg::runtime_settings().duration(fg::RuntimeSettings::ExitGrace);
  std::thread([grace] {
    std::this_thread::sleep_for(grace);
    if (!delivered.load() && !interpreter_finalizing()) end_now();
  }).detach();
}

}  // namespace fgpy
