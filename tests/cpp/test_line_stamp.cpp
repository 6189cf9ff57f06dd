// The request road's line stamp reads exactly as datetime_str, across seconds, days and years,
// with and without a fraction, before and after the epoch, in the local time zone of the run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "core/textforms.hpp"
#include "trader/session/line_stamp.hpp"

namespace {

using std::chrono::system_clock;

system_clock::time_point at_us(std::int64_t us) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(std::chrono::microseconds(us)));
}

TEST(LineStamp, ReadsAsDatetimeStr) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  // Whole seconds and fractions around them, in order (the kept second follows along) and
  // jumping back and forth (it is made again), midnight, a year's end, the epoch and before it.
  std::vector<std::int64_t> cases;
  for (std::int64_t base : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1765584000}, std::int64_t{1767196799},
                            std::int64_t{1767196800}, std::int64_t{-86400}, std::int64_t{4102444799}})
    for (std::int64_t us : {std::int64_t{0}, std::int64_t{1}, std::int64_t{10}, std::int64_t{999999},
                            std::int64_t{500000}, std::int64_t{-1}, std::int64_t{-999999}, std::int64_t{1000000}})
      cases.push_back(base * 1000000 + us);
  std::mt19937_64 rng(7);
  for (int n = 0; n < 2000; ++n) cases.push_back(static_cast<std::int64_t>(rng() % 4102444800000000ULL));
  const std::int64_t start = 1765584000LL * 1000000;
  for (int n = 0; n < 2000; ++n) cases.push_back(start + n * 731);  // many lines within one second
  for (std::int64_t us : cases) {
    const auto tp = at_us(us);
    EXPECT_EQ(fg::line_stamp(tp), fg::datetime_str(tp)) << us;
    std::string line = "x";  // appended after what a line already holds
    fg::append_line_stamp(line, tp);
    EXPECT_EQ(line, "x" + fg::datetime_str(tp)) << us;
  }
}

}  // namespace
