// The trader's process exit under Python (TraderPolicy::exit_process of the module's traders).
#pragma once

namespace fgpy {

// Ends the process with `status` through the interpreter's normal exit: the main thread gets
// SystemExit(status) at its next Python step. Called once the trader is shut down, from any
// thread, without the GIL; returns at once. Later calls change nothing. A main thread that runs
// no Python for exit_grace_s (runtime settings), or a script that ends before the SystemExit
// reaches it, still ends the process with `status` (the C streams flushed).
void exit_through_interpreter(int status);

}  // namespace fgpy
