// The date-time stamp that opens the request road's lines, made without consulting the local
// calendar for every line.
#pragma once

#include <chrono>
#include <string>

namespace fg {

// datetime_str(tp), byte for byte: "YYYY-MM-DD HH:MM:SS" in local time, then ".ffffff" unless the
// microsecond is zero. Each thread keeps the text of the last whole second it stamped, so the
// local calendar is read once per second; safe from any thread.
std::string line_stamp(std::chrono::system_clock::time_point tp);
// The same stamp appended to `out` (a line built in one buffer makes no text of its own for it).
void append_line_stamp(std::string& out, std::chrono::system_clock::time_point tp);

}  // namespace fg
