// The trader's process exit under Python (TraderPolicy::exit_process of the module's traders).
#pragma once

namespace fgpy {

// Ends the process with `status` through the interpreter's normal exit: the main thread gets
// SystemExit(status) at once, whether it runs Python, sleeps or waits in a call that looks at its
// signals (see prepare_exit_wake). Called once the trader is shut down, from any thread, without
// the GIL; returns at once. Later calls change nothing. A main thread that runs no Python for
// exit_grace_s (runtime settings), or a script that ends before the SystemExit reaches it, still
// ends the process with `status` (the C streams flushed).
void exit_through_interpreter(int status);

// Readies the signal that wakes the main thread for that SystemExit (a sleep, a blocking wait):
// a Python handler on a real-time signal nobody handles. The signal is sent only while nobody has
// set that signal since (to the default action, faulthandler, a handler of their own). Called
// with the GIL by every gateway whose exit is the one above; acts once, and only on the main
// thread (Python lets no other install a handler), so a process whose gateways are all built
// elsewhere relies on the other ways and the grace period. Never raises.
void prepare_exit_wake();

}  // namespace fgpy
