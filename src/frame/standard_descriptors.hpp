// Keeps a closed standard output or error from being taken by a descriptor of ours.
//
// A script may start with standard output closed (a supervisor's `>&-`) or close it itself
// (`os.close(1)`): descriptor 1 is then free, and the next descriptor the process makes takes
// it, a gateway's socket say. Every console line written to descriptor 1 would go into that
// connection and break its stream (a login that fails with a network read error, again at every
// reconnect: never ready). Standard error the same way for its lines. So a closed descriptor 1
// or 2 is opened onto /dev/null: the number stays taken and the text goes nowhere, as it would
// have. Close-on-exec, so a child process finds the descriptor as closed as this process did.
//
// Run as the libraries load, as a gateway is built (before it probes, connects or opens a file)
// and at each loss of a gateway's link (before its API connects again). Header-only, so that the
// CTP stand-in's library runs the same lines at its load without depending on the core.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace fg {

// Safe beside other threads that make descriptors: a number another thread took meanwhile is
// never replaced (F_DUPFD takes the lowest free number from `fd` up, so it lands on `fd` only
// while `fd` is still free).
inline void hold_closed_standard_descriptors() noexcept {
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: `fd` itself, or a lower one (0, when standard input is closed too).
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || null == fd) continue;
    const int held = ::fcntl(null, F_DUPFD_CLOEXEC, fd);
    if (held >= 0 && held != fd) ::close(held);  // taken by another thread meanwhile: theirs
    ::close(null);
  }
}

}  // namespace fg
