// The trader's console output: written at once while standard output takes it, queued in order
// to one bounded writer thread while it does not, so a stalled reader never blocks the caller.
//
// Why: console lines are composed while data_lock is held (the trader's log and its chain
// notes). A pipe whose reader stalls would block the writing thread inside the lock and with it
// every book read, operation and close(). Here a caller never waits for standard output: when
// it would block, the text goes to a queue a writer thread of the process drains in order; a
// text arriving while the queue holds anything queues behind it, so the order stays the order of
// the calls. The queue is bounded (kConsoleQueueBytes): beyond it texts are dropped and counted,
// and a note of how many were dropped is written once the reader takes output again.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace fg {

inline constexpr std::size_t kConsoleQueueBytes = 1 << 20;

// Writes `text` followed by a newline, as console_line does, without ever blocking, and on a
// line of its own: after a text that ended inside a line (a spinner frame) it starts with a line
// feed, unless `text` begins with "\r" (a line that takes the frame's place on a terminal).
void console_write_line(std::string_view text);
// Writes `text` as it is (the initialisation spinner), without ever blocking.
void console_write(std::string_view text);
// Waits until the queued texts are written or `timeout` passes; true when nothing is left.
bool console_flush(std::chrono::milliseconds timeout);
// Texts dropped so far because the queue was full.
std::size_t console_dropped();

}  // namespace fg
