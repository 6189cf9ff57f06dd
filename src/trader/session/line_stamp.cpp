// The request road's line stamp: the text of a whole second kept per thread.
#include "trader/session/line_stamp.hpp"

#include <cstdint>
#include <limits>

#include "core/textforms.hpp"

namespace fg {

void append_line_stamp(std::string& out, std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  const std::int64_t us = floor<microseconds>(tp.time_since_epoch()).count();
  std::int64_t sec = us / 1000000;
  std::int64_t frac = us % 1000000;
  if (frac < 0) {
    frac += 1000000;
    sec -= 1;
  }
  thread_local std::int64_t kept_second = std::numeric_limits<std::int64_t>::min();
  thread_local std::string kept;  // datetime_str of that whole second: no fraction
  if (sec != kept_second) {
    kept = datetime_str(system_clock::time_point(duration_cast<system_clock::duration>(seconds(sec))));
    kept_second = sec;
  }
  out += kept;
  if (frac != 0) {
    char digits[8] = {'.', '0', '0', '0', '0', '0', '0', '\0'};
    for (int k = 6; k >= 1; --k, frac /= 10) digits[k] = static_cast<char>('0' + frac % 10);
    out.append(digits, 7);
  }
}

std::string line_stamp(std::chrono::system_clock::time_point tp) {
  std::string out;
  out.reserve(26);  // "YYYY-MM-DD HH:MM:SS.ffffff"
  append_line_stamp(out, tp);
  return out;
}

}  // namespace fg
