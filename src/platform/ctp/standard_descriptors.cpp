// Keeps a closed standard output or error from being taken by a descriptor of ours.
//
// A process started with standard output closed (a supervisor's `>&-`) leaves descriptor 1 free,
// and the next descriptor the process makes takes it: a trader's socket, say. Every console line
// written to descriptor 1 would then go into that connection and break its stream (a login that
// fails with a network read error, again at every reconnect). Standard error the same way for
// its lines. So, as this library loads (before anything of ours makes a socket, a file or a
// wake-up descriptor), a closed descriptor 1 or 2 is opened onto /dev/null: the number stays
// taken and the text goes nowhere, as it would have. Close-on-exec, so a child process finds the
// descriptor as closed as this process did.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace {

void hold_closed_standard_descriptors() noexcept {
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: `fd` itself, or a lower one (0, when standard input is closed too).
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || null == fd) continue;
    ::dup3(null, fd, O_CLOEXEC);
    ::close(null);
  }
}

// Run by the loader as the library loads, before any code of the process calls into it.
[[maybe_unused]] const bool held = (hold_closed_standard_descriptors(), true);

}  // namespace
