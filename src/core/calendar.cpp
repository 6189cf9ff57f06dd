/*
 * Converts between calendar fields and counts since 1970-01-01 (days for Date, microseconds for
 * DateTime), using std::chrono's civil calendar for the day arithmetic. DateTime builds on Date:
 * from_civil checks the day through Date::from_civil, then adds the time of day. date() and
 * civil() floor the count, so moments before 1970 fall on the earlier day. The text readers check
 * only layout and digits and leave every range check to from_civil.
 */
#include "core/calendar.hpp"

#include <chrono>

namespace fg {

std::optional<Date> Date::from_civil(int year, unsigned month, unsigned day) noexcept {
  // std::chrono::year holds only -32767..32767, so other years are refused before one is built.
  if (year < -32767 || year > 32767) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  // ok() refuses month 0 or 13 and days a month lacks, such as 2023-02-29.
  if (!ymd.ok()) return std::nullopt;
  // For example, 1970-01-02 gives 1 and 1969-12-31 gives -1. Years within 32767 stay near 12
  // million days, well inside 32 bits.
  return Date{static_cast<int32_t>(std::chrono::sys_days(ymd).time_since_epoch().count())};
}

Date::Civil Date::civil() const noexcept {
  const std::chrono::year_month_day ymd{std::chrono::sys_days(std::chrono::days(days))};
  return Civil{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day())};
}

namespace {

// 86,400,000,000 microseconds per day.
constexpr int64_t kMicrosPerDay = 86400LL * 1000000LL;

}  // namespace

std::optional<DateTime> DateTime::from_civil(const Civil& c) noexcept {
  const std::optional<Date> d = Date::from_civil(c.year, c.month, c.day);
  if (!d || c.hour > 23 || c.minute > 59 || c.second > 59 || c.microsecond > 999999) return std::nullopt;
  // For example, 01:02:03.000004 gives ((1*60+2)*60+3)*1000000+4 = 3723000004.
  const int64_t in_day = ((int64_t{c.hour} * 60 + c.minute) * 60 + c.second) * 1000000 + c.microsecond;
  return DateTime{int64_t{d->days} * kMicrosPerDay + in_day};  // years within 32767: no overflow
}

std::optional<DateTime> DateTime::at_midnight(Date d) noexcept {
  int64_t micros = 0;
  // A 32-bit day count reaches about 2^31 days. Times 8.64e10 that is near 1.9e20, beyond int64,
  // so the product is checked.
  if (__builtin_mul_overflow(int64_t{d.days}, kMicrosPerDay, &micros)) return std::nullopt;
  return DateTime{micros};
}

Date DateTime::date() const noexcept {
  int64_t days = micros / kMicrosPerDay;
  // For example, micros = -1 divides to 0 with remainder -1, so days becomes -1, which is
  // 1969-12-31.
  if (micros % kMicrosPerDay < 0) --days;  // floor, not toward zero
  return Date{static_cast<int32_t>(days)};  // |micros| < 2^63 keeps the day count within 32 bits
}

DateTime::Civil DateTime::civil() const noexcept {
  const Date::Civil day = date().civil();
  // The remainder, not micros less the day's midnight: that midnight can lie beyond 64 bits.
  int64_t in_day = micros % kMicrosPerDay;
  // For example, -1 becomes 86399999999, which is 23:59:59.999999 of the day before.
  if (in_day < 0) in_day += kMicrosPerDay;
  Civil c{day.year, day.month, day.day, 0, 0, 0, 0};
  c.microsecond = static_cast<unsigned>(in_day % 1000000);
  in_day /= 1000000;
  c.second = static_cast<unsigned>(in_day % 60);
  in_day /= 60;
  c.minute = static_cast<unsigned>(in_day % 60);
  c.hour = static_cast<unsigned>(in_day / 60);
  return c;
}

namespace {

// The caller guarantees that at+n lies within t, since indexes are not checked. With n at most 9,
// the value fits in unsigned.
bool digits(std::string_view t, size_t at, size_t n, unsigned& out) noexcept {
  out = 0;
  for (size_t k = at; k < at + n; ++k) {
    if (t[k] < '0' || t[k] > '9') return false;
    out = out * 10 + static_cast<unsigned>(t[k] - '0');
  }
  return true;
}

}  // namespace

std::optional<Date> parse_iso_date(std::string_view t) noexcept {
  unsigned y = 0, m = 0, d = 0;
  // Positions are fixed, so the year is 0000..9999 and a sign is refused.
  if (t.size() != 10 || t[4] != '-' || t[7] != '-' || !digits(t, 0, 4, y) || !digits(t, 5, 2, m) ||
      !digits(t, 8, 2, d))
    return std::nullopt;
  return Date::from_civil(static_cast<int>(y), m, d);
}

std::optional<Date> parse_compact_date(std::string_view t) noexcept {
  unsigned y = 0, m = 0, d = 0;
  if (t.size() != 8 || !digits(t, 0, 4, y) || !digits(t, 4, 2, m) || !digits(t, 6, 2, d)) return std::nullopt;
  return Date::from_civil(static_cast<int>(y), m, d);
}

std::optional<DateTime> parse_iso_datetime(std::string_view t) noexcept {
  // A text shorter than 10 yields a shorter view, which parse_iso_date refuses by size.
  const std::optional<Date> day = parse_iso_date(t.substr(0, 10));
  if (!day) return std::nullopt;
  const Date::Civil dc = day->civil();
  DateTime::Civil c{dc.year, dc.month, dc.day, 0, 0, 0, 0};
  if (t.size() > 10) {
    // "THH:MM" at least; then ":SS" and ".f..." each only after the one before.
    if (t.size() < 16 || (t[10] != 'T' && t[10] != ' ') || t[13] != ':' || !digits(t, 11, 2, c.hour) ||
        !digits(t, 14, 2, c.minute))
      return std::nullopt;
    size_t p = 16;
    if (p < t.size()) {
      // Fewer than three characters left is refused before digits() could read past the end.
      if (t.size() < p + 3 || t[p] != ':' || !digits(t, p + 1, 2, c.second)) return std::nullopt;
      p += 3;
    }
    if (p < t.size()) {
      // n is the count of characters after the dot.
      const size_t n = t.size() - p - 1;
      if (t[p] != '.' || n < 1 || n > 9) return std::nullopt;
      unsigned frac = 0;
      if (!digits(t, p + 1, n, frac)) return std::nullopt;
      // Scaled to six digits: ".5" gives 500000. ".1234567" gives 123456, cut off rather than
      // rounded.
      for (size_t k = n; k < 6; ++k) frac *= 10;
      for (size_t k = 6; k < n; ++k) frac /= 10;
      c.microsecond = frac;
    }
  }
  // Range checks happen here, so "24:00" or minute 60 gives nullopt.
  return DateTime::from_civil(c);
}

}  // namespace fg
