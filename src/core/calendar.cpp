#include "core/calendar.hpp"

#include <chrono>

namespace fg {

std::optional<Date> Date::from_civil(int year, unsigned month, unsigned day) noexcept {
  if (year < -32767 || year > 32767) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  if (!ymd.ok()) return std::nullopt;
  return Date{static_cast<int32_t>(std::chrono::sys_days(ymd).time_since_epoch().count())};
}

Date::Civil Date::civil() const noexcept {
  const std::chrono::year_month_day ymd{std::chrono::sys_days(std::chrono::days(days))};
  return Civil{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day())};
}

namespace {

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

}  // namespace fg
